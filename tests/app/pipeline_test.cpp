// Whole builds, end to end: a data folder of small vanilla meta files, a
// replace folder of tiny resources, and the progress lines, results and
// files each road leaves behind.

#include "app/pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/naming.hpp"
#include "archive/rpf.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace qvk::pipeline {
namespace {

using json::Json;
using Lines = std::vector<std::string>;

constexpr std::string_view WEAPONS_META = R"(<?xml version="1.0" encoding="UTF-8"?>
<CWeaponInfoBlob>
  <Infos>
    <Item>
      <Infos>
        <Item type="CWeaponInfo">
          <Name>WEAPON_PISTOL</Name>
          <Model>w_pi_pistol</Model>
          <Audio>AUDIO_ITEM_PISTOL</Audio>
          <Slot>SLOT_PISTOL</Slot>
          <AmmoInfo ref="AMMO_PISTOL" />
          <Damage value="26.000000" />
          <AttachPoints>
            <Item>
              <AttachBone>WAPClip</AttachBone>
              <Components>
                <Item>
                  <Name>COMPONENT_PISTOL_CLIP_01</Name>
                  <Default value="true" />
                </Item>
                <Item>
                  <Name>COMPONENT_PISTOL_CLIP_02</Name>
                  <Default value="false" />
                </Item>
              </Components>
            </Item>
            <Item>
              <AttachBone>WAPSupp</AttachBone>
              <Components>
                <Item>
                  <Name>COMPONENT_AT_PI_SUPP_02</Name>
                  <Default value="false" />
                </Item>
              </Components>
            </Item>
          </AttachPoints>
          <HumanNameHash>WT_PISTOL</HumanNameHash>
        </Item>
        <Item type="CWeaponInfo">
          <Name>WEAPON_SMG</Name>
          <Model>w_sb_smg</Model>
          <Slot>SLOT_SMG</Slot>
          <AttachPoints>
            <Item>
              <AttachBone>WAPClip</AttachBone>
              <Components>
                <Item>
                  <Name>COMPONENT_SMG_CLIP_01</Name>
                  <Default value="true" />
                </Item>
              </Components>
            </Item>
          </AttachPoints>
        </Item>
      </Infos>
    </Item>
  </Infos>
</CWeaponInfoBlob>
)";

constexpr std::string_view COMPONENTS_META = R"(<?xml version="1.0" encoding="UTF-8"?>
<CWeaponComponentInfoBlob>
  <Infos>
    <Item type="CWeaponComponentClipInfo">
      <Name>COMPONENT_PISTOL_CLIP_01</Name>
      <Model>w_pi_pistol_mag1</Model>
      <ClipSize value="12" />
    </Item>
    <Item type="CWeaponComponentClipInfo">
      <Name>COMPONENT_PISTOL_CLIP_02</Name>
      <Model>w_pi_pistol_mag2</Model>
      <ClipSize value="16" />
    </Item>
    <Item type="CWeaponComponentSuppressorInfo">
      <Name>COMPONENT_AT_PI_SUPP_02</Name>
      <Model>w_at_pi_supp_2</Model>
    </Item>
    <Item type="CWeaponComponentClipInfo">
      <Name>COMPONENT_SMG_CLIP_01</Name>
      <Model>w_sb_smg_mag1</Model>
    </Item>
  </Infos>
</CWeaponComponentInfoBlob>
)";

constexpr std::string_view ARCHETYPES_META = R"(<?xml version="1.0" encoding="UTF-8"?>
<CWeaponModelInfo__InitDataList>
  <InitDatas>
    <Item type="CWeaponModelInfo__InitData">
      <modelName>w_pi_pistol</modelName>
      <txdName>w_pi_pistol</txdName>
    </Item>
  </InitDatas>
</CWeaponModelInfo__InitDataList>
)";

