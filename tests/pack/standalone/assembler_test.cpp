/*
 * Tests the standalone DLC assembler: the content.xml and setup2.xml text it renders, how scanned
 * asset files get their planned model names, and whole builds into a temporary folder. The
 * AssemblerBuild fixture writes a small scanned input of RSC7 resources plus one text file. It
 * also makes a name plan for one weapon and its model stems, and fills the meta texts and labels.
 * Each build test then runs DlcAssembler::build and compares the pack folder, the manifest and the
 * nested RPF archives byte for byte. The later tests cover refused builds, which throw
 * InvalidDataError and leave the earlier pack folder or the output as it was, and the swap helpers
 * that move a new pack in place of the old one.
 */
#include "pack/standalone/assembler.hpp"
#include "pack/standalone/swap.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "analysis/naming.hpp"
#include "archive/gxt.hpp"
#include "archive/rpf.hpp"
#include "common/rsc7.hpp"
#include "pack/hidden_names.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/scoped_env.hpp"
#include "util/text.hpp"

namespace qvk::assembler {
namespace {

namespace fs = std::filesystem;
using pack_files::ContentEntry;
using pack_files::data_file_item;
using pack_files::enable_item;
using pack_files::LANGS;
using pack_files::language_archive_name;
using pack_files::Renames;
using pack_files::render_content_xml;
using pack_files::render_setup2_xml;
using scanner::AssetGroup;
using scanner::ScanResult;

// A fixed plan for the descriptor tests. Its device and changeset strings appear word for word in
// the expected XML below, so changing a field here means editing those strings too.
naming::NamePlan literal_plan() {
    naming::NamePlan p;
    p.slug = "demo_gun";
    p.suffix = "qk_1a2b3c";
    p.weapon_hash = "WEAPON_PISTOL_QK1A2B3C";
    p.device = "dlcWeapon_1a2b3c";
    p.changeset = "DLC_QK1A2B3C";
    p.shop_id = 1000;
    return p;
}

// Only the descriptor methods are called on this assembler, so an empty scan, empty metas and
// labels, and the "/in" folder are enough.
DlcAssembler literal_assembler() { return DlcAssembler({}, literal_plan(), {}, {}, "/in"); }

// ---- descriptors ----

constexpr std::string_view ITEM_TAIL =
    "</fileType>\n"
    "      <overlay value=\"false\" />\n"
    "      <disabled value=\"true\" />\n"
    "      <persistent value=\"";

// Expected text of one dataFiles entry. It holds the literal_plan device prefix, the type, overlay
// false, disabled true and the given persistent flag, and it ends with a newline. ITEM_TAIL holds
// the fixed middle part, so each table row needs only a path, a type and a flag.
std::string item(const std::string& path, const std::string& type, bool persistent) {
    return "    <Item>\n      <filename>dlcWeapon_1a2b3c:/" + path +
           "</filename>\n      <fileType>" + type + std::string(ITEM_TAIL) +
           (persistent ? "true" : "false") + "\" />\n    </Item>\n";
}

// Each file in the table must appear once as a dataFiles item and again, in the same order, as a
// filesToEnable item of the single change set. Only dlctext.meta and weapons.rpf are persistent,
// and the weapon info file name carries the plan suffix.
TEST(AssemblerDescriptors, StandaloneContentXmlIsExact) {
    const std::vector<std::tuple<std::string, std::string, bool>> files = {
        {"common/data/ai/loadouts.meta", "LOADOUTS_FILE", false},
        {"common/data/ai/weaponanimations.meta", "WEAPON_ANIMATIONS_FILE", false},
        {"common/data/ai/weapon_qk_1a2b3c.meta", "WEAPONINFO_FILE", false},
        {"common/data/ai/weaponcomponents.meta", "WEAPONCOMPONENTSINFO_FILE", false},
        {"common/data/dlctext.meta", "TEXTFILE_METAFILE", true},
        {"common/data/contentunlocks.meta", "CONTENT_UNLOCKING_META_FILE", false},
        {"common/data/pedpersonality.meta", "PED_PERSONALITY_FILE", false},
        {"common/data/shop_weapon.meta", "WEAPON_SHOP_INFO_METADATA_FILE", false},
        {"common/data/weaponarchetypes.meta", "WEAPON_METADATA_FILE", false},
        {"%PLATFORM%/models/cdimages/weapons.rpf", "RPF_FILE", true},
    };
    std::string want =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<CDataFileMgr__ContentsOfDataFileXml>\n"
        "  <disabledFiles />\n"
        "  <includedXmlFiles />\n"
        "  <includedDataFiles />\n"
        "  <dataFiles>\n";
    // Each item ends with its own newline, so the items follow one another with no blank line
    // between them.
    for (const auto& [p, t, pers] : files) want += item(p, t, pers);
    want +=
        "  </dataFiles>\n"
        "  <contentChangeSets>\n"
        "    <Item>\n"
        "      <changeSetName>DLC_QK1A2B3C</changeSetName>\n"
        "      <mapChangeSetData />\n"
        "      <filesToInvalidate />\n"
        "      <filesToDisable />\n"
        "      <filesToEnable>\n";
    // The enable entries repeat the data file paths with the device prefix, in table order.
    for (const auto& f : files)
        want += "        <Item>dlcWeapon_1a2b3c:/" + std::get<0>(f) + "</Item>\n";
    want +=
        "      </filesToEnable>\n"
        "      <txdToLoad />\n"
        "      <txdToUnload />\n"
        "      <residentResources />\n"
        "      <unregisterResources />\n"
        "      <requiresLoadingScreen value=\"false\" />\n"
        "    </Item>\n"
        "  </contentChangeSets>\n"
        "  <patchFiles />\n"
        "</CDataFileMgr__ContentsOfDataFileXml>\n";
    // This is an exact comparison, so indentation and the final newline are checked too.
    EXPECT_EQ(literal_assembler().content_xml(), want);
}

// Of the plan, only the device and changeset show up here. The time stamp, author, order 9999 and
// pack type are fixed text.
TEST(AssemblerDescriptors, Setup2XmlIsExact) {
    const std::string want =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<SSetupData>\n"
        "  <deviceName>dlcWeapon_1a2b3c</deviceName>\n"
        "  <datFile>content.xml</datFile>\n"
        "  <timeStamp>01/01/2026 00:00:00</timeStamp>\n"
        "  <nameHash>dlcWeapon_1a2b3c</nameHash>\n"
        "  <author>Quiverkit Builder</author>\n"
        "  <contentChangeSets />\n"
        "  <contentChangeSetGroups>\n"
        "    <Item>\n"
        "      <NameHash>GROUP_STARTUP</NameHash>\n"
        "      <ContentChangeSets>\n"
        "        <Item>DLC_QK1A2B3C</Item>\n"
        "      </ContentChangeSets>\n"
        "    </Item>\n"
        "  </contentChangeSetGroups>\n"
        "  <startupScript />\n"
        "  <scriptCallstackSize value=\"0\" />\n"
        "  <type>EXTRACONTENT_COMPAT_PACK</type>\n"
        "  <order value=\"9999\" />\n"
        "  <minorOrder value=\"0\" />\n"
        "  <isLevelPack value=\"false\" />\n"
        "  <dependencyPackHash />\n"
        "  <requiredVersion />\n"
        "  <subPackCount value=\"0\" />\n"
        "</SSetupData>\n";
    EXPECT_EQ(literal_assembler().setup2_xml(), want);
    // For this plan, the assembler method and the free renderer given only the device and
    // changeset produce identical text.
    EXPECT_EQ(render_setup2_xml("dlcWeapon_1a2b3c", "DLC_QK1A2B3C"), want);
}

TEST(AssemblerDescriptors, OtherEntryListsAndValuesGoInAsGiven) {
    // No entries: the places of the items are empty lines.
    const std::string empty = render_content_xml("dev", "CS", {});
    EXPECT_NE(empty.find("  <dataFiles>\n\n  </dataFiles>\n"), std::string::npos);
    EXPECT_NE(empty.find("      <filesToEnable>\n\n      </filesToEnable>\n"), std::string::npos);
    EXPECT_NE(empty.find("<changeSetName>CS</changeSetName>"), std::string::npos);

    // The shared pack's kind of list; special characters are not escaped.
    const std::string two =
        render_content_xml("d&v", "C<S", {{"common/data/a.meta", "T1", true}, {"b", "T2", false}});
    // Rendered items are joined with newlines, while data_file_item itself returns no trailing
    // newline. With no entries the join is empty, which leaves the single blank line checked
    // above.
    const std::string items = "  <dataFiles>\n" +
                              data_file_item("d&v:/common/data/a.meta", "T1", true) + "\n" +
                              data_file_item("d&v:/b", "T2", false) + "\n  </dataFiles>\n";
    EXPECT_NE(two.find(items), std::string::npos);
    EXPECT_NE(two.find("      <filesToEnable>\n        <Item>d&v:/common/data/a.meta</Item>\n"
                       "        <Item>d&v:/b</Item>\n      </filesToEnable>\n"),
              std::string::npos);
    EXPECT_NE(two.find("<changeSetName>C<S</changeSetName>"), std::string::npos);
    // enable_item also carries its eight-space indent and no newline.
    EXPECT_EQ(enable_item("x"), "        <Item>x</Item>");
    // A language's archive name is the language followed by "dlc.rpf".
    EXPECT_EQ(language_archive_name("american"), "americandlc.rpf");
    // The build tests below depend on these twelve languages, for example the twelve language
    // archives counted in PackedPack.
    EXPECT_EQ(LANGS.size(), 12u);
    EXPECT_EQ(LANGS.front(), "american");
    EXPECT_EQ(LANGS.back(), "mexican");
}

// ---- renames ----

TEST(AssemblerRenames, RenameFile) {
    struct Case {
        std::string file, old_stem, new_stem, want;
    };
    // rename_file takes the core of the name, which is the part before the first '+', or before
    // the last dot if there is no '+'. When that core equals old_stem ignoring case, it is swapped
    // for new_stem and the rest is kept as written: 'W_PI_X+HI+b.YTD' has core 'W_PI_X', so it
    // becomes 'w_pi_x_qk+HI+b.YTD'. 'w_pi_x.old.ydr' has core 'w_pi_x.old', which does not match,
    // so it stays unchanged, and an empty name stays empty.
    const std::vector<Case> cases = {
        {"w_pi_x+hi.ytd", "w_pi_x", "w_pi_x_qk", "w_pi_x_qk+hi.ytd"},
        {"W_PI_X+HI+b.YTD", "w_pi_x", "w_pi_x_qk", "w_pi_x_qk+HI+b.YTD"},
        {"w_pi_x.ydr", "W_PI_X", "New_Stem", "New_Stem.ydr"},
        {"w_pi_x", "w_pi_x", "n", "n"},                       // no extension
        {"w_pi_x.old.ydr", "w_pi_x", "n", "w_pi_x.old.ydr"},  // only the last dot splits
        {"other+hi.ydr", "w_pi_x", "n", "other+hi.ydr"},      // core differs
        {"ÄRGER.ydr", "ärger", "n", "n.ydr"},                 // case mapping beyond ASCII
        {"", "x", "n", ""},
    };
    // The file name is printed with a failure so the failing case can be found.
    for (const auto& c : cases)
        EXPECT_EQ(pack_files::detail::rename_file(c.file, c.old_stem, c.new_stem), c.want)
            << c.file;
}

TEST(PackFolderName, IsTheSlugKeepingOnlyLowerLettersDigitsAndUnderscores) {
    // slugify turns blanks and punctuation into single underscores and trims them at the ends. A
    // leading non-ASCII letter is dropped, not transliterated, and a slug with nothing left
    // becomes "addon".
    EXPECT_EQ(pack_files::pack_folder_name(naming::slugify("  My Gun-2! ")), "my_gun_2");
    EXPECT_EQ(pack_files::pack_folder_name(naming::slugify("\u00c9clair")), "clair");
    EXPECT_EQ(pack_files::pack_folder_name(naming::slugify("???")), "addon");
}

// Sets the last AssetGroup field to true for the role "attachment" and for any role starting with
// "mag" (such as "mag1"), and to false otherwise.
AssetGroup group(std::string stem, std::string role, std::vector<std::string> files) {
    const bool comp = role == "attachment" || role.starts_with("mag");
    return AssetGroup{std::move(stem), std::move(role), std::move(files), comp};
}

TEST(AssemblerRenames, GroupsTakeTheirNewNames) {
    ScanResult scan;
    scan.groups = {
        group("w_pi_x", "main",
              {"w_pi_x.ydr", "w_pi_x+hi.ytd", "W_PI_X.YTD", "w_pi_x", "other.ydr"}),
        group("w_pi_x_hi", "hi", {"w_pi_x_hi.ydr"}),
        group("w_pi_x_mag1", "mag1", {"w_pi_x_mag1.ydr"}),
        group("w_at_pi_supp", "attachment", {"w_at_pi_supp.ydr", "w_at_pi_supp+hi.ytd"}),
        group("w_pi_y_hi", "hi", {"w_pi_y_hi.ydr"}),  // parent unknown to the map
        group("w_pi_z", "main", {"W_PI_Z.ydr"}),      // stem unknown to the map
        group("W_PI_C ", "main", {"W_PI_C .ydr"}),    // capitals and a stray blank
        group("W_PI_C_HI", "hi", {"W_PI_C_HI.ydr"}),
    };
    // The map keys are lower case and have no blanks. The groups 'W_PI_C ' and 'W_PI_C_HI' still
    // pick up 'w_pi_c', so the lookup ignores case and the stray blank.
    OrderedMap<std::string, std::string> map;
    map.set("w_pi_x", "w_pi_x_qk");
    map.set("w_pi_x_hi", "unused_qk");  // a hi-lod follows its parent
    map.set("w_pi_x_mag1", "w_pi_x_mag1_qk");
    map.set("w_at_pi_supp", "w_at_pi_supp_qk");
    map.set("w_pi_c", "w_pi_c_qk");
    // Expected pairs, in scan order. A hi group takes its parent's new stem plus "_hi" even when
    // the map names it too, so w_pi_x_hi becomes w_pi_x_qk_hi, not unused_qk. A hi group keeps its
    // name when its parent is unmapped. An unmapped main stem still has its core lower-cased
    // ('W_PI_Z.ydr' becomes 'w_pi_z.ydr'), and 'other.ydr', whose core differs, keeps its name.
    const Renames want = {
        {"w_pi_x.ydr", "w_pi_x_qk.ydr"},
        {"w_pi_x+hi.ytd", "w_pi_x_qk+hi.ytd"},
        {"W_PI_X.YTD", "w_pi_x_qk.YTD"},
        {"w_pi_x", "w_pi_x_qk"},
        {"other.ydr", "other.ydr"},
        {"w_pi_x_hi.ydr", "w_pi_x_qk_hi.ydr"},
        {"w_pi_x_mag1.ydr", "w_pi_x_mag1_qk.ydr"},
        {"w_at_pi_supp.ydr", "w_at_pi_supp_qk.ydr"},
        {"w_at_pi_supp+hi.ytd", "w_at_pi_supp_qk+hi.ytd"},
        {"w_pi_y_hi.ydr", "w_pi_y_hi.ydr"},
        {"W_PI_Z.ydr", "w_pi_z.ydr"},
        {"W_PI_C .ydr", "w_pi_c_qk.ydr"},
        {"W_PI_C_HI.ydr", "w_pi_c_qk_hi.ydr"},
    };
    EXPECT_EQ(pack_files::detail::asset_renames(scan, map), want);

    naming::NamePlan plan = literal_plan();
    plan.model_map = map;
    // The plan overload reads the same map from model_map, and an empty scan gives no renames.
    EXPECT_EQ(pack_files::asset_renames(scan, plan), want);
    EXPECT_TRUE(pack_files::asset_renames({}, plan).empty());
}

// ---- the build ----

// A resource of version 165 whose body is one whole 512-byte system page.
Bytes rsc7(std::uint8_t fill) { return test::rsc7(test::ONE_PAGE, 0, Bytes(512, fill), 165); }

// The keys of the meta texts a build reads. weapon.meta ships as weapon_<suffix>.meta and the
// others keep their names. A build with one of them missing throws MissingKeyError, as
// FailuresLeaveThePreviousPackAlone checks.
const std::vector<std::string> kMetaKeys = {
    "weapon.meta",      "weaponcomponents.meta", "weaponarchetypes.meta",
    "shop_weapon.meta", "contentunlocks.meta",   "weaponanimations.meta",
    "loadouts.meta",    "pedpersonality.meta",   "dlctext.meta",
};

// Each test gets its own TempDir holding input and out, so no build sees another test's files.
class AssemblerBuild : public ::testing::Test {
protected:
    void SetUp() override {
        files::create_folders(input);
        // The main group mixes a drawable, two texture dictionaries with '+' parts (one of them
        // containing non-ASCII bytes) and a .txt file that is not a resource.
        scan.groups = {
            group("w_pi_demo", "main",
                  {"w_pi_demo.ydr", "w_pi_demo.ytd", "w_pi_demo+hi.ytd",
                   "w_pi_demo+gr\xC3\xBCn.ytd", "w_pi_demo.txt"}),
            group("w_pi_demo_hi", "hi", {"w_pi_demo_hi.ydr"}),
            group("w_pi_demo_mag1", "mag1", {"w_pi_demo_mag1.ydr", "w_pi_demo_mag1.ytd"}),
            group("w_at_pi_supp", "attachment", {"w_at_pi_supp.ydr"}),
        };
        // Each resource gets its own fill byte, counting up from 1. A file copied under another
        // file's name therefore does not compare equal.
        std::uint8_t fill = 1;
        for (const auto& g : scan.groups)
            for (const auto& f : g.files) {
                // This file stays in the scan but never reaches disk. copied() leaves it out,
                // because a build reports only the files it finds.
                if (f == "w_pi_demo_mag1.ytd") continue;  // scanned, then gone
                files::write_file(input / files::path_from_text(f),
                                  f.ends_with(".txt") ? to_bytes("notes") : rsc7(fill++));
            }
        // Namer makes the real plan from the display name. The tests read model_map, suffix,
        // weapon_hash and the label names back from it. Only the slug 'demo_gun' and shop id 1000
        // are spelled out in the expected paths and manifest.
        plan = naming::Namer("Demo Gun")
                   .plan("WEAPON_PISTOL",
                         {"w_pi_demo", "w_pi_demo_hi", "w_pi_demo_mag1", "w_at_pi_supp"}, {});
        // Each meta text uses LF line endings and contains non-ASCII bytes. The checks can then
        // see that the build writes CRLF and keeps the bytes unchanged.
        for (const auto& k : kMetaKeys)
            metas.set(k, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<X>\n  <v>" + k +
                             " \xC3\xBC</v>\n</X>\n");
        labels.set(plan.label_name, "Demo Gun");
        labels.set(plan.label_desc, "Eine Waffe \xE2\x80\x94 fein.");
        // The tag is the suffix minus its first three characters; for a suffix like 'qk_1a2b3c'
        // that leaves '1a2b3c'. The manifest's device name is 'dlcWeapon_' followed by the tag.
        tag = plan.suffix.substr(3);
    }

