// Packing the whole shared pack into its dlc.rpf.

#include <cstddef>
#include <exception>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/gxt.hpp"
#include "archive/rpf.hpp"
#include "pack/merge.hpp"
#include "pack/merge_state.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace qvk::merge {

namespace {

using files::is_folder;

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

BuildResult MergedPack::build() const {
    const json::Json& weapons =
        state::object(state::member(data, "weapons", state::STATE), "the state's \"weapons\"");
    if (weapons.empty()) throw RuntimeError("Quiverkit pack is empty — nothing to build.");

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
    const json::Json* shared = state::find_member(data, "shared");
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
    std::vector<std::string> suffixes;
    for (const auto& [suffix, weapon] : weapons.items()) {
        suffixes.push_back(suffix);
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

    rpf::RpfWriter pool;
    if (is_folder(assets)) pool.add_folder(assets);
    pool.build(cdimages_dir / std::string(assembler::ASSET_ARCHIVE));
    entries.push_back(ContentEntry{std::string(assembler::ASSET_ARCHIVE_ENTRY),
                                   std::string(assembler::ASSET_ARCHIVE_TYPE), true});

    assembler::write_language_archives(lang_dir, gxt::build_gxt2(labels));

    files::write_text_file_unsynced(t / "content.xml", content_xml(entries));
    files::write_text_file_unsynced(t / "setup2.xml", setup2_xml());
    // One line, no line end: nothing for a line-end translation to change.
    files::write_file(t / "_pack.json", as_bytes(json::dump_one_line(data)));

    // The archive is made beside the tree and copied over the old one only
    // when complete, so a failed build never leaves a truncated dlc.rpf.
    files::create_folders(root);
    files::TempDir out("qvk-merge-out-");
    const fs::path fresh_rpf = out.path() / "dlc.rpf";
    const rpf::PackResult packed = rpf::pack_folder_as_rpf(t, fresh_rpf);
    const fs::path dlc_rpf = root / "dlc.rpf";
    files::copy_file_with_times(fresh_rpf, dlc_rpf);

    BuildResult result;
    result.root = files::path_text(root);
    result.dlc_rpf = files::path_text(dlc_rpf);
    result.weapons = std::move(suffixes);
    result.folder = std::string(FOLDER);
    result.size = packed.size;
    return result;
}

}  // namespace qvk::merge
