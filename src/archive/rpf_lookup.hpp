#pragma once
// Finding one entry of an archive on disk by its inner path, reading only
// the header, the TOC records and names the search touches. Shared by the
// inner-file read and patch and by the writers' copy of stored bytes from an
// earlier archive. Private to src/archive.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/rpf_file.hpp"
#include "archive/rpf_format.hpp"
#include "archive/rpf_reader.hpp"
#include "util/bytes.hpp"

namespace qvk::rpf::detail {

// An archive's path as the messages about its entries name it: lexically
// normal ("d//./x.rpf" is "d/x.rpf"), in the system's own form.
std::string archive_text(const std::filesystem::path& archive);

// The TOC of the archive whose header is at `base` of the file, read one
// record and one name at a time, so that the cost follows what a lookup
// touches, not the archive's size.
struct FileToc {
    const ArchiveFile& file;
    std::string arc;
    std::uint64_t base = 0;
    std::uint32_t count = 0;
    std::uint64_t ent_avail = 0;    // TOC bytes the file holds
    std::uint64_t names_pos = 0;    // absolute position of the name table
    std::uint64_t names_avail = 0;  // name-table bytes the file holds
    std::uint64_t header_end = 0;   // declared end of header, TOC and names

    FileToc(const ArchiveFile& f, std::string name, std::uint64_t at = 0);
    format::Record record(std::uint64_t i) const;
    std::string name(std::uint64_t off) const;
    // Absolute position of record i.
    std::uint64_t record_pos(std::uint64_t i) const { return base + format::record_pos(i); }
    // File record `rec`, read as record i, as the entry it describes.
    StoredEntry entry(std::uint64_t i, const format::Record& rec, std::string name) const;
};

// The parts of an inner path: "/" and "\" separate, empty parts dropped.
std::vector<std::string> split_inner_path(std::string_view inner_path);

// The file entry the parts of an inner path name in one archive (no nested
// archives entered), or nothing: each part matches a name lower-cased, a
// middle part only a directory and the last only a file, the first such
// in TOC order.
std::optional<StoredEntry> locate_parts(const FileToc& toc, const std::vector<std::string>& parts);

std::optional<StoredEntry> locate(const FileToc& toc, std::string_view inner_path);

// As locate, but the name of an archive stored raw inside (an entry of
// fileSize 0 named ".rpf") may stand as a folder of the path, at any depth:
// "models/cdimages/weapons.rpf/w_pi_x.ydr". Every position of the result is
// absolute in the file.
std::optional<StoredEntry> locate_through_nested(const ArchiveFile& file, std::string arc,
                                                 std::string_view inner_path);

}  // namespace qvk::rpf::detail
