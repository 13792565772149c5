/*
 * Tests for dlclist_with_entry, which takes the text of dlclist.xml and a pack name. It returns
 * the text with a new `<Item>dlcpacks:/name/</Item>` line, or nullopt when a live item already
 * names that pack. The table checks several things: items hidden inside comments, CDATA and
 * processing instructions, including ones left open; matching that ignores letter case and reads
 * backslashes as slashes; names matched literally; insertion before the first `</Paths>`; and
 * indentation copied from the lines around it. Every call must log exactly one line, and text with
 * no closing tag is refused with an error and no log.
 */
#include "pack/install/list_edit.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_lines.hpp"
#include "util/error.hpp"

namespace qvk::installer {
namespace {

using Lines = test::LogLines;

struct EditCase {
    // Label handed to SCOPED_TRACE, so a failing row names itself.
    const char* what;
    // The whole dlclist.xml text passed in, line ends and all.
    std::string text;
    // The bare pack name, which the function wraps as "dlcpacks:/name/"; for "a.b+c" the entry is
    // "dlcpacks:/a.b+c/".
    std::string dlc_name;
    // When set, it holds the complete edited file, not just the added line, so the placement,
    // indentation and line ends are all checked.
    std::optional<std::string> expected;  // none: listed already
};

// One pass over the table, checking both the returned text and the single log line for each row.
TEST(DlclistWithEntry, Table) {
    const std::vector<EditCase> cases = {
        {"listed already", "<Paths>\n  <Item>dlcpacks:/new/</Item>\n</Paths>\n", "new",
         std::nullopt},
        {"white space and line breaks inside the item",
         "<Paths>\n  <Item>\n     dlcpacks:/new/\n  </Item>\n</Paths>\n", "new", std::nullopt},
        {"Unicode white space inside the item",
         "<Paths><Item>\u3000\u00a0dlcpacks:/new/\u2028</Item></Paths>", "new", std::nullopt},
        {"listed only inside a comment: a live line is added, the comment stays",
         "<Paths>\n  <!-- <Item>dlcpacks:/new/</Item> -->\n</Paths>\n", "new",
         "<Paths>\n  <!-- <Item>dlcpacks:/new/</Item> -->\n  <Item>dlcpacks:/new/</Item>\n"
         "</Paths>\n"},
        {"inside a comment that spans lines, beside a live item",
         "<Paths>\n  <Item>dlcpacks:/a/</Item>\n  <!--\n  <Item>dlcpacks:/new/</Item>\n  "
         "-->\n</Paths>",
         "new",
         "<Paths>\n  <Item>dlcpacks:/a/</Item>\n  <!--\n  <Item>dlcpacks:/new/</Item>\n  "
         "-->\n  <Item>dlcpacks:/new/</Item>\n</Paths>"},
        {"a comment left open hides the rest",
         "<Paths>\n</Paths>\n<!-- <Item>dlcpacks:/new/</Item>", "new",
         "<Paths>\n  <Item>dlcpacks:/new/</Item>\n</Paths>\n<!-- <Item>dlcpacks:/new/</Item>"},
        {"a closing tag inside a comment is not the list's end",
         "<Paths>\n  <Item>dlcpacks:/a/</Item>\n  <!-- </Paths> -->\n</Paths>", "new",
         "<Paths>\n  <Item>dlcpacks:/a/</Item>\n  <!-- </Paths> -->\n  "
         "<Item>dlcpacks:/new/</Item>\n</Paths>"},
        {"listed only inside a CDATA section: a live line is added",
         "<Paths>\n  <![CDATA[<Item>dlcpacks:/new/</Item>]]>\n</Paths>\n", "new",
         "<Paths>\n  <![CDATA[<Item>dlcpacks:/new/</Item>]]>\n  <Item>dlcpacks:/new/</Item>\n"
         "</Paths>\n"},
        {"listed only inside a processing instruction",
         "<Paths>\n  <?off <Item>dlcpacks:/new/</Item> ?>\n</Paths>\n", "new",
         "<Paths>\n  <?off <Item>dlcpacks:/new/</Item> ?>\n  <Item>dlcpacks:/new/</Item>\n"
         "</Paths>\n"},
        {"a CDATA section left open hides the rest",
         "<Paths>\n</Paths>\n<![CDATA[ <Item>dlcpacks:/new/</Item>", "new",
         "<Paths>\n  <Item>dlcpacks:/new/</Item>\n</Paths>\n<![CDATA[ <Item>dlcpacks:/new/</Item>"},
        {"closing tags inside CDATA and an instruction are not the list's end",
         "<Paths>\n  <Item>dlcpacks:/a/</Item>\n  <![CDATA[ </Paths> ]]><? </Paths> ?>\n</Paths>",
         "new",
         "<Paths>\n  <Item>dlcpacks:/a/</Item>\n  <![CDATA[ </Paths> ]]><? </Paths> ?>\n  "
         "<Item>dlcpacks:/new/</Item>\n</Paths>"},
        {"a comment's opening inside CDATA hides nothing",
         "<Paths><![CDATA[<!--]]><Item>dlcpacks:/new/</Item></Paths>", "new", std::nullopt},
        {"an item's text given as CDATA is that text",
         "<Paths><Item><![CDATA[dlcpacks:/new/]]></Item></Paths>", "new", std::nullopt},
        {"after the XML declaration",
         "<?xml version=\"1.0\"?>\n<Paths>\n  <Item>dlcpacks:/new/</Item>\n</Paths>", "new",
         std::nullopt},
        {"a live item after a comment counts",
         "<Paths><!-- old --><Item>dlcpacks:/new/</Item></Paths>", "new", std::nullopt},
        {"listed, no closing tag at all", "<Item>dlcpacks:/new/</Item>", "new", std::nullopt},
        {"another letter case is the same pack",
         "<Paths>\n    <Item>DLCPACKS:/NeW/</Item>\n  </Paths>\n", "new", std::nullopt},
        {"backslashes are slashes", "<Paths>\n  <Item>dlcpacks:\\New\\</Item>\n</Paths>\n", "new",
         std::nullopt},
        {"letter case aside, another name is another pack",
         "<Paths>\n    <Item>dlcpacks:/news/</Item>\n  </Paths>\n", "new",
         "<Paths>\n    <Item>dlcpacks:/news/</Item>\n    <Item>dlcpacks:/new/</Item>\n  "
         "</Paths>\n"},
        {"metacharacters match literally",
         "<Paths>\n  <Item>dlcpacks:/aXbbc/</Item>\n  <Item>dlcpacks:/a.bbc/</Item>\n</Paths>",
         "a.b+c",
         "<Paths>\n  <Item>dlcpacks:/aXbbc/</Item>\n  <Item>dlcpacks:/a.bbc/</Item>\n  "
         "<Item>dlcpacks:/a.b+c/</Item>\n</Paths>"},
        {"metacharacters listed", "<Paths>\n  <Item>dlcpacks:/a.b+c/</Item>\n</Paths>", "a.b+c",
         std::nullopt},
        {"item goes before the first of two closing tags",
         "<Paths>\n  <Item>dlcpacks:/a/</Item>\n</Paths>\n<Paths>\n</Paths>\n", "new",
         "<Paths>\n  <Item>dlcpacks:/a/</Item>\n  <Item>dlcpacks:/new/</Item>\n</Paths>\n"
         "<Paths>\n</Paths>\n"},
        {"tab indentation", "<Paths>\n\t\t<Item>dlcpacks:/a/</Item>\n\t</Paths>", "new",
         "<Paths>\n\t\t<Item>dlcpacks:/a/</Item>\n\t\t<Item>dlcpacks:/new/</Item>\n\t</Paths>"},
        {"no item line: closing indentation and two blanks", "<Paths>\n\t</Paths>", "new",
         "<Paths>\n\t  <Item>dlcpacks:/new/</Item>\n\t</Paths>"},
        {"an item on the first line gives no indentation",
         "<Item>dlcpacks:/a/</Item>\n <Paths></Paths>", "new",
         "<Item>dlcpacks:/a/</Item>\n <Paths>  <Item>dlcpacks:/new/</Item>\n</Paths>"},
        {"closing tag on an item's line", "<Paths>\n  <Item>dlcpacks:/a/</Item></Paths>\n", "new",
         "<Paths>\n  <Item>dlcpacks:/a/</Item>  <Item>dlcpacks:/new/</Item>\n</Paths>\n"},
        {"CR LF line ends are kept, the new line ends with LF",
         "<Paths>\r\n    <Item>dlcpacks:/a/</Item>\r\n  </Paths>\r\n", "new",
         "<Paths>\r\n    <Item>dlcpacks:/a/</Item>\r\n    <Item>dlcpacks:/new/</Item>\n  "
         "</Paths>\r\n"},
    };
    // The rows are independent: each call gets its own text and a fresh log.
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture per row, so the one-line check below sees only this call's output.
        Lines log;
        // Comparing optionals checks two things at once: whether an edit happened, and the exact
        // text when it did.
        EXPECT_EQ(dlclist_with_entry(c.text, c.dlc_name, log.logger()), c.expected);
        // Built the same way the function builds it, so the log line can be predicted from the
        // name alone.
        const std::string entry = "dlcpacks:/" + c.dlc_name + "/";
        // The wording depends only on whether the row expects an edit: an edit gives "added
        // '<Item>…</Item>'", nullopt gives "already present — skipping".
        const std::string line =
            c.expected ? "    dlclist.xml: added '<Item>" + entry + "</Item>'."
                       : "    dlclist.xml: '" + entry + "' already present \u2014 skipping.";
        // Exactly one line is allowed, so any extra warning about comments, CDATA or odd line ends
        // fails the row.
        EXPECT_EQ(log.lines, std::vector<std::string>{line});
    }
}

// Text with no literal `</Paths>` cannot be edited and must throw instead of returning.
TEST(DlclistWithEntry, NoClosingTagIsRefused) {
    // Three cases: a self-closing `<Paths />`, a closing tag in lower case (the match is
    // case-sensitive for the tag), and empty text.
    for (const char* text : {"<Paths />", "<Paths>\n  <Item>dlcpacks:/a/</Item>\n</paths>", ""}) {
        SCOPED_TRACE(text);
        Lines log;
        try {
            (void)dlclist_with_entry(text, "new", log.logger());
            // Reached only when the call returned normally. An exception of another type is not
            // caught here and fails the test through gtest.
            ADD_FAILURE() << "no error";
        } catch (const InvalidDataError& e) {
            // The message is fixed text and does not depend on the input.
            EXPECT_STREQ(e.what(),
                         "Could not find the <Paths></Paths> section in dlclist.xml \u2014 the "
                         "file doesn't look like dlclist.xml.");
        }
        // Refusal happens before any logging, so nothing reaches the log even though the call
        // failed.
        EXPECT_TRUE(log.lines.empty());
    }
}

}  // namespace
}  // namespace qvk::installer
