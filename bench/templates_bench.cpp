// Building the template library from generated vanilla-sized meta files
// (about 1 MB of weapons.meta, 100 weapons, and its companions), parse plus
// save, against expat alone parsing the same bytes.
//
// After the usual benchmarks it prints the ratio that matters, library over
// expat, measured twice in interleaved rounds so that a change in the
// machine's load hits both sides alike: in this process (CPU time of the
// process and wall time of each side), and as whole processes (this program
// started again for one side only, user plus system time from the kernel's
// account of the child, and wall time). Options of its own: --rounds=N
// (default 25); --fixture=DIR writes the four files into DIR and stops, and
// --once=expat DIR or --once=library DIR OUT runs one side once, for a
// profiler.

#include <benchmark/benchmark.h>
#include <expat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#if defined(__unix__)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "analysis/templates.hpp"
#include "instructions.hpp"
#include "util/bytes.hpp"
#include "util/files.hpp"
#include "util/xml.hpp"

namespace {

namespace fs = std::filesystem;
using qvk::templates::TemplateLibrary;

constexpr int WEAPONS = 100;
constexpr int COMPONENTS_PER_WEAPON = 6;

std::string num(int i) {
    std::string s = std::to_string(i);
    return std::string(3 - std::min<std::size_t>(3, s.size()), '0') + s;
}

std::string weapons_meta() {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<CWeaponInfoBlob>\r\n"
        "\t<!-- generated -->\r\n\t<Infos>\r\n\t\t<Item>\r\n\t\t\t<Infos>\r\n";
    for (int w = 0; w < WEAPONS; ++w) {
        const std::string id = num(w);
        const std::string t5 = "\t\t\t\t\t";
        s += "\t\t\t\t<Item type=\"CWeaponInfo\">\r\n";
        s += t5 + "<Name>WEAPON_GEN" + id + "</Name>\r\n";
        s += t5 + "<Model>w_pi_gen" + id + "</Model>\r\n";
        s += t5 + "<Audio>AUDIO_ITEM_PISTOL</Audio>\r\n";
        s += t5 + "<Slot>SLOT_GEN" + id + "</Slot>\r\n";
        s += t5 + "<DamageType>BULLET</DamageType>\r\n";
        s += t5 + "<Explosion>\r\n" + t5 + "\t<Default>DONTCARE</Default>\r\n" + t5 +
             "\t<HitCar>DONTCARE</HitCar>\r\n" + t5 + "</Explosion>\r\n";
        s += t5 + "<FireType>INSTANT_HIT</FireType>\r\n";
        s += t5 + "<WheelSlot>WHEEL_PISTOL</WheelSlot>\r\n";
        s += t5 + "<Group>GROUP_PISTOL</Group>\r\n";
        s += t5 + "<AmmoInfo ref=\"AMMO_PISTOL\" />\r\n";
        // The bulk of a real definition: many numeric tuning values.
        for (int k = 0; k < 200; ++k)
            s += t5 + "<Tuning" + std::to_string(k) + " value=\"0." + std::to_string(100000 + k) +
                 "\" />\r\n";
        s += t5 + "<FirstPersonScopeAttachmentData>\r\n";
        for (int k = 0; k < 8; ++k)
            s += t5 + "\t<Item>\r\n" + t5 + "\t\t<Name>FPS_" + std::to_string(k) + "</Name>\r\n" +
                 t5 + "\t\t<Offset x=\"0.000000\" y=\"0.010000\" z=\"-0.020000\" />\r\n" + t5 +
                 "\t</Item>\r\n";
        s += t5 + "</FirstPersonScopeAttachmentData>\r\n";
        s += t5 + "<HumanNameHash>WT_GEN" + id + "</HumanNameHash>\r\n";
        s += t5 + "<ReticuleStyleHash>WEAPONTYPE_PISTOL</ReticuleStyleHash>\r\n";
        s += t5 + "<PickupHash>PICKUP_WEAPON_GEN" + id + "</PickupHash>\r\n";
        s += t5 + "<MPPickupHash>PICKUP_AMMO_BULLET_MP</MPPickupHash>\r\n";
        s += t5 + "<AttachPoints>\r\n";
        for (int b = 0; b < 3; ++b) {
            s += t5 + "\t<Item>\r\n" + t5 + "\t\t<AttachBone>WAPBone" + std::to_string(b) +
                 "</AttachBone>\r\n" + t5 + "\t\t<Components>\r\n";
            for (int c = 0; c < COMPONENTS_PER_WEAPON / 3; ++c) {
                const int ci = b * (COMPONENTS_PER_WEAPON / 3) + c;
                s += t5 + "\t\t\t<Item>\r\n" + t5 + "\t\t\t\t<Name>COMPONENT_GEN" + id + "_" +
                     std::to_string(ci) + "</Name>\r\n" + t5 + "\t\t\t\t<Default value=\"" +
                     (c == 0 ? "true" : "false") + "\" />\r\n" + t5 + "\t\t\t</Item>\r\n";
            }
            s += t5 + "\t\t</Components>\r\n" + t5 + "\t</Item>\r\n";
        }
        s += t5 + "</AttachPoints>\r\n";
        s += "\t\t\t\t</Item>\r\n";
    }
    s += "\t\t\t</Infos>\r\n\t\t</Item>\r\n\t</Infos>\r\n</CWeaponInfoBlob>\r\n";
    return s;
}

std::string components_meta() {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CWeaponComponentInfoBlob>\n"
        "  <Infos>\n";
    const char* types[] = {"CWeaponComponentClipInfo",       "CWeaponComponentScopeInfo",
                           "CWeaponComponentSuppressorInfo", "CWeaponComponentFlashLightInfo",
                           "CWeaponComponentInfo",           "CWeaponComponentVariantModelInfo"};
    for (int w = 0; w < WEAPONS; ++w)
        for (int c = 0; c < COMPONENTS_PER_WEAPON; ++c) {
            const std::string name = "COMPONENT_GEN" + num(w) + "_" + std::to_string(c);
            s += std::string("    <Item type=\"") + types[c] + "\">\n";
            s += "      <Name>" + name + "</Name>\n";
            s += "      <Model>w_at_gen" + num(w) + "_" + std::to_string(c) + "</Model>\n";
            s += "      <LocName>WCT_GEN</LocName>\n      <LocDesc>WCD_GEN</LocDesc>\n";
            s += "      <AttachBone>WAPBone0</AttachBone>\n";
            for (int k = 0; k < 8; ++k)
                s += "      <Value" + std::to_string(k) + " value=\"1.000000\" />\n";
            s += "    </Item>\n";
        }
    s += "  </Infos>\n</CWeaponComponentInfoBlob>\n";
    return s;
}

std::string archetypes_meta() {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CWeaponModelInfo__InitDataList>\n"
        "  <InitDatas>\n";
    auto row = [&](const std::string& model) {
        s += "    <Item>\n      <modelName>" + model + "</modelName>\n      <txdName>" + model +
             "</txdName>\n      <ptfxAssetName>NULL</ptfxAssetName>\n"
             "      <lodDist value=\"500\" />\n    </Item>\n";
    };
    for (int w = 0; w < WEAPONS; ++w) {
        row("w_pi_gen" + num(w));
        for (int c = 0; c < COMPONENTS_PER_WEAPON; ++c)
            row("w_at_gen" + num(w) + "_" + std::to_string(c));
    }
    s += "  </InitDatas>\n</CWeaponModelInfo__InitDataList>\n";
    return s;
}

std::string animations_meta() {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CWeaponAnimationsSets>\n"
        "  <WeaponAnimationsSets>\n";
    for (const char* set : {"Default", "Ballistic", "Gang", "FirstPerson", "MP_F_Freemode"}) {
        s += std::string("    <Item key=\"") + set + "\">\n      <WeaponAnimations>\n";
        for (int w = 0; w < WEAPONS; ++w) {
            s += "        <Item key=\"WEAPON_GEN" + num(w) + "\">\n";
            for (int k = 0; k < 10; ++k)
                s += "          <ClipSet" + std::to_string(k) + ">clipset@gen_" +
                     std::to_string(k) + "</ClipSet" + std::to_string(k) + ">\n";
            s += "          <AnimFireRateModifier value=\"1.000000\" />\n        </Item>\n";
        }
        s += "      </WeaponAnimations>\n    </Item>\n";
    }
    s += "  </WeaponAnimationsSets>\n</CWeaponAnimationsSets>\n";
    return s;
}

struct Fixture {
    qvk::files::TempDir dir{"qvk-bench-"};
    fs::path weapons, components, archetypes, animations;
    std::vector<std::string> texts;

