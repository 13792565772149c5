#pragma once
// GXT2 text tables ("global.gxt2") and the game's joaat label hash.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/ordered_map.hpp"

namespace qvk::gxt {

// Label name to display text, in the caller's order.
using Labels = OrderedMap<std::string, std::string>;

// Jenkins one-at-a-time over the UTF-8 bytes, lower-cased first (full
// Unicode mapping) when `lowercase` is on.
std::uint32_t joaat(std::string_view s, bool lowercase = true);

Bytes build_gxt2(const Labels& labels);

// Label hash to text, in table order.
OrderedMap<std::uint32_t, std::string> read_gxt2(ByteView blob);

}  // namespace qvk::gxt
