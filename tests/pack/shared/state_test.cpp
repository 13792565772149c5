// The shared pack's state record: what it reads, and that writing it back
// changes no byte of what this program did not change.

#include "pack/shared/state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pack/shared/state_reading.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace qvk::merge {
namespace {

// States as someone else's tool, an older build or a hand edit may leave
// them: every one is written back exactly as it came, on both layouts.
TEST(PackState, WritesBackEverythingItDoesNotKnowInPlace) {
    const std::vector<std::string> states = {
        // Members this program does not know, at every level, before,
        // between and after the ones it knows.
        R"({"version": 2, "device": "d", "note": {"a": [1, 2.5, null]}, "changeset": "c",
            "shared": {"loadouts.meta": "<x/>", "extra.meta": "y"},
            "weapons": {"qk_a": {"origin": "tool", "name": "A", "labels": {"L": "l"},
                                 "assets": ["a.ydr"], "files": [{"sub": "ai", "x": true,
                                 "name": "w.meta", "ftype": "T", "persistent": false,
                                 "content": "<\u00e9/>\n", "y": [] }], "z": {}}},
            "trailer": "t"})",
        // Known members in another order, or missing.
        R"({"weapons": {"qk_a": {"files": [{"content": "c", "persistent": true, "ftype": "T",
            "name": "n", "sub": "data"}], "name": "A"}}, "changeset": "c"})",
        // Values of kinds a step would refuse, kept for that step to refuse.
        R"({"device": 1, "changeset": null, "shared": "", "weapons": {"qk_a": 5,
            "qk_b": {"name": 7, "labels": {"L": 1}, "assets": ["a", 2], "files": {}},
            "qk_c": {"labels": [], "assets": "x", "files": [{"sub": "ai"}, 3]}}})",
        R"({"shared": {"loadouts.meta": 1, "n": null}, "weapons": []})",
        R"({"shared": null, "weapons": {"qk_a": {"assets": null, "labels": null}}})",
        R"({"shared": [], "weapons": {}})",
        R"([1, {"weapons": {}}])",
        R"("text")",
        R"({})",
    };
    for (const auto& text : states) {
        SCOPED_TRACE(text);
        const json::Json j = json::parse(text);
        const PackState s = parse_state(j);
        EXPECT_EQ(state_text(s), json::dump_indented(j));
        // The file's own line ends, with the texts' line breaks escaped.
        EXPECT_EQ(state_file_text(s), text::to_crlf(json::dump_indented(j)));
        EXPECT_EQ(state_one_line(s), json::dump_one_line(j));
        EXPECT_EQ(to_json(s), j);
        // And again from what was written.
        EXPECT_EQ(parse_state(to_json(s)), s);
    }
}