constexpr std::string_view ANIMATIONS_META = R"(<?xml version="1.0" encoding="UTF-8"?>
<CWeaponAnimationsSets>
  <WeaponAnimationsSets>
    <Item key="Default">
      <WeaponAnimations>
        <Item key="WEAPON_PISTOL">
          <WeaponClipSetHash>weapons@pistol@</WeaponClipSetHash>
        </Item>
      </WeaponAnimations>
    </Item>
  </WeaponAnimationsSets>
</CWeaponAnimationsSets>
)";

constexpr std::string_view DLCLIST =
    "<SMandatoryPacksData>\n\t<Paths>\n"
    "\t\t<Item>dlcpacks:/mpbeach/</Item>\n"
    "\t</Paths>\n</SMandatoryPacksData>\n";

// One graphics page of 512 bytes.
constexpr std::uint32_t ONE_PAGE = 0x08000000;

void put(const fs::path& p, ByteView data) {
    fs::create_directories(p.parent_path());
    files::write_file(p, data);
}

// A resource whose body holds `body_size` bytes against a 512-byte page:
// sound at 512, corrupt otherwise.
Bytes resource(std::size_t body_size, std::uint8_t seed) {
    Bytes out = to_bytes("RSC7");
    append_u32(out, 7);
    append_u32(out, 0);
    append_u32(out, ONE_PAGE);
    for (std::size_t i = 0; i < body_size; ++i)
        out.push_back(static_cast<std::uint8_t>((i / 5) * 17 + seed));
    return out;
}

bool contains(const Lines& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Index of the first line that starts with `prefix`, or -1.
long find_prefix(const Lines& lines, std::string_view prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].starts_with(prefix)) return static_cast<long>(i);
    return -1;
}

std::vector<std::string> keys(const Json& obj) {
    std::vector<std::string> out;
    for (const auto& item : obj.items()) out.push_back(item.key());
    return out;
}

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir.path() / "data";
        templates = data / "templates";
        put_vanilla(true);
        input = dir.path() / "replace";
        put(input / "w_pi_pistol.ydr", resource(512, 1));
        put(input / "w_pi_pistol.ytd", resource(512, 2));
        put(input / "w_pi_pistol_mag1.ydr", resource(512, 3));
        put(input / "w_at_pi_supp.ydr", resource(512, 4));
        out = dir.path() / "out";
        game = dir.path() / "game";
        put(game / "mods" / "update" / "update.rpf" / "common" / "data" / "dlclist.xml",
            as_bytes(DLCLIST));
    }

    void put_vanilla(bool animations) {
        put(data / "weapons.meta", as_bytes(WEAPONS_META));
        put(data / "weaponcomponents.meta", as_bytes(COMPONENTS_META));
        put(data / "weaponarchetypes.meta", as_bytes(ARCHETYPES_META));
        if (animations) put(data / "weaponanimations.meta", as_bytes(ANIMATIONS_META));
    }

    BuildOptions options(std::string name = "Test Gun") {
        BuildOptions o;
        o.templates_dir = templates;
        o.data_dir = data;
        o.name = std::move(name);
        o.log = [this](const std::string& line) { lines.push_back(line); };
        return o;
    }

    fs::path dlclist() const {
        return game / "mods" / "update" / "update.rpf" / "common" / "data" / "dlclist.xml";
    }
    fs::path installed(std::string_view pack) const {
        return game / "mods" / "update" / "x64" / "dlcpacks" / std::string(pack) / "dlc.rpf";
    }

    files::TempDir dir;
    fs::path data, templates, input, out, game;
    Lines lines;
};

// ---- template library ----

TEST_F(PipelineTest, EnsureTemplatesNamesTheMissingVanillaFilesInOrder) {
    const Logger log = [this](const std::string& line) { lines.push_back(line); };
    const fs::path empty = dir.path() / "empty";
    fs::create_directories(empty);
    EXPECT_FALSE(ensure_templates(empty, templates, log));
    EXPECT_EQ(lines, Lines{"[!] Missing vanilla metas in " + files::path_text(empty) +
                           ": weapons.meta, weaponcomponents.meta, weaponarchetypes.meta"});

    lines.clear();
    fs::remove(data / "weaponarchetypes.meta");
    EXPECT_FALSE(ensure_templates(data, templates, log));
    EXPECT_EQ(lines, Lines{"[!] Missing vanilla metas in " + files::path_text(data) +
                           ": weaponarchetypes.meta"});
    EXPECT_FALSE(fs::exists(templates));
}

