// A build's road into the shared pack, from the replacement question to
// the checked archive.

#include "pack/shared/road.hpp"

#include <optional>
#include <string>
#include <vector>

#include "pack/install/installer.hpp"
#include "pack/pack_files.hpp"
#include "pack/replacement.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace qvk::merge {

namespace {

// Another weapon under this name is asked about first: in the game's copy
// when the build installs (the staged pack follows it), else in the staged
// pack, whose state file's record is returned for the pack to take. The
// weapon metas it reads are kept in `readings`.
std::optional<StateRead> ask_before_replacing_there(
    const scanner::ScanResult& scan, const naming::NamePlan& plan, const Metas& metas,
    const metagen::MetaGenerator& gen, const fs::path& out_dir,
    const pack_files::RoadOptions& options, replacement::MetaReadings& readings) {
    const std::string folder(pack_files::SHARED_PACK_FOLDER);
    std::optional<replacement::Existing> found;
    std::optional<StateRead> read;
    if (!options.install_game_dir)
        found = replacement::in_shared_folder(out_dir / files::path_from_text(folder), plan.suffix,
                                              &read, &readings);
    else if (const fs::path installed =
                 installer::installed_pack_path(*options.install_game_dir, folder);
             files::exists(installed))
        found = replacement::in_shared_archive(installed, plan.suffix);
    // The add names the weapon it replaces itself.
    (void)replacement::ask_before_replacing(
        {found}, folder,
        replacement::incoming_facts(scan, plan, metas, gen.weapon_name(), &readings),
        options.replace);
    return read;
}

// The pack's folders a build is about to make, and their removal when the
// build fails: a refused first add leaves the output folder as it was.
class FoldersMadeHere {
public:
    explicit FoldersMadeHere(const fs::path& root)
        : root_(root),
          had_root_(files::entry_exists(root)),
          had_src_(files::entry_exists(PackLayout(root).sources())) {}

    // Only a folder that holds no file at any depth goes: anything a build
    // leaves for the next one to complete is kept.
    void remove_if_empty() const noexcept {
        if (had_src_) return;
        const fs::path made = had_root_ ? PackLayout(root_).sources() : root_;
        try {
            if (!files::is_folder(made)) return;
            for (const files::FolderEntry& e : files::list_tree(made))
                if (e.kind != files::EntryKind::folder) return;
            files::remove_tree(made);
        } catch (const std::exception&) {
        }
    }

private:
    fs::path root_;
    bool had_root_;
    bool had_src_;
};

BuildResult build_checked(const naming::NamePlan& plan, const Metas& metas,
                          const metagen::MetaGenerator& gen, const fs::path& input_folder,
                          const fs::path& out_dir, const pack_files::RoadOptions& options,
                          const Renames& renames, std::optional<StateRead> read,
                          replacement::MetaReadings& readings) {
    const Logger& log = options.log;
    const std::string folder(pack_files::SHARED_PACK_FOLDER);
    const Labels labels = gen.gxt_labels();
    // What the game holds already: a build never installs a pack without it.
    std::optional<InstalledWeapons> installed_weapons;
    if (options.install_game_dir)
        installed_weapons = follow_the_game(out_dir, *options.install_game_dir, log);

    // With a game, the question read the game's copy and handed nothing on:
    // the staged pack has followed that copy since.
    MergedPack pack(out_dir, log, std::move(read));
    // The pack changes only once its archive has passed every check.
    PackUpdate update(pack, plan.suffix, gen.weapon_name(), metas, labels, input_folder, renames,
                      &readings);
    BuildResult built;
    try {
        // The bytes it copies from the earlier archive are checked by the
        // self-check, which reads them anyway.
        built = pack_files::in_user_words([&] { return update.build_for_check(); }, renames,
                                          input_folder, PackLayout(pack.root()).incoming());

        log("WEAPON hash: " + plan.weapon_hash);
        log("Packed 'Quiverkit' into a single dlc.rpf (" + std::to_string(built.size) + " bytes, " +
            std::to_string(built.weapons.size()) + " weapon(s)).");
        if (options.on_phase) options.on_phase("self-check");
        const std::vector<std::string> problems =
            pack_files::self_check([&] { return update.check(); }, log, renames, input_folder);
        if (!problems.empty()) {
            const std::string advice =
                pack_files::damaged_inputs_advice(problems, renames, input_folder);
            throw RuntimeError("dlc.rpf check failed: " + std::to_string(problems.size()) +
                               " resources are corrupt." + (advice.empty() ? "" : "\n" + advice));
        }
        if (installed_weapons)
            refuse_dropping(*installed_weapons, built, *options.install_game_dir);
        update.commit();
    } catch (...) {
        // The add logged its "Merged into" line when it was made; the pack
        // changes only at the commit.
        if (!update.left_for_next())
            log("[!] Nothing was merged: the '" + folder + "' pack was left as it was.");
        throw;
    }
    log("Self-check passed: all resources unpack to their flagged size \u2014 ready to install.");
    return built;
}

}  // namespace

BuildResult build_shared_pack(const scanner::ScanResult& scan, const naming::NamePlan& plan,
                              const Metas& metas, const metagen::MetaGenerator& gen,
                              const fs::path& input_folder, const fs::path& out_dir,
                              const pack_files::RoadOptions& options) {
    const std::string folder(pack_files::SHARED_PACK_FOLDER);
    if (options.install_game_dir)
        installer::refuse_clashing_packs(*options.install_game_dir, folder, plan.suffix,
                                         gen.weapon_name());
    const Renames renames = pack_files::asset_renames(scan, plan);
    // The pool is one folder on a case-blind file system in the game.
    pack_files::check_shipped_names(renames);
    replacement::MetaReadings readings;
    std::optional<StateRead> read =
        ask_before_replacing_there(scan, plan, metas, gen, out_dir, options, readings);

    const FoldersMadeHere made(out_dir / files::path_from_text(folder));
    try {
        return build_checked(plan, metas, gen, input_folder, out_dir, options, renames,
                             std::move(read), readings);
    } catch (...) {
        made.remove_if_empty();
        throw;
    }
}

json::Json road_result(const BuildResult& built) {
    json::Json weapons = json::Json::array();
    for (const auto& w : built.weapons) weapons.push_back(w);
    json::Json result = json::Json::object();
    result["root"] = files::path_text(built.root);
    result["dlc_rpf"] = files::path_text(built.dlc_rpf);
    result["packed"] = true;
    result["merged"] = true;
    result["assets"] = json::Json::array();
    result["weapons_in_pack"] = weapons;
    json::Json manifest = json::Json::object();
    manifest["folder"] = std::string(pack_files::SHARED_PACK_FOLDER);
    manifest["weapons"] = weapons;
    result["manifest"] = manifest;
    return result;
}

}  // namespace qvk::merge
