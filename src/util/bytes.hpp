#pragma once
// Little-endian fields over byte buffers. Every read is bounds-checked: the
// buffers come from files made by strangers.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvk {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string to_string(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}
// From byte pointers, so that the copy is one block move, not a loop
// converting char by char.
inline Bytes to_bytes(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    return {p, p + s.size()};
}

// Reads past the end raise TruncatedDataError.
std::uint16_t read_u16(ByteView data, std::size_t offset);
std::uint32_t read_u24(ByteView data, std::size_t offset);
std::uint32_t read_u32(ByteView data, std::size_t offset);

// Writes into an existing buffer; past the end raises TruncatedDataError.
void put_u16(std::span<std::uint8_t> data, std::size_t offset, std::uint16_t v);
void put_u24(std::span<std::uint8_t> data, std::size_t offset, std::uint32_t v);
void put_u32(std::span<std::uint8_t> data, std::size_t offset, std::uint32_t v);

// Appends to the end of a buffer.
void append_u16(Bytes& out, std::uint16_t v);
void append_u32(Bytes& out, std::uint32_t v);
void append(Bytes& out, ByteView data);

// The bytes [offset, offset + length) clamped to the buffer; never reads
// outside it (an offset past the end gives an empty view).
ByteView slice(ByteView data, std::size_t offset, std::size_t length);

// "0x" and lower-case digits without leading zeros; zero is "0x0".
std::string hex(std::uint64_t v);
// Two lower-case digits a byte, in order, no prefix: how digests and
// tokens are spelt.
std::string hex_bytes(ByteView data);

}  // namespace qvk
