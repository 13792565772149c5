// Entry-limit benchmark: refusing a resource whose stored blob cannot fit
// the 24-bit size of an archive entry. Two generated resources that are
// not yet compressed (their flags announce exactly their body, which barely
// compresses): one of 17 MB, just past the limit, and one of 200 MB. Each
// is refused by the flat writer's add_file, as a build meets it.
//
// The floor is the 17 MB refusal, measured in the same run: the writer
// reads and compresses a body that must be compressed piece by piece and
// stops once the blob passes the limit, so no refusal reads or compresses
// more than the first 16 MiB or so of an input that does not compress.
// After the benchmarks it prints the ratio of the 200 MB refusal to the
// floor. Goal: within 1.2 x (reading and compressing the 200 MB input
// whole made it about 12 x).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/rpf.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace {

namespace fs = std::filesystem;
using qvk::Bytes;

// A page image of `pages` pages of 512 << 11 = 1 MiB each (bit 27 gives
// one page, bits 17-23 sixteen each: at most 1 + 127 * 16).
std::uint32_t flags_for_pages(std::uint32_t pages) {
    const std::uint32_t sixteens = pages / 16, ones = pages % 16;
    if (ones != 0 && ones != 1) throw qvk::RuntimeError("bench sizes must be 16 n or 16 n + 1 MiB");
    return (ones << 27) | (sixteens << 17) | 11;
}

// A resource file of `mib` MiB of body: one MiB of noise, repeated. The
// repeat lies beyond deflate's window, so the body does not compress.
fs::path make_resource(const fs::path& dir, std::uint32_t mib) {
    const std::uint32_t flags = flags_for_pages(mib);
    if (qvk::rpf::detail::res_virtual_size(flags) != std::uint64_t{mib} << 20)
        throw qvk::RuntimeError("bench flags do not announce the body size");
    Bytes block(std::size_t{1} << 20);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& b : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    const fs::path path = dir / ("w_pi_big_" + std::to_string(mib) + ".ydr");
    Bytes file = qvk::to_bytes("RSC7");
    qvk::append_u32(file, 165);
    qvk::append_u32(file, flags);
    qvk::append_u32(file, 0);
    file.reserve(file.size() + (std::size_t{mib} << 20));
    for (std::uint32_t i = 0; i < mib; ++i) file.insert(file.end(), block.begin(), block.end());
    qvk::files::write_file(path, file);
    return path;
}

struct Fixture {
    qvk::files::TempDir dir{"qvk-bench-limit-"};
    fs::path small = make_resource(dir.path(), 17);
    fs::path huge = make_resource(dir.path(), 193);  // 202 MB
    static Fixture& get() {
        static Fixture f;
        return f;
    }
};

// Seconds of one refusal; throws when the input is not refused.
double refuse(const fs::path& input) {
    qvk::rpf::RpfWriter w;
    const auto t = std::chrono::steady_clock::now();
    try {
        w.add_file(input);
    } catch (const qvk::InvalidDataError&) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    }
    throw qvk::RuntimeError(input.string() + " was not refused");
}

std::vector<double> small_times, huge_times;

void run(benchmark::State& state, const fs::path& input, std::vector<double>& times) {
    for (auto _ : state) {
        const double s = refuse(input);
        state.SetIterationTime(s);
        times.push_back(s);
    }
    state.counters["input_MiB"] = static_cast<double>(fs::file_size(input)) / (1 << 20);
}

void BM_refuse_17MB(benchmark::State& state) { run(state, Fixture::get().small, small_times); }
BENCHMARK(BM_refuse_17MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_refuse_200MB(benchmark::State& state) { run(state, Fixture::get().huge, huge_times); }
BENCHMARK(BM_refuse_200MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (small_times.empty() || huge_times.empty()) return 0;
    const double floor = median(small_times), huge = median(huge_times);
    std::printf("refusing 200 MB: %.3f s; refusing 17 MB (floor): %.3f s; ratio %.2f\n", huge,
                floor, huge / floor);
    return 0;
}
