// One file inside an existing archive, addressed by its inner path: lookup,
// read, and the in-place patch of a small binary entry.
//
// The patched archive is usually the user's own game archive, often over a
// gigabyte, so neither operation reads the whole file: both read the header,
// the TOC records and names they need and the entry itself with positioned
// reads. The patch writes only the entry's allocation and its TOC record,
// guarded by a journal beside the archive so that a crash mid-write is
// rolled back by the next open.

#include <zlib.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "archive/rpf.hpp"
#include "archive/rpf_lookup.hpp"
#include "archive/rpf_toc.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"
#include "util/text.hpp"

namespace qvk::rpf {

namespace detail {
void (*patch_fault_hook)(PatchStage) = nullptr;

fs::path journal_path(const fs::path& archive) {
    fs::path j = archive;
    j += ".qvk-journal";
    return j;
}
}  // namespace detail

namespace {

// Makes a created or removed directory entry durable; best effort.
void sync_folder_of(const fs::path& p) { files::flush_folder_entries(p.parent_path()); }

// ---- journal ----
//
// Layout, little-endian: "QVKJRNL1", u64 length of the whole journal, u64
// length of the archive, u32 number of ranges, then per range u64 position,
// u64 length and the saved bytes; last a u32 CRC-32 of everything before
// it. A journal that is shorter, longer or fails its checksum was cut off
// while it was written, before the archive was touched.

constexpr char kJournalMagic[8] = {'Q', 'V', 'K', 'J', 'R', 'N', 'L', '1'};

struct SavedRange {
    std::uint64_t pos;
    Bytes bytes;
};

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

Bytes journal_bytes(std::uint64_t archive_size, const std::vector<SavedRange>& ranges) {
    Bytes j(kJournalMagic, kJournalMagic + 8);
    append_u64(j, 0);  // own length, filled in below
    append_u64(j, archive_size);
    append_u32(j, static_cast<std::uint32_t>(ranges.size()));
    for (const SavedRange& r : ranges) {
        append_u64(j, r.pos);
        append_u64(j, r.bytes.size());
        append(j, r.bytes);
    }
    const std::uint64_t total = j.size() + 4;
    for (int k = 0; k < 8; ++k) j[8 + k] = static_cast<std::uint8_t>(total >> (8 * k));
    append_u32(j, crc_of(j));
    return j;
}

// The saved ranges of a complete journal for an archive of `archive_size`
// bytes; nothing when the journal is incomplete or damaged.
std::optional<std::vector<SavedRange>> parse_journal(ByteView j, std::uint64_t archive_size,
                                                     std::uint64_t& recorded_size) {
    try {
        if (j.size() < 32 || std::memcmp(j.data(), kJournalMagic, 8) != 0) return std::nullopt;
        if (read_u64(j, 8) != j.size()) return std::nullopt;
        if (read_u32(j, j.size() - 4) != crc_of(j.first(j.size() - 4))) return std::nullopt;
        recorded_size = read_u64(j, 16);
        const std::uint32_t n = read_u32(j, 24);
        std::vector<SavedRange> ranges;
        std::size_t at = 28;
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint64_t pos = read_u64(j, at);
            const std::uint64_t len = read_u64(j, at + 8);
            at += 16;
            if (at > j.size() - 4 || len > j.size() - 4 - at) return std::nullopt;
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

void remove_journal(const fs::path& jp) {
    std::error_code ec;
    fs::remove(jp, ec);
    if (ec) files::raise(jp, ec);
    sync_folder_of(jp);
}

void write_back(detail::ArchiveFile& archive, const std::vector<SavedRange>& ranges) {
    for (const SavedRange& r : ranges) archive.write_at(r.pos, r.bytes);
    archive.sync();
}

// Finishes what an interrupted patch left: a complete journal is written
// back into the archive, an incomplete one (the archive was not touched
// yet) is discarded.
void recover_from_journal(const fs::path& archive_path) {
    const fs::path jp = detail::journal_path(archive_path);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(jp, ec))) return;
    const Bytes j = files::read_file(jp);
    detail::ArchiveFile archive(archive_path, true);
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

[[noreturn]] void not_found(std::string_view inner_path, const fs::path& archive_path) {
    throw NotFoundError(std::string(inner_path) + " not found in " +
                        files::path_text(archive_path));
}

}  // namespace

namespace {
// The header, TOC records and names of an archive image in memory.
struct MemoryToc {
    detail::TocView toc;
    std::string arc;
    detail::TocEntry record(std::uint64_t i) const { return detail::toc_entry(toc.ent, i, arc); }
    std::array<std::uint8_t, 16> raw_record(std::uint64_t i) const {
        record(i);
        std::array<std::uint8_t, 16> r{};
        std::memcpy(r.data(), toc.ent.data() + i * 16, 16);
        return r;
    }
    std::string name(std::uint64_t off) const { return detail::entry_name(toc.names, off, arc); }
    static constexpr std::uint64_t base = 0;
    std::uint64_t record_pos(std::uint64_t i) const { return 16 + 16 * i; }
};

}  // namespace

namespace detail {

std::optional<LocatedEntry> rpf_locate(ByteView data, std::string_view inner_path,
                                       std::string_view name, std::uint64_t filesize) {
    MemoryToc toc{read_toc(data, 0, name, filesize), std::string(name)};
    return locate_parts(toc, split_inner_path(inner_path));
}

}  // namespace detail

Bytes read_rpf_inner_file(const fs::path& archive_path, std::string_view inner_path) {
    recover_from_journal(archive_path);
    const detail::ArchiveFile file(archive_path, false);
    const detail::FileToc toc(file, files::last_component(archive_path));
    const std::optional<detail::LocatedEntry> le = detail::locate(toc, inner_path);
    if (!le) not_found(inner_path, archive_path);
    if (le->tocsize == 0) return file.read_at(le->off, le->x8);
    const Bytes blob = file.read_at(le->off, le->tocsize);
    if (le->is_res) {
        const std::size_t h = std::min<std::size_t>(16, blob.size());
        Bytes out(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(h));
        const Bytes body =
            detail::inflate_limited(ByteView(blob).subspan(h), MAX_INFLATED_ENTRY, inner_path);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
    return detail::inflate_limited(blob, MAX_INFLATED_ENTRY, inner_path);
}

PatchResult patch_rpf_inner_file(const fs::path& archive_path, std::string_view inner_path,
                                 ByteView new_content) {
    recover_from_journal(archive_path);
    // Opened for writing only once the lookup and every refusal have passed,
    // so that a read-only archive still gets those errors first.
    const detail::ArchiveFile reader(archive_path, false);
    const detail::FileToc toc(reader, files::last_component(archive_path));
    const std::optional<detail::LocatedEntry> le = detail::locate(toc, inner_path);
    if (!le) not_found(inner_path, archive_path);

    const bool stored_raw = le->tocsize == 0;
    const std::string low = text::to_lower(le->name);
    const auto ends_with = [&](std::string_view suf) {
        return low.size() >= suf.size() &&
               low.compare(low.size() - suf.size(), suf.size(), suf) == 0;
    };
    if (le->is_res || (stored_raw && (ends_with(".rpf") || ends_with(".awc"))))
        throw InvalidDataError(
            std::string(inner_path) +
            ": in-place editing is only supported for binary entries (xml/meta), not for "
            "resources or nested archives.");

    const Bytes blob = detail::deflate(new_content);
    const std::uint64_t span = detail::align(stored_raw ? le->x8 : le->tocsize, SECTOR);
    if (blob.size() > span)
        throw InvalidDataError(
            std::string(inner_path) + ": new size (" + std::to_string(blob.size()) +
            " compressed bytes) doesn't fit in the current sector (" + std::to_string(span) +
            ") \u2014 a full archive repack is required.");
    if (blob.size() > 0xFFFFFF)
        throw InvalidDataError(std::string(inner_path) + ": new size (" +
                               std::to_string(blob.size()) +
                               " compressed bytes) does not fit the 24-bit size field");
    if (new_content.size() > 0xFFFFFFFFull)
        throw InvalidDataError(std::string(inner_path) + ": new content of " +
                               std::to_string(new_content.size()) +
                               " bytes does not fit the 32-bit length field");
    if (le->off < toc.header_end)
        throw InvalidDataError(std::string(inner_path) + ": the entry's data at offset " +
                               std::to_string(le->off) +
                               " overlaps the archive's header, TOC or name table (which end at " +
                               std::to_string(toc.header_end) + ")");
    if (le->off > reader.size() || span > reader.size() - le->off)
        throw TruncatedDataError(std::string(inner_path) + ": the entry's allocation (" +
                                 std::to_string(span) + " bytes at offset " +
                                 std::to_string(le->off) + ") runs past the end of the " +
                                 std::to_string(reader.size()) + "-byte archive");
    detail::ArchiveFile file(archive_path, true);

    // New images of both ranges.
    Bytes new_span(static_cast<std::size_t>(span), 0);
    std::copy(blob.begin(), blob.end(), new_span.begin());
    std::array<std::uint8_t, 16> new_rec = le->rec;
    put_u24(new_rec, 2, static_cast<std::uint32_t>(blob.size()));
    put_u32(new_rec, 8, static_cast<std::uint32_t>(new_content.size()));

    // Save what will be overwritten, durably, before touching the archive.
    std::vector<SavedRange> saved{{le->off, file.read_at(le->off, span)},
                                  {le->toc_pos, Bytes(le->rec.begin(), le->rec.end())}};
    if (saved[0].bytes.size() != span)
        throw TruncatedDataError(std::string(inner_path) +
                                 ": the archive ended while its entry was being read");
    const fs::path jp = detail::journal_path(archive_path);
    {
        detail::ArchiveFile journal = detail::ArchiveFile::create(jp);
        journal.write_at(0, journal_bytes(file.size(), saved));
        journal.sync();
    }
    sync_folder_of(jp);
    if (detail::patch_fault_hook) detail::patch_fault_hook(detail::PatchStage::journal_written);

    try {
        file.write_at(le->off, new_span);
        if (detail::patch_fault_hook) detail::patch_fault_hook(detail::PatchStage::span_written);
        file.write_at(le->toc_pos, new_rec);
        file.sync();
    } catch (const Error&) {
        // A write that failed here (disk full, I/O error): put the saved
        // bytes back now; if even that fails the journal stays for the next
        // open.
        try {
            write_back(file, saved);
            remove_journal(jp);
        } catch (const Error&) {
        }
        throw;
    }
    remove_journal(jp);

    return PatchResult{std::string(inner_path), blob.size(), span, new_content.size()};
}

}  // namespace qvk::rpf
