/*
 * Checks the scanner's component listing against folders of one-byte files whose names alone
 * matter. Each test lays the files down in a fresh temporary folder, calls list_component_groups
 * and compares the groups as (stem, role, label) rows. The expected rows list only magazines and
 * attachments, once per lower-cased stem and sorted by stem; the base model, its _hi variant,
 * textures and other extensions are left out. Labels are checked through detail::component_label
 * alone. Every path that names no listable folder gives the empty list, and a folder that cannot
 * be listed raises FileSystemError.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/scanner.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

using namespace qvk;
using namespace qvk::scanner;
namespace fs = std::filesystem;

namespace {

fs::path folder_with(const files::TempDir& tmp, const std::vector<std::string>& names) {
    const fs::path dir = tmp.path() / "input";
    fs::create_directories(dir);
    // The temporary stream writes its one byte and closes at the end of the statement, so each
    // file exists before the folder is scanned.
    for (const auto& n : names) std::ofstream(dir / n, std::ios::binary) << "x";
    return dir;
}

using Row = std::tuple<std::string, std::string, std::string>;

std::vector<Row> rows(const std::vector<ComponentGroup>& groups) {
    std::vector<Row> out;
    // Flattening the groups to tuples lets one EXPECT_EQ compare the whole list in order and print
    // both sides when they differ.
    for (const auto& g : groups) out.emplace_back(g.stem, g.role, g.label);
    return out;
}

}  // namespace

TEST(Components, NineFileFolder) {
    files::TempDir tmp;
    const fs::path dir = folder_with(
        tmp, {"w_pi_xb.ydr", "w_pi_x_mag1.ydr", "W_PI_X.ydr", "w_pi_x.ytd", "w_pi_x_hi.ydr",
              "w_pi_x+hi.ytd", "w_pi_x_Mag2.YDR", "w_at_pi_supp.ydr", "w_pi_X.ydd"});
    // The base model in either case, its _hi and +hi variants, the texture dictionary, the .ydd
    // file and the near-miss w_pi_xb all drop out. The upper-cased extension of w_pi_x_Mag2.YDR
    // still counts, and its stem comes back lower-cased.
    EXPECT_EQ(rows(list_component_groups(dir)),
              (std::vector<Row>{
                  {"w_at_pi_supp", "attachment", "Suppressor (w_at_pi_supp)"},
                  {"w_pi_x_mag1", "mag1", "Magazine 1 (w_pi_x_mag1)"},
                  {"w_pi_x_mag2", "mag2", "Magazine 2 (w_pi_x_mag2)"},
              }));
}

TEST(Components, FileNamesToRecords) {
    files::TempDir tmp;
    const fs::path dir = folder_with(
        tmp, {"W_AT_AR_FLSH.ydr", "w_at_scope_supp.ydr", "w_at_ar_afgrip.ydr", "w_pi_x_mag01.ydr",
              "w_at_pi_supp_hi.ydr", "w_pi_x.ydr", "w_pi_x_hi.ydr", "w_at_pi_supp.ydr",
              "w_at_pi_supp.ytd", "W_AT_PI_SUPP+hi.ytd", "w_at_pi_supp.txt"});
    // w_at_pi_supp stands in three files (.ydr, .ytd, +hi.ytd) yet gives one row, and its _hi
    // model and .txt file add none. A two-digit magazine keeps its leading zero in both role and
    // label.
    EXPECT_EQ(rows(list_component_groups(dir)),
              (std::vector<Row>{
                  {"w_at_ar_afgrip", "attachment", "Attachment (w_at_ar_afgrip)"},
                  {"w_at_ar_flsh", "attachment", "Flashlight (w_at_ar_flsh)"},
                  {"w_at_pi_supp", "attachment", "Suppressor (w_at_pi_supp)"},
                  {"w_at_scope_supp", "attachment", "Suppressor (w_at_scope_supp)"},
                  {"w_pi_x_mag01", "mag01", "Magazine 01 (w_pi_x_mag01)"},
              }));
}

TEST(Components, Labels) {
    const std::vector<Row> table = {
        {"w_pi_x_mag1", "mag1", "Magazine 1 (w_pi_x_mag1)"},
        {"w_pi_x_mag01", "mag01", "Magazine 01 (w_pi_x_mag01)"},
        {"w_at_supp_mag2", "mag2", "Magazine 2 (w_at_supp_mag2)"},
        {"w_at_scope_supp", "attachment", "Suppressor (w_at_scope_supp)"},
        {"w_at_ar_flsh", "attachment", "Flashlight (w_at_ar_flsh)"},
        {"w_at_flashlight", "attachment", "Flashlight (w_at_flashlight)"},
        {"w_at_flash_scope", "attachment", "Flashlight (w_at_flash_scope)"},
        {"w_at_scope_large", "attachment", "Scope (w_at_scope_large)"},
        {"w_at_scop", "attachment", "Scope (w_at_scop)"},
        {"w_at_ar_afgrip", "attachment", "Attachment (w_at_ar_afgrip)"},
        // The tests look at the lower-cased stem; the label keeps it.
        {"W_AT_SUPP", "attachment", "Suppressor (W_AT_SUPP)"},
        // Role tests are exact.
        {"w_at_supp", "Attachment", "Attachment (w_at_supp)"},
        {"w_pi_x_hi", "hi", "hi (w_pi_x_hi)"},
    };
    // The stem and role are streamed on failure, because several rows share a label word.
    for (const auto& [stem, role, label] : table)
        EXPECT_EQ(detail::component_label(stem, role), label) << stem << " " << role;
}

TEST(Components, NoFolderGivesTheEmptyList) {
    files::TempDir tmp;
    const fs::path dir = folder_with(tmp, {"w_pi_x.ydr", "w_pi_x_hi.ydr", "w_at_pi_supp.ydr"});
    EXPECT_TRUE(list_component_groups(tmp.path() / "missing").empty());
    EXPECT_TRUE(list_component_groups(dir / "w_pi_x.ydr").empty());
    EXPECT_TRUE(list_component_groups(dir / "w_pi_x.ydr" / "below").empty());

    // An empty path is no folder, even where the working folder holds a mod.
    const fs::path before = fs::current_path();
    // EXPECT failures do not abort the test, so the working folder is always restored before the
    // next check.
    fs::current_path(dir);
    EXPECT_TRUE(list_component_groups(fs::path()).empty());
    fs::current_path(before);

    // A NUL cuts the path short at the system call: no folder by that name.
    EXPECT_TRUE(list_component_groups(fs::path(files::path_text(dir) + '\0')).empty());

    files::TempDir plain;
    // A folder holding only a base model and its _hi variant has no component to list.
    EXPECT_TRUE(list_component_groups(folder_with(plain, {"w_pi_x.ydr", "w_pi_x_hi.ydr"})).empty());
}

TEST(Components, UnreadableFolderIsAnError) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no permission bits that stop a folder from being listed";
#else
    // Root passes permission checks, so listing would succeed and the expected throw could not
    // happen.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
#endif
    files::TempDir tmp;
    const fs::path dir = folder_with(tmp, {"w_at_pi_supp.ydr"});
    fs::permissions(dir, fs::perms::none);
    EXPECT_THROW(list_component_groups(dir), FileSystemError);
    // Gives the owner its rights back, so the folder can be listed and removed after the test.
    fs::permissions(dir, fs::perms::owner_all);
}
