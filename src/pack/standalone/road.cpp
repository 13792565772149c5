// A build's road into a standalone pack, from the replacement question to
// the checked pack.

#include "pack/standalone/road.hpp"

#include <string>
#include <vector>

#include "pack/install/installer.hpp"
#include "pack/pack_files.hpp"
#include "pack/replacement.hpp"
#include "util/error.hpp"

namespace qvk::assembler {

namespace {

// Whether the build would replace the pack folder `root`.
bool replaces_folder(const DlcAssembler& assembler, const fs::path& root) {
    try {
        assembler.check_pack_folder(root);
        return true;
    } catch (const InvalidDataError&) {
        return false;
    }
}

// Another weapon under this name, in the pack folder in `out_dir` or in
// the game's copy of the pack, is asked about first. An archive there that
// cannot be read is refused instead when the build would not replace it
// anyway: only a folder of ours is replaced, and the install overwrites
// only its own archive.
void ask_before_replacing_there(const scanner::ScanResult& scan, const naming::NamePlan& plan,
                                const metagen::Metas& metas, const metagen::MetaGenerator& gen,
                                const fs::path& out_dir, const pack_files::RoadOptions& options,
                                const DlcAssembler& assembler) {
    const std::string folder = pack_files::pack_folder_name(plan.slug);
    std::vector<std::optional<replacement::Existing>> found;
    if (!folder.empty()) {
        const fs::path root = out_dir / files::path_from_text(folder);
        found.push_back(replacement::in_standalone_folder(root, plan.suffix, plan.label_name));
        if (found.back())
            if (const auto why = replacement::unreadable_archive(*found.back());
                why && !replaces_folder(assembler, root))
                replacement::refuse_unreadable(*found.back(), folder, *why);
    }
    if (options.install_game_dir && !folder.empty()) {
        found.push_back(replacement::in_standalone_archive(
            installer::installed_pack_path(*options.install_game_dir, folder), plan.suffix,
            plan.label_name));
        if (found.back())
            if (const auto why = replacement::unreadable_archive(*found.back()))
                replacement::refuse_unreadable(*found.back(), folder, *why);
    }
    const replacement::WeaponFacts incoming =
        replacement::incoming_facts(scan, plan, metas, gen.weapon_name());
    if (const auto replaced =
            replacement::ask_before_replacing(found, folder, incoming, options.replace))
        options.log(replacement::replacing_line(*replaced, incoming));
}

// The check of a new pack before it takes the old one's place: a pack that
// fails leaves the previous one as it was.
void check_new_pack(const BuildResult& made, const naming::NamePlan& plan,
                    const pack_files::Renames& renames, const fs::path& input_folder,
                    const pack_files::RoadOptions& options) {
    const Logger& log = options.log;
    log("WEAPON hash: " + plan.weapon_hash);
    log("Assets copied: " + std::to_string(made.assets.size()));
    if (!made.packed) {
        log("Assets laid out loose \u2014 build with pack_rpf=True for a dlc.rpf.");
        return;
    }
    log("Packed into a single dlc.rpf (" + made.manifest.at("dlc_rpf_size").dump() + " bytes).");
    if (options.on_phase) options.on_phase("self-check");
    const std::vector<std::string> problems =
        pack_files::self_check(made.dlc_rpf.value(), log, renames, input_folder);
    if (!problems.empty()) {
        log("[!] Archive is NOT usable in the game (see above). Build aborted.");
        const std::string advice =
            pack_files::damaged_inputs_advice(problems, renames, input_folder);
        throw RuntimeError(
            "dlc.rpf check failed: " + std::to_string(problems.size()) +
            " resources are corrupt (unpacked size doesn't match the flagged size)." +
            (advice.empty() ? "" : "\n" + advice));
    }
    log("Self-check passed: all resources decompress to exactly their flagged page size "
        "\u2014 ready to install.");
}

}  // namespace

BuildResult build_standalone_pack(const scanner::ScanResult& scan, const naming::NamePlan& plan,
                                  const metagen::Metas& metas, const metagen::MetaGenerator& gen,
                                  const fs::path& input_folder, const fs::path& out_dir,
                                  const pack_files::RoadOptions& options,
                                  std::optional<files::FileLock>& lock) {
    const std::string folder = pack_files::pack_folder_name(plan.slug);
    if (options.install_game_dir)
        installer::refuse_clashing_packs(*options.install_game_dir, folder, plan.suffix,
                                         gen.weapon_name());
    const DlcAssembler assembler(scan, plan, metas, gen.gxt_labels(), input_folder);
    const pack_files::Renames renames = pack_files::asset_renames(scan, plan);
    pack_files::check_shipped_names(renames);
    // Held before the question, so that another window cannot put a weapon
    // there between the answer and the build. A name that leaves no pack
    // folder is refused by the build itself before anything is written.
    if (!folder.empty()) lock.emplace(installer::hold_pack_folder(out_dir, folder));
    ask_before_replacing_there(scan, plan, metas, gen, out_dir, options, assembler);
    return pack_files::in_user_words(
        [&] {
            return assembler.build(out_dir, options.pack_rpf, [&](const BuildResult& made) {
                check_new_pack(made, plan, renames, input_folder, options);
            });
        },
        renames, input_folder);
}

}  // namespace qvk::assembler
