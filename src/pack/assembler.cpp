// The stand-alone pack build. Everything is laid out in a private work
// folder first; the pack folder is replaced only once the new pack is
// complete, so a failed build leaves no half-written pack that could pass
// for a finished one.

#include "pack/assembler.hpp"

#include <array>
#include <string>
#include <system_error>
#include <utility>

#include "archive/gxt.hpp"
#include "archive/rpf.hpp"
#include "pack/merge.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace qvk::assembler {

namespace {

// Meta key and where it lies in the pack, in writing order: the five of
// common/data, then the four of common/data/ai. "weapon.meta" is shipped
// under the weapon's own name.
struct MetaPlace {
    std::string_view key;
    std::string_view dir;
    std::string_view file;  // empty: the weapon meta name
};
constexpr std::array<MetaPlace, 9> META_PLACES = {{
    {"weaponarchetypes.meta", DATA_DIR, "weaponarchetypes.meta"},
    {"shop_weapon.meta", DATA_DIR, "shop_weapon.meta"},
    {"contentunlocks.meta", DATA_DIR, "contentunlocks.meta"},
    {"dlctext.meta", DATA_DIR, "dlctext.meta"},
    {"pedpersonality.meta", DATA_DIR, "pedpersonality.meta"},
    {"loadouts.meta", AI_DIR, "loadouts.meta"},
    {"weaponanimations.meta", AI_DIR, "weaponanimations.meta"},
    {"weapon.meta", AI_DIR, ""},
    {"weaponcomponents.meta", AI_DIR, "weaponcomponents.meta"},
}};

void remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) files::raise(p, ec);
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    const bool yes = fs::exists(p, ec);
    if (ec) files::raise(p, ec);
    return yes;
}

// Copies every pair whose source still exists into `to`; returns the pairs
// copied.
Renames copy_assets(const Renames& renames, const fs::path& from, const fs::path& to) {
    Renames copied;
    for (const auto& [source, target] : renames) {
        const fs::path src = from / files::path_from_text(source);
        if (!path_exists(src)) continue;
        files::copy_file_with_times(src, to / files::path_from_text(target));
        copied.emplace_back(source, target);
    }
    return copied;
}

// Copies a tree this build made itself into `to` (which must not exist yet).
void copy_tree(const fs::path& from, const fs::path& to) {
    files::create_folders(to);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path rel = it->path().lexically_relative(from);
        if (it->is_directory(ec))
            files::create_folders(to / rel);
        else if (ec)
            break;
        else
            files::copy_file_with_times(it->path(), to / rel);
    }
    if (ec) files::raise(from, ec);
}

// True when deleting `root` would delete `inner` too: `inner` exists and is
// `root` or lies below it, however either is spelt. A symbolic link in root's place
// is removed as a link, so nothing behind it is at risk.
bool deleting_takes_along(const fs::path& root, const fs::path& inner) {
    std::error_code ec;
    if (fs::is_symlink(root, ec) || !fs::is_directory(root, ec) || !fs::exists(inner, ec))
        return false;
    fs::path p = fs::weakly_canonical(fs::absolute(inner, ec), ec);
    if (ec) return false;
    for (;;) {
        if (fs::equivalent(p, root, ec)) return true;
        const fs::path up = p.parent_path();
        if (up.empty() || up == p) return false;
        p = up;
    }
}

}  // namespace

void write_language_archives(const fs::path& lang_dir, ByteView table) {
    for (auto lang : LANGS) {
        rpf::RpfWriter w;
        w.add_binary(TEXT_TABLE, table);
        w.build(lang_dir / language_archive_name(lang));
    }
}

json::Json BuildResult::to_json() const {
    json::Json pairs = json::Json::array();
    for (const auto& [source, target] : assets)
        pairs.push_back(json::Json::array({source, target}));
    json::Json j = json::Json::object();
    j["root"] = root;
    j["assets"] = std::move(pairs);
    j["manifest"] = manifest;
    j["packed"] = packed;
    j["dlc_rpf"] = dlc_rpf ? json::Json(*dlc_rpf) : json::Json(nullptr);
    return j;
}

DlcAssembler::DlcAssembler(scanner::ScanResult scan_, naming::NamePlan plan_,
                           metagen::Metas meta_files, metagen::Labels gxt_labels,
                           fs::path input_folder)
    : scan(std::move(scan_)),
      plan(std::move(plan_)),
      meta(std::move(meta_files)),
      labels(std::move(gxt_labels)),
      input(std::move(input_folder)),
      weapon_meta_name("weapon_" + plan.suffix + ".meta") {}

