#pragma once
// Reading the shared pack's state. It comes from a file anyone can edit, so
// a missing key or a value of the wrong kind is an error with a message that
// says where, never a crash.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/rpf.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace qvk::merge::state {

using json::access::array;
using json::access::find_member;
using json::access::flag;
using json::access::member;
using json::access::object;
using json::access::text;

// The state as a whole, named in messages.
inline constexpr std::string_view STATE = "the shared pack's state";

}  // namespace qvk::merge::state

namespace qvk::merge {

// What a shared pack's archive holds of its own, listed without reading
// its contents whole.
struct EmbeddedPack {
    std::optional<rpf::ArchiveListing> archive;
    json::Json state;                                       // an object when usable
    std::optional<rpf::ArchiveListing::Entry> weapons_rpf;  // the nested asset archive, if any
    // Empty when the state is usable; else why not, as a phrase ("cannot be
    // read (...)") and as the warning line of a fresh start.
    std::string problem;
    std::string warning;
};

// Lists the archive, checking it whole as the tree reader does, and reads
// its embedded state; finds its asset archive.
EmbeddedPack read_embedded_pack(const std::filesystem::path& dlc_rpf);
// Writes every entry of the pack's asset archive with a plain name into
// `assets` (created when missing).
void extract_pool(const EmbeddedPack& pack, const std::filesystem::path& assets);
// An entry of any kind, a dangling link included.
bool entry_present(const std::filesystem::path& p);
// Renames a file or folder (replacing a file at `to`); a file-system error
// naming `to` when it fails.
void rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);
// Entries in the state's "weapons", 0 without them.
std::size_t weapon_count(const json::Json& state);
// A free sibling name for `file` carrying the time (UTC):
// "dlc.rpf.unreadable-20260101-120000", with "-2", "-3" ... when taken.
std::filesystem::path aside_name(const std::filesystem::path& file);

}  // namespace qvk::merge
