// Whole builds, end to end: the template library bootstrap and the
// standalone road, with their progress lines, results and files.

#include "app/pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/naming.hpp"
#include "app/pipeline_fixtures.hpp"
#include "archive/rpf.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace qvk::pipeline {
namespace {

using namespace testing;

// ---- template library ----

TEST_F(PipelineTest, EnsureTemplatesNamesTheMissingVanillaFilesInOrder) {
    // Every log line goes into the fixture's lines, so whole logs can be compared; an empty data
    // folder must fail with one line naming the three required metas, comma-separated in the fixed
    // order weapons, weaponcomponents, weaponarchetypes.
    const Logger log = [this](const std::string& line) { lines.push_back(line); };
    const fs::path empty = dir.path() / "empty";
    fs::create_directories(empty);
    EXPECT_FALSE(ensure_templates(empty, templates, log));
    EXPECT_EQ(lines, Lines{"[!] Missing vanilla metas in " + files::path_text(empty) +
                           ": weapons.meta, weaponcomponents.meta, weaponarchetypes.meta"});

    lines.clear();
    // The fixture's data folder holds all metas, so removing one narrows the message to exactly
    // that file: only the missing ones are named, in the same order.
    fs::remove(data / "weaponarchetypes.meta");
    EXPECT_FALSE(ensure_templates(data, templates, log));
    EXPECT_EQ(lines, Lines{"[!] Missing vanilla metas in " + files::path_text(data) +
                           ": weaponarchetypes.meta"});
    // A failed check leaves no library behind; the templates folder is not even created, so the
    // next run tries again.
    EXPECT_FALSE(fs::exists(templates));
}

TEST_F(PipelineTest, EnsureTemplatesBuildsOnceThenLeavesTheLibraryAlone) {
    const Logger log = [this](const std::string& line) { lines.push_back(line); };
    // weaponanimations.meta is not required: the library still builds without it, and the pistol
    // record then has an empty animations entry, checked below.
    fs::remove(data / "weaponanimations.meta");  // optional
    // Weapon files left by a save that never reached the index are rebuilt.
    put(templates / "WEAPON_PISTOL.json", as_bytes("not json"));
    EXPECT_TRUE(ensure_templates(data, templates, log));
    // The start line and the count line come with nothing between them; two templates is what the
    // fixture's vanilla metas yield.
    EXPECT_EQ(lines, (Lines{"Building template library from vanilla metas\u2026",
                            "Done: 2 weapon templates."}));
    // _index.json is the mark of a complete library, which the second half of this test and the
    // next test rely on.
    EXPECT_TRUE(fs::is_regular_file(templates / "_index.json"));
    const Json pistol = json::parse(files::read_text_file(templates / "WEAPON_PISTOL.json"));
    EXPECT_TRUE(pistol.at("animations").empty());

    // Complete now: nothing is looked at again, not even the data folder.
    lines.clear();
    // With weapons.meta removed and a data folder that does not exist, ensure_templates still
    // returns true and logs nothing, because a library with its index is never checked against the
    // metas again.
    fs::remove_all(data / "weapons.meta");
    EXPECT_TRUE(ensure_templates(dir.path() / "nowhere", templates, log));
    EXPECT_TRUE(lines.empty());
}

TEST_F(PipelineTest, AnIndexOfAnyKindCountsAsALibrary) {
    // A directory under the index's name is enough: only the path's presence is looked at, not its
    // kind or content.
    fs::create_directories(templates / "_index.json");
    EXPECT_TRUE(ensure_templates(dir.path() / "nowhere", templates,
                                 [this](const std::string& line) { lines.push_back(line); }));
    EXPECT_TRUE(lines.empty());
}

// ---- standalone road ----

TEST_F(PipelineTest, PackedBuildLogsEveryStepAndPassesItsSelfCheck) {
    // options() with no arguments gives the fixture's default build, the packed standalone "Test
    // Gun" shown by the log below.
    const std::optional<Json> result = build_addon(input, out, options());
    ASSERT_TRUE(result);

    const naming::Namer namer("Test Gun");
    // The standalone pack folder is the weapon's slug under the output folder, with dlc.rpf
    // directly inside.
    const fs::path root = out / namer.slug();
    const fs::path dlc = root / "dlc.rpf";
    ASSERT_TRUE(fs::is_regular_file(dlc));
    // The full log in order: target, library bootstrap (this is the first build), scan, base
    // weapon, components, component check, hash, copy count, archive size, self-check and output.
    const Lines want = {
        "Target: GTA V Legacy (OPEN archive).",
        "Building template library from vanilla metas\u2026",
        "Done: 2 weapon templates.",
        "Scan: main model = w_pi_pistol, class = pistol",
        "Base weapon: WEAPON_PISTOL  (exact)",
        "Components: clip, suppressor",
        "Component check: all 2 component(s) present in weapon.meta, weaponcomponents.meta and "
        "shop_weapon.meta.",
        "WEAPON hash: WEAPON_PISTOL_" + namer.SUF(),
        "Assets copied: 4",
        "Packed into a single dlc.rpf (" + std::to_string(fs::file_size(dlc)) + " bytes).",
        "Self-checking RPF resources\u2026",
        "Self-check passed: all resources decompress to exactly their flagged page size \u2014 "
        "ready to install.",
        "output: " + files::path_text(root),
    };
    // Exact equality, so any line added, dropped, reworded or moved fails here.
    EXPECT_EQ(lines, want);

    // The keys are compared as an ordered list, so their order in the result is part of what
    // callers get; installed_to is absent when nothing is installed.
    EXPECT_EQ(keys(*result),
              (std::vector<std::string>{"root", "assets", "manifest", "packed", "dlc_rpf"}));
    EXPECT_EQ(result->at("root"), files::path_text(root));
    EXPECT_EQ(result->at("dlc_rpf"), files::path_text(dlc));
    EXPECT_EQ(result->at("packed"), true);
    EXPECT_EQ(result->at("assets").size(), 4u);
    // With no shop id set, the manifest carries DEFAULT_SHOP_ID, and its dlc_rpf_size is the
    // archive's size on disk.
    EXPECT_EQ(result->at("manifest").at("shop_id"), DEFAULT_SHOP_ID);
    EXPECT_EQ(result->at("manifest").at("dlc_rpf_size"), fs::file_size(dlc));
    // The same resource check that the self-check step logs finds no problem in the finished
    // archive.
    EXPECT_TRUE(rpf::verify_rpf_resources(dlc).empty());
}

TEST_F(PipelineTest, LooseBuildSkipsTheSelfCheckAndPassesPricesAndAShopIdOfZeroOn) {
    BuildOptions o = options();
    o.pack_rpf = false;
    // A shop id of zero is a real value, not "unset": it reaches both the manifest and the shop
    // file's id.
    o.shop_id = 0;
    o.price = 1234;
    o.ammo_cost = 56;
    // The key is upper case here and the shop still gets cost 777 for the suppressor, so component
    // price keys are matched without regard to letter case.
    o.component_prices = Json{{"W_AT_PI_SUPP", 777}};
    const std::optional<Json> result = build_addon(input, out, o);
    ASSERT_TRUE(result);
    const fs::path root = out / naming::Namer("Test Gun").slug();
    // The loose road ends with exactly three lines, asset count, loose note and output, and logs
    // no self-check line at all.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "Assets copied: 4");
    EXPECT_EQ(lines[lines.size() - 2],
              "Assets laid out loose \u2014 build with pack_rpf=True for a dlc.rpf.");
    EXPECT_EQ(lines.back(), "output: " + files::path_text(root));
    EXPECT_EQ(find_prefix(lines, "Self-check"), -1);
    EXPECT_EQ(result->at("packed"), false);
    // dlc_rpf stays in the result as JSON null instead of being dropped, unlike installed_to,
    // which is left out.
    EXPECT_TRUE(result->at("dlc_rpf").is_null());
    EXPECT_FALSE(result->contains("installed_to"));
    EXPECT_EQ(result->at("manifest").at("shop_id"), 0);
    EXPECT_FALSE(fs::exists(root / "dlc.rpf"));
    // The prices reach the shop file.
    const std::string shop = files::read_text_file(root / "common" / "data" / "shop_weapon.meta");
    // Each expected attribute is searched on its own, so a failure names the one that is missing.
    for (const char* want : {"<cost value=\"1234\"/>", "<ammoCost value=\"56\"/>",
                             "<cost value=\"777\"/>", "<id value=\"0\"/>"})
        EXPECT_NE(shop.find(want), std::string::npos) << want;
}

// w_pi_custom matches no template exactly; it builds anyway, with the base weapon chosen by its
// class and marked class_fallback.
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
    // The warning is indented and comes directly after the base weapon line.
    EXPECT_TRUE(lines[base + 1].starts_with("    ! No exact template for 'w_pi_custom'."));
    // The folder holds no component files, so the components line shows a dash and the check
    // reports that there is nothing to check.
    EXPECT_TRUE(contains(lines, "Components: \u2014"));
    EXPECT_TRUE(contains(lines, "Component check: this build has no weapon components."));
}