TEST_F(PipelineTest, EnsureTemplatesBuildsOnceThenLeavesTheLibraryAlone) {
    const Logger log = [this](const std::string& line) { lines.push_back(line); };
    fs::remove(data / "weaponanimations.meta");  // optional
    // Weapon files left by a save that never reached the index are rebuilt.
    put(templates / "WEAPON_PISTOL.json", as_bytes("not json"));
    EXPECT_TRUE(ensure_templates(data, templates, log));
    EXPECT_EQ(lines, (Lines{"Building template library from vanilla metas\u2026",
                            "Done: 2 weapon templates."}));
    EXPECT_TRUE(fs::is_regular_file(templates / "_index.json"));
    const Json pistol = json::parse(files::read_text_file(templates / "WEAPON_PISTOL.json"));
    EXPECT_TRUE(pistol.at("animations").empty());

    // Complete now: nothing is looked at again, not even the data folder.
    lines.clear();
    fs::remove_all(data / "weapons.meta");
    EXPECT_TRUE(ensure_templates(dir.path() / "nowhere", templates, log));
    EXPECT_TRUE(lines.empty());
}

TEST_F(PipelineTest, AnIndexOfAnyKindCountsAsALibrary) {
    fs::create_directories(templates / "_index.json");
    EXPECT_TRUE(ensure_templates(dir.path() / "nowhere", templates,
                                 [this](const std::string& line) { lines.push_back(line); }));
    EXPECT_TRUE(lines.empty());
}

// ---- standalone road ----

TEST_F(PipelineTest, PackedBuildLogsEveryStepAndPassesItsSelfCheck) {
    const std::optional<Json> result = build_addon(input, out, options());
    ASSERT_TRUE(result);

    const naming::Namer namer("Test Gun");
    const fs::path root = out / namer.slug;
    const fs::path dlc = root / "dlc.rpf";
    ASSERT_TRUE(fs::is_regular_file(dlc));
    const Lines want = {
        "Target: GTA V Legacy (OPEN archive).",
        "Building template library from vanilla metas\u2026",
        "Done: 2 weapon templates.",
        "Scan: main model = w_pi_pistol, class = pistol",
        "Base weapon: WEAPON_PISTOL  (exact)",
        "Components: clip, suppressor",
        "Component check: all 2 component(s) present in weapon.meta, weaponcomponents.meta and "
        "shop_weapon.meta.",
        "WEAPON hash: WEAPON_PISTOL_" + namer.SUF,
        "Assets copied: 4",
        "Packed into a single dlc.rpf (" + std::to_string(fs::file_size(dlc)) + " bytes).",
        "Self-checking RPF resources\u2026",
        "Self-check passed: all resources decompress to exactly their flagged page size \u2014 "
        "ready to install.",
        "output: " + files::path_text(root),
    };
    EXPECT_EQ(lines, want);

    EXPECT_EQ(keys(*result),
              (std::vector<std::string>{"root", "assets", "manifest", "packed", "dlc_rpf"}));
    EXPECT_EQ(result->at("root"), files::path_text(root));
    EXPECT_EQ(result->at("dlc_rpf"), files::path_text(dlc));
    EXPECT_EQ(result->at("packed"), true);
    EXPECT_EQ(result->at("assets").size(), 4u);
    EXPECT_EQ(result->at("manifest").at("shop_id"), DEFAULT_SHOP_ID);
    EXPECT_EQ(result->at("manifest").at("dlc_rpf_size"), fs::file_size(dlc));
    EXPECT_TRUE(rpf::verify_rpf_resources(dlc).empty());
}

