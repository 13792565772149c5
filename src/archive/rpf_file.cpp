// Positioned reads and writes of an archive file.

#include "archive/rpf_file.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include "archive/rpf_archive_out.hpp"
#include "util/error.hpp"

namespace qvk::rpf::detail {

// size_ is taken once at opening; every read clamps to it, so bytes added to the file afterwards
// stay unseen.
ArchiveFile::ArchiveFile(const std::filesystem::path& p, bool writable)
    : file_(p, writable ? files::File::Mode::read_write : files::File::Mode::read),
      size_(file_.size()) {}

// A created file starts at size 0, and write_at grows size_ as bytes are placed.
ArchiveFile::ArchiveFile(files::File f) : file_(std::move(f)), size_(0) {}

ArchiveFile ArchiveFile::create(const std::filesystem::path& p) {
    return ArchiveFile(files::File(p, files::File::Mode::create));
}

Bytes ArchiveFile::read_at(std::uint64_t pos, std::uint64_t n) const {
    if (pos >= size_) return {};
    // For example, size_ 1000, pos 900 and n 500 allocate 100 bytes, then shrink the buffer if the
    // read returns fewer.
    n = std::min(n, size_ - pos);
    Bytes out(static_cast<std::size_t>(n));
    out.resize(file_.read_at(pos, out.data(), out.size()));  // shorter: shrunk under us
    return out;
}

std::size_t ArchiveFile::read_into(std::uint64_t pos, std::uint8_t* into, std::size_t n) const {
    if (pos >= size_) return 0;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - pos));
    return file_.read_at(pos, into, n);
}

void ArchiveFile::write_at(std::uint64_t pos, ByteView data) {
    file_.write_at(pos, data.data(), data.size());
    // size_ only grows: with size 1000, writing 16 bytes at 0 keeps 1000, while writing them at
    // 1000 makes 1016.
    size_ = std::max<std::uint64_t>(size_, pos + data.size());
}

void ArchiveFile::sync() { file_.flush(); }

void copy_range(const ArchiveFile& from, std::uint64_t pos, std::uint64_t n, ArchiveOut& out,
                std::string_view label) {
    constexpr std::uint64_t CHUNK = std::uint64_t{1} << 20;
    // Comparing n against size - pos avoids the wrap that pos + n could cause. For example, pos
    // 100 and n 50 in a 120-byte file throw because 50 > 20.
    if (pos > from.size() || n > from.size() - pos)
        throw TruncatedDataError(std::string(label) + ": " + std::to_string(n) +
                                 " stored bytes at offset " + std::to_string(pos) +
                                 " run past the end of the file");
    // Read straight into the output's buffer: the bytes are copied once,
    // by the read.
    for (std::uint64_t done = 0; done < n;) {
        const std::span<std::uint8_t> room =
            out.room(static_cast<std::size_t>(std::min(CHUNK, n - done)));
        const std::size_t got = from.read_into(pos + done, room.data(), room.size());
        // A read of 0 bytes means the file ended early; without this check the loop would never
        // end.
        if (got == 0)
            throw TruncatedDataError(std::string(label) + ": the file ended while " +
                                     std::to_string(n) + " stored bytes were copied");
        out.took(got);
        done += got;
    }
}

}  // namespace qvk::rpf::detail
