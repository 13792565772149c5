#pragma once
// RPF7 "OPEN" archives: the unencrypted archive variant the game loads
// add-on packs from. Writers (flat and folder tree), readers, the resource
// self-check, and the read and in-place patch of one small inner file.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/bytes.hpp"

namespace qvk::rpf {

namespace fs = std::filesystem;

inline constexpr std::uint32_t MAGIC = 0x52504637;       // "7FPR" on disk
inline constexpr std::uint32_t ENC_OPEN = 0x4E45504F;    // "OPEN" on disk
inline constexpr std::uint32_t DIR_MARKER = 0x7FFFFF00;  // TOC bytes 4-7 of a directory
inline constexpr std::uint32_t SECTOR = 512;
inline constexpr std::array<std::string_view, 4> RES_EXTS = {".ydr", ".ytd", ".ydd", ".yft"};

// Entries read from an archive are never inflated beyond this: a small
// crafted entry must not exhaust memory. Sound archives never come close.
inline constexpr std::uint64_t MAX_INFLATED_ENTRY = 256ull * 1024 * 1024;
// One call of read_rpf_tree or read_rpf inflates at most this much in all
// (paths of the tree listing count too): entries that are each within
// their own limit must not add up to more than memory holds.
inline constexpr std::uint64_t MAX_INFLATED_TOTAL = 1024ull * 1024 * 1024;
// Names and inner paths readers accept. No file system hands out a longer
// name, and a crafted archive must not make every entry drag a huge one.
inline constexpr std::size_t MAX_NAME_BYTES = 255;
inline constexpr std::size_t MAX_INNER_PATH_BYTES = 4096;

// ---- RSC7 resources ----

// (system page flags, graphics page flags) from the file's 16-byte header.
std::pair<std::uint32_t, std::uint32_t> read_rsc7_flags(const fs::path& path);
// The same from the file's first bytes (`head`, 16 or more); `name` is the
// file's name in the error of a file that is no RSC7 resource.
std::pair<std::uint32_t, std::uint32_t> rsc7_flags(ByteView head, std::string_view name);

// ---- flat writer ----

struct BuildResult {
    std::string path;
    std::uint64_t entries = 0;
    std::uint64_t size = 0;
};

namespace detail {
class BlobStore;
}

// An entry of an archive written before, found by its inner path, as its
// TOC record describes it.
struct StoredEntry {
    std::string name;              // as stored, in its own letter case
    bool resource = false;         // the resource flag
    bool stored_raw = false;       // fileSize 0: kept uncompressed
    std::uint64_t offset = 0;      // absolute position of its stored bytes in the file
    std::uint64_t stored_size = 0; // bytes it occupies: fileSize, or the word at 8 when stored raw
    std::uint32_t w8 = 0;          // systemFlags / FileUncompressedSize / stored length
    std::uint32_t w12 = 0;         // graphicsFlags / EncryptionType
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

// Where RpfWriter::add_stored takes an entry's stored bytes from: an entry
// of an archive written before, and what the caller knows it must hold.
// Deflate is deterministic, so the stored bytes of an input that did not
// change are the bytes compressing it again would give; copying them saves
// the compression. The copy is refused unless the entry found matches.
struct StoredSource {
    fs::path archive;        // the earlier archive (may be the very file build() replaces)
    std::string inner_path;  // as for find_stored_entry
    bool resource = false;   // a resource entry, else a compressed binary entry
    std::uint32_t w8 = 0;    // resource: systemFlags; binary: the length before compression
    std::uint32_t w12 = 0;   // resource: graphicsFlags; binary: 0
    // Bytes the entry must occupy (StoredEntry::stored_size, noted when
    // the earlier archive was built); nothing: not compared.
    std::optional<std::uint64_t> stored_size;
};

// Builds a flat archive: the root directory and its files, no folders.
// Entries are compressed when added; build() writes them sorted by name.
// Memory: compressed blobs are kept in memory up to a fixed total and
// spilled to a temporary file beyond it, so a writer holds at most that
// total plus the largest entry, whatever the archive's size.
class RpfWriter {
public:
    struct Entry {
        std::string name;
        std::string kind;  // "res" or "bin"
        std::uint32_t w8 = 0;
        std::uint32_t w12 = 0;
        // Binary entries: the length before compression, kept whole so that
        // build() can refuse one that the 32-bit word at 8 cannot hold.
        std::uint64_t uncompressed_size = 0;
        std::uint64_t blob_size = 0;  // bytes stored
    };

    RpfWriter();
    ~RpfWriter();
    RpfWriter(RpfWriter&&) noexcept;
    RpfWriter& operator=(RpfWriter&&) noexcept;

