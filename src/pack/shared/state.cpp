// Reading and writing the shared pack's state.

#include "pack/shared/state.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <unordered_set>

#include "pack/pack_files.hpp"
#include "pack/shared/stored_record.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace qvk::merge {

namespace {

using json::Json;

// The members each record types, in the order this program writes them.
constexpr std::array<std::string_view, 4> STATE_KEYS = {"device", "changeset", "shared", "weapons"};
// Each key list ends with the key that the readers and writers handle in a final else branch: any
// known key that no earlier branch matches is treated as the last one. Adding a key therefore
// needs a new branch before that else, or it will be read and written as the last key.
constexpr std::array<std::string_view, 4> WEAPON_KEYS = {"name", "labels", "assets", "files"};
constexpr std::array<std::string_view, 5> FILE_KEYS = {"sub", "name", "ftype", "persistent",
                                                       "content"};

// A plain scan, because each list has at most five keys.
template <std::size_t N>
bool is_known(const std::array<std::string_view, N>& keys, std::string_view key) {
    for (std::string_view k : keys)
        if (k == key) return true;
    return false;
}

// Records where the members of `object` lie; calls `known(key, value)` for
// each member the record types (in their order) and keeps the others.
template <std::size_t N, class Known>
Layout read_members(Json& object, const std::array<std::string_view, N>& keys, Known known) {
    Layout layout;
    layout.members.emplace();
    // The layout counts as canonical only if the object has exactly N members and every one is
    // known and at its own index. For example, {"changeset","device","shared","weapons"} fails at
    // index 0, where "changeset" is compared with "device". Its order is then kept and written
    // back as it came.
    bool canonical = object.size() == N;
    std::size_t at = 0;
    for (auto& [key, value] : object.items()) {
        if (is_known(keys, key)) {
            canonical = canonical && keys[at] == key;
            // The callback moves the value it reads out of `object`, so the layout stores only the
            // key for a known member.
            known(key, value);
            layout.members->push_back({key, std::nullopt});
        } else {
            canonical = false;
            // Unknown members are moved into the layout whole, so `write_members` reproduces them
            // at their original place.
            layout.members->push_back({key, std::move(value)});
        }
        ++at;
    }
    // The common case costs nothing to keep.
    if (canonical) layout.members.reset();
    return layout;
}

// Calls `known(key)` after writing the key of each member the record
// types; writes the others as they came.
template <std::size_t N, class Known>
void write_members(json::Writer& w, const Layout& layout,
                   const std::array<std::string_view, N>& keys, Known known) {
    w.begin_object();
    // With no recorded layout, all of `keys` is written in list order. This is how a state from
    // `fresh_state` gets all four members.
    if (!layout.members) {
        for (std::string_view k : keys) {
            w.key(k);
            known(k);
        }
    } else {
        // A recorded layout controls both order and selection: known keys call back for their
        // current value, and unknown ones are written verbatim.
        for (const auto& m : *layout.members) {
            w.key(m.key);
            if (m.unknown) {
                w.value(*m.unknown);
            } else {
                known(m.key);
            }
        }
    }
    w.end_object();
}

// A value kept as it came takes priority over the typed value, so input that could not be read is
// written back unchanged.
template <class T, class Typed>
void write_part(json::Writer& w, const Field<T>& field, Typed typed) {
    if (field.as_came) {
        w.value(*field.as_came);
    } else {
        typed(field.value);
    }
}

// Members are written in the order `Texts` iterates, which is the order they were appended while
// reading.
void write_texts(json::Writer& w, const Texts& texts) {
    w.begin_object();
    for (const auto& [k, v] : texts) {
        w.key(k);
        w.string(v);
    }
    w.end_object();
}

Problem not_a(std::string_view what, std::string_view kind) {
    return Problem::invalid_data(std::string(what) + " is not " + std::string(kind));
}

Problem no_key(std::string_view what, std::string_view key) {
    return Problem::missing_key(std::string(what) + " has no key \"" + std::string(key) + "\"");
}

// Used both as the subject of the state's own messages and in missing-key problems.
const std::string STATE = "the shared pack's state";

// The text of a JSON string, moved out or copied.
std::string take_text(Json& v) { return std::move(v.get_ref<std::string&>()); }
std::string copy_text(const Json& v) { return v.get_ref<const std::string&>(); }

// A member that must be a text.
Field<std::string> read_text(Json& value, std::string_view what) {
    Field<std::string> field;
    if (value.is_string()) {
        field.value = take_text(value);
    } else {
        field.as_came = std::move(value);
        field.problem = not_a(what, "a text");
    }
    return field;
}

// An object of texts; `check` gives the problem of a member that is no
// text (none for one that may be anything).
template <class Check>
Field<Texts> read_texts(Json& value, const Problem& not_object, Check check) {
    // A non-object is kept whole as it came, with the caller's problem.
    Field<Texts> field;
    if (!value.is_object()) {
        field.as_came = std::move(value);
        field.problem = not_object;
        return field;
    }
    // Only the first member that is not a text sets the problem. A `check` that returns an empty
    // Problem accepts any value.
    bool all_texts = true;
    for (const auto& [k, v] : value.items()) {
        if (v.is_string()) continue;
        all_texts = false;
        if (!field.problem) field.problem = check(k);
    }
    // Only when nothing else is kept: the texts are moved out.
    for (auto& [k, v] : value.items())
        if (v.is_string()) field.value.append_unique(k, all_texts ? take_text(v) : copy_text(v));
    if (!all_texts) field.as_came = std::move(value);
    return field;
}

// The shared member accepts any JSON value; problems arise only for the shapes checked below.
Field<Texts> read_shared(Json& value) {
    // Nothing there: no shared files, and no problem.
    if (value.is_null() || (value.is_array() && value.empty())) {
        Field<Texts> field;
        field.as_came = std::move(value);
        return field;
    }
    std::optional<std::string> bad;  // the first shared file, in table order, that is no text
    // Only rows with SHARED scope are checked, in table order. Any other member that is not a text
    // is kept without a problem.
    if (value.is_object()) {
        for (const auto& row : pack_files::META_FILES) {
            if (row.scope != pack_files::Scope::SHARED) continue;
            const auto it = value.find(std::string(row.key));
            if (it != value.end() && !it->is_string()) {
                bad = std::string(row.key);
                break;
            }
        }
    }
    Field<Texts> field = read_texts(value, not_a("the state's \"shared\"", "a JSON object"),
                                    [](const std::string&) { return Problem(); });
    // This replaces the empty problem left by the always-empty `check`. If `value` is not an
    // object, `bad` is unset and the not-an-object problem stands.
    if (bad) field.problem = not_a("shared file '" + *bad + "'", "a text");
    return field;
}

// Uses the same scheme as `read_texts`: asset names are moved out only when every element is a
// text; otherwise they are copied and the whole array is kept.
Field<std::vector<std::string>> read_assets(Json& value, const std::string& what) {
    Field<std::vector<std::string>> field;
    if (!value.is_array()) {
        field.as_came = std::move(value);
        field.problem = not_a(what + ": \"assets\"", "a JSON array");
        return field;
    }
    bool all_names = true;
    for (const auto& n : value) all_names = all_names && n.is_string();
    field.value.reserve(value.size());
    for (auto& n : value)
        if (n.is_string()) field.value.push_back(all_names ? take_text(n) : copy_text(n));
    if (!all_names) {
        field.as_came = std::move(value);
        field.problem = not_a(what + ": an asset name", "a text");
    }
    return field;
}

// The first thing a build cannot use in one file entry, in the order the
// build reads the fields.
Problem file_entry_problem(const Json& f, const std::string& what) {
    if (!f.is_object()) return not_a(what, "a JSON object");
    for (const char* key : {"sub", "name", "content", "ftype", "persistent"}) {
        const auto it = f.find(key);
        if (it == f.end()) return no_key(what, key);
        const std::string field = what + ": \"" + key + "\"";
        if (std::string_view(key) == "persistent") {
            if (!it->is_boolean()) return not_a(field, "true or false");
        } else if (!it->is_string()) {
            return not_a(field, "a text");
        }
    }
    return {};
}

// The entry must already have passed `file_entry_problem`; otherwise `get<bool>` or `get_ref`
// would throw. Unknown members stay in the entry's layout.
FileEntry read_file_entry(Json& f) {
    FileEntry e;
    e.layout = read_members(f, FILE_KEYS, [&](const std::string& key, Json& v) {
        if (key == "persistent") {
            e.persistent = v.get<bool>();
            return;
        }
        std::string& text = v.get_ref<std::string&>();
        if (key == "sub") e.sub = std::move(text);
        if (key == "name") e.name = std::move(text);
        if (key == "ftype") e.ftype = std::move(text);
        if (key == "content") e.content = std::move(text);
    });
    return e;
}

Field<std::vector<FileEntry>> read_files(Json& value, const std::string& what) {
    Field<std::vector<FileEntry>> field;
    // Every entry is checked before any is read. A single bad entry leaves the whole array
    // untouched in `as_came` and `value` empty.
    if (!value.is_array()) {
        field.problem = not_a(what + ": \"files\"", "a JSON array");
    } else {
        std::size_t index = 0;
        for (const auto& f : value) {
            field.problem = file_entry_problem(f, what + ": file entry " + std::to_string(index++));
            if (field.problem) break;
        }
    }
    if (field.problem) {
        field.as_came = std::move(value);
        return field;
    }
    field.value.reserve(value.size());
    for (auto& f : value) field.value.push_back(read_file_entry(f));
    return field;
}

// The suffix is the weapon's key in the weapons object and is used only in messages.
Field<WeaponEntry> read_weapon(Json& value, const std::string& suffix) {
    const std::string what = "weapon '" + suffix + "'";
    Field<WeaponEntry> field;
    if (!value.is_object()) {
        field.as_came = std::move(value);
        field.problem = not_a(what, "a JSON object");
        return field;
    }
    WeaponEntry& w = field.value;
    // Presence is cleared first. A field assigned by a reader carries the default presence, so any
    // field still marked absent afterwards was not in the object.
    w.labels.present = w.assets.present = w.name.present = w.files.present = false;
    w.layout = read_members(value, WEAPON_KEYS, [&](const std::string& key, Json& v) {
        if (key == "name") {
            // Read as a text where there is one, never refused.
            w.name = read_text(v, what + ": \"name\"");
            // A name that is not a text is still kept as it came and written back, but it raises
            // no problem.
            w.name.problem = {};
        } else if (key == "labels") {
            w.labels = read_texts(v, not_a(what + ": \"labels\"", "a JSON object"),
                                  [&](const std::string& k) {
                                      return not_a(what + ": label '" + k + "'", "a text");
                                  });
        } else if (key == "assets") {
            w.assets = read_assets(v, what);
        } else {
            w.files = read_files(v, what);
        }
    });
    // Only a missing "files" is a problem. A weapon without name, labels or assets is accepted.
    if (!w.files.present) w.files.problem = no_key(what, "files");
    return field;
}

// Each weapon carries its own problem. The weapons field has a problem only when it is not an
// object.
Field<Weapons> read_weapons(Json& value) {
    Field<Weapons> field;
    if (!value.is_object()) {
        field.as_came = std::move(value);
        field.problem = not_a("the state's \"weapons\"", "a JSON object");
        return field;
    }
    // Object keys are unique: no search needed.
    for (auto& [suffix, weapon] : value.items())
        field.value.append_unique(suffix, read_weapon(weapon, suffix));
    return field;
}

// This writes the weapon in the same key order and shape it was read in, so an unchanged weapon
// round-trips.
void write_weapon(json::Writer& w, const WeaponEntry& e) {
    write_members(w, e.layout, WEAPON_KEYS, [&](std::string_view key) {
        if (key == "name") {
            write_part(w, e.name, [&](const std::string& n) { w.string(n); });
        } else if (key == "labels") {
            write_part(w, e.labels, [&](const Texts& t) { write_texts(w, t); });
        } else if (key == "assets") {
            write_part(w, e.assets, [&](const std::vector<std::string>& names) {
                w.begin_array();
                for (const auto& n : names) w.string(n);
                w.end_array();
            });
        } else {
            write_part(w, e.files, [&](const std::vector<FileEntry>& files) {
                w.begin_array();
                for (const FileEntry& f : files) {
                    write_members(w, f.layout, FILE_KEYS, [&](std::string_view k) {
                        if (k == "persistent") {
                            w.boolean(f.persistent);
                            return;
                        }
                        if (k == "content") {
                            // Content that is already held escaped is written as it is held, which
                            // avoids escaping it a second time.
                            if (const std::string* escaped = f.content.escaped()) {
                                w.escaped_string(*escaped);
                            } else {
                                w.string(f.content.text());
                            }
                            return;
                        }
                        // The final case covers "ftype", in keeping with the else-branch rule of
                        // FILE_KEYS.
                        w.string(k == "sub" ? f.sub : k == "name" ? f.name : f.ftype);
                    });
                }
                w.end_array();
            });
        }
    });
}

// A state that was not an object at all is written back exactly as it came.
void write_state(json::Writer& w, const PackState& s) {
    if (s.as_came) {
        w.value(*s.as_came);
        return;
    }
    write_members(w, s.layout, STATE_KEYS, [&](std::string_view key) {
        if (key == "device") {
            write_part(w, s.device, [&](const std::string& t) { w.string(t); });
        } else if (key == "changeset") {
            write_part(w, s.changeset, [&](const std::string& t) { w.string(t); });
        } else if (key == "shared") {
            write_part(w, s.shared, [&](const Texts& t) { write_texts(w, t); });
        } else {
            write_part(w, s.weapons, [&](const Weapons& weapons) {
                w.begin_object();
                for (const auto& [suffix, weapon] : weapons) {
                    w.key(suffix);
                    write_part(w, weapon, [&](const WeaponEntry& e) { write_weapon(w, e); });
                }
                w.end_object();
            });
        }
    });
}

// Room for the written state, reserved once: a state of many weapons runs
// to megabytes, and growing the text as it is written copied it over and
// over (most of the time of writing it). Every byte of a text escapes to
// at most two (all but the rare \u form), and each entry gets room for its
// keys and layout. Room never written is never touched.
std::size_t text_room(const PackState& s) {
    // Example: device "abc" and changeset "12" give 256 + 3 + 2 = 261 bytes. One shared text
    // "a"→"xyz" then adds 256 + 2·4 = 264, for a total of 525.
    constexpr std::size_t PER_ENTRY = 256;
    std::size_t bytes = PER_ENTRY + s.device.value.size() + s.changeset.value.size();
    const auto texts = [&](const Texts& t) {
        for (const auto& [k, v] : t) bytes += PER_ENTRY + 2 * (k.size() + v.size());
    };
    texts(s.shared.value);
    for (const auto& [suffix, weapon] : s.weapons.value) {
        const WeaponEntry& e = weapon.value;
        bytes += PER_ENTRY + 2 * (suffix.size() + e.name.value.size());
        texts(e.labels.value);
        for (const std::string& a : e.assets.value) bytes += PER_ENTRY + 2 * a.size();
        for (const FileEntry& f : e.files.value)
            // A text held escaped is written as it is held.
            bytes += PER_ENTRY + 2 * (f.sub.size() + f.name.size() + f.ftype.size()) +
                     (f.content.escaped() != nullptr ? 1 : 2) * f.content.held_size();
    }
    return bytes;
}

}  // namespace

