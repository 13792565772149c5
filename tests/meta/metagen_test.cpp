// The nine meta files and the labels of one small add-on, text for text.

#include <gtest/gtest.h>

#include <string>

#include "meta/metagen.hpp"
#include "meta/metagen_fixtures.hpp"
#include "util/error.hpp"
#include "util/xml.hpp"

using namespace qvk;
using namespace qvk::metagen;
using namespace qvk::metagen::testing;

namespace {

// A vanilla weapon block as the template stores it, trailing indentation included. The generator
// replaces Name, Model, Slot, HumanNameHash and the contents of AttachPoints. It keeps everything
// else verbatim, escapes such as &amp; included, as the golden text shows.
const char* const WEAPON_BLOCK =
    "<Item type=\"CWeaponInfo\">\n"
    "      <Name>WEAPON_DEMO</Name>\n"
    "      <Model>w_pi_x</Model>\n"
    "      <Audio>AUDIO_ITEM_DEMO</Audio>\n"
    "      <Slot>SLOT_DEMO</Slot>\n"
    "      <Damage value=\"26.000000\" />\n"
    "      <AttachPoints>\n"
    "        <Item>\n"
    "          <AttachBone>WAPClip</AttachBone>\n"
    "          <Components>\n"
    "            <Item>\n"
    "              <Name>COMPONENT_DEMO_CLIP_01</Name>\n"
    "              <Default value=\"true\" />\n"
    "            </Item>\n"
    "          </Components>\n"
    "        </Item>\n"
    "      </AttachPoints>\n"
    "      <HumanNameHash>WT_DEMO</HumanNameHash>\n"
    "      <Flags>A &amp; B</Flags>\n"
    "    </Item>\n"
    "    ";

// With two magazine groups, CLIP_03 finds no magazine. No stem carries a flashlight keyword and
// the variant is never kept, so three of the six records survive. The three overridden blocks
// carry vanilla model names that the output must replace.
Json demo_template() {
    Json tpl = make_template(
        {
            {"WAPClip", "COMPONENT_DEMO_CLIP_01", true, "CWeaponComponentClipInfo"},
            {"WAPClip", "COMPONENT_DEMO_CLIP_02", false, "CWeaponComponentClipInfo"},
            {"WAPClip", "COMPONENT_DEMO_CLIP_03", false, "CWeaponComponentClipInfo"},
            {"WAPFlshPasser", "COMPONENT_AT_DEMO_FLSH", false, "CWeaponComponentFlashLightInfo"},
            {"WAPSupp", "COMPONENT_AT_DEMO_SUPP", false, "CWeaponComponentSuppressorInfo"},
            {"gun_root", "COMPONENT_DEMO_VARMOD_LUXE", false, "CWeaponComponentVariantModelInfo"},
        },
        WEAPON_BLOCK);
    tpl["components"]["COMPONENT_DEMO_CLIP_01"]["raw_xml"] =
        "<Item type=\"CWeaponComponentClipInfo\">\n"
        "      <Name>COMPONENT_DEMO_CLIP_01</Name>\n"
        "      <Model>w_pi_x_mag1</Model>\n"
        "      <LocName>WCT_CLIP1</LocName>\n"
        "      <ClipSize value=\"12\" />\n"
        "    </Item>\n"
        "    ";
    tpl["components"]["COMPONENT_DEMO_CLIP_02"]["raw_xml"] =
        "<Item type=\"CWeaponComponentClipInfo\">\n"
        "      <Name>COMPONENT_DEMO_CLIP_02</Name>\n"
        "      <Model>w_pi_x_mag2</Model>\n"
        "      <ClipSize value=\"16\" />\n"
        "    </Item>\n"
        "    ";
    tpl["components"]["COMPONENT_AT_DEMO_SUPP"]["raw_xml"] =
        "<Item type=\"CWeaponComponentSuppressorInfo\">\n"
        "      <Name>COMPONENT_AT_DEMO_SUPP</Name>\n"
        "      <Model>w_at_pi_supp</Model>\n"
        "      <MuzzleBone>Gun_SuppressorFX</MuzzleBone>\n"
        "    </Item>\n"
        "    ";
    // Animation entries are stored as raw text per set; this one keeps its inner indentation and
    // trailing blanks.
    tpl["animations"]["Default"] =
        "<Item key=\"WEAPON_DEMO\">\n"
        "          <CoverMovementClipSetHash>cover@move@base</CoverMovementClipSetHash>\n"
        "          <WeaponClipSetHash>weapons@pistol@</WeaponClipSetHash>\n"
        "        </Item>\n"
        "        ";
    // The surrounding newlines show that entries are trimmed before they are placed under their
    // set.
    tpl["animations"]["Ballistic"] =
        "\n  <Item "
        "key=\"WEAPON_DEMO\"><WeaponClipSetHash>weapons@pistol@</WeaponClipSetHash></Item>\n";
    return tpl;
}

// The hi stem gets a planned name but, backing no component, gets no archetype row.
const std::vector<std::string> DEMO_STEMS = {"w_pi_x", "w_pi_x_hi", "w_pi_x_mag1", "w_pi_x_mag2",
                                             "w_at_pi_supp"};

MetaGenerator demo_generator() {
    const Json tpl = demo_template();
    std::vector<std::string> names;
    // Names come from the weapon's component list, so the plan covers all six records, kept or
    // not.
    for (const auto& n : tpl["weapon"]["components"]) names.push_back(n.get<std::string>());
    GeneratorOptions opt;
    opt.price = 7500;
    opt.ammo_cost = 120;
    opt.weapon_name = "Straße Gun";
    opt.weapon_desc = "A demo.";
    // Keyed in upper case against the lower-case stem; the lookup ignores case.
    opt.component_prices.set("W_AT_PI_SUPP", 650);
    return MetaGenerator(tpl,
                         make_scan({{"w_pi_x", "main"},
                                    {"w_pi_x_hi", "hi"},
                                    {"w_pi_x_mag1", "mag1"},
                                    {"w_pi_x_mag2", "mag2"},
                                    {"w_at_pi_supp", "attachment"}}),
                         make_plan(DEMO_STEMS, names), opt);
}

// The slot goes twice into SlotNavigateOrder and once into SlotBestOrder. The weapon block sits in
// the second of four Infos items with its names replaced and HumanNameHash set to the name label.
// Its AttachPoints are rebuilt on one line from the kept components, grouped by bone. The blob's
// Name is the slug followed by " (QVK)".
const char* const GOLDEN_WEAPON =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "\n"
    "<CWeaponInfoBlob>\n"
    "  <SlotNavigateOrder>\n"
    "    <Item><WeaponSlots><Item>\n"
    "      <OrderNumber value=\"350\" /><Entry>SLOT_DEMO_QKABC123</Entry>\n"
    "    </Item></WeaponSlots></Item>\n"
    "    <Item><WeaponSlots><Item>\n"
    "      <OrderNumber value=\"350\" /><Entry>SLOT_DEMO_QKABC123</Entry>\n"
    "    </Item></WeaponSlots></Item>\n"
    "  </SlotNavigateOrder>\n"
    "  <SlotBestOrder><WeaponSlots><Item>\n"
    "    <OrderNumber value=\"10\" /><Entry>SLOT_DEMO_QKABC123</Entry>\n"
    "  </Item></WeaponSlots></SlotBestOrder>\n"
    "  <TintSpecValues /><FiringPatternAliases /><UpperBodyFixupExpressionData />\n"
    "  <AimingInfos />\n"
    "  <Infos><Item><Infos /></Item><Item><Infos>\n"
    "    <Item type=\"CWeaponInfo\">\n"
    "      <Name>WEAPON_DEMO_QKABC123</Name>\n"
    "      <Model>w_pi_x_qkabc123</Model>\n"
    "      <Audio>AUDIO_ITEM_DEMO</Audio>\n"
    "      <Slot>SLOT_DEMO_QKABC123</Slot>\n"
    "      <Damage value=\"26.000000\" />\n"
    "      <AttachPoints>\n"
    "        <Item><AttachBone>WAPClip</AttachBone><Components>"
    "<Item><Name>COMPONENT_DEMO_CLIP_01_QKABC123</Name><Default value=\"true\" /></Item>"
    "<Item><Name>COMPONENT_DEMO_CLIP_02_QKABC123</Name><Default value=\"false\" /></Item>"
    "</Components></Item>"
    "<Item><AttachBone>WAPSupp</AttachBone><Components>"
    "<Item><Name>COMPONENT_AT_DEMO_SUPP_QKABC123</Name><Default value=\"false\" /></Item>"
    "</Components></Item></AttachPoints>\n"
    "      <HumanNameHash>QKN_QKABC123</HumanNameHash>\n"
    "      <Flags>A &amp; B</Flags>\n"
    "    </Item>\n"
    "  </Infos></Item><Item><Infos /></Item><Item><Infos /></Item></Infos>\n"
    "  <VehicleWeaponInfos /><WeaponGroupDamageForArmouredVehicleGlass />\n"
    "  <Name>demo_gun (QVK)</Name>\n"
    "</CWeaponInfoBlob>\n";

// Kept records appear in kept order, each with its Name and Model replaced by planned ones. Every
// other element, such as LocName and ClipSize, is left as it was.
const char* const GOLDEN_COMPONENTS =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "\n"
    "<CWeaponComponentInfoBlob>\n"
    "  <Data>\n"
    "  </Data>\n"
    "  <Infos>\n"
    "    <Item type=\"CWeaponComponentClipInfo\">\n"
    "      <Name>COMPONENT_DEMO_CLIP_01_QKABC123</Name>\n"
    "      <Model>w_pi_x_mag1_qkabc123</Model>\n"
    "      <LocName>WCT_CLIP1</LocName>\n"
    "      <ClipSize value=\"12\" />\n"
    "    </Item>\n"
    "    <Item type=\"CWeaponComponentClipInfo\">\n"
    "      <Name>COMPONENT_DEMO_CLIP_02_QKABC123</Name>\n"
    "      <Model>w_pi_x_mag2_qkabc123</Model>\n"
    "      <ClipSize value=\"16\" />\n"
    "    </Item>\n"
    "    <Item type=\"CWeaponComponentSuppressorInfo\">\n"
    "      <Name>COMPONENT_AT_DEMO_SUPP_QKABC123</Name>\n"
    "      <Model>w_at_pi_supp_qkabc123</Model>\n"
    "      <MuzzleBone>Gun_SuppressorFX</MuzzleBone>\n"
    "    </Item>\n"
    "  </Infos>\n"
    "  <InfoBlobName>demo_gun (QVK)</InfoBlobName>\n"
    "</CWeaponComponentInfoBlob>\n";

// One archetype row, in which the model name also serves as the texture dictionary name.
std::string archetype_row(const std::string& m) {
    return "\t\t<Item>\n\t\t\t<modelName>" + m + "</modelName>\n\t\t\t<txdName>" + m +
           "</txdName>\n\t\t\t<ptfxAssetName>NULL</ptfxAssetName>\n\t\t\t<lodDist value=\"50\"/>\n"
           "\t\t</Item>\n";
}

// Rows for the main model and then each kept component's new model, in that order; the hi stem
// gets none.
const std::string GOLDEN_ARCHETYPES =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "\n"
    "<CWeaponModelInfo__InitDataList>\n"
    "\t<InitDatas>\n" +
    archetype_row("w_pi_x_qkabc123") + archetype_row("w_pi_x_mag1_qkabc123") +
    archetype_row("w_pi_x_mag2_qkabc123") + archetype_row("w_at_pi_supp_qkabc123") +
    "\t</InitDatas>\n"
    "</CWeaponModelInfo__InitDataList>\n";

// Weapon cost and ammo cost come from the options and the id from the plan. Component costs are 1
// for the first clip, the default 400 for the second clip and the user price of 650 for the
// suppressor. Labels follow role and clip position, and every description is INVALID.
const char* const GOLDEN_SHOP =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "\n"
    "<WeaponShopItemArray>\n"
    "\t<weaponShopItems>\n"
    "\t\t<Item>\n"
    "\t\t\t<lockHash>CU_WEP_DEMO_QKABC123</lockHash>\n"
    "\t\t\t<nameHash>WEAPON_DEMO_QKABC123</nameHash>\n"
    "\t\t\t<cost value=\"7500\"/>\n"
    "\t\t\t<ammoCost value=\"120\"/>\n"
    "\t\t\t<textLabel>QKN_QKABC123</textLabel>\n"
    "\t\t\t<weaponDesc>QKD_QKABC123</weaponDesc>\n"
    "\t\t\t<weaponTT>QKT_QKABC123</weaponTT>\n"
    "\t\t\t<weaponUppercase>QKU_QKABC123</weaponUppercase>\n"
    "\t\t\t<id value=\"1000\"/>\n"
    "\t\t\t<weaponComponents>\n"
    "\t\t\t\t<Item>\n"
    "\t\t\t\t\t<componentName>COMPONENT_DEMO_CLIP_01_QKABC123</componentName>\n"
    "\t\t\t\t\t<cost value=\"1\"/>\n"
    "\t\t\t\t\t<textLabel>WCT_CLIP1</textLabel>\n"
    "\t\t\t\t\t<componentDesc>INVALID</componentDesc>\n"
    "\t\t\t\t</Item>\n"
    "\t\t\t\t<Item>\n"
    "\t\t\t\t\t<componentName>COMPONENT_DEMO_CLIP_02_QKABC123</componentName>\n"
    "\t\t\t\t\t<cost value=\"400\"/>\n"
    "\t\t\t\t\t<textLabel>WCT_CLIP2</textLabel>\n"
    "\t\t\t\t\t<componentDesc>INVALID</componentDesc>\n"
    "\t\t\t\t</Item>\n"
    "\t\t\t\t<Item>\n"
    "\t\t\t\t\t<componentName>COMPONENT_AT_DEMO_SUPP_QKABC123</componentName>\n"
    "\t\t\t\t\t<cost value=\"650\"/>\n"
    "\t\t\t\t\t<textLabel>WCT_SUPP</textLabel>\n"
    "\t\t\t\t\t<componentDesc>INVALID</componentDesc>\n"
    "\t\t\t\t</Item>\n"
    "\t\t\t</weaponComponents>\n"
    "\t\t</Item>\n"
    "\t</weaponShopItems>\n"
    "</WeaponShopItemArray>\n";

// A single unlock, named by the plan's unlock name.
const char* const GOLDEN_UNLOCKS =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "\n"
    "<SContentUnlocks>\n"
    "  <listOfUnlocks>\n"
    "\t<Item>CU_WEP_DEMO_QKABC123</Item>\n"
    "  </listOfUnlocks>\n"
    "</SContentUnlocks>\n";

// Each template set keeps its key. Each entry is trimmed, rekeyed to the new weapon hash and
// indented by four tabs; inner lines keep their own indentation.
const char* const GOLDEN_ANIMATIONS =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "\n"
    "<CWeaponAnimationsSets>\n"
    "\t<WeaponAnimationsSets>\n"
    "\t\t<Item key=\"Default\">\n"
    "\t\t\t<WeaponAnimations>\n"
    "\t\t\t\t<Item key=\"WEAPON_DEMO_QKABC123\">\n"
    "          <CoverMovementClipSetHash>cover@move@base</CoverMovementClipSetHash>\n"
    "          <WeaponClipSetHash>weapons@pistol@</WeaponClipSetHash>\n"
    "        </Item>\n"
    "\t\t\t</WeaponAnimations>\n"
    "\t\t</Item>\n"
    "\t\t<Item key=\"Ballistic\">\n"
    "\t\t\t<WeaponAnimations>\n"
    "\t\t\t\t<Item "
    "key=\"WEAPON_DEMO_QKABC123\"><WeaponClipSetHash>weapons@pistol@</WeaponClipSetHash></Item>\n"
    "\t\t\t</WeaponAnimations>\n"
    "\t\t</Item>\n"
    "\t</WeaponAnimationsSets>\n"
    "</CWeaponAnimationsSets>\n";

// This file and the next two are fixed texts that carry nothing from the template or the plan.
const char* const GOLDEN_LOADOUTS =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "\n"
    "<CPedInventoryLoadOutManager>\n"
    "  <LoadOuts />\n"
    "</CPedInventoryLoadOutManager>\n";

const char* const GOLDEN_PEDPERSONALITY =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "\n"
    "<CPedModelInfo__PersonalityDataList>\n"
    "\t<MovementModeUnholsterData />\n"
    "\t<PedPersonalities />\n"
    "</CPedModelInfo__PersonalityDataList>\n";

const char* const GOLDEN_DLCTEXT =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "\n"
    "<CExtraTextMetaFile>\n"
    "\t<hasGlobalTextFile value=\"true\"/>\n"
    "\t<hasAdditionalText value=\"false\"/>\n"
    "\t<isTitleUpdate value=\"false\"/>\n"
    "</CExtraTextMetaFile>\n";

}  // namespace

