/*
 * Checks sha1 digests of four known inputs, comparing them as lower-case hex text built by a local
 * helper.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/sha1.hpp"

using namespace qvk;

namespace {

// Each byte becomes two hex digits, high half first: for 0xA9, 0xA9 >> 4 = 10 gives 'a' and 0xA9 &
// 0xF = 9 gives '9'.
std::string hex(const Sha1Digest& d) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : d) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

}  // namespace

// The FIPS 180 examples, the long one crossing many blocks.
TEST(Sha1, StandardVectors) {
    // The empty input still hashes one full padded block.
    EXPECT_EQ(hex(sha1(as_bytes(std::string_view()))), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(hex(sha1(as_bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex(sha1(as_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(hex(sha1(as_bytes(std::string(1000000, 'a')))),
              "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}
