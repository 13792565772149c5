/*
 * Checks TemplateLibrary. from_metas reads a weapons file, a components file, an archetypes file
 * and an optional animations file into ordered maps of WeaponTemplate and ComponentTemplate
 * records plus archetype and animation lookups. save writes one JSON record per weapon and an
 * _index.json naming each record file. TemplatesTest writes four sample files in SetUp, the
 * weapons one with tabs and CR LF, and load reads them all, so the expected raw_xml texts show how
 * blanks, line ends, comments and references come out. Other tests cover the detail helpers, read
 * failures, and the names, case clashes and partial writes of save.
 */
#include "analysis/templates.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace qvk::templates {
namespace {

using Names = std::vector<std::optional<std::string>>;

// Two-blank indentation in the fixtures below becomes one tab a level, as
// in the game's own files.
std::string tabs(std::string_view s) {
    // Converts pairs of blanks to tabs only while line_start holds. A converted pair leaves it
    // true, and any other character sets it to whether that character is a line feed. So "    <a>
    // b" becomes two tabs, "<a>" and both inner blanks, and an odd leading blank ends the
    // conversion for its line.
    std::string out;
    bool line_start = true;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (line_start && s[i] == ' ' && i + 1 < s.size() && s[i + 1] == ' ') {
            out += '\t';
            ++i;
            continue;
        }
        line_start = s[i] == '\n';
        out += s[i];
    }
    return out;
}

// Puts a CR before each LF without looking for one already there, so its input must use bare LF
// line ends.
std::string crlf(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Writes the file through test::put and returns its path for the fixture to keep.
fs::path put(const fs::path& dir, std::string_view name, std::string_view content) {
    return test::put(dir / name, content);
}

using test::slurp;

// Written with tabs and CR LF line ends.
constexpr std::string_view WEAPONS = R"(<?xml version="1.0" encoding="UTF-8"?>
<CWeaponInfoBlob>
  <!-- sample weapons -->
  <SlotNavigateOrder>
    <Item type="CWeaponInfo" />
  </SlotNavigateOrder>
  <Infos>
    <Item>
      <Infos>
        <Item type="CWeaponInfo">
          <Name>WEAPON_SAMPLE</Name>
          <Model>w_pi_old</Model>
        </Item>
        <Item type="CWeaponInfo">
          <Name>WEAPON_BARE</Name>
          <!-- no model -->
          <Model></Model>
          <Flags note='a "b" &amp; c'>Pistol&#233;&#x20;&lt;x&gt;</Flags>
        </Item>
        <Item type="CWeaponInfo">
          <Name>WEAPON_SAMPLE</Name>
          <Model>w_pi_sample</Model>
          <Audio>AUDIO_ITEM_PISTOL</Audio>
          <Slot>SLOT_SAMPLE</Slot>
          <AmmoInfo ref="AMMO_PISTOL" />
          <Damage value="0.100000" />
          <FireType>INSTANT_HIT</FireType>
          <WheelSlot>WHEEL_PISTOL</WheelSlot>
          <Group>GROUP_PISTOL</Group>
          <HumanNameHash>WT_SAMPLE</HumanNameHash>
          <ReticuleStyleHash>WEAPONTYPE_PISTOL</ReticuleStyleHash>
          <PickupHash>PICKUP_WEAPON_SAMPLE</PickupHash>
          <MPPickupHash>PICKUP_AMMO_BULLET_MP</MPPickupHash>
          <AttachPoints>
            <Item>
              <AttachBone>WAPClip</AttachBone>
              <Components>
                <Item>
                  <Name>COMPONENT_SAMPLE_CLIP_01</Name>
                  <Default value="true" />
                </Item>
                <Item>
                  <Name>COMPONENT_SAMPLE_CLIP_02</Name>
                  <Default value="false" />
                </Item>
              </Components>
            </Item>
            <Item>
              <AttachBone>WAPFlshLasr</AttachBone>
              <Components>
                <!-- flashlight -->
                <Item>
                  <Name>COMPONENT_AT_PI_FLSH</Name>
                  <Default value="True" />
                </Item>
              </Components>
            </Item>
          </AttachPoints>
        </Item>
        <Item type="CWeaponInfo">
          <Name>WEAPON_ODD</Name>
          <Model>W_PI_SAMPLE</Model>
          <AttachPoints>
            <Item>
              <Components>
                <Item><Name>COMPONENT_AT_PI_FLSH</Name></Item>
              </Components>
            </Item>
            <Item>
              <AttachBone>WAPClip</AttachBone>
              <Components>
                <Item><Name>COMPONENT_SAMPLE_CLIP_01</Name><Default value=" true" /></Item>
                <Item><Default value="true" /></Item>
                <Item><Name>COMPONENT_UNKNOWN</Name></Item>
              </Components>
            </Item>
            <Item>
              <AttachBone></AttachBone>
              <Components>
                <Item><Name>COMPONENT_SAMPLE_CLIP_01</Name></Item>
                <Item><Name>COMPONENT_NO_MODEL</Name></Item>
                <Item><Name>COMPONENT_BLANK_MODEL</Name></Item>
                <Item><Name>COMPONENT_SAMPLE_SKIN</Name></Item>
              </Components>
            </Item>
          </AttachPoints>
        </Item>
      </Infos>
    </Item>
  </Infos>
</CWeaponInfoBlob>
)";

