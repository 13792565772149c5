#pragma once
// What the shared pack's steps share besides its state: reading what an
// archive holds of its own, and moving entries about.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/rpf.hpp"
#include "pack/shared/state.hpp"

namespace qvk::merge {

// What a shared pack's archive holds of its own, listed without reading
// its contents whole.
struct EmbeddedPack {
    std::optional<rpf::ArchiveListing> archive;
    PackState state;                                        // usable when `problem` is empty
    std::optional<rpf::ArchiveListing::Entry> weapons_rpf;  // the nested asset archive, if any
    // Empty when the state is usable; else why not, as a phrase ("cannot be
    // read (...)") and as the warning line of a fresh start.
    std::string problem;
    std::string warning;
};

// The record of the state an archive embeds, from the text of its entry:
// read straight from the text where it is as this program writes it, else
// by the general reader. None when the text is JSON but no object (no
// pack's state; adopting it would only make every later step fail on it).
// Raises what json::parse raises.
std::optional<PackState> read_embedded_state(std::string_view text);

// Lists the archive, checking it whole as the tree reader does, and reads
// its embedded state; finds its asset archive.
EmbeddedPack read_embedded_pack(const std::filesystem::path& dlc_rpf);
// Writes every entry of the pack's asset archive with a plain name into
// `assets` (created when missing).
void extract_pool(const EmbeddedPack& pack, const std::filesystem::path& assets);
// A pool file's name as the game's file system (and Windows') tells names
// apart: ASCII letter case aside. Two names with one key are one pool file.
std::string pool_key(std::string_view name);
// The keys of every name a weapon of the state lists.
std::unordered_set<std::string> listed_pool_keys(const PackState& state);
// The record of the state file `p` (read_state of its bytes, naming it).
// Raises the file layer's errors and read_state's.
PackState read_state_file(const std::filesystem::path& p);

// A state file's record as one step of a build read it (read_state_file),
// for the next step on the same pack to take instead of reading the file
// again: a state of many weapons is megabytes.
struct StateRead {
    std::filesystem::path file;
    PackState state;
};

// A free sibling name for `file` carrying the time (UTC):
// "dlc.rpf.unreadable-20260101-120000", with "-2", "-3" ... when taken.
std::filesystem::path unreadable_aside_path(const std::filesystem::path& file);

}  // namespace qvk::merge
