// Shared-pack add benchmark: one weapon added to a pack that holds 1, 50,
// 200 and 300 weapons already (each one resource of 1 MiB that must be
// deflated, and some 28 kB of meta texts), as the pipeline adds it: stage,
// build, self-check, commit. 300 weapons of nine meta files each come near
// the most names an archive's name table can hold.
// Reports the time of an add and of its self-check, the peak resident
// memory of the add, and the ratio of the add at each size to the add at
// 1 weapon. Goals: an add at 200 within 2 x the add at 1, plus its
// self-check's one inflate per resource; peak memory within 64 MiB plus
// twice the largest entry.
//
// Floor: the archive's own bytes written once. An add must write the whole
// archive anew (its entries shift as weapons join, and it stays byte for
// byte what a full build writes), flush it and drop the old one; the floor
// copies the archive as it lies into a new file beside it, flushes it and
// renames it over a file of the same length, through the same file layer.
// Beyond that floor and the self-check, the state grows with the pack:
// every add writes the state file whole and deflates its one-line copy in
// the archive anew (it holds every weapon's meta texts). A second floor
// measures just that, through zlib and the file layer; what grows beyond
// both floors and the self-check is ours.
//
// A second benchmark recovers a pack of 200 weapons from its archive alone
// and reports its peak memory.
//
// After the benchmarks it reports the ratio that matters, a whole add over
// its mandated floor, as whole processes (this program started again for
// one side only; see instructions.hpp), at 1, 50 and 200 weapons (or the
// sizes --ratio=N,N,... gives; --ratio=none skips it). The add is one
// process as a build runs it: the pack loaded, the weapon added, the pack
// built, self-checked and committed. Its floor is what no add can do
// without: inflating every resource of the archive (the self-check),
// writing the archive (its bytes copied through the file layer) and
// deflating the one-line state it embeds. That add brings the same
// resource again (as a weapon built again does), so nothing of it is
// compressed; the add of a new weapon compresses the one resource it
// brings, and is reported beside it, against that floor and against the
// floor with that one deflate. --fixture=DIR N, --once=add DIR N ROUND,
// --once=add-new DIR N ROUND and --once=floor DIR [SEED] run the parts one
// at a time, for a profiler.
//
// Peak memory is the process's high-water mark (Linux: VmHWM), reset
// (/proc/self/clear_refs) once the allocator has handed back the memory it
// keeps free from earlier work (glibc: malloc_trim), so it counts what the
// pack holds and what the add needs, and the program itself too. It is
// taken in one more add after the timed ones: an add after that hand-back
// faults all its memory in afresh, which an add in a running program does
// not, and on this kind of machine that alone costs milliseconds.

#include <benchmark/benchmark.h>
#include <zlib.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/rpf.hpp"
#include "instructions.hpp"
#include "pack/replacement.hpp"
#include "pack/shared/shared_pack.hpp"
#include "page_image.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"
#include "zlib_floor.hpp"

