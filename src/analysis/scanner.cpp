/*
 * Scans one input folder for game resource files, groups them into assets and looks up the base
 * weapon they replace. The InputScanner constructor reads "_index.json" from the templates folder
 * once and keeps both the parsed index and a map from lower-cased model name to weapon name;
 * scan() only reads them. A scan checks the folder, lists its resource files in sort-key order,
 * merges the files sharing a normalized stem into one group with a role, and picks the shortest
 * main-role stem as the main model. The base weapon comes from that exact model in the index, else
 * from the class's canonical weapon, and each doubtful step adds a warning instead of failing.
 */
#include "analysis/scanner.hpp"

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <system_error>
#include <unordered_map>

#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace qvk::scanner {

namespace {

bool is_resource_suffix(std::string_view lowered) {
    // The match is exact, so an entry of RESOURCE_EXT must be spelt as the caller's key of the
    // suffix, dot included.
    return std::find(RESOURCE_EXT.begin(), RESOURCE_EXT.end(), lowered) != RESOURCE_EXT.end();
}

// The part of a name from its last "." on, unless that "." is the first
// character or the last one; ".ydr" alone has no suffix.
std::string_view suffix_of(std::string_view name) {
    const auto dot = name.rfind('.');
    // "a.b.ytd" gives ".ytd"; "gun." and ".ydr" give no suffix, and such files are never taken as
    // resources.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot);
}

// The end anchor of the role patterns: the very end, or just before one
// line feed that ends the text.
std::string_view without_final_line_feed(std::string_view s) {
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
}

bool ends_at_anchor(std::string_view s, std::string_view tail) {
    // "x_hi\n" ends at the anchor for "_hi", but "x_hi\n\n" does not: only one final line feed is
    // set aside.
    if (s.ends_with(tail)) return true;
    return s.ends_with('\n') && without_final_line_feed(s).ends_with(tail);
}

// The digits of "_mag" + decimal digits at the anchored end, or none.
std::optional<std::string> trailing_mag_digits(std::string_view key) {
    // Decoded to code points so that is_decimal_digit sees whole characters; e.g. "w_ar_mag12":
    // the digit run starts at '1', "_mag" precedes it, and "12" is returned.
    const std::u32string body = text::decode_utf8(without_final_line_feed(key));
    std::size_t start = body.size();
    while (start > 0 && text::is_decimal_digit(body[start - 1])) --start;
    if (start == body.size()) return std::nullopt;
    static constexpr std::u32string_view marker = U"_mag";
    // "w_ar_mag" has no digits and "mag12" has no room for "_mag" before them; both give none.
    if (start < marker.size() || body.compare(start - marker.size(), marker.size(), marker) != 0)
        return std::nullopt;
    return text::encode_utf8(std::u32string_view(body).substr(start));
}

bool is_missing_errno(const std::error_code& ec) {
    // A path through a file or a symbolic-link loop counts as missing, so it is skipped or
    // reported as not found rather than as a file-system error.
    return files::is_missing(ec) || ec == std::errc::not_a_directory ||
           ec == std::errc::too_many_symbolic_link_levels;
}

std::vector<AssetGroup> group_files(const std::vector<detail::ResourceFile>& files) {
    // One group per normalized key, in the order its first file appears; "W_PI_Pistol.ydr" and
    // "w_pi_pistol+hi.ytd" share the key "w_pi_pistol" and so one group.
    std::vector<AssetGroup> groups;
    std::unordered_map<std::string, std::size_t> position;  // key to group
    for (const auto& f : files) {
        std::string key = detail::normalize_key(f.stem);
        // The index, not a pointer, is stored, so it stays valid while groups grows.
        auto [it, fresh] = position.try_emplace(key, groups.size());
        if (fresh) {
            auto [role, is_component] = detail::role_of(key);
            groups.push_back(AssetGroup{std::move(key), std::move(role), {}, is_component});
        }
        groups[it->second].files.push_back(f.name);
    }
    return groups;
}

std::optional<std::string> choose_main_model(const std::vector<AssetGroup>& groups) {
    // Only main-role groups that are not components compete; the one with the shortest stem by
    // text::length wins.
    std::vector<const AssetGroup*> candidates;
    for (const auto& g : groups)
        if (g.role.kind() == AssetRole::main && !g.is_component) candidates.push_back(&g);
    if (candidates.empty()) return std::nullopt;
    // Stable, so of two stems of equal length the one listed first is chosen.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const AssetGroup* a, const AssetGroup* b) {
                         return text::length(a->stem) < text::length(b->stem);
                     });
    return candidates.front()->stem;
}

