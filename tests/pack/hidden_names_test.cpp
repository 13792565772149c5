#include "pack/hidden_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pack/shared/layout.hpp"
#include "util/bytes.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"

using namespace qvk;
namespace fs = std::filesystem;

namespace {

// The hidden name a file is written under, and the installer's copy on its
// way into a game, are known again as the file they become.
TEST(HiddenNames, AreKnownAsTheFileTheyBecome) {
    files::TempDir dir;
    const fs::path target = dir.path() / "setup2.xml";
    std::vector<fs::path> written;
    files::test_seam.io = [&](files::IoStep step, const fs::path& p, const fs::path&) {
        if (step == files::IoStep::write) written.push_back(p);
    };
    files::replace_file_atomically(target, as_bytes("x"));
    files::test_seam.io = nullptr;
    ASSERT_EQ(written.size(), 1u);
    EXPECT_NE(written[0], target);
    EXPECT_EQ(hidden_names::unhidden(written[0]), target);

    const fs::path d = files::path_from_text("game/dlcpacks/p");
    struct Case {
        const char* name;
        const char* shown;
    };
    for (const Case& c : std::vector<Case>{
             {".dlc.rpf.qvk-install-83-0", "dlc.rpf"},
             {"..dlc.rpf.qvk-install-83-0.tmp-1-2-3", "dlc.rpf"},
             {".dlclist.xml.tmp-12-345678-9", "dlclist.xml"},
             {"dlc.rpf.qvk-journal", "dlc.rpf"},
             // Not of our making: left as they are.
             {"dlc.rpf.tmp-1-2-3", "dlc.rpf.tmp-1-2-3"},
             {".dlc.rpf.tmp-1-2", ".dlc.rpf.tmp-1-2"},
             {".dlc.rpf.qvk-install-x-0", ".dlc.rpf.qvk-install-x-0"},
             {".tmp-1-2-3", ".tmp-1-2-3"},
             {".qvk-journal", ".qvk-journal"},
             {"dlc.rpf.qvk-journal.x", "dlc.rpf.qvk-journal.x"},
             {".hidden", ".hidden"},
         })
        EXPECT_EQ(hidden_names::unhidden(d / c.name), d / c.shown) << c.name;
}

// A path through the shared pack's pending folder is named by the pack
// folder's.
TEST(HiddenNames, ThePendingFolderIsNamedByThePackFolder) {
    files::TempDir dir;
    const fs::path shared = dir.path() / "out" / "Quiverkit";
    EXPECT_EQ(hidden_names::message_unhidden(
                  files::path_text(merge::PackLayout(shared).pending() / "dlc.rpf")),
              files::path_text(shared / "dlc.rpf"));
}

// Messages name pack folders as the user knows them, wherever the work
// names stand in the text and whatever the separator; other text stays.
TEST(HiddenNames, PackWorkNamesInMessagesAreUnhidden) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/o/.p.qvk-new-12-3/dlc.rpf: no room", "/o/p/dlc.rpf: no room"},
        {"C:\\o\\.p.qvk-old-1-2\\x and /a/.q.r.qvk-new-4-5", "C:\\o\\p\\x and /a/q.r"},
        // The shortest name before the mark; the rest stays as it is.
        {"/.a.qvk-new-1-2.qvk-new-3-4", "/a.qvk-new-3-4"},
        {"'/x/.p.qvk-new-1-2'", "'/x/p'"},
        // Not work names: no separator before, no numbers, a name that a
        // path or a quotation ends, another mark.
        {".p.qvk-new-1-2", ".p.qvk-new-1-2"},
        {"/.p.qvk-new-1-", "/.p.qvk-new-1-"},
        {"/.p.qvk-new-x-2", "/.p.qvk-new-x-2"},
        {"/.p/q.qvk-new-1-2", "/.p/q.qvk-new-1-2"},
        {"/.p'q.qvk-new-1-2", "/.p'q.qvk-new-1-2"},
        {"/..qvk-new-1-2", "/..qvk-new-1-2"},
        {"/.p.qvk-install-1-2", "/.p.qvk-install-1-2"},
        {"/.p.qvk-new-1-2", "/p"},
        // The shared pack's pending folder, between two separators only.
        {"/o/Quiverkit/.pending/dlc.rpf", "/o/Quiverkit/dlc.rpf"},
        {"C:\\Quiverkit\\.pending\\dlc.rpf", "C:\\Quiverkit\\dlc.rpf"},
        {"/.pending/.pending/x", "/.pending/x"},
        {"/o/.pending", "/o/.pending"},
        {"/o/.pendings/x", "/o/.pendings/x"},
        {"/o/.p.qvk-new-1-2/.pending/x", "/o/p/x"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(hidden_names::message_unhidden(in), out) << in;
}

// A path through the shared pack's work entries is known again as the pack
// folder, and one in a restore's folders as the same path in the staged
// pack; names that only look like them stay.
TEST(HiddenNames, SharedPackWorkEntriesAreKnownAsThePack) {
    struct Case {
        const char* path;
        const char* shown;
    };
    for (const Case& c : std::vector<Case>{
             {"o/Quiverkit/_src/.incoming/x.ydr", "o/Quiverkit"},
             {"o/Quiverkit/_src/.incoming/.x.ydr.tmp-1-2-3", "o/Quiverkit"},
             {"o/Quiverkit/_src/.replaced/x.ydr", "o/Quiverkit"},
             {"o/Quiverkit/_src/.commit", "o/Quiverkit"},
             {"o/Quiverkit/_src/..commit.tmp-1-2-3", "o/Quiverkit"},
             {"o/.Quiverkit-restore/dlc.rpf", "o/Quiverkit/dlc.rpf"},
             {"o/.Quiverkit-restore-2", "o/Quiverkit"},
             {"o/.Quiverkit-old-13/_src/_pack.json", "o/Quiverkit/_src/_pack.json"},
             {"o/.Quiverkit-restore/_src/.incoming/x.ydr", "o/Quiverkit"},
             // Not work entries: elsewhere, without a pack folder, near names.
             {"o/Quiverkit/_src/assets/x.ydr", "o/Quiverkit/_src/assets/x.ydr"},
             {"o/Quiverkit/.incoming/x.ydr", "o/Quiverkit/.incoming/x.ydr"},
             {"_src/.incoming/x.ydr", "_src/.incoming/x.ydr"},
             {"o/Quiverkit/_src/.incomings/x", "o/Quiverkit/_src/.incomings/x"},
             {"o/Quiverkit/_src/.commit2", "o/Quiverkit/_src/.commit2"},
             {".Quiverkit-restore/dlc.rpf", ".Quiverkit-restore/dlc.rpf"},
             {"o/.Quiverkit-older/dlc.rpf", "o/.Quiverkit-older/dlc.rpf"},
             {"o/.Quiverkit-old-/dlc.rpf", "o/.Quiverkit-old-/dlc.rpf"},
             {"o/.Quiverkit-restore-2x", "o/.Quiverkit-restore-2x"},
         })
        EXPECT_EQ(hidden_names::unhidden(files::path_from_text(c.path)),
                  files::path_from_text(c.shown))
            << c.path;
}

}  // namespace