    // Adds an RSC7 resource file under its own name (last path component):
    // header unchanged, body compressed exactly once. Not-found or
    // file-system error of the read; the errors of read_rsc7_flags;
    // InvalidDataError "{name}: {n} bytes > 16 MB — doesn't fit a u24 RPF
    // entry" past 0xFFFFFF stored bytes. A failure adds nothing.
    void add_file(const fs::path& path);
    // The resource file at `path`, stored under `entry_name`; otherwise as
    // add_file(path).
    void add_file(const fs::path& path, std::string_view entry_name);
    // add_file for every regular file of `folder` (not recursive, links
    // followed) whose lower-cased suffix is one of `exts`, in case-folded
    // name order; the first failure propagates, the files before it stay.
    RpfWriter& add_folder(const fs::path& folder,
                          const std::vector<std::string>& exts = {RES_EXTS.begin(), RES_EXTS.end()});
    // Each (file, entry name) whose name has one of the suffixes `exts`
    // (compared case-blind), in the order given; the others are skipped,
    // as add_folder skips them. The files are read where they lie.
    RpfWriter& add_files(const std::vector<std::pair<fs::path, std::string>>& sources,
                         const std::vector<std::string>& exts = {RES_EXTS.begin(), RES_EXTS.end()});
    // Adds `data` deflated under `name`. InvalidDataError "{name}: binary
    // file too large for u24" past 0xFFFFFF compressed bytes.
    void add_binary(std::string_view name, ByteView data);
    // Adds an entry under `name` whose stored bytes are copied unchanged,
    // by build(), from the entry `source` names. Looks the entry up now
    // (errors of find_stored_entry) and refuses, with InvalidDataError
    // "{inner_path} in {archive}: ...", one whose kind, words at 8 and 12 or
    // stored size differ from what `source` says, or that is stored raw or
    // over 0xFFFFFF bytes. The source archive must stay as it is until
    // build() returns; build() checks that its length still covers the
    // entry. A failure adds nothing.
    void add_stored(std::string_view name, const StoredSource& source);
    // Writes the archive of the entries present (sorted by name, stable),
    // which stay for further builds. The file is written beside `out_path`,
    // flushed and renamed over it: on any failure whatever stood at
    // `out_path` stays as it was. EncodingError for a name outside
    // Latin-1; InvalidDataError for a NUL in a name, a name past the 16-bit
    // name offset, a blob past the 4 GiB reach of the sector offset or a
    // length over 32 bits; not-found or file-system error of the write.
    BuildResult build(const fs::path& out_path);

    const std::vector<Entry>& entries() const { return entries_; }

private:
    // Where an entry's stored bytes wait for build().
    struct Source {
        std::uint64_t kept = 0;   // handle in store_ when `archive` is empty
        fs::path archive;         // else copied from here
        std::uint64_t offset = 0; // ... from this absolute position
    };
    void append(Entry entry, Source source);
    std::vector<Entry> entries_;
    std::vector<Source> sources_;
    std::unique_ptr<detail::BlobStore> store_;
};

// ---- folder-tree writer ----

struct PackResult {
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t dirs = 0;
    std::uint64_t files = 0;
};

PackResult pack_folder_as_rpf(const fs::path& src, const fs::path& out_path);

// ---- readers ----

struct TreeRecord {
    std::string path;
    bool is_dir = false;
    std::uint64_t size = 0;
    Bytes data;
};
std::vector<TreeRecord> read_rpf_tree(const fs::path& path);

struct FileRecord {
    std::string name;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t sys = 0;
    std::uint32_t gfx = 0;
    Bytes data;
};
std::vector<FileRecord> read_rpf(const fs::path& path);

// ---- self-check ----

std::vector<std::string> verify_rpf_resources(const fs::path& path);

// ---- inner file read and in-place patch ----

Bytes read_rpf_inner_file(const fs::path& archive_path, std::string_view inner_path);

struct PatchResult {
    std::string inner_path;
    std::uint64_t on_disk = 0;
    std::uint64_t sector_span = 0;
    std::uint64_t uncompressed = 0;
};
PatchResult patch_rpf_inner_file(const fs::path& archive_path, std::string_view inner_path,
                                 ByteView new_content);

namespace detail {

// Smallest multiple of a not below n.
std::uint64_t align(std::uint64_t n, std::uint64_t a);
// Raw DEFLATE, level 9, window bits -15, memory level 8, default strategy.
Bytes deflate(ByteView data);
// Raw inflate; bytes after the end of the stream are ignored, a stream cut
// short gives what it decoded, invalid data raises DecompressionError with
// zlib's text. Unbounded: only for data this program made itself.
Bytes inflate(ByteView data);
// What one reading call may still unpack in all, and the archive its
// message names.
struct InflateBudget {
    std::string archive;
    std::uint64_t left = MAX_INFLATED_TOTAL;
    // Takes n bytes; InvalidDataError naming the archive when they are not
    // left.
    void take(std::uint64_t n);
};
// As inflate, but raises InvalidDataError "{name}: ..." once the output
// passes `limit` bytes, and the budget's error once the output passes what
// `total` has left (when given; what was inflated is taken from it).
Bytes inflate_limited(ByteView data, std::uint64_t limit, std::string_view name,
                      InflateBudget* total = nullptr);
// Counts the inflated bytes without keeping them; stops counting once the
// count passes `stop_after` (returns a value above it then).
std::uint64_t inflated_size(ByteView data, std::uint64_t stop_after = UINT64_MAX);

// Page allocation one RSC7 page-flags word announces, in bytes (64-bit: a
// word can claim about 95 GB).
std::uint64_t res_virtual_size(std::uint32_t flags);
// The blob an archive stores for a resource file: `raw` unchanged when its
// body already inflates to exactly the flagged allocation, otherwise the
// 16-byte header followed by the body deflated once.
Bytes resource_blob(ByteView raw, std::uint32_t sysf, std::uint32_t gfxf);
// Bytes as a bytes literal (b'...'), the way resource signatures are shown
// in messages.
std::string bytes_repr(ByteView b);
// One 16-byte TOC record of a file entry.
std::array<std::uint8_t, 16> toc_file_entry(std::uint16_t name_offset, std::uint32_t file_size,
                                            std::uint32_t sector, bool resource, std::uint32_t w8,
                                            std::uint32_t w12);

}  // namespace detail

}  // namespace qvk::rpf
