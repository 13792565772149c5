/*
 * Reads and writes little-endian integers of 2, 3 or 4 bytes at an offset, appends them to growing
 * buffers, clamps slices and spells numbers and bytes in hex. Fixed-width reads and writes share
 * one bounds check that raises TruncatedDataError before any byte is touched. Appends grow the
 * vector instead, so they need no check.
 */
#include "util/bytes.hpp"

#include "util/error.hpp"

#include <algorithm>

namespace qvk {

namespace {

void need(std::size_t size, std::size_t offset, std::size_t width) {
    // Testing offset first and then comparing the remainder avoids computing offset + width, which
    // could overflow; size 4, offset 3, width 2 leaves 1 < 2 and raises.
    if (offset > size || size - offset < width) {
        throw TruncatedDataError("read of " + std::to_string(width) + " bytes at offset " +
                                 std::to_string(offset) + " past the end of " +
                                 std::to_string(size) + " bytes");
    }
}

std::uint32_t read_le(ByteView data, std::size_t offset, std::size_t width) {
    need(data.size(), offset, width);
    std::uint32_t v = 0;
    // Byte i lands at bits 8i, so the bytes 0x34 0x12 read as 0x1234.
    for (std::size_t i = 0; i < width; ++i) v |= std::uint32_t(data[offset + i]) << (8 * i);
    return v;
}

void put_le(std::span<std::uint8_t> data, std::size_t offset, std::size_t width, std::uint32_t v) {
    need(data.size(), offset, width);
    // Bits above the width are dropped: put_u24 of 0x01020304 writes 04 03 02.
    for (std::size_t i = 0; i < width; ++i) data[offset + i] = std::uint8_t(v >> (8 * i));
}

}  // namespace

std::uint16_t read_u16(ByteView data, std::size_t offset) {
    return static_cast<std::uint16_t>(read_le(data, offset, 2));
}
std::uint32_t read_u24(ByteView data, std::size_t offset) { return read_le(data, offset, 3); }
std::uint32_t read_u32(ByteView data, std::size_t offset) { return read_le(data, offset, 4); }

void put_u16(std::span<std::uint8_t> data, std::size_t offset, std::uint16_t v) {
    put_le(data, offset, 2, v);
}
void put_u24(std::span<std::uint8_t> data, std::size_t offset, std::uint32_t v) {
    put_le(data, offset, 3, v);
}
void put_u32(std::span<std::uint8_t> data, std::size_t offset, std::uint32_t v) {
    put_le(data, offset, 4, v);
}

void append_u16(Bytes& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}
void append_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}
void append(Bytes& out, ByteView data) { out.insert(out.end(), data.begin(), data.end()); }

ByteView slice(ByteView data, std::size_t offset, std::size_t length) {
    // Over 12 bytes, offset 8 with length 10 gives the last 4.
    if (offset >= data.size()) return {};
    std::size_t n = std::min(length, data.size() - offset);
    return data.subspan(offset, n);
}

std::string hex(std::uint64_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    // Runs at least once, so zero still yields one digit.
    do {
        s.insert(s.begin(), digits[v & 0xF]);
        v >>= 4;
    } while (v != 0);
    return "0x" + s;
}

std::string hex_bytes(ByteView data) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * data.size());
    for (const std::uint8_t b : data) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

}  // namespace qvk
