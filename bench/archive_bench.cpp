// Archive benchmarks, one program, one run. Each measurement is a function
// registered with BENCHMARK below its fixture; new ones are appended the
// same way before BENCHMARK_MAIN.
//
// Packing: pack_folder_as_rpf on a generated folder of 64 MiB of
// uncompressed RSC7 page images (16 files of 4 MiB whose flags announce
// exactly their body size), against raw zlib level-9 compression of the same
// bodies, the floor no writer can go below. Goal: pack within 1.15 x floor.
//
// Packing memory: the same on 256 MiB (32 files of 8 MiB), with the peak
// heap of the call against the largest entry. Goal: peak within a few
// times the largest entry (the writer holds one input file, its blob and
// fixed buffers), not the archive; time still at the zlib floor.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "archive/rpf.hpp"
#include "page_image.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "zlib_floor.hpp"

namespace {

namespace fs = std::filesystem;
using qvk::Bytes;
using qvk::ByteView;
using qvk::bench::page_image;
using qvk::bench::zlib_raw_deflate;

// ---- shared helpers ----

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

// ---- in-place patch ----
//
// patch_rpf_inner_file of a small entry in a 16 MiB archive against the same
// in a 2 GiB sparse one: root, common/, data/, dlclist.xml, with the entry's
// sector near the end of the file and the space before it a hole. Goal:
// time and peak heap the same for both sizes (within 1.5 x): the patch reads
// and writes only the header, TOC, names and the entry.

namespace qvk_bench_heap {
// Live and peak bytes of operator new, so that a measurement can see the
// largest heap its call needed.
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};
void note(std::int64_t delta) {
    const std::int64_t now = live.fetch_add(delta) + delta;
    std::int64_t p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
}
}  // namespace qvk_bench_heap

void* operator new(std::size_t n) {
    // A size header keeps delete's count exact.
    void* p = std::malloc(n + 16);
    if (!p) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = n;
    qvk_bench_heap::note(static_cast<std::int64_t>(n));
    return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    char* base = static_cast<char*>(p) - 16;
    qvk_bench_heap::note(-static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(base)));
    std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// The list the installer edits, a few hundred bytes.
std::string pack_list(int variant) {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SMDataFile>\n\t<IPLFiles/>\n\t<Paths>\n";
    for (int i = 0; i < 6; ++i)
        s += "\t\t<Item>dlcpacks:/pack" + std::to_string((i + variant) % 10) + "/</Item>\n";
    s += "\t</Paths>\n</SMDataFile>\n";
    return s;
}

struct PatchArchive {
    qvk::files::TempDir dir{"qvk-bench-patch-"};
    fs::path path;

    explicit PatchArchive(std::uint64_t size) {
        path = dir.path() / "update.rpf";
        // Header, four TOC records, names; the entry stored raw with a
        // 4 KiB allocation in the archive's last MiB.
        const std::string names =
            std::string("\0common\0data\0dlclist.xml\0", 25) + std::string(7, '\0');
        const std::uint64_t entry_pos = size - (std::uint64_t{1} << 20);
        const std::uint32_t sector = static_cast<std::uint32_t>(entry_pos / qvk::rpf::SECTOR);
        const std::string list = pack_list(0);
        Bytes head;
        qvk::append_u32(head, qvk::rpf::MAGIC);
        qvk::append_u32(head, 4);
        qvk::append_u32(head, static_cast<std::uint32_t>(names.size()));
        qvk::append_u32(head, qvk::rpf::ENC_OPEN);
        const auto dir_rec = [&](std::uint32_t name, std::uint32_t first, std::uint32_t count) {
            qvk::append_u32(head, name);
            qvk::append_u32(head, qvk::rpf::DIR_MARKER);
            qvk::append_u32(head, first);
            qvk::append_u32(head, count);
        };
        dir_rec(0, 1, 1);
        dir_rec(1, 2, 1);
        dir_rec(8, 3, 1);
        qvk::append_u32(head, 13);           // name offset, fileSize 0: stored raw
        qvk::append_u32(head, sector << 8);  // sector, not a resource
        qvk::append_u32(head, 4096);         // its allocation's length
        qvk::append_u32(head, 0);
        head.insert(head.end(), names.begin(), names.end());
        qvk::files::write_file(path, head);
        fs::resize_file(path, size);  // a hole up to the end
        Bytes entry(4096, ' ');
        std::copy(list.begin(), list.end(), entry.begin());
        std::FILE* f = std::fopen(path.c_str(), "r+b");
        std::fseek(f, static_cast<long>(entry_pos), SEEK_SET);
        std::fwrite(entry.data(), 1, entry.size(), f);
        std::fclose(f);
    }
};