TEST_F(PipelineTest, LooseBuildSkipsTheSelfCheckAndPassesPricesAndAShopIdOfZeroOn) {
    BuildOptions o = options();
    o.pack_rpf = false;
    o.shop_id = 0;
    o.price = 1234;
    o.ammo_cost = 56;
    o.component_prices = Json{{"W_AT_PI_SUPP", 777}};
    const std::optional<Json> result = build_addon(input, out, o);
    ASSERT_TRUE(result);
    const fs::path root = out / naming::Namer("Test Gun").slug;
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "Assets copied: 4");
    EXPECT_EQ(lines[lines.size() - 2],
              "Assets laid out loose \u2014 build with pack_rpf=True for a dlc.rpf.");
    EXPECT_EQ(lines.back(), "output: " + files::path_text(root));
    EXPECT_EQ(find_prefix(lines, "Self-check"), -1);
    EXPECT_EQ(result->at("packed"), false);
    EXPECT_TRUE(result->at("dlc_rpf").is_null());
    EXPECT_FALSE(result->contains("installed_to"));
    EXPECT_EQ(result->at("manifest").at("shop_id"), 0);
    EXPECT_FALSE(fs::exists(root / "dlc.rpf"));
    // The prices reach the shop file.
    const std::string shop = files::read_text_file(root / "common" / "data" / "shop_weapon.meta");
    for (const char* want : {"<cost value=\"1234\"/>", "<ammoCost value=\"56\"/>",
                             "<cost value=\"777\"/>", "<id value=\"0\"/>"})
        EXPECT_NE(shop.find(want), std::string::npos) << want;
}

TEST_F(PipelineTest, ClassFallbackIsWarnedAboutAndBuilds) {
    const fs::path custom = dir.path() / "custom";
    put(custom / "w_pi_custom.ydr", resource(512, 1));
    BuildOptions o = options();
    o.pack_rpf = false;
    ASSERT_TRUE(build_addon(custom, out, o));
    const long base = find_prefix(lines, "Base weapon: ");
    ASSERT_GE(base, 0);
    EXPECT_EQ(lines[base], "Base weapon: WEAPON_PISTOL  (class_fallback)");
    ASSERT_LT(base + 1, static_cast<long>(lines.size()));
    EXPECT_TRUE(lines[base + 1].starts_with("    ! No exact template for 'w_pi_custom'."));
    EXPECT_TRUE(contains(lines, "Components: \u2014"));
    EXPECT_TRUE(contains(lines, "Component check: this build has no weapon components."));
}

TEST_F(PipelineTest, NoResultWithoutABaseWeaponOrWithoutVanillaMetas) {
    struct Case {
        std::string file;
        std::string scan_line;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"w_pi_pistol_mag1.ydr", "Scan: main model = None, class = None",
         "    - No main weapon model found (components only?)."},
        {"w_me_knife.ydr", "Scan: main model = w_me_knife, class = melee",
         "    - Could not determine the base weapon for 'w_me_knife'. Specify the class/template "
         "manually."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        lines.clear();
        const fs::path folder = dir.path() / ("in_" + c.file);
        put(folder / c.file, resource(512, 1));
        EXPECT_FALSE(build_addon(folder, out, options()));
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 3], c.scan_line);
        EXPECT_EQ(lines[lines.size() - 2],
                  "[!] Base weapon not determined \u2014 build is not possible.");
        EXPECT_EQ(lines.back(), c.warning);
        EXPECT_FALSE(fs::exists(out));
    }

    lines.clear();
    fs::remove_all(templates);
    fs::remove(data / "weapons.meta");
    EXPECT_FALSE(build_addon(input, out, options()));
    EXPECT_EQ(lines,
              (Lines{"Target: GTA V Legacy (OPEN archive).",
                     "[!] Missing vanilla metas in " + files::path_text(data) + ": weapons.meta"}));
}

