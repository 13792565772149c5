#pragma once
// An archive file read and written at explicit positions, for every part
// that reads an archive piece by piece rather than whole. Private to
// src/archive.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/bytes.hpp"
#include "util/files_io.hpp"

namespace qvk::rpf::detail {

// An archive file read and written at explicit positions; size() is the
// size when opened, grown by writes.
class ArchiveFile {
public:
    ArchiveFile(const std::filesystem::path& p, bool writable);
    static ArchiveFile create(const std::filesystem::path& p);

    std::uint64_t size() const { return size_; }
    // Up to `n` bytes at `pos`, fewer where the file ends.
    Bytes read_at(std::uint64_t pos, std::uint64_t n) const;
    // Up to `n` bytes at `pos` into `into`; returns how many, fewer where
    // the file ends.
    std::size_t read_into(std::uint64_t pos, std::uint8_t* into, std::size_t n) const;
    void write_at(std::uint64_t pos, ByteView data);
    void sync();

private:
    explicit ArchiveFile(files::File f);
    files::File file_;
    std::uint64_t size_ = 0;
};

// The earlier archive stored copies are read from, kept open across
// entries: they come in runs from one archive or two.
struct CopySource {
    std::filesystem::path path;
    std::optional<ArchiveFile> file;

    // `p` open for reading; the errors of opening it.
    const ArchiveFile& open(const std::filesystem::path& p) {
        if (!file || path != p) {
            file.reset();
            file.emplace(p, false);
            path = p;
        }
        return *file;
    }
};

class ArchiveOut;
// Streams `n` bytes from `pos` of `from` to `out` through a fixed buffer.
// TruncatedDataError naming `label` when the file ends first.
void copy_range(const ArchiveFile& from, std::uint64_t pos, std::uint64_t n, ArchiveOut& out,
                std::string_view label);

}  // namespace qvk::rpf::detail