// Besides matching the golden texts, generate_all must be repeatable. It must also leave the
// template record it holds unchanged and pass the generator's own component check.
TEST(MetaGenerator, RendersTheNineMetasOfOneAddon) {
    const MetaGenerator g = demo_generator();
    const Json before = g.tpl();
    const Metas metas = g.generate_all();

    std::vector<std::string> keys;
    // Iterating Metas yields the files in the order they were produced, which the list below pins
    // down.
    for (const auto& kv : metas) keys.push_back(kv.first);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "weapon.meta", "weaponcomponents.meta", "weaponarchetypes.meta",
                        "shop_weapon.meta", "contentunlocks.meta", "weaponanimations.meta",
                        "loadouts.meta", "pedpersonality.meta", "dlctext.meta"}));
    EXPECT_EQ(metas.at("weapon.meta"), GOLDEN_WEAPON);
    EXPECT_EQ(metas.at("weaponcomponents.meta"), GOLDEN_COMPONENTS);
    EXPECT_EQ(metas.at("weaponarchetypes.meta"), GOLDEN_ARCHETYPES);
    EXPECT_EQ(metas.at("shop_weapon.meta"), GOLDEN_SHOP);
    EXPECT_EQ(metas.at("contentunlocks.meta"), GOLDEN_UNLOCKS);
    EXPECT_EQ(metas.at("weaponanimations.meta"), GOLDEN_ANIMATIONS);
    EXPECT_EQ(metas.at("loadouts.meta"), GOLDEN_LOADOUTS);
    EXPECT_EQ(metas.at("pedpersonality.meta"), GOLDEN_PEDPERSONALITY);
    EXPECT_EQ(metas.at("dlctext.meta"), GOLDEN_DLCTEXT);

    // Rendering again gives the same texts and leaves the record alone.
    EXPECT_EQ(g.generate_all(), metas);
    EXPECT_EQ(g.tpl(), before);
    // An empty result means each kept component was found in all three files the check reads.
    EXPECT_TRUE(verify_component_metas(metas, g.components()).empty());
}

