#pragma once
// Shared by the two archive writers: the archive as it goes out to its
// file, and its head (the name table, the TOC records and their limits).
// Private to src/archive.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/rpf_format.hpp"
#include "util/bytes.hpp"

namespace qvk::files {
class File;
}

namespace qvk::rpf::detail {

// An archive written straight to its file: blobs go out as they come,
// through one fixed buffer, from the data start on; the head (header, TOC
// and name table, known only once every blob is placed) is written last
// over the room reserved for it. Memory stays at the buffer whatever the
// archive's size.
class ArchiveOut {
public:
    ArchiveOut(files::File& file, std::uint64_t data_start);
    // Absolute position the next byte goes to.
    std::uint64_t pos() const { return pos_; }
    void write(ByteView bytes);
    // Room for the next bytes in the buffer, at least one and at most
    // `n`, for a caller that reads or makes them in place: took() counts
    // what it put there. Bytes that pass through anyway are not copied a
    // second time.
    std::span<std::uint8_t> room(std::size_t n);
    void took(std::size_t n);
    // Zero bytes up to the next multiple of SECTOR.
    void pad_to_sector();
    // Writes what is buffered, then `head` (data_start bytes) at 0.
    void finish(ByteView head);

private:
    void drain();
    files::File& file_;
    std::uint64_t pos_;
    std::uint64_t buffered_at_;  // file position of buf_'s first byte
    // Never laid out: only what is written into it goes out.
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t used_ = 0;
};

// Writes an archive to `out_path` through `fill` (given the open output,
// positioned at `data_start`), which returns the head to put at 0. The
// file is written beside the target and renamed over it: a failure leaves
// whatever stood at `out_path` as it was.
void write_archive(const std::filesystem::path& out_path, std::uint64_t data_start,
                   const std::function<Bytes(ArchiveOut&)>& fill);

// One TOC entry as the writers hand it over, in TOC order, root first: the
// values of its record at their full width, before check_limits proves
// that they fit.
struct ImageEntry {
    std::string label;  // how messages name the entry
    bool is_dir = false;
    // directories
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    // files
    bool resource = false;
    bool stored_raw = false;  // fileSize 0, the stored length in the word at 8
    std::uint64_t w8 = 0;     // checked against 32 bits when the TOC is built
    std::uint32_t w12 = 0;
    std::uint64_t offset = 0;     // absolute position of the blob
    std::uint64_t blob_size = 0;  // bytes the blob occupies

    // The record, once check_limits has passed.
    format::Record record(std::uint32_t name_offset) const;
};

struct NameTable {
    Bytes bytes;                         // padded to a multiple of 16
    std::vector<std::uint32_t> offsets;  // one per entry, the root's 0 first
};

// Names (UTF-8) of every entry after the root, in TOC order, with the labels
// messages use. Encoding error for a name outside Latin-1; invalid-data
// error for a NUL or a name starting past what 16 bits can address.
NameTable build_name_table(const std::vector<std::string>& names,
                           const std::vector<std::string>& labels);

// Where the data area begins for this many entries and this name table.
std::uint64_t data_start_of(std::size_t entries, const NameTable& names);

// Invalid-data error for an offset or length its TOC field cannot hold, the
// first such entry in TOC order; nothing is ever cut to width.
void check_limits(const std::vector<ImageEntry>& entries);

// The header, the TOC, the name table and the zero fill up to the data
// start: everything before the first blob.
Bytes encode_head(const std::vector<ImageEntry>& entries, const NameTable& names);

// The suffix of a file name: from its last dot, when that dot is neither the
// first nor the last character; empty otherwise.
std::string_view name_suffix(std::string_view name);

// Lists a folder, not recursively. Not-found error when it does not exist,
// file-system error when it cannot be listed.
std::vector<std::filesystem::path> folder_entries(const std::filesystem::path& folder);

}  // namespace qvk::rpf::detail
