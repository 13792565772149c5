// Removing a tree of which one part will not go: everything else still goes.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/platform.hpp"
#include "util/bytes.hpp"
#include "util/files.hpp"
#include "util/locked_folder.hpp"

namespace qvk::files {
namespace {

// Writes the text "x" to p; the tests only need each file to exist.
void put(const fs::path& p) { test::put(p, "x"); }

// Lists every entry below top, recursively, as a path relative to top with forward slashes, sorted
// so the result does not depend on directory order.
std::vector<std::string> listing(const fs::path& top) {
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(top))
        left.push_back(fs::relative(e.path(), top).generic_string());
    std::sort(left.begin(), left.end());
    return left;
}

TEST(TreeRemoval, WhatCannotBeRemovedStaysAndEverythingElseGoes) {
    TempDir dir;
    const fs::path top = dir.path() / "tree";
    for (int i = 0; i < 30; ++i) put(top / ("f" + std::to_string(i)));
    for (int i = 0; i < 10; ++i) put(top / "sub" / ("g" + std::to_string(i)));
    {
        // Creates top/locked holding a probe file that cannot be deleted while lock lives; the
        // inner scope ends the lock before the second removal.
        const testing::LockedFolder lock(top / "locked");
        if (!lock.locked()) GTEST_SKIP() << "no way to make a file undeletable here";
        remove_tree_best_effort(top);
        // Only the locked folder and its probe remain: all 30 top files and the whole sub folder
        // are gone despite the failure.
        EXPECT_EQ(listing(top), (std::vector<std::string>{"locked", "locked/probe"}));
    }
    // With the lock released, a second pass removes the rest, top included.
    remove_tree_best_effort(top);
    EXPECT_FALSE(fs::exists(top));
}

// Links inside the tree, and a link passed as the top itself, are deleted as links while the
// target's contents stay.
TEST(TreeRemoval, LinksAreRemovedNotFollowed) {
    QVK_SKIP_WITHOUT_SYMLINKS();
    TempDir dir;
    put(dir.path() / "elsewhere" / "precious");
    const fs::path top = dir.path() / "tree";
    put(top / "file");
    fs::create_directory_symlink(dir.path() / "elsewhere", top / "link");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "toplink");
    remove_tree_best_effort(top);
    remove_tree_best_effort(dir.path() / "toplink");
    // A path that does not exist is accepted without an exception.
    remove_tree_best_effort(dir.path() / "no_such_entry");
    // symlink_status looks at the link itself, so a link left behind would still count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "toplink")));
    EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "precious"));
}

TEST(TreeRemoval, LinksInsideAPartlyLockedTreeAreNotFollowed) {
    QVK_SKIP_WITHOUT_SYMLINKS();
    TempDir dir;
    put(dir.path() / "elsewhere" / "precious");
    const fs::path top = dir.path() / "tree";
    fs::create_directories(top);
    fs::create_directory_symlink(dir.path() / "elsewhere", top / "link");
    // The lock makes removal fail partway, which checks that links are still removed and not
    // followed when the walk meets an entry it cannot delete.
    const testing::LockedFolder lock(top / "locked");
    if (!lock.locked()) GTEST_SKIP() << "no way to make a file undeletable here";
    remove_tree_best_effort(top);
    EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "precious"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(top / "link")));
}

}  // namespace
}  // namespace qvk::files
