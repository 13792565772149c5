#pragma once
// Hand-built archive bytes for reader tests: every field can be set to
// what a hostile or damaged archive would hold.

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "archive/rpf.hpp"
#include "util/bytes.hpp"

namespace qvk::rpf::craft {

struct Entry {
    bool dir = false;
    std::string name;  // Latin-1 bytes
    // directories
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    // files
    Bytes blob;
    bool res = false;
    bool raw = false;  // fileSize 0, length in the word at 8
    std::uint32_t x8 = 0;
    std::uint32_t xC = 0;
    // Overrides of what the layout would compute.
    std::optional<std::uint32_t> x0;  // whole word at 0 (name offset and size)
    std::optional<std::uint32_t> size;
    std::optional<std::uint32_t> sector;
    std::optional<std::uint32_t> name_off;
};

inline Entry dir(std::string name, std::uint32_t first, std::uint32_t count) {
    Entry e;
    e.dir = true;
    e.name = std::move(name);
    e.first = first;
    e.count = count;
    return e;
}

// A binary entry: `content` deflated, its length in the word at 8.
inline Entry bin(std::string name, ByteView content) {
    Entry e;
    e.name = std::move(name);
    e.blob = detail::deflate(content);
    e.x8 = static_cast<std::uint32_t>(content.size());
    return e;
}
inline Entry bin(std::string name, std::string_view content) {
    return bin(std::move(name), as_bytes(content));
}

// An entry stored raw (a nested archive, or a small file kept uncompressed).
inline Entry raw(std::string name, ByteView bytes) {
    Entry e;
    e.name = std::move(name);
    e.blob.assign(bytes.begin(), bytes.end());
    e.raw = true;
    e.x8 = static_cast<std::uint32_t>(bytes.size());
    return e;
}

// An RSC7 header with the given flags.
inline Bytes rsc7_header(std::uint32_t sysf, std::uint32_t gfxf) {
    Bytes h = {'R', 'S', 'C', '7'};
    append_u32(h, 7);
    append_u32(h, sysf);
    append_u32(h, gfxf);
    return h;
}

// A resource entry whose stored blob is the header followed by `body` as
// given (compress it yourself, or not, as the test needs).
inline Entry res(std::string name, std::uint32_t sysf, std::uint32_t gfxf, ByteView body) {
    Entry e;
    e.name = std::move(name);
    e.blob = rsc7_header(sysf, gfxf);
    append(e.blob, body);
    e.res = true;
    e.x8 = sysf;
    e.xC = gfxf;
    return e;
}

struct Archive {
    std::vector<Entry> entries;  // entry 0 is the root
    std::uint32_t magic = MAGIC;
    std::uint32_t enc = ENC_OPEN;
    std::optional<std::uint32_t> count;      // header's entryCount
    std::optional<std::uint32_t> names_len;  // header's namesLength

    // Header, TOC, name table (each name anew, root at 0), then every file
    // blob on its own sector in TOC order, zero-filled to a whole sector.
    Bytes bytes() const {
        std::string names(1, '\0');
        std::vector<std::uint32_t> noff;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i == 0 && entries[0].name.empty()) {
                noff.push_back(0);
                continue;
            }
            noff.push_back(static_cast<std::uint32_t>(names.size()));
            names += entries[i].name;
            names += '\0';
        }
        while (names.size() % 16) names += '\0';
        const std::uint64_t n = entries.size();
        std::uint64_t cur = format::align(16 + 16 * n + names.size(), SECTOR);
        std::vector<std::uint64_t> pos;
        for (const Entry& e : entries) {
            pos.push_back(cur);
            if (!e.dir && !e.sector) cur = format::align(cur + e.blob.size(), SECTOR);
        }
        Bytes out(static_cast<std::size_t>(cur), 0);
        put_u32(out, 0, magic);
        put_u32(out, 4, count.value_or(static_cast<std::uint32_t>(n)));
        put_u32(out, 8, names_len.value_or(static_cast<std::uint32_t>(names.size())));
        put_u32(out, 12, enc);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            const std::size_t t = 16 + 16 * i;
            const std::uint32_t no = e.name_off.value_or(noff[i]);
            if (e.dir) {
                put_u32(out, t, e.x0.value_or(no));
                put_u32(out, t + 4, DIR_MARKER);
                put_u32(out, t + 8, e.first);
                put_u32(out, t + 12, e.count);
                continue;
            }
            const std::uint32_t sector =
                e.sector.value_or(static_cast<std::uint32_t>(pos[i] / SECTOR));
            const std::uint32_t size =
                e.size.value_or(e.raw ? 0u : static_cast<std::uint32_t>(e.blob.size()));
            put_u32(out, t, e.x0.value_or((no & 0xFFFF) | ((size & 0xFFFF) << 16)));
            put_u32(out, t + 4, ((size >> 16) & 0xFF) | (sector << 8) | (e.res ? 0x80000000u : 0));
            put_u32(out, t + 8, e.x8);
            put_u32(out, t + 12, e.xC);
            if (!e.sector)
                std::copy(e.blob.begin(), e.blob.end(),
                          out.begin() + static_cast<std::ptrdiff_t>(pos[i]));
        }
        std::copy(names.begin(), names.end(),
                  out.begin() + static_cast<std::ptrdiff_t>(16 + 16 * n));
        return out;
    }
};

// A small raw-DEFLATE stream that inflates to `mib` MiB of zeros: one
// flushed 1 MiB block of zeros repeated (it refers to nothing before
// itself), then an empty final block.
inline Bytes zeros_stream(std::uint64_t mib) {
    static const Bytes chunk = [] {
        z_stream zs;
        std::memset(&zs, 0, sizeof zs);
        deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        Bytes zeros(1 << 20, 0);
        Bytes out(1 << 20);
        zs.next_in = zeros.data();
        zs.avail_in = static_cast<uInt>(zeros.size());
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        ::deflate(&zs, Z_FULL_FLUSH);
        out.resize(out.size() - zs.avail_out);
        deflateEnd(&zs);
        return out;
    }();
    Bytes out;
    for (std::uint64_t i = 0; i < mib; ++i) append(out, chunk);
    out.push_back(0x03);
    out.push_back(0x00);
    return out;
}

// Such a stream inflating to just past the entry limit.
inline const Bytes& bomb() {
    static const Bytes cached = zeros_stream((MAX_INFLATED_ENTRY >> 20) + 1);
    return cached;
}

}  // namespace qvk::rpf::craft
