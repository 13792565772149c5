#pragma once
// The folder-tree writer: a folder on disk, or a tree held in memory, as
// one archive with nested directories, laid out breadth-first.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/rpf_writer.hpp"
#include "util/bytes.hpp"

namespace qvk::rpf {

namespace fs = std::filesystem;

// Where a deflated file entry of a tree in memory lies in the archive
// written.
struct PackedBlob {
    std::string path;          // inner path, "/" joined
    std::uint64_t offset = 0;  // absolute position of its stored bytes
    std::uint64_t stored = 0;  // bytes they occupy
    std::uint64_t size = 0;    // bytes they inflate to
    std::uint32_t crc = 0;     // CRC-32 of the stored bytes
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
    // A file of a kind the archive deflates (no resource, no archive),
    // given as the raw deflate stream it stores and the length that stream
    // inflates to: stored as given, never deflated again. The caller
    // answers for the stream (the copy of an earlier archive's entry,
    // checked against what was recorded of it); InvalidDataError for a
    // name of another kind.
    void add_deflated(std::string_view path, Bytes stream, std::uint64_t size);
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
        // For a file given as its deflate stream (in `data`): the length
        // it inflates to.
        std::optional<std::uint64_t> deflated_size;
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

}  // namespace qvk::rpf
