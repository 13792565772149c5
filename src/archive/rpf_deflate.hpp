#pragma once
// Raw DEFLATE as the archives hold it (window bits -15, no zlib or gzip
// header), compressed at level 9 with the default memory level and
// strategy, and the CRC-32 the writers check copied bytes with. Every
// stream is zlib's.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace qvk::rpf {

// Entries read from an archive are never inflated beyond this: a small
// crafted entry must not exhaust memory. Sound archives never come close.
inline constexpr std::uint64_t MAX_INFLATED_ENTRY = 256ull * 1024 * 1024;
// One call of read_rpf_tree or read_rpf inflates at most this much in all
// (paths of the tree listing count too): entries that are each within
// their own limit must not add up to more than memory holds.
inline constexpr std::uint64_t MAX_INFLATED_TOTAL = 1024ull * 1024 * 1024;

namespace detail {

class ArchiveOut;

// The whole stream of `data`, finished, in one buffer. An empty input gives
// 03 00.
Bytes deflate(ByteView data);
// `prefix` followed by the stream of `data`, in one buffer.
Bytes deflate_after(ByteView prefix, ByteView data);
// As deflate_after, but compression stops as soon as the result is longer
// than `limit` + 1 bytes: a result of at most `limit` + 1 bytes is whole
// (deflate_after's, byte for byte), a longer one was cut short and the
// whole would be at least as long. A stream that cannot fit is given up
// at once instead of compressed whole.
Bytes deflate_after_within(ByteView prefix, ByteView data, std::uint64_t limit);
// deflate_after_within of input handed over in pieces: `prefix`, then
// every piece given to add(), in order. The result is the same whatever
// the pieces. `size_hint`, the input's expected length, sizes the buffer.
class DeflateWithin {
public:
    DeflateWithin(ByteView prefix, std::uint64_t limit, std::uint64_t size_hint);
    ~DeflateWithin();
    DeflateWithin(const DeflateWithin&) = delete;
    DeflateWithin& operator=(const DeflateWithin&) = delete;
    // Compresses the next piece; false once the result is cut short, and
    // from then on every piece is refused unread.
    bool add(ByteView piece);
    // The result, the stream ended unless it was cut short. Once.
    Bytes finish();

private:
    struct State;
    std::unique_ptr<State> s_;
};
// Streams the stream of `data` to `out`; returns its length. With `crc`,
// sets it to the stream's CRC-32, taken as it passes. Past `limit` + 1
// bytes it stops as deflate_after_within does, and returns what it wrote.
std::uint64_t deflate_to(ArchiveOut& out, ByteView data, std::uint32_t* crc = nullptr,
                         std::uint64_t limit = UINT64_MAX - 1);
// A stored length as the size-limit messages give it: `n` itself, or, for
// a result of deflate_after_within or deflate_to longer than `limit` + 1,
// "more than {limit + 1}", all that is known of it.
std::string stored_length_text(std::uint64_t n, std::uint64_t limit);

// zlib's CRC-32 of `data`, continuing from `crc` (0 to begin).
std::uint32_t crc32_of(ByteView data, std::uint32_t crc = 0);

// Raw inflate; bytes after the end of the stream are ignored, a stream cut
// short gives what it decoded, invalid data raises DecompressionError with
// zlib's text. Unbounded: only for data this program made itself.
Bytes inflate(ByteView data);
// What one reading call may still unpack in all, and the archive its
// message names.
struct InflateBudget {
    std::string archive;
    std::uint64_t left = MAX_INFLATED_TOTAL;
    // Takes n bytes; InvalidDataError naming the archive when they are not
    // left.
    void take(std::uint64_t n);
};
// As inflate, but raises InvalidDataError "{name}: ..." once the output
// passes `limit` bytes, and the budget's error once the output passes what
// `total` has left (when given; what was inflated is taken from it).
Bytes inflate_limited(ByteView data, std::uint64_t limit, std::string_view name,
                      InflateBudget* total = nullptr);
// Counts the inflated bytes without keeping them; stops counting once the
// count passes `stop_after` (returns a value above it then).
std::uint64_t inflated_size(ByteView data, std::uint64_t stop_after = UINT64_MAX);

}  // namespace detail

}  // namespace qvk::rpf
