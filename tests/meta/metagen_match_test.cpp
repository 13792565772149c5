// Which template components are kept, what backs them, what they cost, and
// how a bad record or price fails.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "meta/metagen.hpp"
#include "meta/metagen_fixtures.hpp"
#include "util/error.hpp"

using namespace qvk;
using namespace qvk::metagen;
using namespace qvk::metagen::testing;

namespace {

// A weapon block with an empty AttachPoints. These tests look at which components are kept, what
// backs them and what they cost, not at the rendered weapon text.
const std::string BLOCK = "<Item type=\"CWeaponInfo\"><Name>W</Name><AttachPoints /></Item>";
// Component record types. The cases below pair them with names to show when the type and when the
// name decides the role.
const std::string CLIP = "CWeaponComponentClipInfo";
const std::string SUPP = "CWeaponComponentSuppressorInfo";
const std::string FLASH = "CWeaponComponentFlashLightInfo";
const std::string SCOPE = "CWeaponComponentScopeInfo";
const std::string VARIANT = "CWeaponComponentVariantModelInfo";
const std::string PLAIN = "CWeaponComponentInfo";

using Groups = std::vector<std::pair<std::string, std::string>>;
using Prices = std::vector<std::pair<std::string, Json>>;

// Builds a generator whose plan has a new name for every input stem and every component record, so
// no component is refused for lacking a planned name. Prices are set under their keys exactly as
// given, repeats included, so the cases can show how duplicates resolve.
MetaGenerator make(const Json& tpl, const Groups& groups, const Prices& prices = {}) {
    std::vector<std::string> stems, names;
    for (const auto& g : groups) stems.push_back(g.first);
    if (tpl.contains("components") && tpl.at("components").is_object())
        for (const auto& [name, rec] : tpl.at("components").items()) names.push_back(name);
    GeneratorOptions opt;
    for (const auto& [k, v] : prices) opt.component_prices.set(k, v);
    return MetaGenerator(tpl, make_scan(groups), make_plan(stems, names), opt);
}

MetaGenerator make(const std::vector<AttachRow>& rows, const Groups& groups,
                   const Prices& prices = {}) {
    return make(make_template(rows, BLOCK), groups, prices);
}

// The expected fields of one kept component. Its new name and new model are derived from tpl_name
// and input in the loop below.
struct Kept {
    std::string tpl_name;
    std::string role;
    std::string input;
    bool is_default;
    std::int64_t cost;
};

struct MatchCase {
    std::string title;
    std::vector<AttachRow> rows;
    Groups groups;
    Prices prices;
    std::vector<Kept> kept;
};

}  // namespace

