// The shared pack's commit journal: the record as it lies on disk, today's
// form and an earlier one, a damaged or hostile journal, and a commit that
// a failure or a kill cuts short at any step, completed or undone by the
// next run.

#include "pack/shared/journal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "archive/rpf.hpp"
#include "pack/shared/shared_pack.hpp"
#include "pack/shared/shared_pack_fixture.hpp"
#include "pack/shared/state_reading.hpp"
#include "pack/shared/stored_record.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"

namespace qvk::merge {
namespace {

using namespace pack_testing;

// Only the pack itself (loading, recovery) and an update's commit, beside
// its journal, write the pack's state: no caller can write it around one.
template <class Pack>
constexpr bool saves_from_outside = requires(Pack& p) {
    p.save();
};
template <class Pack>
constexpr bool loads_from_outside = requires(Pack& p) {
    p.load();
};
template <class Pack>
constexpr bool recovers_from_outside = requires(Pack& p) {
    p.reconstruct_from_rpf("");
};
template <class Pack>
constexpr bool makes_fresh_from_outside = requires {
    Pack::fresh();
};
static_assert(!saves_from_outside<MergedPack> && !loads_from_outside<MergedPack> &&
              !recovers_from_outside<MergedPack> && !makes_fresh_from_outside<MergedPack>);

// A journal as a commit writes it today: CR LF, two blanks a level, no
// line end after the brace.
constexpr std::string_view TODAYS_JOURNAL =
    "{\r\n"
    "  \"state_size\": 1234,\r\n"
    "  \"state_digest\": \"0123456789abcdef\",\r\n"
    "  \"archive\": true,\r\n"
    "  \"incoming\": [\r\n"
    "    \"w_pi_a_qk.ydr\",\r\n"
    "    \"common_qk.ytd\"\r\n"
    "  ],\r\n"
    "  \"aside\": [\r\n"
    "    \"W_PI_A_QK.ydr\"\r\n"
    "  ]\r\n"
    "}";

// A journal's fields, to compare in one go.
struct Read {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> state;
    std::string state_sha1;
    bool archive = false;
    std::vector<std::string> incoming;
    std::vector<std::string> aside;
    bool operator==(const Read&) const = default;
};
Read read_of(const CommitJournal& j) {
    Read r{std::nullopt, j.state_sha1, j.archive, j.incoming, j.aside};
    if (j.state) r.state.emplace(j.state->size, j.state->digest);
    return r;
}
void PrintTo(const Read& r, std::ostream* os) {
    *os << (r.state ? std::to_string(r.state->first) + "/" + std::to_string(r.state->second)
                    : std::string("no state"))
        << " sha1 '" << r.state_sha1 << "' archive " << r.archive << " incoming "
        << r.incoming.size() << " aside " << r.aside.size();
}

TEST(CommitJournalRecord, EncodesAndDecodesTodaysBytes) {
    CommitJournal j;
    j.state = StateMark{1234, 0x0123456789abcdefULL};
    j.archive = true;
    j.incoming = {"w_pi_a_qk.ydr", "common_qk.ytd"};
    j.aside = {"W_PI_A_QK.ydr"};
    EXPECT_EQ(to_string(j.encode()), TODAYS_JOURNAL);
    EXPECT_EQ(read_of(CommitJournal::decode_from(as_bytes(TODAYS_JOURNAL))), read_of(j));

    // One that names no state and moves nothing.
    const CommitJournal none;
    EXPECT_EQ(to_string(none.encode()),
              "{\r\n  \"archive\": false,\r\n  \"incoming\": [],\r\n  \"aside\": []\r\n}");
    EXPECT_EQ(read_of(CommitJournal::decode_from(none.encode())), Read{});
}

// An earlier version named the state by the SHA-1 of its bytes.
TEST(CommitJournalRecord, DecodesTheEarlierShaOneForm) {
    const std::string sha1 = hex_digest(to_bytes("state"));
    const std::string earlier = "{\r\n  \"state\": \"" + sha1 +
                                "\",\r\n  \"archive\": false,\r\n  \"incoming\": [\r\n"
                                "    \"a.ydr\"\r\n  ],\r\n  \"aside\": []\r\n}";
    EXPECT_EQ(read_of(CommitJournal::decode_from(as_bytes(earlier))),
              (Read{std::nullopt, sha1, false, {"a.ydr"}, {}}));
}

// A journal from a stranger, damaged or cut off, is read safely: what
// cannot be read names no state (its commit is undone), a member of the
// wrong kind reads as empty, a name that would reach out of the pool is
// dropped.
TEST(CommitJournalRecord, ADamagedOrHostileJournalIsReadSafely) {
    const std::string digest = R"("state_digest": "0123456789abcdef")";
    const struct {
        const char* what;
        std::string bytes;
        Read read;
    } cases[] = {
        {"empty", "", {}},
        {"cut off", std::string(TODAYS_JOURNAL.substr(0, 60)), {}},
        {"byte-order mark", "\xEF\xBB\xBF" + std::string(TODAYS_JOURNAL), {}},
        {"not UTF-8",
         R"({"state_size": 1, )" + digest + R"(, "incoming": [")" + "\xFF" + R"(.ydr"]})",
         {}},
        {"not an object", R"(["state_size", 1])", {}},
        {"a bare text", R"("archive")", {}},
        {"nested too deep", std::string(100000, '['), {}},
        {"members of the wrong kind",
         R"({"state_size": "1", "state_digest": 5, "archive": "yes", "incoming": "a.ydr",)"
         R"( "aside": {"b.ydr": 1}})",
         {}},
        {"a size below zero", R"({"state_size": -1, )" + digest + "}", {}},
        {"a size past 64 bits", R"({"state_size": 18446744073709551616, )" + digest + "}", {}},
        {"a digest in capitals", R"({"state_size": 1, "state_digest": "0123456789ABCDEF"})", {}},
        {"a digest too long", R"({"state_size": 1, "state_digest": "0123456789abcdef0"})", {}},
        {"a digest that is no number",
         R"({"state_size": 1, "state_digest": "0123456789abcdeg"})",
         {}},
        {"names that reach out of the pool",
         R"({"incoming": ["../up.ydr", "a/b.ydr", "a\\b.ydr", "c:d.ydr", "", ".", "..", 7, null,)"
         R"( "ok.ydr"], "aside": ["..", "kept.ytd"]})",
         {std::nullopt, "", false, {"ok.ydr"}, {"kept.ytd"}}},
        {"line ends of one kind",
         R"({"state_size": 7,)"
         "\n  " +
             digest + "\n}",
         {std::make_pair(std::uint64_t{7}, std::uint64_t{0x0123456789abcdefULL}),
          "",
          false,
          {},
          {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CommitJournal j;
        ASSERT_NO_THROW(j = CommitJournal::decode_from(as_bytes(c.bytes)));
        EXPECT_EQ(read_of(j), c.read);
    }
}

// Every entry under `root` with its bytes, folders included, but the
// record of stored bytes: it holds the times of the files it describes.
std::map<std::string, std::string> pack_folder(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).generic_string();
        if (rel == "Quiverkit/_src/_stored.txt") continue;
        out[rel] = e.is_regular_file() ? to_string(files::read_file(e.path())) : "<folder>";
    }
    return out;
}

// The pool names a state lists that pack as resources, each once.
std::vector<std::string> listed_resources(const PackState& state) {
    std::vector<std::string> out;
    for (const auto& [suffix, weapon] : state.weapons.value)
        for (const auto& name : weapon.value.assets.value)
            if (rpf::is_resource_name(name) && std::find(out.begin(), out.end(), name) == out.end())
                out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

// A commit's journal names the state it saves: the next run finishes the
// commit only when the state file is that one, whichever form the journal
// has (its length and 64-bit digest, or an earlier version's SHA-1), and
// undoes it otherwise, as it does when the journal cannot be read.
TEST_F(Fixture, ACommitJournalIsTrustedOnlyForTheStateItNames) {
    {
        MergedPack p(out, logger);
        add_a(p);
        p.build();
    }
    const Bytes state = files::read_file(state_file());
    const std::string size = std::to_string(state.size());
    const std::string other = std::to_string(state.size() + 1);
    const std::string key = text_key(state);
    std::string wrong_key = key;
    wrong_key[0] = wrong_key[0] == '0' ? '1' : '0';
    const struct {
        std::string members;
        bool saved;
    } cases[] = {
        {R"("state_size": )" + size + R"(, "state_digest": ")" + key + "\"", true},
        {R"("state_size": )" + other + R"(, "state_digest": ")" + key + "\"", false},
        {R"("state_size": )" + size + R"(, "state_digest": ")" + wrong_key + "\"", false},
        {R"("state_size": )" + size + R"(, "state_digest": ")" + key.substr(1) + "\"", false},
        {R"("state": ")" + hex_digest(state) + "\"", true},
        {R"("state": ")" + hex_digest(to_bytes("other")) + "\"", false},
        {R"("state_size": -1, "state": ")" + hex_digest(state) + "\"", true},
        {"", false},
        {"\"state\": \"\xFF\"", false},
    };
    const fs::path journal = out / "Quiverkit" / "_src" / ".commit";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        files::write_text_file(journal, "{" + c.members + (c.members.empty() ? "" : ", ") +
                                            R"("archive": false, "incoming": [], "aside": []})");
        lines.clear();
        MergedPack p(out, logger);
        const bool undone = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("Undid the change") != std::string::npos;
        });
        EXPECT_EQ(undone, !c.saved);
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_EQ(files::read_file(state_file()), state);
    }
}

