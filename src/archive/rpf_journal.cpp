// The patch journal: its format, and the recovery of an interrupted patch.

#include "archive/rpf_journal.hpp"

#include <zlib.h>

#include <cstring>
#include <optional>
#include <string>

#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"

namespace qvk::rpf::detail {

namespace fs = std::filesystem;

void sync_folder_of(const std::filesystem::path& p) {
    files::flush_folder_entries(p.parent_path());
}

namespace {

// A journal: the magic, its own length (u64), the archive's size when it
// was written (u64), the count of ranges (u32); per range its position
// (u64), its length (u64) and the saved bytes; last the CRC-32 of all
// before it (u32).
constexpr char JOURNAL_MAGIC[8] = {'Q', 'V', 'K', 'J', 'R', 'N', 'L', '1'};
constexpr std::size_t LENGTH_AT = 8;
constexpr std::size_t ARCHIVE_SIZE_AT = 16;
constexpr std::size_t COUNT_AT = 24;
constexpr std::size_t RANGES_AT = 28;
constexpr std::size_t RANGE_HEADER_SIZE = 16;
constexpr std::size_t CRC_SIZE = 4;

void append_u64(Bytes& out, std::uint64_t v) {
    append_u32(out, static_cast<std::uint32_t>(v));
    append_u32(out, static_cast<std::uint32_t>(v >> 32));
}
std::uint64_t read_u64(ByteView d, std::size_t at) {
    return std::uint64_t(read_u32(d, at)) | (std::uint64_t(read_u32(d, at + 4)) << 32);
}

std::uint32_t crc_of(ByteView d) {
    return static_cast<std::uint32_t>(::crc32_z(0, d.data(), d.size()));
}

// The saved ranges of a complete journal for an archive of `archive_size`
// bytes; nothing when the journal is incomplete or damaged.
std::optional<std::vector<SavedRange>> parse_journal(ByteView j, std::uint64_t archive_size,
                                                     std::uint64_t& recorded_size) {
    try {
        if (j.size() < RANGES_AT + CRC_SIZE ||
            std::memcmp(j.data(), JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) != 0)
            return std::nullopt;
        if (read_u64(j, LENGTH_AT) != j.size()) return std::nullopt;
        const std::size_t crc_at = j.size() - CRC_SIZE;
        if (read_u32(j, crc_at) != crc_of(j.first(crc_at))) return std::nullopt;
        recorded_size = read_u64(j, ARCHIVE_SIZE_AT);
        const std::uint32_t n = read_u32(j, COUNT_AT);
        std::vector<SavedRange> ranges;
        std::size_t at = RANGES_AT;
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint64_t pos = read_u64(j, at);
            const std::uint64_t len = read_u64(j, at + 8);
            at += RANGE_HEADER_SIZE;
            if (at > crc_at || len > crc_at - at) return std::nullopt;
            if (recorded_size == archive_size && (pos > archive_size || len > archive_size - pos))
                return std::nullopt;
            ranges.push_back({pos, Bytes(j.begin() + static_cast<std::ptrdiff_t>(at),
                                         j.begin() + static_cast<std::ptrdiff_t>(at + len))});
            at += len;
        }
        if (at != j.size() - 4) return std::nullopt;
        return ranges;
    } catch (const TruncatedDataError&) {
        return std::nullopt;
    }
}

}  // namespace

Bytes journal_bytes(std::uint64_t archive_size, const std::vector<SavedRange>& ranges) {
    Bytes j(JOURNAL_MAGIC, JOURNAL_MAGIC + sizeof JOURNAL_MAGIC);
    append_u64(j, 0);  // own length, filled in below
    append_u64(j, archive_size);
    append_u32(j, static_cast<std::uint32_t>(ranges.size()));
    for (const SavedRange& r : ranges) {
        append_u64(j, r.pos);
        append_u64(j, r.bytes.size());
        append(j, r.bytes);
    }
    const std::uint64_t total = j.size() + CRC_SIZE;
    for (int k = 0; k < 8; ++k) j[LENGTH_AT + k] = static_cast<std::uint8_t>(total >> (8 * k));
    append_u32(j, crc_of(j));
    return j;
}

void remove_journal(const std::filesystem::path& jp) {
    files::remove_file(jp);
    sync_folder_of(jp);
}

void write_back(ArchiveFile& archive, const std::vector<SavedRange>& ranges) {
    for (const SavedRange& r : ranges) archive.write_at(r.pos, r.bytes);
    archive.sync();
}

// Finishes what an interrupted patch left: a complete journal is written
// back into the archive, an incomplete one (the archive was not touched
// yet) is discarded.
void recover_from_journal(const std::filesystem::path& archive_path,
                          const std::filesystem::path& jp) {
    if (!files::entry_exists(jp)) return;
    const Bytes j = files::read_file(jp);
    ArchiveFile archive(archive_path, true);
    std::uint64_t recorded = 0;
    const std::optional<std::vector<SavedRange>> ranges =
        parse_journal(j, archive.size(), recorded);
    if (!ranges) {
        remove_journal(jp);
        return;
    }
    if (recorded != archive.size())
        throw InvalidDataError(
            files::path_text(jp) + ": journal of an interrupted edit was made for an archive of " +
            std::to_string(recorded) + " bytes, but " + files::path_text(archive_path) + " has " +
            std::to_string(archive.size()) + " bytes; it was left in place");
    write_back(archive, *ranges);
    remove_journal(jp);
}

}  // namespace qvk::rpf::detail