// What the scan can tell about the main model from the file names: a group
// of textures alone gives the weapon no model in the game, and every other
// main-model candidate's files are shipped without being used.
void warn_about_main_model(const std::vector<AssetGroup>& groups, const std::string& main,
                           std::vector<std::string>& warnings) {
    for (const auto& g : groups) {
        // Stems are distinct group keys, so at most one group matches and the loop stops there.
        if (g.stem != main) continue;
        if (has_model_file(g)) break;
        std::string files;
        for (const auto& name : g.files) files += (files.empty() ? "" : ", ") + name;
        warnings.push_back("The main model '" + main + "' has no .ydr, .yft or .ydd file (only " +
                           files + "): the weapon will have no model in the game.");
        break;
    }
    for (const auto& g : groups) {
        // Each further main candidate gets its own warning; none of them is built.
        if (g.stem == main || g.role.kind() != AssetRole::main || g.is_component) continue;
        warnings.push_back("Another main-model candidate, '" + g.stem + "', was not used: the " +
                           "build makes '" + main + "' and ships the files of '" + g.stem +
                           "' unused. Give each weapon a folder of its own.");
    }
}

}  // namespace

bool has_model_file(const AssetGroup& group) {
    // The suffix is lower-cased first, so "GUN.YDR" counts; a name without a suffix never does.
    return std::any_of(group.files.begin(), group.files.end(), [](const auto& name) {
        const std::string lowered = text::to_lower(suffix_of(name));
        return lowered == ".ydr" || lowered == ".yft" || lowered == ".ydd";
    });
}

namespace {

// Python-style truthiness of a JSON value.
bool is_set(const json::Json& v) {
    // As in Python: null, false, 0, 0.0, "", [] and {} are unset; "0" and "false" as text are set.
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    // nlohmann's empty() is true only for containers and null.
    return !v.empty();
}

}  // namespace

constexpr std::string_view MAGAZINE_PREFIX = "mag";

AssetRole::AssetRole(Kind kind) : kind_(kind) {
    // A magazine role cannot be built from its kind alone, since its text carries the number;
    // magazine_with makes it.
    switch (kind) {
        case main: text_ = "main"; return;
        case hi: text_ = "hi"; return;
        case attachment: text_ = "attachment"; return;
        case magazine: break;
    }
    throw InvalidDataError("a magazine role needs the digits of its number");
}

AssetRole::AssetRole(std::string_view text) {
    // Matching is exact and case-sensitive: "main" is a role, "Main" is not.
    for (Kind k : {main, hi, attachment}) {
        if (AssetRole(k).text_ == text) {
            *this = AssetRole(k);
            return;
        }
    }
    // "mag" followed by one or more decimal digits, e.g. "mag2"; "mag" alone or "magx" reach the
    // throw below.
    if (text.starts_with(MAGAZINE_PREFIX) && text.size() > MAGAZINE_PREFIX.size() &&
        text::is_valid_utf8(text)) {
        const std::u32string digits = text::decode_utf8(text.substr(MAGAZINE_PREFIX.size()));
        if (std::all_of(digits.begin(), digits.end(),
                        [](char32_t c) { return text::is_decimal_digit(c); })) {
            *this = magazine_with(text.substr(MAGAZINE_PREFIX.size()));
            return;
        }
    }
    throw InvalidDataError("no asset role is called '" + std::string(text) + "'");
}

AssetRole AssetRole::magazine_with(std::string_view digits) {
    // The digits are taken as given; the callers here pass digits already found by
    // trailing_mag_digits or checked above.
    return AssetRole(magazine, std::string(MAGAZINE_PREFIX) + std::string(digits));
}

std::string_view AssetRole::digits() const {
    // Empty for every role but a magazine; for "mag07" it is "07", leading zero kept.
    if (kind_ != magazine) return {};
    return std::string_view(text_).substr(MAGAZINE_PREFIX.size());
}

std::int64_t AssetRole::magazine_number() const {
    if (kind_ != magazine) throw InvalidDataError("the role '" + text_ + "' is no magazine");
    // A parse failure is raised again with the role's text in front, so the message tells which
    // role failed.
    try {
        return text::parse_whole_number(digits());
    } catch (const InvalidDataError& e) {
        throw InvalidDataError("magazine role '" + text_ + "': " + e.what());
    }
}