TEST_F(PipelineTest, NoResultWithoutABaseWeaponOrWithoutVanillaMetas) {
    // Each case is one file alone in its own folder: a component model with no main model, and a
    // melee model that no template serves.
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
        // The reason for failing is in the last three lines: the scan result, the refusal, and the
        // case's own warning.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 3], c.scan_line);
        EXPECT_EQ(lines[lines.size() - 2],
                  "[!] Base weapon not determined \u2014 build is not possible.");
        EXPECT_EQ(lines.back(), c.warning);
        // Nothing is written when the base weapon is unknown; the output folder is not created.
        EXPECT_FALSE(fs::exists(out));
    }

    // Without the library and without weapons.meta, the build stops right after the target line,
    // naming only that one meta.
    lines.clear();
    fs::remove_all(templates);
    fs::remove(data / "weapons.meta");
    EXPECT_FALSE(build_addon(input, out, options()));
    EXPECT_EQ(lines,
              (Lines{"Target: GTA V Legacy (OPEN archive).",
                     "[!] Missing vanilla metas in " + files::path_text(data) + ": weapons.meta"}));
}

TEST_F(PipelineTest, ComponentCheckProblemsAreLoggedAndTheBuildGoesOn) {
    // The library is built first so that its pistol record can be edited before the build reads
    // it.
    ASSERT_TRUE(ensure_templates(data, templates, [](const std::string&) {}));
    // A suppressor block that names no component cannot be renamed, so the
    // add-on's suppressor never reaches weaponcomponents.meta.
    const fs::path record = templates / "WEAPON_PISTOL.json";
    Json tpl = json::parse(files::read_text_file(record));
    // The replacement block has a model but no component name, so the renaming step has nothing to
    // rename.
    tpl["components"]["COMPONENT_AT_PI_SUPP_02"]["raw_xml"] =
        "<Item type=\"CWeaponComponentSuppressorInfo\"><Model>w_at_pi_supp_2</Model></Item>";
    files::write_text_file(record, json::dump_indented(tpl));

    BuildOptions o = options();
    o.pack_rpf = false;
    // The component check's problems do not stop the build; it still returns a result.
    ASSERT_TRUE(build_addon(input, out, o));
    // Renamed components take the weapon's upper-case suffix after an underscore, the same as the
    // weapon hash in the log above.
    const std::string supp = "COMPONENT_AT_PI_SUPP_02_" + naming::Namer("Test Gun").SUF();
    const long check = find_prefix(lines, "[!] Component check: ");
    ASSERT_GE(check, 0);
    ASSERT_LT(check + 1, static_cast<long>(lines.size()));
    // One problem is counted, and the next line names the renamed component and the file that
    // lacks it.
    EXPECT_EQ(lines[check], "[!] Component check: 1 problem(s):");
    EXPECT_EQ(lines[check + 1], "    \u2717 " + supp + ": missing from weaponcomponents.meta");
    // The build still reaches its output line after logging the problems.
    EXPECT_TRUE(lines.back().starts_with("output: "));
}

