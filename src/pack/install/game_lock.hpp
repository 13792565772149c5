#pragma once
// The cross-process locks of an install and of a build's pack folder.

#include <chrono>
#include <filesystem>
#include <string>

#include "util/files.hpp"
#include "util/logger.hpp"

namespace qvk::installer {

namespace fs = std::filesystem;

// How long an install waits for another window's install into the same
// game before it is refused.
inline constexpr std::chrono::milliseconds GAME_WAIT{30000};

// One install into a game folder at a time, across processes: held from
// the clash check to the end of the install. Waits up to `limit` for
// another holder (saying so in the log), then raises RuntimeError. The lock
// file lies in the per-user locks folder, never in the game folder.
files::FileLock hold_game_folder(const fs::path& game_dir, const Logger& log,
                                 std::chrono::milliseconds limit = GAME_WAIT);

// One build at a time into the pack folder `folder` of `out_dir`, whichever
// window runs it: held until the build (and its install) has ended; another
// holder makes it raise RuntimeError at once. The lock file lies in the
// per-user locks folder, not in the pack folder, since a build replaces or
// removes the pack folder whole (and on Windows a folder with an open file
// in it cannot be renamed), nor beside it in the user's output folder.
files::FileLock hold_pack_folder(const fs::path& out_dir, const std::string& folder);

}  // namespace qvk::installer
