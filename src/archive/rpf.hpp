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

#include "archive/rpf_format.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace qvk::rpf {

namespace fs = std::filesystem;

// The record layout itself is in archive/rpf_format.hpp.
inline constexpr std::uint32_t MAGIC = format::MAGIC;
inline constexpr std::uint32_t ENC_OPEN = format::ENC_OPEN;
inline constexpr std::uint32_t DIR_MARKER = format::DIR_MARKER;
inline constexpr std::uint32_t SECTOR = format::SECTOR;
inline constexpr std::array<std::string_view, 4> RES_EXTS = {".ydr", ".ytd", ".ydd", ".yft"};
// Whether a folder listing of the flat writer packs a file of this name:
// its suffix (from the last ".", not a leading one), lower-cased, is one of
// RES_EXTS. A name that is not UTF-8 is compared by its bytes.
bool is_resource_name(std::string_view name);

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
// InvalidDataError "{name}: not an RSC7 resource (signature b'...')" when
// the first four bytes are neither "RSC7" nor "7CSR"; TruncatedDataError
// for a valid signature in fewer than 16 bytes; not-found or file-system
// error of the read. Reads at most 16 bytes; writes nothing.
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
class ArchiveOut;
class BlobStore;
}  // namespace detail

// An entry of an archive written before, found by its inner path, as its
// TOC record describes it.
struct StoredEntry {
    std::string name;               // as stored, in its own letter case
    bool resource = false;          // the resource flag
    bool stored_raw = false;        // fileSize 0: kept uncompressed
    std::uint64_t offset = 0;       // absolute position of its stored bytes in the file
    std::uint64_t stored_size = 0;  // bytes it occupies: fileSize, or the word at 8 when stored raw
    std::uint32_t w8 = 0;           // systemFlags / FileUncompressedSize / stored length
    std::uint32_t w12 = 0;          // graphicsFlags / EncryptionType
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

// Stored bytes copied from an earlier archive that are not the bytes the
// copy was promised: the build that met them wrote nothing in place, and
// building again without the copy gives the archive meant.
class StoredBytesChanged : public InvalidDataError {
public:
    using InvalidDataError::InvalidDataError;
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
        // CRC-32 (zlib's) of the bytes stored; none for those copied
        // unchecked.
        std::optional<std::uint32_t> crc;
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
    // The resource file's bytes `raw`, read by the caller, stored under
    // `name`; otherwise as add_file.
    void add_resource(std::string_view name, ByteView raw);
    // add_file for every regular file of `folder` (not recursive, links
    // followed) whose lower-cased suffix is one of `exts`, in case-folded
    // name order; the first failure propagates, the files before it stay.
    RpfWriter& add_folder(const fs::path& folder, const std::vector<std::string>& exts = {
                                                      RES_EXTS.begin(), RES_EXTS.end()});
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
    // As add_stored(name, source) with the entry `found` already looked
    // up (by stored_entries): adding many entries of one archive reads
    // its TOC once, not once for each.
    void add_stored(std::string_view name, const StoredSource& source, const StoredEntry& found);
    // As add_stored(name, source, found), and only stored bytes whose
    // CRC-32 is `crc`: build() checks them as it copies them, once, and
    // fails with StoredBytesChanged rather than finish an archive with other
    // bytes. The check is against an accident (an archive replaced by
    // another of the same length and time), not an adversary: whoever can
    // replace the source can replace the archive built from it.
    void add_stored(std::string_view name, const StoredSource& source, const StoredEntry& found,
                    std::uint32_t crc);
    // Writes the archive of the entries present (sorted by name, stable),
    // which stay for further builds. The file is written beside `out_path`,
    // flushed and renamed over it: on any failure whatever stood at
    // `out_path` stays as it was. EncodingError for a name outside
    // Latin-1; InvalidDataError for a NUL in a name, a name past the 16-bit
    // name offset, a blob past the 4 GiB reach of the sector offset or a
    // length over 32 bits; not-found or file-system error of the write.
    BuildResult build(const fs::path& out_path);
    // The archive build() would write, written instead at the current
    // position of `out` (which must be a multiple of SECTOR) as one entry of
    // an enclosing archive; returns its length. Errors as build(), less
    // those of the file's own write and rename. For the folder-tree writer.
    std::uint64_t write_into(detail::ArchiveOut& out);

