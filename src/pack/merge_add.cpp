// Folding one weapon into the shared pack.

#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "pack/merge.hpp"
#include "pack/merge_state.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"

namespace qvk::merge {

namespace {

bool is_file_or_folder(const fs::path& p) { return files::exists(p); }

// Removes one pool file; one that is already gone is no error. Only the
// entry itself goes: a link is removed, never what it points at.
void unlink_pool_file(const fs::path& p) { files::remove_file(p); }

const std::string& meta_text(const Metas& metas, std::string_view key) {
    const std::string* text = metas.get(key);
    if (text == nullptr) throw MissingKeyError("metas lack '" + std::string(key) + "'");
    return *text;
}

// Calls `visit` with every asset name that a weapon stored under a suffix
// other than `this_suffix` lists; stops when `visit` returns true.
template <class Visit>
bool any_listed_by_others(const json::Json& data, std::string_view this_suffix, Visit visit) {
    const json::Json* weapons = state::find_member(data, "weapons");
    if (weapons == nullptr || !weapons->is_object()) return false;
    for (const auto& [suffix, weapon] : weapons->items()) {
        if (suffix == this_suffix) continue;
        const json::Json* listed = state::find_member(weapon, "assets");
        if (listed == nullptr || !listed->is_array()) continue;
        for (const auto& name : *listed)
            if (name.is_string() && visit(name.get_ref<const std::string&>())) return true;
    }
    return false;
}

std::unordered_set<std::string> names_listed_by_others(const json::Json& data,
                                                       std::string_view this_suffix) {
    std::unordered_set<std::string> names;
    any_listed_by_others(data, this_suffix, [&](const std::string& n) {
        names.insert(n);
        return false;
    });
    return names;
}

}  // namespace

bool MergedPack::asset_used_by_others(std::string_view asset, std::string_view this_suffix) const {
    return any_listed_by_others(data, this_suffix,
                                [&](const std::string& n) { return n == asset; });
}

void MergedPack::add_weapon(const std::string& suffix, const std::string& name, const Metas& metas,
                            const Labels& labels, const fs::path& input_folder,
                            const Renames& renames) {
    files::create_folders(assets);

    const json::Json& weapons =
        state::object(state::member(data, "weapons", state::STATE), "the state's \"weapons\"");
    const std::string what = "weapon '" + suffix + "'";
    // A state from an archive may list any number of names: sets, not
    // list searches, keep this step linear.
    std::vector<std::string> earlier;
    std::unordered_set<std::string> earlier_seen;
    if (const auto it = weapons.find(suffix); it != weapons.end()) {
        const json::Json& entry = state::object(*it, what);
        if (const json::Json* listed = state::find_member(entry, "assets")) {
            for (const auto& n : state::array(*listed, what + ": \"assets\"")) {
                const std::string& s = state::text(n, what + ": an asset name");
                if (earlier_seen.insert(s).second) earlier.push_back(s);
            }
        }
    }

    // Assets: the pool keeps one file per packed name, whichever weapon
    // wrote it last.
    std::vector<std::string> copied;
    for (const auto& [source, packed] : renames) {
        // The pool is one flat folder: a name that would reach out of it is
        // not copied.
        if (!files::is_plain_file_name(source) || !files::is_plain_file_name(packed)) continue;
        const fs::path from = input_folder / files::path_from_text(source);
        if (!is_file_or_folder(from)) continue;
        files::copy_file_with_times(from, assets / files::path_from_text(packed));
        copied.push_back(packed);
    }

    const std::unordered_set<std::string> kept(copied.begin(), copied.end());
    std::optional<std::unordered_set<std::string>> others;  // made when first needed
    for (const auto& old : earlier) {
        if (kept.contains(old)) continue;
        // Stored names are anyone's to write: only a plain one names a pool file.
        if (!files::is_plain_file_name(old)) continue;
        // What asset_used_by_others answers, for all names at once.
        if (!others) others = names_listed_by_others(data, suffix);
        if (!others->contains(old)) unlink_pool_file(assets / files::path_from_text(old));
    }

    json::Json file_entries = json::Json::array();
    for (const auto& row : detail::PER_WEAPON) {
        json::Json f = json::Json::object();
        f["sub"] = std::string(row.sub);
        f["name"] = std::string(row.stem) + "_" + suffix + ".meta";
        f["ftype"] = std::string(row.file_type);
        f["persistent"] = row.persistent;
        f["content"] = meta_text(metas, row.meta_key);
        file_entries.push_back(std::move(f));
    }

    // The shared texts are fetched before the state changes, so a metas map
    // without them leaves the state in memory as it was.
    const json::Json* shared = state::find_member(data, "shared");
    const bool take_shared = shared == nullptr || shared->is_null() ||
                             ((shared->is_object() || shared->is_array()) && shared->empty()) ||
                             (shared->is_string() && shared->get_ref<const std::string&>().empty());
    json::Json new_shared = json::Json::object();
    if (take_shared)
        for (const auto& row : detail::SHARED)
            new_shared[std::string(row.meta_key)] = meta_text(metas, row.meta_key);

    json::Json entry = json::Json::object();
    entry["name"] = name;
    json::Json label_map = json::Json::object();
    for (const auto& [k, v] : labels) label_map[k] = v;
    entry["labels"] = std::move(label_map);
    entry["assets"] = copied;
    entry["files"] = std::move(file_entries);

    // operator[] on an ordered object replaces in place or appends.
    data["weapons"][suffix] = std::move(entry);
    if (take_shared) data["shared"] = std::move(new_shared);

    save();
    log("Merged into '" + std::string(FOLDER) + "': weapon '" + name + "' (" +
        std::to_string(copied.size()) + " assets); pack now holds " +
        std::to_string(data["weapons"].size()) + " weapon(s).");
}

}  // namespace qvk::merge