// Components for the sample weapons. CLIP_02 comes twice under two types, CLIP_01's name has
// blanks around it, NO_MODEL and BLANK_MODEL have an empty and a blank model, and SKIN shares the
// weapon's model. The last three items load nothing: one has a lower-case type, one a type with a
// trailing blank, one a weapon type.
constexpr std::string_view COMPONENTS = R"(<?xml version="1.0" encoding="UTF-8"?>
<CWeaponComponentInfoBlob>
  <Infos>
    <!-- clips -->
    <Item type="CWeaponComponentInfo">
      <Name>COMPONENT_SAMPLE_CLIP_02</Name>
      <Model>W_PI_Sample_Mag2</Model>
    </Item>
    <Item type="CWeaponComponentClipInfo">
      <Name>  COMPONENT_SAMPLE_CLIP_01 </Name>
      <Model>w_pi_sample_mag1</Model>
      <ClipSize value="12" />
    </Item>
    <Item type="CWeaponComponentClipInfo">
      <Name>COMPONENT_SAMPLE_CLIP_02</Name>
      <Model>w_pi_sample_mag2</Model>
    </Item>
    <Item type="CWeaponComponentFlashLightInfo">
      <Name>COMPONENT_AT_PI_FLSH</Name>
      <Model>w_at_pi_flsh</Model>
    </Item>
    <Item type="CWeaponComponentScopeInfo">
      <Name>COMPONENT_NO_MODEL</Name>
      <Model />
    </Item>
    <Item type="CWeaponComponentInfo">
      <Name>COMPONENT_BLANK_MODEL</Name>
      <Model> </Model>
    </Item>
    <Item type="CWeaponComponentVariantModelInfo">
      <Name>COMPONENT_SAMPLE_SKIN</Name>
      <Model>w_pi_sample</Model>
    </Item>
    <Item type="cweaponcomponentclipinfo"><Name>COMPONENT_LOWER</Name></Item>
    <Item type="CWeaponComponentClipInfo "><Name>COMPONENT_TRAILING</Name></Item>
    <Item type="CWeaponInfo"><Name>COMPONENT_WEAPONINFO</Name></Item>
  </Infos>
</CWeaponComponentInfoBlob>
)";

// Archetypes, indented by one blank. Entries may lack a type or sit inside another item. A missing
// or empty modelName adds nothing, a missing txdName makes the model name itself the value, and
// blanks are stripped. The later W_AT_PI_FLSH entry overrides the first one under the same
// lower-cased key.
constexpr std::string_view ARCHETYPES = R"(<?xml version="1.0" encoding="UTF-8"?>
<CWeaponModelInfo__InitDataList>
 <InitDatas>
  <Item type="CWeaponModelInfo__InitData">
   <modelName>W_PI_SAMPLE</modelName>
  </Item>
  <Item type="CWeaponModelInfo__InitData">
   <modelName>w_pi_sample_mag1</modelName>
   <txdName>W_PI_Sample_Tx</txdName>
  </Item>
  <Item>
   <modelName>w_at_pi_flsh</modelName>
   <txdName/>
   <Item><modelName>w_nested</modelName><txdName>  </txdName></Item>
  </Item>
  <Item><modelName/></Item>
  <Item><txdName>orphan</txdName></Item>
  <Item><modelName>W_AT_PI_FLSH</modelName><txdName>flsh_tx</txdName></Item>
 </InitDatas>
</CWeaponModelInfo__InitDataList>
)";

// Animation sets hold per-weapon items keyed by weapon name. weapon_sample differs in case and
// WEAPON_UNKNOWN names no weapon, so neither is stored. A set without a key counts under a null
// key, Broken has no WeaponAnimations and adds nothing, and Ballistic's second WEAPON_SAMPLE item
// replaces its first.
constexpr std::string_view ANIMATIONS = R"(<?xml version="1.0" encoding="UTF-8"?>
<CWeaponAnimationsSets>
  <WeaponAnimationsSets>
    <Item key="Default">
      <Fallback />
      <WeaponAnimations>
        <Item key="WEAPON_SAMPLE">
          <CoverMovementClipSetHash>cover@pistol</CoverMovementClipSetHash>
        </Item>
        <Item key="weapon_sample"><X>case differs</X></Item>
        <Item key="WEAPON_UNKNOWN"><X>gone</X></Item>
        <Item><X>no key</X></Item>
      </WeaponAnimations>
    </Item>
    <Item key="Broken" />
    <Item>
      <WeaponAnimations>
        <Item key="WEAPON_BARE"><X>keyless set</X></Item>
      </WeaponAnimations>
    </Item>
    <Item key="Ballistic">
      <WeaponAnimations>
        <Item key="WEAPON_SAMPLE"><X>first</X></Item>
        <Item key="WEAPON_SAMPLE"><X>second</X></Item>
      </WeaponAnimations>
    </Item>
  </WeaponAnimationsSets>
</CWeaponAnimationsSets>
)";

// Owns a temporary folder with the four meta files, written anew for each test.
class TemplatesTest : public ::testing::Test {
protected:
    // Only weapons.meta is run through tabs and crlf; the others keep blanks and LF, which the
    // component and animation raw_xml expectations spell out.
    void SetUp() override {
        weapons = put(dir.path(), "weapons.meta", crlf(tabs(WEAPONS)));
        components = put(dir.path(), "weaponcomponents.meta", COMPONENTS);
        archetypes = put(dir.path(), "weaponarchetypes.meta", ARCHETYPES);
        animations = put(dir.path(), "weaponanimations.meta", ANIMATIONS);
    }
    // Reads all four files, animations included.
    TemplateLibrary load() const {
        return TemplateLibrary::from_metas(weapons, components, archetypes, animations);
    }
    // A library with one weapons file of its own and empty companions.
    TemplateLibrary load_weapons_only(std::string_view weapons_xml) const {
        // The same empty file stands for both components and archetypes, and animations are left
        // out, so only the weapons text decides the result.
        const fs::path empty = put(dir.path(), "empty.meta", "<Empty/>");
        const fs::path w = put(dir.path(), "only_weapons.meta", weapons_xml);
        return TemplateLibrary::from_metas(w, empty, empty);
    }