TEST_F(PipelineTest, AnUnpackedStandaloneInstallIsRefusedBeforeAnything) {
    BuildOptions o = options();
    o.pack_rpf = false;
    // A loose layout with an install target is a contradiction this build refuses.
    o.install_game_dir = game;
    try {
        build_addon(input, out, o);
        FAIL() << "no error";
    } catch (const InvalidDataError& e) {
        EXPECT_STREQ(e.what(),
                     "Installing into GTA V requires a packed dlc.rpf \u2014 enable RPF packing.");
    }
    // The refusal comes before anything else: no log line, no library, no output folder.
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(fs::exists(templates));
    EXPECT_FALSE(fs::exists(out));
}

// A name of symbols or blanks only builds under the fallback namespace.
TEST_F(PipelineTest, ANameWithoutALetterOrDigitBuildsAsAddon) {
    // Symbols, dashes, an empty name and blanks all fall back to the same namespace, so they share
    // one pack folder and one suffix.
    for (const char* name : {"\u2605\u2605\u2605", "!!!", "\u2014\u2014", "", "   "}) {
        SCOPED_TRACE(name);
        fs::remove_all(out);
        const std::optional<Json> result = build_addon(input, out, options(name));
        ASSERT_TRUE(result);
        // Each name gives the pack folder "addon"; out is cleared per name so the builds do not
        // meet.
        const fs::path dlc = out / "addon" / "dlc.rpf";
        EXPECT_EQ(result->at("dlc_rpf"), files::path_text(dlc));
        const std::string meta =
            to_string(rpf::read_rpf_inner_file(dlc, "common/data/ai/weapon_qk_c8425e.meta"));
        EXPECT_NE(meta.find("<Name>WEAPON_PISTOL_QKC8425E</Name>"), std::string::npos) << meta;
    }
}