TEST(MetaGenerator, LabelsUpperCaseTheNameInFull) {
    const MetaGenerator g = demo_generator();
    // ß upper-cases to SS, so the whole name is upper-cased by full Unicode rules rather than byte
    // by byte. The description fills both the description label and the tooltip label.
    const Labels labels = g.gxt_labels();
    const Labels expected = {{"QKN_QKABC123", "Straße Gun"},
                             {"QKU_QKABC123", "STRASSE GUN"},
                             {"QKD_QKABC123", "A demo."},
                             {"QKT_QKABC123", "A demo."}};
    EXPECT_EQ(labels, expected);

    // An empty name and description give empty labels rather than falling back to defaults.
    GeneratorOptions empty;
    empty.weapon_name = "";
    empty.weapon_desc = "";
    const MetaGenerator e(make_template({}, WEAPON_BLOCK), make_scan({{"w_pi_x", "main"}}),
                          make_plan({"w_pi_x"}, {}), empty);
    const Labels blanks = e.gxt_labels();
    ASSERT_EQ(blanks.size(), 4u);
    for (const auto& kv : blanks) EXPECT_EQ(kv.second, "");
    // Without options, the name defaults to Custom Weapon, upper-cased here.
    EXPECT_EQ(MetaGenerator(make_template({}, WEAPON_BLOCK), make_scan({{"w_pi_x", "main"}}),
                            make_plan({"w_pi_x"}, {}))
                  .gxt_labels()
                  .at("QKU_QKABC123"),
              "CUSTOM WEAPON");
}

