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
#include <optional>
#include <string>
#include <string_view>

#include "util/logger.hpp"

namespace qvk::installer {

namespace fs = std::filesystem;

// The pack list's path inside the update.rpf archive.
inline constexpr std::string_view DLCLIST_INNER = "common/data/dlclist.xml";
// A pack's list entry is ENTRY_PREFIX, the pack name and "/".
inline constexpr std::string_view ENTRY_PREFIX = "dlcpacks:/";
// File name of the installed archive inside the pack's install folder.
inline constexpr std::string_view INSTALLED_ARCHIVE = "dlc.rpf";

// Lists `dlc_name` in the game's dlclist.xml (unless already listed) and
// copies `dlc_rpf` to mods/update/x64/dlcpacks/{dlc_name}/dlc.rpf, which it
// returns. `dlc_name` must be a plain file name; another is refused before
// anything is read or written.
fs::path install_to_game(const fs::path& game_dir, const fs::path& dlc_rpf,
                         std::string_view dlc_name, const Logger& log = stdout_logger());

namespace detail {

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