    // A fresh assembler is made on each call, so a test can change scan, plan, metas or labels
    // between builds.
    DlcAssembler assembler() const { return DlcAssembler(scan, plan, metas, labels, input); }

    std::string main_new() const { return plan.model_map.at("w_pi_demo"); }

    // (source, packed) for every file that exists in `input`.
    Renames copied() const {
        // The pairs follow the scan groups and their files in order, which is the order the build
        // must report in BuildResult::assets and the manifest.
        const std::string m = main_new(), mag = plan.model_map.at("w_pi_demo_mag1"),
                          supp = plan.model_map.at("w_at_pi_supp");
        return {{"w_pi_demo.ydr", m + ".ydr"},
                {"w_pi_demo.ytd", m + ".ytd"},
                {"w_pi_demo+hi.ytd", m + "+hi.ytd"},
                {"w_pi_demo+gr\xC3\xBCn.ytd", m + "+gr\xC3\xBCn.ytd"},
                {"w_pi_demo.txt", m + ".txt"},
                {"w_pi_demo_hi.ydr", m + "_hi.ydr"},
                {"w_pi_demo_mag1.ydr", mag + ".ydr"},
                {"w_at_pi_supp.ydr", supp + ".ydr"}};
    }

    // Expected manifest.json text. The keys come in a fixed order, the renames follow copied()
    // order with commas between them, the install text names the slug folder, and lines end in
    // CRLF. A packed build ends with the dlc.rpf size, known only after the build, and 24 files:
    // nine metas, content.xml, setup2.xml, twelve language archives and weapons.rpf. A loose build
    // shows ' (loose)' as its output and ends with a hint instead.
    std::string manifest_text(bool packed, std::uint64_t size = 0) const {
        std::string renames;
        const Renames c = copied();
        for (std::size_t i = 0; i < c.size(); ++i)
            renames += "    \"" + c[i].first + "\": \"" + c[i].second + "\"" +
                       (i + 1 < c.size() ? "," : "") + "\n";
        std::string s =
            "{\n  \"device\": \"dlcWeapon_" + tag + "\",\n  \"weapon_hash\": \"" +
            plan.weapon_hash +
            "\",\n  \"shop_id\": 1000,\n  \"packed\": " + (packed ? "true" : "false") +
            ",\n  \"target\": \"GTA V Legacy (OPEN)\",\n  \"output\": \"demo_gun/" +
            (packed ? "dlc.rpf" : " (loose)") + "\",\n  \"asset_renames\": {\n" + renames +
            "  },\n  \"install\": \"Copy the 'demo_gun' folder (with dlc.rpf inside) to your "
            "dlcpacks path and add 'dlcpacks:/demo_gun/' to dlclist.xml.\",\n";
        if (packed)
            s += "  \"dlc_rpf_size\": " + std::to_string(size) +
                 ",\n  \"dlc_rpf_entries\": {\n    \"dirs\": 9,\n    \"files\": 24\n  }\n}";
        else
            s += "  \"pack_to_rpf\": \"Build with pack_rpf=True to get a single dlc.rpf, or pack "
                 "the "
                 "tree with an RPF archive tool.\"\n}";
        return text::to_crlf(s);
    }