TEST_F(PipelineTest, AMissingFolderOrABadTemplateRecordFailsWithItsOwnError) {
    ASSERT_TRUE(ensure_templates(data, templates, [](const std::string&) {}));
    // A missing input folder is a NotFoundError of its own, before any scan.
    EXPECT_THROW(build_addon(dir.path() / "no_such_folder", out, options()), NotFoundError);
    const fs::path record = templates / "WEAPON_PISTOL.json";
    // The index remains, so the library still counts as complete and is not rebuilt; the build
    // must fail on the missing record instead.
    fs::remove(record);
    try {
        build_addon(input, out, options());
        ADD_FAILURE() << "no error";
    } catch (const NotFoundError& e) {
        // The library is never rebuilt by itself: the error says how.
        const std::string m = e.what();
        // The message begins with the record's path and a colon and ends with how to get the
        // library made again.
        EXPECT_EQ(m.rfind(files::path_text(record) + ": ", 0), 0u) << m;
        EXPECT_TRUE(m.ends_with("\nThe template library " + files::path_text(templates) +
                                " lacks this file: delete that folder and the next build makes "
                                "it again from the vanilla metas."))
            << m;
    }
    // The failure comes after the base weapon is chosen: reading the record is the step that
    // follows, so the base weapon line is the last one logged.
    EXPECT_EQ(lines.back(), "Base weapon: WEAPON_PISTOL  (exact)");
    // As it says: without the folder the next build makes it whole again.
    fs::remove_all(templates);
    EXPECT_TRUE(build_addon(input, dir.path() / "again", options()));
    EXPECT_TRUE(fs::is_regular_file(record));
    // A cut-off JSON text fails as a syntax error; valid JSON of the wrong shape, an array, fails
    // as a missing key.
    put(record, as_bytes("{\"weapon\": "));
    EXPECT_THROW(build_addon(input, out, options()), JsonSyntaxError);
    put(record, as_bytes("[]"));
    EXPECT_THROW(build_addon(input, out, options()), MissingKeyError);
    EXPECT_EQ(lines.back(), "Base weapon: WEAPON_PISTOL  (exact)");
    // Out was never made by any of these builds; the one that succeeded wrote into the separate
    // "again" folder.
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(PipelineTest, PackedInstallListsThePackAndCopiesTheArchive) {
    BuildOptions o = options();
    o.install_game_dir = game;
    const std::optional<Json> result = build_addon(input, out, o);
    ASSERT_TRUE(result);
    const std::string slug = naming::Namer("Test Gun").slug();
    // The install line comes directly after the output line, so installing is the last thing
    // logged.
    const long output = find_prefix(lines, "output: ");
    ASSERT_GE(output, 0);
    ASSERT_LT(output + 1, static_cast<long>(lines.size()));
    EXPECT_EQ(lines[output + 1], "Installing into game: " + files::path_text(game));

    // installed_to is the last key in the result, and its value is the game folder.
    EXPECT_EQ(keys(*result).back(), "installed_to");
    EXPECT_EQ(result->at("installed_to"), files::path_text(game));
    // The installed archive is byte-for-byte the built one, and the dlc list gains an entry for
    // the slug's pack.
    EXPECT_EQ(files::read_file(installed(slug)), files::read_file(out / slug / "dlc.rpf"));
    EXPECT_NE(files::read_text_file(dlclist()).find("<Item>dlcpacks:/" + slug + "/</Item>"),
              std::string::npos);
}

TEST_F(PipelineTest, ACorruptResourceStopsTheBuildBeforeOutputAndInstall) {
    // The self-check reports this resource as corrupt, as the assertions below expect.
    put(input / "w_pi_pistol.ydr", resource(300, 1));
    BuildOptions o = options();
    o.install_game_dir = game;
    try {
        build_addon(input, out, o);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        // The error joins the check's verdict with the user's input file path and what to do about
        // it.
        EXPECT_EQ(std::string(e.what()),
                  "dlc.rpf check failed: 1 resources are corrupt (unpacked size doesn't match "
                  "the flagged size).\nThe replace folder's file " +
                      files::path_text(input / "w_pi_pistol.ydr") +
                      " is damaged or cut short: export it again from the modelling tool, or "
                      "download the mod again, then build again.");
    }
    const long failed = find_prefix(lines, "[!] Check FAILED");
    ASSERT_GE(failed, 0);
    // The log ends exactly three lines after the failure header: the header, one problem line and
    // the abort line.
    ASSERT_EQ(static_cast<long>(lines.size()), failed + 3);
    EXPECT_EQ(lines[failed], "[!] Check FAILED \u2014 1 problem resources:");
    EXPECT_TRUE(lines[failed + 1].starts_with("    \u2717 ")) << lines[failed + 1];
    EXPECT_NE(lines[failed + 1].find("w_pi_pistol"), std::string::npos) << lines[failed + 1];
    EXPECT_EQ(lines[failed + 2],
              "[!] Archive is NOT usable in the game (see above). Build aborted.");
    // The game is untouched: the dlc list is as it was and the mods update folder was never
    // created.
    EXPECT_EQ(files::read_text_file(dlclist()), DLCLIST);
    EXPECT_FALSE(fs::exists(game / "mods" / "update" / "x64"));
    // The failed pack never takes a pack's place; nothing of it is left.
    EXPECT_FALSE(fs::exists(out / naming::Namer("Test Gun").slug()));
    // The failed pack leaves nothing behind: out is either absent or empty.
    EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out));
}

