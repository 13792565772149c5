// The shared writers on template-library-sized input: one weapon record
// (about 80 KB of JSON, mostly serialised XML inside strings) dumped
// indented and on one line, the same text given CR LF line ends, and a
// library's worth of such files (100) written with a flush each or with one
// sync at the end.

#include <benchmark/benchmark.h>

#include <string>

#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace {

using qvk::json::Json;

// Builds about 14.3 KB of XML-like text. It holds a header line, then 400 tuning lines of 34 to 36
// characters each (ten with one-digit indices, ninety with two, three hundred with three: 14,290
// characters together), then a name line holding escaped bytes and double quotes.
std::string raw_block() {
    std::string s = "<Item type=\"CWeaponInfo\">\n";
    for (int k = 0; k < 400; ++k)
        s += "\t\t\t\t\t<Tuning" + std::to_string(k) + " value=\"0." + std::to_string(100000 + k) +
             "\" />\n";
    s += "\t\t\t\t\t<Name>WEAPON_\xC3\x89T\xC3\x89 \xE2\x80\x94 "
         "\"q\"</Name>\n\t\t\t\t</Item>\n\t\t\t\t";
    return s;
}

// One weapon record: six bones with four attachments each, named through b * 4 + c, so bone 2
// holds COMPONENT_PISTOL_8 to 11 and only the first of each bone is default. It also holds the
// full raw block and a components map whose 24 keys are those same names.
Json record() {
    Json weapon = Json::object();
    weapon["name"] = "WEAPON_PISTOL";
    weapon["model"] = "w_pi_pistol";
    weapon["slot"] = nullptr;
    Json attach = Json::object();
    for (int b = 0; b < 6; ++b) {
        Json list = Json::array();
        for (int c = 0; c < 4; ++c)
            list.push_back(
                {{"name", "COMPONENT_PISTOL_" + std::to_string(b * 4 + c)}, {"default", c == 0}});
        attach["Bone" + std::to_string(b)] = list;
    }
    weapon["attach"] = attach;
    weapon["raw_xml"] = raw_block();
    Json rec = Json::object();
    rec["weapon"] = weapon;
    Json comps = Json::object();
    // Each component copies only the first 2000 characters of the block, which ends partway
    // through a tuning line; the 24 copies make up most of the record's size.
    for (int c = 0; c < 24; ++c)
        comps["COMPONENT_PISTOL_" + std::to_string(c)] = {
            {"name", "COMPONENT_PISTOL_" + std::to_string(c)},
            {"ctype", "CWeaponComponentInfo"},
            {"model", "w_at_pi_" + std::to_string(c)},
            {"raw_xml", raw_block().substr(0, 2000)}};
    rec["components"] = comps;
    return rec;
}

void BM_DumpIndented(benchmark::State& state) {
    const Json v = record();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string s = qvk::json::dump_indented(v);
        // Counts output bytes, so the reported rate is text produced per second.
        bytes += s.size();
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DumpIndented);

void BM_DumpOneLine(benchmark::State& state) {
    const Json v = record();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string s = qvk::json::dump_one_line(v);
        bytes += s.size();
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DumpOneLine);

void BM_ToCrlf(benchmark::State& state) {
    const std::string text = qvk::json::dump_indented(record());
    for (auto _ : state) {
        const std::string s = qvk::text::to_crlf(text);
        benchmark::DoNotOptimize(s.data());
    }
    // The rate here is measured on the input text, which is built once outside the timed loop.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ToCrlf);

constexpr int FILES = 100;

void BM_WriteLibraryFlushedEach(benchmark::State& state) {
    const std::string text = qvk::json::dump_indented(record());
    for (auto _ : state) {
        // A fresh folder each iteration, so every write creates a new file; making the folder is
        // inside the timed region.
        qvk::files::TempDir dir("qvk-bench-");
        for (int i = 0; i < FILES; ++i)
            qvk::files::write_text_file(dir.path() / ("WEAPON_" + std::to_string(i) + ".json"),
                                        text);
    }
}
// Three fixed iterations in milliseconds, since each one writes 100 files.
BENCHMARK(BM_WriteLibraryFlushedEach)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WriteLibraryOneSync(benchmark::State& state) {
    const std::string text = qvk::json::dump_indented(record());
    for (auto _ : state) {
        qvk::files::TempDir dir("qvk-bench-");
        for (int i = 0; i < FILES; ++i)
            qvk::files::write_text_file_unsynced(
                dir.path() / ("WEAPON_" + std::to_string(i) + ".json"), text);
        // One folder sync after all 100 unsynced writes; set beside the benchmark above, it prices
        // the per-file flushes.
        qvk::files::sync_folder(dir.path());
    }
}
BENCHMARK(BM_WriteLibraryOneSync)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
