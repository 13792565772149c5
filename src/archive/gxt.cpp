#include "archive/gxt.hpp"

#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/text.hpp"

namespace qvk::gxt {

namespace {

// A table: the magic and the entry count, one (hash, text offset) entry per
// label, the magic and the table's size, then the zero-ended texts.
constexpr std::uint64_t HEADER_SIZE = 8;
constexpr std::uint64_t ENTRY_SIZE = 8;
constexpr std::uint64_t FOOTER_SIZE = 8;

}  // namespace

std::uint32_t joaat(std::string_view s, bool lowercase) {
    std::string lowered;
    if (lowercase) {
        lowered = text::to_lower(s);
        s = lowered;
    } else {
        text::require_utf8(s, "joaat key");
    }
    std::uint32_t h = 0;
    for (unsigned char b : s) {
        h += b;
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

Bytes build_gxt2(const Labels& labels) {
    // Sorted by hash, and a later label with the same hash overwrites the
    // earlier text. The label map itself keeps distinct names, so names that
    // collide only after lower-casing meet here for the first time.
    std::map<std::uint32_t, const std::string*> by_hash;
    for (const auto& [name, value] : labels) {
        text::require_utf8(value, "gxt2 text of label " + name);
        by_hash[joaat(name)] = &value;
    }

    const std::uint64_t count = by_hash.size();
    const std::uint64_t header_size = HEADER_SIZE + ENTRY_SIZE * count + FOOTER_SIZE;
    std::uint64_t text_bytes = 0;
    for (const auto& [hash, value] : by_hash) text_bytes += value->size() + 1;
    const std::uint64_t total = header_size + text_bytes;
    if (total > 0xFFFFFFFFu) {
        throw InvalidDataError("gxt2 table of " + std::to_string(total) +
                               " bytes does not fit 32-bit offsets");
    }

    Bytes out;
    out.reserve(static_cast<std::size_t>(total));
    append_u32(out, MAGIC);
    append_u32(out, static_cast<std::uint32_t>(count));
    std::uint64_t offset = header_size;
    for (const auto& [hash, value] : by_hash) {
        append_u32(out, hash);
        append_u32(out, static_cast<std::uint32_t>(offset));
        offset += value->size() + 1;
    }
    append_u32(out, MAGIC);
    append_u32(out, static_cast<std::uint32_t>(total));
    for (const auto& [hash, value] : by_hash) {
        append(out, as_bytes(*value));
        out.push_back(0);
    }
    return out;
}

namespace detail {

namespace {

// Checks the header and the footer; returns the count of entries, which lie
// between them.
std::uint32_t read_frame(ByteView blob) {
    const std::size_t size = blob.size();
    if (size < HEADER_SIZE) {
        throw TruncatedDataError("gxt2 table of " + std::to_string(size) +
                                 " bytes is shorter than its 8-byte header");
    }
    const std::uint32_t magic = read_u32(blob, 0);
    const std::uint32_t count = read_u32(blob, 4);
    if (magic != MAGIC) throw InvalidDataError("bad magic " + hex(magic));

    // The entries and the footer must lie inside the blob before any of them
    // is read; a huge count therefore fails here, without reading or
    // allocating anything.
    const std::uint64_t footer = HEADER_SIZE + ENTRY_SIZE * std::uint64_t(count);
    if (footer + FOOTER_SIZE > size) {
        throw TruncatedDataError("gxt2 table of " + std::to_string(size) +
                                 " bytes ends before its " + std::to_string(count) +
                                 " entries and footer");
    }
    if (read_u32(blob, footer) != MAGIC) throw InvalidDataError("bad footer magic");
    const std::uint32_t endpos = read_u32(blob, footer + 4);
    if (endpos != size) {
        throw InvalidDataError("bad footer dataLength/endpos: " + std::to_string(endpos) +
                               " != actual file size " + std::to_string(size));
    }
    return count;
}

}  // namespace

OrderedMap<std::uint32_t, std::string> read_gxt2(ByteView blob, std::size_t max_text_bytes) {
    const std::uint32_t count = read_frame(blob);
    const std::size_t endpos = blob.size();

    // Texts in table order; a repeated hash keeps its first position. The
    // index keeps a table with many entries from costing quadratic time.
    std::vector<std::pair<std::uint32_t, std::string>> texts;
    std::unordered_map<std::uint32_t, std::size_t> position;
    std::size_t decoded = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = HEADER_SIZE + ENTRY_SIZE * std::size_t(i);
        const std::uint32_t hash = read_u32(blob, at);
        const std::uint32_t offset = read_u32(blob, at + 4);
        auto where = [&] {
            return "gxt2 entry " + std::to_string(i) + " (hash " + hex(hash) +
                   "): text at offset " + std::to_string(offset);
        };
        const void* zero = nullptr;
        if (offset < endpos) zero = std::memchr(blob.data() + offset, 0, endpos - offset);
        if (zero == nullptr) {
            throw InvalidDataError(where() + " has no terminating zero byte before " +
                                   std::to_string(endpos));
        }
        const std::size_t length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) -
                                                            (blob.data() + offset));
        if (length > max_text_bytes - decoded) {
            throw InvalidDataError("gxt2 table decodes to more than " +
                                   std::to_string(max_text_bytes) + " bytes of text");
        }
        decoded += length;
        std::string value = to_string(blob.subspan(offset, length));
        if (!text::is_valid_utf8(value)) throw InvalidDataError(where() + " is not valid UTF-8");

        if (auto it = position.find(hash); it != position.end()) {
            texts[it->second].second = std::move(value);
        } else {
            position.emplace(hash, texts.size());
            texts.emplace_back(hash, std::move(value));
        }
    }

    OrderedMap<std::uint32_t, std::string> result;
    for (auto& [hash, value] : texts) result.append_unique(hash, std::move(value));
    return result;
}

}  // namespace detail

OrderedMap<std::uint32_t, std::string> read_gxt2(ByteView blob) {
    return detail::read_gxt2(blob, detail::MAX_TEXT_BYTES);
}

}  // namespace qvk::gxt