// The game reads a shop price into a signed 32-bit field: a price beyond it
// would show as another one, so it is refused, naming the field and the
// range it holds.
TEST_F(PipelineTest, APriceTheGameCannotHoldIsRefusedNamingItsField) {
    // Each case holds a label, a setter that puts one price out of range, and the exact message
    // expected.
    struct Case {
        const char* what;
        std::function<void(BuildOptions&)> set;
        std::string message;
    };
    // The signed 32-bit range named at the end of every message.
    const std::string range = ", which holds -2147483648 to 2147483647.";
    // Most cases are one past a limit, 2147483648 or -2147483649; the component case uses a far
    // larger value.
    const std::vector<Case> cases = {
        {"weapon price", [](BuildOptions& o) { o.price = 2147483648LL; },
         "The weapon price 2147483648 does not fit the game's price field (cost in "
         "shop_weapon.meta)" +
             range},
        {"negative weapon price", [](BuildOptions& o) { o.price = -2147483649LL; },
         "The weapon price -2147483649 does not fit the game's price field (cost in "
         "shop_weapon.meta)" +
             range},
        {"ammo price", [](BuildOptions& o) { o.ammo_cost = 2147483649LL; },
         "The ammo price 2147483649 does not fit the game's price field (ammoCost in "
         "shop_weapon.meta)" +
             range},
        {"negative ammo price", [](BuildOptions& o) { o.ammo_cost = -2147483649LL; },
         "The ammo price -2147483649 does not fit the game's price field (ammoCost in "
         "shop_weapon.meta)" +
             range},
        {"component price",
         [](BuildOptions& o) {
             // Given as a JSON integer, while the next case gives its price as a string.
             o.component_prices = Json{{"W_AT_PI_SUPP", 9999999999LL}};
         },
         "The price of component 'w_at_pi_supp' 9999999999 does not fit the game's price field "
         "(cost in shop_weapon.meta)" +
             range},
        {"negative component price",
         [](BuildOptions& o) {
             // A price given as text is still read as a number and range-checked; the message
             // shows it as -2147483649.
             o.component_prices = Json{{"W_AT_PI_SUPP", "-2147483649"}};
         },
         "The price of component 'w_at_pi_supp' -2147483649 does not fit the game's price "
         "field (cost in shop_weapon.meta)" +
             range},
    };
    // Both roads, with install on, must refuse with the same message.
    for (const bool merge : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (merge ? ", shared" : ""));
            BuildOptions o = options();
            o.merge_pack = merge;
            o.install_game_dir = game;
            c.set(o);
            // Nothing may change on refusal: no output folder, and the dlc list as it was.
            EXPECT_EQ(failure_of(input, out, o), c.message);
            EXPECT_FALSE(fs::exists(out));
            EXPECT_EQ(files::read_text_file(dlclist()), DLCLIST);
        }
    }
}

