#pragma once
// The standalone pack's swap: the new pack folder takes the old one's place
// through hidden siblings, so that a kill between the renames leaves
// nothing that looks like a pack.

#include <filesystem>

namespace qvk::assembler {

namespace fs = std::filesystem;

// Removes what earlier builds of the pack folder `root` cut off by a kill
// left beside it.
void remove_pack_siblings(const fs::path& root);

namespace detail {

// The finished pack folder `staged` takes the place of `root` (which may be
// missing). The old pack is moved aside to a hidden sibling first and
// deleted only once the new one is in place; when the move in fails the old
// pack is moved back and FileSystemError raised.
void swap_into_place(const fs::path& staged, const fs::path& root);

}  // namespace detail

}  // namespace qvk::assembler