void run_patch(benchmark::State& state, std::uint64_t size) {
    PatchArchive a(size);
    int variant = 0;
    std::int64_t peak = 0;
    for (auto _ : state) {
        const std::string list = pack_list(++variant);
        qvk_bench_heap::peak.store(qvk_bench_heap::live.load());
        const std::int64_t before = qvk_bench_heap::live.load();
        const auto r =
            qvk::rpf::patch_rpf_inner_file(a.path, "common/data/dlclist.xml", qvk::as_bytes(list));
        benchmark::DoNotOptimize(r.on_disk);
        peak = std::max(peak, qvk_bench_heap::peak.load() - before);
    }
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["archive_MiB"] = static_cast<double>(size >> 20);
    state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["maxrss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_patch_16MiB(benchmark::State& state) { run_patch(state, std::uint64_t{16} << 20); }
BENCHMARK(BM_patch_16MiB)->Unit(benchmark::kMicrosecond);

void BM_patch_2GiB_sparse(benchmark::State& state) { run_patch(state, std::uint64_t{2} << 30); }
BENCHMARK(BM_patch_2GiB_sparse)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

constexpr int BIG_FILES = 32;
constexpr std::size_t BIG_BODY = std::size_t{8} << 20;
constexpr std::uint32_t BIG_SYSF = 0x08000000 | 14;  // one page of 512 << 14 = 8 MiB

struct BigFixture {
    qvk::files::TempDir dir{"qvk-bench-pack256-"};
    fs::path src;
    BigFixture() {
        if (qvk::rpf::detail::res_virtual_size(BIG_SYSF) != BIG_BODY)
            throw qvk::RuntimeError("bench flags do not announce the body size");
        src = dir.path() / "src";
        fs::create_directories(src);
        for (int i = 0; i < BIG_FILES; ++i) {
            Bytes file = qvk::to_bytes("RSC7");
            qvk::append_u32(file, 165);
            qvk::append_u32(file, BIG_SYSF);
            qvk::append_u32(file, 0);
            const Bytes body = page_image(BIG_BODY, static_cast<std::uint32_t>(100 + i));
            file.insert(file.end(), body.begin(), body.end());
            qvk::files::write_file(src / ("w_big_" + std::to_string(i) + ".ydr"), file);
        }
    }
    static BigFixture& get() {
        static BigFixture f;
        return f;
    }
};

void BM_pack_256MiB_memory(benchmark::State& state) {
    BigFixture& f = BigFixture::get();
    const fs::path out = f.dir.path() / "dlc.rpf";
    std::int64_t peak = 0;
    std::uint64_t size = 0;
    for (auto _ : state) {
        qvk_bench_heap::peak.store(qvk_bench_heap::live.load());
        const std::int64_t before = qvk_bench_heap::live.load();
        size = qvk::rpf::pack_folder_as_rpf(f.src, out).size;
        peak = std::max(peak, qvk_bench_heap::peak.load() - before);
        benchmark::DoNotOptimize(size);
    }
    const double largest = static_cast<double>(BIG_BODY + 16);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * BIG_FILES *
                            static_cast<std::int64_t>(BIG_BODY));
    state.counters["archive_MiB"] = static_cast<double>(size) / (1 << 20);
    state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["largest_entry_MiB"] = largest / (1 << 20);
    state.counters["peak_per_largest"] = static_cast<double>(peak) / largest;
}
BENCHMARK(BM_pack_256MiB_memory)->Unit(benchmark::kMillisecond)->Iterations(1);

// The floor of the same: zlib level 9 on each body, one at a time, the
// input read from its file as the writer must.
void BM_pack_256MiB_zlib_floor(benchmark::State& state) {
    BigFixture& f = BigFixture::get();
    Bytes out;
    std::size_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (int i = 0; i < BIG_FILES; ++i) {
            const Bytes file =
                qvk::files::read_file(f.src / ("w_big_" + std::to_string(i) + ".ydr"));
            total += zlib_raw_deflate(ByteView(file).subspan(16), out);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * BIG_FILES *
                            static_cast<std::int64_t>(BIG_BODY));
    state.counters["compressed_MiB"] = static_cast<double>(total) / (1 << 20);
}
BENCHMARK(BM_pack_256MiB_zlib_floor)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