// Every price the field holds is a price, the limits and negative prices
// included, and reaches the shop file as given.
TEST_F(PipelineTest, EveryPriceTheFieldHoldsLandsInTheShopFile) {
    struct Case {
        std::int64_t price, ammo, supp;
    };
    // Each case puts -1, the lowest and the highest value into different fields, so across three
    // cases every field gets each of them once.
    const std::vector<Case> cases = {
        {-1, -2147483648LL, 2147483647LL},
        {2147483647LL, -1, -2147483648LL},
        {-2147483648LL, 2147483647LL, -1},
    };
    for (const bool merge : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.price) + (merge ? ", shared" : ""));
            // out is cleared for every case so each build starts from no pack.
            fs::remove_all(out);
            BuildOptions o = options();
            o.merge_pack = merge;
            o.price = c.price;
            o.ammo_cost = c.ammo;
            // A lower-case key here; the failing test above used upper case.
            o.component_prices = Json{{"w_at_pi_supp", c.supp}};
            const std::optional<Json> result = build_addon(input, out, o);
            ASSERT_TRUE(result);
            const naming::Namer namer("Test Gun");
            // The shared pack names its shop file with the weapon's suffix, while the standalone
            // pack uses the plain shop_weapon.meta.
            const std::string shop = to_string(rpf::read_rpf_inner_file(
                files::path_from_text(result->at("dlc_rpf").get<std::string>()),
                merge ? "common/data/shop_weapon_" + namer.suffix() + ".meta"
                      : "common/data/shop_weapon.meta"));
            // The expected text pins the CRLF and tab indentation between componentName and cost,
            // so the layout of the shop file is part of what is tested.
            const std::string supp = "<componentName>COMPONENT_AT_PI_SUPP_02_" + namer.SUF() +
                                     "</componentName>\r\n\t\t\t\t\t<cost value=\"" +
                                     std::to_string(c.supp) + "\"/>";
            // cost is followed directly by ammoCost on the next indented line.
            EXPECT_NE(shop.find("<cost value=\"" + std::to_string(c.price) +
                                "\"/>\r\n\t\t\t"
                                "<ammoCost value=\"" +
                                std::to_string(c.ammo) + "\"/>"),
                      std::string::npos)
                << shop;
            EXPECT_NE(shop.find(supp), std::string::npos) << shop;
        }
    }
}

// Textures alone give the game a weapon without a model: refused on either
// road, in words that say what the folder lacks.
TEST_F(PipelineTest, AMainModelOfTexturesAloneIsRefusedBeforeAnythingIsWritten) {
    // Only w_pi_pistol.ytd remains, so the main model is still found, but from its textures alone.
    fs::remove(input / "w_pi_pistol.ydr");
    for (const bool merge : {false, true}) {
        SCOPED_TRACE(merge ? "shared" : "standalone");
        BuildOptions o = options();
        o.merge_pack = merge;
        o.install_game_dir = game;
        // The message names the folder, the model, the texture file found and the model file kinds
        // accepted.
        EXPECT_EQ(failure_of(input, out, o),
                  "The replace folder " + files::path_text(input) +
                      " holds only textures for the main model 'w_pi_pistol' "
                      "(w_pi_pistol.ytd), no model file.\nAn add-on weapon needs the model "
                      "file too: put the mod's w_pi_pistol.ydr (or .yft, .ydd) into that "
                      "folder, then build again.");
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(files::read_text_file(dlclist()), DLCLIST);
        // Refusal comes before install: no mods update folder appears.
        EXPECT_FALSE(fs::exists(game / "mods" / "update" / "x64"));
    }
}

// A model that is cut off, or no game resource at all, is named on either
// road as the user has it in the replace folder, with what to do about it;
// the check's own words stay.
TEST_F(PipelineTest, ADamagedModelNamesTheUsersFileAndWhatToDo) {
    // The expected messages name the input file by its path in the replace folder.
    const std::string file = files::path_text(input / "w_pi_pistol.ydr");
    // As an exporter writes it, then cut off halfway through its stream.
    Bytes exported = test::rsc7(0, test::ONE_PAGE, rpf::detail::deflate(Bytes(512, 7)));
    // Half the size plus eight keeps the header but cuts the deflated stream short.
    exported.resize(exported.size() / 2 + 8);
    const std::string redo =
        "export it again from the modelling tool, or download the mod again, then build again.";
    for (const bool merge : {false, true}) {
        SCOPED_TRACE(merge ? "shared" : "standalone");
        BuildOptions o = options();
        o.merge_pack = merge;

        put(input / "w_pi_pistol.ydr", exported);
        lines.clear();
        // The shared road's message leaves out the parenthesised reason that the standalone road
        // gives.
        const std::string m = failure_of<RuntimeError>(input, out, o);
        EXPECT_EQ(m, std::string("dlc.rpf check failed: 1 resources are corrupt") +
                         (merge ? "." : " (unpacked size doesn't match the flagged size).") +
                         "\nThe replace folder's file " + file +
                         " is damaged or cut short: " + redo);
        const long failed = find_prefix(lines, "[!] Check FAILED");
        ASSERT_GE(failed, 0);
        const std::string& problem = lines.at(failed + 1);
        // The problem line shows the file inside weapons.rpf under its work name, then the size
        // found, and ends by pointing back to the user's file.
        EXPECT_TRUE(problem.starts_with("    \u2717 weapons.rpf/w_pi_pistol_qk")) << problem;
        EXPECT_NE(problem.find(": unpacked size "), std::string::npos) << problem;
        EXPECT_TRUE(problem.ends_with(" \u2014 from the replace folder's file " + file)) << problem;

        // A file that begins with the bytes "MZ", 0x90 and a space is not RSC7; the message quotes
        // those first four bytes in Python bytes notation.
        put(input / "w_pi_pistol.ydr", as_bytes(std::string("MZ\x90 no resource")));
        EXPECT_EQ(failure_of(input, out, o),
                  file + ": not an RSC7 resource (signature b'MZ\\x90 ')\n" +
                      "This file is no game model or texture: " + redo);
    }
}