    // Every path below `dir`, "/" separated, sorted.
    static std::vector<std::string> tree(const fs::path& dir) {
        std::vector<std::string> out;
        // The iterator yields folders as well as files, so folders count as entries. Sorting makes
        // the result independent of directory order.
        for (const auto& e : fs::recursive_directory_iterator(dir))
            out.push_back(e.path().lexically_relative(dir).generic_string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // read_rpf takes a path, so the nested archive bytes are first written to a file under tmp. A
    // later call with the same name overwrites that file.
    std::vector<rpf::FlatRecord> read_nested(const Bytes& data, const std::string& name) {
        const fs::path p = tmp.path() / name;
        files::write_file(p, data);
        return rpf::read_rpf(p);
    }

    // tmp must stay declared before input and out, because their initialisers call tmp.path() and
    // members are initialised in declaration order.
    files::TempDir tmp;
    fs::path input = tmp.path() / "input";
    fs::path out = tmp.path() / "out";
    ScanResult scan;
    naming::NamePlan plan;
    metagen::Metas metas;
    metagen::Labels labels;
    std::string tag;
};

// After a packed build, the pack folder holds only dlc.rpf and manifest.json; everything else is
// inside dlc.rpf.
TEST_F(AssemblerBuild, PackedPack) {
    const DlcAssembler a = assembler();
    const BuildResult r = a.build(out);
    const fs::path root = out / "demo_gun";
    EXPECT_EQ(r.root, root);
    EXPECT_TRUE(r.packed);
    ASSERT_TRUE(r.dlc_rpf);
    EXPECT_EQ(*r.dlc_rpf, root / "dlc.rpf");
    EXPECT_EQ(r.assets, copied());
    EXPECT_EQ(tree(root), (std::vector<std::string>{"dlc.rpf", "manifest.json"}));

    const std::uint64_t size = fs::file_size(root / "dlc.rpf");
    EXPECT_EQ(files::read_file(root / "manifest.json"), to_bytes(manifest_text(true, size)));
    // The returned manifest, dumped with indentation, matches the file on disk except for its LF
    // line endings.
    EXPECT_EQ(json::dump_indented(r.manifest), text::from_crlf(manifest_text(true, size)));

    const std::string wm = "weapon_" + plan.suffix + ".meta";
    // The paths read_rpf_tree must return, which are in byte order here. Folders appear as
    // entries, and the weapon meta has its suffixed name.
    std::vector<std::string> want_paths = {"common",
                                           "common/data",
                                           "common/data/ai",
                                           "common/data/ai/loadouts.meta",
                                           "common/data/ai/" + wm,
                                           "common/data/ai/weaponanimations.meta",
                                           "common/data/ai/weaponcomponents.meta",
                                           "common/data/contentunlocks.meta",
                                           "common/data/dlctext.meta",
                                           "common/data/pedpersonality.meta",
                                           "common/data/shop_weapon.meta",
                                           "common/data/weaponarchetypes.meta",
                                           "content.xml",
                                           "setup2.xml",
                                           "x64",
                                           "x64/data",
                                           "x64/data/lang"};
    // A sorted copy is needed because the archive lists the language files by name, not in LANGS
    // order.
    std::vector<std::string> langs(LANGS.begin(), LANGS.end());
    std::sort(langs.begin(), langs.end());
    for (const auto& l : langs) want_paths.push_back("x64/data/lang/" + l + "dlc.rpf");
    for (const char* p : {"x64/models", "x64/models/cdimages", "x64/models/cdimages/weapons.rpf"})
        want_paths.push_back(p);

    const auto records = rpf::read_rpf_tree(root / "dlc.rpf");
    std::vector<std::string> got_paths;
    for (const auto& rec : records) got_paths.push_back(rec.path);
    EXPECT_EQ(got_paths, want_paths);

    // The string table is built once, because every language archive must hold this same table.
    const Bytes table = gxt::build_gxt2(labels);
    // Meta files ship as the stored text with CRLF line endings.
    auto meta_on_disk = [&](const std::string& key) {
        return to_bytes(text::to_crlf(metas.at(key)));
    };
    int langs_seen = 0;
    for (const auto& rec : records) {
        const std::string& p = rec.path;
        if (p == "content.xml") {
            EXPECT_EQ(rec.data, to_bytes(text::to_crlf(a.content_xml())));
        }
        if (p == "setup2.xml") {
            EXPECT_EQ(rec.data, to_bytes(text::to_crlf(a.setup2_xml())));
        }
        if (p == "common/data/ai/" + wm) {
            EXPECT_EQ(rec.data, meta_on_disk("weapon.meta"));
        }
        if (p == "common/data/ai/loadouts.meta") {
            EXPECT_EQ(rec.data, meta_on_disk("loadouts.meta"));
        }
        if (p == "common/data/dlctext.meta") {
            EXPECT_EQ(rec.data, meta_on_disk("dlctext.meta"));
        }
        // Each language archive must hold exactly one entry, global.gxt2, with the shared table.
        if (p.starts_with("x64/data/lang/") && p.ends_with(".rpf")) {
            const auto inner = read_nested(rec.data, "lang.rpf");
            ASSERT_EQ(inner.size(), 1u) << p;
            EXPECT_EQ(inner[0].name, "global.gxt2");
            EXPECT_EQ(inner[0].data, table);
            ++langs_seen;
        }
        // weapons.rpf holds every copied file except the .txt, under its new name and with its
        // original bytes. want is sorted because the inner entries come back in name order.
        if (p == "x64/models/cdimages/weapons.rpf") {
            const auto inner = read_nested(rec.data, "weapons.rpf");
            std::vector<std::pair<std::string, Bytes>> got, want;
            for (const auto& e : inner) got.emplace_back(e.name, e.data);
            for (const auto& [src, dst] : copied())
                if (!dst.ends_with(".txt"))
                    want.emplace_back(dst, files::read_file(input / files::path_from_text(src)));
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want);
        }
    }
    EXPECT_EQ(langs_seen, 12);
    // The resource check on the finished archive must find no problems.
    EXPECT_EQ(rpf::verify_rpf_resources(root / "dlc.rpf"), std::vector<std::string>{});

    // Keys come in insertion order: root, assets, manifest, packed, dlc_rpf. Each asset entry is a
    // two-item [source, packed] array.
    const json::Json j = r.to_json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"root", "assets", "manifest", "packed", "dlc_rpf"}));
    EXPECT_EQ(j["assets"][0], json::Json::array({"w_pi_demo.ydr", main_new() + ".ydr"}));
    EXPECT_EQ(j["dlc_rpf"], files::path_text(*r.dlc_rpf));
}

