// The public surface offers the modules' own names, and only those.

#include "app/quiverkit.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "util/bytes.hpp"
#include "util/files.hpp"

namespace {

// Each static_assert below compiles only if the public name is an alias of the module's own type,
// so a wrapper or copied class under the same name would stop the build.
template <class A, class B>
constexpr bool same = std::is_same_v<A, B>;

// These checks run at compile time; the test binary builds only when all twelve pairs are the same
// type.
static_assert(same<quiverkit::TemplateLibrary, qvk::templates::TemplateLibrary>);
static_assert(same<quiverkit::WeaponTemplate, qvk::templates::WeaponTemplate>);
static_assert(same<quiverkit::ComponentTemplate, qvk::templates::ComponentTemplate>);
static_assert(same<quiverkit::InputScanner, qvk::scanner::InputScanner>);
static_assert(same<quiverkit::ScanResult, qvk::scanner::ScanResult>);
static_assert(same<quiverkit::AssetGroup, qvk::scanner::AssetGroup>);
static_assert(same<quiverkit::Namer, qvk::naming::Namer>);
static_assert(same<quiverkit::NamePlan, qvk::naming::NamePlan>);
static_assert(same<quiverkit::MetaGenerator, qvk::metagen::MetaGenerator>);
static_assert(same<quiverkit::EffComponent, qvk::metagen::EffComponent>);
static_assert(same<quiverkit::DlcAssembler, qvk::assembler::DlcAssembler>);
static_assert(same<quiverkit::RpfWriter, qvk::rpf::RpfWriter>);

// Comparing function addresses shows that each public function is the module's function itself,
// not a forwarding function with the same signature.
TEST(Surface, FunctionsAreTheModulesOwn) {
    EXPECT_EQ(&quiverkit::build_gxt2, &qvk::gxt::build_gxt2);
    EXPECT_EQ(&quiverkit::joaat, &qvk::gxt::joaat);
    EXPECT_EQ(&quiverkit::read_rsc7_flags, &qvk::rpf::read_rsc7_flags);
    EXPECT_EQ(&quiverkit::pack_folder_as_rpf, &qvk::rpf::pack_folder_as_rpf);
    EXPECT_EQ(&quiverkit::read_rpf_tree, &qvk::rpf::read_rpf_tree);
    EXPECT_EQ(&quiverkit::read_rpf, &qvk::rpf::read_rpf);
    EXPECT_EQ(&quiverkit::read_rpf_inner_file, &qvk::rpf::read_rpf_inner_file);
    EXPECT_EQ(&quiverkit::patch_rpf_inner_file, &qvk::rpf::patch_rpf_inner_file);
    EXPECT_EQ(&quiverkit::install_to_game, &qvk::installer::install_to_game);
    // read_gxt2 has an overload with a text limit; the plain one is offered.
    using ReadGxt2 = qvk::OrderedMap<std::uint32_t, std::string> (*)(qvk::ByteView);
    EXPECT_EQ(static_cast<ReadGxt2>(&quiverkit::read_gxt2),
              static_cast<ReadGxt2>(&qvk::gxt::read_gxt2));
}

// Calls go only through the quiverkit names, with no qvk module header named here, to show the
// public header alone is enough for these uses.
TEST(Surface, NamesWorkWithoutTheirModules) {
    // The hash is checked against one fixed expected value for this name.
    EXPECT_EQ(quiverkit::joaat("WEAPON_PISTOL"), 453432689u);
    qvk::files::TempDir dir;
    const auto archive = dir.path() / "empty.rpf";
    // An RpfWriter given no entries still writes an archive, and read_rpf finds no entries in it.
    quiverkit::RpfWriter().build(archive);
    EXPECT_TRUE(quiverkit::read_rpf(archive).empty());
    const quiverkit::Namer namer("Test Gun");
    const quiverkit::NamePlan plan = namer.plan("WEAPON_PISTOL", {"w_pi_test"}, {});
    // The weapon hash is the base weapon name, an underscore, then the namer's SUF() value.
    EXPECT_EQ(plan.weapon_hash, "WEAPON_PISTOL_" + namer.SUF());
}

}  // namespace