    files::TempDir dir;
    fs::path weapons, components, archetypes, animations;
};

// Lists keys in the map's own order, which is what most expectations below check.
template <class K, class V>
std::vector<K> keys(const OrderedMap<K, V>& m) {
    std::vector<K> out;
    for (const auto& kv : m) out.push_back(kv.first);
    return out;
}

// Lists a parsed JSON object's keys in iteration order; the tests compare this with the order
// written in the file.
std::vector<std::string> keys(const json::Json& obj) {
    std::vector<std::string> out;
    for (const auto& [k, v] : obj.items()) out.push_back(k);
    return out;
}

// Checks every field reader on WEAPON_SAMPLE and the odd attach points of WEAPON_ODD;
// WEAPON_SAMPLE is defined twice, and its fields come from the second definition, with model
// w_pi_sample rather than w_pi_old.
TEST_F(TemplatesTest, LoadsWeaponDefinitions) {
    const TemplateLibrary lib = load();
    // The repeated name keeps its first place and its last definition; the
    // named-less item under SlotNavigateOrder adds nothing.
    EXPECT_EQ(keys(lib.weapons),
              (std::vector<std::string>{"WEAPON_SAMPLE", "WEAPON_BARE", "WEAPON_ODD"}));

    const WeaponTemplate& s = lib.weapons.at("WEAPON_SAMPLE");
    EXPECT_EQ(s.model, "w_pi_sample");
    EXPECT_EQ(s.slot, "SLOT_SAMPLE");
    EXPECT_EQ(s.audio, "AUDIO_ITEM_PISTOL");
    EXPECT_EQ(s.ammo_ref, "AMMO_PISTOL");
    EXPECT_EQ(s.wheel_slot, "WHEEL_PISTOL");
    EXPECT_EQ(s.group, "GROUP_PISTOL");
    EXPECT_EQ(s.human_name_hash, "WT_SAMPLE");
    EXPECT_EQ(s.reticule_style, "WEAPONTYPE_PISTOL");
    EXPECT_EQ(s.pickup, "PICKUP_WEAPON_SAMPLE");
    EXPECT_EQ(s.mp_pickup, "PICKUP_AMMO_BULLET_MP");
    EXPECT_EQ(s.fire_type, "INSTANT_HIT");
    // attach maps each AttachBone, in document order, to its components with their Default flags;
    // WAPFlshLasr's "True" is not exactly "true", so it reads false.
    EXPECT_EQ(keys(s.attach), (std::vector<std::string>{"WAPClip", "WAPFlshLasr"}));
    EXPECT_EQ(s.attach.at("WAPClip"),
              (std::vector<ComponentEntry>{{"COMPONENT_SAMPLE_CLIP_01", true},
                                           {"COMPONENT_SAMPLE_CLIP_02", false}}));
    EXPECT_EQ(s.attach.at("WAPFlshLasr"),
              (std::vector<ComponentEntry>{{"COMPONENT_AT_PI_FLSH", false}}));
    // components flattens attach: each bone's names in turn, in bone order.
    EXPECT_EQ(s.components, (Names{"COMPONENT_SAMPLE_CLIP_01", "COMPONENT_SAMPLE_CLIP_02",
                                   "COMPONENT_AT_PI_FLSH"}));
    // raw_xml keeps the block's elements as written, attributes included, and drops comments, here
    // the flashlight one.
    EXPECT_NE(s.raw_xml.find("<Damage value=\"0.100000\" />"), std::string::npos);
    EXPECT_EQ(s.raw_xml.find("<!--"), std::string::npos);

    // Missing bones share "?", whose last list wins at its first place; a
    // nameless entry is kept as none; "Default" must be exactly "true".
    const WeaponTemplate& odd = lib.weapons.at("WEAPON_ODD");
    // The first attach point has no bone and the third an empty one, so both are keyed "?". The
    // third's list replaces the first's, but "?" keeps first place, so the flashlight entry is
    // lost. In WAPClip, " true" with its blank reads false, and the nameless item keeps its true
    // default.
    EXPECT_EQ(keys(odd.attach), (std::vector<std::string>{"?", "WAPClip"}));
    EXPECT_EQ(odd.attach.at("WAPClip"),
              (std::vector<ComponentEntry>{{"COMPONENT_SAMPLE_CLIP_01", false},
                                           {std::nullopt, true},
                                           {"COMPONENT_UNKNOWN", false}}));
    const Names odd_names{"COMPONENT_SAMPLE_CLIP_01", "COMPONENT_NO_MODEL",
                          "COMPONENT_BLANK_MODEL",    "COMPONENT_SAMPLE_SKIN",
                          "COMPONENT_SAMPLE_CLIP_01", std::nullopt,
                          "COMPONENT_UNKNOWN"};
    // Since the first "?" list was replaced, components starts with the third point's four names
    // and then WAPClip's three; repeats and the unknown name stay.
    EXPECT_EQ(odd.components, odd_names);
    // component_names() rebuilds the same list from attach, so both agree after loading.
    EXPECT_EQ(odd.component_names(), odd_names);
}

TEST_F(TemplatesTest, RawXmlIsTheBlockWithItsTail) {
    const TemplateLibrary lib = load();
    const WeaponTemplate& bare = lib.weapons.at("WEAPON_BARE");
    // An empty Model element gives no model, while a blank one gives "" (see
    // WeaponItemsAndFieldReaders).
    EXPECT_EQ(bare.model, std::nullopt);
    EXPECT_TRUE(bare.attach.empty());
    // The expected text ends in a line feed and four tabs, because the tail after the closing tag,
    // up to the next sibling, belongs to the block.
    EXPECT_TRUE(bare.components.empty());
    // CR LF gone, comment gone (the data around it joins), the empty element
    // in the short form, single quotes turned double, references resolved.
    EXPECT_EQ(bare.raw_xml,
              "<Item type=\"CWeaponInfo\">\n"
              "\t\t\t\t\t<Name>WEAPON_BARE</Name>\n"
              "\t\t\t\t\t\n"
              "\t\t\t\t\t<Model />\n"
              "\t\t\t\t\t<Flags note=\"a &quot;b&quot; &amp; c\">Pistol\u00e9 &lt;x&gt;</Flags>\n"
              "\t\t\t\t</Item>\n"
              "\t\t\t\t");
}

