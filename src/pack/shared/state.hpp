#pragma once
// The shared pack's state (_src/_pack.json, and its one-line copy inside
// dlc.rpf) as one typed record, and the only code that knows its format.
//
// The state comes from a file anyone can edit, and a file written by an
// older or newer build may carry members this program does not know. So the
// parse is lenient: nothing in it fails. A member of the wrong kind is kept
// as it came, together with the error the step that needs it raises (an
// add needs the weapon it replaces, a build needs everything), and members
// this program does not know are kept in their place. Writing the record
// back gives the same bytes for everything this program did not change.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/ordered_map.hpp"

namespace qvk::merge {

// Why a member of the state cannot be used, and the error a step raises for
// it.
class Problem {
public:
    enum class Kind { none, missing_key, invalid_data };

    Problem() = default;
    static Problem missing_key(std::string message) {
        return Problem(Kind::missing_key, std::move(message));
    }
    static Problem invalid_data(std::string message) {
        return Problem(Kind::invalid_data, std::move(message));
    }

    explicit operator bool() const { return kind_ != Kind::none; }
    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // Raises MissingKeyError or InvalidDataError with the message, when
    // there is a problem.
    void raise_if_any() const;

    bool operator==(const Problem&) const = default;

private:
    Problem(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_ = Kind::none;
    std::string message_;
};

// A member of a record. `value` is what the steps read; a member that is
// not wholly of the kind the format gives it is also kept `as_came` and
// written back in place of `value`.
template <class T>
struct Field {
    T value{};
    std::optional<json::Json> as_came;
    Problem problem;      // for the step that needs the member
    bool present = true;  // whether the record has the member at all

    // The value, for a step that needs the member whole: raises its problem
    // when it has one. A step that reads `value` alone is lenient on purpose.
    T& checked() {
        problem.raise_if_any();
        return value;
    }
    const T& checked() const {
        problem.raise_if_any();
        return value;
    }

    bool operator==(const Field&) const = default;
};

// Where a record's members lie, with the values of those this program does
// not know. None for a record whose members are exactly the known ones in
// the order this program writes them.
struct Layout {
    struct Member {
        std::string key;
        std::optional<json::Json> unknown;  // none for a member the record types
        bool operator==(const Member&) const = default;
    };
    std::optional<std::vector<Member>> members;
    bool operator==(const Layout&) const = default;
};

using Texts = OrderedMap<std::string, std::string>;  // name to text, in order

// A meta file's XML text. One read from a state file is kept as the file
// holds it, escaped exactly as this program escapes it: a state of many
// weapons is megabytes of escaped XML, and an add copies nearly all of it
// from the earlier archive and writes it back to the state file as it
// came, without ever needing the text itself. It is decoded only when
// asked for.
class MetaText {
public:
    MetaText() = default;
    // A text is a meta text, held as it is.
    MetaText(std::string text) : held_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
    MetaText(const char* text) : held_(text) {}             // NOLINT(google-explicit-constructor)
    // The text whose JSON string, between its quotes, is `escaped`, which
    // must be escaped exactly as json::Writer::string escapes (the state
    // reader checks that before it makes one).
    static MetaText of_escaped(std::string escaped);

    // The text itself, decoded when it is held escaped.
    std::string text() const;
    // The escaped form, when the text is held so.
    const std::string* escaped() const { return escaped_ ? &held_ : nullptr; }
    // The text, when it is held as it is.
    const std::string* plain() const { return escaped_ ? nullptr : &held_; }
    // The bytes held (escaped or not), for an estimate of room.
    std::size_t held_size() const { return held_.size(); }

    // By the text: the escape of a text is one to one.
    bool operator==(const MetaText& other) const;

private:
    std::string held_;
    bool escaped_ = false;
};

// One of a weapon's meta files.
struct FileEntry {
    std::string sub;  // "ai" or "data": the pack folder it lies in
    std::string name;
    std::string ftype;  // its content.xml file type
    bool persistent = false;
    MetaText content;
    Layout layout;

    bool operator==(const FileEntry&) const = default;
};

struct WeaponEntry {
    Field<std::string> name;  // the display name
    Field<Texts> labels;      // label name to display text
    // The pool file names it brought, in order. A list holding anything but
    // names keeps its names here (others' use of a pool file counts them).
    Field<std::vector<std::string>> assets;
    Field<std::vector<FileEntry>> files;
    Layout layout;

    bool operator==(const WeaponEntry&) const = default;
};

using Weapons = OrderedMap<std::string, Field<WeaponEntry>>;  // by suffix, first added first

struct PackState {
    // A state that is no JSON object at all, kept as it came.
    std::optional<json::Json> as_came;
    Problem problem;
    Field<std::string> device;
    Field<std::string> changeset;
    Field<Texts> shared;  // meta key to XML text, held once for all weapons
    Field<Weapons> weapons;
    Layout layout;

    // The state, for a step that reads its members: raises the problem of a
    // state that is no JSON object (whose members are then all empty).
    PackState& checked() {
        problem.raise_if_any();
        return *this;
    }
    const PackState& checked() const {
        problem.raise_if_any();
        return *this;
    }

    bool operator==(const PackState&) const = default;
};

// The record of a state, taking the values out of `state`. Never raises: a
// member of the wrong kind carries the problem its step raises.
PackState parse_state(json::Json state);

// The record of the state file whose bytes (CR LF line ends and all) are
// `file_bytes`: what parse_state gives for the JSON value of its text, read
// straight from the text where the file is as this program writes it.
// Raises what json::parse raises, naming `source`.
PackState read_state(std::string_view file_bytes, std::string_view source = {});

// The state as the state file holds it: two blanks a level, each line
// ended by `line_end` (the file holds CR LF; a text in the state holds no
// line break of its own, its line ends are escaped).
std::string state_text(const PackState& state, std::string_view line_end = "\n");

// The state file's bytes, CR LF line ends and all: written as they are, the
// state is not copied again to change its line ends.
inline std::string state_file_text(const PackState& state) { return state_text(state, "\r\n"); }
// The same record on one line, as the archive holds it.
std::string state_one_line(const PackState& state);
// state_one_line of the state whose state_file_text is `file_text`, made
// from that text without writing the state again.
std::string one_line_of_file_text(std::string_view file_text);
json::Json to_json(const PackState& state);

// A state begun fresh: the given device and change set, no shared files,
// no weapons.
PackState fresh_state(std::string device, std::string changeset);

// Whether an add must take the shared files: the state has none, or only
// an empty or null value in their place.
bool lacks_shared(const PackState& state);
// Makes `texts` the state's shared files, in the place of the member when
// it has one, else after all others; returns the member it replaced, for
// restore_shared.
Field<Texts> set_shared(PackState& state, Texts texts);
// Puts back what set_shared replaced.
void restore_shared(PackState& state, Field<Texts> earlier) noexcept;

// The display name stored for a weapon, when it has one that is a text.
const std::string* display_name(const Field<WeaponEntry>& weapon);

// The number of entries the state's "weapons" holds, of whatever kind; 0
// without it.
std::size_t weapon_count(const PackState& state);

}  // namespace qvk::merge
