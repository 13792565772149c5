// One install into a game at a time, and one build into a pack folder at a
// time, across processes.

#include "pack/install/game_lock.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "util/error.hpp"
#include "util/user_folder.hpp"

namespace qvk::installer {

using files::path_text;

files::FileLock hold_game_folder(const fs::path& game_dir, const Logger& log,
                                 std::chrono::milliseconds limit) {
    std::optional<files::FileLock> lock =
        files::FileLock::lock_within(files::lock_file_for("game", game_dir), limit, [&] {
            // The limit is shown in whole seconds: the cast truncates, so the default 30000 ms
            // reads "30 s" and a limit of 1500 ms would read "1 s".
            log("Another Quiverkit Builder window is installing into this game \u2014 waiting "
                "for it (up to " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                " s)\u2026");
        });
    // An empty result means no lock was had within `limit`, so the install is refused rather than
    // run beside the other window's.
    if (!lock)
        throw RuntimeError("Another Quiverkit Builder window is still installing into " +
                           path_text(game_dir) +
                           " \u2014 wait for it to finish, then build again.");
    // The lock is moved out to the caller, who holds it for as long as that object lives.
    return std::move(*lock);
}

files::FileLock hold_pack_folder(const fs::path& out_dir, const std::string& folder) {
    // Unlike the game lock this one never waits: try_lock is asked once, keyed by the pack
    // folder's path under `out_dir`.
    std::optional<files::FileLock> lock = files::FileLock::try_lock(
        files::lock_file_for("pack", out_dir / files::path_from_text(folder)));
    if (!lock)
        throw RuntimeError("Another Quiverkit Builder window is building into '" + folder +
                           "' \u2014 wait for it to finish, then build again.");
    return std::move(*lock);
}

}  // namespace qvk::installer
