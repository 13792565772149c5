#pragma once
// The flat archive writer: one root directory of resources and binary
// entries, compressed as they are added, or copied stored from an earlier
// archive.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/rpf_reader.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace qvk::rpf {

namespace fs = std::filesystem;

namespace detail {
class ArchiveOut;
class BlobStore;
}  // namespace detail

inline constexpr std::array<std::string_view, 4> RES_EXTS = {".ydr", ".ytd", ".ydd", ".yft"};
// Whether a folder listing of the flat writer packs a file of this name:
// its suffix (from the last ".", not a leading one), lower-cased, is one of
// RES_EXTS. A name that is not UTF-8 is compared by its bytes.
bool is_resource_name(std::string_view name);

struct BuildResult {
    std::string path;
    std::uint64_t entries = 0;
    std::uint64_t size = 0;
};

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
    // Bytes the entry must occupy (its record.stored_size(), noted when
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
    // entry" past 0xFFFFFF stored bytes. A failure adds nothing. A body
    // that must be compressed is read in pieces as it is compressed, and no
    // further than the limit takes.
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
    // Adds the resource's blob, once it is known to fit.
    void add_resource_blob(std::string name, std::uint32_t sysf, std::uint32_t gfxf, Bytes blob);
    void add_copy(std::string_view name, const StoredSource& source, const StoredEntry& found,
                  std::optional<std::uint32_t> crc);
    std::vector<Entry> entries_;
    std::vector<Source> sources_;
    std::unique_ptr<detail::BlobStore> store_;
};

}  // namespace qvk::rpf
