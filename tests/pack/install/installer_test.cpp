#include "pack/install/installer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "archive/rpf.hpp"
#include "common/files.hpp"
#include "common/log_lines.hpp"
#include "pack/hidden_names.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"

namespace qvk::installer {
namespace {

using Lines = test::LogLines;

using test::put;
using test::slurp;

constexpr std::string_view OUR_SETUP =
    "<SSetupData>\r\n  <deviceName>dlc_new</deviceName>\r\n</SSetupData>\r\n";

// A pack archive as the builder makes one: its setup2.xml and a marker that
// tells one build from another.
void put_pack(const fs::path& p, std::string_view marker, std::string_view setup = OUR_SETUP) {
    files::TempDir tree;
    put(tree.path() / "setup2.xml", setup);
    put(tree.path() / "marker.txt", marker);
    files::create_folders(p.parent_path());
    rpf::pack_folder_as_rpf(tree.path(), p);
}

std::string marker_of(const fs::path& archive) {
    return to_string(rpf::read_rpf_inner_file(archive, "marker.txt"));
}

// Every entry of a folder, so that a failed install can be shown to leave
// no stray file behind.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out.push_back(fs::relative(e.path(), dir).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

constexpr const char* ADDED = "    dlclist.xml: added '<Item>dlcpacks:/new/</Item>'.";
constexpr const char* PRESENT =
    "    dlclist.xml: 'dlcpacks:/new/' already present \u2014 skipping.";

// ---- installation ----

class Install : public ::testing::Test {
protected:
    files::TempDir tmp;
    fs::path game = tmp.path() / "game";
    fs::path mods = game / "mods";
    fs::path update_rpf = mods / "update" / "update.rpf";
    fs::path dlclist = update_rpf / "common" / "data" / "dlclist.xml";
    fs::path built = tmp.path() / "built" / "dlc.rpf";
    fs::path dest = mods / "update" / "x64" / "dlcpacks" / "new" / "dlc.rpf";
    Lines log;

    void SetUp() override { put_pack(built, "PACK-ONE"); }

    // update.rpf as an archive holding the given list (and a neighbour).
    void pack_update_rpf(std::string_view list) {
        files::TempDir tree;
        put(tree.path() / "common" / "data" / "dlclist.xml", list);
        put(tree.path() / "common" / "data" / "other.meta", "<other />");
        files::create_folders(update_rpf.parent_path());
        rpf::pack_folder_as_rpf(tree.path(), update_rpf);
    }

    std::vector<std::string> expected_log(const std::vector<std::string>& middle) const {
        std::vector<std::string> out = {"Installing into game: " + files::path_text(game)};
        out.insert(out.end(), middle.begin(), middle.end());
        out.push_back("    dlc.rpf copied -> " + files::path_text(dest));
        out.push_back("Add-On installed. Launch the game and check the weapon in the shop.");
        return out;
    }
};

TEST_F(Install, UnpackedUpdateFolder) {
    put(dlclist,
        "\xEF\xBB\xBF<SMandatoryPacksData>\n  <Paths>\n    <Item>dlcpacks:/mpbeach/</Item>\n"
        "  </Paths>\n</SMandatoryPacksData>\n");
    // Whole seconds: on Windows the standard library sets file times only
    // to the second.
    const fs::file_time_type stamp =
        std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now()) -
        std::chrono::hours(48);
    fs::last_write_time(built, stamp);

    EXPECT_EQ(install_to_game(game, built, "new", log.logger()), dest);
    EXPECT_EQ(log.lines, expected_log({ADDED}));
    EXPECT_EQ(slurp(dlclist),
              "<SMandatoryPacksData>\r\n  <Paths>\r\n    <Item>dlcpacks:/mpbeach/</Item>\r\n"
              "    <Item>dlcpacks:/new/</Item>\r\n  </Paths>\r\n</SMandatoryPacksData>\r\n");
    EXPECT_EQ(marker_of(dest), "PACK-ONE");
    EXPECT_EQ(fs::last_write_time(dest), stamp);
    EXPECT_EQ(listing(dest.parent_path()), std::vector<std::string>{"dlc.rpf"});

