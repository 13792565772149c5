// RSC7 resources: header flags, page allocation, and the rule that stores a
// resource body DEFLATE-compressed exactly once.

#include "archive/rsc7.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "archive/rpf_deflate.hpp"
#include "archive/rpf_format.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace qvk::rpf {

namespace detail {

std::string bytes_repr(ByteView b) {
    bool has_single = false, has_double = false;
    for (std::uint8_t c : b) {
        if (c == '\'') has_single = true;
        if (c == '"') has_double = true;
    }
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out = "b";
    out += quote;
    for (std::uint8_t c : b) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\'' && quote == '\'') {
            out += "\\'";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += quote;
    return out;
}

std::uint64_t res_virtual_size(std::uint32_t f) {
    const std::uint64_t pages = ((f >> 27) & 1) * 1 + ((f >> 26) & 1) * 2 + ((f >> 25) & 1) * 4 +
                                ((f >> 24) & 1) * 8 + ((f >> 17) & 0x7F) * 16 +
                                ((f >> 11) & 0x3F) * 32 + ((f >> 7) & 0xF) * 64 +
                                ((f >> 5) & 3) * 128 + ((f >> 4) & 1) * 256;
    const std::uint64_t base = std::uint64_t{512} << (f & 0xF);
    return base * pages;
}

bool resource_body_compressed(ByteView raw, std::uint32_t sysf, std::uint32_t gfxf) {
    const std::uint64_t virtual_size = res_virtual_size(sysf) + res_virtual_size(gfxf);
    const ByteView body = raw.subspan(std::min<std::size_t>(raw.size(), format::RSC7_HEADER_SIZE));
    // An uncompressed page image fills its pages, so only a shorter body can
    // be a stream already; testing the length first also keeps page images
    // away from the inflater. The test only counts, and stops once the count
    // is past the allocation: the flags come from the file and may claim
    // far more than memory holds.
    if (body.size() >= virtual_size) return false;
    try {
        return inflated_size(body, virtual_size) == virtual_size;
    } catch (const DecompressionError&) {
        return false;
    }
}

Bytes resource_blob(ByteView raw, std::uint32_t sysf, std::uint32_t gfxf, std::uint64_t limit) {
    if (resource_body_compressed(raw, sysf, gfxf))
        return Bytes(raw.data(), raw.data() + raw.size());
    const std::size_t header = std::min<std::size_t>(raw.size(), format::RSC7_HEADER_SIZE);
    return deflate_after_within(raw.first(header), raw.subspan(header), limit);
}

}  // namespace detail

std::pair<std::uint32_t, std::uint32_t> read_rsc7_flags(const std::filesystem::path& path) {
    return reading(path, [&] {
        return rsc7_flags(files::read_head(path, format::RSC7_HEADER_SIZE),
                          files::last_component(path));
    });
}

std::pair<std::uint32_t, std::uint32_t> rsc7_flags(ByteView head, std::string_view name) {
    const ByteView sig = ByteView(head).first(std::min<std::size_t>(head.size(), 4));
    if (!format::is_rsc7_signature(sig))
        throw InvalidDataError(std::string(name) + ": not an RSC7 resource (signature " +
                               detail::bytes_repr(sig) + ")");
    const format::Rsc7Header h = format::Rsc7Header::decode_from(head);
    return {h.system_flags, h.graphics_flags};
}

}  // namespace qvk::rpf