// Tracing the worked example: three clip records meet two magazine groups. X_CLIP_01 takes mag1 at
// the fixed first-clip cost of 1. X_CLIP_02 takes mag2 at its user price of 250, whose key matches
// case-insensitively; it would otherwise cost 400. X_CLIP_03 is dropped. X_SUPP finds w_at_pi_supp
// by its keyword at the default 500. The flashlight and scope find no stem, the variant is never
// kept and the hi group is ignored.
TEST(MetaGeneratorMatching, KeepsBacksAndPricesComponents) {
    const std::vector<MatchCase> cases = {
        {"worked example",
         {{"clip_bone", "X_CLIP_01", true, CLIP},
          {"clip_bone", "X_CLIP_02", false, CLIP},
          {"clip_bone", "X_CLIP_03", false, CLIP},
          {"flash_bone", "X_FLSH", false, FLASH},
          {"supp_bone", "X_SUPP", false, SUPP},
          {"scope_bone", "X_SCOPE", false, SCOPE},
          {"root_bone", "X_VARMOD_LUXE", false, VARIANT}},
         {{"w_pi_x", "main"},
          {"w_pi_x_mag1", "mag1"},
          {"w_pi_x_mag2", "mag2"},
          {"w_at_pi_supp", "attachment"},
          {"w_at_pi_supp_hi", "hi"}},
         {{"W_PI_X_MAG2", 250}},
         {{"X_CLIP_01", "clip", "w_pi_x_mag1", true, 1},
          {"X_CLIP_02", "clip", "w_pi_x_mag2", false, 250},
          {"X_SUPP", "suppressor", "w_at_pi_supp", false, 500}}},
        {"magazines sort as numbers",
         {{"b", "C1", true, CLIP}, {"b", "C2", false, CLIP}},
         {{"w_m10", "mag10"}, {"w_m2", "mag2"}},
         {},
         {{"C1", "clip", "w_m2", true, 1}, {"C2", "clip", "w_m10", false, 400}}},
        {"more magazines than clips",
         {{"b", "C1", false, CLIP}, {"b", "C2", false, CLIP}},
         {{"w_m1", "mag1"}, {"w_m2", "mag2"}, {"w_m3", "mag3"}},
         {},
         {{"C1", "clip", "w_m1", true, 1}, {"C2", "clip", "w_m2", false, 400}}},
        {"more clips than magazines",
         {{"b", "C1", false, CLIP}, {"b", "C2", true, CLIP}, {"b", "C3", false, CLIP}},
         {{"w_m1", "mag1"}},
         {},
         {{"C1", "clip", "w_m1", true, 1}}},
        {"no magazines", {{"b", "C1", true, CLIP}}, {{"w_pi_x", "main"}}, {}, {}},
        {"later group of the same number wins",
         {{"b", "C1", true, CLIP}},
         {{"w_mag01", "mag01"}, {"w_mag1", "mag1"}},
         {},
         {{"C1", "clip", "w_mag1", true, 1}}},
        {"one attachment backs two suppressors, user price for both",
         {{"s", "COMP_SUPP_A", false, PLAIN}, {"s2", "COMP_B", false, SUPP}},
         {{"w_at_pi_supp", "attachment"}},
         {{"W_AT_PI_SUPP", 750}},
         {{"COMP_SUPP_A", "suppressor", "w_at_pi_supp", false, 750},
          {"COMP_B", "suppressor", "w_at_pi_supp", false, 750}}},
        {"one stem with two keywords",
         {{"f", "F", false, FLASH}, {"s", "SC", false, SCOPE}},
         {{"w_at_flsh_scope", "attachment"}},
         {},
         {{"F", "flashlight", "w_at_flsh_scope", false, 500},
          {"SC", "scope", "w_at_flsh_scope", false, 500}}},
        {"first matching attachment, later duplicate price wins",
         {{"s", "S", false, SUPP}},
         {{"w_at_supp_a", "attachment"}, {"w_at_supp_b", "attachment"}},
         {{"W_AT_SUPP_A", 1}, {"w_at_supp_a", 2}, {"w_at_supp_b", 3}},
         {{"S", "suppressor", "w_at_supp_a", false, 2}}},
        {"keywords only in attachment stems",
         {{"s", "S", false, SUPP}},
         {{"w_at_grip", "attachment"}, {"w_pi_supp_mag1", "mag1"}},
         {},
         {}},
        {"variants and others are never kept",
         {{"a", "COMP_VARMOD_A", false, PLAIN},
          {"a", "COMP_LUXE", false, PLAIN},
          {"a", "COMP_B", false, VARIANT},
          {"a", "COMP_GRIP", false, PLAIN}},
         {{"w_at_varmod_a", "attachment"},
          {"w_at_grip", "attachment"},
          {"w_at_luxe", "attachment"}},
         {},
         {}},
        {"an earlier role row wins",
         {{"a", "COMP_CLIP_SCOPE", false, SCOPE}, {"b", "COMP_FLSH", false, SUPP}},
         {{"w_m1", "mag1"}, {"w_at_supp", "attachment"}, {"w_at_flsh", "attachment"}},
         {},
         {{"COMP_CLIP_SCOPE", "clip", "w_m1", true, 1},
          {"COMP_FLSH", "suppressor", "w_at_supp", false, 500}}},
        {"an entry without a record takes no magazine",
         {{"b", "MISSING_CLIP", true, ""},
          {"b", Json(nullptr), true, ""},
          {"b", "C1", false, CLIP}},
         {{"w_m1", "mag1"}},
         {},
         {{"C1", "clip", "w_m1", true, 1}}},
        {"user prices come first, stems compared case-insensitively",
         {{"b", "C1", true, CLIP}, {"b", "C2", false, CLIP}},
         {{"W_PI_X_Mag1", "mag1"}, {"w_pi_x_mag2", "mag2"}},
         {{"w_pi_x_MAG1", 0}, {"w_pi_other", 99}, {"W_PI_X_MAG2", -5}},
         {{"C1", "clip", "W_PI_X_Mag1", true, 0}, {"C2", "clip", "w_pi_x_mag2", false, -5}}},
        {"text and fractional prices",
         {{"b", "C1", true, CLIP}, {"b", "C2", false, CLIP}},
         {{"w_m1", "mag1"}, {"w_m2", "mag2"}},
         {{"w_m1", " 12 "}, {"w_m2", 12.9}},
         {{"C1", "clip", "w_m1", true, 12}, {"C2", "clip", "w_m2", false, 12}}},
    };
    // Across the cases, magazines pair with clip records in numeric order, so mag2 comes before
    // mag10. The first kept clip is the default in every case, whatever the template said. A later
    // group with the same magazine number replaces an earlier one. A record that is missing or
    // unnamed takes no magazine. A name or type fitting two roles takes the earlier one:
    // COMP_CLIP_SCOPE becomes a clip and the suppressor-typed COMP_FLSH becomes a suppressor.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const MetaGenerator g = make(c.rows, c.groups, c.prices);
        // The count is asserted first so the index loop below cannot run past the kept list.
        ASSERT_EQ(g.components().size(), c.kept.size());
        for (std::size_t i = 0; i < c.kept.size(); ++i) {
            const EffComponent& e = g.components()[i];
            const Kept& k = c.kept[i];
            EXPECT_EQ(e.tpl_name, k.tpl_name);
            // The plan built by make names every record with the _QKABC123 suffix, so the new name
            // follows from the template name.
            EXPECT_EQ(e.new_name, k.tpl_name + "_QKABC123");
            EXPECT_EQ(e.role, k.role);
            EXPECT_EQ(e.input_stem, k.input);
            // The new model is looked up under the plan's key for the input stem, while input_stem
            // keeps the stem's own spelling.
            EXPECT_EQ(e.new_model, naming::model_key(k.input) + "_qkabc123");
            EXPECT_EQ(e.is_default, k.is_default);
            // A user price for the stem wins, including 0 and negative values, text that is
            // trimmed and fractions cut toward zero. Otherwise the first clip costs 1, later clips
            // 400 and other kept parts 500.
            EXPECT_EQ(g.component_cost(e), k.cost);
        }
    }
}

