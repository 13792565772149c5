// One file inside an existing archive, addressed by its inner path: lookup,
// read, and the in-place patch of a small binary entry.
//
// The patched archive is usually the user's own game archive, often over a
// gigabyte, so neither operation reads the whole file: both read the header,
// the TOC records and names they need and the entry itself with positioned
// reads. The patch writes only the entry's allocation and its TOC record,
// guarded by a journal beside the archive so that a crash mid-write is
// rolled back by the next open.

#include "archive/rpf_patch.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/rpf_deflate.hpp"
#include "archive/rpf_journal.hpp"
#include "archive/rpf_lookup.hpp"
#include "archive/rpf_toc.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"
#include "util/text.hpp"

namespace qvk::rpf {

namespace {

void pass_patch_stage(detail::PatchStage stage) {
    files::pass_stop_point({detail::PATCH_STEP, static_cast<int>(stage)});
}

}  // namespace

namespace {

constexpr std::string_view JOURNAL_MARK = ".qvk-journal";

}  // namespace

fs::path patch_journal_path(const fs::path& archive) {
    fs::path j = archive;
    j += std::string(JOURNAL_MARK);
    return j;
}

std::optional<std::string> patch_journal_target(std::string_view name) {
    if (name.size() <= JOURNAL_MARK.size() || !name.ends_with(JOURNAL_MARK)) return std::nullopt;
    return std::string(name.substr(0, name.size() - JOURNAL_MARK.size()));
}

namespace {

[[noreturn]] void not_found(std::string_view inner_path, const fs::path& archive_path) {
    throw NotFoundError(std::string(inner_path) + " not found in " +
                        detail::archive_text(archive_path));
}

}  // namespace

Bytes read_rpf_inner_file(const fs::path& archive_path, std::string_view inner_path) {
    detail::recover_from_journal(archive_path, patch_journal_path(archive_path));
    const detail::ArchiveFile file(archive_path, false);
    const detail::FileToc toc(file, files::last_component(archive_path));
    const std::optional<StoredEntry> e = detail::locate(toc, inner_path);
    if (!e) not_found(inner_path, archive_path);
    return detail::content_of(file.read_at(e->offset, detail::content_length(e->record)), e->record,
                              inner_path);
}

namespace {

// Only plain binary entries are rewritten in place: a resource or a nested
// archive has a layout of its own that a new deflated blob would break.
void refuse_unpatchable_kind(const StoredEntry& e, std::string_view inner_path) {
    const std::string low = text::to_lower(e.name);
    if (e.record.resource ||
        (e.record.stored_raw() && (low.ends_with(".rpf") || low.ends_with(".awc"))))
        throw InvalidDataError(
            std::string(inner_path) +
            ": in-place editing is only supported for binary entries (xml/meta), not for "
            "resources or nested archives.");
}

// Refuses a blob that does not fit the allocation or the record's fields,
// and an allocation that overlaps the TOC or runs past the archive's end.
void check_fits(const StoredEntry& e, const detail::FileToc& toc, std::uint64_t archive_size,
                std::size_t blob_size, std::size_t content_size, std::string_view inner_path) {
    const std::string what(inner_path);
    const std::uint64_t span = e.record.allocation();
    if (blob_size > span)
        throw InvalidDataError(what + ": new size (" + std::to_string(blob_size) +
                                   " compressed bytes) doesn't fit in the current sector (" +
                                   std::to_string(span) +
                                   ") \u2014 a full archive repack is required.",
                               ErrorFacts({}, Cause::no_room));
    if (blob_size > format::MAX_FILE_SIZE)
        throw InvalidDataError(what + ": new size (" + std::to_string(blob_size) +
                               " compressed bytes) does not fit the 24-bit size field");
    if (content_size > 0xFFFFFFFFull)
        throw InvalidDataError(what + ": new content of " + std::to_string(content_size) +
                               " bytes does not fit the 32-bit length field");
    if (e.offset < toc.header_end)
        throw InvalidDataError(what + ": the entry's data at offset " + std::to_string(e.offset) +
                               " overlaps the archive's header, TOC or name table (which end at " +
                               std::to_string(toc.header_end) + ")");
    if (e.offset > archive_size || span > archive_size - e.offset)
        throw TruncatedDataError(what + ": the entry's allocation (" + std::to_string(span) +
                                 " bytes at offset " + std::to_string(e.offset) +
                                 ") runs past the end of the " + std::to_string(archive_size) +
                                 "-byte archive");
}

// The entry's record with the new sizes; name, position, resource flag and
// EncryptionType stay as they were.
format::RecordBytes patched_record(const StoredEntry& e, std::size_t blob_size,
                                   std::size_t content_size) {
    format::FileRecord rec = e.record;
    rec.file_size = static_cast<std::uint32_t>(blob_size);
    rec.w8 = static_cast<std::uint32_t>(content_size);
    return rec.encode();
}

// Saves, durably, the bytes that the patch overwrites before anything is
// written: the allocation and the record.
std::vector<detail::SavedRange> journal_before_patch(const detail::ArchiveFile& file,
                                                     const StoredEntry& e, const fs::path& jp,
                                                     std::string_view inner_path) {
    const std::uint64_t span = e.record.allocation();
    const format::RecordBytes rec = e.record.encode();  // the 16 bytes as stored
    std::vector<detail::SavedRange> saved{{e.offset, file.read_at(e.offset, span)},
                                          {e.toc_pos, Bytes(rec.begin(), rec.end())}};
    if (saved[0].bytes.size() != span)
        throw TruncatedDataError(std::string(inner_path) +
                                 ": the archive ended while its entry was being read");
    {
        detail::ArchiveFile journal = detail::ArchiveFile::create(jp);
        journal.write_at(0, detail::journal_bytes(file.size(), saved));
        journal.sync();
    }
    detail::sync_folder_of(jp);
    pass_patch_stage(detail::PatchStage::journal_written);
    return saved;
}

// Writes the new allocation, then the record. A write that fails here
// (disk full, I/O error) puts the saved bytes back at once; if even that
// fails the journal stays for the next open.
void write_patch(detail::ArchiveFile& file, const StoredEntry& e, ByteView new_span,
                 const format::RecordBytes& new_rec, const std::vector<detail::SavedRange>& saved,
                 const fs::path& jp) {
    try {
        file.write_at(e.offset, new_span);
        pass_patch_stage(detail::PatchStage::span_written);
        file.write_at(e.toc_pos, new_rec);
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
    detail::recover_from_journal(archive_path, patch_journal_path(archive_path));
    // Opened for writing only once the lookup and every refusal have passed,
    // so that a read-only archive still gets those errors first.
    const detail::ArchiveFile reader(archive_path, false);
    const detail::FileToc toc(reader, files::last_component(archive_path));
    const std::optional<StoredEntry> e = detail::locate(toc, inner_path);
    if (!e) not_found(inner_path, archive_path);
    refuse_unpatchable_kind(*e, inner_path);
    const Bytes blob = detail::deflate(new_content);
    check_fits(*e, toc, reader.size(), blob.size(), new_content.size(), inner_path);

    detail::ArchiveFile file(archive_path, true);
    const std::uint64_t span = e->record.allocation();
    Bytes new_span(static_cast<std::size_t>(span), 0);
    std::copy(blob.begin(), blob.end(), new_span.begin());
    const format::RecordBytes new_rec = patched_record(*e, blob.size(), new_content.size());
    const fs::path jp = patch_journal_path(archive_path);
    const std::vector<detail::SavedRange> saved = journal_before_patch(file, *e, jp, inner_path);
    write_patch(file, *e, new_span, new_rec, saved, jp);
    return PatchResult{std::string(inner_path), blob.size(), span, new_content.size()};
}

}  // namespace qvk::rpf