// The state file read straight from its bytes gives the record the general
// way gives, whether the file is as this program writes it or not, and
// fails alike.
TEST(PackState, ReadingTheFileGivesWhatParsingItGives) {
    PackState written = fresh_state("dlcWeapon_addon", "DLC_QUIVERKIT");
    written.shared.value.append_unique("loadouts.meta", "<a>\n\t\"x\" \\ \x01</a>");
    written.shared.value.append_unique("dlctext.meta", "");
    for (const char* suffix : {"qk_a", "qk_b"}) {
        Field<WeaponEntry> w;
        w.value.name.value = std::string("Gun \xC3\xA9 ") + suffix;
        w.value.labels.value.append_unique("WT_A", "Fusil \xE2\x80\x94 \xF0\x9F\x94\xAB");
        w.value.assets.value = {"w_pi_a.ydr", "w_pi_a+hi.ytd"};
        FileEntry f;
        f.sub = "ai";
        f.name = std::string("weapon_") + suffix + ".meta";
        f.ftype = "WEAPONINFO_FILE";
        f.persistent = true;
        // Longer than any block the reader takes at once, escapes across
        // every boundary.
        std::string content;
        for (int i = 0; i < 300; ++i)
            content += "\t\t<Item a=\"" + std::to_string(i) + "\">/</Item>\n";
        f.content = content;
        w.value.files.value = {f, f};
        written.weapons.value.append_unique(suffix, w);
    }
    const std::string file = state_file_text(written);
    const std::vector<std::string> texts = {
        file,
        state_text(written),
        state_one_line(written),
        state_file_text(fresh_state("d", "c")),
        // Escapes this program never writes, and white space it never puts.
        R"({ "device" : "d\/\u00e9\u0041", "changeset": "c", "shared": {},
             "weapons": {"qk_a": {"name": "A", "labels": {}, "assets": [], "files": [] } } } )",
        // Not as this program writes it: the general way reads these.
        R"({"device": "d", "changeset": "c", "shared": {}, "weapons": {}, "x": 1})",
        R"({"changeset": "c", "device": "d", "shared": {}, "weapons": {}})",
        R"({"device": "d", "changeset": "c", "shared": [], "weapons": {}})",
        R"({"device": "d", "changeset": "c", "shared": {"a": "1", "a": "2"}, "weapons": {}})",
        R"({"device": "d", "changeset": "c", "shared": {}, "weapons": {"q": {"name": "A",
            "labels": {}, "assets": [], "files": [{"sub": "ai", "name": "n", "ftype": "t",
            "persistent": 1, "content": ""}]}}})",
        R"({"device": "d", "changeset": "c", "shared": {}, "weapons": {"q": {}, "q": {"name":
            "A", "labels": {}, "assets": [], "files": []}}})",
        R"({"device": "\ud83d\udd2b", "changeset": "c", "shared": {}, "weapons": {}})",
        R"([])",
    };
    // Each kind of escape, a byte beyond ASCII and a fault at every place
    // of the blocks a reader may take at once (and a long string, past any
    // room it lays out first).
    const auto with_device = [](const std::string& device) {
        return R"({"device": ")" + device + R"(", "changeset": "c", "shared": {}, "weapons": {}})";
    };
    // And in a meta text, which is read another way (the blanks after it
    // leave room for the blocks to run to its end).
    const auto with_content = [](const std::string& content) {
        return R"({"device": "d", "changeset": "c", "shared": {}, "weapons": {"q": {"name": "A",
            "labels": {}, "assets": [], "files": [{"sub": "ai", "name": "n", "ftype": "t",
            "persistent": false, "content": ")" +
               content + R"("}]}}})" + std::string(40, ' ');
    };
    std::vector<std::string> placed = texts, contents;
    std::vector<std::string> faults = {std::string("{\"device\": \"d\""),
                                       std::string("\xEF\xBB\xBF{}"),
                                       std::string("{\"device\": \"\xC3\"}"),
                                       std::string("{\"device\": \"a\nb\"}"), std::string("{} x")};
    for (std::size_t at = 0; at <= 40; ++at) {
        const std::string before(at, 'a'), after(40 - at, 'b');
        for (const char* piece : {"\\n", "\\\"", "\\\\", "\\/", "\\u00e9", "\\u0041\\t", "\xC3\xA9",
                                  "\\\"\\\"", "\\b\\f\\r", "\\\\\\\"", "\\u001f", "\\u001F", ""}) {
            placed.push_back(with_device(before + piece + after));
            contents.push_back(before + piece + after);
            placed.push_back(with_content(contents.back()));
        }
        for (const char* piece : {"\\x", "\x01", "\xC3", "\\\x01"}) {
            faults.push_back(with_device(before + piece + after));
            faults.push_back(with_content(before + piece + after));
        }
        faults.push_back(R"({"device": ")" + before + "\\u00");
        faults.push_back(R"({"device": ")" + before + "\\");
    }
    std::string long_text;
    for (int i = 0; i < 2000; ++i) long_text += "x\\\"" + std::to_string(i) + "\\n";
    placed.push_back(with_device(long_text));
    contents.push_back(long_text);
    placed.push_back(with_content(long_text));
    for (const std::string& text : placed) {
        SCOPED_TRACE(text);
        const PackState read = read_state(text, "f");
        const PackState parsed = parse_state(json::parse(text::from_crlf(text), "f"));
        EXPECT_EQ(read, parsed);
        EXPECT_EQ(state_file_text(read), state_file_text(parsed));
    }
    // A meta text escaped as this program escapes is kept as it was read.
    for (const std::string& content : contents) {
        SCOPED_TRACE(content);
        const PackState read = read_state(with_content(content), "f");
        const MetaText& kept = read.weapons.value.at("q").value.files.value.at(0).content;
        const bool as_written = json::quote(kept.text()) == "\"" + content + "\"";
        ASSERT_EQ(kept.escaped() != nullptr, as_written);
        if (as_written) {
            EXPECT_EQ(*kept.escaped(), content);
        }
    }
    // Faults fail as the general way fails them.
    for (const std::string& text : faults) {
        SCOPED_TRACE(text);
        std::string expected, got;
        try {
            parse_state(json::parse(text::from_crlf(text), "f"));
        } catch (const Error& e) {
            expected = e.what();
        }
        try {
            read_state(text, "f");
        } catch (const Error& e) {
            got = e.what();
        }
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(got, expected);
    }
}

TEST(PackState, AFreshStateRoundTrips) {
    const PackState fresh = fresh_state("dlcWeapon_addon", "DLC_QUIVERKIT");
    const std::string text = state_text(fresh);
    EXPECT_EQ(text,
              "{\n  \"device\": \"dlcWeapon_addon\",\n  \"changeset\": \"DLC_QUIVERKIT\",\n"
              "  \"shared\": {},\n  \"weapons\": {}\n}");
    EXPECT_EQ(state_one_line(fresh),
              R"({"device": "dlcWeapon_addon", "changeset": "DLC_QUIVERKIT", "shared": {}, )"
              R"("weapons": {}})");
    const PackState again = parse_state(json::parse(text));
    EXPECT_EQ(again, fresh);
    EXPECT_FALSE(again.layout.members);
    EXPECT_TRUE(lacks_shared(again));
    EXPECT_EQ(weapon_count(again), 0u);
}

