#pragma once
// Where the game keeps what this program reads and writes: its folders
// below the game folder, the pack list inside update.rpf, and the vanilla
// meta files the template library is made from. Paths are joined part by
// part, so that they come out in the system's form.

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

namespace qvk::game {

namespace fs = std::filesystem;

// The folder below the game folder that add-ons are installed through.
fs::path mods_folder(const fs::path& game_dir);
// The mods folder's copy of the game's update archive, mods/update/update.rpf:
// an archive, or a folder it was unpacked into.
fs::path mods_update_rpf(const fs::path& game_dir);
// The game's own update archive, update/update.rpf, which that copy is
// taken from.
fs::path own_update_rpf(const fs::path& game_dir);

// The pack list's path inside update.rpf.
inline constexpr std::string_view DLCLIST_INNER = "common/data/dlclist.xml";
// The pack list of an update.rpf unpacked into the folder `update_rpf`.
fs::path unpacked_dlclist(const fs::path& update_rpf);

// The dlcpacks folders the game reads packs from, below the game folder.
inline constexpr std::string_view MODS_DLCPACKS = "mods/update/x64/dlcpacks";
inline constexpr std::string_view UPDATE_DLCPACKS = "update/x64/dlcpacks";
inline constexpr std::string_view MODS_X64_DLCPACKS = "mods/x64/dlcpacks";
inline constexpr std::string_view X64_DLCPACKS = "x64/dlcpacks";
// All of them, in the order the shop-id search reads them.
inline constexpr std::array<std::string_view, 4> DLCPACKS_FOLDERS = {
    MODS_DLCPACKS, UPDATE_DLCPACKS, MODS_X64_DLCPACKS, X64_DLCPACKS};
// Those besides MODS_DLCPACKS, whose packs one of the same name there would
// replace, in the order the installer looks.
inline constexpr std::array<std::string_view, 3> OTHER_DLCPACKS = {UPDATE_DLCPACKS, X64_DLCPACKS,
                                                                   MODS_X64_DLCPACKS};
// The folder `relative` ("/" between its parts) names below the game folder.
fs::path below(const fs::path& game_dir, std::string_view relative);
// Where packs installed through the mods folder lie.
fs::path mods_dlcpacks(const fs::path& game_dir);
// File name of a pack's archive inside its pack folder.
inline constexpr std::string_view PACK_ARCHIVE = "dlc.rpf";

// The game's vanilla meta files a build needs (in the data folder) until
// the template library has been made from them, and the one it takes when
// it is there.
inline constexpr std::array<std::string_view, 3> VANILLA_METAS = {
    "weapons.meta", "weaponcomponents.meta", "weaponarchetypes.meta"};
inline constexpr std::string_view ANIMATIONS_META = "weaponanimations.meta";

}  // namespace qvk::game