// A state file's record read by an earlier step of the same build is taken
// in place of the file only when it is of that file and no unfinished
// change was there to settle: settling may change the file.
TEST_F(Fixture, AStateReadBeforeIsTakenOnlyWhenNothingWasSettled) {
    {
        MergedPack p(out, logger);
        add_a(p);
    }
    // The record as it read before Gun B joined: taken, it shows one weapon.
    const PackState before = read_state_file(state_file());
    {
        MergedPack p(out, logger);
        add_b(p);
    }
    const fs::path journal = out / "Quiverkit" / "_src" / ".commit";
    const struct {
        const char* what;
        fs::path file;
        bool journal;
        std::size_t weapons;
    } cases[] = {
        {"of this file", state_file(), false, 1},
        {"of another file", dir.path() / "other.json", false, 2},
        {"with a change to settle", state_file(), true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.journal)
            files::write_text_file(
                journal, R"({"state": "00", "archive": false, "incoming": [], "aside": []})");
        MergedPack p(out, logger, StateRead{c.file, before});
        EXPECT_EQ(weapon_count(p.data()), c.weapons);
        EXPECT_FALSE(fs::exists(journal));
    }
}

// What a commit is, step by step: Gun A added again with fewer files and a
// new model, into a pack that also holds Gun B.
struct CommitSteps : Fixture {
    void lay_out_pack() {
        fs::remove_all(out);
        put(input / "w_pi_a.ydr", rsc7(body(1)));
        MergedPack p(out, logger);
        add_a(p);
        add_b(p);
        p.build();
        put(input / "w_pi_a.ydr", rsc7(body(9)));
    }
    PackUpdate update(MergedPack& p) {
        return PackUpdate(p, "qk_aaaaaa", "Gun A", metas_of("A2"), labels_of("A2", "x"), input,
                          {{"w_pi_a.ydr", "w_pi_a_qk.ydr"}, {"common.ytd", "common_qk.ytd"}});
    }
    void add_again() {
        MergedPack p(out, logger);
        PackUpdate u = update(p);
        u.build();
        u.commit();
    }
    // The pack as it lies builds, and ships exactly the resources its
    // state lists.
    void expect_whole() {
        MergedPack p(out, logger);
        ASSERT_NO_THROW(p.build());
        const fs::path dlc = out / "Quiverkit" / "dlc.rpf";
        EXPECT_TRUE(rpf::verify_rpf_resources(dlc).empty());
        EXPECT_EQ(names_of(packed_assets(dlc)), listed_resources(p.data()));
    }
    std::map<std::string, std::string> clean() {
        lay_out_pack();
        add_again();
        return pack_folder(out);
    }
    // What the file layer did during one commit, in order: onto a pack
    // laid out anew, or the first add of all.
    struct IoEvent {
        files::IoStep step;
        fs::path path, to;
    };
    std::vector<IoEvent> traced_commit(bool first_add) {
        lay_out_pack();
        if (first_add) fs::remove_all(out);
        std::vector<IoEvent> events;
        MergedPack p(out, logger);
        PackUpdate u = update(p);
        u.build();
        files::test_seam.io = [&events](files::IoStep step, const fs::path& from,
                                        const fs::path& to) {
            events.push_back({step, from, to});
        };
        u.commit();
        files::test_seam.io = nullptr;
        return events;
    }
};