std::ostream& operator<<(std::ostream& out, const AssetRole& r) { return out << r.text(); }

namespace detail {

std::vector<ResourceFile> resource_listing(const fs::path& folder) {
    // Each name is paired with its sort key, so the listing order does not depend on the order in
    // which the system returns entries.
    struct Entry {
        std::string name;
        std::string sort_key;
        fs::path path;
    };
    std::vector<Entry> entries;
    for (files::FolderEntry& e : files::list_folder(folder)) {
        std::string name = files::path_text(e.path.filename());
        std::string key = text::sort_key(name);
        entries.push_back(Entry{std::move(name), std::move(key), std::move(e.path)});
    }

    // Stable, so names with equal sort keys keep the order list_folder gave them.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.sort_key < b.sort_key; });

    std::vector<ResourceFile> kept;
    for (const auto& e : entries) {
        std::error_code sec;
        // Links are followed, so a link to a resource file counts as that file.
        const files::EntryKind kind = files::entry_kind(e.path, files::Links::follow, sec);
        if (sec) {
            if (is_missing_errno(sec)) continue;  // vanished, dangling or looping
            throw FileSystemError(files::error_text(e.path, sec));
        }
        if (kind != files::EntryKind::file) continue;
        const std::string_view suffix = suffix_of(e.name);
        if (suffix.empty()) continue;
        const std::string lowered = text::sort_key(suffix);
        if (!is_resource_suffix(lowered)) continue;
        // Checked only after the other filters, so a badly encoded name of a non-resource file
        // does not stop the scan.
        if (!text::is_valid_utf8(e.name))
            throw EncodingError(files::path_text(e.path) + ": file name is not valid UTF-8");
        // The stem is the name without its last suffix: "gun.part.ydr" gives "gun.part".
        kept.push_back(ResourceFile{e.name, e.name.substr(0, e.name.size() - suffix.size())});
    }
    return kept;
}

std::string normalize_key(std::string_view raw) {
    const std::string lowered = text::to_lower(raw);
    // One pass over the lowered text: "++hihi" loses one "+hi", not both.
    std::string without_hi;
    std::size_t pos = 0;
    // e.g. "++hihi": "+hi" is found at 1, "+" is kept, the search resumes at 4 and keeps "hi",
    // giving "+hi" before the '+' removal below leaves "hi".
    for (;;) {
        const auto hit = lowered.find("+hi", pos);
        if (hit == std::string::npos) break;
        without_hi.append(lowered, pos, hit - pos);
        pos = hit + 3;
    }
    without_hi.append(lowered, pos);
    std::string key;
    key.reserve(without_hi.size());
    for (char c : without_hi)
        if (c != '+') key.push_back(c);
    return key;
}

std::pair<AssetRole, bool> role_of(std::string_view key) {
    // The order of the tests decides: "w_at_x_hi" is hi rather than attachment, and "w_at_mag1" is
    // an attachment rather than a magazine.
    const std::string k = text::to_lower(key);
    if (ends_at_anchor(k, "_hi")) return {AssetRole::hi, false};
    if (k.starts_with("w_at_")) return {AssetRole::attachment, true};
    if (auto digits = trailing_mag_digits(k)) return {AssetRole::magazine_with(*digits), true};
    return {AssetRole::main, false};
}

std::optional<std::string> class_of(std::string_view stem) {
    // The first prefix in CLASS_PREFIX order that the stem starts with wins; the test is
    // case-sensitive.
    for (const auto& [prefix, cls] : CLASS_PREFIX)
        if (stem.starts_with(prefix)) return std::string(cls);
    return std::nullopt;
}

}  // namespace detail

