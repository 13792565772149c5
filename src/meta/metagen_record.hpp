#pragma once
// Reading the stored template record. The record comes from a file on disk,
// so a missing key or a value of the wrong kind is an error, never a crash.

#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json.hpp"

namespace qvk::metagen::record {

inline const json::Json& object(const json::Json& value, std::string_view what) {
    if (!value.is_object()) throw InvalidDataError(std::string(what) + " is not an object");
    return value;
}

// The member `key` of the object `obj` (named `what` in messages).
inline const json::Json& member(const json::Json& obj, std::string_view key, std::string_view what) {
    object(obj, what);
    auto it = obj.find(std::string(key));
    if (it == obj.end())
        throw MissingKeyError(std::string(what) + " has no key \"" + std::string(key) + "\"");
    return *it;
}

inline const json::Json* find_member(const json::Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &*it;
}

inline const std::string& text(const json::Json& value, std::string_view what) {
    if (!value.is_string()) throw InvalidDataError(std::string(what) + " is not a text");
    return value.get_ref<const std::string&>();
}

}  // namespace qvk::metagen::record