// A missing Name, <Name/> and an empty Name are skipped, and a Name of blanks only becomes the
// empty key. Only items typed exactly CWeaponInfo load, so the lower-case and trailing-blank types
// give nothing. The untyped outer item is passed by, while the typed item inside it loads, its
// name stripped of the blank and line feed around it.
TEST_F(TemplatesTest, WeaponItemsAndFieldReaders) {
    const TemplateLibrary lib = load_weapons_only(R"(<Weapons>
  <Item type="CWeaponInfo"><Model>no name</Model></Item>
  <Item type="CWeaponInfo"><Name/></Item>
  <Item type="CWeaponInfo"><Name></Name></Item>
  <Item type="cweaponinfo"><Name>WEAPON_LOWER</Name></Item>
  <Item type="CWeaponInfo "><Name>WEAPON_TRAILING</Name></Item>
  <Item><Name>WEAPON_UNTYPED</Name><Item type="CWeaponInfo"><Name> WEAPON_NESTED
</Name><Model>  </Model><AmmoInfo /></Item></Item>
  <Item type="CWeaponInfo"><Name>   </Name><AmmoInfo ref="" /><Slot></Slot></Item>
  <Item type="CWeaponInfo"><Name>WEAPON_REF</Name><AmmoInfo ref=" AMMO X " /></Item>
</Weapons>)");
    // Order follows the document: WEAPON_NESTED, then the blank-named item as "", then WEAPON_REF.
    EXPECT_EQ(keys(lib.weapons), (std::vector<std::string>{"WEAPON_NESTED", "", "WEAPON_REF"}));
    const WeaponTemplate& nested = lib.weapons.at("WEAPON_NESTED");
    // Element text is stripped, so a blank Model gives ""; an AmmoInfo without ref and a missing
    // Slot give none.
    EXPECT_EQ(nested.model, "");
    EXPECT_EQ(nested.ammo_ref, std::nullopt);
    EXPECT_EQ(nested.slot, std::nullopt);
    // ref="" gives "", yet an empty Slot element gives none, as WEAPON_BARE's empty Model did.
    EXPECT_EQ(lib.weapons.at("").ammo_ref, "");
    EXPECT_EQ(lib.weapons.at("").slot, std::nullopt);
    // Attribute values are kept unstripped, unlike element text.
    EXPECT_EQ(lib.weapons.at("WEAPON_REF").ammo_ref, " AMMO X ");
}

// iter_type_items yields every element whose type equals the given one exactly, the root first and
// then in document order. It also looks inside elements of other types (U), and the untyped item
// n=4 is left out.
TEST(TemplatesDetail, IterTypeItemsIncludesTheRootInDocumentOrder) {
    const xml::Element root = xml::parse(
        R"(<Item type="T" n="1"><Item type="T" n="2"/><Item type="U"><Item type="T" n="3"/></Item><Item n="4"/></Item>)");
    std::vector<std::string> seen;
    for (const xml::Element* el : detail::iter_type_items(root, "T")) seen.push_back(*el->get("n"));
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
}

// The loaders' short ways for ASCII names must give what the full Unicode
// mappings give, at either end and inside, ASCII white space included.
TEST(TemplatesDetail, LowerCaseAndStrippedAgreeWithTheFullMappings) {
    const std::string_view cases[] = {
        "",
        "x",
        "W_PI_Pistol_Mk2",
        "W_PI_\xC3\x89T\xC3\x89",  // É inside
        "\xC4\xB0X",               // İ first: lower-cases to two characters
        "\xC3\x89",
        " name\t",
        "\x1Cname\x1F",
        "\x0B\x0D",
        "name\xC2\xA0",  // no-break space last
        "\xC2\x85name",  // next line first
        "\xE3\x80\x80WEAPON\xE2\x80\xAF",
        "a b",
    };
    // Each case must give the same result from the detail helpers as from text::to_lower and
    // text::strip, and the inner blank of "a b" must survive stripping.
    for (const std::string_view s : cases) {
        EXPECT_EQ(detail::lower_case(s), text::to_lower(s)) << s;
        EXPECT_EQ(detail::stripped(s), text::strip(s)) << s;
    }
}

