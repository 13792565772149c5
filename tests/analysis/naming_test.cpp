/*
 * Checks the rules that mint an add-on's names. slugify turns a display name into a lower-case
 * ASCII slug. A Namer derives from it a six-digit hash, a suffix and an upper-case form, and plan
 * combines these with a base weapon name, model stems and component names into a NamePlan. Model
 * stems are keyed through model_key and renamed through model_name and build_model_map, which
 * number clashing names. Each table test streams its input on failure, so the failing row can be
 * found.
 */
#include "analysis/naming.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace qvk::naming {
namespace {

using Map = OrderedMap<std::string, std::string>;

// The rows show the rule: lower-case, every run of other characters becomes one underscore, the
// ends are trimmed, and an empty result falls back to "addon". Non-ASCII Latin letters beside
// ASCII ones are dropped, as in "r_9".
TEST(Slugify, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"My Rifle", "my_rifle"},
        {"", "addon"},
        {"    ", "addon"},
        {"---", "addon"},
        {"\t\u3000_\u00a0", "addon"},
        {"Demo Gun", "demo_gun"},
        {"demo-gun", "demo_gun"},
        {"DEMO__GUN", "demo_gun"},
        {"  Spark-Caster \n", "spark_caster"},
        {"__a__b__", "a_b"},
        {"\u00c6r\u00f8 9", "r_9"},
        {"Stra\u00dfe", "stra_e"},
        {"\u0130zmir", "i_zmir"},   // dotted capital I: "i" and a combining dot
        {"\u212Aelvin", "kelvin"},  // Kelvin sign
        {"Mk2 \u2014 \U0001F52B Edition", "mk2_edition"},
    };
    for (const auto& [name, slug] : cases) EXPECT_EQ(slugify(name), slug) << name;
}

// A name with letters but nothing the slug rule keeps is written in Latin
// letters first, so such names no longer share the one fallback namespace.
// Names that keep an ASCII letter or digit slug as before (the table above).
TEST(Slugify, NamesWithoutLatinLettersAreTransliterated) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\u041f\u0438\u0441\u0442\u043e\u043b\u0435\u0442", "pistolet"},  // Cyrillic
        {"\u0412\u0438\u043d\u0442\u043e\u0432\u043a\u0430", "vintovka"},  // Cyrillic
        {" \u039f\u03c0\u03bb\u03bf ", "oplo"},                            // Greek
        {"\u6b65\u67aa", "bu_qiang"},                                      // CJK
        {"\u00e9\u00e9", "ee"},
        {"\U0001F52B", "addon"},  // no letter at all
        {"\u2014 \u2014", "addon"},
    };
    for (const auto& [name, slug] : cases) EXPECT_EQ(slugify(name), slug) << name;
    // Without transliteration both names would fall back to "addon" and share one suffix.
    EXPECT_NE(Namer("\u0412\u0438\u043d\u0442\u043e\u0432\u043a\u0430").suffix(),
              Namer("\u041f\u0438\u0441\u0442\u043e\u043b\u0435\u0442").suffix());
}

// Letters of another script are written in Latin letters wherever they
// stand, so names that differ only in them keep apart; names wholly in
// Latin letters (the table above) slug as before.
TEST(Slugify, LettersOfAnotherScriptAreTransliteratedInEveryName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\u0410\u041a-74", "ak_74"},                                     // AK-74
        {"\u0420\u041f\u041a-74", "rpk_74"},                              // RPK-74
        {"M4 \u041a\u0430\u0440\u0430\u0431\u0438\u043d", "m4_karabin"},  // M4 Karabin
        {"M4 \u0412\u0438\u043d\u0442\u043e\u0432\u043a\u0430", "m4_vintovka"},
        {"MP5 \u03b1", "mp5_a"},  // Greek
        {"\u00c6r\u00f8 9", "r_9"},
    };
    for (const auto& [name, slug] : cases) EXPECT_EQ(slugify(name), slug) << name;
    // The two names differ only in Cyrillic letters, so their suffixes stay apart only because
    // those letters are transliterated.
    EXPECT_NE(Namer("\u0410\u041a-74").suffix(), Namer("\u0420\u041f\u041a-74").suffix());
}

