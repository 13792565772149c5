#pragma once
// Shared by the two archive writers: the name table and the in-memory image
// of a whole archive. Private to src/archive.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"

namespace qvk::rpf::detail {

// `prefix` followed by the raw DEFLATE stream of `data`, in one buffer.
Bytes deflate_after(ByteView prefix, ByteView data);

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
    ByteView blob;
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

// A whole archive in memory. The buffer is not value-initialised first:
// every byte is written once, blobs and the zero fill between them alike.
class Image {
public:
    explicit Image(std::size_t size) : data_(new std::uint8_t[size]), size_(size) {}
    std::uint8_t* data() { return data_.get(); }
    std::span<std::uint8_t> span() { return {data_.get(), size_}; }
    ByteView view() const { return {data_.get(), size_}; }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_;
};

// Lays out and assembles the archive: header, TOC, name table, blobs each on
// a sector boundary, zero fill to a whole sector. Invalid-data error for an
// offset or length its field cannot hold; nothing is cut to width.
Image assemble_image(const std::vector<ImageEntry>& entries, const NameTable& names);

// The suffix of a file name: from its last dot, when that dot is neither the
// first nor the last character; empty otherwise.
std::string_view name_suffix(std::string_view name);

// Lists a folder, not recursively. Not-found error when it does not exist,
// file-system error when it cannot be listed.
std::vector<std::filesystem::path> list_folder(const std::filesystem::path& folder);

}  // namespace qvk::rpf::detail
