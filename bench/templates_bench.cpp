// Building the template library from generated vanilla-sized meta files
// (about 1 MB of weapons.meta, 100 weapons, and its companions), parse plus
// save, against expat alone parsing the same bytes.

#include <benchmark/benchmark.h>
#include <expat.h>

#include <string>
#include <vector>

#include "analysis/templates.hpp"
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
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<CWeaponInfoBlob>\r\n"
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
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CWeaponComponentInfoBlob>\n"
                    "  <Infos>\n";
    const char* types[] = {"CWeaponComponentClipInfo", "CWeaponComponentScopeInfo",
                           "CWeaponComponentSuppressorInfo", "CWeaponComponentFlashLightInfo",
                           "CWeaponComponentInfo", "CWeaponComponentVariantModelInfo"};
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
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CWeaponModelInfo__InitDataList>\n"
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
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CWeaponAnimationsSets>\n"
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

// The library works on a few threads: CPU time is the whole process's, so
// that it counts theirs too; wall time is what the comparison is about.
BENCHMARK(BM_ExpatAlone)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ElementTreeAlone)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_TemplatesParse)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_TemplatesParseAndSave)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