    // Again: the list stays, the archive is replaced.
    const std::string list = slurp(dlclist);
    put_pack(built, "PACK-TWO");
    log.lines.clear();
    EXPECT_EQ(install_to_game(game, built, "new", log.logger()), dest);
    EXPECT_EQ(log.lines, expected_log({PRESENT}));
    EXPECT_EQ(slurp(dlclist), list);
    EXPECT_EQ(marker_of(dest), "PACK-TWO");
    EXPECT_EQ(listing(dest.parent_path()), std::vector<std::string>{"dlc.rpf"});
}

TEST_F(Install, LoneCarriageReturnsReadAsLineEnds) {
    put(dlclist, "<Paths>\r  <Item>dlcpacks:/a/</Item>\r\n</Paths>\r");
    install_to_game(game, built, "new", log.logger());
    EXPECT_EQ(slurp(dlclist),
              "<Paths>\r\n  <Item>dlcpacks:/a/</Item>\r\n  <Item>dlcpacks:/new/</Item>\r\n"
              "</Paths>\r\n");
}

TEST_F(Install, PackedUpdateArchive) {
    const std::string list =
        "\xEF\xBB\xBF<SMandatoryPacksData>\r\n  <Paths>\r\n    <Item>dlcpacks:/mpbeach/</Item>\r\n"
        "  </Paths>\r\n</SMandatoryPacksData>\r\n";
    pack_update_rpf(list);
    const std::string expected =
        "<SMandatoryPacksData>\r\n  <Paths>\r\n    <Item>dlcpacks:/mpbeach/</Item>\r\n"
        "    <Item>dlcpacks:/new/</Item>\n  </Paths>\r\n</SMandatoryPacksData>\r\n";
    const std::string rewritten =
        "    dlclist.xml rewritten in update.rpf (" + std::to_string(expected.size()) + " bytes, " +
        std::to_string(rpf::detail::deflate(as_bytes(expected)).size()) + " compressed).";
    const std::string inside =
        "    update.rpf is an archive, editing dlclist.xml inside: " + files::path_text(update_rpf);

    EXPECT_EQ(install_to_game(game, built, "new", log.logger()), dest);
    EXPECT_EQ(log.lines, expected_log({inside, ADDED, rewritten}));
    EXPECT_EQ(to_string(rpf::read_rpf_inner_file(update_rpf, game::DLCLIST_INNER)), expected);
    EXPECT_EQ(to_string(rpf::read_rpf_inner_file(update_rpf, "common/data/other.meta")),
              "<other />");
    EXPECT_EQ(marker_of(dest), "PACK-ONE");

    const std::string archive = slurp(update_rpf);
    log.lines.clear();
    install_to_game(game, built, "new", log.logger());
    EXPECT_EQ(log.lines, expected_log({inside, PRESENT}));
    EXPECT_EQ(slurp(update_rpf), archive);
}

TEST_F(Install, MissingPiecesOfTheGameFolder) {
    auto message_of = [&]() -> std::string {
        log.lines.clear();
        try {
            install_to_game(game, built, "new", log.logger());
        } catch (const NotFoundError& e) {
            return e.what();
        }
        return "no not-found error";
    };
    const std::string installing = "Installing into game: " + files::path_text(game);

    files::create_folders(game);
    EXPECT_EQ(message_of(),
              "'mods' folder not found in the game folder: " + files::path_text(mods) +
                  "\nAdd-On installation is only supported via the mods folder.\n" +
                  std::string(MODS_RECIPE));
    EXPECT_TRUE(log.lines.empty());

    files::create_folders(mods / "update");
    EXPECT_EQ(message_of(),
              "update.rpf not found (neither folder nor archive): " + files::path_text(update_rpf) +
                  "\nCheck the mods/update structure in the game folder.");
    EXPECT_EQ(log.lines, std::vector<std::string>{installing});

    files::create_folders(update_rpf / "common" / "data");
    EXPECT_EQ(message_of(), "dlclist.xml file not found: " + files::path_text(dlclist) +
                                "\nCheck that update.rpf was unpacked into the mods folder.");
    EXPECT_EQ(log.lines, std::vector<std::string>{installing});
    EXPECT_EQ(listing(mods),
              (std::vector<std::string>{"update", "update/update.rpf", "update/update.rpf/common",
                                        "update/update.rpf/common/data"}));
}

// A copy that cannot be made, or an archive that cannot be moved into place,
// leaves the list as it was and no trace in dlcpacks.
TEST_F(Install, FailedCopyLeavesTheListAlone) {
    const std::string list = "<Paths>\n  <Item>dlcpacks:/a/</Item>\n</Paths>\n";
    put(dlclist, list);
    fs::remove(built);
    EXPECT_THROW(install_to_game(game, built, "new", log.logger()), NotFoundError);
    EXPECT_EQ(slurp(dlclist), list);
    EXPECT_FALSE(fs::exists(mods / "update" / "x64"));
    EXPECT_EQ(log.lines.size(), 1u);

    // A list the edit refuses: the staged copy goes again.
    put_pack(built, "PACK-ONE");
    put(dlclist, "<Paths />");
    EXPECT_THROW(install_to_game(game, built, "new", log.logger()), InvalidDataError);
    EXPECT_EQ(slurp(dlclist), "<Paths />");
    EXPECT_FALSE(fs::exists(mods / "update" / "x64"));
}

TEST_F(Install, FailedMoveIntoPlaceUndoesTheListEdit) {
    const std::string list = "<Paths>\n  <Item>dlcpacks:/a/</Item>\n</Paths>\n";
    put(dlclist, list);
    put(dest / "in-the-way", "x");  // a folder stands where the archive goes
    try {
        install_to_game(game, built, "new", log.logger());
        ADD_FAILURE() << "no error";
    } catch (const FileSystemError& e) {
        const std::string m = e.what();
        EXPECT_EQ(m.rfind(files::path_text(dest) + ": ", 0), 0u) << m;
        EXPECT_NE(m.find("\nNothing was installed: the pack's entry was taken out of "
                         "dlclist.xml again."),
                  std::string::npos)
            << m;
    }
    EXPECT_EQ(slurp(dlclist), list);
    EXPECT_EQ(listing(dest.parent_path()),
              (std::vector<std::string>{"dlc.rpf", "dlc.rpf/in-the-way"}));
}

TEST_F(Install, FailedMoveIntoPlaceUndoesTheArchiveEdit) {
    const std::string list = "<Paths>\r\n  <Item>dlcpacks:/a/</Item>\r\n</Paths>\r\n";
    pack_update_rpf(list);
    files::create_folders(dest);
    EXPECT_THROW(install_to_game(game, built, "new", log.logger()), FileSystemError);
    EXPECT_EQ(to_string(rpf::read_rpf_inner_file(update_rpf, game::DLCLIST_INNER)), list);
    EXPECT_EQ(listing(dest.parent_path()), std::vector<std::string>{"dlc.rpf"});
}

// A list inside update.rpf that cannot be rewritten in place (the new list
// no longer fits the entry's sectors, or the archive has no list) fails with
// the archive's own error; the archive and dlcpacks are left as they were.
TEST_F(Install, ArchiveListThatCannotBeRewritten) {
    // Grow a hard-to-compress item one character at a time until the list
    // still fits one sector but would not once the new item is added.
    // Random letters and digits pack to about 0.65 bytes each, so the search
    // starts well short of a sector.
    const auto sector_full_list = [](const std::string& first_items) {
        std::uint32_t seed = 12345;
        std::string pad;
        while (pad.size() < 2000) {
            const bool short_of_a_sector = pad.size() < 600;
            seed = seed * 1103515245u + 12345u;
            pad += "0123456789abcdefghijklmnopqrstuvwxyz"[(seed >> 16) % 36];
            if (short_of_a_sector) continue;
            const std::string head =
                "<Paths>\n" + first_items + "  <Item>dlcpacks:/" + pad + "/</Item>\n";
            const std::string candidate = head + "</Paths>\n";
            const std::string with_new = head + "  <Item>dlcpacks:/new/</Item>\n</Paths>\n";
            if (rpf::detail::deflate(as_bytes(candidate)).size() <= rpf::SECTOR &&
                rpf::detail::deflate(as_bytes(with_new)).size() > rpf::SECTOR)
                return candidate;
        }
        return std::string();
    };
    const std::string unpacked =
        "the whole update.rpf unpacked into a folder (mods/update/update.rpf as a folder holding "
        "all of the archive, common/data/dlclist.xml included).";
    // Every later install of another pack would fail the same way: the
    // second line says what still works.
    const struct {
        const char* what;
        std::string first_items;
        std::string advice;
    } cases[] = {
        {"shared pack not listed", "",
         "The list in update.rpf has no room left: the shared pack 'Quiverkit' needs one line "
         "for all its weapons but is not listed yet, so use " +
             unpacked},
        {"shared pack listed", "  <Item>dlcpacks:/Quiverkit/</Item>\n",
         "The list in update.rpf has no room left: build the weapon into the shared pack "
         "'Quiverkit', which is listed already and needs no new line, or use " +
             unpacked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string list = sector_full_list(c.first_items);
        ASSERT_FALSE(list.empty());
        pack_update_rpf(list);
        const std::string archive = slurp(update_rpf);
        log.lines.clear();

        try {
            install_to_game(game, built, "new", log.logger());
            ADD_FAILURE() << "no error";
        } catch (const InvalidDataError& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find("doesn't fit in the current sector (512) \u2014 a full archive "
                             "repack is required.\n"),
                      std::string::npos)
                << m;
            EXPECT_TRUE(m.ends_with("\n" + c.advice)) << m;
        }
        // The edit was made and announced before the archive refused it.
        EXPECT_EQ(log.lines, (std::vector<std::string>{
                                 "Installing into game: " + files::path_text(game),
                                 "    update.rpf is an archive, editing dlclist.xml inside: " +
                                     files::path_text(update_rpf),
                                 ADDED}));
        EXPECT_EQ(slurp(update_rpf), archive);
        EXPECT_EQ(listing(mods / "update"), std::vector<std::string>{"update.rpf"});
    }

    // An archive without the list.
    files::TempDir tree;
    put(tree.path() / "common" / "data" / "other.meta", "<other />");
    rpf::pack_folder_as_rpf(tree.path(), update_rpf);
    try {
        install_to_game(game, built, "new", log.logger());
        ADD_FAILURE() << "no error";
    } catch (const NotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), std::string(game::DLCLIST_INNER) + " not found in " +
                                             files::path_text(update_rpf));
    }
    EXPECT_EQ(listing(mods / "update"), std::vector<std::string>{"update.rpf"});

    // An encrypted archive (the game's own, copied into mods as it is).
    pack_update_rpf("<Paths>\n</Paths>\n");
    std::string encrypted = slurp(update_rpf);
    encrypted.replace(12, 4, std::string("\xF9\xFF\xFF\x0F", 4));
    put(update_rpf, encrypted);
    try {
        install_to_game(game, built, "new", log.logger());
        ADD_FAILURE() << "no error";
    } catch (const InvalidDataError& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find(" is not OPEN \u2014"), std::string::npos) << m;
        EXPECT_TRUE(
            m.ends_with("\nThe update.rpf in the mods folder is encrypted and cannot be "
                        "edited here.\n" +
                        std::string(MODS_RECIPE)))
            << m;
    }
    EXPECT_EQ(slurp(update_rpf), encrypted);
    EXPECT_EQ(listing(mods / "update"), std::vector<std::string>{"update.rpf"});
}