// A loose build writes the same layout as folders. Each language archive and weapons.rpf become
// folders holding their entries, and manifest.json sits beside content.xml. Here the .txt file
// also ships under weapons.rpf, unlike in the packed build.
TEST_F(AssemblerBuild, LoosePack) {
    const DlcAssembler a = assembler();
    const BuildResult r = a.build(out, false);
    const fs::path root = out / "demo_gun";
    EXPECT_FALSE(r.packed);
    EXPECT_FALSE(r.dlc_rpf);
    EXPECT_TRUE(r.to_json()["dlc_rpf"].is_null());
    EXPECT_EQ(r.assets, copied());

    std::vector<std::string> want = {"common",
                                     "common/data",
                                     "common/data/ai",
                                     "common/data/ai/loadouts.meta",
                                     "common/data/ai/weapon_" + plan.suffix + ".meta",
                                     "common/data/ai/weaponanimations.meta",
                                     "common/data/ai/weaponcomponents.meta",
                                     "common/data/contentunlocks.meta",
                                     "common/data/dlctext.meta",
                                     "common/data/pedpersonality.meta",
                                     "common/data/shop_weapon.meta",
                                     "common/data/weaponarchetypes.meta",
                                     "content.xml",
                                     "manifest.json",
                                     "setup2.xml",
                                     "x64",
                                     "x64/data",
                                     "x64/data/lang",
                                     "x64/models",
                                     "x64/models/cdimages",
                                     "x64/models/cdimages/weapons.rpf"};
    for (auto l : LANGS) {
        want.push_back("x64/data/lang/" + std::string(l) + "dlc.rpf");
        want.push_back("x64/data/lang/" + std::string(l) + "dlc.rpf/global.gxt2");
    }
    for (const auto& [src, dst] : copied())
        want.push_back("x64/models/cdimages/weapons.rpf/" + dst);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(tree(root), want);

    EXPECT_EQ(files::read_file(root / "manifest.json"), to_bytes(manifest_text(false)));
    EXPECT_EQ(files::read_file(root / "content.xml"), to_bytes(text::to_crlf(a.content_xml())));
    EXPECT_EQ(files::read_file(root / "common/data/dlctext.meta"),
              to_bytes(text::to_crlf(metas.at("dlctext.meta"))));
    EXPECT_EQ(files::read_file(root / "x64/data/lang/mexicandlc.rpf/global.gxt2"),
              gxt::build_gxt2(labels));
    // Loose copies must keep both the content and the source file's modification time.
    for (const auto& [src, dst] : copied()) {
        const fs::path shipped =
            root / "x64/models/cdimages/weapons.rpf" / files::path_from_text(dst);
        const fs::path from = input / files::path_from_text(src);
        EXPECT_EQ(files::read_file(shipped), files::read_file(from)) << dst;
        EXPECT_EQ(fs::last_write_time(shipped), fs::last_write_time(from)) << dst;
    }
}

