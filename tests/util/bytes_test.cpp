/*
 * Checks the little-endian field readers and writers with their bounds checks, the clamping slice
 * and hex formatting, all against small fixed byte arrays.
 */
#include <gtest/gtest.h>

#include "util/bytes.hpp"
#include "util/error.hpp"

using namespace qvk;

TEST(Bytes, LittleEndianFieldsAndBounds) {
    Bytes b = {0x37, 0x46, 0x50, 0x52, 0xAA};
    // Lowest byte first: bytes 37 46 50 52 read back as 0x52504637.
    EXPECT_EQ(read_u32(b, 0), 0x52504637u);
    EXPECT_EQ(read_u24(b, 2), 0xAA5250u);
    EXPECT_EQ(read_u16(b, 3), 0xAA52u);
    // From offset 2 only three bytes remain, one short of four.
    EXPECT_THROW(read_u32(b, 2), TruncatedDataError);
    // An offset near SIZE_MAX must still throw instead of wrapping past the bound.
    EXPECT_THROW(read_u16(b, SIZE_MAX), TruncatedDataError);
    // Stores 56 34 12 into bytes 1 to 3.
    put_u24(b, 1, 0x123456);
    EXPECT_EQ(b[1], 0x56);
    EXPECT_EQ(b[3], 0x12);
    EXPECT_THROW(put_u32(b, 3, 1), TruncatedDataError);
}

TEST(Bytes, TruncatedIsNotInvalidData) {
    try {
        read_u32(Bytes{}, 0);
        FAIL();
    } catch (const InvalidDataError&) {
        FAIL() << "truncated data must not be caught as invalid data";
    } catch (const TruncatedDataError& e) {
        EXPECT_NE(std::string(e.what()), "");
    }
}

TEST(Bytes, SliceIsClamped) {
    Bytes b = {1, 2, 3};
    EXPECT_EQ(slice(b, 1, 10).size(), 2u);
    // A start at the end yields nothing, whatever the second argument.
    EXPECT_EQ(slice(b, 3, 1).size(), 0u);
    EXPECT_EQ(slice(b, SIZE_MAX, SIZE_MAX).size(), 0u);
}

TEST(Bytes, HexLikePythonAlternateForm) {
    EXPECT_EQ(hex(0), "0x0");
    EXPECT_EQ(hex(0x52504637), "0x52504637");
    EXPECT_EQ(hex(0xABCDEF), "0xabcdef");
}
