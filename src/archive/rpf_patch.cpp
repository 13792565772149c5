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

// The header, TOC records and names of an archive image in memory.
struct MemoryToc {
    detail::TocView toc;
    std::string arc;
    detail::TocEntry record(std::uint64_t i) const { return detail::toc_entry(toc.ent, i, arc); }
    format::RecordBytes raw_record(std::uint64_t i) const {
        record(i);
        format::RecordBytes r{};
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

namespace {

// Only plain binary entries are rewritten in place: a resource or a nested
// archive has a layout of its own that a new deflated blob would break.
void refuse_unpatchable_kind(const detail::LocatedEntry& le, std::string_view inner_path) {
    const bool stored_raw = le.tocsize == 0;
    const std::string low = text::to_lower(le.name);
    if (le.is_res || (stored_raw && (low.ends_with(".rpf") || low.ends_with(".awc"))))
        throw InvalidDataError(
            std::string(inner_path) +
            ": in-place editing is only supported for binary entries (xml/meta), not for "
            "resources or nested archives.");
}

// The entry's allocation, the bytes the new blob may fill.
std::uint64_t allocation_of(const detail::LocatedEntry& le) {
    return detail::align(le.tocsize == 0 ? le.x8 : le.tocsize, SECTOR);
}

// Refuses a blob that does not fit the allocation or the record's fields,
// and an allocation that overlaps the TOC or runs past the archive's end.
void check_fits(const detail::LocatedEntry& le, const detail::FileToc& toc,
                std::uint64_t archive_size, std::size_t blob_size, std::size_t content_size,
                std::string_view inner_path) {
    const std::string what(inner_path);
    const std::uint64_t span = allocation_of(le);
    if (blob_size > span)
        throw InvalidDataError(what + ": new size (" + std::to_string(blob_size) +
                               " compressed bytes) doesn't fit in the current sector (" +
                               std::to_string(span) +
                               ") \u2014 a full archive repack is required.");
    if (blob_size > format::MAX_FILE_SIZE)
        throw InvalidDataError(what + ": new size (" + std::to_string(blob_size) +
                               " compressed bytes) does not fit the 24-bit size field");
    if (content_size > 0xFFFFFFFFull)
        throw InvalidDataError(what + ": new content of " + std::to_string(content_size) +
                               " bytes does not fit the 32-bit length field");
    if (le.off < toc.header_end)
        throw InvalidDataError(what + ": the entry's data at offset " + std::to_string(le.off) +
                               " overlaps the archive's header, TOC or name table (which end at " +
                               std::to_string(toc.header_end) + ")");
    if (le.off > archive_size || span > archive_size - le.off)
        throw TruncatedDataError(what + ": the entry's allocation (" + std::to_string(span) +
                                 " bytes at offset " + std::to_string(le.off) +
                                 ") runs past the end of the " + std::to_string(archive_size) +
                                 "-byte archive");
}

// The entry's record with the new sizes; name, position, resource flag and
// EncryptionType stay as they were.
format::RecordBytes patched_record(const detail::LocatedEntry& le, std::size_t blob_size,
                                   std::size_t content_size) {
    format::FileRecord rec = format::FileRecord::from(detail::decode_entry(le.rec));
    rec.file_size = static_cast<std::uint32_t>(blob_size);
    rec.w8 = static_cast<std::uint32_t>(content_size);
    return rec.record().encode();
}

// Saves, durably, the bytes that the patch overwrites before anything is
// written: the allocation and the record.
std::vector<detail::SavedRange> journal_before_patch(const detail::ArchiveFile& file,
                                                     const detail::LocatedEntry& le,
                                                     const fs::path& jp,
                                                     std::string_view inner_path) {
    const std::uint64_t span = allocation_of(le);
    std::vector<detail::SavedRange> saved{{le.off, file.read_at(le.off, span)},
                                          {le.toc_pos, Bytes(le.rec.begin(), le.rec.end())}};
    if (saved[0].bytes.size() != span)
        throw TruncatedDataError(std::string(inner_path) +
                                 ": the archive ended while its entry was being read");
    {
        detail::ArchiveFile journal = detail::ArchiveFile::create(jp);
        journal.write_at(0, detail::journal_bytes(file.size(), saved));
        journal.sync();
    }
    detail::sync_folder_of(jp);
    if (detail::patch_fault_hook) detail::patch_fault_hook(detail::PatchStage::journal_written);
    return saved;
}

// Writes the new allocation, then the record. A write that fails here
// (disk full, I/O error) puts the saved bytes back at once; if even that
// fails the journal stays for the next open.
void write_patch(detail::ArchiveFile& file, const detail::LocatedEntry& le, ByteView new_span,
                 const format::RecordBytes& new_rec, const std::vector<detail::SavedRange>& saved,
                 const fs::path& jp) {
    try {
        file.write_at(le.off, new_span);
        if (detail::patch_fault_hook) detail::patch_fault_hook(detail::PatchStage::span_written);
        file.write_at(le.toc_pos, new_rec);
        file.sync();
    } catch (const Error&) {
        try {
            detail::write_back(file, saved);
            detail::remove_journal(jp);
        } catch (const Error&) {
        }
        throw;
    }
    detail::remove_journal(jp);
}

}  // namespace

PatchResult patch_rpf_inner_file(const fs::path& archive_path, std::string_view inner_path,
                                 ByteView new_content) {
    detail::recover_from_journal(archive_path);
    // Opened for writing only once the lookup and every refusal have passed,
    // so that a read-only archive still gets those errors first.
    const detail::ArchiveFile reader(archive_path, false);
    const detail::FileToc toc(reader, files::last_component(archive_path));
    const std::optional<detail::LocatedEntry> le = detail::locate(toc, inner_path);
    if (!le) not_found(inner_path, archive_path);
    refuse_unpatchable_kind(*le, inner_path);
    const Bytes blob = detail::deflate(new_content);
    check_fits(*le, toc, reader.size(), blob.size(), new_content.size(), inner_path);

    detail::ArchiveFile file(archive_path, true);
    const std::uint64_t span = allocation_of(*le);
    Bytes new_span(static_cast<std::size_t>(span), 0);
    std::copy(blob.begin(), blob.end(), new_span.begin());
    const format::RecordBytes new_rec = patched_record(*le, blob.size(), new_content.size());
    const fs::path jp = patch_journal_path(archive_path);
    const std::vector<detail::SavedRange> saved = journal_before_patch(file, *le, jp, inner_path);
    write_patch(file, *le, new_span, new_rec, saved, jp);
    return PatchResult{std::string(inner_path), blob.size(), span, new_content.size()};
}

}  // namespace qvk::rpf