// A name of symbols, emoji or blanks only keeps no character of its own in
// the slug: it takes the fallback namespace "addon", as the name "Addon"
// does; a letter or digit anywhere gives a namespace of its own.
TEST(Slugify, NamesWithoutALetterOrDigitTakeTheFallbackNamespace) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"★★★", "addon"},                       // three stars
        {"!!!", "addon"},     {"——", "addon"},  // two em dashes
        {"", "addon"},        {"   ", "addon"},
        {"!!! ---", "addon"}, {"🎯🔫", "addon"},
        {"— «»", "addon"},    {"½", "addon"},  // a fraction is no digit of the slug
        {"Addon", "addon"},   {"My Rifle", "my_rifle"},
        {"0", "0"},           {"Пистолет", "pistolet"},
        {"步枪", "bu_qiang"}, {"é", "e"},
    };
    for (const auto& [name, slug] : cases) {
        const Namer n(name);
        EXPECT_EQ(n.slug(), slug) << name;
        // "qk_c8425e" is the suffix of the fallback slug (as FieldsOfMyRifle shows), so this holds
        // exactly when the name shares the fallback namespace.
        EXPECT_EQ(n.suffix() == "qk_c8425e", slug == "addon") << name;
    }
}

TEST(ShortHash, FirstDigitsOfSha1) {
    // The default length is six hex digits. A length past the digest returns the whole 40-digit
    // digest, and input that is not valid UTF-8 raises EncodingError.
    EXPECT_EQ(detail::short_hash("my_rifle"), "6e9d6c");
    EXPECT_EQ(detail::short_hash("addon", 10), "c8425e1503");
    EXPECT_EQ(detail::short_hash("addon", 100), "c8425e150308855e59e00b1f529e0bef43b572b4");
    EXPECT_EQ(detail::short_hash(""), "da39a3");
    EXPECT_THROW(detail::short_hash("\xff"), EncodingError);
}

TEST(Namer, FieldsOfMyRifle) {
    // The suffix is "qk_" plus the hash; SUF is the suffix upper-cased without its underscore. The
    // shop id base defaults to 1000.
    const Namer n("My Rifle");
    EXPECT_EQ(n.slug(), "my_rifle");
    EXPECT_EQ(n.h(), "6e9d6c");
    EXPECT_EQ(n.suffix(), "qk_6e9d6c");
    EXPECT_EQ(n.SUF(), "QK6E9D6C");
    EXPECT_EQ(n.shop_id_base(), 1000);
    EXPECT_EQ(Namer::NAME_BUDGET, 39u);

    for (const char* empty : {"", "   ", "--"}) {
        const Namer a(empty);
        EXPECT_EQ(a.slug(), "addon");
        EXPECT_EQ(a.h(), "c8425e");
        EXPECT_EQ(a.suffix(), "qk_c8425e");
    }
    // One namespace for names that slugify alike.
    EXPECT_EQ(Namer("Demo Gun").SUF(), Namer("DEMO__GUN").SUF());
    // A one-letter difference in the slug gives a different hash and so a different namespace.
    EXPECT_NE(Namer("Demo Gun").SUF(), Namer("Demo Guns").SUF());
}

