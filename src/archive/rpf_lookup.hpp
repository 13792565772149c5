#pragma once
// Finding one entry of an archive on disk by its inner path, reading only
// the header, the TOC records and names the search touches and the entry
// itself. Shared by the inner-file read and patch and by the writers' copy
// of stored bytes from an earlier archive. Private to src/archive.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/rpf_toc.hpp"
#include "util/bytes.hpp"
#include "util/files_io.hpp"
#include "util/text.hpp"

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

// The TOC of the archive whose header is at `base` of the file, read one
// record and one name at a time, so that the cost follows what a lookup
// touches, not the archive's size.
struct FileToc {
    const ArchiveFile& file;
    std::string arc;
    std::uint64_t base = 0;
    std::uint32_t count = 0;
    std::uint64_t ent_avail = 0;    // TOC bytes the file holds
    std::uint64_t names_pos = 0;    // absolute position of the name table
    std::uint64_t names_avail = 0;  // name-table bytes the file holds
    std::uint64_t header_end = 0;   // declared end of header, TOC and names

    FileToc(const ArchiveFile& f, std::string name, std::uint64_t at = 0);
    format::RecordBytes raw_record(std::uint64_t i) const;
    TocEntry record(std::uint64_t i) const { return decode_entry(raw_record(i)); }
    std::string name(std::uint64_t off) const;
    // Absolute position of record i.
    std::uint64_t record_pos(std::uint64_t i) const { return base + format::record_pos(i); }
};

// The parts of an inner path: "/" and "\" separate, empty parts dropped.
std::vector<std::string> split_inner_path(std::string_view inner_path);

// The file entry an inner path names in one archive (no nested archives
// entered), or nothing. `Toc` gives record(i), raw_record(i), name(off),
// record_pos(i) and base.
template <class Toc>
std::optional<LocatedEntry> locate_parts(const Toc& toc, const std::vector<std::string>& parts) {
    if (parts.empty()) return std::nullopt;
    const TocEntry root = toc.record(0);
    std::uint64_t first = root.first_child();
    std::uint64_t n = root.child_count();
    for (std::size_t pi = 0; pi < parts.size(); ++pi) {
        const bool last = pi + 1 == parts.size();
        const std::string want = text::to_lower(parts[pi]);
        bool descended = false;
        for (std::uint64_t i = first; i < first + n; ++i) {
            const format::RecordBytes raw = toc.raw_record(i);
            const TocEntry e = decode_entry(raw);
            std::string name = toc.name(e.name_offset());
            if (text::to_lower(name) != want) continue;
            if (last && !e.is_dir()) {
                LocatedEntry le;
                le.index = i;
                le.toc_pos = toc.record_pos(i);
                le.name = std::move(name);
                le.rec = raw;
                le.off = toc.base + std::uint64_t(e.file_offset()) * SECTOR;
                le.tocsize = e.file_size();
                le.is_res = e.is_resource();
                le.x8 = e.x8;
                le.xC = e.xC;
                return le;
            }
            if (!last && e.is_dir()) {
                first = e.first_child();
                n = e.child_count();
                descended = true;
                break;
            }
        }
        if (!descended) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<LocatedEntry> locate(const FileToc& toc, std::string_view inner_path);

// As locate, but the name of an archive stored raw inside (an entry of
// fileSize 0 named ".rpf") may stand as a folder of the path, at any depth:
// "models/cdimages/weapons.rpf/w_pi_x.ydr". Every position of the result is
// absolute in the file.
std::optional<LocatedEntry> locate_through_nested(const ArchiveFile& file, std::string arc,
                                                  std::string_view inner_path);

class ArchiveOut;
// Streams `n` bytes from `pos` of `from` to `out` through a fixed buffer.
// TruncatedDataError naming `label` when the file ends first.
void copy_range(const ArchiveFile& from, std::uint64_t pos, std::uint64_t n, ArchiveOut& out,
                std::string_view label);

}  // namespace qvk::rpf::detail