// With nothing to list, each list keeps its opening and closing lines with a blank line between
// them.
TEST(MetaGenerator, NoComponentsLeaveEmptyLines) {
    Json tpl = make_template({}, WEAPON_BLOCK);
    tpl.erase("animations");
    const MetaGenerator g(tpl, make_scan({{"w_pi_x", "main"}}), make_plan({"w_pi_x"}, {}));
    ASSERT_TRUE(g.components().empty());
    const Metas m = g.generate_all();
    EXPECT_NE(m.at("weaponcomponents.meta").find("  <Infos>\n\n  </Infos>\n"), std::string::npos);
    EXPECT_NE(
        m.at("shop_weapon.meta").find("\t\t\t<weaponComponents>\n\n\t\t\t</weaponComponents>\n"),
        std::string::npos);
    EXPECT_EQ(m.at("weaponarchetypes.meta"),
              std::string(XML_DECL) + "<CWeaponModelInfo__InitDataList>\n\t<InitDatas>\n" +
                  archetype_row("w_pi_x_qkabc123") +
                  "\t</InitDatas>\n</CWeaponModelInfo__InitDataList>\n");
    EXPECT_NE(m.at("weaponanimations.meta")
                  .find("\t<WeaponAnimationsSets>\n\n\t</WeaponAnimationsSets>\n"),
              std::string::npos);
    // A null animations value renders the same as an absent one.
    tpl["animations"] = nullptr;
    EXPECT_EQ(MetaGenerator(tpl, make_scan({{"w_pi_x", "main"}}), make_plan({"w_pi_x"}, {}))
                  .weaponanimations_meta(),
              m.at("weaponanimations.meta"));
    // The vanilla attach points are gone; only their kept text remains.
    EXPECT_NE(m.at("weapon.meta").find("      <AttachPoints>\n        </AttachPoints>\n"),
              std::string::npos);
}