TEST_F(TemplatesTest, LoadsComponentsArchetypesAndAnimations) {
    // The key order puts NO_MODEL, a scope item, before AT_PI_FLSH, a flashlight item that stands
    // earlier in the file, which shows the walk goes type by type.
    const TemplateLibrary lib = load();

    // Walked type by type: the CWeaponComponentInfo block of CLIP_02 wins
    // although it stands first, and the key keeps its first place.
    EXPECT_EQ(keys(lib.components),
              (std::vector<std::string>{"COMPONENT_SAMPLE_CLIP_01", "COMPONENT_SAMPLE_CLIP_02",
                                        "COMPONENT_NO_MODEL", "COMPONENT_AT_PI_FLSH",
                                        "COMPONENT_BLANK_MODEL", "COMPONENT_SAMPLE_SKIN"}));
    // ctype is the type of the winning item, and the model keeps its case.
    const ComponentTemplate& clip2 = lib.components.at("COMPONENT_SAMPLE_CLIP_02");
    EXPECT_EQ(clip2.ctype, "CWeaponComponentInfo");
    EXPECT_EQ(clip2.model, "W_PI_Sample_Mag2");
    // COMPONENTS is not tab-converted, so raw_xml keeps its blanks and LF, and the tail ends in
    // the four blanks before the next item.
    EXPECT_EQ(clip2.raw_xml,
              "<Item type=\"CWeaponComponentInfo\">\n"
              "      <Name>COMPONENT_SAMPLE_CLIP_02</Name>\n"
              "      <Model>W_PI_Sample_Mag2</Model>\n"
              "    </Item>\n"
              "    ");
    // The name is stripped of the blanks written around CLIP_01.
    EXPECT_EQ(lib.components.at("COMPONENT_SAMPLE_CLIP_01").name, "COMPONENT_SAMPLE_CLIP_01");
    // <Model /> gives none and a blank Model gives "", as for weapons.
    EXPECT_EQ(lib.components.at("COMPONENT_NO_MODEL").model, std::nullopt);
    EXPECT_EQ(lib.components.at("COMPONENT_BLANK_MODEL").model, "");

    // Archetypes map the lower-cased modelName to its txdName. W_PI_SAMPLE, without a txdName,
    // maps to itself as written. The later W_AT_PI_FLSH overrides w_at_pi_flsh in its first place,
    // and the nested item's blank txdName strips to "".
    EXPECT_EQ(lib.archetypes,
              (OrderedMap<std::string, std::string>{{"w_pi_sample", "W_PI_SAMPLE"},
                                                    {"w_pi_sample_mag1", "W_PI_Sample_Tx"},
                                                    {"w_at_pi_flsh", "flsh_tx"},
                                                    {"w_nested", ""}}));

    const WeaponTemplate& s = lib.weapons.at("WEAPON_SAMPLE");
    // Sets appear in file order. Default holds the exact-case item with its tail of a line feed
    // and eight blanks, and Ballistic holds its second item, which replaced the first.
    EXPECT_EQ(keys(s.animations),
              (std::vector<std::optional<std::string>>{"Default", "Ballistic"}));
    EXPECT_EQ(s.animations.at(std::optional<std::string>("Default")),
              "<Item key=\"WEAPON_SAMPLE\">\n"
              "          <CoverMovementClipSetHash>cover@pistol</CoverMovementClipSetHash>\n"
              "        </Item>\n"
              "        ");
    EXPECT_EQ(s.animations.at(std::optional<std::string>("Ballistic")),
              "<Item key=\"WEAPON_SAMPLE\"><X>second</X></Item>\n      ");
    const WeaponTemplate& bare = lib.weapons.at("WEAPON_BARE");
    // The keyless set gives a null key.
    EXPECT_EQ(keys(bare.animations), (std::vector<std::optional<std::string>>{std::nullopt}));
    // No set has an item for WEAPON_ODD.
    EXPECT_TRUE(lib.weapons.at("WEAPON_ODD").animations.empty());
}

TEST_F(TemplatesTest, AnimationsAreOptional) {
    // No animations path and a missing animations file both load the three weapons without error
    // and with no animations, unlike a missing weapons file.
    for (const std::optional<fs::path>& anim :
         {std::optional<fs::path>(), std::optional<fs::path>(dir.path() / "missing.meta")}) {
        const TemplateLibrary lib =
            TemplateLibrary::from_metas(weapons, components, archetypes, anim);
        EXPECT_EQ(lib.weapons.size(), 3u);
        for (const auto& [name, w] : lib.weapons) EXPECT_TRUE(w.animations.empty()) << name;
    }
    // Without WeaponAnimationsSets directly under the root nothing is loaded.
    const fs::path other = put(dir.path(), "other.meta",
                               "<WeaponAnimationsSets><Item key=\"S\"><WeaponAnimations><Item "
                               "key=\"WEAPON_SAMPLE\"/></WeaponAnimations></Item>"
                               "</WeaponAnimationsSets>");
    // With WeaponAnimationsSets as the root rather than under it, no animations load and no error
    // is raised.
    const TemplateLibrary lib = TemplateLibrary::from_metas(weapons, components, archetypes, other);
    EXPECT_TRUE(lib.weapons.at("WEAPON_SAMPLE").animations.empty());
}

TEST_F(TemplatesTest, InputFailures) {
    const fs::path missing = dir.path() / "missing.meta";
    // A missing weapons file is NotFoundError, and a folder passed as the animations file is
    // FileSystemError, so an absent animations file is allowed but a folder is not.
    EXPECT_THROW(TemplateLibrary::from_metas(missing, components, archetypes), NotFoundError);
    EXPECT_THROW(TemplateLibrary::from_metas(weapons, components, archetypes, dir.path()),
                 FileSystemError);

    // Malformed XML names the file; archetypes are read before the weapons,
    // so a broken archetypes file fails even with the weapons file missing.
    const fs::path broken = put(dir.path(), "broken.meta", "<a><b></a>");
    // The message has to start with the broken file's path text and ": ".
    try {
        TemplateLibrary::from_metas(missing, components, broken);
        FAIL() << "no error";
    } catch (const XmlSyntaxError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(files::path_text(broken) + ": ", 0), 0u) << e.what();
    }
    // Each of these weapons texts must be an XmlSyntaxError naming the file: empty text, two
    // roots, a byte that is no UTF-8, an entity declared to read the components file, and 20000
    // nested Items.
    const std::vector<std::string> bad_weapons = {
        "",
        "<CWeaponInfoBlob/><trailing/>",
        "<CWeaponInfoBlob>\xff</CWeaponInfoBlob>",
        // An external entity is never loaded.
        "<?xml version=\"1.0\"?>\n<!DOCTYPE x [<!ENTITY secret SYSTEM \"" +
            files::path_text(components) +
            "\">]>\n<x><Item type=\"CWeaponInfo\"><Name>&secret;</Name></Item></x>",
        // Deep nesting is refused, not recursed into.
        [] {
            std::string s;
            for (int i = 0; i < 20000; ++i) s += "<Item>";
            for (int i = 0; i < 20000; ++i) s += "</Item>";
            return s;
        }(),
    };
    // The same file name is rewritten for each text, and ADD_FAILURE lets the loop go on to the
    // next one.
    for (const std::string& text : bad_weapons) {
        const fs::path w = put(dir.path(), "bad_weapons.meta", text);
        try {
            TemplateLibrary::from_metas(w, components, archetypes);
            ADD_FAILURE() << "no error for: " << text.substr(0, 80);
        } catch (const XmlSyntaxError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(files::path_text(w) + ": ", 0), 0u) << e.what();
        }
    }
}