// The text is stored as given and marked as escaped, so the writer emits it without escaping it
// again.
MetaText MetaText::of_escaped(std::string escaped) {
    MetaText t;
    t.held_ = std::move(escaped);
    t.escaped_ = true;
    return t;
}

// Two texts held in the same form are compared byte for byte. Texts held in different forms are
// compared through `text()`.
bool MetaText::operator==(const MetaText& other) const {
    if (escaped_ == other.escaped_) return held_ == other.held_;
    return text() == other.text();
}

// Reading records problems without throwing, so a state can still be written back. This converts a
// problem into the matching exception when the caller needs it to fail.
void Problem::raise_if_any() const {
    switch (kind_) {
        case Kind::none: return;
        case Kind::missing_key: throw MissingKeyError(message_);
        case Kind::invalid_data: throw InvalidDataError(message_);
    }
}

// The JSON is taken by value because reading moves its texts and unknown members into the returned
// state.
PackState parse_state(Json state) {
    PackState s;
    if (!state.is_object()) {
        s.as_came = std::move(state);
        s.problem = not_a(STATE, "a JSON object");
        return s;
    }
    s.device.present = s.changeset.present = s.shared.present = s.weapons.present = false;
    s.layout = read_members(state, STATE_KEYS, [&](const std::string& key, Json& v) {
        if (key == "device") {
            s.device = read_text(v, "the state's \"device\"");
        } else if (key == "changeset") {
            s.changeset = read_text(v, "the state's \"changeset\"");
        } else if (key == "shared") {
            s.shared = read_shared(v);
        } else {
            s.weapons = read_weapons(v);
        }
    });
    // An absent "shared" is not a problem; `lacks_shared` treats it as empty.
    if (!s.device.present) s.device.problem = no_key(STATE, "device");
    if (!s.changeset.present) s.changeset.problem = no_key(STATE, "changeset");
    if (!s.weapons.present) s.weapons.problem = no_key(STATE, "weapons");
    return s;
}

