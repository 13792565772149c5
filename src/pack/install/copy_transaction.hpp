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

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/files_io.hpp"
#include "util/game_layout.hpp"
#include "util/logger.hpp"

namespace qvk::installer {

namespace fs = std::filesystem;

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

// ---- the copy's hidden names ----
// An archive's copy on its way into a game (".{name}.qvk-install-{n}-{n}"),
// beside its destination `dest` until renamed over it: a fresh name per
// call.
fs::path install_copy_path(const fs::path& dest);
// Whether `entry` is such a copy, of any file.
bool is_install_copy(std::string_view entry);
// Whether `entry` is the temporary file that a copy to the install copy of
// the file named `name` is written through: what a kill during that copy
// leaves beside the destination.
bool is_install_copy_temp_of(std::string_view entry, std::string_view name);
// The name of the file that `entry`, an install copy, is going to be; none
// for any other name.
std::optional<std::string> install_copy_target(std::string_view entry);

namespace detail {

// The stop points on the test seam after each step of install_to_game that
// changes the game's files; a hook that ends the process there stands for a
// kill.
enum class InstallStage {
    leftovers_removed,
    folders_made,
    copy_staged,
    list_edited,
    archive_placed,
};
inline constexpr std::string_view INSTALL_STEP = "install";
// A test seam `stop` hook told of an install's stages alone.
template <class Hook>
std::function<void(files::StopPoint)> on_install_stage(Hook hook) {
    return files::stop_hook_for<InstallStage>(INSTALL_STEP, hook);
}

}  // namespace detail

}  // namespace qvk::installer