// The brace list follows EffComponent's field order: template name, new name, record type, role,
// input stem, new model, default flag, bone and the record's unchanged XML. The scalar checks
// after it show the defaults GeneratorOptions gives.
TEST(MetaGeneratorMatching, RecordsEveryFieldOfAKeptComponent) {
    Json tpl = make_template({{"WAPSupp", "COMP_SUPP", false, SUPP}}, BLOCK);
    const MetaGenerator g = make(tpl, {{"w_pi_x", "main"}, {"w_at_supp", "attachment"}});
    ASSERT_EQ(g.components().size(), 1u);
    EXPECT_EQ(g.components()[0],
              (EffComponent{"COMP_SUPP", "COMP_SUPP_QKABC123", SUPP, "suppressor", "w_at_supp",
                            "w_at_supp_qkabc123", false, "WAPSupp",
                            component_block(SUPP, "COMP_SUPP", "w_at_vanilla")}));
    EXPECT_EQ(g.main_stem(), "w_pi_x");
    EXPECT_EQ(g.attachments(), std::vector<std::string>{"w_at_supp"});
    EXPECT_EQ(g.price(), 5000);
    EXPECT_EQ(g.ammo_cost(), 100);
    EXPECT_EQ(g.weapon_name(), "Custom Weapon");
    EXPECT_EQ(g.weapon_desc(), "An add-on weapon.");

    // A kept component whose model the plan did not mint has none.
    naming::NamePlan plan = make_plan({}, {"COMP_SUPP"});
    // This plan names the component but no models, so neither the component's model nor the main
    // model gets a new name.
    const MetaGenerator bare(tpl, make_scan({{"w_at_supp", "attachment"}}), plan);
    ASSERT_EQ(bare.components().size(), 1u);
    EXPECT_EQ(bare.components()[0].new_model, std::nullopt);
    EXPECT_EQ(bare.new_main_model(), "");
}

