// Packing the whole shared pack into its dlc.rpf.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/gxt.hpp"
#include "archive/rpf.hpp"
#include "pack/merge.hpp"
#include "pack/merge_state.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace qvk::merge {

namespace {

using files::is_folder;

// Case-folded, as the flat writer compares suffixes; a name that is not
// UTF-8 keeps its bytes.
std::string folded(const std::string& name) {
    if (!text::is_valid_utf8(name)) return name;
    return text::to_lower(name);
}

// Whether the flat writer's folder listing would pack a file of this name:
// its suffix (from the last ".", not a leading one) is a resource suffix.
bool packs_as_resource(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
    const std::string suffix = folded(name.substr(dot));
    return std::find(rpf::RES_EXTS.begin(), rpf::RES_EXTS.end(), suffix) != rpf::RES_EXTS.end();
}

// The files the pool would hand the asset archive: the regular files
// directly in `folder` (links followed) that pack as resources, without
// the names in `leaving`.
std::vector<fs::path> listed_pool(const fs::path& folder,
                                  const std::unordered_set<std::string>& leaving) {
    std::vector<fs::path> out;
    if (!is_folder(folder)) return out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) throw FileSystemError(files::path_text(folder) + ": " + ec.message());
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw FileSystemError(files::path_text(folder) + ": " + ec.message());
        const std::string name = files::last_component(it->path());
        std::error_code kind;
        if (leaving.contains(name) || !packs_as_resource(name) ||
            !fs::is_regular_file(it->path(), kind))
            continue;
        out.push_back(it->path());
    }
    if (ec) throw FileSystemError(files::path_text(folder) + ": " + ec.message());
    return out;
}

// A resource the state lists must be in the pool: a pack without a
// weapon's model would load, and fail only in the game.
void require_listed_assets(const json::Json& state, const std::vector<fs::path>& pool,
                           const fs::path& pool_folder) {
    std::unordered_set<std::string> present;
    for (const auto& p : pool) present.insert(files::last_component(p));
    const json::Json* weapons = state::find_member(state, "weapons");
    if (weapons == nullptr || !weapons->is_object()) return;
    for (const auto& [suffix, weapon] : weapons->items()) {
        const json::Json* listed =
            weapon.is_object() ? state::find_member(weapon, "assets") : nullptr;
        if (listed == nullptr || !listed->is_array()) continue;
        for (const auto& n : *listed) {
            if (!n.is_string()) continue;
            const std::string& name = n.get_ref<const std::string&>();
            if (!files::is_plain_file_name(name) || !packs_as_resource(name) ||
                present.contains(name))
                continue;
            throw NotFoundError(files::path_text(pool_folder / name) +
                                ": missing from the shared pack's asset pool, though weapon '" +
                                suffix + "' lists it; add that weapon again to restore it");
        }
    }
}

}  // namespace

json::Json BuildResult::to_json() const {
    json::Json j = json::Json::object();
    j["root"] = root;
    j["dlc_rpf"] = dlc_rpf;
    j["weapons"] = weapons;
    j["folder"] = folder;
    j["size"] = size;
    return j;
}

std::string MergedPack::content_xml(const std::vector<ContentEntry>& entries) const {
    return assembler::render_content_xml(
        state::text(state::member(data, "device", state::STATE), "the state's \"device\""),
        state::text(state::member(data, "changeset", state::STATE), "the state's \"changeset\""),
        entries);
}

std::string MergedPack::setup2_xml() const {
    return assembler::render_setup2_xml(
        state::text(state::member(data, "device", state::STATE), "the state's \"device\""),
        state::text(state::member(data, "changeset", state::STATE), "the state's \"changeset\""));
}

BuildResult MergedPack::result_of(const json::Json& state, std::uint64_t size) const {
    BuildResult result;
    result.root = files::path_text(root);
    result.dlc_rpf = files::path_text(root / "dlc.rpf");
    for (const auto& [suffix, weapon] : state.at("weapons").items())
        result.weapons.push_back(suffix);
    result.folder = std::string(FOLDER);
    result.size = size;
    return result;
}

BuildResult MergedPack::build() const {
    const std::vector<fs::path> pool = listed_pool(assets, {});
    const fs::path fresh_rpf = pending_dir() / "dlc.rpf";
    // The archive is made beside the old one and renamed over it only when
    // complete, so a failed build never leaves a truncated dlc.rpf.
    try {
        files::remove_tree_best_effort(pending_dir());
        const std::uint64_t size = pack_archive(data, pool, fresh_rpf);
        rename_entry(fresh_rpf, root / "dlc.rpf");
        files::remove_tree_best_effort(pending_dir());
        return result_of(data, size);
    } catch (...) {
        files::remove_tree_best_effort(pending_dir());
        throw;
    }
}

BuildResult PackUpdate::build() {
    std::unordered_set<std::string> leaving(stale_.begin(), stale_.end());
    for (const auto& name : incoming_) leaving.insert(name);
    std::vector<fs::path> pool = listed_pool(pack_.assets, leaving);
    for (auto& p : listed_pool(pack_.incoming_dir(), {})) pool.push_back(std::move(p));
    files::remove_tree_best_effort(pack_.pending_dir());
    built_ = true;
    return pack_.result_of(state_, pack_.pack_archive(state_, pool, archive()));
}

fs::path PackUpdate::archive() const { return pack_.pending_dir() / "dlc.rpf"; }