TEST(Namer, PlanOfMyRifle) {
    const NamePlan p = Namer("My Rifle")
                           .plan("WEAPON_PISTOL", {"W_PI_Pistol", "w_pi_pistol_mag1"},
                                 {"COMPONENT_PISTOL_CLIP_01"});
    // Each name is a fixed prefix with the core of the base name and SUF, or the hash for the
    // device. Model keys are lower-cased and renamed with the lower-case suffix, and component
    // names gain "_" plus SUF.
    EXPECT_EQ(p.slug, "my_rifle");
    EXPECT_EQ(p.suffix, "qk_6e9d6c");
    EXPECT_EQ(p.weapon_hash, "WEAPON_PISTOL_QK6E9D6C");
    EXPECT_EQ(p.slot, "SLOT_PISTOL_QK6E9D6C");
    EXPECT_EQ(p.unlock, "CU_WEP_PISTOL_QK6E9D6C");
    EXPECT_EQ(p.device, "dlcWeapon_6e9d6c");
    EXPECT_EQ(p.changeset, "DLC_QK6E9D6C");
    EXPECT_EQ(p.shop_id, 1000);
    EXPECT_EQ(p.label_name, "QKN_QK6E9D6C");
    EXPECT_EQ(p.label_desc, "QKD_QK6E9D6C");
    EXPECT_EQ(p.label_tt, "QKT_QK6E9D6C");
    EXPECT_EQ(p.label_upper, "QKU_QK6E9D6C");
    EXPECT_EQ(p.model_map, (Map{{"w_pi_pistol", "w_pi_pistol_qk6e9d6c"},
                                {"w_pi_pistol_mag1", "w_pi_pistol_mag1_qk6e9d6c"}}));
    EXPECT_EQ(p.component_map,
              (Map{{"COMPONENT_PISTOL_CLIP_01", "COMPONENT_PISTOL_CLIP_01_QK6E9D6C"}}));

    // Empty model and component lists give empty maps without touching the other fields.
    const NamePlan empty = Namer("My Rifle").plan("WEAPON_PISTOL", {}, {});
    EXPECT_TRUE(empty.model_map.empty());
    EXPECT_TRUE(empty.component_map.empty());
    EXPECT_EQ(empty.weapon_hash, "WEAPON_PISTOL_QK6E9D6C");
    EXPECT_EQ(empty.label_upper, "QKU_QK6E9D6C");
}

TEST(Namer, CoreRemovesEveryWeaponPrefixInOnePass) {
    const Namer n("My Rifle");
    // Every non-overlapping "WEAPON_" is cut in one left-to-right pass, then the rest is
    // upper-cased and prefixed. Trace: "WEAPWEAPON_ON_PISTOL" loses its inner match and leaves
    // "WEAPON_PISTOL", which is not scanned again and so gains a second prefix. Lower-case
    // "weapon_" is never matched.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"WEAPON_PISTOL_MK2", "WEAPON_PISTOL_MK2_QK6E9D6C"},
        {"weapon_pistol", "WEAPON_WEAPON_PISTOL_QK6E9D6C"},  // removal before upper-casing
        {"WEAPON_", "WEAPON__QK6E9D6C"},
        {"WEAPON_WEAPON_X", "WEAPON_X_QK6E9D6C"},
        // The pieces that join once the inner match is gone are not removed.
        {"WEAPWEAPON_ON_PISTOL", "WEAPON_WEAPON_PISTOL_QK6E9D6C"},
        {"WEAPON_WEAPWEAPON_ON_", "WEAPON_WEAPON__QK6E9D6C"},
        {"WEAPON_Stra\u00dfe", "WEAPON_STRASSE_QK6E9D6C"},
    };
    for (const auto& [base, hash] : cases)
        EXPECT_EQ(n.plan(base, {}, {}).weapon_hash, hash) << base;
    // Slot and unlock names are built from the same core as the weapon hash.
    EXPECT_EQ(n.plan("WEAPWEAPON_ON_PISTOL", {}, {}).slot, "SLOT_WEAPON_PISTOL_QK6E9D6C");
    EXPECT_EQ(n.plan("WEAPWEAPON_ON_PISTOL", {}, {}).unlock, "CU_WEP_WEAPON_PISTOL_QK6E9D6C");
}

TEST(Namer, ShopId) {
    const Namer n("My Rifle");
    // An explicit shop id always wins, including zero and negative ids.
    EXPECT_EQ(n.plan("WEAPON_PISTOL", {}, {}, 0).shop_id, 0);
    EXPECT_EQ(n.plan("WEAPON_PISTOL", {}, {}, -7).shop_id, -7);
    EXPECT_EQ(n.plan("WEAPON_PISTOL", {}, {}, 1234).shop_id, 1234);
    EXPECT_EQ(n.plan("WEAPON_PISTOL", {}, {}).shop_id, 1000);
    EXPECT_EQ(Namer("My Rifle", 5000).plan("WEAPON_PISTOL", {}, {}).shop_id, 5000);
    // Zero overrides the Namer's base of 5000, so an explicit 0 is not read as "not given".
    EXPECT_EQ(Namer("My Rifle", 5000).plan("WEAPON_PISTOL", {}, {}, 0).shop_id, 0);
}