TEST_F(Install, PackNameMustBePlain) {
    put(dlclist, "<Paths>\n</Paths>\n");
    const std::string before = slurp(dlclist);
    for (const char* name : {"", ".", "..", "../../../evil", "a/b", "a\\b", "c:"}) {
        SCOPED_TRACE(name);
        log.lines.clear();
        EXPECT_THROW(install_to_game(game, built, name, log.logger()), InvalidDataError);
        EXPECT_TRUE(log.lines.empty());
    }
    EXPECT_EQ(slurp(dlclist), before);
    EXPECT_FALSE(fs::exists(mods / "update" / "x64"));
    // Refused before the game folder is even looked at.
    EXPECT_THROW(install_to_game(tmp.path() / "nowhere", built, "..", log.logger()),
                 InvalidDataError);
}

TEST_F(Install, InvalidUtf8ListIsAValueError) {
    put(dlclist, "<Paths>\n  <Item>\xff</Item>\n</Paths>\n");
    EXPECT_THROW(install_to_game(game, built, "new", log.logger()), InvalidDataError);
    EXPECT_FALSE(fs::exists(mods / "update" / "x64"));
}

TEST_F(Install, PackNameMustNotBreakTheList) {
    put(dlclist, "<Paths>\n</Paths>\n");
    for (const char* name : {"a<b", "a>b", "a&b", "a\"b", "it's"}) {
        SCOPED_TRACE(name);
        log.lines.clear();
        try {
            install_to_game(game, built, name, log.logger());
            ADD_FAILURE() << "no error";
        } catch (const InvalidDataError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(
                          "Pack name is not a plain pack name: '" + std::string(name) + "'", 0),
                      0u)
                << e.what();
        }
        EXPECT_TRUE(log.lines.empty());
    }
    EXPECT_EQ(slurp(dlclist), "<Paths>\n</Paths>\n");
    EXPECT_FALSE(fs::exists(mods / "update" / "x64"));
}

