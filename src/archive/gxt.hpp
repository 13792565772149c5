#pragma once
// GXT2 text tables ("global.gxt2") and the game's joaat label hash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/ordered_map.hpp"

namespace qvk::gxt {

// "2TXG" on disk. Not the archive module's magic, which has another value.
inline constexpr std::uint32_t MAGIC = 0x47585432;

// Label name to display text, in the caller's order.
using Labels = OrderedMap<std::string, std::string>;

// Jenkins one-at-a-time over the UTF-8 bytes, lower-cased first (full
// Unicode mapping) when `lowercase` is on. Text that is not valid UTF-8
// raises EncodingError.
std::uint32_t joaat(std::string_view s, bool lowercase = true);

// labels: {LABEL_NAME: text}. Returns .gxt2 bytes.
// Entries are sorted by hash; of two labels with the same hash the later one
// wins. Invalid UTF-8 raises EncodingError; a table that would not fit 32-bit
// offsets raises InvalidDataError.
Bytes build_gxt2(const Labels& labels);

// Label hash to text, in table order (a repeated hash keeps its first place
// and takes the later text).
OrderedMap<std::uint32_t, std::string> read_gxt2(ByteView blob);

namespace detail {

// A table is a list of offsets that may all point at the same long text, so
// a small blob could otherwise ask for terabytes of decoded texts. Sound
// tables never come near this.
inline constexpr std::size_t MAX_TEXT_BYTES = std::size_t(256) << 20;

// read_gxt2 with the decoded-text limit as a parameter, so that the limit
// can be exercised without building huge tables.
OrderedMap<std::uint32_t, std::string> read_gxt2(ByteView blob, std::size_t max_text_bytes);

}  // namespace detail

}  // namespace qvk::gxt
