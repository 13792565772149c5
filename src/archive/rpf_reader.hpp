#pragma once
// Readers of RPF7 "OPEN" archives: the tree listing and the flat listing
// of a whole archive, the listing that reads one entry at a time, and the
// lookup of one entry's stored bytes by its inner path.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/rpf_deflate.hpp"
#include "archive/rpf_format.hpp"
#include "util/bytes.hpp"

namespace qvk::rpf {

namespace fs = std::filesystem;

// Names and inner paths readers accept. No file system hands out a longer
// name, and a crafted archive must not make every entry drag a huge one.
inline constexpr std::size_t MAX_NAME_BYTES = 255;
inline constexpr std::size_t MAX_INNER_PATH_BYTES = 4096;

struct TreeRecord {
    std::string path;
    bool is_dir = false;
    std::uint64_t size = 0;
    Bytes data;
};
// Every entry reached from the root through the directories' child ranges,
// depth-first, siblings in TOC order, each with its "/"-joined path; a file's
// data is its content (a nested archive's bytes unopened). The root itself
// is not listed. Reads the whole file; writes nothing.
// Errors: not-found or file-system error of the read; TruncatedDataError
// for a header or TOC cut short; InvalidDataError for a wrong magic ("not an
// RPF7 archive (magic=0x...)"), an encryption other than OPEN, a child range
// beyond the TOC, an entry reached twice, directories nested deeper than
// 256, a name without its zero byte or over MAX_NAME_BYTES, a path over
// MAX_INNER_PATH_BYTES, entries whose stored bytes overlap, an entry
// inflating past MAX_INFLATED_ENTRY, or more than MAX_INFLATED_TOTAL
// unpacked in all (each naming the archive or the entry);
// DecompressionError for a compressed entry that is no DEFLATE stream.
std::vector<TreeRecord> read_rpf_tree(const fs::path& path);

// A file entry read whole by read_rpf: where it lies, the words at 8 and 12
// as stored, and its content.
struct FlatRecord {
    std::string name;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t sys = 0;
    std::uint32_t gfx = 0;
    Bytes data;
};
// Every file entry of the TOC in index order, directories ignored, each
// under its bare name with its position, the raw words at 8 and 12 and its
// content. Errors and limits as read_rpf_tree, less those of the child
// ranges and paths. Reads the whole file; writes nothing.
std::vector<FlatRecord> read_rpf(const fs::path& path);

// An archive on disk, or one stored raw inside another, listed as
// read_rpf_tree and read_rpf list it but read one entry at a time, so that
// what it holds costs no memory: for recovering a pack of any size.
// Copies share the open file.
class ArchiveListing {
public:
    struct Entry {
        std::string path;  // "/"-joined below the root, as TreeRecord::path; files(): the name
        std::string name;  // the entry's own name
        bool is_dir = false;
        std::uint64_t index = 0;  // in the TOC
    };
    // Reads the header, the TOC and the name table: the header errors of
    // read_rpf_tree.
    explicit ArchiveListing(const fs::path& path);
    // The archive stored raw as the file entry `nested` of `outer`, listed
    // in place. InvalidDataError when the entry is not stored raw.
    ArchiveListing(const ArchiveListing& outer, const Entry& nested);
    ~ArchiveListing();
    ArchiveListing(const ArchiveListing&);
    ArchiveListing& operator=(const ArchiveListing&);

    // Every entry but the root, in read_rpf_tree's order, after the checks
    // it makes: each file entry's content is unpacked once and dropped
    // (MAX_INFLATED_ENTRY each; no limit in all, since nothing is kept).
    // Errors as read_rpf_tree, less MAX_INFLATED_TOTAL.
    std::vector<Entry> tree() const;
    // Every file entry in TOC order, checked as read_rpf checks them, each
    // content unpacked and dropped; errors as read_rpf, less the limit in all.
    std::vector<Entry> files() const;
    // The content of file entry `e`, as read_rpf_tree gives it, read from
    // the file again: errors of the read and of the unpacking.
    Bytes content(const Entry& e) const;

private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
};

// A file entry found by its inner path: its TOC record and where that
// record and the entry's stored bytes lie in the file.
struct StoredEntry {
    std::string name;           // as stored, in its own letter case
    format::FileRecord record;  // its rules: stored raw, stored size, allocation
    std::uint64_t offset = 0;   // absolute position of its stored bytes in the file
    std::uint64_t index = 0;    // in the TOC of the archive that holds it
    std::uint64_t toc_pos = 0;  // absolute position of its TOC record
};

// Looks up a file entry of `archive` by `inner_path` ("/" or "\"
// separated, empty parts ignored, each part compared lower-cased). Unlike
// read_rpf_inner_file, the name of an archive stored raw inside may stand as
// a folder, at any depth: "models/cdimages/weapons.rpf/w_pi_x.ydr".
// Reads only the header, the TOC records and names it touches.
// Raises NotFoundError "{inner_path} not found in {archive}" when nothing
// matches; the readers' header and TOC errors; TruncatedDataError when the
// entry's stored bytes run past the end of the file.
StoredEntry find_stored_entry(const fs::path& archive, std::string_view inner_path);
// Every file entry of the root of the archive stored raw inside `archive`
// that `inner_path` names (as for find_stored_entry; empty: the root of
// `archive` itself), in TOC order, each as find_stored_entry would find it
// (offsets absolute in `archive`). Reads the header, the TOC records and
// names of the archives it passes, one record at a time. NotFoundError
// when `inner_path` names no archive stored raw; the readers' header, TOC
// and name errors; TruncatedDataError as find_stored_entry.
std::vector<StoredEntry> stored_entries(const fs::path& archive, std::string_view inner_path);

}  // namespace qvk::rpf
