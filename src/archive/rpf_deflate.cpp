#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "archive/rpf.hpp"
#include "archive/rpf_image.hpp"
#include "util/error.hpp"

namespace qvk::rpf::detail {

std::uint64_t align(std::uint64_t n, std::uint64_t a) { return (n + a - 1) / a * a; }

namespace {

// zlib counts in uInt; anything larger is handed over in slices.
constexpr std::size_t MAX_CHUNK = std::size_t{1} << 30;

uInt chunk_of(std::size_t n) { return static_cast<uInt>(std::min(n, MAX_CHUNK)); }

}  // namespace

std::uint64_t deflate_upper_bound(std::uint64_t n) {
    // zlib's own bound for these settings is n + n/4096 + n/16384 + n/2^25 + 7.
    return n + n / 1024 + 64;
}

std::size_t deflate_append(Image& out, ByteView data) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw RuntimeError("deflateInit2 failed");
    // Room for the whole stream up front, so the single finishing call
    // completes; the loop still grows the buffer rather than trust that.
    const std::size_t start = out.size();
    out.reserve(start + static_cast<std::size_t>(deflate_upper_bound(data.size())));
    std::size_t in_left = data.size();
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = 0;
    std::size_t used = start;
    while (true) {
        if (zs.avail_in == 0 && in_left > 0) {
            zs.avail_in = chunk_of(in_left);
            in_left -= zs.avail_in;
        }
        if (used == out.capacity()) {
            // reserve() keeps only the bytes below size(): count the stream
            // written so far in first, or the move would drop it.
            out.grow_to(used);
            out.reserve(out.capacity() * 2);
        }
        zs.next_out = out.data() + used;
        zs.avail_out = chunk_of(out.capacity() - used);
        const uInt room = zs.avail_out;
        const int rc = ::deflate(&zs, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
        used += room - zs.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            deflateEnd(&zs);
            throw RuntimeError("deflate failed");
        }
    }
    deflateEnd(&zs);
    out.grow_to(used);
    return used - start;
}

std::uint64_t deflate_to(ArchiveOut& out, ByteView data) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw RuntimeError("deflateInit2 failed");
    // The stream's bytes do not depend on how the output is cut into
    // pieces, so a fixed buffer gives the same bytes as one large one.
    Bytes buf(std::size_t{256} << 10);
    std::size_t in_left = data.size();
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = 0;
    std::uint64_t total = 0;
    while (true) {
        if (zs.avail_in == 0 && in_left > 0) {
            zs.avail_in = chunk_of(in_left);
            in_left -= zs.avail_in;
        }
        zs.next_out = buf.data();
        zs.avail_out = static_cast<uInt>(buf.size());
        const int rc = ::deflate(&zs, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
        const std::size_t produced = buf.size() - zs.avail_out;
        if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
            deflateEnd(&zs);
            throw RuntimeError("deflate failed");
        }
        try {
            out.write(ByteView(buf.data(), produced));
        } catch (...) {
            deflateEnd(&zs);
            throw;
        }
        total += produced;
        if (rc == Z_STREAM_END) break;
    }
    deflateEnd(&zs);
    return total;
}

Bytes deflate_after(ByteView prefix, ByteView data) {
    Image work(prefix.size() + static_cast<std::size_t>(deflate_upper_bound(data.size())));
    work.append(prefix);
    deflate_append(work, data);
    const ByteView v = work.view();
    return Bytes(v.data(), v.data() + v.size());
}

Bytes deflate(ByteView data) { return deflate_after({}, data); }

std::uint32_t crc32_of(ByteView data, std::uint32_t crc) {
    // zlib takes at most a uInt at a time.
    constexpr std::size_t STEP = std::size_t{1} << 30;
    uLong c = crc;
    for (std::size_t at = 0; at < data.size(); at += STEP) {
        const std::size_t n = std::min(STEP, data.size() - at);
        c = ::crc32(c, data.data() + at, static_cast<uInt>(n));
    }
    return static_cast<std::uint32_t>(c);
}

namespace {

// Streams the inflated output through `sink` in chunks; returns when the
// stream ends, the input runs out (a stream cut short is not an error), or
// sink returns false. Bytes after the end of the stream are never looked at.
template <class Sink>
void inflate_stream(ByteView data, Sink&& sink) {
    if (data.empty()) return;
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, -15) != Z_OK) throw RuntimeError("inflateInit2 failed");
    unsigned char buf[64 * 1024];
    std::size_t in_left = data.size();
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = 0;
    while (true) {
        if (zs.avail_in == 0 && in_left > 0) {
            zs.avail_in = chunk_of(in_left);
            in_left -= zs.avail_in;
        }
        const uInt in_before = zs.avail_in;
        zs.next_out = buf;
        zs.avail_out = sizeof buf;
        const int rc = ::inflate(&zs, Z_NO_FLUSH);
        const std::size_t produced = sizeof buf - zs.avail_out;
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
            std::string msg = zs.msg ? zs.msg : "invalid deflate data";
            inflateEnd(&zs);
            throw DecompressionError("Error " +
                                     std::to_string(rc == Z_NEED_DICT ? Z_DATA_ERROR : rc) +
                                     " while decompressing data: " + msg);
        }
        if (rc == Z_MEM_ERROR) {
            inflateEnd(&zs);
            throw RuntimeError("out of memory while decompressing data");
        }
        bool more = true;
        try {
            if (produced > 0) more = sink(static_cast<const unsigned char*>(buf), produced);
        } catch (...) {
            inflateEnd(&zs);
            throw;
        }
        if (!more || rc == Z_STREAM_END) break;
        // No input left and nothing more to come out: the stream was cut short.
        if (zs.avail_in == 0 && in_left == 0 && produced < sizeof buf) break;
        // No progress at all: nothing more can be decoded from what is here.
        if (produced == 0 && zs.avail_in == in_before) break;
    }
    inflateEnd(&zs);
}

}  // namespace

Bytes inflate(ByteView data) {
    Bytes out;
    inflate_stream(data, [&](const unsigned char* p, std::size_t n) {
        out.insert(out.end(), p, p + n);
        return true;
    });
    return out;
}

void InflateBudget::take(std::uint64_t n) {
    if (n > left)
        throw InvalidDataError(archive + ": unpacks to more than " +
                               std::to_string(MAX_INFLATED_TOTAL) +
                               " bytes in all, more than one read of an archive takes");
    left -= n;
}

Bytes inflate_limited(ByteView data, std::uint64_t limit, std::string_view name,
                      InflateBudget* total) {
    Bytes out;
    inflate_stream(data, [&](const unsigned char* p, std::size_t n) {
        if (out.size() + n > limit)
            throw InvalidDataError(std::string(name) + ": inflates to more than " +
                                   std::to_string(limit) + " bytes");
        if (total) total->take(n);
        out.insert(out.end(), p, p + n);
        return true;
    });
    return out;
}

std::uint64_t inflated_size(ByteView data, std::uint64_t stop_after) {
    std::uint64_t count = 0;
    inflate_stream(data, [&](const unsigned char*, std::size_t n) {
        count += n;
        return count <= stop_after;
    });
    return count;
}

bool inflates_to(ByteView data, ByteView expected) {
    std::size_t at = 0;
    bool same = true;
    try {
        inflate_stream(data, [&](const unsigned char* p, std::size_t n) {
            same = n <= expected.size() - at && std::equal(p, p + n, expected.begin() + at);
            at += n;
            return same;
        });
    } catch (const DecompressionError&) {
        return false;
    }
    return same && at == expected.size();
}

}  // namespace qvk::rpf::detail