namespace {

namespace fs = std::filesystem;
using qvk::Bytes;

constexpr std::uint32_t SYSF = 0x08000000 | 11;  // one page of 1 MiB

std::string suffix_of(int i) { return "qk_b" + std::to_string(100000 + i).substr(1); }
std::string asset_of(int i) { return "w_pi_bench" + std::to_string(i) + ".ydr"; }

// Meta texts of about the size one cloned weapon brings (some 28 kB, most
// of it its weapon and component definitions), different in each round:
// every add changes the state, as adding a new weapon does.
qvk::merge::Metas bench_metas(int i, int round) {
    static const std::pair<const char*, int> FILES[] = {
        {"weapon.meta", 160},     {"weaponcomponents.meta", 110}, {"weaponarchetypes.meta", 6},
        {"shop_weapon.meta", 20}, {"contentunlocks.meta", 6},     {"weaponanimations.meta", 60},
        {"loadouts.meta", 4},     {"pedpersonality.meta", 10},    {"dlctext.meta", 4}};
    qvk::merge::Metas metas;
    for (const auto& [key, lines] : FILES) {
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CWeaponInfoBlob>\n";
        for (int n = 0; n < lines; ++n)
            text += "\t\t<Item type=\"" + std::string(key, 4) + "\">\t<Value" +
                    std::to_string(n % 40) + " value=\"" +
                    std::to_string((i * 31 + n * 7 + round) % 997) +
                    ".500000\" />\t<Name>WEAPON_QK_" + std::to_string(i) + "</Name></Item>\n";
        metas.set(key, text + "</CWeaponInfoBlob>\n");
    }
    return metas;
}

// The resource of weapon i (its bytes from `seed`, i by default) as a
// file in `input`.
void write_input(const fs::path& input, int i, std::uint32_t seed) {
    Bytes file = qvk::to_bytes("RSC7");
    qvk::append_u32(file, 165);
    qvk::append_u32(file, SYSF);
    qvk::append_u32(file, 0);
    const Bytes body = qvk::bench::page_image(qvk::rpf::detail::res_virtual_size(SYSF), seed);
    file.insert(file.end(), body.begin(), body.end());
    qvk::files::write_file(input / asset_of(i), file);
}
void write_input(const fs::path& input, int i) {
    write_input(input, i, static_cast<std::uint32_t>(i));
}

// The bytes of the resource weapon i brings in round `round` of the ratio's
// adds that bring a new one.
std::uint32_t new_seed(int i, int round) {
    return static_cast<std::uint32_t>(i) + 7919u * static_cast<std::uint32_t>(round);
}

// One add as a build makes it: the weapon staged, the pack built and
// self-checked, the change committed. Returns the seconds of the
// self-check.
double add_weapon_checked(qvk::merge::MergedPack& pack, const fs::path& input, int i, int round,
                          qvk::replacement::MetaReadings* readings = nullptr) {
    qvk::merge::PackUpdate update(pack, suffix_of(i), "Bench " + std::to_string(i),
                                  bench_metas(i, round), {}, input, {{asset_of(i), asset_of(i)}},
                                  readings);
    update.build_for_check();
    const auto t = std::chrono::steady_clock::now();
    const std::vector<std::string> problems = update.check();
    const double check =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    if (!problems.empty()) throw qvk::RuntimeError("self-check failed: " + problems.front());
    update.commit();
    return check;
}

// A pack of `weapons` weapons, built once, and the input of one more.
struct Pack {
    qvk::files::TempDir dir{"qvk-bench-merge-"};
    fs::path input = dir.path() / "input";
    fs::path out = dir.path() / "out";
    int weapons;
    qvk::Logger quiet = [](const std::string&) {};

    explicit Pack(int n) : weapons(n) {
        fs::create_directories(input);
        for (int i = 0; i <= n; ++i) write_input(input, i);  // n weapons and one more
        qvk::merge::MergedPack pack(out, quiet);
        for (int i = 0; i < n; ++i)
            pack.add_weapon(suffix_of(i), "Bench " + std::to_string(i), bench_metas(i, 0), {},
                            input, {{asset_of(i), asset_of(i)}});
        if (n > 0) pack.build();
    }

