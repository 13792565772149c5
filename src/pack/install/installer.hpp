#pragma once
// Installation of a packed add-on pack into a game folder through its mods
// folder: the pack is listed in the game's dlclist.xml (a file on disk when
// mods/update/update.rpf is an unpacked folder, an entry patched in place
// when it is an archive) and its dlc.rpf is copied into dlcpacks.
//
// The user's game files change all-or-nothing: the archive is first copied
// to a hidden file beside its destination, then the list is edited, then
// the copy is renamed into place. A failure before the rename removes the
// copy (and the folders made for it); a failed rename undoes the list edit.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/files.hpp"
#include "util/game_layout.hpp"
#include "util/logger.hpp"

namespace qvk::installer {

namespace fs = std::filesystem;

// A pack's list entry is ENTRY_PREFIX, the pack name and "/".
inline constexpr std::string_view ENTRY_PREFIX = "dlcpacks:/";

// How a player gives the game folder the mods copy of update.rpf that an
// install can edit: the advice of every refusal of a missing mods folder or
// of an update.rpf that cannot be edited. The game's own archives are
// encrypted, so a plain copy of one is no such copy.
inline constexpr std::string_view MODS_RECIPE =
    "In the game folder, mods/update/update.rpf must be one this program can edit: an "
    "unencrypted (OPEN) copy of the game's whole update/update.rpf, which RPF archive tools can "
    "save, or that whole archive unpacked into a folder named update.rpf (the list "
    "common/data/dlclist.xml alone is not the archive). A plain copy of the game's own "
    "update.rpf is encrypted and cannot be edited.";

// Where an installed pack's archive lies in the game folder:
// mods/update/x64/dlcpacks/{pack}/dlc.rpf. `pack` is the pack's name, which
// is also its folder there.
fs::path installed_pack_path(const fs::path& game_dir, std::string_view pack);

// Lists `dlc_name` in the game's dlclist.xml (unless already listed) and
// copies `dlc_rpf` to installed_pack_path(game_dir, dlc_name), which it
// returns. `dlc_name` must be a plain file name free of the list's markup
// characters (< > & " '); another is refused (InvalidDataError) before
// anything is read or written, as is a name the game's own packs hold
// outside the mods folder's dlcpacks (see refuse_clashing_packs). An installed dlc.rpf is replaced
// only when it is ours, that is when its setup2.xml is the very one `dlc_rpf` holds; another
// add-on's is refused (InvalidDataError) with nothing changed. Hidden copies that an install cut
// off by a kill left in the pack's folder (or beside the list) are removed first, so the result is
// that of one clean install.
fs::path install_to_game(const fs::path& game_dir, const fs::path& dlc_rpf,
                         std::string_view dlc_name, const Logger& log = stdout_logger());

// Refuses (InvalidDataError, with a line of advice) what would give the game
// two packs where it should have one, before anything is changed:
//  - a pack of the game's own, or another add-on, named `dlc_name` (letter
//    case aside) in update/x64/dlcpacks, x64/dlcpacks or mods/x64/dlcpacks:
//    installed through mods, ours would take its place;
//  - another pack installed in mods/update/x64/dlcpacks that already defines
//    the weapon `weapon_suffix` (its dlc.rpf holds that weapon's meta file,
//    as a standalone pack and the shared pack both do).
// `weapon_name` is the weapon's display name, for the message.
void refuse_clashing_packs(const fs::path& game_dir, std::string_view dlc_name,
                           std::string_view weapon_suffix, std::string_view weapon_name);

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

// Every step that changes a game's files runs while one of these lives, so
// that a program about to end can wait for the step instead of cutting it
// off.
class GameFilesStep {
public:
    // Raises RuntimeError once hold_game_file_steps has run.
    GameFilesStep();
    ~GameFilesStep();
    GameFilesStep(const GameFilesStep&) = delete;
    GameFilesStep& operator=(const GameFilesStep&) = delete;
};

// True while a step is changing a game's files.
bool game_files_step_running() noexcept;

// Waits for the running step to end and turns away every later one, for the
// rest of the process: what a closing program calls last. An install cut
// off between its steps is finished or undone by the next install of the
// same pack.
void hold_game_file_steps();

namespace detail {

// Test hook: called after each step of install_to_game that changes the
// game's files; a hook that ends the process there stands for a kill.
enum class InstallStage {
    leftovers_removed,
    folders_made,
    copy_staged,
    list_edited,
    archive_placed,
};
extern void (*install_stop_hook)(InstallStage);

// Lets steps start again after hold_game_file_steps; for tests, which run
// many closings in one process.
void reopen_game_file_steps();

// The list text with the pack's item added before the first "</Paths>", or
// nothing when the pack is listed already. Logs one line either way.
std::optional<std::string> dlclist_with_entry(std::string_view text, std::string_view dlc_name,
                                              const Logger& log);

// Edits the list file on disk.
void add_to_dlclist_file(const fs::path& dlclist, std::string_view dlc_name, const Logger& log);
// Edits the list inside the update.rpf archive.
void add_to_dlclist_rpf(const fs::path& update_rpf, std::string_view dlc_name, const Logger& log);

}  // namespace detail

}  // namespace qvk::installer
