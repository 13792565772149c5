#pragma once
// Shared by the two archive writers: the name table and the in-memory image
// of a whole archive. Private to src/archive.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
    // Zero bytes up to the next multiple of SECTOR.
    void pad_to_sector();
    // Writes what is buffered, then `head` (data_start bytes) at 0.
    void finish(ByteView head);

private:
    void drain();
    files::File& file_;
    std::uint64_t pos_;
    std::uint64_t buffered_at_;  // file position of buf_'s first byte
    Bytes buf_;
};

// Writes an archive to `out_path` through `fill` (given the open output,
// positioned at `data_start`), which returns the head to put at 0. The
// file is written beside the target and renamed over it: a failure leaves
// whatever stood at `out_path` as it was.
void write_archive(const std::filesystem::path& out_path, std::uint64_t data_start,
                   const std::function<Bytes(ArchiveOut&)>& fill);

// Streams the raw DEFLATE stream of `data` to `out`; returns its length.
std::uint64_t deflate_to(ArchiveOut& out, ByteView data);

// A growable byte buffer for a whole archive. Its memory is not
// value-initialised: every byte below size() is written once (blobs and the
// zero fill between them alike), and pages above it are never touched, so
// reserving a generous upper bound costs nothing.
class Image {
public:
    explicit Image(std::size_t capacity = 0);
    std::uint8_t* data() { return data_.get(); }
    std::span<std::uint8_t> span() { return {data_.get(), size_}; }
    ByteView view() const { return {data_.get(), size_}; }
    std::size_t size() const { return size_; }
    // Room for at least `capacity` bytes; the content below size() is kept.
    void reserve(std::size_t capacity);
    void append(ByteView bytes);
    // Zero bytes up to the next multiple of `a`.
    void pad_to(std::size_t a);
    // Sets the size after bytes were written in place below capacity.
    void grow_to(std::size_t size) { size_ = size; }
    std::size_t capacity() const { return capacity_; }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Appends the raw DEFLATE stream of `data` to `out`; returns its length.
std::size_t deflate_append(Image& out, ByteView data);
// A generous upper bound of the stream deflate_append writes for n bytes.
std::uint64_t deflate_upper_bound(std::uint64_t n);
// `prefix` followed by the raw DEFLATE stream of `data`, in one buffer.
Bytes deflate_after(ByteView prefix, ByteView data);
// True when a resource's body already inflates to exactly the allocation
// its flags announce and is stored as it is.
bool resource_body_compressed(ByteView raw, std::uint32_t sysf, std::uint32_t gfxf);

// One TOC entry as the writers hand it over, in TOC order, root first.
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

// Writes the header, the TOC, the name table and the zero fill up to the
// data start into the first bytes of `image` (already that long).
void write_head(Image& image, const std::vector<ImageEntry>& entries, const NameTable& names);
// The same bytes on their own: everything before the data start.
Bytes encode_head(const std::vector<ImageEntry>& entries, const NameTable& names);

// Lays out and assembles the archive from blobs in memory: header, TOC,
// name table, blobs each on a sector boundary, zero fill to a whole sector.
// Fills in every entry's offset and blob_size from `blobs`.
Image assemble_image(std::vector<ImageEntry>& entries, const std::vector<ByteView>& blobs,
                     const NameTable& names);

// The suffix of a file name: from its last dot, when that dot is neither the
// first nor the last character; empty otherwise.
std::string_view name_suffix(std::string_view name);

// Lists a folder, not recursively. Not-found error when it does not exist,
// file-system error when it cannot be listed.
std::vector<std::filesystem::path> list_folder(const std::filesystem::path& folder);

}  // namespace qvk::rpf::detail