// Reserving `text_room` once keeps the output buffer from growing repeatedly while the state is
// written.
std::string state_text(const PackState& state, std::string_view line_end) {
    std::string out;
    out.reserve(text_room(state));
    json::Writer w(out, json::Writer::Layout::indented, line_end);
    write_state(w, state);
    return out;
}

std::string state_one_line(const PackState& state) {
    std::string out;
    out.reserve(text_room(state));
    json::Writer w(out, json::Writer::Layout::one_line);
    write_state(w, state);
    return out;
}

// Example: "{\r\n  \"a\": 1,\r\n  \"b\": 2\r\n}" becomes "{\"a\": 1, \"b\": 2}". After the first
// "{", no blank is added; after "1,", one blank is added.
std::string one_line_of_file_text(std::string_view file_text) {
    // The two layouts differ only between tokens: where the file breaks a
    // line (a comma, or a bracket, before it) and indents the next, the
    // line is joined, a comma keeping one blank after it. A text in the
    // state holds no line break of its own (its control characters are
    // escaped), so every CR in the file is one of those breaks.
    std::string out;
    out.reserve(file_text.size());
    const char* at = file_text.data();
    const char* const end = at + file_text.size();
    while (at < end) {
        const char* cr =
            static_cast<const char*>(std::memchr(at, '\r', static_cast<std::size_t>(end - at)));
        if (cr == nullptr) cr = end;
        out.append(at, cr);
        if (cr == end) break;
        at = cr + 1;
        // A bare LF is copied as is; only a CR starts a break, and one LF directly after it is
        // skipped.
        if (at < end && *at == '\n') ++at;
        while (at < end && *at == ' ') ++at;
        if (!out.empty() && out.back() == ',') out += ' ';
    }
    return out;
}