// The main stem has no planned model, so Model takes the stem as given. The clip is kept, but with
// no AttachPoints to fill, the self-check reports it.
TEST(MetaGenerator, WeaponBlockEdits) {
    // No AttachPoints, no HumanNameHash: only what exists changes.
    const std::string bare =
        "<Item "
        "type=\"CWeaponInfo\"><Name>WEAPON_DEMO</Name><Model>w_pi_x</Model><Slot>S</Slot></Item>";
    MetaGenerator g(make_template({{"WAPClip", "C_CLIP", true, "CWeaponComponentClipInfo"}}, bare),
                    make_scan({{"w_pi_unknown", "main"}, {"w_pi_x_mag1", "mag1"}}),
                    make_plan({"w_pi_x_mag1"}, {"C_CLIP"}));
    ASSERT_EQ(g.components().size(), 1u);
    EXPECT_NE(
        g.weapon_meta().find("\n    <Item type=\"CWeaponInfo\"><Name>WEAPON_DEMO_QKABC123</Name>"
                             "<Model>w_pi_unknown</Model><Slot>SLOT_DEMO_QKABC123</Slot></Item>\n"),
        std::string::npos);
    EXPECT_EQ(verify_component_metas(g.generate_all(), g.components()),
              (std::vector<std::string>{"C_CLIP_QKABC123: missing from weapon.meta AttachPoints"}));

    // A bone that comes back after another keeps its first place; an
    // AttachPoints without text that gets no items closes short.
    access::winfo(g)["raw_xml"] = "<Item><AttachPoints><Item /></AttachPoints></Item>";
    // In these hand-made components, b1 first appears with A, so C joins A under it. B's empty
    // bone then renders as an empty AttachBone after them. The placeholder Item inside
    // AttachPoints is replaced, not kept.
    access::components(g) = {
        {"A", "A_N", "t", "clip", "s", std::nullopt, true, "b1", "<Item />"},
        {"B", "B_N", "t", "scope", "s", std::nullopt, false, "", "<Item />"},
        {"C", "C_N", "t", "suppressor", "s", std::nullopt, false, "b1", "<Item />"},
    };
    EXPECT_NE(g.weapon_meta().find(
                  "    <Item><AttachPoints><Item><AttachBone>b1</AttachBone><Components>"
                  "<Item><Name>A_N</Name><Default value=\"true\" /></Item>"
                  "<Item><Name>C_N</Name><Default value=\"false\" /></Item></Components></Item>"
                  "<Item><AttachBone /><Components><Item><Name>B_N</Name><Default value=\"false\" "
                  "/></Item>"
                  "</Components></Item></AttachPoints></Item>\n"),
              std::string::npos);
    // With no components and no text inside, AttachPoints closes short.
    access::components(g).clear();
    EXPECT_NE(g.weapon_meta().find("    <Item><AttachPoints /></Item>\n"), std::string::npos);

    // An empty block is not XML, while a missing one is a missing key.
    access::winfo(g)["raw_xml"] = "";
    EXPECT_THROW(g.weapon_meta(), XmlSyntaxError);
    access::winfo(g).erase("raw_xml");
    EXPECT_THROW(g.weapon_meta(), MissingKeyError);
}