// What already lies at dlcpacks/new/dlc.rpf: only an archive of ours (the
// same setup2.xml as the one being installed) is replaced; with anything
// else the list, the archive and the folder stay exactly as they were.
TEST_F(Install, AnotherAddonsArchiveIsNeverOverwritten) {
    struct Case {
        const char* what;
        std::function<void()> make;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"our own older build", [&] { put_pack(dest, "PACK-ZERO"); }, true},
        {"another add-on's pack",
         [&] {
             put_pack(dest, "THEIRS",
                      "<SSetupData><deviceName>dlc_theirs</deviceName></SSetupData>");
         },
         false},
        {"an archive without setup2.xml",
         [&] {
             files::TempDir tree;
             put(tree.path() / "content.xml", "<x />");
             files::create_folders(dest.parent_path());
             rpf::pack_folder_as_rpf(tree.path(), dest);
         },
         false},
        {"a file that is no archive", [&] { put(dest, "not an archive"); }, false},
    };
    const std::string list = "<Paths>\n  <Item>dlcpacks:/a/</Item>\n</Paths>\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(mods);
        put(dlclist, list);
        c.make();
        const std::string before = slurp(dest);
        const std::vector<std::string> entries = listing(mods);
        if (c.replaced) {
            install_to_game(game, built, "new", log.logger());
            EXPECT_EQ(marker_of(dest), "PACK-ONE");
            EXPECT_EQ(listing(dest.parent_path()), std::vector<std::string>{"dlc.rpf"});
            continue;
        }
        try {
            install_to_game(game, built, "new", log.logger());
            ADD_FAILURE() << "no error";
        } catch (const InvalidDataError& e) {
            const std::string m = e.what();
            EXPECT_EQ(m.rfind(files::path_text(dest.parent_path()) + ": ", 0), 0u) << m;
            EXPECT_TRUE(m.ends_with("\nChoose another weapon name.")) << m;
        }
        EXPECT_EQ(slurp(dest), before);
        EXPECT_EQ(slurp(dlclist), list);
        EXPECT_EQ(listing(mods), entries);
    }
}