    // Adds weapon i with the metas of `round` as the pipeline does: stage,
    // build, self-check, commit. Returns the seconds of the self-check.
    double add_to(qvk::merge::MergedPack& pack, int i, int round) {
        return add_weapon_checked(pack, input, i, round);
    }
};

// Seconds to copy `archive` into a new file beside `over`, flush it and
// rename it over `over`.
double write_floor(const fs::path& archive, const fs::path& over) {
    const auto t = std::chrono::steady_clock::now();
    const qvk::files::File in(archive, qvk::files::File::Mode::read);
    qvk::files::replace_file_through(over, [&](qvk::files::File& out) {
        std::vector<std::uint8_t> buf(1 << 20);
        for (std::uint64_t pos = 0;;) {
            const std::size_t n = in.read_at(pos, buf.data(), buf.size());
            if (n == 0) break;
            out.write_at(pos, buf.data(), n);
            pos += n;
        }
    });
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Seconds to deflate the one-line copy of the state in `archive`, as an
// archive must hold it, and to write the state file's bytes anew over
// `over`: the part of an add that the state's format fixes.
double state_floor(const fs::path& archive, const fs::path& state_file, const fs::path& over) {
    const Bytes compact = qvk::rpf::read_rpf_inner_file(archive, "_pack.json");
    const Bytes text = qvk::files::read_file(state_file);
    const auto t = std::chrono::steady_clock::now();
    Bytes deflated;
    benchmark::DoNotOptimize(qvk::bench::zlib_raw_deflate(compact, deflated));
    qvk::files::replace_file_atomically(over, text);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void reset_peak() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    std::ofstream("/proc/self/clear_refs") << "5";
}

double peak_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

std::map<int, double>& add_medians() {
    static std::map<int, double> m;
    return m;
}

void BM_shared_pack_add(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Pack fixture(n - 1);
    qvk::merge::MergedPack pack(fixture.out, fixture.quiet);
    // The n-th weapon, then the same weapon with other metas in each round:
    // the add of a weapon to a pack that holds n with it.
    int round = 0;
    fixture.add_to(pack, n - 1, ++round);
    const fs::path archive = pack.root() / "dlc.rpf";
    const fs::path floor_file = pack.root() / "floor.rpf";
    write_floor(archive, floor_file);
    const fs::path state_file =
        fixture.out / std::string(qvk::pack_files::SHARED_PACK_FOLDER) / "_src" / "_pack.json";
    const fs::path state_over = fixture.dir.path() / "floor_state.json";
    std::vector<double> adds, checks, floors, state_floors;
    for (auto _ : state) {
        const auto t = std::chrono::steady_clock::now();
        const double check = fixture.add_to(pack, n - 1, ++round);
        const double add =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        state.SetIterationTime(add);
        adds.push_back(add);
        checks.push_back(check);
        floors.push_back(write_floor(archive, floor_file));
        state_floors.push_back(state_floor(archive, state_file, state_over));
    }
    const double add = median(adds);
    add_medians()[n] = add;
    state.counters["add_ms"] = add * 1e3;
    state.counters["add_min_ms"] = *std::min_element(adds.begin(), adds.end()) * 1e3;
    state.counters["add_max_ms"] = *std::max_element(adds.begin(), adds.end()) * 1e3;
    state.counters["check_ms"] = median(checks) * 1e3;
    state.counters["floor_ms"] = median(floors) * 1e3;
    state.counters["state_floor_ms"] = median(state_floors) * 1e3;
    state.counters["archive_MiB"] = static_cast<double>(fs::file_size(archive)) / (1 << 20);
    reset_peak();
    fixture.add_to(pack, n - 1, ++round);
    state.counters["peak_MiB"] = peak_mib();
    // The largest entry is the weapon's resource or the state's copy.
    const double largest = std::max(
        1.0, static_cast<double>(qvk::rpf::read_rpf_inner_file(archive, "_pack.json").size()) /
                 (1 << 20));
    state.counters["largest_entry_MiB"] = largest;
    state.counters["peak_bound_MiB"] = 64 + 2 * largest;
    if (const auto one = add_medians().find(1); one != add_medians().end()) {
        state.counters["ratio_to_1"] = add / one->second;
        state.counters["ratio_to_1_less_check"] = (add - median(checks)) / one->second;
        state.counters["ratio_to_1_less_check_floor"] =
            (add - median(checks) - median(floors)) / one->second;
        state.counters["ratio_to_1_less_check_floors"] =
            (add - median(checks) - median(floors) - median(state_floors)) / one->second;
    }
}
BENCHMARK(BM_shared_pack_add)
    ->Arg(1)
    ->Arg(50)
    ->Arg(200)
    ->Arg(300)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(7);

// Recovery of a pack whose state file is gone: the state and the whole
// pool come back from its archive. Peak memory must not follow the pack
// (the pool unpacks to 1 MiB a weapon).
void BM_recover_pack(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Pack fixture(n);
    const fs::path src = fixture.out / std::string(qvk::pack_files::SHARED_PACK_FOLDER) / "_src";
    std::vector<double> peaks, starts;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(src);
        reset_peak();
        starts.push_back(peak_mib());
        state.ResumeTiming();
        qvk::merge::MergedPack pack(fixture.out, fixture.quiet);
        benchmark::DoNotOptimize(pack.root());
        peaks.push_back(peak_mib());
    }
    state.counters["peak_MiB"] = *std::max_element(peaks.begin(), peaks.end());
    state.counters["start_MiB"] = *std::max_element(starts.begin(), starts.end());
    state.counters["pool_MiB"] = n;
}
BENCHMARK(BM_recover_pack)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- the ratio ------------------------------------------------------------------

const qvk::Logger QUIET = [](const std::string&) {};

fs::path pack_root(const fs::path& dir) {
    return dir / "out" / std::string(qvk::pack_files::SHARED_PACK_FOLDER);
}

// A pack of n weapons in `dir`, as builds leave it: n - 1 weapons folded
// in, the pack built, then the last one added as a build adds it, twice
// (the second add copies what the first compressed). The state the
// archive embeds is kept beside, for the floor.
void make_fixture(const fs::path& dir, int n) {
    const fs::path input = dir / "input";
    qvk::files::create_folders(input);
    for (int i = 0; i < n; ++i) write_input(input, i);
    {
        qvk::merge::MergedPack pack(dir / "out", QUIET);
        for (int i = 0; i + 1 < n; ++i)
            pack.add_weapon(suffix_of(i), "Bench " + std::to_string(i), bench_metas(i, 0), {},
                            input, {{asset_of(i), asset_of(i)}});
        if (n > 1) pack.build();
    }
    for (int round = 1; round <= 2; ++round) {
        qvk::merge::MergedPack pack(dir / "out", QUIET);
        add_weapon_checked(pack, input, n - 1, round);
    }
    qvk::files::write_file(dir / "state.json",
                           qvk::rpf::read_rpf_inner_file(pack_root(dir) / "dlc.rpf", "_pack.json"));
}

// One add to the pack of `dir`, of the metas of `round`; with `fresh` the
// weapon also brings a resource the pack has never held, which the add
// must compress, as the add of a new weapon does.
void add_once(const fs::path& dir, int n, int round, bool fresh) {
    if (fresh) write_input(dir / "input", n - 1, new_seed(n - 1, round));
    qvk::merge::MergedPack pack(dir / "out", QUIET);
    add_weapon_checked(pack, dir / "input", n - 1, round);
}

// One add to the pack of `dir` as the build road makes it: first the
// question whether the weapon would replace another one the staged pack
// holds under its name (allowed: the bench's metas name no weapon item, so
// the weapon there is one nobody can tell), then the add, which takes the
// state and the weapon metas the question read.
void road_once(const fs::path& dir, int n, int round) {
    const std::string suffix = suffix_of(n - 1);
    const qvk::merge::Metas metas = bench_metas(n - 1, round);
    std::optional<qvk::merge::StateRead> read;
    qvk::replacement::MetaReadings readings;
    const std::optional<qvk::replacement::Existing> found =
        qvk::replacement::in_shared_folder(pack_root(dir), suffix, &read, &readings);
    const std::string* meta = metas.get("weapon.meta");
    std::optional<qvk::replacement::WeaponFacts> incoming =
        meta ? readings.facts(*meta, suffix) : std::nullopt;
    (void)qvk::replacement::ask_before_replacing(
        {found}, std::string(qvk::pack_files::SHARED_PACK_FOLDER),
        incoming.value_or(qvk::replacement::WeaponFacts{}), true);
    qvk::merge::MergedPack pack(dir / "out", QUIET, std::move(read));
    add_weapon_checked(pack, dir / "input", n - 1, round, &readings);
}

// Inflates a raw DEFLATE stream, keeping nothing; returns the bytes it
// gave.
std::uint64_t inflate_away(qvk::ByteView in, unsigned char* out, std::size_t out_size) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    inflateInit2(&zs, -15);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = out;
        zs.avail_out = static_cast<uInt>(out_size);
        rc = inflate(&zs, Z_NO_FLUSH);
    }
    const std::uint64_t n = zs.total_out;
    inflateEnd(&zs);
    return n;
}

