#pragma once
// One small file inside an existing archive, addressed by its inner path:
// its read, and its patch in place.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace qvk::rpf {

namespace fs = std::filesystem;

// The content of the file entry `inner_path` names ("/" or "\\" separated,
// empty parts ignored, compared lower-cased; nested archives are not
// entered): a raw entry's bytes, a resource's header and inflated body, or a
// binary entry inflated. NotFoundError "{inner_path} not found in
// {archive_path}" when nothing matches; the header and name errors of
// read_rpf_tree; InvalidDataError past MAX_INFLATED_ENTRY;
// DecompressionError. Reads only the records and names the lookup touches
// and the entry. Finishes or discards an interrupted patch first (see
// patch_journal_path), the only write it may make.
Bytes read_rpf_inner_file(const fs::path& archive_path, std::string_view inner_path);

struct PatchResult {
    std::string inner_path;
    std::uint64_t on_disk = 0;
    std::uint64_t sector_span = 0;
    std::uint64_t uncompressed = 0;
};
// Rewrites the binary entry `inner_path` names with `new_content` deflated,
// in its own sector allocation; only that allocation and the entry's
// fileSize and FileUncompressedSize change. Returns the new stored length,
// the allocation rewritten and the content's length.
// Errors, each before anything is written: NotFoundError as the reader;
// InvalidDataError "{inner_path}: in-place editing is only supported for
// binary entries (xml/meta), ..." for a resource or a raw ".rpf"/".awc";
// InvalidDataError "... doesn't fit in the current sector ..." when the
// new blob is longer than the allocation; InvalidDataError past the 24-bit
// fileSize or the 32-bit length, or for an allocation over the header;
// TruncatedDataError for an allocation past the end of the file.
// Atomicity: the bytes to be overwritten are saved in a flushed journal
// beside the archive first; a failed write is undone at once, and a crash
// is rolled back by the next read or patch of the archive.
PatchResult patch_rpf_inner_file(const fs::path& archive_path, std::string_view inner_path,
                                 ByteView new_content);

// The journal that makes an in-place patch all-or-nothing: it sits beside
// the archive (the archive's name plus ".qvk-journal") while the patch
// writes, and the next read or patch of that archive rolls an interrupted
// patch back from it. An archive with a journal beside it is mid-edit.
fs::path patch_journal_path(const fs::path& archive);
// The archive's name a journal's file name `name` stands for; none for a
// name no journal has.
std::optional<std::string> patch_journal_target(std::string_view name);

}  // namespace qvk::rpf