// What a copy into the pack folder cut short by a kill leaves (the hidden
// file the copy is written through) goes with the next install into that
// folder; names that only look alike are the user's and stay.
TEST_F(Install, ACutShortCopyIsClearedByTheNextInstall) {
    put(dlclist, "<Paths>\n  <Item>dlcpacks:/a/</Item>\n</Paths>\n");
    const fs::path dest_dir = dest.parent_path();
    const std::string leftover = "..dlc.rpf.qvk-install-3141592653-7.tmp-4242-123456-0";
    const std::vector<std::string> kept = {
        "..dlc.rpf.qvk-install-3141592653-7.tmp-4242-123456",
        "..dlc.rpf.qvk-install-3141592653-7.tmp-4242-123456-0.bak",
        ".dlc.rpf.qvk-install-3141592653-7.tmp-4242-123456-0",
        "..notes.txt.qvk-install-1-2.tmp-1-2-3",
        "..dlc.rpf.qvk-instal-1-2.tmp-1-2-3",
        "dlc.rpf.tmp-1-2-3",
    };
    put(dest_dir / leftover, std::string(4096, 'x'));
    for (const std::string& name : kept) put(dest_dir / name, "mine");

    install_to_game(game, built, "new", log.logger());
    std::vector<std::string> expected = kept;
    expected.push_back("dlc.rpf");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing(dest_dir), expected);
    for (const std::string& name : kept) EXPECT_EQ(slurp(dest_dir / name), "mine") << name;
    EXPECT_EQ(marker_of(dest), "PACK-ONE");
}