TEST(MetaGenerator, ComponentBlocksAndArchetypeRows) {
    MetaGenerator g(make_template({}, WEAPON_BLOCK), make_scan({{"w_pi_x", "main"}}),
                    make_plan({"w_pi_x"}, {}));
    // B's model equals the main model and C and D share one, so archetype rows are deduplicated.
    // The main model and m_c each get one row, and A, having no new model, gets none.
    access::components(g) = {
        // No new model: the vanilla Model stays, the Name still changes, no row.
        {"A", "A_N", "t", "clip", "s", std::nullopt, true, "b",
         "  <Item><Name>A</Name><Model>va</Model></Item>  "},
        // Same model as the main one, then twice the same: one row each.
        {"B", "B_N", "t", "scope", "s", "w_pi_x_qkabc123", false, "b",
         "<Item><Model>vb</Model></Item>"},
        {"C", "C_N", "t", "scope", "s", "m_c", false, "b", "<Item><Name>C</Name></Item>"},
        {"D", "D_N", "t", "scope", "s", "m_c", false, "b", "<Item><Name>D</Name></Item>"},
    };
    const std::string comps = g.weaponcomponents_meta();
    // A's block is trimmed and keeps its vanilla Model. B has no Name element, so none is added,
    // while its Model is replaced.
    EXPECT_NE(comps.find("  <Infos>\n"
                         "    <Item><Name>A_N</Name><Model>va</Model></Item>\n"
                         "    <Item><Model>w_pi_x_qkabc123</Model></Item>\n"
                         "    <Item><Name>C_N</Name></Item>\n"
                         "    <Item><Name>D_N</Name></Item>\n"
                         "  </Infos>\n"),
              std::string::npos);
    EXPECT_EQ(g.weaponarchetypes_meta(),
              std::string(XML_DECL) + "<CWeaponModelInfo__InitDataList>\n\t<InitDatas>\n" +
                  archetype_row("w_pi_x_qkabc123") + archetype_row("m_c") +
                  "\t</InitDatas>\n</CWeaponModelInfo__InitDataList>\n");
    // Shop labels by role.
    const std::string shop = g.shop_weapon_meta();
    // A is a clip, so it costs 1 and gets WCT_CLIP1. B is a scope at the default 500 and gets
    // WCT_SCOPE.
    EXPECT_NE(shop.find("<componentName>A_N</componentName>\n\t\t\t\t\t<cost value=\"1\"/>\n"
                        "\t\t\t\t\t<textLabel>WCT_CLIP1</textLabel>"),
              std::string::npos);
    EXPECT_NE(shop.find("<componentName>B_N</componentName>\n\t\t\t\t\t<cost value=\"500\"/>\n"
                        "\t\t\t\t\t<textLabel>WCT_SCOPE</textLabel>"),
              std::string::npos);

    // A broken component block makes both the single file and the whole set fail.
    access::components(g)[0].raw_xml = "<Item><Name>A</Item>";
    EXPECT_THROW(g.weaponcomponents_meta(), XmlSyntaxError);
    EXPECT_THROW(g.generate_all(), XmlSyntaxError);
}

