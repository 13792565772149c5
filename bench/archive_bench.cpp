// Archive benchmarks, one program, one run. Each measurement is a function
// registered with BENCHMARK below its fixture; new ones are appended the
// same way before BENCHMARK_MAIN.
//
// Packing: pack_folder_as_rpf on a generated folder of 64 MiB of
// uncompressed RSC7 page images (16 files of 4 MiB whose flags announce
// exactly their body size), against raw zlib level-9 compression of the same
// bodies, the floor no writer can go below. Goal: pack within 1.15 x floor.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/rpf.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace {

namespace fs = std::filesystem;
using qvk::Bytes;
using qvk::ByteView;

// ---- shared helpers ----

// Moderately compressible bytes: runs drawn from a small vocabulary of
// random words, with a sprinkling of noise, in a fixed sequence.
Bytes page_image(std::size_t size, std::uint32_t seed) {
    std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    const auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    std::vector<Bytes> words(256);
    for (Bytes& w : words) {
        w.resize(4 + next() % 28);
        for (auto& b : w) b = static_cast<std::uint8_t>(next());
    }
    Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        const std::uint64_t r = next();
        if ((r & 7) == 0) {
            out.push_back(static_cast<std::uint8_t>(r >> 8));
        } else {
            const Bytes& w = words[(r >> 8) & 0xFF];
            out.insert(out.end(), w.data(), w.data() + w.size());
        }
    }
    out.resize(size);
    return out;
}

// Raw zlib, level 9, window bits -15, memory level 8, one finishing call.
std::size_t zlib_raw_deflate(ByteView in, Bytes& out) {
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

// ---- packing ----

constexpr int PACK_FILES = 16;
constexpr std::size_t PACK_BODY = std::size_t{4} << 20;
// 512 << 13 = 4 MiB, one page of that size (bit 27).
constexpr std::uint32_t PACK_SYSF = 0x08000000 | 13;

struct PackFixture {
    qvk::files::TempDir dir{"qvk-bench-pack-"};
    fs::path src;
    std::vector<Bytes> bodies;

    PackFixture() {
        if (qvk::rpf::detail::res_virtual_size(PACK_SYSF) != PACK_BODY)
            throw qvk::RuntimeError("bench flags do not announce the body size");
        src = dir.path() / "src";
        fs::create_directories(src);
        for (int i = 0; i < PACK_FILES; ++i) {
            bodies.push_back(page_image(PACK_BODY, static_cast<std::uint32_t>(i)));
            Bytes file = qvk::to_bytes("RSC7");
            qvk::append_u32(file, 165);
            qvk::append_u32(file, PACK_SYSF);
            qvk::append_u32(file, 0);
            file.insert(file.end(), bodies.back().begin(), bodies.back().end());
            qvk::files::write_file(src / ("w_gen_" + std::to_string(i) + ".ydr"), file);
        }
    }
    static PackFixture& get() {
        static PackFixture f;
        return f;
    }
};

void BM_pack_folder_as_rpf(benchmark::State& state) {
    PackFixture& f = PackFixture::get();
    const fs::path out = f.dir.path() / "dlc.rpf";
    std::uint64_t size = 0;
    for (auto _ : state) {
        size = qvk::rpf::pack_folder_as_rpf(f.src, out).size;
        benchmark::DoNotOptimize(size);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * PACK_FILES *
                            static_cast<std::int64_t>(PACK_BODY));
    state.counters["archive_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_pack_folder_as_rpf)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_pack_zlib_floor(benchmark::State& state) {
    PackFixture& f = PackFixture::get();
    Bytes out;
    std::size_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (const Bytes& body : f.bodies) total += zlib_raw_deflate(body, out);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * PACK_FILES *
                            static_cast<std::int64_t>(PACK_BODY));
    state.counters["compressed_bytes"] = static_cast<double>(total);
}
BENCHMARK(BM_pack_zlib_floor)->Unit(benchmark::kMillisecond)->Iterations(3);

// What reading the inputs alone costs inside the pack (files::read_file of
// every file), to tell the writer's own overhead from the file layer's.
void BM_pack_read_inputs(benchmark::State& state) {
    PackFixture& f = PackFixture::get();
    std::size_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (int i = 0; i < PACK_FILES; ++i)
            total += qvk::files::read_file(f.src / ("w_gen_" + std::to_string(i) + ".ydr")).size();
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(total));
}
BENCHMARK(BM_pack_read_inputs)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