// A shipped file the archive refuses is named as the user has it, on either
// road, and no hidden work name shows.
TEST_F(PipelineTest, AnAssetErrorNamesTheUsersInputFile) {
    // The whole file is plain text, so the archive refuses it as no RSC7 resource.
    put(input / "w_pi_pistol.ydr", as_bytes(std::string("this is no resource at all")));
    for (const bool merge : {false, true}) {
        SCOPED_TRACE(merge ? "shared" : "standalone");
        BuildOptions o = options();
        o.merge_pack = merge;
        const std::string m = failure_of(input, out, o);
        EXPECT_EQ(
            m.rfind(files::path_text(input / "w_pi_pistol.ydr") + ": not an RSC7 resource", 0), 0u)
            << m;
        // None of the work names the build uses may leak into a message the user sees.
        for (const char* hidden : {"_qk", ".qvk-", ".pending", ".incoming"})
            EXPECT_EQ(m.find(hidden), std::string::npos) << m;
    }
}

// A name the archive cannot hold is refused on either road before a pack,
// the staging or the game changes.
TEST_F(PipelineTest, AShippedNameOverTheArchiveLimitIsRefusedBeforeAnythingIsWritten) {
    // Every "+hi" leaves the file in the main model's group and stays in the
    // name it ships under, after a longer stem.
    std::string name = "w_pi_pistol";
    while (name.size() + 3 + 4 <= 255) name += "+hi";
    // Tracing the loop: the name grows 11, 14, up to 251, then ".ytd" brings it to exactly 255
    // bytes, which fits as a local file but not once the shipped name is made longer.
    name += ".ytd";
    ASSERT_LE(name.size(), 255u);
    put(input / files::path_from_text(name), resource(512, 9));
    for (const bool merge : {false, true}) {
        for (const bool packed : {true, false}) {
            // The shared road is only tried packed.
            if (merge && !packed) continue;
            SCOPED_TRACE(std::string(merge ? "shared" : "standalone") +
                         (packed ? ", packed" : ", loose"));
            BuildOptions o = options();
            o.merge_pack = merge;
            o.pack_rpf = packed;
            // Install is set only when packed, since a loose install is refused on its own
            // grounds.
            if (packed) o.install_game_dir = game;
            try {
                build_addon(input, out, o);
                ADD_FAILURE() << "no error";
            } catch (const InvalidDataError& e) {
                const std::string m = e.what();
                // The message starts with the user's file name as given, then says how long the
                // shipped name would be.
                EXPECT_EQ(m.rfind("input file '" + name + "' would be shipped as a name of ", 0),
                          0u)
                    << m;
                EXPECT_NE(m.find(" bytes, over the limit of 255 bytes for a name in the pack"),
                          std::string::npos)
                    << m;
            }
            EXPECT_FALSE(fs::exists(out));
            EXPECT_EQ(files::read_text_file(dlclist()), DLCLIST);
            EXPECT_FALSE(fs::exists(game / "mods" / "update" / "x64"));
        }
    }
}

// ---- one weapon, one pack, in one game ----