// The floor of an add to the pack of `dir`: every resource inflated, the
// archive's bytes written anew beside it, the embedded state deflated;
// with `seed`, also the body of the resource of those bytes deflated, as
// an add that brings it must.
void floor_once(const fs::path& dir, std::optional<std::uint32_t> seed) {
    const fs::path archive = pack_root(dir) / "dlc.rpf";
    const std::string inner = std::string(qvk::pack_files::CDIMAGES_DIR) + "/" +
                              std::string(qvk::pack_files::ASSET_ARCHIVE);
    const qvk::files::File in(archive, qvk::files::File::Mode::read);
    // One buffer for the stored bytes and one for what they inflate to,
    // each as large as the largest: every resource is read once and
    // inflated in one call.
    // (Neither is laid out: what is read or inflated into them is all that
    // is ever looked at.)
    std::unique_ptr<std::uint8_t[]> blob;
    std::unique_ptr<unsigned char[]> sink;
    std::size_t blob_size = 0, sink_size = 0;
    std::uint64_t inflated = 0;
    for (const qvk::rpf::StoredEntry& e : qvk::rpf::stored_entries(archive, inner)) {
        if (!e.record.resource) continue;
        const std::size_t stored = e.record.stored_size();
        if (blob_size < stored) blob.reset(new std::uint8_t[blob_size = stored]);
        const std::size_t got = in.read_at(e.offset, blob.get(), stored);
        const std::uint64_t virt = qvk::rpf::detail::res_virtual_size(e.record.w8) +
                                   qvk::rpf::detail::res_virtual_size(e.record.w12);
        if (sink_size < virt) sink.reset(new unsigned char[sink_size = virt]);
        if (got > 16)
            inflated +=
                inflate_away(qvk::ByteView(blob.get(), got).subspan(16), sink.get(), sink_size);
    }
    benchmark::DoNotOptimize(inflated);
    write_floor(archive, pack_root(dir) / "floor.rpf");
    Bytes deflated;
    benchmark::DoNotOptimize(
        qvk::bench::zlib_raw_deflate(qvk::files::read_file(dir / "state.json"), deflated));
    if (seed) {
        const Bytes body = qvk::bench::page_image(qvk::rpf::detail::res_virtual_size(SYSF), *seed);
        benchmark::DoNotOptimize(qvk::bench::zlib_raw_deflate(body, deflated));
    }
}

