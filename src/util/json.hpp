#pragma once
// JSON with keys in insertion order, and writers with the exact layouts the
// files need (nlohmann's own compact form has no blanks after separators).

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvk::json {

using Json = nlohmann::ordered_json;

// Documents nested deeper than this (objects and arrays) are refused with
// JsonSyntaxError.
inline constexpr std::size_t MAX_DEPTH = 512;

// Parses UTF-8 JSON text. A leading byte-order mark or malformed JSON raises
// JsonSyntaxError; invalid UTF-8 raises InvalidDataError. `source` names the
// input at the start of the message when not empty.
Json parse(std::string_view text, std::string_view source = {});

// Two blanks a level, non-ASCII written raw, only ", \ and control
// characters escaped, no line end after the last brace. Empty objects and
// arrays as "{}" and "[]".
std::string dump_indented(const Json& value);

// On one line: items separated by ", ", keys from values by ": ".
std::string dump_one_line(const Json& value);

// The JSON string literal of a text (with its quotes).
std::string quote(std::string_view s);

}  // namespace qvk::json