    Fixture() {
        texts = {weapons_meta(), components_meta(), archetypes_meta(), animations_meta()};
        weapons = dir.path() / "weapons.meta";
        components = dir.path() / "weaponcomponents.meta";
        archetypes = dir.path() / "weaponarchetypes.meta";
        animations = dir.path() / "weaponanimations.meta";
        const fs::path paths[] = {weapons, components, archetypes, animations};
        for (int i = 0; i < 4; ++i) qvk::files::write_file(paths[i], qvk::as_bytes(texts[i]));
    }
    std::size_t bytes() const {
        std::size_t n = 0;
        for (const auto& t : texts) n += t.size();
        return n;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Expat alone over the same files, read from disk like the library does.
void BM_ExpatAlone(benchmark::State& state) {
    Fixture& f = fixture();
    const fs::path paths[] = {f.archetypes, f.components, f.weapons, f.animations};
    for (auto _ : state) {
        for (const fs::path& p : paths) {
            const qvk::Bytes data = qvk::files::read_file(p);
            XML_Parser parser = XML_ParserCreate(nullptr);
            const XML_Status st = XML_Parse(parser, reinterpret_cast<const char*>(data.data()),
                                            static_cast<int>(data.size()), 1);
            benchmark::DoNotOptimize(st);
            XML_ParserFree(parser);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes()));
}

// The element tree over expat, for telling its share from the library's.
void BM_ElementTreeAlone(benchmark::State& state) {
    Fixture& f = fixture();
    const fs::path paths[] = {f.archetypes, f.components, f.weapons, f.animations};
    for (auto _ : state) {
        for (const fs::path& p : paths) {
            const qvk::Bytes data = qvk::files::read_file(p);
            const qvk::xml::Element root = qvk::xml::parse(
                std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
            benchmark::DoNotOptimize(root.children.size());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes()));
}

void BM_TemplatesParse(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        TemplateLibrary lib =
            TemplateLibrary::from_metas(f.weapons, f.components, f.archetypes, f.animations);
        benchmark::DoNotOptimize(lib.weapons.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes()));
}

void BM_TemplatesParseAndSave(benchmark::State& state) {
    Fixture& f = fixture();
    // The library is built once, into a folder that does not exist yet, so
    // every round saves into a fresh folder; clearing the last one is not
    // timed. (Replacing existing files makes ext4 write each one back at the
    // rename, which a first build never pays.)
    int round = 0;
    for (auto _ : state) {
        const fs::path out = f.dir.path() / ("templates-" + std::to_string(round++));
        TemplateLibrary lib =
            TemplateLibrary::from_metas(f.weapons, f.components, f.archetypes, f.animations);
        benchmark::DoNotOptimize(lib.save(out).size());
        state.PauseTiming();
        qvk::files::remove_quietly(out);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes()));
    state.counters["weapons_meta_bytes"] = static_cast<double>(f.texts[0].size());
}

// The save alone, of a library parsed once: its share of the whole.
void BM_TemplatesSave(benchmark::State& state) {
    Fixture& f = fixture();
    const TemplateLibrary lib =
        TemplateLibrary::from_metas(f.weapons, f.components, f.archetypes, f.animations);
    int round = 0;
    for (auto _ : state) {
        const fs::path out = f.dir.path() / ("saved-" + std::to_string(round++));
        benchmark::DoNotOptimize(lib.save(out).size());
        state.PauseTiming();
        qvk::files::remove_quietly(out);
        state.ResumeTiming();
    }
}

BENCHMARK(BM_ExpatAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ElementTreeAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TemplatesParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TemplatesSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TemplatesParseAndSave)->Unit(benchmark::kMillisecond);

// ---- the ratio ------------------------------------------------------------------

// The two sides, as one run each.
void expat_once(const fs::path& dir) {
    for (const char* name : {"weaponarchetypes.meta", "weaponcomponents.meta", "weapons.meta",
                             "weaponanimations.meta"}) {
        const qvk::Bytes data = qvk::files::read_file(dir / name);
        XML_Parser parser = XML_ParserCreate(nullptr);
        const XML_Status st = XML_Parse(parser, reinterpret_cast<const char*>(data.data()),
                                        static_cast<int>(data.size()), 1);
        benchmark::DoNotOptimize(st);
        XML_ParserFree(parser);
    }
}

void library_once(const fs::path& dir, const fs::path& out) {
    TemplateLibrary lib =
        TemplateLibrary::from_metas(dir / "weapons.meta", dir / "weaponcomponents.meta",
                                    dir / "weaponarchetypes.meta", dir / "weaponanimations.meta");
    benchmark::DoNotOptimize(lib.save(out).size());
}

struct Cost {
    double cpu = 0, wall = 0, system = 0;  // seconds; system is part of cpu
};

#if defined(__unix__)
double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// User and system time of this process so far.
std::pair<double, double> process_times() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return {seconds(use.ru_utime), seconds(use.ru_stime)};
}
#else
std::pair<double, double> process_times() {
    return {static_cast<double>(std::clock()) / CLOCKS_PER_SEC, 0.0};
}
#endif

Cost measure_in_process(const std::function<void()>& work) {
    const auto [user0, sys0] = process_times();
    const auto wall0 = std::chrono::steady_clock::now();
    work();
    const auto [user1, sys1] = process_times();
    return {user1 - user0 + sys1 - sys0,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count(),
            sys1 - sys0};
}

#if defined(__unix__)
// This program again, doing one side once; its user plus system time as
// the kernel accounts it, and the wall time from start to exit.
Cost measure_process(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string self = "/proc/self/exe";
    argv.push_back(self.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto wall0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(2);
    }
    int status = 0;
    rusage use{};
    if (wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "child run failed\n");
        std::exit(2);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    return {seconds(use.ru_utime) + seconds(use.ru_stime), wall, seconds(use.ru_stime)};
}
#endif

struct Spread {
    double median, low, high;
};

Spread spread_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

void print_line(const char* what, const std::vector<Cost>& base, const std::vector<Cost>& lib) {
    std::vector<double> cpu, wall, base_ms, lib_ms, lib_sys_ms;
    for (std::size_t i = 0; i < base.size(); ++i) {
        cpu.push_back(lib[i].cpu / base[i].cpu);
        wall.push_back(lib[i].wall / base[i].wall);
        base_ms.push_back(base[i].cpu * 1e3);
        lib_ms.push_back(lib[i].cpu * 1e3);
        lib_sys_ms.push_back(lib[i].system * 1e3);
    }
    const Spread c = spread_of(cpu), w = spread_of(wall);
    const Spread b = spread_of(base_ms), l = spread_of(lib_ms), ls = spread_of(lib_sys_ms);
    std::printf(
        "%-14s cpu %.2fx [%.2f-%.2f]  wall %.2fx [%.2f-%.2f]  (cpu ms: expat %.1f, "
        "library %.1f of which system %.1f)\n",
        what, c.median, c.low, c.high, w.median, w.low, w.high, b.median, l.median, ls.median);
}

// Library over expat in interleaved rounds: ratio per round, then the
// median and the range over the rounds. Each library round saves into a
// fresh folder, as a first build does; clearing it is not counted.
void report_ratio(int rounds) {
    Fixture& f = fixture();
    const fs::path dir = f.dir.path();
    std::vector<Cost> base, lib;
    for (int r = 0; r < rounds; ++r) {
        const fs::path out = dir / ("ratio-" + std::to_string(r));
        base.push_back(measure_in_process([&] { expat_once(dir); }));
        lib.push_back(measure_in_process([&] { library_once(dir, out); }));
        qvk::files::remove_quietly(out);
    }
    std::printf(
        "\nTemplate library (parse + save) over expat's parse of the same four files, "
        "%d rounds, median [min-max]:\n",
        rounds);
    print_line("in-process", base, lib);
#if defined(__unix__)
    std::vector<Cost> pbase, plib;
    for (int r = 0; r < rounds; ++r) {
        const fs::path out = dir / ("ratio-process-" + std::to_string(r));
        pbase.push_back(measure_process({"--once=expat", dir.string()}));
        plib.push_back(measure_process({"--once=library", dir.string(), out.string()}));
        qvk::files::remove_quietly(out);
    }
    print_line("whole-process", pbase, plib);
    // Instructions, where valgrind counts them: exact, and blind to the
    // machine's load. The library saves into a folder that is not there yet.
    if (qvk::bench::valgrind_at_hand()) {
        const char* unit = "";
        const fs::path out = dir / "ratio-counted";
        const auto expat = qvk::bench::cost_of({"--once=expat", dir.string()}, 1, &unit);
        const auto library =
            qvk::bench::cost_of({"--once=library", dir.string(), out.string()}, 1, &unit);
        qvk::files::remove_quietly(out);
        if (expat && library)
            std::printf("instructions   %.3fx  (expat %.4g, library %.4g)\n", *library / *expat,
                        *expat, *library);
    }
#endif
    std::printf("goal: at most 1.40x in instructions (2.50x in cpu time)\n");
}

}  // namespace

int main(int argc, char** argv) {
    // The four files into DIR, for profiling one side: --fixture=DIR.
    if (argc >= 2 && std::strncmp(argv[1], "--fixture=", 10) == 0) {
        const fs::path dir = argv[1] + 10;
        qvk::files::create_folders(dir);
        const Fixture& f = fixture();
        for (const fs::path& p : {f.weapons, f.components, f.archetypes, f.animations})
            qvk::files::write_file(dir / p.filename(), qvk::files::read_file(p));
        return 0;
    }
    // A child run of one side: --once=expat DIR or --once=library DIR OUT.
    if (argc >= 3 && std::strcmp(argv[1], "--once=expat") == 0) {
        expat_once(argv[2]);
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "--once=library") == 0) {
        library_once(argv[2], argv[3]);
        return 0;
    }
    int rounds = 25;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::max(1, std::atoi(argv[i] + 9));
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (!qvk::bench::run_benchmarks(rest)) return 1;
    report_ratio(rounds);
    return 0;
}