// The hook that stands for a kill or a failure at the n-th change the
// file layer makes while it is armed.
std::size_t step_to_stop = 0;
std::size_t steps_seen = 0;
bool kill_there = false;
void arm(std::size_t n, bool kill) {
    step_to_stop = n;
    steps_seen = 0;
    kill_there = kill;
    files::test_seam.io = [](files::IoStep step, const fs::path& p, const fs::path&) {
        if (step == files::IoStep::flush_folder || step == files::IoStep::flush_file) {
            if (!kill_there) return;  // a flush that fails reports nothing
        }
        if (++steps_seen != step_to_stop) return;
        if (kill_there) ::_exit(0);
        throw FileSystemError(files::path_text(p) + ": injected failure");
    };
}
void disarm() { files::test_seam.io = nullptr; }

// A failure at each change of the commit (a rename, a write, an unlink of
// a pool file no weapon lists any more): the pack is as before, or whole
// with the new weapon, and never ships a pool file no weapon lists; the
// next add gives exactly the pack of one clean add.
TEST_F(CommitSteps, AFailureAtAnyStepIsUndoneOrHarmless) {
    const auto want = clean();
    for (std::size_t n = 1;; ++n) {
        SCOPED_TRACE("failure at change " + std::to_string(n));
        lay_out_pack();
        const auto before = pack_folder(out);
        bool reached = true, failed = false, left = false;
        {
            MergedPack p(out, logger);
            PackUpdate u = update(p);
            u.build();
            arm(n, false);
            try {
                u.commit();
            } catch (const FileSystemError&) {
                failed = true;
                left = u.left_for_next();
            }
            reached = steps_seen >= n;
            disarm();
        }
        if (!reached) break;
        if (failed && !left) {
            EXPECT_EQ(pack_folder(out), before);
        }
        expect_whole();
        add_again();
        EXPECT_EQ(pack_folder(out), want);
        ASSERT_LT(n, 200u) << "the commit never ends";
    }
}

