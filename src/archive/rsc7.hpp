#pragma once
// RSC7 resources: the header's page flags, the page allocation they
// announce, and the rule that stores a resource body DEFLATE-compressed
// exactly once.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "util/bytes.hpp"

namespace qvk::rpf {

// (system page flags, graphics page flags) from the file's 16-byte header.
// InvalidDataError "{name}: not an RSC7 resource (signature b'...')" when
// the first four bytes are neither "RSC7" nor "7CSR"; TruncatedDataError
// for a valid signature in fewer than 16 bytes; not-found or file-system
// error of the read. Reads at most 16 bytes; writes nothing.
std::pair<std::uint32_t, std::uint32_t> read_rsc7_flags(const std::filesystem::path& path);
// The same from the file's first bytes (`head`, 16 or more); `name` is the
// file's name in the error of a file that is no RSC7 resource.
std::pair<std::uint32_t, std::uint32_t> rsc7_flags(ByteView head, std::string_view name);

namespace detail {

// Page allocation one RSC7 page-flags word announces, in bytes (64-bit: a
// word can claim about 95 GB).
std::uint64_t res_virtual_size(std::uint32_t flags);
// True when a resource's body already inflates to exactly the allocation
// its flags announce and is stored as it is.
bool resource_body_compressed(ByteView raw, std::uint32_t sysf, std::uint32_t gfxf);
// The blob an archive stores for a resource file: `raw` unchanged when its
// body already inflates to exactly the flagged allocation, otherwise the
// 16-byte header followed by the body deflated once. A blob that would be
// longer than `limit` bytes comes back longer than that, its deflating
// stopped early as deflate_after_within stops it.
Bytes resource_blob(ByteView raw, std::uint32_t sysf, std::uint32_t gfxf,
                    std::uint64_t limit = UINT64_MAX - 1);
// Bytes as a bytes literal (b'...'), the way resource signatures are shown
// in messages.
std::string bytes_repr(ByteView b);

}  // namespace detail

}  // namespace qvk::rpf
