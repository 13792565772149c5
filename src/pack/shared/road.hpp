#pragma once
// One build's road into the shared pack: the weapon folded in, the whole
// pack repacked and its archive self-checked, applied as one change. With a
// game to install into, the staged pack first follows the game's copy, and
// a pack that would drop a weapon of that copy is refused.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "analysis/naming.hpp"
#include "analysis/scanner.hpp"
#include "meta/metagen.hpp"
#include "pack/road_options.hpp"
#include "pack/shared/shared_pack.hpp"
#include "util/json.hpp"
#include "util/logger.hpp"

namespace qvk::merge {

// Folds the weapon of `gen` into the shared pack in `out_dir`, repacks the
// pack and self-checks its archive; returns what the pack's build made. The
// pack changes only once the archive has passed the check (and, with a
// game, holds every weapon of the game's copy). Another weapon under this
// name is replaced only when `options.replace` allows it. The caller holds
// the pack (and the game); installing the pack is the caller's next step.
BuildResult build_shared_pack(const scanner::ScanResult& scan, const naming::NamePlan& plan,
                              const Metas& metas, const metagen::MetaGenerator& gen,
                              const fs::path& input_folder, const fs::path& out_dir,
                              const pack_files::RoadOptions& options);

// The build's result map of a shared-pack build: {"root", "dlc_rpf",
// "packed" (true), "merged" (true), "assets" (empty), "weapons_in_pack",
// "manifest" ({"folder", "weapons"})}, in this order.
json::Json road_result(const BuildResult& built);

}  // namespace qvk::merge