#if defined(__unix__)
// Add over floor at each size, whole processes side by side.
void report_ratio(const std::vector<int>& sizes) {
    std::printf(
        "\nShared-pack add over its floor (inflate every resource, write the archive, "
        "deflate the state), whole processes:\n");
    for (const int n : sizes) {
        qvk::files::TempDir dir("qvk-bench-ratio-");
        const std::string d = qvk::files::path_text(dir.path());
        make_fixture(dir.path(), n);
        const char* unit = "";
        // Each add changes the pack as a new weapon would: rounds 3, 4, ...
        std::optional<double> add, floor;
        if (qvk::bench::valgrind_at_hand()) {
            add = qvk::bench::cost_of({"--once=add", d, std::to_string(n), "3"}, 1, &unit);
            floor = qvk::bench::cost_of({"--once=floor", d}, 1, &unit);
        } else {
            std::vector<double> adds;
            for (int r = 0; r < 5; ++r) {
                const auto t = qvk::bench::cost_of(
                    {"--once=add", d, std::to_string(n), std::to_string(3 + r)}, 1, &unit);
                if (t) adds.push_back(*t);
            }
            std::sort(adds.begin(), adds.end());
            if (!adds.empty()) add = adds[adds.size() / 2];
            floor = qvk::bench::cost_of({"--once=floor", d}, 5, &unit);
        }
        if (!add || !floor) {
            std::printf("%4d weapons: a run failed\n", n);
            continue;
        }
        std::printf("%4d weapons: add %.4g, floor %.4g %s: %.3fx\n", n, *add, *floor, unit,
                    *add / *floor);
        // The build road: the replacement question, then the same add.
        std::optional<double> road;
        if (qvk::bench::valgrind_at_hand()) {
            road = qvk::bench::cost_of({"--once=road", d, std::to_string(n), "4"}, 1, &unit);
        } else {
            std::vector<double> roads;
            for (int r = 0; r < 5; ++r) {
                const auto t = qvk::bench::cost_of(
                    {"--once=road", d, std::to_string(n), std::to_string(4 + r)}, 1, &unit);
                if (t) roads.push_back(*t);
            }
            std::sort(roads.begin(), roads.end());
            if (!roads.empty()) road = roads[roads.size() / 2];
        }
        if (road)
            std::printf("%4d weapons, build road: replacement check and add %.4g %s: %.3fx\n", n,
                        *road, unit, *road / *floor);
        else
            std::printf("%4d weapons, build road: a run failed\n", n);
        // The add of a new weapon also compresses the resource it brings:
        // against the same floor, and against the floor with that deflate.
        const std::string round = "9";
        const std::string seed = std::to_string(new_seed(n - 1, 9));
        const std::optional<double> fresh =
            qvk::bench::cost_of({"--once=add-new", d, std::to_string(n), round}, 1, &unit);
        const std::optional<double> floor_new =
            qvk::bench::cost_of({"--once=floor", d, seed}, 1, &unit);
        if (!fresh || !floor_new) {
            std::printf("%4d weapons, new resource: a run failed\n", n);
            continue;
        }
        std::printf(
            "%4d weapons, new resource: add %.4g %s: %.3fx; floor with its deflate %.4g: "
            "%.3fx\n",
            n, *fresh, unit, *fresh / *floor, *floor_new, *fresh / *floor_new);
    }
    std::printf("goal: at most 1.05x at 200 weapons\n");
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strncmp(argv[1], "--fixture=", 10) == 0) {
        make_fixture(argv[1] + 10, std::atoi(argv[2]));
        return 0;
    }
    if (argc >= 5 &&
        (std::strcmp(argv[1], "--once=add") == 0 || std::strcmp(argv[1], "--once=add-new") == 0)) {
        add_once(argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
                 std::strcmp(argv[1], "--once=add-new") == 0);
        return 0;
    }
    if (argc >= 5 && std::strcmp(argv[1], "--once=road") == 0) {
        road_once(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--once=floor") == 0) {
        std::optional<std::uint32_t> seed;
        if (argc >= 4) seed = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
        floor_once(argv[2], seed);
        return 0;
    }
    std::vector<int> sizes = {1, 50, 200};
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--ratio=", 8) == 0) {
            sizes.clear();
            for (const char* p = argv[i] + 8; *p != '\0';) {
                char* end = nullptr;
                const long v = std::strtol(p, &end, 10);
                if (end == p) break;
                if (v > 0) sizes.push_back(static_cast<int>(v));
                p = *end == ',' ? end + 1 : end;
            }
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (!qvk::bench::run_benchmarks(rest)) return 1;
#if defined(__unix__)
    if (!sizes.empty()) report_ratio(sizes);
#endif
    return 0;
}