BuildResult DlcAssembler::build(const fs::path& out_root, bool pack_rpf) const {
    const std::string slug = detail::sanitised_slug(plan.slug);
    // An empty slug would make the output folder itself the pack folder,
    // which the build deletes.
    if (slug.empty())
        throw InvalidDataError("add-on slug '" + plan.slug +
                               "' leaves no name for the pack folder");
    // The game runs on a file system that ignores letter case: a standalone
    // pack named like the shared pack would replace the shared pack's folder
    // (its state and asset pool) here and its installed archive in the game.
    if (text::to_lower(slug) == text::to_lower(merge::FOLDER))
        throw InvalidDataError("add-on name '" + plan.slug + "' gives the pack folder '" + slug +
                               "', the shared pack's own folder; choose another name");
    if (!files::is_plain_file_name(weapon_meta_name))
        throw InvalidDataError("weapon meta name '" + weapon_meta_name +
                               "' is not a plain file name");

    // All input is checked before anything is written: a shipped name that is
    // not a plain file name would put a file outside its folder.
    const Renames renames = asset_renames();
    for (const auto& [source, target] : renames) {
        if (!files::is_plain_file_name(source))
            throw InvalidDataError("asset '" + source + "' is not a plain file name");
        if (!files::is_plain_file_name(target))
            throw InvalidDataError("asset '" + source + "' would be shipped as '" + target +
                                   "', which is not a plain file name");
    }

    const fs::path root = out_root / slug;
    // The pack folder is replaced whole; the user's replace folder must not
    // go with it.
    if (deleting_takes_along(root, input))
        throw InvalidDataError(files::path_text(root) +
                               ": the pack folder would replace the input folder " +
                               files::path_text(input) + " that lies in it");
    files::create_folders(out_root);

    files::TempDir work("qvk-pack-");
    const fs::path content = work.path() / slug;
    files::create_folders(content / AI_DIR);
    files::create_folders(content / CDIMAGES_DIR);
    files::create_folders(content / LANG_DIR);

    // The tree's text files are flushed once, as a whole, further down: a
    // flush per file would cost more than the rest of the build.
    files::write_text_file_unsynced(content / "content.xml", content_xml());
    files::write_text_file_unsynced(content / "setup2.xml", setup2_xml());

    std::array<const std::string*, META_PLACES.size()> texts{};
    for (std::size_t i = 0; i < META_PLACES.size(); ++i) {
        texts[i] = meta.get(META_PLACES[i].key);
        if (!texts[i])
            throw MissingKeyError("metas lack '" + std::string(META_PLACES[i].key) + "'");
    }
    for (std::size_t i = 0; i < META_PLACES.size(); ++i) {
        const auto& place = META_PLACES[i];
        const fs::path dir = content / place.dir;
        files::write_text_file_unsynced(
            place.file.empty() ? dir / weapon_meta_name : dir / place.file, *texts[i]);
    }

    const Bytes table = gxt::build_gxt2(labels);
    Renames copied;
    const fs::path cdimages = content / CDIMAGES_DIR;
    const fs::path lang_dir = content / LANG_DIR;

    const fs::path packed = work.path() / "dlc.rpf";
    rpf::PackResult pr;
    if (pack_rpf) {
        const fs::path staging = work.path() / "assets";
        files::create_folders(staging);
        copied = copy_assets(renames, input, staging);
        rpf::RpfWriter().add_folder(staging).build(cdimages / ASSET_ARCHIVE);
        write_language_archives(lang_dir, table);
        pr = rpf::pack_folder_as_rpf(content, packed);
    } else {
        const fs::path assets = cdimages / ASSET_ARCHIVE;
        files::create_folders(assets);
        copied = copy_assets(renames, input, assets);
        for (auto lang : LANGS) {
            const fs::path dir = lang_dir / language_archive_name(lang);
            files::create_folders(dir);
            files::write_file(dir / TEXT_TABLE, table);
        }
    }

    json::Json renamed = json::Json::object();
    for (const auto& [source, target] : copied) renamed[source] = target;
    json::Json manifest = json::Json::object();
    manifest["device"] = plan.device;
    manifest["weapon_hash"] = plan.weapon_hash;
    manifest["shop_id"] = plan.shop_id;
    manifest["packed"] = pack_rpf;
    manifest["target"] = MANIFEST_TARGET;
    manifest["output"] = pack_rpf ? slug + "/dlc.rpf" : slug + "/ (loose)";
    manifest["asset_renames"] = std::move(renamed);
    manifest["install"] =
        "Copy the '" + slug +
        "' folder (with dlc.rpf inside) to your dlcpacks path and add 'dlcpacks:/" + slug +
        "/' to dlclist.xml.";
    if (pack_rpf) {
        manifest["dlc_rpf_size"] = pr.size;
        manifest["dlc_rpf_entries"] = json::Json::object({{"dirs", pr.dirs}, {"files", pr.files}});
    } else {
        manifest["pack_to_rpf"] =
            "Build with pack_rpf=True to get a single dlc.rpf, or pack the tree with an RPF "
            "archive "
            "tool.";
    }
    const std::string manifest_text = json::dump_indented(manifest);

    BuildResult result;
    result.root = files::path_text(root);
    result.packed = pack_rpf;

    // The old pack goes only now that the new one is complete. A failure
    // from here on removes the pack folder rather than leave an archive
    // without its manifest or a partial tree.
    if (pack_rpf) {
        remove_tree(root);
        try {
            files::create_folders(root);
            files::copy_file_with_times(packed, root / "dlc.rpf");
            files::write_text_file(root / "manifest.json", manifest_text);
        } catch (...) {
            files::remove_quietly(root);
            throw;
        }
        result.dlc_rpf = files::path_text(root / "dlc.rpf");
    } else {
        files::sync_folder(content);
        files::write_text_file(content / "manifest.json", manifest_text);
        remove_tree(root);
        try {
            std::error_code ec;
            fs::rename(content, root, ec);
            // Across file systems the tree is copied instead.
            if (ec) copy_tree(content, root);
        } catch (...) {
            files::remove_quietly(root);
            throw;
        }
    }

    result.assets = std::move(copied);
    result.manifest = std::move(manifest);
    return result;
}

}  // namespace qvk::assembler
