#pragma once
// What a build's road into a pack, shared or standalone, is told besides
// the weapon: one type for both roads, made once from the build's options
// and under their names.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "util/logger.hpp"

namespace qvk::pack_files {

struct RoadOptions {
    // The game the pack is to be installed into, if any.
    std::optional<std::filesystem::path> install_game_dir;
    // Pack into one dlc.rpf, or lay the pack out loose. The shared pack is
    // always packed.
    bool pack_rpf = true;
    // Lets the build replace another weapon the pack holds under this name.
    bool replace = false;
    // Told "self-check" as the archive's check begins.
    std::function<void(std::string_view)> on_phase;
    Logger log = stdout_logger();
};

}  // namespace qvk::pack_files
