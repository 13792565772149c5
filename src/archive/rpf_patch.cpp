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
#include "archive/rpf_journal.hpp"
#include "archive/rpf_lookup.hpp"
#include "archive/rpf_toc.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"
#include "util/text.hpp"

namespace qvk::rpf {

namespace detail {
void (*patch_fault_hook)(PatchStage) = nullptr;
}  // namespace detail

fs::path patch_journal_path(const fs::path& archive) {
    fs::path j = archive;
    j += ".qvk-journal";
    return j;
}

namespace {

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
        std::memcpy(r.data(), toc.ent.data() + i * format::RECORD_SIZE, format::RECORD_SIZE);
        return r;
    }
    std::string name(std::uint64_t off) const { return detail::entry_name(toc.names, off, arc); }
    static constexpr std::uint64_t base = 0;
    std::uint64_t record_pos(std::uint64_t i) const { return format::record_pos(i); }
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
    detail::recover_from_journal(archive_path);
    const detail::ArchiveFile file(archive_path, false);
    const detail::FileToc toc(file, files::last_component(archive_path));
    const std::optional<detail::LocatedEntry> le = detail::locate(toc, inner_path);
    if (!le) not_found(inner_path, archive_path);
    const detail::TocEntry e = detail::decode_entry(le->rec);
    return detail::content_of(file.read_at(le->off, detail::stored_length(e)), e, inner_path);
}

PatchResult patch_rpf_inner_file(const fs::path& archive_path, std::string_view inner_path,
                                 ByteView new_content) {
    detail::recover_from_journal(archive_path);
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
    if (blob.size() > format::MAX_FILE_SIZE)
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
    // Name, position, resource flag and EncryptionType stay as they were.
    format::FileRecord rec = format::FileRecord::from(detail::decode_entry(le->rec));
    rec.file_size = static_cast<std::uint32_t>(blob.size());
    rec.w8 = static_cast<std::uint32_t>(new_content.size());
    const format::RecordBytes new_rec = rec.record().encode();

    // Save what will be overwritten, durably, before touching the archive.
    std::vector<detail::SavedRange> saved{{le->off, file.read_at(le->off, span)},
                                  {le->toc_pos, Bytes(le->rec.begin(), le->rec.end())}};
    if (saved[0].bytes.size() != span)
        throw TruncatedDataError(std::string(inner_path) +
                                 ": the archive ended while its entry was being read");
    const fs::path jp = patch_journal_path(archive_path);
    {
        detail::ArchiveFile journal = detail::ArchiveFile::create(jp);
        journal.write_at(0, detail::journal_bytes(file.size(), saved));
        journal.sync();
    }
    detail::sync_folder_of(jp);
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
            detail::write_back(file, saved);
            detail::remove_journal(jp);
        } catch (const Error&) {
        }
        throw;
    }
    detail::remove_journal(jp);

    return PatchResult{std::string(inner_path), blob.size(), span, new_content.size()};
}

}  // namespace qvk::rpf
