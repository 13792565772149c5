#pragma once
// The floor the benchmarks hold compression against: zlib on its own.

#include <zlib.h>

#include <cstring>

#include "util/bytes.hpp"

namespace qvk::bench {

// Raw zlib, level 9, window bits -15, memory level 8, one finishing call:
// how every deflated entry of an archive is made.
inline std::size_t zlib_raw_deflate(qvk::ByteView in, qvk::Bytes& out) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    out.resize(deflateBound(&zs, static_cast<uLong>(in.size())));
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    const std::size_t n = zs.total_out;
    deflateEnd(&zs);
    return n;
}

}  // namespace qvk::bench