TEST_F(PipelineTest, AStandaloneInstallNeverTakesTheNameOfAGamePack) {
    const std::string slug = naming::Namer("Test Gun").slug();
    const std::string shouting = text::to_upper(slug);
    // Three folders the game reads packs from; the second uses the upper-case slug to check that
    // case does not hide a clash.
    const std::vector<fs::path> others = {
        game / "update" / "x64" / "dlcpacks" / slug,
        // Letter case aside: the game does not tell it apart.
        game / "x64" / "dlcpacks" / shouting,
        game / "mods" / "x64" / "dlcpacks" / slug,
    };
    for (const fs::path& other : others) {
        SCOPED_TRACE(files::path_text(other));
        put(other / "dlc.rpf", "the game's own");
        // The whole game tree is snapshotted so that any write, even a partial one, fails the
        // test.
        const auto before = tree_of(game);
        BuildOptions o = options();
        o.install_game_dir = game;
        try {
            build_addon(input, out, o);
            ADD_FAILURE() << "no error";
        } catch (const InvalidDataError& e) {
            EXPECT_EQ(std::string(e.what()),
                      files::path_text(other) +
                          ": the game already has a pack of this name, which installing '" + slug +
                          "' through the mods folder would replace.\nChoose another "
                          "weapon name.");
        }
        EXPECT_EQ(tree_of(game), before);
        // Each clashing pack is removed before the next case, so only one stands in the way at a
        // time.
        fs::remove_all(other);
    }
    // The game's own packs that the list names are left as they are.
    put(game / "update" / "x64" / "dlcpacks" / "mpbeach" / "dlc.rpf", "the game's own");
    BuildOptions o = options("mpbeach");
    o.install_game_dir = game;
    // A name matching a game pack listed in the dlc list is refused, nothing is installed under
    // it, and the list is left unchanged.
    EXPECT_THROW(build_addon(input, out, o), InvalidDataError);
    EXPECT_FALSE(fs::exists(installed("mpbeach")));
    EXPECT_EQ(files::read_text_file(dlclist()), DLCLIST);
}

TEST_F(PipelineTest, OneWeaponIsNeverInstalledInTwoPacks) {
    // The suffix and slug for "Alpha" are taken from the same Namer used by the build, so the
    // expected message and path match.
    const std::string suffix = naming::Namer("Alpha").suffix();
    const std::string alpha = naming::Namer("Alpha").slug();
    for (const bool shared_first : {true, false}) {
        SCOPED_TRACE(shared_first ? "shared, then standalone" : "standalone, then shared");
        // Each order starts with no mods update folder, the fixture's dlc list and no output.
        fs::remove_all(game / "mods" / "update" / "x64");
        put(dlclist(), DLCLIST);
        fs::remove_all(out);
        BuildOptions first = options("Alpha");
        first.install_game_dir = game;
        first.merge_pack = shared_first;
        // The first build installs Alpha on one road; the second tries the other road with the
        // same name.
        ASSERT_TRUE(build_addon(input, out, first));
        const auto game_before = tree_of(game);
        const auto out_before = tree_of(out);

        BuildOptions second = options("Alpha");
        second.install_game_dir = game;
        second.merge_pack = !shared_first;
        const fs::path other =
            game / "mods" / "update" / "x64" / "dlcpacks" / (shared_first ? "Quiverkit" : alpha);
        try {
            build_addon(input, out, second);
            ADD_FAILURE() << "no error";
        } catch (const InvalidDataError& e) {
            const std::string m = e.what();
            // The message starts with the pack's path and name and the weapon with its suffix.
            EXPECT_EQ(
                m.rfind(files::path_text(other) + ": the game's pack '" +
                            files::last_component(other) + "' already holds the weapon 'Alpha' (" +
                            suffix + "); a second pack would define it twice.\n",
                        0),
                0u)
                << m;
            // The advice depends on where the weapon already is; only the standalone case offers
            // deleting that folder.
            const std::string advice =
                shared_first ? "Build the weapon into the shared pack again to replace it "
                               "there, or choose another weapon name."
                             : "Build the weapon as a standalone pack again to replace that "
                               "pack, choose another weapon name, or delete the folder " +
                                   files::path_text(other) + " first.";
            EXPECT_TRUE(m.ends_with("\n" + advice)) << m;
        }
        // The refused build changes nothing in the game or the output.
        EXPECT_EQ(tree_of(game), game_before);
        EXPECT_EQ(tree_of(out), out_before);

        // The same road again replaces the weapon where it is.
        EXPECT_TRUE(build_addon(input, out, first));
    }
    // Another weapon goes into the other kind of pack freely.
    BuildOptions bravo = options("Bravo");
    // After the loop Alpha is installed standalone; Bravo, a different name, still goes into the
    // shared pack.
    bravo.install_game_dir = game;
    bravo.merge_pack = true;
    EXPECT_TRUE(build_addon(input, out, bravo));
}

}  // namespace
}  // namespace qvk::pipeline