// read drops the three leading bytes and turns CR LF and a lone CR into LF, so a, b, c and the
// last character each end up on a line of their own.
TEST_F(TemplatesTest, ReadDecodesUtf8AndNormalisesLineEnds) {
    const fs::path p = put(dir.path(), "t.txt",
                           "\xEF\xBB\xBF"
                           "a\r\nb\rc\n\xC3\xA9\r");
    EXPECT_EQ(detail::read(p), "a\nb\nc\n\xC3\xA9\n");
    // Text that is no valid UTF-8 is InvalidDataError, and a missing file is NotFoundError.
    EXPECT_THROW(detail::read(put(dir.path(), "bad.txt", "a\xC3(")), InvalidDataError);
    EXPECT_THROW(detail::read(dir.path() / "none.txt"), NotFoundError);
}

// The library of the two-weapon example: one weapon with a clip, one bare.
TemplateLibrary sample_library() {
    TemplateLibrary lib;
    WeaponTemplate s;
    s.name = "WEAPON_SAMPLE";
    s.model = "w_pi_sample";
    s.slot = "SLOT_SAMPLE";
    // components is filled from component_names, so it agrees with attach as it does after
    // loading.
    s.attach.set("clip_bone", std::vector<ComponentEntry>{{"COMPONENT_SAMPLE_CLIP", true}});
    s.components = s.component_names();
    s.animations.set(std::optional<std::string>("SetA"), "...");
    s.raw_xml = "...";
    lib.weapons.set(s.name, s);
    WeaponTemplate bare;
    bare.name = "WEAPON_BARE";
    // The bare weapon keeps every field unset, which the index writes as nulls and an empty list.
    lib.weapons.set(bare.name, bare);
    // The fields in order are name, ctype, model and raw_xml.
    lib.components.set("COMPONENT_SAMPLE_CLIP",
                       ComponentTemplate{"COMPONENT_SAMPLE_CLIP", "CWeaponComponentClipInfo",
                                         "w_pi_sample_mag1", "..."});
    return lib;
}

TEST_F(TemplatesTest, SavesTheExactFiles) {
    // Neither a nor b exists yet, and save creates the folders on the way.
    const fs::path out = dir.path() / "a" / "b" / "templates";
    // save returns the index it writes.
    const json::Json index = sample_library().save(out);

    const std::string expected_index = R"({
  "WEAPON_SAMPLE": {
    "model": "w_pi_sample",
    "slot": "SLOT_SAMPLE",
    "components": [
      "COMPONENT_SAMPLE_CLIP"
    ],
    "file": "WEAPON_SAMPLE.json"
  },
  "WEAPON_BARE": {
    "model": null,
    "slot": null,
    "components": [],
    "file": "WEAPON_BARE.json"
  }
})";
    // The file has CR LF line ends, while dump_indented of the returned index gives LF, so the two
    // differ only there.
    EXPECT_EQ(slurp(out / "_index.json"), crlf(expected_index));
    EXPECT_EQ(json::dump_indented(index), expected_index);

    // The record nests the weapon with every field, null where unset, and the components it lists
    // that the library knows. It adds archetypes for the weapon and component models, each mapping
    // to itself here since the library holds no archetypes, and the animation sets by key.
    const std::string expected_record = R"({
  "weapon": {
    "name": "WEAPON_SAMPLE",
    "model": "w_pi_sample",
    "slot": "SLOT_SAMPLE",
    "audio": null,
    "ammo_ref": null,
    "wheel_slot": null,
    "group": null,
    "human_name_hash": null,
    "reticule_style": null,
    "pickup": null,
    "mp_pickup": null,
    "fire_type": null,
    "attach": {
      "clip_bone": [
        {
          "name": "COMPONENT_SAMPLE_CLIP",
          "default": true
        }
      ]
    },
    "components": [
      "COMPONENT_SAMPLE_CLIP"
    ],
    "raw_xml": "..."
  },
  "components": {
    "COMPONENT_SAMPLE_CLIP": {
      "name": "COMPONENT_SAMPLE_CLIP",
      "ctype": "CWeaponComponentClipInfo",
      "model": "w_pi_sample_mag1",
      "raw_xml": "..."
    }
  },
  "archetypes": {
    "w_pi_sample": "w_pi_sample",
    "w_pi_sample_mag1": "w_pi_sample_mag1"
  },
  "animations": {
    "SetA": "..."
  }
})";
    EXPECT_EQ(slurp(out / "WEAPON_SAMPLE.json"), crlf(expected_record));

    // A file where the folder should be.
    EXPECT_THROW(sample_library().save(out / "WEAPON_BARE.json"), FileSystemError);

    // A weapon file that cannot be written ends the save before the index.
    const fs::path blocked = dir.path() / "blocked";
    fs::create_directories(blocked / "WEAPON_BARE.json");
    EXPECT_THROW(sample_library().save(blocked), FileSystemError);
    EXPECT_TRUE(fs::exists(blocked / "WEAPON_SAMPLE.json"));
    EXPECT_FALSE(fs::exists(blocked / "_index.json"));

    // An empty library still writes its index.
    const fs::path empty = dir.path() / "empty";
    // An empty library still creates its folder and writes "{}" there on one line, so without a
    // CR.
    TemplateLibrary().save(empty);
    EXPECT_EQ(slurp(empty / "_index.json"), "{}");
}