// The plan files model names under trimmed, lower-cased stems; a stem from
// a file name like "w_pi_x .ydr" must still find its new name.
TEST(MetaGeneratorMatching, StemsAreLookedUpAsThePlanKeysThem) {
    const Json tpl = make_template({{"b", "C1", true, CLIP}}, BLOCK);
    const MetaGenerator g = make(tpl, {{"w_pi_x ", "main"}, {"W_PI_X_MAG1", "mag1"}});
    EXPECT_EQ(g.new_main_model(), "w_pi_x_qkabc123");
    ASSERT_EQ(g.components().size(), 1u);
    EXPECT_EQ(g.components()[0].input_stem, "W_PI_X_MAG1");
    EXPECT_EQ(g.components()[0].new_model, "w_pi_x_mag1_qkabc123");
    const std::string arche = g.weaponarchetypes_meta();
    EXPECT_NE(arche.find("<modelName>w_pi_x_qkabc123</modelName>"), std::string::npos);
    EXPECT_NE(arche.find("<modelName>w_pi_x_mag1_qkabc123</modelName>"), std::string::npos);
    // The untrimmed stem must not leak into the archetype file.
    EXPECT_EQ(arche.find("<modelName>w_pi_x </modelName>"), std::string::npos);
}

TEST(MetaGeneratorMatching, PricesAreSixtyFourBitWholeNumbers) {
    const std::vector<AttachRow> rows = {{"b", "C1", true, CLIP}};
    const Groups groups = {{"w_m1", "mag1"}};
    auto cost_of = [&](const Json& v) {
        const MetaGenerator g = make(rows, groups, {{"w_m1", v}});
        return g.component_cost(g.components().at(0));
    };
    const auto max = std::numeric_limits<std::int64_t>::max();
    const auto min = std::numeric_limits<std::int64_t>::min();
    // Text reaching exactly the 64-bit limits is accepted; one past either limit is refused below.
    EXPECT_EQ(cost_of("9223372036854775807"), max);
    // Single underscores between digits are skipped as separators.
    EXPECT_EQ(cost_of("-9_223_372_036_854_775_808"), min);
    // An unsigned JSON number is accepted while it still fits a signed 64-bit value.
    EXPECT_EQ(cost_of(static_cast<std::uint64_t>(max)), max);
    // Fractional numbers are cut toward zero, not rounded: -12.9 gives -12.
    EXPECT_EQ(cost_of(-12.9), -12);
    EXPECT_EQ(cost_of(true), 1);
    EXPECT_EQ(cost_of("\u0661\u0662"), 12);  // Arabic-Indic digits
    // These are all refused: values one past either limit, doubles outside the range or NaN, text
    // with a point or an exponent, empty or blank text, misplaced underscores, and null, arrays
    // and objects.
    for (const Json& bad :
         {Json("9223372036854775808"), Json("-9223372036854775809"),
          Json(std::numeric_limits<std::uint64_t>::max()), Json(1e19), Json(-9.3e18),
          Json(std::nan("")), Json("1.5"), Json(""), Json("   "), Json("1e3"), Json("1__0"),
          Json("_1"), Json(nullptr), Json::array({1}), Json::object()}) {
        EXPECT_THROW(cost_of(bad), InvalidDataError) << bad.dump();
    }

    // Weapon price and ammo cost pass straight into the shop file, shown here at both ends of the
    // int64 range.
    GeneratorOptions opt;
    opt.price = max;
    opt.ammo_cost = min;
    const MetaGenerator g(make_template({}, BLOCK), make_scan({{"w_pi_x", "main"}}),
                          make_plan({"w_pi_x"}, {}), opt);
    const std::string shop = g.shop_weapon_meta();
    EXPECT_NE(shop.find("<cost value=\"9223372036854775807\"/>"), std::string::npos);
    EXPECT_NE(shop.find("<ammoCost value=\"-9223372036854775808\"/>"), std::string::npos);
}

