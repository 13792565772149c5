// The stand-alone pack build. The new pack is made whole in a hidden
// folder beside the pack folder and swapped in only once complete, so a
// failed build leaves no half-written pack that could pass for a finished
// one, and the old pack stays until the new one is in place.

#include "pack/standalone/assembler.hpp"

#include <array>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "archive/gxt.hpp"
#include "archive/rpf.hpp"
#include "pack/pack_files.hpp"
#include "pack/standalone/swap.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"
#include "util/game_layout.hpp"
#include "util/text.hpp"

namespace qvk::assembler {

using pack_files::AI_DIR;
using pack_files::ASSET_ARCHIVE;
using pack_files::CDIMAGES_DIR;
using pack_files::LANG_DIR;
using pack_files::LANGS;
using pack_files::language_archive_name;
using pack_files::PackTree;
using pack_files::Renames;
using pack_files::TEXT_TABLE;

namespace {

// Whether a source is there; one that cannot be looked at (no right to its
// folder, say) fails the build rather than being left out of the pack.
bool exists_or_raise(const fs::path& p) {
    std::error_code ec;
    const files::EntryKind kind = files::entry_kind(p, files::Links::follow, ec);
    if (ec && !files::is_missing(ec)) throw FileSystemError(files::error_text(p, ec));
    return kind != files::EntryKind::none;
}

bool folder_is_empty(const fs::path& p) {
    try {
        return files::list_folder(p).empty();
    } catch (const Error&) {
        return false;
    }
}

// Copies every pair whose source still exists into `to`; returns the pairs
// copied.
Renames copy_assets(const Renames& renames, const fs::path& from, const fs::path& to) {
    Renames copied;
    for (const auto& [source, target] : renames) {
        const fs::path src = from / files::path_from_text(source);
        if (!exists_or_raise(src)) continue;
        files::copy_file_with_times(src, to / files::path_from_text(target));
        copied.emplace_back(source, target);
    }
    return copied;
}

// True when deleting `root` would delete `inner` too: `inner` exists and is
// `root` or lies below it, however either is spelt. A symbolic link in root's place
// is removed as a link, so nothing behind it is at risk.
bool deleting_takes_along(const fs::path& root, const fs::path& inner) {
    std::error_code ec;
    if (files::entry_kind(root, files::Links::keep, ec) != files::EntryKind::folder ||
        !files::exists(inner))
        return false;
    fs::path p, real_root;
    try {
        p = files::real_path(inner);
        real_root = files::real_path(root);
    } catch (const Error&) {
        return false;
    }
    for (;;) {
        if (p == real_root) return true;
        const fs::path up = p.parent_path();
        if (up.empty() || up == p) return false;
        p = up;
    }
}

// The members of manifest.json that every one of ours begins with.
constexpr std::array<std::string_view, 8> MANIFEST_KEYS = {
    "device", "weapon_hash", "shop_id", "packed", "target", "output", "asset_renames", "install"};

bool is_our_manifest(const fs::path& file) {
    try {
        if (!files::is_file(file)) return false;
        const json::Json m = json::parse(files::read_text_file(file), files::path_text(file));
        if (!m.is_object() || m.size() < MANIFEST_KEYS.size()) return false;
        std::size_t i = 0;
        for (const auto& item : m.items())
            if (i < MANIFEST_KEYS.size() && item.key() != MANIFEST_KEYS[i++]) return false;
        return m["target"] == MANIFEST_TARGET;
    } catch (const std::exception&) {
        return false;
    }
}

bool holds_setup(const fs::path& archive, std::string_view setup) {
    try {
        return files::is_file(archive) &&
               to_string(rpf::read_rpf_inner_file(archive, "setup2.xml")) == setup;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

json::Json BuildResult::to_json() const {
    json::Json pairs = json::Json::array();
    for (const auto& [source, target] : assets)
        pairs.push_back(json::Json::array({source, target}));
    json::Json j = json::Json::object();
    j["root"] = files::path_text(root);
    j["assets"] = std::move(pairs);
    j["manifest"] = manifest;
    j["packed"] = packed;
    j["dlc_rpf"] = dlc_rpf ? json::Json(files::path_text(*dlc_rpf)) : json::Json(nullptr);
    return j;
}

DlcAssembler::DlcAssembler(scanner::ScanResult scan, naming::NamePlan plan,
                           metagen::Metas meta_files, metagen::Labels gxt_labels,
                           fs::path input_folder)
    : scan_(std::move(scan)),
      plan_(std::move(plan)),
      meta_(std::move(meta_files)),
      labels_(std::move(gxt_labels)),
      input_(std::move(input_folder)),
      weapon_meta_name_("weapon_" + plan_.suffix + ".meta") {}

std::string DlcAssembler::checked_slug() const {
    const std::string slug = pack_files::pack_folder_name(plan_.slug);
    // An empty slug would make the output folder itself the pack folder,
    // which the build replaces.
    if (slug.empty())
        throw InvalidDataError("add-on slug '" + plan_.slug +
                               "' leaves no name for the pack folder");
    // The game runs on a file system that ignores letter case: a standalone
    // pack named like the shared pack would replace the shared pack's folder
    // (its state and asset pool) here and its installed archive in the game.
    if (text::to_lower(slug) == text::to_lower(pack_files::SHARED_PACK_FOLDER))
        throw InvalidDataError("add-on name '" + plan_.slug + "' gives the pack folder '" + slug +
                               "', the shared pack's own folder; choose another name");
    if (!files::is_plain_file_name(weapon_meta_name_))
        throw InvalidDataError("weapon meta name '" + weapon_meta_name_ +
                               "' is not a plain file name");
    return slug;
}

void DlcAssembler::check_pack_folder(const fs::path& root) const {
    // The pack folder is replaced whole; the user's replace folder must not
    // go with it.
    if (deleting_takes_along(root, input_))
        throw InvalidDataError(files::path_text(root) +
                               ": the pack folder would replace the input folder " +
                               files::path_text(input_) + " that lies in it");
    // Nor may anything else the user keeps there: only a folder that holds
    // a pack of ours (or nothing) is replaced.
    std::error_code ec;
    const files::EntryKind kind = files::entry_kind(root, files::Links::keep, ec);
    if (kind == files::EntryKind::none) return;
    if (kind == files::EntryKind::folder) {
        if (folder_is_empty(root)) return;
        if (is_our_manifest(root / "manifest.json") ||
            holds_setup(root / game::PACK_ARCHIVE, text::to_crlf(setup2_xml())))
            return;
    }
    throw InvalidDataError(files::path_text(root) +
                           ": the folder holds no pack made by this program and is left as it is "
                           "\u2014 move it away or choose another weapon name");
}

void DlcAssembler::write_texts(
    const std::function<void(const std::string&, const std::string&)>& put) const {
    std::array<const std::string*, pack_files::META_FILES.size()> texts{};
    put("content.xml", content_xml());
    put("setup2.xml", setup2_xml());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string_view key = pack_files::META_FILES[i].key;
        texts[i] = meta_.get(key);
        if (!texts[i]) throw MissingKeyError("metas lack '" + std::string(key) + "'");
    }
    // A stand-alone pack ships each file under its key; the weapon meta
    // under the weapon's own name.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto& row = pack_files::META_FILES[i];
        put(std::string(pack_files::folder_of(row.sub)) + "/" +
                (row.key == "weapon.meta" ? weapon_meta_name_ : std::string(row.key)),
            *texts[i]);
    }
}

Renames DlcAssembler::build_packed(const fs::path& staged, const Renames& renames,
                                   rpf::PackResult& pr) const {
    // The pack's small files and nested archives are made in memory and go
    // straight into dlc.rpf; the assets are read where they lie.
    PackTree tree;
    tree.add_folder(AI_DIR);
    tree.add_folder(CDIMAGES_DIR);
    tree.add_folder(LANG_DIR);
    write_texts(
        [&](const std::string& path, const std::string& text) { tree.add_text(path, text); });
    Renames copied;
    std::vector<std::pair<fs::path, std::string>> sources;
    for (const auto& [source, target] : renames) {
        const fs::path src = input_ / files::path_from_text(source);
        if (!exists_or_raise(src)) continue;
        sources.emplace_back(src, target);
        copied.emplace_back(source, target);
    }
    rpf::RpfWriter assets;
    assets.add_files(sources);
    tree.add_assets(std::move(assets));
    tree.add_languages(gxt::build_gxt2(labels_));
    // The archive writer flushes the archive it writes, once.
    pr = tree.pack(staged / game::PACK_ARCHIVE);
    return copied;
}

Renames DlcAssembler::build_loose(const fs::path& staged, const Renames& renames) const {
    files::create_folders(staged / AI_DIR);
    files::create_folders(staged / CDIMAGES_DIR);
    files::create_folders(staged / LANG_DIR);
    // The tree's text files are flushed once, as a whole: a flush per file
    // would cost more than the rest of the build.
    write_texts([&](const std::string& path, const std::string& text) {
        files::write_text_file_unsynced(staged / files::path_from_text(path), text);
    });
    const fs::path assets = staged / CDIMAGES_DIR / ASSET_ARCHIVE;
    files::create_folders(assets);
    Renames copied = copy_assets(renames, input_, assets);
    const Bytes table = gxt::build_gxt2(labels_);
    for (auto lang : LANGS) {
        const fs::path dir = staged / LANG_DIR / language_archive_name(lang);
        files::create_folders(dir);
        files::write_file(dir / TEXT_TABLE, table);
    }
    files::sync_folder(staged);
    return copied;
}

json::Json DlcAssembler::manifest_of(const std::string& slug, bool packed, const Renames& copied,
                                     const rpf::PackResult& pr) const {
    json::Json renamed = json::Json::object();
    for (const auto& [source, target] : copied) renamed[source] = target;
    json::Json manifest = json::Json::object();
    manifest["device"] = plan_.device;
    manifest["weapon_hash"] = plan_.weapon_hash;
    manifest["shop_id"] = plan_.shop_id;
    manifest["packed"] = packed;
    manifest["target"] = MANIFEST_TARGET;
    manifest["output"] = packed ? slug + "/" + std::string(game::PACK_ARCHIVE) : slug + "/ (loose)";
    manifest["asset_renames"] = std::move(renamed);
    manifest["install"] =
        "Copy the '" + slug +
        "' folder (with dlc.rpf inside) to your dlcpacks path and add 'dlcpacks:/" + slug +
        "/' to dlclist.xml.";
    if (packed) {
        manifest["dlc_rpf_size"] = pr.size;
        manifest["dlc_rpf_entries"] = json::Json::object({{"dirs", pr.dirs}, {"files", pr.files}});
    } else {
        manifest["pack_to_rpf"] =
            "Build with pack_rpf=True to get a single dlc.rpf, or pack the tree with an RPF "
            "archive "
            "tool.";
    }
    return manifest;
}

BuildResult DlcAssembler::build(const fs::path& out_root, bool pack_rpf,
                                const std::function<void(const BuildResult&)>& check) const {
    const std::string slug = checked_slug();
    // All input is checked before anything is written.
    const Renames renames = pack_files::asset_renames(scan_, plan_);
    pack_files::check_shipped_names(renames);
    const fs::path root = out_root / files::path_from_text(slug);
    check_pack_folder(root);
    files::create_folders(out_root);

    // The new pack is made complete beside the old one, then swapped in: a
    // failed build leaves the old pack as it was and no half-written one.
    const fs::path staged = pack_swap_path(root, PackSwap::incoming);
    BuildResult result;
    try {
        files::create_folders(staged);
        rpf::PackResult pr;
        result.assets = pack_rpf ? build_packed(staged, renames, pr) : build_loose(staged, renames);
        result.manifest = manifest_of(slug, pack_rpf, result.assets, pr);
        files::write_text_file(staged / "manifest.json", json::dump_indented(result.manifest));
        if (check) {
            BuildResult seen = result;
            seen.root = staged;
            seen.packed = pack_rpf;
            if (pack_rpf) seen.dlc_rpf = staged / game::PACK_ARCHIVE;
            check(seen);
        }
        detail::swap_into_place(staged, root);
    } catch (...) {
        files::remove_tree_best_effort(staged);
        throw;
    }
    files::flush_folder_entries(out_root);
    remove_pack_siblings(root);

    result.root = root;
    result.packed = pack_rpf;
    if (pack_rpf) result.dlc_rpf = root / game::PACK_ARCHIVE;
    return result;
}

}  // namespace qvk::assembler
