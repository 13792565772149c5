#pragma once
// Reading the shared pack's state. It comes from a file anyone can edit, so
// a missing key or a value of the wrong kind is an error with a message that
// says where, never a crash.

#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json.hpp"

namespace qvk::merge::state {

inline const json::Json& object(const json::Json& value, std::string_view what) {
    if (!value.is_object()) throw InvalidDataError(std::string(what) + " is not a JSON object");
    return value;
}

inline const json::Json& array(const json::Json& value, std::string_view what) {
    if (!value.is_array()) throw InvalidDataError(std::string(what) + " is not a JSON array");
    return value;
}

inline const std::string& text(const json::Json& value, std::string_view what) {
    if (!value.is_string()) throw InvalidDataError(std::string(what) + " is not a text");
    return value.get_ref<const std::string&>();
}

inline bool flag(const json::Json& value, std::string_view what) {
    if (!value.is_boolean()) throw InvalidDataError(std::string(what) + " is not true or false");
    return value.get<bool>();
}

// The member `key` of the object `obj` (called `what` in messages).
inline const json::Json& member(const json::Json& obj, std::string_view key,
                                std::string_view what) {
    object(obj, what);
    auto it = obj.find(std::string(key));
    if (it == obj.end())
        throw MissingKeyError(std::string(what) + " has no key \"" + std::string(key) + "\"");
    return *it;
}

// The member, or nullptr when `obj` is no object or lacks it.
inline const json::Json* find_member(const json::Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &*it;
}

// The state as a whole, named in messages.
inline constexpr std::string_view STATE = "the shared pack's state";

}  // namespace qvk::merge::state
