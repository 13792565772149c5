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
#include "pack/road_options.hpp"
#include "pack/standalone/assembler.hpp"
#include "util/files.hpp"
#include "util/logger.hpp"

namespace qvk::assembler {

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
                                  const pack_files::RoadOptions& options,
                                  std::optional<files::FileLock>& lock);

}  // namespace qvk::assembler
