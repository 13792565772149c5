// Standalone pack benchmark: a full packed build of a replace folder (the
// assembler's build, then the archive self-check the pipeline runs on it)
// against its floor, measured side by side in each round.
//
// The folder holds five resources of 1, 2, 4, 6 and 8 MiB; those of 1, 4
// and 8 MiB are page images the build must deflate, those of 2 and 6 MiB
// are stored compressed once already. The floor is the work no build can
// skip: deflating the three page images, plus two inflates of every
// resource's stored body (the test whether a body is compressed already, and
// the self-check). Goal: the build within 1.3 x its floor (wall time).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "archive/rpf.hpp"
#include "pack/standalone/assembler.hpp"
#include "page_image.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace {

namespace fs = std::filesystem;
using qvk::Bytes;
using qvk::ByteView;
using qvk::bench::page_image;

struct Resource {
    std::string stem;
    std::uint32_t sysf;  // one page of 512 << shift bytes, or three of 2 MiB
    bool stored_compressed;
};

// 512 << 11 = 1 MiB; bits 27 and 26 are one and two pages.
const std::vector<Resource> RESOURCES = {
    {"w_pi_bench", 0x08000000 | 11, false},       {"w_pi_bench_mag1", 0x08000000 | 12, true},
    {"w_at_bench_supp", 0x08000000 | 13, false},  {"w_at_bench_flsh", 0x0C000000 | 12, true},
    {"w_at_bench_scope", 0x08000000 | 14, false},
};

struct Fixture {
    qvk::files::TempDir dir{"qvk-bench-assembler-"};
    fs::path input = dir.path() / "input";
    fs::path out = dir.path() / "out";
    std::vector<Bytes> bodies;  // the page images
    std::vector<bool> deflate_needed;
    std::vector<Bytes> stored;  // the bodies stored compressed already
    std::optional<qvk::assembler::DlcAssembler> assembler;

    Fixture() {
        fs::create_directories(input);
        qvk::scanner::ScanResult scan;
        std::vector<std::string> stems;
        for (std::size_t i = 0; i < RESOURCES.size(); ++i) {
            const Resource& r = RESOURCES[i];
            const std::uint64_t size = qvk::rpf::detail::res_virtual_size(r.sysf);
            bodies.push_back(page_image(size, static_cast<std::uint32_t>(i)));
            deflate_needed.push_back(!r.stored_compressed);
            Bytes file = qvk::to_bytes("RSC7");
            qvk::append_u32(file, 165);
            qvk::append_u32(file, r.sysf);
            qvk::append_u32(file, 0);
            stored.push_back(r.stored_compressed ? qvk::rpf::detail::deflate(bodies.back())
                                                 : Bytes());
            if (r.stored_compressed) {
                file.insert(file.end(), stored.back().begin(), stored.back().end());
            } else {
                file.insert(file.end(), bodies.back().begin(), bodies.back().end());
            }
            qvk::files::write_file(input / (r.stem + ".ydr"), file);
            scan.groups.push_back({r.stem, i == 0 ? "main" : "attachment", {r.stem + ".ydr"}});
            stems.push_back(r.stem);
        }
        const qvk::naming::NamePlan plan =
            qvk::naming::Namer("Bench Gun").plan("WEAPON_PISTOL", stems, {});
        qvk::metagen::Metas metas;
        for (const char* key : {"weapon.meta", "weaponcomponents.meta", "weaponarchetypes.meta",
                                "shop_weapon.meta", "contentunlocks.meta", "weaponanimations.meta",
                                "loadouts.meta", "pedpersonality.meta", "dlctext.meta"})
            metas.set(key, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<X>") + key +
                               "</X>\n");
        qvk::metagen::Labels labels;
        labels.set(plan.label_name, "Bench Gun");
        assembler.emplace(scan, plan, metas, labels, input);
    }
    static Fixture& get() {
        static Fixture f;
        return f;
    }
};

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double floor_once(const Fixture& f) {
    const auto t = std::chrono::steady_clock::now();
    std::size_t total = 0;
    for (std::size_t i = 0; i < f.bodies.size(); ++i) {
        const Bytes made = f.deflate_needed[i] ? qvk::rpf::detail::deflate(f.bodies[i]) : Bytes();
        const Bytes& body = f.deflate_needed[i] ? made : f.stored[i];
        total += qvk::rpf::detail::inflate(body).size();
        total += qvk::rpf::detail::inflate(body).size();
    }
    benchmark::DoNotOptimize(total);
    return seconds_since(t);
}

double build_once(const Fixture& f) {
    const auto t = std::chrono::steady_clock::now();
    const qvk::assembler::BuildResult r = f.assembler->build(f.out, true);
    const std::vector<std::string> problems = qvk::rpf::verify_rpf_resources(r.dlc_rpf.value());
    if (!problems.empty()) throw qvk::RuntimeError("self-check failed: " + problems.front());
    return seconds_since(t);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_packed_build_over_floor(benchmark::State& state) {
    Fixture& f = Fixture::get();
    build_once(f);  // warm the page cache and the allocator
    std::vector<double> ratios, builds, floors;
    for (auto _ : state) {
        const double floor = floor_once(f);
        const double build = build_once(f);
        state.SetIterationTime(build);
        builds.push_back(build);
        floors.push_back(floor);
        ratios.push_back(build / floor);
    }
    state.counters["build_ms"] = median(builds) * 1e3;
    state.counters["floor_ms"] = median(floors) * 1e3;
    state.counters["ratio_median"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}
BENCHMARK(BM_packed_build_over_floor)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
