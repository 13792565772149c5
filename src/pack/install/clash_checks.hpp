#pragma once
// The checks an install makes before it changes anything.

#include <filesystem>
#include <string_view>
#include <vector>

#include "util/files.hpp"

namespace qvk::installer {

namespace fs = std::filesystem;

// Refuses (InvalidDataError) a pack name that is not a plain folder name or
// that holds the list's markup characters.
void check_pack_name(std::string_view dlc_name);

// Refuses a pack of the game's own, or another add-on, named `dlc_name`
// outside the mods folder's dlcpacks (see refuse_clashing_packs).
void refuse_shadowed_pack(const fs::path& game_dir, std::string_view dlc_name);

// An installed archive is replaced only when this program put it there for
// this very pack: its setup2.xml is the one the new archive carries.
void refuse_foreign_archive(const fs::path& dest_rpf, const fs::path& dlc_rpf);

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

namespace detail {

// The entries of `dir`; none when it cannot be listed, for the looks that
// count an unreadable folder as empty.
std::vector<files::FolderEntry> entries_or_none(const fs::path& dir);

}  // namespace detail

}  // namespace qvk::installer