TEST(MetaGenerator, AnimationEntriesAreRekeyedOnce) {
    struct Case {
        std::string entry, expected;
    };
    // As these cases show, the first attribute whose name ends in key and has a non-empty quoted
    // value takes the new value, and nested ones stay. An empty value is passed over. Unquoted or
    // unclosed values and empty text come back unchanged.
    const std::vector<Case> cases = {
        {"<Item key=\"WEAPON_DEMO\"><X key=\"Y\" /></Item>",
         "<Item key=\"NEW\"><X key=\"Y\" /></Item>"},
        {"<Item monkey=\"a b\" />", "<Item monkey=\"NEW\" />"},  // also at the end of a longer name
        {"<Item key=\"\" other=\"x\" key=\"z\" />", "<Item key=\"\" other=\"x\" key=\"NEW\" />"},
        {"<Item key=\"\" other=\"x\" />", "<Item key=\"\" other=\"x\" />"},
        {"<Item key=WEAPON />", "<Item key=WEAPON />"},
        {"<Item key=\"unclosed />", "<Item key=\"unclosed />"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::rekey_animation_entry(c.entry, "NEW"), c.expected) << c.entry;
}

TEST(MetaGenerator, SetTextTouchesOnlyAnExistingDirectChild) {
    // Only the first direct child A gets new leading text; its attribute, child element and
    // trailing text stay. The second A and the grandchild D are untouched, and the missing E adds
    // nothing.
    xml::Element root = xml::parse("<R><A k=\"v\">old<B />x</A>\n<A>two</A><C><D /></C></R>");
    detail::set_text(root, "A", "new");
    detail::set_text(root, "D", "deep");
    detail::set_text(root, "E", "none");
    EXPECT_EQ(xml::serialise(root), "<R><A k=\"v\">new<B />x</A>\n<A>two</A><C><D /></C></R>");
}

// Names that reach the fixed texts from vanilla files or file names are
// escaped, so every file still parses and the self-check still finds them.
TEST(MetaGenerator, SubstitutedValuesAreEscaped) {
    Json tpl =
        make_template({{"WAPClip", "CLIP_A&B", true, "CWeaponComponentClipInfo"}}, WEAPON_BLOCK);
    // The template block is already escaped and must not be escaped a second time.
    tpl["components"]["CLIP_A&B"]["raw_xml"] =
        "<Item><Name>CLIP_A&amp;B</Name><Model>v</Model></Item>";
    tpl["animations"]["Set\"<1>"] = "<Item key=\"WEAPON_DEMO\" />";
    naming::NamePlan plan = make_plan({"w_pi_x", "w_pi_x_mag1"}, {"CLIP_A&B"});
    plan.slot = "SLOT_<X>";
    plan.unlock = "CU_&";
    plan.weapon_hash = "W_\"&\"";
    // Replaces the main stem's planned model with a name that needs escaping.
    plan.model_map.set("w_pi_x", "m<&>");
    const MetaGenerator g(tpl, make_scan({{"w_pi_x", "main"}, {"w_pi_x_mag1", "mag1"}}), plan);
    const Metas metas = g.generate_all();
    // Every file must still parse after substitution.
    for (const auto& [name, text] : metas) EXPECT_NO_THROW(xml::parse(text, name)) << name;

    EXPECT_NE(metas.at("weapon.meta").find("<Entry>SLOT_&lt;X&gt;</Entry>"), std::string::npos);
    EXPECT_NE(metas.at("weaponarchetypes.meta").find("<modelName>m&lt;&amp;&gt;</modelName>"),
              std::string::npos);
    EXPECT_NE(
        metas.at("shop_weapon.meta").find("<componentName>CLIP_A&amp;B_QKABC123</componentName>"),
        std::string::npos);
    // In element text a double quote stays raw while & is escaped; in the attribute values below
    // it becomes &quot;.
    EXPECT_NE(metas.at("shop_weapon.meta").find("<nameHash>W_\"&amp;\"</nameHash>"),
              std::string::npos);
    EXPECT_NE(metas.at("contentunlocks.meta").find("<Item>CU_&amp;</Item>"), std::string::npos);
    EXPECT_NE(metas.at("weaponanimations.meta").find("<Item key=\"Set&quot;&lt;1&gt;\">"),
              std::string::npos);
    EXPECT_NE(metas.at("weaponanimations.meta").find("<Item key=\"W_&quot;&amp;&quot;\" />"),
              std::string::npos);
    EXPECT_TRUE(verify_component_metas(metas, g.components()).empty());
}

// The check gives one message per missing component and file, going component by component. For
// each it reads weaponcomponents.meta, then the AttachPoints of weapon.meta, then
// shop_weapon.meta. A file that is absent counts as missing for every component.
TEST(VerifyComponentMetas, ReportsEveryFileThatLacksAComponent) {
    const MetaGenerator g = demo_generator();
    const Metas full = g.generate_all();
    EXPECT_TRUE(verify_component_metas(full, {}).empty());
    // With no components there is nothing to report, even when there are no files at all.
    EXPECT_TRUE(verify_component_metas(Metas{}, {}).empty());

    // Render again without the suppressor, and check the full list against it.
    MetaGenerator less = demo_generator();
    // The suppressor is the last kept component, so dropping it leaves only the two clips.
    access::components(less).pop_back();
    Metas partial = less.generate_all();
    EXPECT_EQ(verify_component_metas(partial, g.components()),
              (std::vector<std::string>{
                  "COMPONENT_AT_DEMO_SUPP_QKABC123: missing from weaponcomponents.meta",
                  "COMPONENT_AT_DEMO_SUPP_QKABC123: missing from weapon.meta AttachPoints",
                  "COMPONENT_AT_DEMO_SUPP_QKABC123: missing from shop_weapon.meta",
              }));

    // One file at a time.
    Metas no_shop = full;
    no_shop.erase("shop_weapon.meta");
    EXPECT_EQ(verify_component_metas(no_shop, g.components()),
              (std::vector<std::string>{
                  "COMPONENT_DEMO_CLIP_01_QKABC123: missing from shop_weapon.meta",
                  "COMPONENT_DEMO_CLIP_02_QKABC123: missing from shop_weapon.meta",
                  "COMPONENT_AT_DEMO_SUPP_QKABC123: missing from shop_weapon.meta",
              }));
    Metas no_comp = full;
    // Only this one file comes from the reduced generator, so only its message appears.
    no_comp.set("weaponcomponents.meta", less.weaponcomponents_meta());
    EXPECT_EQ(verify_component_metas(no_comp, g.components()),
              (std::vector<std::string>{
                  "COMPONENT_AT_DEMO_SUPP_QKABC123: missing from weaponcomponents.meta"}));
    Metas no_weapon = full;
    no_weapon.set("weapon.meta", less.weapon_meta());
    EXPECT_EQ(verify_component_metas(no_weapon, g.components()),
              (std::vector<std::string>{
                  "COMPONENT_AT_DEMO_SUPP_QKABC123: missing from weapon.meta AttachPoints"}));

    // The check is case-sensitive and looks for the name as the files hold it.
    std::vector<EffComponent> lower = g.components();
    lower[0].new_name = "component_demo_clip_01_qkabc123";
    // The lower-cased name is missed in each of the three files, giving one message per file.
    EXPECT_EQ(verify_component_metas(full, lower).size(), 3u);
}