// The pack is laid out under the system's temporary folder; when that lies
// on another file system the loose tree cannot be renamed into place and is
// copied instead, and must arrive the same.
TEST_F(AssemblerBuild, LoosePackFromAnotherFileSystem) {
#ifdef _WIN32
    GTEST_SKIP() << "no second file system for the temporary folder on this test machine";
#else
    // /dev/shm is used only when it is writable and on a different device from tmp; otherwise the
    // test is skipped.
    const fs::path other = "/dev/shm";
    struct stat a {
    }, b{};
    if (::stat(other.c_str(), &a) != 0 || ::stat(tmp.path().c_str(), &b) != 0 ||
        a.st_dev == b.st_dev || ::access(other.c_str(), W_OK) != 0)
        GTEST_SKIP() << "no second writable file system";
    BuildResult r;
    {
        // Points the temporary-folder variable at the other file system for this block only. When
        // the block ends the old value is restored, so only this one build lays out its tree
        // there.
        const testing::ScopedEnv tmp_variable(testing::TEMP_VARIABLE, other.string());
        r = assembler().build(out, false);
    }

    const fs::path root = out / "demo_gun";
    EXPECT_EQ(r.assets, copied());
    EXPECT_EQ(files::read_file(root / "manifest.json"), to_bytes(manifest_text(false)));
    EXPECT_EQ(files::read_file(root / "setup2.xml"),
              to_bytes(text::to_crlf(assembler().setup2_xml())));
    EXPECT_EQ(files::read_file(root / "x64/data/lang/americandlc.rpf/global.gxt2"),
              gxt::build_gxt2(labels));
    for (const auto& [src, dst] : copied()) {
        const fs::path shipped =
            root / "x64/models/cdimages/weapons.rpf" / files::path_from_text(dst);
        const fs::path from = input / files::path_from_text(src);
        EXPECT_EQ(files::read_file(shipped), files::read_file(from)) << dst;
        EXPECT_EQ(fs::last_write_time(shipped), fs::last_write_time(from)) << dst;
    }
    // 21 fixed entries (the list in LoosePack), two per language and one per copied file: 21 + 24
    // + 8 = 53.
    EXPECT_EQ(tree(root).size(), 21u + 2 * LANGS.size() + copied().size());
#endif
}