TEST_F(TemplatesTest, SavesLoadedRecords) {
    const fs::path out = dir.path() / "templates";
    put(dir.path(), "stale.json", "x");
    fs::create_directories(out);
    // out already exists and holds a record the new library does not have.
    put(out, "WEAPON_GONE.json", "old");
    // Saves everything load read, with every field reader behind it.
    load().save(out);

    // The bare weapon's record, whole: tabs, quotes and a character beyond
    // ASCII in its XML, nothing listed, and its keyless animation set.
    EXPECT_EQ(slurp(out / "WEAPON_BARE.json"), crlf(R"({
  "weapon": {
    "name": "WEAPON_BARE",
    "model": null,
    "slot": null,
    "audio": null,
    "ammo_ref": null,
    "wheel_slot": null,
    "group": null,
    "human_name_hash": null,
    "reticule_style": null,
    "pickup": null,
    "mp_pickup": null,
    "fire_type": null,
    "attach": {},
    "components": [],
    "raw_xml": "<Item type=\"CWeaponInfo\">\n\t\t\t\t\t<Name>WEAPON_BARE</Name>\n\t\t\t\t\t\n\t\t\t\t\t<Model />\n\t\t\t\t\t<Flags note=\"a &quot;b&quot; &amp; c\">Pistolé &lt;x&gt;</Flags>\n\t\t\t\t</Item>\n\t\t\t\t"
  },
  "components": {},
  "archetypes": {},
  "animations": {
    "null": "<Item key=\"WEAPON_BARE\"><X>keyless set</X></Item>\n      "
  }
})"));

    // The record's key order is weapon, components, archetypes, animations.
    const json::Json sample = json::parse(slurp(out / "WEAPON_SAMPLE.json"));
    EXPECT_EQ(keys(sample),
              (std::vector<std::string>{"weapon", "components", "archetypes", "animations"}));
    // The sample's components object holds the three components it lists, and the CLIP_02 entry is
    // the CWeaponComponentInfo one chosen when loading.
    EXPECT_EQ(keys(sample["components"]),
              (std::vector<std::string>{"COMPONENT_SAMPLE_CLIP_01", "COMPONENT_SAMPLE_CLIP_02",
                                        "COMPONENT_AT_PI_FLSH"}));
    EXPECT_EQ(sample["components"]["COMPONENT_SAMPLE_CLIP_02"]["ctype"], "CWeaponComponentInfo");
    // w_pi_sample_mag2 is not in the archetypes file, so it maps to itself, lower-cased from the
    // model W_PI_Sample_Mag2.
    EXPECT_EQ(sample["archetypes"], json::Json::parse(R"({
        "w_pi_sample": "W_PI_SAMPLE", "w_pi_sample_mag1": "W_PI_Sample_Tx",
        "w_pi_sample_mag2": "w_pi_sample_mag2", "w_at_pi_flsh": "flsh_tx"})"));
    EXPECT_EQ(keys(sample["animations"]), (std::vector<std::string>{"Default", "Ballistic"}));
    // Attach entries are written as an object of name and default.
    EXPECT_EQ(sample["weapon"]["attach"]["WAPClip"][0],
              json::Json::parse(R"({"name": "COMPONENT_SAMPLE_CLIP_01", "default": true})"));

    // Repeats and unknown names stay in the lists; the components object
    // holds each known name once; a model differing only in case, and
    // components without a model, add no archetype.
    const json::Json odd = json::parse(slurp(out / "WEAPON_ODD.json"));
    const json::Json odd_list = json::Json::parse(
        R"(["COMPONENT_SAMPLE_CLIP_01", "COMPONENT_NO_MODEL", "COMPONENT_BLANK_MODEL",
            "COMPONENT_SAMPLE_SKIN", "COMPONENT_SAMPLE_CLIP_01", null, "COMPONENT_UNKNOWN"])");
    EXPECT_EQ(odd["weapon"]["components"], odd_list);
    EXPECT_EQ(keys(odd["components"]),
              (std::vector<std::string>{"COMPONENT_SAMPLE_CLIP_01", "COMPONENT_NO_MODEL",
                                        "COMPONENT_BLANK_MODEL", "COMPONENT_SAMPLE_SKIN"}));
    EXPECT_EQ(odd["archetypes"], json::Json::parse(R"({
        "w_pi_sample": "W_PI_SAMPLE", "w_pi_sample_mag1": "W_PI_Sample_Tx"})"));

    // The index lists weapons in library order; each entry's components are the same list as in
    // the record, repeats and null included, and its model keeps its case.
    const json::Json index = json::parse(slurp(out / "_index.json"));
    EXPECT_EQ(keys(index),
              (std::vector<std::string>{"WEAPON_SAMPLE", "WEAPON_BARE", "WEAPON_ODD"}));
    EXPECT_EQ(index["WEAPON_ODD"]["components"], odd_list);
    EXPECT_EQ(index["WEAPON_ODD"]["model"], "W_PI_SAMPLE");
    // Files of an earlier library stay, unlisted.
    EXPECT_EQ(slurp(out / "WEAPON_GONE.json"), "old");
}

