#pragma once
// The program's own per-user folder, where what belongs to no pack and no
// game lies: the player flow's staging folder and the lock files that keep
// two windows of the program apart.

#include <filesystem>
#include <string_view>

namespace qvk::files {

namespace fs = std::filesystem;

// "QuiverkitBuilder" inside LOCALAPPDATA when that is set to an absolute
// path, else inside the home folder. Not created here.
fs::path user_folder();

// Its "locks" folder, created when missing.
fs::path user_locks_folder();

// The lock file in user_locks_folder() that guards `folder` for one kind
// of step (`kind`, a short plain word: "game", "pack"). Named from the
// folder's full path, links resolved (and, where the file system ignores
// letter case, case folded), so that every window that means the same
// folder names the same file, however it was spelt.
fs::path lock_file_for(std::string_view kind, const fs::path& folder);

}  // namespace qvk::files