TEST_F(AssemblerBuild, RebuildsReplaceThePackFolder) {
    const fs::path root = out / "demo_gun";
    assembler().build(out, false);
    // A file the user added inside the pack folder is gone after the next build. A file beside the
    // folder in out is kept.
    files::write_file(root / "user_added.txt", to_bytes("x"));
    files::write_file(out / "beside.txt", to_bytes("kept"));

    assembler().build(out);  // packed after loose
    EXPECT_EQ(tree(root), (std::vector<std::string>{"dlc.rpf", "manifest.json"}));

    assembler().build(out, false);  // loose after packed
    EXPECT_FALSE(fs::exists(root / "dlc.rpf"));
    EXPECT_FALSE(fs::exists(root / "_dlc_contents"));
    EXPECT_TRUE(fs::exists(root / "content.xml"));
    EXPECT_EQ(files::read_file(out / "beside.txt"), to_bytes("kept"));
    // 'beside.txt' sorts before 'demo_gun', and a name starting with '.' would sort before both.
    // So no hidden swap folder is left in out.
    EXPECT_EQ(tree(out).front(), "beside.txt");
}

TEST_F(AssemblerBuild, InputWithoutAnyAssetStillBuilds) {
    // The scan still lists every file but none exist, so nothing is copied and the build still
    // succeeds both packed and loose.
    fs::remove_all(input);
    for (bool packed : {true, false}) {
        const BuildResult r = assembler().build(out, packed);
        EXPECT_TRUE(r.assets.empty());
        EXPECT_TRUE(r.manifest["asset_renames"].empty());
        // An empty renames object is written inline as {} followed by the comma.
        EXPECT_NE(json::dump_indented(r.manifest).find("\"asset_renames\": {},"),
                  std::string::npos);
        const fs::path root = out / "demo_gun";
        if (packed) {
            for (const auto& rec : rpf::read_rpf_tree(root / "dlc.rpf"))
                if (rec.path.ends_with("weapons.rpf")) {
                    // The nested weapons.rpf exists but has no entries.
                    EXPECT_TRUE(read_nested(rec.data, "w.rpf").empty());
                }
        } else {
            EXPECT_TRUE(fs::is_empty(root / "x64/models/cdimages/weapons.rpf"));
        }
    }
}

TEST_F(AssemblerBuild, FailuresLeaveThePreviousPackAlone) {
    const fs::path root = out / "demo_gun";
    assembler().build(out);
    const Bytes before = files::read_file(root / "dlc.rpf");

    // A missing meta text.
    metas.erase("pedpersonality.meta");
    // A missing meta key aborts the build before the pack folder is touched.
    EXPECT_THROW(assembler().build(out), MissingKeyError);
    metas.set("pedpersonality.meta", "<x/>\n");

    // An asset with a resource suffix that is no resource: refused when
    // packing, under the name it would ship as.
    files::write_file(input / "w_at_pi_supp.ydr", to_bytes(std::string("MZ\x90\0", 4)));
    try {
        assembler().build(out);
        ADD_FAILURE() << "no error";
    } catch (const InvalidDataError& e) {
        // The message names the file by the name it would ship under and shows the signature as an
        // escaped byte literal.
        EXPECT_EQ(std::string(e.what()),
                  plan.model_map.at("w_at_pi_supp") +
                      ".ydr: not an RSC7 resource (signature b'MZ\\x90\\x00')");
    }
    // The failed build leaves the earlier pack folder exactly as it was.
    EXPECT_EQ(tree(root), (std::vector<std::string>{"dlc.rpf", "manifest.json"}));
    EXPECT_EQ(files::read_file(root / "dlc.rpf"), before);

    // Into a fresh output folder the same failure leaves no pack folder.
    const fs::path fresh = tmp.path() / "fresh";
    EXPECT_THROW(assembler().build(fresh), InvalidDataError);
    // fs::is_empty throws on a missing path, so this also checks that fresh exists afterwards,
    // with nothing left inside.
    EXPECT_TRUE(fs::is_empty(fresh));
}