InputScanner::InputScanner(const fs::path& templates_dir) : templates_dir_(templates_dir) {
    const fs::path path = templates_dir_ / "_index.json";
    const std::string source = files::path_text(path);
    index_ = reading(path, [&] { return json::parse(to_string(files::read_file(path)), source); });
    if (!index_.is_object()) throw InvalidDataError(source + ": the index is not a JSON object");
    // A foreign index may be large; the map is filled without its own search.
    std::unordered_map<std::string, std::size_t> position;
    // Only plain-file-name keys with an object entry and a set string "model" enter the map, keyed
    // by the lower-cased model.
    for (const auto& [weapon, entry] : index_.items()) {
        // A key that is no plain file name cannot name a weapon file of this
        // folder; such an entry (from an edited or foreign index) is passed
        // over, so no build can be led to read outside the folder.
        if (!files::is_plain_file_name(weapon)) continue;
        if (!entry.is_object())
            throw InvalidDataError(source + ": the entry of '" + weapon + "' is not an object");
        const auto model = entry.find("model");
        if (model == entry.end() || !is_set(*model)) continue;
        if (!model->is_string())
            throw InvalidDataError(source + ": the model of '" + weapon + "' is not text");
        std::string key = text::to_lower(model->get_ref<const std::string&>());
        // Two weapons whose models differ only in case share one key: the later weapon replaces
        // the earlier one, which keeps its place in the map.
        if (auto it = position.find(key); it != position.end()) {
            (model_to_weapon_.begin() + static_cast<std::ptrdiff_t>(it->second))->second = weapon;
        } else {
            position.emplace(key, model_to_weapon_.size());
            model_to_weapon_.append_unique(std::move(key), weapon);
        }
    }
}

namespace {

// Refuses, with the folder's name, a path that names no folder this scan
// can list.
void require_folder(const fs::path& folder) {
    const std::string shown = files::path_text(folder);
    // An empty path would mean the working folder; it names no folder here.
    if (folder.empty()) throw NotFoundError("the input folder is not set");
    // The system would cut the path at a NUL and list some other folder.
    if (folder.native().find('\0') != fs::path::string_type::npos)
        throw NotFoundError(shown + ": no such folder");
    std::error_code ec;
    const files::EntryKind kind = files::entry_kind(folder, files::Links::follow, ec);
    if (ec) {
        if (is_missing_errno(ec)) throw NotFoundError(shown + ": no such folder");
        throw FileSystemError(files::error_text(folder, ec));
    }
    if (kind != files::EntryKind::folder) throw FileSystemError(shown + ": not a folder");
}

}  // namespace

ScanResult InputScanner::scan(const fs::path& folder) const {
    // Checked first, so a missing or wrong path raises NotFoundError or FileSystemError before
    // anything is listed.
    require_folder(folder);
    ScanResult result;
    result.folder = files::path_text(folder);
    result.groups = group_files(detail::resource_listing(folder));
    for (const auto& g : result.groups)
        if (g.is_component) result.components.push_back(g.stem);
    result.main_model = choose_main_model(result.groups);
    // Without a main model the result has groups and components but no class, base weapon or
    // template source.
    if (!result.main_model) {
        result.warnings.push_back("No main weapon model found (components only?).");
        return result;
    }
    const std::string& m = *result.main_model;
    result.weapon_class = detail::class_of(m);

    // Base weapon: the exact model first, then the class's canonical weapon.
    const std::string s = text::to_lower(m);
    if (const auto* weapon = model_to_weapon_.get(s)) {
        result.base_weapon = *weapon;
        result.template_source = "exact";
    } else {
        std::optional<std::string> fallback;
        if (const auto cls = detail::class_of(s)) {
            // The loop does not stop at a match, so the last listed base weapon of the class that
            // the index holds is the one used.
            for (const auto& [c, base] : CLASS_BASE_WEAPON)
                if (c == *cls && index_.contains(std::string(base))) fallback = std::string(base);
        }
        if (fallback) {
            result.base_weapon = std::move(fallback);
            result.template_source = "class_fallback";
        } else {
            result.template_source = "none";
        }
    }
    result.template_found = result.base_weapon.has_value();

    // template_source is always set once a main model exists, so it is read here without a check.
    if (*result.template_source == "class_fallback") {
        result.warnings.push_back("No exact template for '" + m +
                                  "'. Using the structural template of class '" +
                                  *result.weapon_class + "' (" + *result.base_weapon +
                                  "). For 1:1 stats, add the weapons.meta of the original DLC "
                                  "weapon to the template library.");
    } else if (*result.template_source == "none") {
        result.warnings.push_back("Could not determine the base weapon for '" + m +
                                  "'. Specify the class/template manually.");
    }
    // Runs for every main model, whichever way the base weapon was found.
    warn_about_main_model(result.groups, m, result.warnings);
    return result;
}

}  // namespace qvk::scanner