TEST(Namer, ComponentNamesUpperCaseWithFullMapping) {
    const Namer n("My Rifle");
    // Component names are trimmed and upper-cased with the full mapping, so ß, the fi ligature and
    // dotless i expand to ASCII while É is kept.
    EXPECT_EQ(n.component_name(" Stra\u00dfe\t"), "STRASSE_QK6E9D6C");
    EXPECT_EQ(n.component_name("\uFB01ne"), "FINE_QK6E9D6C");
    EXPECT_EQ(n.component_name("\u0131d"), "ID_QK6E9D6C");
    EXPECT_EQ(n.component_name("d\u00e9mo-x"), "D\u00c9MO-X_QK6E9D6C");  // nothing filtered

    // Map keys are kept exactly as given, trailing blank included. A repeated key keeps one entry,
    // and keys differing only in case or blanks may map to one name.
    const NamePlan p = n.plan(
        "WEAPON_PISTOL", {},
        {"COMPONENT_PISTOL_CLIP_01 ", "component_pistol_clip_01", "COMPONENT_PISTOL_CLIP_01 "});
    EXPECT_EQ(p.component_map,
              (Map{{"COMPONENT_PISTOL_CLIP_01 ", "COMPONENT_PISTOL_CLIP_01_QK6E9D6C"},
                   {"component_pistol_clip_01", "COMPONENT_PISTOL_CLIP_01_QK6E9D6C"}}));
}

TEST(Namer, ModelNames) {
    const Namer n("My Rifle");
    // Stems are lower-cased and stripped to ASCII letters, digits and underscores. The head before
    // the suffix is held to 30 characters, so 30 + 9 = 39, NAME_BUDGET. An over-long name loses
    // whole middle segments ("extended") first, and is cut only where that is not enough.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"W_PI_Demo", "w_pi_demo_qk6e9d6c"},
        {"w_pi_demo-mk2", "w_pi_demomk2_qk6e9d6c"},
        {"w_sb_d\u00e9mo", "w_sb_dmo_qk6e9d6c"},
        {"", "_qk6e9d6c"},
        {"++", "_qk6e9d6c"},
        {" \u212A\u0130 ", "ki_qk6e9d6c"},
        {"abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwxyz0123_qk6e9d6c"},
        {"abcdefghijklmnopqrstuvwxyz01234", "abcdefghijklmnopqrstuvwxyz0123_qk6e9d6c"},
        {"w_ar_heavyassaultcarbine_extended_mag1", "w_ar_heavyassaultcarbine__mag1_qk6e9d6c"},
        {"w_ar_superlongsinglesegmentnamewithoutbreaks",
         "w_superlongsinglesegmentnamewithoutbreaks_qk6e9d6c"},
        // An empty head stays empty; an empty tail keeps the head at 29.
        {"_abcdefghijklmnopqrstuvwxyz012345", "_abcdefghijklmnopqrstuvwxyz012345_qk6e9d6c"},
        {"abcdefghijklmnopqrstuvwxyz012345_", "abcdefghijklmnopqrstuvwxyz012__qk6e9d6c"},
    };
    for (const auto& [stem, name] : cases) EXPECT_EQ(n.model_name(stem), name) << stem;
    EXPECT_EQ(n.model_name("w_ar_heavyassaultcarbine_extended_mag1").size(), 39u);
    // Dropping the one middle segment still leaves 41 head characters, and the result is not cut
    // further, so it runs past the budget.
    EXPECT_EQ(n.model_name("w_ar_superlongsinglesegmentnamewithoutbreaks").size(), 50u);
}