// The pack folder is replaced whole; when the replace folder is that very
// folder, or lies inside it, the user's own files would go with it.
TEST_F(AssemblerBuild, APackFolderHoldingTheInputIsRefused) {
    const fs::path saved = tmp.path() / "saved_input";
    fs::copy(input, saved, fs::copy_options::recursive);
    // The input is tried both as the pack folder itself and as a folder nested inside it.
    for (const fs::path& moved_to : {out / "demo_gun", out / "demo_gun" / "src" / "replace"}) {
        files::remove_quietly(out);
        files::create_folders(moved_to.parent_path());
        fs::copy(saved, moved_to, fs::copy_options::recursive);
        for (bool packed : {true, false}) {
            // The build is refused before anything is removed, so the input file still reads the
            // same afterwards.
            EXPECT_THROW(DlcAssembler(scan, plan, metas, labels, moved_to).build(out, packed),
                         InvalidDataError)
                << moved_to;
            EXPECT_EQ(files::read_file(moved_to / "w_pi_demo.ydr"),
                      files::read_file(saved / "w_pi_demo.ydr"));
        }
        // Reached through another spelling of the same folder.
        EXPECT_THROW(DlcAssembler(scan, plan, metas, labels,
                                  out / "." / "demo_gun" / ".." / moved_to.lexically_relative(out))
                         .build(out, false),
                     InvalidDataError);
        // Paths with '.' and '..' steps still resolve to the pack folder, and the build is
        // refused.
        EXPECT_TRUE(fs::exists(moved_to / "w_pi_demo.ydr"));
    }
    // An input beside the pack folder is fine.
    files::remove_quietly(out);
    files::create_folders(out);
    fs::copy(saved, out / "demo_gun_src", fs::copy_options::recursive);
    // This passes even though 'demo_gun_src' starts with 'demo_gun', so containment is judged by
    // whole path components.
    EXPECT_EQ(DlcAssembler(scan, plan, metas, labels, out / "demo_gun_src").build(out).assets,
              copied());
    // So is one that no longer exists: nothing of it can be lost.
    EXPECT_TRUE(DlcAssembler(scan, plan, metas, labels, out / "demo_gun" / "gone")
                    .build(out)
                    .assets.empty());
}

TEST_F(AssemblerBuild, NamesThatWouldLeaveTheirFolderAreRefused) {
    struct Case {
        std::string new_name;  // the magazine's new model name
        std::string file;      // its one file
    };
    // The cases are a '..' climb, a separator, a drive-style colon, an empty new name on a file
    // without an extension (so it would ship as an empty name), and a source path that leaves the
    // input folder.
    const std::vector<Case> cases = {
        {"../../escaped", "w_pi_demo_mag1.ydr"}, {"sub/dir", "w_pi_demo_mag1.ydr"},
        {"c:evil", "w_pi_demo_mag1.ydr"},        {"", "w_pi_demo_mag1"},  // ships as ""
        {"x", "../w_pi_demo_mag1.ydr"},  // a source outside the input folder
    };
    for (const auto& c : cases) {
        naming::NamePlan p = plan;
        p.model_map.set("w_pi_demo_mag1", c.new_name);
        ScanResult s = scan;
        // groups[2] is the magazine group made in SetUp.
        s.groups[2].files = {c.file};
        for (bool packed : {true, false})
            EXPECT_THROW(DlcAssembler(s, p, metas, labels, input).build(out, packed),
                         InvalidDataError)
                << c.new_name << " " << c.file;
    }
    // None of the refused builds created out or wrote the climbed-out file.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(tmp.path() / "escaped.ydr"));

    naming::NamePlan p = plan;
    // A slug of only dashes is refused before out is created.
    p.slug = "--";
    EXPECT_THROW(DlcAssembler(scan, p, metas, labels, input).build(out), InvalidDataError);
    EXPECT_FALSE(fs::exists(out));
    // On the game's file system "quiverkit" is the shared pack's folder.
    for (const char* shared : {"quiverkit", "QuiverKit"}) {
        p.slug = shared;
        EXPECT_THROW(DlcAssembler(scan, p, metas, labels, input).build(out), InvalidDataError);
        EXPECT_FALSE(fs::exists(out));
    }
    p.slug = "Demo-Gun!";  // sanitised, not slugified again
    // 'Demo-Gun!' is lower-cased and its '-' and '!' are dropped, giving 'demogun'. slugify, by
    // contrast, turns them into underscores.
    EXPECT_EQ(
        files::last_component(DlcAssembler(scan, p, metas, labels, input).build(out, false).root),
        "demogun");
}