#ifndef _WIN32
// A kill at each step of the commit (a forked child ends at the n-th
// change or flush the file layer makes): the next run finishes or undoes
// the commit, so the pack as it then lies is whole, and the next add gives
// exactly the pack of one clean add.
TEST_F(CommitSteps, AKillAtAnyStepIsFinishedOrUndoneByTheNextRun) {
    const auto want = clean();
    for (std::size_t n = 1;; ++n) {
        SCOPED_TRACE("kill at step " + std::to_string(n));
        lay_out_pack();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                MergedPack p(out, [](const std::string&) {});
                PackUpdate u = update(p);
                u.build();
                arm(n, true);
                u.commit();
            } catch (...) {
                ::_exit(4);
            }
            ::_exit(3);  // the commit ended before the n-th step
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 3) break;
        ASSERT_EQ(WEXITSTATUS(status), 0);
        expect_whole();
        add_again();
        EXPECT_EQ(pack_folder(out), want);
        ASSERT_LT(n, 400u) << "the commit never ends";
    }
}
#endif

// What reaches the disk before what: every rename into a folder, and
// every folder made, is flushed before the next rename into another
// folder and before the commit returns (the success line relies on it),
// and a file's data before its rename. The stored-bytes record is a hint
// and stays unflushed.
TEST_F(CommitSteps, EachRenameIsDurableBeforeTheStepThatReliesOnIt) {
    using Event = IoEvent;
    for (const bool first_add : {true, false}) {
        SCOPED_TRACE(first_add ? "first add" : "add again");
        const std::vector<Event> events = traced_commit(first_add);
        const auto folder_of = [](const Event& e) {
            return (e.step == files::IoStep::rename ? e.to : e.path).parent_path();
        };
        std::size_t renames = 0;
        for (std::size_t i = 0; i < events.size(); ++i) {
            const Event& e = events[i];
            if (e.step != files::IoStep::rename && e.step != files::IoStep::make_folder) continue;
            if (e.step == files::IoStep::rename && e.to.filename() == "_stored.txt") continue;
            ++renames;
            const fs::path folder = folder_of(e);
            bool flushed = false;
            for (std::size_t j = i + 1; j < events.size() && !flushed; ++j) {
                const Event& later = events[j];
                if (later.step == files::IoStep::flush_folder && later.path == folder) {
                    flushed = true;
                } else if (later.step == files::IoStep::rename &&
                           later.to.filename() != "_stored.txt") {
                    ASSERT_EQ(folder_of(later), folder)
                        << files::path_text(later.to) << " renamed before "
                        << files::path_text(folder) << " was flushed";
                }
            }
            EXPECT_TRUE(flushed) << files::path_text(folder) << " never flushed after "
                                 << files::path_text(e.step == files::IoStep::rename ? e.to
                                                                                     : e.path);
            if (e.step != files::IoStep::rename || e.to.filename() == "_stored.txt") continue;
            // A file written here is flushed before it takes its name.
            for (std::size_t j = 0; j < i; ++j) {
                if (events[j].step != files::IoStep::write || events[j].path != e.path) continue;
                bool data_flushed = false;
                for (std::size_t k = j + 1; k < i; ++k)
                    data_flushed |=
                        events[k].step == files::IoStep::flush_file && events[k].path == e.path;
                EXPECT_TRUE(data_flushed) << files::path_text(e.to);
            }
        }
        // The pool's files, the state and the archive were all renamed in.
        EXPECT_GE(renames, 4u);
    }
}

