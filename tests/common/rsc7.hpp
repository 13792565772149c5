#pragma once
// Resource files as the game's tools write them: the 16-byte RSC7 header,
// then the body as it is.

#include <cstdint>

#include "util/bytes.hpp"

namespace qvk::test {

// Page flags for exactly one page of 512 bytes (of either kind).
inline constexpr std::uint32_t ONE_PAGE = 0x08000000;

// "RSC7", the version, the system and the graphics page flags, then `body`.
inline Bytes rsc7(std::uint32_t system_flags, std::uint32_t graphics_flags, ByteView body,
                  std::uint32_t version = 7) {
    Bytes out = to_bytes("RSC7");
    append_u32(out, version);
    append_u32(out, system_flags);
    append_u32(out, graphics_flags);
    append(out, body);
    return out;
}

}  // namespace qvk::test
