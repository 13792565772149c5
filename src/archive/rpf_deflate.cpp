#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "archive/rpf.hpp"
#include "util/error.hpp"

namespace qvk::rpf::detail {

std::uint64_t align(std::uint64_t n, std::uint64_t a) { return (n + a - 1) / a * a; }

Bytes deflate(ByteView data) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw RuntimeError("deflateInit2 failed");
    Bytes out(deflateBound(&zs, static_cast<uLong>(data.size())) + 16);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.next_out = out.data();
    // Inputs above 4 GiB never reach here (u24/u32 limits), but feed in
    // chunks anyway so avail_in never truncates.
    std::size_t left = data.size();
    int rc = Z_OK;
    while (true) {
        uInt chunk = static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max()));
        zs.avail_in = chunk;
        left -= chunk;
        std::size_t room = out.size() - (zs.next_out - out.data());
        zs.avail_out = static_cast<uInt>(std::min<std::size_t>(room, std::numeric_limits<uInt>::max()));
        rc = ::deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            deflateEnd(&zs);
            throw RuntimeError("deflate failed");
        }
        if (zs.avail_out == 0) {
            std::size_t used = zs.next_out - out.data();
            out.resize(out.size() * 2);
            zs.next_out = out.data() + used;
        }
    }
    out.resize(zs.next_out - out.data());
    deflateEnd(&zs);
    return out;
}

namespace {

// Streams the inflated output through `sink` in chunks; returns when the
// stream ends, the input runs out, or sink returns false.
template <class Sink>
void inflate_stream(ByteView data, Sink&& sink) {
    if (data.empty()) return;
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, -15) != Z_OK) throw RuntimeError("inflateInit2 failed");
    unsigned char buf[64 * 1024];
    std::size_t left = data.size();
    zs.next_in = const_cast<Bytef*>(data.data());
    while (true) {
        if (zs.avail_in == 0 && left > 0) {
            uInt chunk = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
            zs.avail_in = chunk;
            left -= chunk;
        }
        zs.next_out = buf;
        zs.avail_out = sizeof buf;
        int rc = ::inflate(&zs, Z_NO_FLUSH);
        std::size_t produced = sizeof buf - zs.avail_out;
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
            std::string msg = zs.msg ? zs.msg : "invalid deflate data";
            inflateEnd(&zs);
            throw DecompressionError("Error -3 while decompressing data: " + msg);
        }
        if (produced > 0 && !sink(buf, produced)) break;
        if (rc == Z_STREAM_END) break;
        // Input exhausted and no progress: a stream cut short.
        if (zs.avail_in == 0 && left == 0 && produced == 0) break;
        if (rc == Z_BUF_ERROR && produced == 0 && zs.avail_in == 0 && left == 0) break;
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

Bytes inflate_limited(ByteView data, std::uint64_t limit, std::string_view name) {
    Bytes out;
    inflate_stream(data, [&](const unsigned char* p, std::size_t n) {
        if (out.size() + n > limit)
            throw InvalidDataError(std::string(name) + ": inflates to more than " +
                                   std::to_string(limit) + " bytes");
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

}  // namespace qvk::rpf::detail