// Under the strictest reading a rename is durable only once both folders
// it touches are flushed: each rename from one folder into another has its
// source folder flushed too, before any step of another kind and before
// the commit returns.
TEST_F(CommitSteps, EachRenameLeavesBothItsFoldersFlushed) {
    for (const bool first_add : {true, false}) {
        SCOPED_TRACE(first_add ? "first add" : "add again");
        const std::vector<IoEvent> events = traced_commit(first_add);
        std::size_t across = 0;
        for (std::size_t i = 0; i < events.size(); ++i) {
            const IoEvent& e = events[i];
            if (e.step != files::IoStep::rename || e.to.filename() == "_stored.txt") continue;
            const fs::path from = e.path.parent_path(), into = e.to.parent_path();
            if (from == into) continue;
            ++across;
            bool flushed = false;
            for (std::size_t j = i + 1; j < events.size() && !flushed; ++j) {
                const IoEvent& later = events[j];
                if (later.step == files::IoStep::flush_folder && later.path == from) {
                    flushed = true;
                } else if (later.step == files::IoStep::rename &&
                           later.to.filename() != "_stored.txt") {
                    ASSERT_TRUE(later.path.parent_path() == from && later.to.parent_path() == into)
                        << files::path_text(later.to) << " renamed before "
                        << files::path_text(from) << " was flushed";
                }
            }
            EXPECT_TRUE(flushed) << files::path_text(from) << " never flushed after "
                                 << files::path_text(e.path) << " left it";
        }
        // The pool's files came from .incoming, the archive from .pending.
        EXPECT_GE(across, 2u);
    }
}

}  // namespace
}  // namespace qvk::merge