// ---- durability ----

// What the file layer did, in order, with the progress lines among it: a
// power loss keeps what was flushed, so every entry the success line stands
// on must have been flushed before it.
struct IoEvent {
    std::string op;
    std::string path;  // the log line for op "log"
};
std::vector<IoEvent>* recorded_io = nullptr;
void record_io(files::IoStep step, const fs::path& p, const fs::path& to) {
    using files::IoStep;
    switch (step) {
        case IoStep::write: recorded_io->push_back({"write", files::path_text(p)}); break;
        case IoStep::flush_file: recorded_io->push_back({"flush", files::path_text(p)}); break;
        case IoStep::rename: recorded_io->push_back({"rename", files::path_text(to)}); break;
        case IoStep::remove: recorded_io->push_back({"remove", files::path_text(p)}); break;
        case IoStep::make_folder:
            recorded_io->push_back({"create_folders", files::path_text(p)});
            break;
        case IoStep::flush_folder:
            recorded_io->push_back({"flush_folder", files::path_text(p)});
            break;
    }
}

class RecordedIo {
public:
    explicit RecordedIo(std::vector<IoEvent>& into) {
        recorded_io = &into;
        files::test_seam.io = record_io;
    }
    ~RecordedIo() {
        files::test_seam.io = nullptr;
        recorded_io = nullptr;
    }
    RecordedIo(const RecordedIo&) = delete;
    RecordedIo& operator=(const RecordedIo&) = delete;
};