TEST_F(PipelineTest, ComponentCheckProblemsAreLoggedAndTheBuildGoesOn) {
    ASSERT_TRUE(ensure_templates(data, templates, [](const std::string&) {}));
    // A suppressor block that names no component cannot be renamed, so the
    // add-on's suppressor never reaches weaponcomponents.meta.
    const fs::path record = templates / "WEAPON_PISTOL.json";
    Json tpl = json::parse(files::read_text_file(record));
    tpl["components"]["COMPONENT_AT_PI_SUPP_02"]["raw_xml"] =
        "<Item type=\"CWeaponComponentSuppressorInfo\"><Model>w_at_pi_supp_2</Model></Item>";
    files::write_text_file(record, json::dump_indented(tpl));

    BuildOptions o = options();
    o.pack_rpf = false;
    ASSERT_TRUE(build_addon(input, out, o));
    const std::string supp = "COMPONENT_AT_PI_SUPP_02_" + naming::Namer("Test Gun").SUF;
    const long check = find_prefix(lines, "[!] Component check: ");
    ASSERT_GE(check, 0);
    ASSERT_LT(check + 1, static_cast<long>(lines.size()));
    EXPECT_EQ(lines[check], "[!] Component check: 1 problem(s):");
    EXPECT_EQ(lines[check + 1], "    \u2717 " + supp + ": missing from weaponcomponents.meta");
    EXPECT_TRUE(lines.back().starts_with("output: "));
}