// The state an archive embeds is read one way by every step that reads
// it: as this program writes it or as any JSON object, and no other value.
TEST(PackState, AnEmbeddedStateIsReadOneWay) {
    const PackState fresh = fresh_state("dlcWeapon_addon", "DLC_QUIVERKIT");
    for (const std::string& text : {state_one_line(fresh), state_text(fresh, "\r\n")}) {
        SCOPED_TRACE(text);
        const std::optional<PackState> read = read_embedded_state(text);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, fresh);
    }
    for (const char* text : {"[1]", "\"text\"", "null"}) EXPECT_FALSE(read_embedded_state(text));
    EXPECT_THROW((void)read_embedded_state("{\"device\": "), Error);
}

// What the steps read of a state, and the problems they raise, are found
// in one reading.
TEST(PackState, ReadsWhatTheStepsUse) {
    const PackState s = parse_state(json::parse(
        R"({"device": "d", "shared": {"dlctext.meta": "t", "n": 1},
            "weapons": {"qk_a": {"name": "A", "labels": {"L": "l"}, "assets": ["a", 2, "b"],
                                 "files": [{"sub": "ai", "name": "w.meta", "ftype": "T",
                                            "persistent": true, "content": "c", "k": 0}]},
                        "qk_b": [], "qk_c": {"name": 3}}})"));
    EXPECT_FALSE(s.problem);
    EXPECT_EQ(s.device.value, "d");
    EXPECT_EQ(s.changeset.problem.message(), "the shared pack's state has no key \"changeset\"");
    EXPECT_EQ(s.changeset.problem.kind(), Problem::Kind::missing_key);
    // A shared member of another kind that is no shared file harms nothing.
    EXPECT_FALSE(s.shared.problem);
    EXPECT_EQ(*s.shared.value.get("dlctext.meta"), "t");
    EXPECT_FALSE(lacks_shared(s));
    ASSERT_EQ(weapon_count(s), 3u);

    const Field<WeaponEntry>& a = s.weapons.value.at("qk_a");
    // The names among other things still count as listed.
    EXPECT_EQ(a.value.assets.value, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(a.value.assets.problem.message(), "weapon 'qk_a': an asset name is not a text");
    ASSERT_EQ(a.value.files.value.size(), 1u);
    const FileEntry& f = a.value.files.value[0];
    EXPECT_EQ(f.sub + f.name + f.ftype + f.content.text(), "aiw.metaTc");
    EXPECT_TRUE(f.persistent);
    EXPECT_EQ(*display_name(a), "A");

    EXPECT_EQ(s.weapons.value.at("qk_b").problem.message(), "weapon 'qk_b' is not a JSON object");
    EXPECT_EQ(display_name(s.weapons.value.at("qk_b")), nullptr);
    EXPECT_EQ(display_name(s.weapons.value.at("qk_c")), nullptr);
    EXPECT_EQ(s.weapons.value.at("qk_c").value.files.problem.message(),
              "weapon 'qk_c' has no key \"files\"");

    EXPECT_EQ(weapon_count(parse_state(json::parse(R"({"weapons": [1, 2, 3]})"))), 3u);
    for (const char* blank : {R"({})", R"({"shared": null})", R"({"shared": []})",
                              R"({"shared": ""})", R"({"shared": {}})"})
        EXPECT_TRUE(lacks_shared(parse_state(json::parse(blank)))) << blank;
    for (const char* held : {R"({"shared": {"n": 1}})", R"({"shared": 0})", R"({"shared": [0]})"})
        EXPECT_FALSE(lacks_shared(parse_state(json::parse(held)))) << held;
}

// A step that needs a member whole reads it in one call, which raises the
// member's problem (or the state's, for a state that is no object) as the
// error of its kind.
TEST(PackState, CheckedReadRaisesTheRecordedProblem) {
    const PackState s = parse_state(json::parse(
        R"({"device": "d", "changeset": 1, "weapons": {"qk_a": {"assets": [2]}, "qk_b": []}})"));
    EXPECT_EQ(s.checked().device.checked(), "d");
    EXPECT_THROW(s.checked().changeset.checked(), InvalidDataError);
    const Weapons& weapons = s.checked().weapons.checked();
    EXPECT_THROW(weapons.at("qk_a").checked().files.checked(), MissingKeyError);
    EXPECT_THROW(weapons.at("qk_a").checked().assets.checked(), InvalidDataError);
    EXPECT_THROW(weapons.at("qk_b").checked(), InvalidDataError);
    EXPECT_THROW(parse_state(json::parse("[]")).checked(), InvalidDataError);
}

// Shared files taken into a state that had none go where the member was,
// or last, and come out again as they were.
TEST(PackState, SharedFilesSetAndRestored) {
    for (const char* text : {R"({"shared": null, "weapons": {}, "x": 1})",
                             R"({"weapons": {}, "x": 1})", R"({"device": "d", "changeset": "c",
                             "shared": {}, "weapons": {}})"}) {
        SCOPED_TRACE(text);
        PackState s = parse_state(json::parse(text));
        const PackState before = s;
        Texts texts;
        texts.set("loadouts.meta", "<l/>");
        Field<Texts> earlier = set_shared(s, texts);
        json::Json want = json::parse(text);
        want["shared"] = {{"loadouts.meta", "<l/>"}};
        EXPECT_EQ(state_text(s), json::dump_indented(want));
        restore_shared(s, std::move(earlier));
        EXPECT_EQ(s, before);
    }
}

