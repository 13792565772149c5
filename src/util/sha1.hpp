#pragma once
// SHA-1 through the system's own implementation: OpenSSL's libcrypto on
// POSIX systems (sha1_posix.cpp), Windows' CNG (sha1_windows.cpp).

#include <array>
#include <cstdint>

#include "util/bytes.hpp"

namespace qvk {

using Sha1Digest = std::array<std::uint8_t, 20>;

// Raises RuntimeError when the system cannot compute it.
Sha1Digest sha1(ByteView data);

}  // namespace qvk