// The JSON is built by writing the state on one line and parsing that text, so it has the same
// members, order and raw parts as the written state.
json::Json to_json(const PackState& state) { return json::parse(state_one_line(state)); }

// The state has no recorded layout, so writing it gives all four members in canonical order, with
// empty shared texts and no weapons.
PackState fresh_state(std::string device, std::string changeset) {
    PackState s;
    s.device.value = std::move(device);
    s.changeset.value = std::move(changeset);
    return s;
}

// A raw value counts as lacking when it is null, an empty object or array, or an empty string. Any
// other raw value counts as present.
bool lacks_shared(const PackState& state) {
    const Field<Texts>& shared = state.shared;
    if (!shared.present) return true;
    if (!shared.as_came) return shared.value.empty();
    const Json& v = *shared.as_came;
    return v.is_null() || ((v.is_object() || v.is_array()) && v.empty()) ||
           (v.is_string() && v.get_ref<const std::string&>().empty());
}

Field<Texts> set_shared(PackState& state, Texts texts) {
    // The one step that can fail comes first, before anything changes.
    if (!state.shared.present && state.layout.members)
        state.layout.members->push_back({"shared", std::nullopt});
    Field<Texts> earlier = std::move(state.shared);
    state.shared = Field<Texts>{};
    state.shared.value = std::move(texts);
    // The previous field is returned so that `restore_shared` can undo this call.
    return earlier;
}

// This must get the field that `set_shared` returned, with no layout change in between. The
// `pop_back` removes the key that call appended.
void restore_shared(PackState& state, Field<Texts> earlier) noexcept {
    if (!earlier.present && state.layout.members) state.layout.members->pop_back();
    state.shared = std::move(earlier);
}

// Returns null when the weapon or its name was kept as it came, or when the name is absent.
// Otherwise the pointer refers into `weapon`.
const std::string* display_name(const Field<WeaponEntry>& weapon) {
    const Field<std::string>& name = weapon.value.name;
    if (weapon.as_came || !name.present || name.as_came) return nullptr;
    return &name.value;
}

// A raw array counts its elements. Any other raw value counts as zero, since `value` stays empty
// then.
std::size_t weapon_count(const PackState& state) {
    if (state.weapons.as_came && state.weapons.as_came->is_array())
        return state.weapons.as_came->size();
    return state.weapons.value.size();
}

}  // namespace qvk::merge