// The one-line copy made from the state file's text is the one the state
// gives, whatever its texts hold (commas, blanks, escaped line breaks) and
// whatever it keeps of members unknown or empty.
TEST(PackState, OneLineFromTheFileTextIsTheOneLineState) {
    PackState full = fresh_state("d, \"e\"", "c");
    full.shared.value.append_unique("loadouts.meta", "<a>\r\n  , x,\n\t</a>, ");
    Field<WeaponEntry> w;
    w.value.name.value = "A, B";
    w.value.labels.value.append_unique("L", ",\n ,");
    w.value.assets.value = {"a.ydr", "b, c.ydr"};
    FileEntry f;
    f.sub = "ai";
    f.name = "w.meta";
    f.ftype = "T";
    f.content = "<x>\n  ,\n</x>\n";
    w.value.files.value = {f, f};
    full.weapons.value.append_unique("qk_a", w);
    full.weapons.value.append_unique("qk_b", Field<WeaponEntry>{});
    const std::vector<PackState> states = {
        fresh_state("d", "c"),
        full,
        parse_state(json::parse(R"({"x": [[], {}, [1, [2, {"y": ", "}]]], "device": "d",
            "shared": [], "weapons": {"q": {"files": [], "n": {"a": {}}}}})")),
        parse_state(json::parse(R"([1, [], {"a": [true, null]}])")),
        parse_state(json::parse(R"("a, b")")),
    };
    for (const PackState& s : states) {
        SCOPED_TRACE(state_one_line(s));
        EXPECT_EQ(one_line_of_file_text(state_file_text(s)), state_one_line(s));
    }
}

// A state read from its file is written back as the general way writes
// it: texts escaped otherwise than this program escapes are escaped anew,
// and a text changed since the read is written as it now is.
TEST(PackState, WritesWhatItReadAsParsingItGives) {
    const auto file_with = [](const std::string& content) {
        return "{\r\n  \"device\": \"d\",\r\n  \"changeset\": \"c\",\r\n  \"shared\": {},"
               "\r\n  \"weapons\": {\r\n    \"q\": {\r\n      \"name\": \"A\",\r\n      "
               "\"labels\": {},\r\n      \"assets\": [],\r\n      \"files\": [\r\n        {"
               "\"sub\": \"ai\", \"name\": \"n\", \"ftype\": \"t\", \"persistent\": "
               "false, \"content\": \"" +
               content + "\"}\r\n      ]\r\n    }\r\n  }\r\n}";
    };
    const std::vector<std::string> contents = {
        R"(<a b=\"1\">\n\t\\\r\b\f\u0001\u001f</a>)",  // as this program writes
        R"(a\/b)",
        R"(\u0041)",
        R"(\u000a)",
        R"(\u001F)",
        R"(\u00e9)",
        "\xC3\xA9",
        std::string(40, 'x') + R"(\/)" + std::string(40, 'y'),
    };
    for (const std::string& content : contents) {
        const std::string text = file_with(content);
        SCOPED_TRACE(text);
        PackState read = read_state(text, "f");
        PackState parsed = parse_state(json::parse(text::from_crlf(text), "f"));
        EXPECT_EQ(state_file_text(read), state_file_text(parsed));
        // Changed after the read, to a text of the same length and to
        // another: written as it now is.
        FileEntry& r = read.weapons.value.at("q").value.files.value.at(0);
        FileEntry& p = parsed.weapons.value.at("q").value.files.value.at(0);
        for (const std::string& now :
             {std::string(r.content.text().size(), 'z'), r.content.text() + "\n"}) {
            r.content = p.content = now;
            EXPECT_EQ(state_file_text(read), state_file_text(parsed));
        }
    }
}

}  // namespace
}  // namespace qvk::merge