// What the pack folder held before a build, and whether the build may
// replace it: only an empty folder or a pack of ours goes; anything else
// stays exactly as it was and the build is refused naming the folder.
TEST_F(AssemblerBuild, OnlyOurOwnPackFolderIsReplaced) {
    const fs::path root = out / "demo_gun";
    struct Case {
        const char* what;
        std::function<void()> make;
        bool replaced;
    };
    const auto theirs_rpf = [&](std::string_view setup) {
        files::TempDir t;
        files::write_file(t.path() / "setup2.xml", as_bytes(setup));
        files::create_folders(root);
        rpf::pack_folder_as_rpf(t.path(), root / "dlc.rpf");
    };
    const std::vector<Case> cases = {
        {"the user's own files",
         [&] {
             files::create_folders(root / "notes");
             files::write_file(root / "notes" / "todo.txt", to_bytes("mine"));
         },
         false},
        {"another add-on's dlc.rpf", [&] { theirs_rpf("<SSetupData />"); }, false},
        {"a manifest.json of another tool",
         [&] {
             files::create_folders(root);
             files::write_file(root / "manifest.json", to_bytes("{\"name\": \"x\"}"));
         },
         false},
        {"a file in the folder's place",
         [&] {
             files::create_folders(out);
             files::write_file(root, to_bytes("x"));
         },
         false},
        {"an empty folder", [&] { files::create_folders(root); }, true},
        {"our dlc.rpf without its manifest",
         [&] {
             // Recognised as ours by its setup2.xml, and replaced even with an extra file beside
             // it.
             theirs_rpf(text::to_crlf(assembler().setup2_xml()));
             files::write_file(root / "extra.txt", to_bytes("x"));
         },
         true},
        {"our loose pack", [&] { assembler().build(out, false); }, true},
        {"our packed pack beside what a killed build left",
         [&] {
             assembler().build(out);
             // Leftover folders with the hidden swap-name form for this pack, which the build must
             // clear.
             files::create_folders(out / ".demo_gun.qvk-new-1-2");
             files::create_folders(out / ".demo_gun.qvk-old-3-4" / "x64");
         },
         true},
    };
    for (const auto& c : cases) {
        for (bool packed : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (packed ? ", packed" : ", loose"));
            files::remove_quietly(out);
            c.make();
            const auto before = tree(out);
            if (c.replaced) {
                assembler().build(out, packed);
                // The manifest is rewritten as a JSON object, so its first byte is '{'.
                EXPECT_EQ(files::read_file(root / "manifest.json")[0], '{');
                EXPECT_EQ(fs::exists(root / "dlc.rpf"), packed);
                EXPECT_EQ(tree(out).front(), "demo_gun");  // nothing hidden left beside it
                continue;
            }
            try {
                assembler().build(out, packed);
                ADD_FAILURE() << "no error";
            } catch (const InvalidDataError& e) {
                // rfind(prefix, 0) == 0 checks that the message starts with the pack folder path
                // and ': '.
                EXPECT_EQ(std::string(e.what()).rfind(files::path_text(root) + ": ", 0), 0u)
                    << e.what();
            }
            // A refused build leaves out exactly as it found it.
            EXPECT_EQ(tree(out), before);
        }
    }
}

// The swap itself: the old pack goes only once the new one is in; when the
// new one cannot be moved in, the old one is back in its place.
TEST_F(AssemblerBuild, SwapKeepsTheOldPackUntilTheNewIsIn) {
    const fs::path root = out / "demo_gun";
    assembler().build(out);
    const Bytes old_pack = files::read_file(root / "dlc.rpf");
    // Swapping in a folder that does not exist throws and leaves the old pack with no swap folder
    // beside it.
    EXPECT_THROW(detail::swap_into_place(out / ".gone", root), FileSystemError);
    EXPECT_EQ(tree(out),
              (std::vector<std::string>{"demo_gun", "demo_gun/dlc.rpf", "demo_gun/manifest.json"}));
    EXPECT_EQ(files::read_file(root / "dlc.rpf"), old_pack);

    files::create_folders(out / ".new");
    files::write_file(out / ".new" / "dlc.rpf", to_bytes("new"));
    // After the swap, root holds only the new folder's content, and neither .new nor a swap folder
    // is left in out.
    detail::swap_into_place(out / ".new", root);
    EXPECT_EQ(tree(out), (std::vector<std::string>{"demo_gun", "demo_gun/dlc.rpf"}));
    EXPECT_EQ(files::read_file(root / "dlc.rpf"), to_bytes("new"));
}

// Two inputs whose names differ only in letter case would ship as one file
// on the game's file system while the manifest lists both.
TEST_F(AssemblerBuild, InputsDifferingOnlyInLetterCaseAreRefused) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"w_pi_demo.ydr", "W_PI_DEMO.ydr"},
        {"w_pi_demo.ytd", "w_pi_demo.YTD"},
    };
    for (const auto& [first, second] : cases) {
        SCOPED_TRACE(second);
        ScanResult s = scan;
        s.groups[0].files.push_back(second);
        // The second file is written so that the case clash, not a missing file, is what gets
        // refused.
        files::write_file(input / second, rsc7(99));
        for (bool packed : {true, false}) {
            try {
                DlcAssembler(s, plan, metas, labels, input).build(out, packed);
                ADD_FAILURE() << "no error";
            } catch (const InvalidDataError& e) {
                // The message names the earlier-scanned file first, then the later one.
                EXPECT_EQ(std::string(e.what()),
                          "input files '" + first + "' and '" + second +
                              "' differ only in letter case, which the game does not tell "
                              "apart; keep one of them");
            }
            EXPECT_FALSE(fs::exists(out));
        }
        // Removing the added file returns the input to its SetUp state before the next case.
        fs::remove(input / second);
    }
}

// The standalone pack's swap names are known again by the recogniser beside
// their maker, and only for the pack they stand for.
TEST(PackSwapNames, AreKnownByTheirRecogniser) {
    files::TempDir dir;
    const fs::path root = dir.path() / "out" / "my_pack";
    for (PackSwap side : {PackSwap::incoming, PackSwap::outgoing}) {
        // The swap path is a sibling of root, and each call gives a new path.
        const fs::path swap = pack_swap_path(root, side);
        EXPECT_EQ(swap.parent_path(), root.parent_path());
        EXPECT_NE(swap, pack_swap_path(root, side));
        EXPECT_TRUE(is_pack_swap_of(files::last_component(swap), "my_pack"));
        // The recogniser matches the whole pack name, not a prefix of it.
        EXPECT_FALSE(is_pack_swap_of(files::last_component(swap), "my"));
        // message_unhidden turns a swap path in an error message back into the pack's own path.
        EXPECT_EQ(hidden_names::message_unhidden(files::path_text(swap / "dlc.rpf") + ": full"),
                  files::path_text(root / "dlc.rpf") + ": full");
    }
    // The old-side form is recognised even with nothing after its dash. A journal suffix, or a
    // name without the leading dot, is not recognised.
    EXPECT_TRUE(is_pack_swap_of(".p.qvk-old-", "p"));
    EXPECT_FALSE(is_pack_swap_of(".p.qvk-journal", "p"));
    EXPECT_FALSE(is_pack_swap_of("p.qvk-new-1-2", "p"));
}

}  // namespace
}  // namespace qvk::assembler