    const std::vector<Entry>& entries() const { return entries_; }

private:
    struct Layout;
    Layout layout() const;
    void write_blobs(const Layout& layout, detail::ArchiveOut& out) const;
    // Where an entry's stored bytes wait for build().
    struct Source {
        std::uint64_t kept = 0;    // handle in store_ when `archive` is empty
        fs::path archive;          // else copied from here
        std::uint64_t offset = 0;  // ... from this absolute position
    };
    void append(Entry entry, Source source);
    std::vector<Entry> entries_;
    std::vector<Source> sources_;
    std::unique_ptr<detail::BlobStore> store_;
};

// ---- folder-tree writer ----

// Where a deflated file entry of a tree in memory lies in the archive
// written.
struct PackedBlob {
    std::string path;          // inner path, "/" joined
    std::uint64_t offset = 0;  // absolute position of its stored bytes
    std::uint64_t stored = 0;  // bytes they occupy
};

struct PackResult {
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t dirs = 0;
    std::uint64_t files = 0;
    // pack_tree_as_rpf: each deflated file entry given as bytes, in TOC
    // order; empty for pack_folder_as_rpf.
    std::vector<PackedBlob> blobs;
};

// The stored bytes a file entry of an earlier archive occupies, offered to
// RpfTree in place of deflating the same content again.
struct StoredCopy {
    fs::path archive;
    std::uint64_t offset = 0;  // absolute position in `archive`
    std::uint64_t stored = 0;  // bytes
};

// Packs the folder `src`, sub-folders included (links to folders followed,
// a link back to an ancestor refused), as one archive at `out_path`:
// breadth-first, each folder's children sorted by name code point by code
// point. Resources (RES_EXTS) are stored with their body compressed exactly
// once, ".rpf" files raw, everything else deflated. Returns the path, the
// archive's size (a multiple of SECTOR) and the counts of directory and
// file entries.
// Errors: not-found or file-system error of listing or reading `src`;
// EncodingError for a name outside Latin-1 (before any file is read);
// the errors of read_rsc7_flags; InvalidDataError "{name}: {n} bytes > 16
// MB — doesn't fit in u24" for a resource or binary blob over
// format::MAX_FILE_SIZE, and for a name offset, sector or 32-bit length
// beyond its field.
// On disk: the archive is written to a temporary file beside `out_path`,
// flushed and renamed over it; on any failure `out_path` stays as it was
// (the parent folder must exist: NotFoundError otherwise). Memory: one
// input file and its blob at a time, plus fixed buffers.
PackResult pack_folder_as_rpf(const fs::path& src, const fs::path& out_path);

// A folder tree held in memory for pack_tree_as_rpf: files given as bytes,
// archives made by flat writers (written straight into the enclosing
// archive, never to files of their own) and folders, each by its inner
// path ("/" separated, no empty, "." or ".." parts). The folders above an
// entry are implied; a file given again replaces the earlier.
class RpfTree {
public:
    // An empty folder (one that holds entries needs no call).
    void add_folder(std::string_view path);
    void add_file(std::string_view path, Bytes data);
    // As add_file(path, data), but a file that is deflated takes the bytes
    // `copy` names instead when they inflate to `data` exactly (read and
    // checked when the tree is packed); otherwise, or when they cannot be
    // read, it is deflated as ever. The archive must stay as it is until
    // the tree is packed.
    void add_file(std::string_view path, Bytes data, StoredCopy copy);
    // The archive `writer` would build, stored raw; the writer must live
    // until the tree is packed.
    void add_archive(std::string_view path, RpfWriter& writer);
    // Lays the tree out as files and folders in the existing folder
    // `folder`, each archive built by its writer: pack_folder_as_rpf of
    // the folder then writes what pack_tree_as_rpf of the tree does.
    // Nothing is flushed but the archives. The file layer's errors and
    // those of RpfWriter::build.
    void write_to(const fs::path& folder) const;

private:
    friend PackResult pack_tree_as_rpf(const RpfTree& tree, const fs::path& out_path);
    struct Item {
        std::vector<std::string> parts;
        Bytes data;
        RpfWriter* archive = nullptr;
        bool folder = false;
        std::optional<StoredCopy> copy;
    };
    void add(std::string_view path, Item item);
    std::vector<Item> items_;
};

// The archive pack_folder_as_rpf writes for a folder holding what `tree`
// holds, byte for byte: entries are kept, sorted and compressed the same
// way (an archive's entry as the file its build() writes). Errors as
// pack_folder_as_rpf (messages name entries by inner path), and
// InvalidDataError "{path}: ..." for a path that is both a file and a
// folder, or one with an empty, "." or ".." part (when it is added). On disk and memory: as
// pack_folder_as_rpf, plus the bytes the tree holds.
PackResult pack_tree_as_rpf(const RpfTree& tree, const fs::path& out_path);

// ---- readers ----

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

struct FileRecord {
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
std::vector<FileRecord> read_rpf(const fs::path& path);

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

// ---- self-check ----

// The problems of every resource of the archive and of every archive
// stored raw inside it (depth first, in TOC order): a body that does not
// inflate to exactly its flagged page allocation, a failed header of a
// nested archive, entries sharing stored bytes (reported once each, never
// inflated twice), nesting past 16 levels or 1024 nested archives. Empty
// when the archive is sound. Errors (not problems): not-found or
// file-system error of the read, TruncatedDataError for a header or TOC
// cut short, InvalidDataError for a bad name. Reads each archive's head and
// one resource at a time; writes nothing.
std::vector<std::string> verify_rpf_resources(const fs::path& path);

// ---- inner file read and in-place patch ----

// The content of the file entry `inner_path` names ("/" or "\\" separated,
// empty parts ignored, compared lower-cased; nested archives are not
// entered): a raw entry's bytes, a resource's header and inflated body, or a
// binary entry inflated. NotFoundError "{inner_path} not found in
// {archive_path}" when nothing matches; the header and name errors of
// read_rpf_tree; InvalidDataError past MAX_INFLATED_ENTRY;
// DecompressionError. Reads only the records and names the lookup touches
// and the entry. Finishes or discards an interrupted patch first (see
// patch_journal_path), the only write it may make.
Bytes read_rpf_inner_file(const fs::path& archive_path, std::string_view inner_path);

struct PatchResult {
    std::string inner_path;
    std::uint64_t on_disk = 0;
    std::uint64_t sector_span = 0;
    std::uint64_t uncompressed = 0;
};
// Rewrites the binary entry `inner_path` names with `new_content` deflated,
// in its own sector allocation; only that allocation and the entry's
// fileSize and FileUncompressedSize change. Returns the new stored length,
// the allocation rewritten and the content's length.
// Errors, each before anything is written: NotFoundError as the reader;
// InvalidDataError "{inner_path}: in-place editing is only supported for
// binary entries (xml/meta), ..." for a resource or a raw ".rpf"/".awc";
// InvalidDataError "... doesn't fit in the current sector ..." when the
// new blob is longer than the allocation; InvalidDataError past the 24-bit
// fileSize or the 32-bit length, or for an allocation over the header;
// TruncatedDataError for an allocation past the end of the file.
// Atomicity: the bytes to be overwritten are saved in a flushed journal
// beside the archive first; a failed write is undone at once, and a crash
// is rolled back by the next read or patch of the archive.
PatchResult patch_rpf_inner_file(const fs::path& archive_path, std::string_view inner_path,
                                 ByteView new_content);

// The journal that makes an in-place patch all-or-nothing: it sits beside
// the archive (the archive's name plus ".qvk-journal") while the patch
// writes, and the next read or patch of that archive rolls an interrupted
// patch back from it. An archive with a journal beside it is mid-edit.
fs::path patch_journal_path(const fs::path& archive);

namespace detail {

// Smallest multiple of a not below n.
std::uint64_t align(std::uint64_t n, std::uint64_t a);
// Raw DEFLATE, level 9, window bits -15, memory level 8, default strategy.
Bytes deflate(ByteView data);
// zlib's CRC-32 of `data`, continuing from `crc` (0 to begin).
std::uint32_t crc32_of(ByteView data, std::uint32_t crc = 0);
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
// Whether `data` inflates to exactly `expected`, as inflate reads it;
// compared as it comes out, without keeping it, and given up at the first
// byte that differs. Damaged data does not.
bool inflates_to(ByteView data, ByteView expected);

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
format::RecordBytes toc_file_entry(std::uint16_t name_offset, std::uint32_t file_size,
                                   std::uint32_t sector, bool resource, std::uint32_t w8,
                                   std::uint32_t w12);

}  // namespace detail

}  // namespace qvk::rpf