TEST_F(TemplatesTest, SaveRefusesNamesThatAreNoPlainFileNames) {
    // Each bad name follows WEAPON_OK, so WEAPON_OK.json is written before the refusal. After it
    // no index is written and nothing lands outside out. "_Index" is refused like "_index", so
    // that comparison ignores case.
    const std::vector<std::string> bad = {"a/b", "..\\evil", "C:x", "../up", std::string("a\0b", 3),
                                          "/abs",
                                          // would share its file with the index
                                          "_index", "_Index"};
    for (const std::string& name : bad) {
        TemplateLibrary lib;
        WeaponTemplate ok;
        ok.name = "WEAPON_OK";
        lib.weapons.set(ok.name, ok);
        WeaponTemplate w;
        w.name = name;
        lib.weapons.set(name, w);
        const fs::path out = dir.path() / "out";
        // Each name starts from a removed out folder.
        fs::remove_all(out);
        try {
            lib.save(out);
            ADD_FAILURE() << "no error for " << json::quote(name);
        } catch (const InvalidDataError& e) {
            // The message must quote the name as JSON.
            EXPECT_NE(std::string(e.what()).find(json::quote(name)), std::string::npos) << e.what();
        }
        EXPECT_FALSE(fs::exists(out / "_index.json"));
        EXPECT_TRUE(fs::exists(out / "WEAPON_OK.json"));
        EXPECT_FALSE(fs::exists(dir.path() / "b.json"));
        EXPECT_FALSE(fs::exists(dir.path() / "evil.json"));
        EXPECT_FALSE(fs::exists(dir.path() / "up.json"));
    }
    // Dots inside a name are fine.
    TemplateLibrary lib;
    WeaponTemplate w;
    // A dot inside a name is kept, which gives WEAPON.V2.json.
    w.name = "WEAPON.V2";
    lib.weapons.set(w.name, w);
    lib.save(dir.path() / "dots");
    EXPECT_TRUE(fs::exists(dir.path() / "dots" / "WEAPON.V2.json"));
}

// What matters is the file name, "{name}.json": the empty name (a Name of
// blanks only) and names of dots still give a plain file in the folder.
TEST_F(TemplatesTest, SavesNamesThatAreOnlyDotsOrEmpty) {
    TemplateLibrary lib;
    for (const std::string n : {"", ".", ".."}) {
        WeaponTemplate w;
        w.name = n;
        // The models w_0, w_1 and w_2 tell the three records apart.
        w.model = "w_" + std::to_string(n.size());
        lib.weapons.set(n, w);
    }
    const fs::path out = dir.path() / "dots";
    const json::Json index = lib.save(out);
    EXPECT_EQ(keys(index), (std::vector<std::string>{"", ".", ".."}));
    // "" gives ".json", "." gives "..json" and ".." gives "...json", each a regular file inside
    // out. Each index entry's file field names its file, and substr drops the five characters of
    // ".json" to get back the name.
    for (const std::string file : {".json", "..json", "...json"}) {
        ASSERT_TRUE(fs::is_regular_file(out / file)) << file;
        EXPECT_EQ(index[file.substr(0, file.size() - 5)]["file"], file);
    }
    EXPECT_EQ(json::parse(slurp(out / ".json"))["weapon"]["name"], "");
    EXPECT_EQ(json::parse(slurp(out / "..json"))["weapon"]["model"], "w_1");
    // The index file reads back equal to the returned index.
    EXPECT_EQ(json::parse(slurp(out / "_index.json")), index);
}

// A library saved where none is yet is written beside and moved into place:
// nothing is left beside it, whether the save succeeds or fails (what was
// written then stays, without an index), and a trailing separator names
// the same folder.
TEST_F(TemplatesTest, SaveWhereNoneIsLeavesNothingBeside) {
    const auto names_in = [](const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    TemplateLibrary lib;
    WeaponTemplate ok;
    ok.name = "WEAPON_OK";
    lib.weapons.set(ok.name, ok);
    const fs::path parent = dir.path() / "fresh";
    // The trailing empty part adds a separator, and the result must still be parent/lib with
    // nothing beside it.
    lib.save(parent / "lib" / "");
    EXPECT_EQ(names_in(parent), std::vector<std::string>{"lib"});
    EXPECT_EQ(names_in(parent / "lib"),
              (std::vector<std::string>{"WEAPON_OK.json", "_index.json"}));

    WeaponTemplate bad;
    bad.name = "a/b";
    lib.weapons.set(bad.name, bad);
    // A refused name leaves the new folder with what was written before it, WEAPON_OK.json, and
    // nothing beside it in parent.
    EXPECT_THROW(lib.save(parent / "broken"), InvalidDataError);
    EXPECT_EQ(names_in(parent), (std::vector<std::string>{"broken", "lib"}));
    EXPECT_EQ(names_in(parent / "broken"), std::vector<std::string>{"WEAPON_OK.json"});
}

TEST_F(TemplatesTest, SaveRefusesNamesThatDifferOnlyInCase) {
    // Names equal after case folding, ASCII or not, are refused together with one InvalidDataError
    // that quotes both, and no index is written.
    const std::vector<std::pair<std::string, std::string>> clashes = {
        {"WEAPON_PISTOL", "weapon_Pistol"},
        {"WEAPON_\xC3\x89T\xC3\x89", "weapon_\xC3\xA9t\xC3\xA9"},  // É / é
    };
    for (const auto& [first, second] : clashes) {
        TemplateLibrary lib;
        for (const std::string& n : {first, second}) {
            WeaponTemplate w;
            w.name = n;
            lib.weapons.set(n, w);
        }
        const fs::path out = dir.path() / "clash";
        fs::remove_all(out);
        try {
            lib.save(out);
            ADD_FAILURE() << "no error for " << second;
        } catch (const InvalidDataError& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(json::quote(first)), std::string::npos) << msg;
            EXPECT_NE(msg.find(json::quote(second)), std::string::npos) << msg;
        }
        EXPECT_FALSE(fs::exists(out / "_index.json"));
    }
}

}  // namespace
}  // namespace qvk::templates
