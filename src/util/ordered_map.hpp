#pragma once
// A map that keeps its keys in the order of first insertion; storing under a
// key already present replaces the value and leaves the key in its place.
// The maps here are small (tens of entries), so a linear search serves.

#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace qvk {

template <class K, class V>
class OrderedMap {
public:
    using value_type = std::pair<K, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<value_type> items) {
        for (const auto& kv : items) set(kv.first, kv.second);
    }

    // Insert or replace; returns the stored value.
    template <class KK, class VV>
    V& set(KK&& key, VV&& value) {
        if (auto it = find(key); it != items_.end()) {
            it->second = std::forward<VV>(value);
            return it->second;
        }
        items_.emplace_back(std::forward<KK>(key), std::forward<VV>(value));
        return items_.back().second;
    }

    // Appends a pair whose key the caller knows to be absent, without the
    // linear search: for maps filled from large inputs, where the caller
    // keeps an index of its own.
    template <class KK, class VV>
    V& append_unique(KK&& key, VV&& value) {
        items_.emplace_back(std::forward<KK>(key), std::forward<VV>(value));
        return items_.back().second;
    }

    template <class KK>
    iterator find(const KK& key) {
        for (auto it = items_.begin(); it != items_.end(); ++it)
            if (it->first == key) return it;
        return items_.end();
    }
    template <class KK>
    const_iterator find(const KK& key) const {
        for (auto it = items_.begin(); it != items_.end(); ++it)
            if (it->first == key) return it;
        return items_.end();
    }
    template <class KK>
    bool contains(const KK& key) const {
        return find(key) != items_.end();
    }

    // Missing keys raise MissingKeyError.
    template <class KK>
    const V& at(const KK& key) const {
        auto it = find(key);
        if (it == items_.end()) throw MissingKeyError("missing key");
        return it->second;
    }
    template <class KK>
    V& at(const KK& key) {
        auto it = find(key);
        if (it == items_.end()) throw MissingKeyError("missing key");
        return it->second;
    }
    // Pointer to the value, or nullptr.
    template <class KK>
    const V* get(const KK& key) const {
        auto it = find(key);
        return it == items_.end() ? nullptr : &it->second;
    }

    template <class KK>
    bool erase(const KK& key) {
        auto it = find(key);
        if (it == items_.end()) return false;
        items_.erase(it);
        return true;
    }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void clear() { items_.clear(); }
    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    bool operator==(const OrderedMap&) const = default;

private:
    std::vector<value_type> items_;
};

}  // namespace qvk
