/*
 * Drives InputScanner over real folders: each test writes an _index.json into a temporary
 * templates folder, creates empty files in an input folder, scans it and compares the ScanResult
 * field by field. The scan lists resource files and folds their names into group keys. It gives
 * each group a role, picks the main model among main-role groups, takes a class from the name
 * prefix and resolves a base weapon from the index, first by exact model and then by class. Each
 * step adds to one ordered warning list. The detail helpers, AssetRole, and the index and folder
 * errors are also checked on their own.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/scanner.hpp"
#include "common/errors.hpp"
#include "common/platform.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

using namespace qvk;
using namespace qvk::scanner;
namespace fs = std::filesystem;

namespace {

// Creates a file holding one byte; the name becomes a path through files::path_from_text, and only
// the name matters to the scanner in these tests.
void touch(const fs::path& dir, const std::string& name) {
    std::ofstream(dir / files::path_from_text(name), std::ios::binary) << "x";
}

// Replaces the whole index; a scanner reads it when constructed, so a rewrite only reaches
// scanners built afterwards, which IndexErrors relies on.
void write_index(const fs::path& dir, const std::string& text) {
    files::write_file(dir / "_index.json", as_bytes(text));
}

// A templates folder with the given index text, and a replace folder.
struct Fixture {
    // Members initialise in declaration order, so root has to stay above templates and input,
    // whose initialisers read its path.
    files::TempDir root;
    fs::path templates = root.path() / "templates";
    fs::path input = root.path() / "input";
    // Creates both folders and the index but no scanner, so a test can still change the index or
    // the input before scanning.
    explicit Fixture(const std::string& index_text) {
        fs::create_directories(templates);
        fs::create_directories(input);
        write_index(templates, index_text);
    }
    // Touches the names and only then builds an InputScanner, which reads the index at this point;
    // files made earlier, by touch or an earlier scan, stay and are scanned too, which is why the
    // loops below take a fresh Fixture per case.
    ScanResult scan(const std::vector<std::string>& names) {
        for (const auto& n : names) touch(input, n);
        return InputScanner(templates).scan(input);
    }
};

// Holds one weapon per class checked in ClassFallbackForEveryClass; only WEAPON_PISTOL has the
// full shape of a saved index entry (slot, components, file), and the rest carry only a model,
// which is enough to load.
const char* kCanonicalIndex = R"({
  "WEAPON_PISTOL": {"model": "w_pi_pistol", "slot": null, "components": [], "file": "WEAPON_PISTOL.json"},
  "WEAPON_SMG": {"model": "w_sb_smg"},
  "WEAPON_ASSAULTRIFLE": {"model": "w_ar_assaultrifle"},
  "WEAPON_MG": {"model": "w_mg_mg"},
  "WEAPON_PUMPSHOTGUN": {"model": "w_sg_pumpshotgun"},
  "WEAPON_SNIPERRIFLE": {"model": "w_sr_sniperrifle"},
  "WEAPON_RPG": {"model": "w_lr_rpg"}
})";

// Keeps group order, so comparing the result also checks the order the scan gave.
std::vector<std::string> stems(const std::vector<AssetGroup>& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) out.push_back(g.stem);
    return out;
}

}  // namespace

TEST(Scanner, NineFileFolder) {
    Fixture f(R"({"WEAPON_X": {"model": "W_PI_X"}})");
    const std::vector<std::string> names = {"w_pi_xb.ydr",     "w_pi_x_mag1.ydr",  "W_PI_X.ydr",
                                            "w_pi_x.ytd",      "w_pi_x_hi.ydr",    "w_pi_x+hi.ytd",
                                            "w_pi_x_Mag2.YDR", "w_at_pi_supp.ydr", "w_pi_X.ydd"};
    const ScanResult r = f.scan(names);

    std::vector<std::string> listed;
    // The listing sorts by lower-cased name byte by byte: '+' sorts before '.', '.' before '_' and
    // '_' before letters, so w_pi_x+hi.ytd comes before w_pi_X.ydd and w_pi_xb.ydr comes last.
    for (const auto& e : detail::resource_listing(f.input)) listed.push_back(e.name);
    EXPECT_EQ(listed,
              (std::vector<std::string>{"w_at_pi_supp.ydr", "w_pi_x+hi.ytd", "w_pi_X.ydd",
                                        "W_PI_X.ydr", "w_pi_x.ytd", "w_pi_x_hi.ydr",
                                        "w_pi_x_mag1.ydr", "w_pi_x_Mag2.YDR", "w_pi_xb.ydr"}));

    // Groups come in the order their first file is listed, not sorted by key, and each keeps its
    // files in listing order, as groups 1 and 4 show.
    ASSERT_EQ(r.groups.size(), 6u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"w_at_pi_supp", "attachment"}, {"w_pi_x", "main"},      {"w_pi_x_hi", "hi"},
        {"w_pi_x_mag1", "mag1"},        {"w_pi_x_mag2", "mag2"}, {"w_pi_xb", "main"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r.groups[i].stem, expected[i].first);
        EXPECT_EQ(r.groups[i].role, expected[i].second);
        // Only the attachment and magazine roles are components; main and hi are not.
        EXPECT_EQ(r.groups[i].is_component,
                  expected[i].second == "attachment" || expected[i].second.starts_with("mag"));
    }
    EXPECT_EQ(r.groups[1].files, (std::vector<std::string>{"w_pi_x+hi.ytd", "w_pi_X.ydd",
                                                           "W_PI_X.ydr", "w_pi_x.ytd"}));
    EXPECT_EQ(r.groups[4].files, (std::vector<std::string>{"w_pi_x_Mag2.YDR"}));
    EXPECT_EQ(r.folder, files::path_text(f.input));
    // Two groups have role main, w_pi_x and w_pi_xb; w_pi_x has 6 code points against 7 and wins,
    // and its w_pi_ prefix gives class pistol.
    EXPECT_EQ(r.main_model, "w_pi_x");
    EXPECT_EQ(r.weapon_class, "pistol");
    EXPECT_EQ(r.components,
              (std::vector<std::string>{"w_at_pi_supp", "w_pi_x_mag1", "w_pi_x_mag2"}));
    // The index holds the model in capitals: an exact match all the same.
    EXPECT_EQ(r.base_weapon, "WEAPON_X");
    // An exact model match gives template_source "exact" and no fallback warning, so the
    // unused-candidate warning is the only one.
    EXPECT_TRUE(r.template_found);
    EXPECT_EQ(r.template_source, "exact");
    // w_pi_xb is a main model too, and its files go unused.
    EXPECT_EQ(r.warnings, std::vector<std::string>{
                              "Another main-model candidate, 'w_pi_xb', was not used: the build "
                              "makes 'w_pi_x' and ships the files of 'w_pi_xb' unused. Give each "
                              "weapon a folder of its own."});
}

// The scan names what the build would otherwise do without a word: a main
// model of textures alone, and every main-model candidate left unused.
TEST(Scanner, WarnsAboutTheMainModelItCannotShowOrTheOnesItLeaves) {
    // Words the unused-candidate warning as the scan does, naming the skipped stem twice and the
    // chosen one once.
    const auto unused = [](const std::string& stem, const std::string& main) {
        return "Another main-model candidate, '" + stem + "', was not used: the build makes '" +
               main + "' and ships the files of '" + stem +
               "' unused. Give each weapon a folder of its own.";
    };
    // kCanonicalIndex has no model w_pi_x, so each case falls back to WEAPON_PISTOL through the
    // pistol class, and this warning comes first in every list.
    const std::string fallback =
        "No exact template for 'w_pi_x'. Using the structural template of class 'pistol' "
        "(WEAPON_PISTOL). For 1:1 stats, add the weapons.meta of the original DLC weapon to the "
        "template library.";
    // Warnings come in a fixed order: the template fallback, then the missing-model warning, then
    // one unused warning per other main candidate in group order. The missing-model warning lists
    // the main group's files in listing order, and a .YFT in capitals counts as a model.
    const struct {
        const char* what;
        std::vector<std::string> names;
        std::vector<std::string> warnings;
    } cases[] = {
        {"a model of each kind", {"w_pi_x.ydr", "w_pi_x.ytd"}, {fallback}},
        {"a fragment model", {"W_PI_X.YFT", "w_pi_x+hi.ytd"}, {fallback}},
        {"a drawable dictionary", {"w_pi_x.ydd"}, {fallback}},
        {"textures alone",
         {"w_pi_x.ytd", "w_pi_x+hi.ytd", "w_pi_x_mag1.ydr"},
         {fallback,
          "The main model 'w_pi_x' has no .ydr, .yft or .ydd file (only w_pi_x+hi.ytd, "
          "w_pi_x.ytd): the weapon will have no model in the game."}},
        {"textures alone beside a longer model",
         {"w_pi_x.ytd", "w_pi_xy.ydr"},
         {fallback,
          "The main model 'w_pi_x' has no .ydr, .yft or .ydd file (only w_pi_x.ytd): the weapon "
          "will have no model in the game.",
          unused("w_pi_xy", "w_pi_x")}},
        {"two weapons in one folder",
         {"w_pi_x.ydr", "w_pi_x_mag1.ydr", "w_pi_other.ydr", "w_pi_other_mag1.ydr",
          "w_pi_other_hi.ydr", "w_at_pi_supp.ydr", "w_pi_third.ydr"},
         {fallback, unused("w_pi_other", "w_pi_x"), unused("w_pi_third", "w_pi_x")}},
    };
    // A fresh Fixture for each case, since scanned files stay in the input folder; SCOPED_TRACE
    // names the case in any failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(kCanonicalIndex);
        const ScanResult r = f.scan(c.names);
        EXPECT_EQ(r.main_model, "w_pi_x");
        EXPECT_TRUE(r.template_found);
        EXPECT_EQ(r.warnings, c.warnings);
    }
}

// Each class prefix leads to one fixed weapon key in the index. A stem with no exact model entry
// takes that weapon as its base, with template_source "class_fallback" and exactly one warning
// naming stem, class and weapon.
TEST(Scanner, ClassFallbackForEveryClass) {
    const std::vector<std::tuple<std::string, std::string, std::string>> table = {
        {"w_pi_custom", "pistol", "WEAPON_PISTOL"},
        {"w_sb_custom", "smg", "WEAPON_SMG"},
        {"w_ar_custom", "rifle", "WEAPON_ASSAULTRIFLE"},
        {"w_mg_custom", "mg", "WEAPON_MG"},
        {"w_sg_custom", "shotgun", "WEAPON_PUMPSHOTGUN"},
        {"w_sr_custom", "sniper", "WEAPON_SNIPERRIFLE"},
        {"w_lr_custom", "launcher", "WEAPON_RPG"},
    };
    for (const auto& [stem, cls, base] : table) {
        SCOPED_TRACE(stem);
        Fixture f(kCanonicalIndex);
        // The _mag1 file is a component and never a main candidate, so the fallback stays the only
        // warning.
        const ScanResult r = f.scan({stem + ".ydr", stem + "_mag1.ydr"});
        EXPECT_EQ(r.main_model, stem);
        EXPECT_EQ(r.weapon_class, cls);
        EXPECT_EQ(r.base_weapon, base);
        EXPECT_TRUE(r.template_found);
        EXPECT_EQ(r.template_source, "class_fallback");
        ASSERT_EQ(r.warnings.size(), 1u);
        EXPECT_EQ(r.warnings[0], "No exact template for '" + stem +
                                     "'. Using the structural template of class '" + cls + "' (" +
                                     base +
                                     "). For 1:1 stats, add the weapons.meta of the original DLC "
                                     "weapon to the template library.");
    }
    // Without a component the warning is the same, so it depends only on the missing exact match.
    Fixture f(kCanonicalIndex);
    EXPECT_EQ(f.scan({"w_pi_custom.ydr"}).warnings,
              std::vector<std::string>{
                  "No exact template for 'w_pi_custom'. Using the structural template of class "
                  "'pistol' (WEAPON_PISTOL). For 1:1 stats, add the weapons.meta of the original "
                  "DLC weapon to the template library."});
}

// No exact model and no usable class weapon leave base_weapon empty, template_source "none" and
// one warning. The rows are the pistol class with only WEAPON_SMG indexed, melee and thrown stems
// beside an index holding only WEAPON_PISTOL, and a stem with no known prefix, which also has no
// class. The last two are an empty index, where even w_pi_pistol finds nothing, and a lower-case
// key, which the fallback does not accept.
TEST(Scanner, UnresolvedBaseWeapon) {
    const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> table = {
        {R"({"WEAPON_SMG": {"model": "w_sb_smg"}})", "w_pi_custom", "pistol"},
        {R"({"WEAPON_PISTOL": {"model": "w_pi_pistol"}})", "w_me_x", "melee"},
        {R"({"WEAPON_PISTOL": {"model": "w_pi_pistol"}})", "w_ex_x", "thrown"},
        {R"({"WEAPON_PISTOL": {"model": "w_pi_pistol"}})", "mygun", std::nullopt},
        {"{}", "w_pi_pistol", "pistol"},
        // The fallback compares index keys exactly.
        {R"({"weapon_pistol": {"model": "w_pi_pistol"}})", "w_pi_custom", "pistol"},
    };
    for (const auto& [index, stem, cls] : table) {
        SCOPED_TRACE(stem + " " + index);
        Fixture f(index);
        const ScanResult r = f.scan({stem + ".ydr"});
        EXPECT_EQ(r.main_model, stem);
        EXPECT_EQ(r.weapon_class, cls);
        EXPECT_EQ(r.base_weapon, std::nullopt);
        EXPECT_FALSE(r.template_found);
        EXPECT_EQ(r.template_source, "none");
        EXPECT_EQ(r.warnings,
                  std::vector<std::string>{"Could not determine the base weapon for '" + stem +
                                           "'. Specify the class/template manually."});
    }
}

// Covers folders with no main candidate: components and a hi model only, nothing at all, and files
// with no resource extension. Every derived field is then empty, template_source included, unlike
// the "none" of UnresolvedBaseWeapon, where a main model exists.
TEST(Scanner, NoMainModel) {
    const std::vector<std::vector<std::string>> folders = {
        {"w_pi_x_mag1.ydr", "w_at_pi_supp.ydr", "w_pi_x_hi.ydr"},
        {},
        {"w_pi_x.txt", "w_pi_x.ydr.bak", "readme"},
    };
    for (const auto& names : folders) {
        Fixture f(kCanonicalIndex);
        const ScanResult r = f.scan(names);
        EXPECT_EQ(r.main_model, std::nullopt);
        EXPECT_EQ(r.weapon_class, std::nullopt);
        EXPECT_EQ(r.base_weapon, std::nullopt);
        EXPECT_FALSE(r.template_found);
        EXPECT_EQ(r.template_source, std::nullopt);
        EXPECT_EQ(r.warnings,
                  std::vector<std::string>{"No main weapon model found (components only?)."});
        // Only the first folder forms groups, and its hi group is left out of components; the
        // other two list no resource file, so they have no groups.
        if (!names.empty() && names[0] == "w_pi_x_mag1.ydr") {
            EXPECT_EQ(stems(r.groups),
                      (std::vector<std::string>{"w_at_pi_supp", "w_pi_x_hi", "w_pi_x_mag1"}));
            EXPECT_EQ(r.components, (std::vector<std::string>{"w_at_pi_supp", "w_pi_x_mag1"}));
        } else {
            EXPECT_TRUE(r.groups.empty());
        }
    }
}

// Among main-role groups, the stem with the fewest code points wins and a tie goes to the group
// listed first: w_pi_b and w_pi_a both have 6, and w_pi_a is listed first, so it wins although its
// file was made second.
TEST(Scanner, MainModelIsShortestInCodePointsWithTiesInGroupOrder) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> table = {
        {{"w_pi_b.ydr", "w_pi_a.ydr"}, "w_pi_a"},
        {{"w_pi_ab.ydr", "w_pi_b.ydr"}, "w_pi_b"},
        // Only a texture dictionary, but the shorter stem.
        {{"w_pi_x.ytd", "w_pi_xy.ydr"}, "w_pi_x"},
        // 10 code points in 10 bytes against 8 code points in 11 bytes;
        // the first is listed first.
        {{"w_pi_abcde.ydr", "w_pi_\xc3\xa9\xc3\xa9\xc3\xa9.ydr"}, "w_pi_\xc3\xa9\xc3\xa9\xc3\xa9"},
        // Components and hi-lods never count, however short.
        {{"w_at_a.ydr", "w_pi_long_hi.ydr", "x_mag1.ydr", "w_pi_longer.ydr"}, "w_pi_longer"},
    };
    for (const auto& [names, main] : table) {
        SCOPED_TRACE(main);
        // The index is empty, since choosing the main model does not use it.
        Fixture f("{}");
        EXPECT_EQ(f.scan(names).main_model, main);
    }
}

// Only regular resource files are listed. A folder named w_pi_a.ydr, the names ".ydr" and
// "w_pi_b." and target.bin form no group, and W_PI_X.YDR keeps its capitals in files while its
// stem is lower-cased.
TEST(Scanner, ListingKeepsRegularResourceFilesOnly) {
    Fixture f("{}");
    fs::create_directories(f.input / "w_pi_a.ydr");
    touch(f.input, ".ydr");
    touch(f.input, "w_pi_b.");
    touch(f.input, "W_PI_X.YDR");
    touch(f.input, "target.bin");
    // No symbolic links on Windows: there only the plain files are listed.
    if (!test::ON_WINDOWS) {
        // The link to a regular file counts and forms group w_pi_link; the dangling link and the
        // link to itself are passed over rather than making the scan fail.
        fs::create_symlink("target.bin", f.input / "w_pi_link.ytd");
        fs::create_symlink("nowhere", f.input / "w_pi_dangling.ydr");
        fs::create_symlink("w_pi_loop.ydr", f.input / "w_pi_loop.ydr");
    }
    const ScanResult r = InputScanner(f.templates).scan(f.input);
    // Off Windows there are two groups in listing order, w_pi_link then w_pi_x; on Windows only
    // w_pi_x.
    ASSERT_EQ(r.groups.size(), test::ON_WINDOWS ? 1u : 2u);
    if (!test::ON_WINDOWS) {
        EXPECT_EQ(r.groups[0].stem, "w_pi_link");
    }
    EXPECT_EQ(r.groups.back().stem, "w_pi_x");
    EXPECT_EQ(r.groups.back().files, std::vector<std::string>{"W_PI_X.YDR"});
}

// normalize_key lower-cases by full Unicode mapping and drops every "+hi" and every other '+'. For
// example, w_pi_x+h+hii loses the '+' after x and the "+hi" before the last i, leaving w_pi_xhi.
TEST(Scanner, GroupKeys) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"W_PI_X+HI", "w_pi_x"},
        {"w_pi_x+hi2", "w_pi_x2"},
        {"x++hi", "x"},
        {"a+b", "ab"},
        // One pass: what a removal joins up is not removed again.
        {"++hihi", "hi"},
        {"w_pi_x+h+hii", "w_pi_xhi"},
        // Full case mapping: capital sharp s, dotted capital I.
        {"W_PI_\xe1\xba\x9e", "w_pi_\xc3\x9f"},
        {"W_PI_\xc4\xb0", "w_pi_i\xcc\x87"},
    };
    for (const auto& [raw, key] : table) EXPECT_EQ(detail::normalize_key(raw), key) << raw;

    // In a folder, W_PI_X+HI.ytd joins w_pi_x, while w_pi_x+h+hii.ytd forms group w_pi_xhi; that
    // file is listed first ('+' sorts before '.'), so its group comes first.
    Fixture f(R"({"WEAPON_X": {"model": "w_pi_x"}})");
    const ScanResult r = f.scan({"w_pi_x.ydr", "W_PI_X+HI.ytd", "w_pi_x+h+hii.ytd"});
    EXPECT_EQ(stems(r.groups), (std::vector<std::string>{"w_pi_xhi", "w_pi_x"}));
    EXPECT_EQ(r.groups[1].files, (std::vector<std::string>{"W_PI_X+HI.ytd", "w_pi_x.ydr"}));
}

// role_of reads the end of a key. "_hi" gives hi, even after an attachment name, and an upper-case
// "_HI" too. Otherwise a w_at_ start gives attachment, even with a magazine end (w_at_x_mag2).
// Otherwise "_mag" and one or more decimal digits at the end gives that magazine role, so
// x_mag1_mag23 gives mag23. Anything else is main. Only attachment and magazine roles are
// components.
TEST(Scanner, Roles) {
    const std::vector<std::tuple<std::string, std::string, bool>> table = {
        {"w_pi_x", "main", false},
        {"w_pi_x_hi", "hi", false},
        {"w_at_pi_supp_hi", "hi", false},
        {"w_at_pi_supp", "attachment", true},
        {"w_at_x_mag2", "attachment", true},
        {"w_pi_x_mag01", "mag01", true},
        {"w_pi_x_mag10", "mag10", true},
        {"x_mag1_mag23", "mag23", true},
        {"w_pi_x_mag", "main", false},
        {"w_pi_x_mag1a", "main", false},
        {"w_pi_x_mag_1", "main", false},
        {"w_pi_x_extmag12", "main", false},
        {"W_PI_X_HI", "hi", false},
        // Any Unicode decimal digit: Arabic-Indic three, fullwidth one.
        {"w_pi_x_mag\xd9\xa3", "mag\xd9\xa3", true},
        {"w_pi_x_mag\xef\xbc\x91"
         "2",
         "mag\xef\xbc\x91"
         "2",
         true},
        // A superscript two is a digit but no decimal digit.
        {"w_pi_x_mag\xc2\xb2", "main", false},
        // The end anchor also matches before one final line feed.
        {"w_pi_x_hi\n", "hi", false},
        {"w_pi_x_mag3\n", "mag3", true},
        {"w_pi_x_hi\n\n", "main", false},
        {"w_pi_x_mag3\n\n", "main", false},
        {"w_pi_x_hi\nx", "main", false},
    };
    for (const auto& [key, role, component] : table) {
        const auto got = detail::role_of(key);
        EXPECT_EQ(got.first, role) << key;
        EXPECT_EQ(got.second, component) << key;
    }

    // Line feeds carry from file name to role: "w_pi_x_hi\n.ydr" has the stem "w_pi_x_hi\n", and
    // one final line feed still matches the end.
    Fixture f("{}");
    std::vector<std::string> names = {"w_pi_x.ydr", "w_pi_x_mag\xd9\xa3.ydr"};
    // Windows file names hold no line feeds.
    if (!test::ON_WINDOWS) names.insert(names.end(), {"w_pi_x_hi\n.ydr", "w_pi_x_mag4\n.ydr"});
    const ScanResult r = f.scan(names);
    // No two names share a key, so each makes its own group; in the listing '4' sorts below the
    // lead byte of the Arabic-Indic digit, which puts that group last.
    ASSERT_EQ(r.groups.size(), names.size());
    if (!test::ON_WINDOWS) {
        EXPECT_EQ(r.groups[1].role, "hi");
        EXPECT_EQ(r.groups[2].role, "mag4");
    }
    EXPECT_EQ(r.groups.back().role, "mag\xd9\xa3");
    // The hi and magazine groups are no main candidates, so w_pi_x is the only one.
    EXPECT_EQ(r.main_model, "w_pi_x");
}

// The role carries a magazine's digits as written and reads its number
// from them; text that is no role is refused where the role is made.
TEST(Scanner, MagazineRoles) {
    // AssetRole keeps the role's text. For a magazine, digits() is the part after "mag" as
    // written, and magazine_number() is its value with leading zeros dropped and each decimal
    // digit read by its value, so "01" gives 1.
    struct Case {
        const char* text;
        const char* digits;
        std::int64_t number;
    };
    const Case magazines[] = {
        {"mag1", "1", 1},
        {"mag01", "01", 1},
        {"mag10", "10", 10},
        {"mag\xd9\xa3", "\xd9\xa3", 3},
    };
    for (const auto& c : magazines) {
        const AssetRole role(c.text);
        EXPECT_TRUE(role.is_magazine()) << c.text;
        EXPECT_TRUE(role.is_component()) << c.text;
        EXPECT_EQ(role.digits(), c.digits);
        EXPECT_EQ(role.magazine_number(), c.number) << c.text;
        // The constructed role equals what role_of gives for the same ending.
        EXPECT_EQ(role, detail::role_of(std::string("w_pi_x_") + c.text).first);
    }
    // The other roles keep their text, have no digits and refuse magazine_number with
    // InvalidDataError; of these three, attachment alone is a component.
    for (const char* text : {"main", "hi", "attachment"}) {
        const AssetRole role(text);
        EXPECT_EQ(role.text(), text);
        EXPECT_EQ(role.digits(), "");
        EXPECT_EQ(role.is_component(), role.kind() == AssetRole::attachment) << text;
        EXPECT_THROW((void)role.magazine_number(), InvalidDataError);
    }
    // The constructor accepts only the role forms. A bare or malformed mag, a digit that is no
    // decimal digit, different case, empty text and a byte sequence that is no UTF-8 all throw
    // InvalidDataError.
    for (const char* text : {"mag", "magx", "mag1a", "mag\xc2\xb2", "Main", "", "mag\xff"})
        EXPECT_THROW(AssetRole{std::string_view(text)}, InvalidDataError) << text;

    // role_of accepts digits of any length, so 20 digits still make a role; only reading the
    // number fails, and the message begins by quoting the role.
    const AssetRole huge = detail::role_of("w_pi_x_mag99999999999999999999").first;
    EXPECT_EQ(huge, "mag99999999999999999999");
    const std::string message =
        test::error_of<InvalidDataError>([&] { (void)huge.magazine_number(); });
    EXPECT_TRUE(message.starts_with("magazine role 'mag99999999999999999999': ")) << message;
}

// class_of maps each CLASS_PREFIX entry followed by more text to its class; a prefix in capitals,
// "w_pi" alone and an unprefixed stem give none.
TEST(Scanner, ClassPrefixes) {
    for (const auto& [prefix, cls] : CLASS_PREFIX)
        EXPECT_EQ(detail::class_of(std::string(prefix) + "x"), std::string(cls));
    EXPECT_EQ(detail::class_of("W_PI_x"), std::nullopt);
    EXPECT_EQ(detail::class_of("w_pi"), std::nullopt);
    EXPECT_EQ(detail::class_of("mygun"), std::nullopt);
}

TEST(Scanner, IndexModels) {
    // Later entry with the same model (any case) wins; unset models are
    // not indexed but the weapon stays reachable through its class.
    Fixture f(R"({
      "WEAPON_A": {"model": "w_pi_same"},
      "WEAPON_B": {"model": "W_PI_SAME"},
      "WEAPON_PISTOL": {"model": null},
      "WEAPON_N1": {"model": ""},
      "WEAPON_N2": {"model": false},
      "WEAPON_N3": {"model": 0},
      "WEAPON_N4": {"model": 0.0},
      "WEAPON_N5": {"model": []},
      "WEAPON_N6": {"model": {}},
      "WEAPON_N7": {}
    })");
    const InputScanner s(f.templates);
    // Eight of the ten entries have a value counted as unset (null, "", false, 0, 0.0, [], {} or
    // no model), and the two left share one lower-cased key.
    ASSERT_EQ(s.model_to_weapon().size(), 1u);
    EXPECT_EQ(s.model_to_weapon().at("w_pi_same"), "WEAPON_B");
    // index() keeps every entry, whether it has a model or not.
    EXPECT_EQ(s.index().size(), 10u);
    // The same scanner serves both scans; only the input folder changes between them.
    touch(f.input, "w_pi_same.ydr");
    EXPECT_EQ(s.scan(f.input).base_weapon, "WEAPON_B");
    // w_pi_same has to go: with 9 code points against 10 for w_pi_other, it would stay the main
    // model.
    fs::remove(f.input / "w_pi_same.ydr");
    touch(f.input, "w_pi_other.ydr");
    const ScanResult r = s.scan(f.input);
    // WEAPON_PISTOL's null model gives no exact hit, but the class fallback still finds it by key.
    EXPECT_EQ(r.base_weapon, "WEAPON_PISTOL");
    EXPECT_EQ(r.template_source, "class_fallback");
}

// Construction refuses a root that is no object, an entry that is no object, and a model that is
// neither a string nor one of the unset values of IndexModels, so true, 1 and non-empty arrays or
// objects throw InvalidDataError.
TEST(Scanner, IndexErrors) {
    const std::vector<std::string> wrong_shape = {
        "[]",
        R"("text")",
        R"({"WEAPON_A": []})",
        R"({"WEAPON_A": "w_pi_a"})",
        R"({"WEAPON_A": {"model": true}})",
        R"({"WEAPON_A": {"model": 1}})",
        R"({"WEAPON_A": {"model": ["w_pi_a"]}})",
        R"({"WEAPON_A": {"model": {"a": 1}}})",
    };
    for (const auto& text : wrong_shape) {
        Fixture f(text);
        EXPECT_THROW(InputScanner{f.templates}, InvalidDataError) << text;
    }
    {
        Fixture f("{}");
        // Bytes before the opening brace make a JsonSyntaxError; they are not skipped.
        write_index(f.templates, "\xef\xbb\xbf{}");
        EXPECT_THROW(InputScanner{f.templates}, JsonSyntaxError);
        // A key that is no UTF-8 is a data error rather than a syntax error.
        write_index(f.templates, "{\"WEAPON_\xff\": {}}");
        EXPECT_THROW(InputScanner{f.templates}, InvalidDataError);
        // A document cut short is a syntax error.
        write_index(f.templates, "{\"WEAPON_A\": ");
        EXPECT_THROW(InputScanner{f.templates}, JsonSyntaxError);
        // Without the index file, construction fails with NotFoundError.
        fs::remove(f.templates / "_index.json");
        EXPECT_THROW(InputScanner{f.templates}, NotFoundError);
    }
}

// Keys that cannot be a plain file name in the templates folder are dropped before their value is
// looked at: those with a separator, a drive prefix or a NUL, and the empty key, "." and "..". So
// the ".." entry, which is no object, raises nothing.
TEST(Scanner, IndexKeysThatAreNoPlainFileNamesAreIgnored) {
    Fixture f(R"({
      "../WEAPON_PISTOL": {"model": "w_pi_x"},
      "..\\WEAPON_PISTOL": {"model": "w_pi_x"},
      "C:WEAPON_PISTOL": {"model": "w_pi_x"},
      "sub/WEAPON_PISTOL": {"model": "w_pi_x"},
      "WEAPON_\u0000": {"model": "w_pi_x"},
      "": {"model": "w_pi_x"},
      ".": {"model": "w_pi_x"},
      "..": "not even an object",
      "WEAPON_OK": {"model": "w_pi_ok"}
    })");
    const InputScanner s(f.templates);
    EXPECT_EQ(s.model_to_weapon().size(), 1u);
    EXPECT_EQ(s.model_to_weapon().at("w_pi_ok"), "WEAPON_OK");
    // w_pi_x, the model of every dropped key, finds no exact entry, and the pistol fallback has no
    // WEAPON_PISTOL key to find.
    touch(f.input, "w_pi_x.ydr");
    const ScanResult r = s.scan(f.input);
    EXPECT_EQ(r.base_weapon, std::nullopt);
    EXPECT_EQ(r.template_source, "none");
}

TEST(Scanner, FolderErrors) {
    Fixture f("{}");
    const InputScanner s(f.templates);
    // A missing folder and a path below a file are NotFoundError, while a file given as the folder
    // is FileSystemError.
    EXPECT_THROW(s.scan(f.root.path() / "missing"), NotFoundError);
    EXPECT_THROW(s.scan(f.templates / "_index.json"), FileSystemError);
    EXPECT_THROW(s.scan(f.templates / "_index.json" / "below"), NotFoundError);

    // An empty path is no folder, even where the working folder holds a mod.
    touch(f.input, "w_pi_x.ydr");
    // With the working folder set to one that holds w_pi_x.ydr, an empty path read as the working
    // folder would scan a mod; both empty forms must throw NotFoundError instead.
    const fs::path before = fs::current_path();
    fs::current_path(f.input);
    EXPECT_THROW(s.scan(fs::path()), NotFoundError);
    EXPECT_THROW(s.scan(fs::path("")), NotFoundError);
    // EXPECT_THROW does not return on failure, so the working folder is always restored for the
    // tests that follow.
    fs::current_path(before);
}

TEST(Scanner, FolderPathWithNulIsNoFolder) {
    // The system cuts such a path at the NUL, so it would name another
    // folder; no folder can carry the name.
    Fixture f("{}");
    touch(f.input, "w_pi_x.ydr");
    const InputScanner s(f.templates);
    // A trailing NUL and a NUL followed by more path both throw NotFoundError, although the part
    // before the NUL is the real input folder with a model in it.
    for (const std::string& tail : {std::string(1, '\0'), std::string("\0/w", 3)}) {
        const fs::path bad(files::path_text(f.input) + tail);
        EXPECT_THROW(s.scan(bad), NotFoundError);
    }
}

TEST(Scanner, UnreadableFolder) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no permission bits that stop a folder from being listed";
#else
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
#endif
    Fixture f("{}");
    touch(f.input, "w_pi_x.ydr");
    // Removing every permission bit makes listing fail, which must surface as FileSystemError
    // rather than as an empty scan.
    fs::permissions(f.input, fs::perms::none);
    const InputScanner s(f.templates);
    EXPECT_THROW(s.scan(f.input), FileSystemError);
    // Gives the owner access back so the temporary folder can be removed.
    fs::permissions(f.input, fs::perms::owner_all);
}

TEST(Scanner, FileNamesThatAreNoUtf8) {
    // Only a resource file needs a readable name; other files are passed over.
    if (test::ON_WINDOWS)
        GTEST_SKIP() << "Windows file names are UTF-16, never bytes that are no UTF-8";
    Fixture f("{}");
    touch(f.input, "notes\xff.txt");
    // A non-resource file whose name is no UTF-8 is passed over, and w_pi_x is still found.
    EXPECT_EQ(f.scan({"w_pi_x.ydr"}).main_model, "w_pi_x");
    touch(f.input, "w_pi_\xff.ydr");
    // A resource file with such a name ends the scan with EncodingError.
    EXPECT_THROW(InputScanner(f.templates).scan(f.input), EncodingError);
}