TEST(Namer, ModelMapClashNumbering) {
    const Namer n("My Rifle");
    // Each truncation ends in the same 30 characters, so the second and third clashes get "2" and
    // "3".
    EXPECT_EQ(
        n.build_model_map({"heavyassaultcarbinewithextendedmagazine",
                           "heavyassaultcarbinewithextendedbarrel",
                           "heavyassaultcarbinewithextendedstocks"}),
        (Map{{"heavyassaultcarbinewithextendedmagazine", "heavyassaultcarbinewithextende_qk6e9d6c"},
             {"heavyassaultcarbinewithextendedbarrel", "heavyassaultcarbinewithextende2_qk6e9d6c"},
             {"heavyassaultcarbinewithextendedstocks",
              "heavyassaultcarbinewithextende3_qk6e9d6c"}}));
    // Both stems share one key, and the one entry carries the numbered name.
    EXPECT_EQ(n.build_model_map({"W_PI_Demo", "w_pi_demo "}),
              (Map{{"w_pi_demo", "w_pi_demo2_qk6e9d6c"}}));
    // abc2's own name "abc2" is already taken by the numbered abc, so it becomes "abc22".
    EXPECT_EQ(n.build_model_map({"abc", "ABC", "abc2"}),
              (Map{{"abc", "abc2_qk6e9d6c"}, {"abc2", "abc22_qk6e9d6c"}}));
    EXPECT_EQ(n.build_model_map({"", "++"}), (Map{{"", "_qk6e9d6c"}, {"++", "2_qk6e9d6c"}}));
    EXPECT_EQ(
        n.build_model_map({"w_pi_demo-a", "w_pi_demoa"}),
        (Map{{"w_pi_demo-a", "w_pi_demoa_qk6e9d6c"}, {"w_pi_demoa", "w_pi_demoa2_qk6e9d6c"}}));
    // Keys keep every character, lower-cased with the full mapping.
    EXPECT_EQ(n.build_model_map({" W_SB_D\u00c9MO\t"}),
              (Map{{"w_sb_d\u00e9mo", "w_sb_dmo_qk6e9d6c"}}));
    EXPECT_EQ(n.plan("WEAPON_PISTOL", {"abc", "ABC", "abc2"}, {}).model_map,
              (Map{{"abc", "abc2_qk6e9d6c"}, {"abc2", "abc22_qk6e9d6c"}}));
}

TEST(Namer, MintedModelNamesAreDistinct) {
    const Namer n("My Rifle");
    std::vector<std::string> stems;
    for (int i = 0; i < 12; ++i) {
        stems.push_back("w_ar_carbine" + std::to_string(i % 4));
        stems.push_back("W_AR_CARBINE-" + std::to_string(i % 3));
        // The 40-character stems all truncate to the same head, forcing long runs of numbering.
        stems.push_back(std::string(40, 'x') + std::to_string(i));
        stems.push_back("w_ar_carbine" + std::to_string(i) + "2");
    }
    const Map map = n.build_model_map(stems);
    std::set<std::string> names;
    for (const auto& [key, name] : map) {
        // Each map key is its own model_key, so keys are already in normal form.
        EXPECT_EQ(key, model_key(key));
        EXPECT_TRUE(names.insert(name).second) << name;
    }
    for (const std::string& stem : stems) EXPECT_TRUE(map.contains(model_key(stem))) << stem;
}

TEST(ModelKey, StripsThenLowerCases) {
    // Trimming also removes U+3000, and lower-casing uses the full mapping: İ becomes "i" plus a
    // combining dot, and non-ASCII letters are kept.
    EXPECT_EQ(model_key("  W_PI_Demo\u3000"), "w_pi_demo");
    EXPECT_EQ(model_key("\u0130"), "i\u0307");
    EXPECT_EQ(model_key("\u00c9+HI"), "\u00e9+hi");
    // The final-sigma rule, as in the scanner's stems.
    EXPECT_EQ(model_key("A\u03A3_1 "), "a\u03c2_1");
    EXPECT_EQ(model_key("\u03A3A"), "\u03c3a");
}

}  // namespace
}  // namespace qvk::naming