// Absent keys raise MissingKeyError, while values of the wrong kind or unreadable magazine roles
// raise InvalidDataError.
TEST(MetaGeneratorMatching, BadRecordsFailWithTheRightKind) {
    const std::vector<AttachRow> rows = {{"b", "C1", true, CLIP}, {"r", "V", false, VARIANT}};
    const Groups groups = {{"w_pi_x", "main"}, {"w_m1", "mag1"}};
    // Each edit starts from a fresh valid template, so each check sees exactly one missing key.
    auto fails_with_missing_key = [&](auto edit) {
        Json tpl = make_template(rows, BLOCK);
        edit(tpl);
        EXPECT_THROW(make(tpl, groups), MissingKeyError);
    };
    fails_with_missing_key([](Json& t) { t.erase("weapon"); });
    fails_with_missing_key([](Json& t) { t["weapon"].erase("attach"); });
    fails_with_missing_key([](Json& t) { t.erase("components"); });
    fails_with_missing_key([](Json& t) { t["weapon"]["attach"]["b"][0].erase("name"); });
    fails_with_missing_key([](Json& t) { t["components"]["V"].erase("ctype"); });
    fails_with_missing_key([](Json& t) { t["weapon"]["attach"]["b"][0].erase("default"); });
    fails_with_missing_key([](Json& t) { t["components"]["C1"].erase("raw_xml"); });

    // What is never kept needs no block; an empty attach object needs no components.
    Json no_variant_block = make_template(rows, BLOCK);
    // V is a variant and is never kept, so its XML block and its default flag are never read.
    no_variant_block["components"]["V"].erase("raw_xml");
    no_variant_block["weapon"]["attach"]["r"][0].erase("default");
    EXPECT_EQ(make(no_variant_block, groups).components().size(), 1u);
    Json empty_attach = make_template({}, BLOCK);
    empty_attach.erase("components");
    EXPECT_TRUE(make(empty_attach, groups).components().empty());

    // A kept component the plan has no name for.
    EXPECT_THROW(MetaGenerator(make_template(rows, BLOCK), make_scan(groups), make_plan({}, {"V"})),
                 MissingKeyError);

    // Values of the wrong kind, magazine roles without a number (refused as
    // the scan is made) and a magazine number beyond 64 bits.
    Json bad_attach = make_template(rows, BLOCK);
    // An array where an object of bones is expected.
    bad_attach["weapon"]["attach"] = Json::array();
    EXPECT_THROW(make(bad_attach, groups), InvalidDataError);
    Json bad_ctype = make_template(rows, BLOCK);
    bad_ctype["components"]["C1"]["ctype"] = 7;
    EXPECT_THROW(make(bad_ctype, groups), InvalidDataError);
    EXPECT_THROW(make(rows, {{"w_m", "magx"}}), InvalidDataError);
    EXPECT_THROW(make(rows, {{"w_m", "mag"}}), InvalidDataError);
    // The digits exceed what 64 bits can hold, so the magazine number cannot be read.
    EXPECT_THROW(make(rows, {{"w_m", "mag99999999999999999999"}}), InvalidDataError);
}
