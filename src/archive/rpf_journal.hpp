#pragma once
// The journal that makes an in-place patch all-or-nothing: the bytes a
// patch will overwrite, saved and flushed beside the archive before it is
// touched, written back by the next open when a patch was cut off. Private
// to src/archive.
//
// Layout, little-endian: "QVKJRNL1", u64 length of the whole journal, u64
// length of the archive, u32 number of ranges, then per range u64 position,
// u64 length and the saved bytes; last a u32 CRC-32 of everything before
// it. A journal that is shorter, longer or fails its checksum was cut off
// while it was written, before the archive was touched.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "archive/rpf_file.hpp"
#include "util/bytes.hpp"
#include "util/files_io.hpp"

namespace qvk::rpf::detail {

struct SavedRange {
    std::uint64_t pos;
    Bytes bytes;
};

// The journal's bytes for an archive of `archive_size` bytes.
Bytes journal_bytes(std::uint64_t archive_size, const std::vector<SavedRange>& ranges);
// Removes the journal and makes that durable; FileSystemError when it stays.
void remove_journal(const std::filesystem::path& jp);
// Puts the saved bytes back into the archive and flushes it.
void write_back(ArchiveFile& archive, const std::vector<SavedRange>& ranges);
// Finishes what an interrupted patch left in `journal`, when it is there: a
// complete journal is written back into the archive, an incomplete one (the
// archive was not touched yet) is discarded. InvalidDataError, leaving the journal, when it was
// made for an archive of another length.
void recover_from_journal(const std::filesystem::path& archive_path,
                          const std::filesystem::path& journal);
// Makes a created or removed directory entry durable; best effort.
void sync_folder_of(const std::filesystem::path& p);

// The stop points of the in-place write of a patch on the test seam. A
// hook that throws something other than a qvk::Error simulates a crash
// there: the patch does no cleanup and the journal stays for the next open
// to roll back. A qvk::Error thrown at span_written stands for a failed
// write, which the patch undoes at once.
enum class PatchStage {
    journal_written,  // journal flushed, archive not touched yet
    span_written,     // entry allocation rewritten, TOC record not yet
};
inline constexpr std::string_view PATCH_STEP = "archive patch";
// A test seam `stop` hook told of a patch's stages alone.
template <class Hook>
std::function<void(files::StopPoint)> on_patch_stage(Hook hook) {
    return files::stop_hook_for<PatchStage>(PATCH_STEP, hook);
}

}  // namespace qvk::rpf::detail
