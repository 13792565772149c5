#pragma once
// The standalone pack's swap: the new pack folder takes the old one's place
// through hidden siblings, so that a kill between the renames leaves
// nothing that looks like a pack.

#include <filesystem>
#include <string>
#include <string_view>

namespace qvk::assembler {

namespace fs = std::filesystem;

// ---- the swap's hidden names ----
// A standalone pack folder on its way in (".{pack}.qvk-new-{n}-{n}") or,
// during the swap, its old self on its way out (".{pack}.qvk-old-{n}-{n}"),
// beside the pack folder `root`: a fresh name per call.
enum class PackSwap { incoming, outgoing };
fs::path pack_swap_path(const fs::path& root, PackSwap side);
// Whether `entry` is either for the pack folder named `pack`.
bool is_pack_swap_of(std::string_view entry, std::string_view pack);
// A message with the pack folders it names by their swap names named as
// the user knows them: a standalone pack on its way in or out by the pack
// folder's name.
std::string pack_swaps_unhidden(std::string_view message);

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
