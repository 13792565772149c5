// What a build tells its caller beside the log: the steps as they begin and
// the facts of what it made.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "analysis/naming.hpp"
#include "app/pipeline.hpp"
#include "app/pipeline_fixtures.hpp"
#include "util/files.hpp"

namespace qvk::pipeline {
namespace {

using namespace testing;

// Each step is told as it begins, among the log lines it writes; the
// report holds what the build made on each road.
TEST_F(PipelineTest, StepsAreToldAsTheyBeginAndTheReportSaysWhatWasMade) {
    const std::string slug = naming::Namer("Test Gun").slug();
    const fs::path dlcpacks = game / "mods" / "update" / "x64" / "dlcpacks";
    struct Case {
        std::string name;
        bool pack, merge, install;
        Lines phases;
        fs::path pack_folder;
        std::optional<std::size_t> weapons_in_pack;
        std::optional<fs::path> installed_to;
    };
    const std::vector<Case> cases = {
        // The first build makes the library.
        {"Test Gun",
         true,
         false,
         false,
         {"templates", "scan", "metas", "pack", "self-check"},
         out / slug,
         std::nullopt,
         std::nullopt},
        {"Test Gun",
         false,
         false,
         false,
         {"scan", "metas", "pack"},
         out / slug,
         std::nullopt,
         std::nullopt},
        {"Test Gun",
         true,
         false,
         true,
         {"scan", "metas", "pack", "self-check", "install"},
         out / slug,
         std::nullopt,
         dlcpacks / slug},
        // Another weapon: one weapon is never installed in two packs.
        {"Other Gun",
         true,
         true,
         true,
         {"scan", "metas", "pack", "self-check", "install"},
         out / "Quiverkit",
         1,
         dlcpacks / "Quiverkit"},
    };
    for (const Case& c : cases) {
        lines.clear();
        BuildOptions o = options(c.name);
        o.pack_rpf = c.pack;
        o.merge_pack = c.merge;
        if (c.install) o.install_game_dir = game;
        Lines phases;
        o.on_phase = [&](std::string_view name) {
            phases.emplace_back(name);
            lines.push_back("<" + std::string(name) + ">");
        };
        BuildReport report;
        o.report = &report;
        ASSERT_TRUE(build_addon(input, out, o));
        EXPECT_EQ(phases, c.phases);
        // Told before the step's first line.
        const auto before = [&](std::string_view phase, std::string_view line) {
            const long at = find_prefix(lines, "<" + std::string(phase) + ">");
            if (at < 0) return;
            ASSERT_LT(at + 1, static_cast<long>(lines.size()));
            EXPECT_TRUE(lines[at + 1].starts_with(line)) << lines[at + 1];
        };
        before("templates", "Building template library");
        before("scan", "Scan: ");
        before("self-check", "Self-checking RPF resources");
        if (!c.merge) before("install", "Installing into game: ");
        EXPECT_EQ(report.weapon_name, c.name);
        EXPECT_EQ(report.weapon_hash,
                  naming::Namer(c.name).plan("WEAPON_PISTOL", {}, {}).weapon_hash);
        EXPECT_EQ(report.base_weapon, "WEAPON_PISTOL");
        EXPECT_EQ(report.pack, c.pack_folder);
        EXPECT_EQ(report.weapons_in_pack, c.weapons_in_pack);
        EXPECT_EQ(report.installed_to, c.installed_to);
    }
}

}  // namespace
}  // namespace qvk::pipeline