TEST_F(PipelineTest, AnUnpackedStandaloneInstallIsRefusedBeforeAnything) {
    BuildOptions o = options();
    o.pack_rpf = false;
    o.install_game_dir = game;
    try {
        build_addon(input, out, o);
        FAIL() << "no error";
    } catch (const InvalidDataError& e) {
        EXPECT_STREQ(e.what(),
                     "Installing into GTA V requires a packed dlc.rpf \u2014 enable RPF packing.");
    }
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(fs::exists(templates));
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(PipelineTest, ABadTemplateRecordFailsAfterTheBaseWeaponLine) {
    ASSERT_TRUE(ensure_templates(data, templates, [](const std::string&) {}));
    const fs::path record = templates / "WEAPON_PISTOL.json";
    fs::remove(record);
    EXPECT_THROW(build_addon(input, out, options()), NotFoundError);
    EXPECT_EQ(lines.back(), "Base weapon: WEAPON_PISTOL  (exact)");
    put(record, as_bytes("{\"weapon\": "));
    EXPECT_THROW(build_addon(input, out, options()), JsonSyntaxError);
    put(record, as_bytes("[]"));
    EXPECT_THROW(build_addon(input, out, options()), MissingKeyError);
    EXPECT_EQ(lines.back(), "Base weapon: WEAPON_PISTOL  (exact)");
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(PipelineTest, PackedInstallListsThePackAndCopiesTheArchive) {
    BuildOptions o = options();
    o.install_game_dir = game;
    const std::optional<Json> result = build_addon(input, out, o);
    ASSERT_TRUE(result);
    const std::string slug = naming::Namer("Test Gun").slug;
    const long output = find_prefix(lines, "output: ");
    ASSERT_GE(output, 0);
    ASSERT_LT(output + 1, static_cast<long>(lines.size()));
    EXPECT_EQ(lines[output + 1], "Installing into game: " + files::path_text(game));

    EXPECT_EQ(keys(*result).back(), "installed_to");
    EXPECT_EQ(result->at("installed_to"), files::path_text(game));
    EXPECT_EQ(files::read_file(installed(slug)), files::read_file(out / slug / "dlc.rpf"));
    EXPECT_NE(files::read_text_file(dlclist()).find("<Item>dlcpacks:/" + slug + "/</Item>"),
              std::string::npos);
}

TEST_F(PipelineTest, ACorruptResourceStopsTheBuildBeforeOutputAndInstall) {
    put(input / "w_pi_pistol.ydr", resource(300, 1));
    BuildOptions o = options();
    o.install_game_dir = game;
    try {
        build_addon(input, out, o);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(),
                     "dlc.rpf check failed: 1 resources are corrupt (unpacked size doesn't match "
                     "the flagged size).");
    }
    const long failed = find_prefix(lines, "[!] Check FAILED");
    ASSERT_GE(failed, 0);
    ASSERT_EQ(static_cast<long>(lines.size()), failed + 3);
    EXPECT_EQ(lines[failed], "[!] Check FAILED \u2014 1 problem resources:");
    EXPECT_TRUE(lines[failed + 1].starts_with("    \u2717 ")) << lines[failed + 1];
    EXPECT_NE(lines[failed + 1].find("w_pi_pistol"), std::string::npos) << lines[failed + 1];
    EXPECT_EQ(lines[failed + 2],
              "[!] Archive is NOT usable in the game (see above). Build aborted.");
    EXPECT_EQ(files::read_text_file(dlclist()), DLCLIST);
    EXPECT_FALSE(fs::exists(game / "mods" / "update" / "x64"));
    // The failed pack stays where it was built.
    EXPECT_TRUE(fs::exists(out / naming::Namer("Test Gun").slug / "dlc.rpf"));
}

// ---- shared-pack road ----

// The lines of one shared-pack build from the weapon hash on.
Lines merged_tail(const Lines& lines, std::size_t weapons, const fs::path& out) {
    Lines tail;
    const long from = find_prefix(lines, "WEAPON hash: ");
    if (from < 0) return tail;
    tail.assign(lines.begin() + from + 1, lines.end());
    const fs::path dlc = out / "Quiverkit" / "dlc.rpf";
    const Lines want = {
        "Packed 'Quiverkit' into a single dlc.rpf (" + std::to_string(fs::file_size(dlc)) +
            " bytes, " + std::to_string(weapons) + " weapon(s)).",
        "Self-checking RPF resources\u2026",
        "Self-check passed: all resources unpack to their flagged size \u2014 ready to install.",
        "output: " + files::path_text(out / "Quiverkit"),
    };
    EXPECT_EQ(tail, want);
    return tail;
}

TEST_F(PipelineTest, SharedPackCollectsWeaponsAndReplacesOneBySuffix) {
    BuildOptions a = options("Alpha Gun");
    a.merge_pack = true;
    a.pack_rpf = false;  // the shared pack is packed whatever this says
    const std::optional<Json> first = build_addon(input, out, a);
    ASSERT_TRUE(first);
    merged_tail(lines, 1, out);
    EXPECT_EQ(keys(*first), (std::vector<std::string>{"root", "dlc_rpf", "packed", "merged",
                                                      "assets", "weapons_in_pack", "manifest"}));
    const std::string alpha = naming::Namer("Alpha Gun").suffix;
    const std::string bravo = naming::Namer("Bravo Gun").suffix;
    EXPECT_EQ(first->at("root"), files::path_text(out / "Quiverkit"));
    EXPECT_EQ(first->at("dlc_rpf"), files::path_text(out / "Quiverkit" / "dlc.rpf"));
    EXPECT_EQ(first->at("packed"), true);
    EXPECT_EQ(first->at("merged"), true);
    EXPECT_EQ(first->at("assets"), Json::array());
    EXPECT_EQ(first->at("weapons_in_pack"), Json::array({alpha}));
    EXPECT_EQ(json::dump_one_line(first->at("manifest")),
              "{\"folder\": \"Quiverkit\", \"weapons\": [\"" + alpha + "\"]}");

    lines.clear();
    BuildOptions b = options("Bravo Gun");
    b.merge_pack = true;
    const std::optional<Json> second = build_addon(input, out, b);
    ASSERT_TRUE(second);
    merged_tail(lines, 2, out);
    EXPECT_EQ(second->at("weapons_in_pack"), Json::array({alpha, bravo}));

    lines.clear();
    ASSERT_TRUE(build_addon(input, out, a));
    merged_tail(lines, 2, out);
    EXPECT_TRUE(rpf::verify_rpf_resources(out / "Quiverkit" / "dlc.rpf").empty());
    EXPECT_EQ(find_prefix(lines, "Installed 'Quiverkit' pack not found"), -1);
}

TEST_F(PipelineTest, SharedPackStartsAfreshWhenTheGameLostItsCopy) {
    BuildOptions a = options("Alpha Gun");
    a.merge_pack = true;
    ASSERT_TRUE(build_addon(input, out, a));  // staged, never installed

    lines.clear();
    BuildOptions b = options("Bravo Gun");
    b.merge_pack = true;
    b.pack_rpf = false;  // accepted: the shared pack is packed anyway
    b.install_game_dir = game;
    const std::optional<Json> second = build_addon(input, out, b);
    ASSERT_TRUE(second);
    EXPECT_TRUE(contains(lines, "Installed 'Quiverkit' pack not found in the game (" +
                                    files::path_text(installed("Quiverkit")) +
                                    ") \u2014 starting a fresh pack instead of extending the "
                                    "previously staged one."));
    const std::string bravo = naming::Namer("Bravo Gun").suffix;
    EXPECT_EQ(second->at("weapons_in_pack"), Json::array({bravo}));
    EXPECT_EQ(keys(*second).back(), "installed_to");
    EXPECT_EQ(second->at("installed_to"), files::path_text(game));
    EXPECT_EQ(files::read_file(installed("Quiverkit")),
              files::read_file(out / "Quiverkit" / "dlc.rpf"));
    EXPECT_NE(files::read_text_file(dlclist()).find("<Item>dlcpacks:/Quiverkit/</Item>"),
              std::string::npos);
    const long output = find_prefix(lines, "output: ");
    ASSERT_GE(output, 0);
    EXPECT_EQ(lines[output + 1], "Installing into game: " + files::path_text(game));

    // Installed now: the next build extends the staged pack.
    lines.clear();
    a.install_game_dir = game;
    const std::optional<Json> third = build_addon(input, out, a);
    ASSERT_TRUE(third);
    EXPECT_EQ(find_prefix(lines, "Installed 'Quiverkit' pack not found"), -1);
    EXPECT_EQ(third->at("weapons_in_pack").size(), 2u);
}

TEST_F(PipelineTest, SharedPackWithACorruptResourceIsNotInstalled) {
    put(input / "w_pi_pistol.ydr", resource(600, 1));
    BuildOptions o = options();
    o.merge_pack = true;
    o.install_game_dir = game;
    try {
        build_addon(input, out, o);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "dlc.rpf check failed: 1 resources are corrupt.");
    }
    const long failed = find_prefix(lines, "[!] Check FAILED");
    ASSERT_GE(failed, 0);
    ASSERT_EQ(static_cast<long>(lines.size()), failed + 2);
    EXPECT_EQ(lines[failed], "[!] Check FAILED \u2014 1 problem resources:");
    EXPECT_TRUE(lines[failed + 1].starts_with("    \u2717 ")) << lines[failed + 1];
    EXPECT_FALSE(fs::exists(installed("Quiverkit")));
    // Nothing was staged before, so nothing was thrown away.
    EXPECT_EQ(find_prefix(lines, "Installed 'Quiverkit' pack not found"), -1);
    EXPECT_EQ(files::read_text_file(dlclist()), DLCLIST);
}

TEST(DlcFolderName, IsTheSlugKeepingOnlyLowerLettersDigitsAndUnderscores) {
    EXPECT_EQ(detail::dlc_folder_name("  My Gun-2! "), "my_gun_2");
    EXPECT_EQ(detail::dlc_folder_name("\u00c9clair"), "clair");
    EXPECT_EQ(detail::dlc_folder_name("???"), "addon");
}

}  // namespace
}  // namespace qvk::pipeline