// The index of the first event at or after `from` with this op and path.
std::ptrdiff_t find_io(const std::vector<IoEvent>& events, std::string_view op,
                       const fs::path& path, std::ptrdiff_t from = 0) {
    const std::string want = files::path_text(path);
    for (auto i = static_cast<std::size_t>(std::max<std::ptrdiff_t>(from, 0)); i < events.size();
         ++i)
        if (events[i].op == op && events[i].path == want) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

TEST_F(Install, EveryEntryIsFlushedBeforeTheInstallIsReported) {
    const std::string done = "Add-On installed. Launch the game and check the weapon in the shop.";
    const fs::path dest_dir = dest.parent_path();
    for (const bool archive : {false, true}) {
        for (const bool again : {false, true}) {
            SCOPED_TRACE(std::string(archive ? "archive" : "folder") + (again ? ", again" : ""));
            if (!again) {
                fs::remove_all(mods);
                const std::string list = "<Paths>\n  <Item>dlcpacks:/a/</Item>\n</Paths>\n";
                if (archive)
                    pack_update_rpf(list);
                else
                    put(dlclist, list);
            }
            std::vector<IoEvent> events;
            {
                const RecordedIo recording(events);
                install_to_game(game, built, "new", [&](const std::string& line) {
                    events.push_back({"log", line});
                });
            }
            std::ptrdiff_t reported = -1;
            for (std::size_t i = 0; i < events.size(); ++i)
                if (events[i].op == "log" && events[i].path == done)
                    reported = static_cast<std::ptrdiff_t>(i);
            ASSERT_GE(reported, 0);

            // The archive's final rename into the pack folder, then that
            // folder's entries, then the success line.
            const std::ptrdiff_t placed = find_io(events, "rename", dest);
            ASSERT_GE(placed, 0);
            const std::ptrdiff_t flushed = find_io(events, "flush_folder", dest_dir, placed);
            EXPECT_GE(flushed, 0);
            EXPECT_LT(flushed, reported);

            // A folder made for the pack has its entry flushed in its parent
            // before the archive is placed in it.
            if (!again) {
                const std::ptrdiff_t made = find_io(events, "create_folders", dest_dir);
                ASSERT_GE(made, 0);
                for (const fs::path& folder :
                     {dest_dir, dest_dir.parent_path(), dest_dir.parent_path().parent_path()}) {
                    SCOPED_TRACE(files::path_text(folder));
                    const std::ptrdiff_t entry =
                        find_io(events, "flush_folder", folder.parent_path(), made);
                    EXPECT_GE(entry, 0);
                    EXPECT_LT(entry, placed);
                }
            }
            // Nothing reaches the list or the pack folder after the report.
            for (std::size_t i = static_cast<std::size_t>(reported) + 1; i < events.size(); ++i)
                ADD_FAILURE() << events[i].op << " " << events[i].path << " after the report";
            EXPECT_EQ(marker_of(dest), "PACK-ONE");
        }
    }
}

// A list on disk that cannot be replaced says nothing of an item added: the
// progress line follows the write.
TEST_F(Install, AListThatCannotBeReplacedIsNotReportedAdded) {
    const std::string list = "<Paths>\n  <Item>dlcpacks:/a/</Item>\n</Paths>\n";
    put(dlclist, list);
    files::test_seam.io = [&](files::IoStep step, const fs::path&, const fs::path& to) {
        if (step == files::IoStep::rename && to == dlclist)
            throw FileSystemError(files::path_text(dlclist) + ": Permission denied",
                                  ErrorFacts(dlclist, Cause::held));
    };
    EXPECT_THROW(install_to_game(game, built, "new", log.logger()), FileSystemError);
    files::test_seam.io = nullptr;
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"Installing into game: " + files::path_text(game)});
    EXPECT_EQ(slurp(dlclist), list);
    EXPECT_EQ(listing(dlclist.parent_path()), std::vector<std::string>{"dlclist.xml"});
    EXPECT_FALSE(fs::exists(mods / "update" / "x64"));
}

#ifndef _WIN32

// Every file below `dir` with its bytes, hidden ones included.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).generic_string();
        out[rel] = e.is_regular_file() ? slurp(e.path()) : "<folder>";
    }
    return out;
}

using detail::InstallStage;
// None: the kill comes while the archive is copied, its copy written whole
// but not yet renamed to the copy's own name.
std::optional<InstallStage> stop_stage;
void end_process(InstallStage stage) {
    if (stage == stop_stage) ::_exit(0);
}
void end_process_mid_copy(files::IoStep step, const fs::path&, const fs::path& to) {
    if (step == files::IoStep::rename && is_install_copy(files::last_component(to))) ::_exit(0);
}

