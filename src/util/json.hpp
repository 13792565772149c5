#pragma once
// JSON with keys in insertion order, and writers with the exact layouts the
// files need (nlohmann's own compact form has no blanks after separators).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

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

// Writes JSON text straight into a string, in either layout of the dump
// functions above (which use it), without building a value first. Calls
// must nest properly: a key before every member of an object, every
// begin matched by its end. Strings that are not valid UTF-8 raise
// EncodingError. The indented layout ends its lines with `line_end`, so that
// a file's text can be written as it comes ("\r\n" for the files the core
// writes).
class Writer {
public:
    enum class Layout { indented, one_line };
    explicit Writer(std::string& out, Layout layout = Layout::indented,
                    std::string_view line_end = "\n");

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);

    void string(std::string_view s);
    // A text given already escaped as string() escapes it, between its
    // quotation marks: written as it is.
    void escaped_string(std::string_view escaped);
    void null();
    void boolean(bool b);
    void integer(std::int64_t v);
    void unsigned_integer(std::uint64_t v);
    void floating(double v);
    // A text, or null for none.
    void optional_string(const std::optional<std::string>& s) {
        if (s) {
            string(*s);
        } else {
            null();
        }
    }
    // Any value, with its members in their order.
    void value(const Json& v);

private:
    void before_value();
    void newline(std::size_t level);
    void open(char bracket);
    void close(char bracket);

    std::string& out_;
    Layout layout_;
    std::string_view line_end_;
    std::string indent_;  // the line end and blanks enough for the deepest line so far
    // Members written so far in each open container, innermost last.
    std::vector<std::size_t> members_;
    bool after_key_ = false;
};

// Reading records from files anyone can edit (template records): a missing
// key or a value of the wrong kind is an error that names where (`what`),
// never a crash.
namespace access {

inline const Json& object(const Json& value, std::string_view what) {
    if (!value.is_object()) throw InvalidDataError(std::string(what) + " is not a JSON object");
    return value;
}

inline const std::string& text(const Json& value, std::string_view what) {
    if (!value.is_string()) throw InvalidDataError(std::string(what) + " is not a text");
    return value.get_ref<const std::string&>();
}

// The member `key` of the object `obj` (called `what` in messages).
inline const Json& member(const Json& obj, std::string_view key, std::string_view what) {
    object(obj, what);
    auto it = obj.find(std::string(key));
    if (it == obj.end())
        throw MissingKeyError(std::string(what) + " has no key \"" + std::string(key) + "\"");
    return *it;
}

// The member, or nullptr when `obj` is no object or lacks it.
inline const Json* find_member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &*it;
}

}  // namespace access

}  // namespace qvk::json