std::uint64_t MergedPack::pack_archive(const json::Json& state, const std::vector<fs::path>& pool,
                                       const fs::path& out) const {
    const json::Json& weapons =
        state::object(state::member(state, "weapons", state::STATE), "the state's \"weapons\"");
    if (weapons.empty()) throw RuntimeError("Quiverkit pack is empty — nothing to build.");
    require_listed_assets(state, pool, assets);
    files::TempDir tmp("qvk-merge-");
    // A failed build leaves its tree behind for inspection.
    struct KeepOnFailure {
        files::TempDir& dir;
        int uncaught = std::uncaught_exceptions();
        ~KeepOnFailure() {
            if (std::uncaught_exceptions() > uncaught) dir.release();
        }
    } keep{tmp};

    const fs::path t = tmp.path();
    const fs::path ai_dir = t / std::string(assembler::AI_DIR);
    const fs::path data_dir = t / std::string(assembler::DATA_DIR);
    const fs::path cdimages_dir = t / std::string(assembler::CDIMAGES_DIR);
    const fs::path lang_dir = t / std::string(assembler::LANG_DIR);
    files::create_folders(ai_dir);
    files::create_folders(cdimages_dir);
    files::create_folders(lang_dir);

    std::vector<ContentEntry> entries;
    auto place = [&](std::string_view sub, const std::string& name, const std::string& text,
                     std::string file_type, bool persistent) {
        const bool ai = sub == "ai";
        files::write_text_file_unsynced((ai ? ai_dir : data_dir) / name, text);
        entries.push_back(
            ContentEntry{std::string(ai ? assembler::AI_DIR : assembler::DATA_DIR) + "/" + name,
                         std::move(file_type), persistent});
    };

    // No shared map, or an empty one, holds no shared files.
    const json::Json* shared = state::find_member(state, "shared");
    if (shared != nullptr && !shared->is_null() && !(shared->is_array() && shared->empty())) {
        state::object(*shared, "the state's \"shared\"");
        for (const auto& row : detail::SHARED) {
            const auto it = shared->find(std::string(row.meta_key));
            if (it == shared->end()) continue;
            const std::string key(row.meta_key);
            place(row.sub, key, state::text(*it, "shared file '" + key + "'"),
                  std::string(row.file_type), row.persistent);
        }
    }

    Labels labels;
    // Where each name sits in `labels`: a state from an archive may carry
    // any number of labels, and the map's own search is linear.
    std::unordered_map<std::string, std::size_t> label_at;
    for (const auto& [suffix, weapon] : weapons.items()) {
        const std::string what = "weapon '" + suffix + "'";
        state::object(weapon, what);
        if (const json::Json* l = state::find_member(weapon, "labels")) {
            for (const auto& [k, v] : state::object(*l, what + ": \"labels\"").items()) {
                const std::string& value = state::text(v, what + ": label '" + k + "'");
                // A name met before keeps its place and takes the later text.
                const auto [at, is_new] = label_at.try_emplace(k, labels.size());
                if (is_new) {
                    labels.append_unique(k, value);
                } else {
                    (labels.begin() + static_cast<std::ptrdiff_t>(at->second))->second = value;
                }
            }
        }
        const json::Json& file_list =
            state::array(state::member(weapon, "files", what), what + ": \"files\"");
        std::size_t index = 0;
        for (const auto& f : file_list) {
            const std::string fwhat = what + ": file entry " + std::to_string(index++);
            const std::string& sub =
                state::text(state::member(f, "sub", fwhat), fwhat + ": \"sub\"");
            const std::string& name =
                state::text(state::member(f, "name", fwhat), fwhat + ": \"name\"");
            const std::string& content =
                state::text(state::member(f, "content", fwhat), fwhat + ": \"content\"");
            const std::string& ftype =
                state::text(state::member(f, "ftype", fwhat), fwhat + ": \"ftype\"");
            const bool persistent =
                state::flag(state::member(f, "persistent", fwhat), fwhat + ": \"persistent\"");
            // Stored names are anyone's to write: only a plain one stays in
            // its folder of the tree.
            if (!files::is_plain_file_name(name)) continue;
            place(sub, name, content, ftype, persistent);
        }
    }

    rpf::RpfWriter asset_archive;
    for (const auto& file : pool) asset_archive.add_file(file);
    asset_archive.build(cdimages_dir / std::string(assembler::ASSET_ARCHIVE));
    entries.push_back(ContentEntry{std::string(assembler::ASSET_ARCHIVE_ENTRY),
                                   std::string(assembler::ASSET_ARCHIVE_TYPE), true});

    assembler::write_language_archives(lang_dir, gxt::build_gxt2(labels));

    const std::string& device =
        state::text(state::member(state, "device", state::STATE), "the state's \"device\"");
    const std::string& changeset =
        state::text(state::member(state, "changeset", state::STATE), "the state's \"changeset\"");
    files::write_text_file_unsynced(t / "content.xml",
                                    assembler::render_content_xml(device, changeset, entries));
    files::write_text_file_unsynced(t / "setup2.xml",
                                    assembler::render_setup2_xml(device, changeset));
    // One line, no line end: nothing for a line-end translation to change.
    files::write_file(t / "_pack.json", as_bytes(json::dump_one_line(state)));

    files::create_folders(out.parent_path());
    return rpf::pack_folder_as_rpf(t, out).size;
}

}  // namespace qvk::merge