// A kill during or after any step of an install, then one more install of
// the same pack: the game folder ends exactly as after one clean install,
// with no hidden copy left, whether update.rpf is a folder or an archive
// and whether an older build of the pack was installed before.
TEST_F(Install, KilledInstallIsRepairedByTheNext) {
    const std::string list = "<Paths>\r\n  <Item>dlcpacks:/a/</Item>\r\n</Paths>\r\n";
    const auto make_game = [&](bool archive, bool older) {
        fs::remove_all(game);
        files::create_folders(mods);
        if (archive)
            pack_update_rpf(list);
        else
            put(dlclist, list);
        if (older) {
            const fs::path older_rpf = tmp.path() / "older" / "dlc.rpf";
            put_pack(older_rpf, "PACK-ZERO");
            install_to_game(game, older_rpf, "new", log.logger());
        }
    };
    for (const bool archive : {false, true}) {
        for (const bool older : {false, true}) {
            make_game(archive, older);
            install_to_game(game, built, "new", log.logger());
            const auto clean = snapshot(game);
            for (const std::optional<InstallStage> stage :
                 {std::optional<InstallStage>(), std::optional(InstallStage::leftovers_removed),
                  std::optional(InstallStage::folders_made),
                  std::optional(InstallStage::copy_staged),
                  std::optional(InstallStage::list_edited),
                  std::optional(InstallStage::archive_placed)}) {
                SCOPED_TRACE(std::string(archive ? "archive" : "folder") +
                             (older ? ", over an older build" : "") + ", stage " +
                             (stage ? std::to_string(static_cast<int>(*stage)) : "mid-copy"));
                make_game(archive, older);
                // What a kill while the list file was being written leaves.
                if (!archive) put(dlclist.parent_path() / ".dlclist.xml.tmp-1-2-3", "<Pa");
                stop_stage = stage;
                const pid_t child = ::fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    files::test_seam.stop = detail::on_install_stage(end_process);
                    if (!stage) files::test_seam.io = end_process_mid_copy;
                    try {
                        install_to_game(game, built, "new", [](const std::string&) {});
                    } catch (...) {
                    }
                    ::_exit(3);  // the stop was never reached
                }
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                ASSERT_TRUE(WIFEXITED(status));
                ASSERT_EQ(WEXITSTATUS(status), 0);
                if (!stage) {
                    const std::vector<std::string> cut = listing(dest.parent_path());
                    EXPECT_TRUE(std::any_of(cut.begin(), cut.end(), [](const std::string& n) {
                        return n.starts_with("..dlc.rpf.");
                    }));
                }
                install_to_game(game, built, "new", log.logger());
                EXPECT_EQ(snapshot(game), clean);
            }
        }
    }
}

// A program that begins to close once the list is edited waits for the
// install to place its archive: the list never names a pack whose copy the
// install then removes. (The gate stays shut for the rest of a process, so
// the install runs in a child.)
void close_once_listed(InstallStage stage) {
    if (stage != InstallStage::list_edited) return;
    std::thread(hold_game_file_steps).detach();
    // Until the closing program turns later steps away.
    for (;;) {
        try {
            const GameFilesStep probe;
        } catch (const RuntimeError&) {
            return;
        }
        std::this_thread::yield();
    }
}

TEST_F(Install, AProgramClosingMidInstallWaitsForTheArchive) {
    put(dlclist, "<Paths>\r\n</Paths>\r\n");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        files::test_seam.stop = detail::on_install_stage(close_once_listed);
        try {
            install_to_game(game, built, "new", [](const std::string&) {});
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(slurp(dlclist).find("dlcpacks:/new/"), std::string::npos);
    EXPECT_TRUE(files::is_file(installed_pack_path(game, "new")));
}

#endif

// The installer's copy on its way into a game is known again by the
// recogniser beside its maker, and as the file it becomes.
TEST(InstallCopyNames, AreKnownByTheirRecogniser) {
    files::TempDir dir;
    const fs::path dest = dir.path() / "p" / "dlc.rpf";
    const fs::path copy = install_copy_path(dest);
    EXPECT_NE(copy, install_copy_path(dest));
    EXPECT_EQ(copy.parent_path(), dest.parent_path());
    EXPECT_TRUE(is_install_copy(files::last_component(copy)));
    EXPECT_EQ(hidden_names::unhidden(copy), dest);
    EXPECT_FALSE(is_install_copy("dlc.rpf"));
    EXPECT_FALSE(is_install_copy("dlc.rpf.qvk-install-1-2"));
}

}  // namespace
}  // namespace qvk::installer
