#pragma once
// One build's road into a standalone pack: the replacement question, the
// pack built beside the old one and checked before it takes its place.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "analysis/naming.hpp"
#include "analysis/scanner.hpp"
#include "meta/metagen.hpp"
#include "pack/standalone/assembler.hpp"
#include "util/files.hpp"
#include "util/logger.hpp"

namespace qvk::assembler {

// What a build into a standalone pack is told besides the weapon.
struct RoadOptions {
    // The game the pack is to be installed into, if any.
    std::optional<fs::path> game_dir;
    // Pack into one dlc.rpf, or lay the pack out loose.
    bool pack_rpf = true;
    // Lets the build replace another weapon the pack holds under this name.
    bool replace = false;
    // Told "self-check" as the archive's check begins.
    std::function<void(std::string_view)> on_phase;
    Logger log = stdout_logger();
};

// Builds the weapon of `gen` as its own pack in `out_dir` (DlcAssembler),
// self-checking a packed one before it takes the old pack's place; returns
// what the build made. Another weapon under this name, in the pack folder
// or in the game's copy, is replaced only when `options.replace` allows
// it. `lock` receives the pack folder's lock (installer::hold_pack_folder),
// taken once every refusal that writes nothing has passed, for the caller
// to hold until the install has ended. The caller holds the game.
BuildResult build_standalone_pack(const scanner::ScanResult& scan, const naming::NamePlan& plan,
                                  const metagen::Metas& metas, const metagen::MetaGenerator& gen,
                                  const fs::path& input_folder, const fs::path& out_dir,
                                  const RoadOptions& options, std::optional<files::FileLock>& lock);

}  // namespace qvk::assembler
