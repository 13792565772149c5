#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/xml.hpp"

using namespace qvk;
using xml::Element;
namespace fs = std::filesystem;

namespace {

// Shaped like the game's weapon files: declaration, CR LF line ends, tab and
// blank indentation, comments, empty elements in both spellings, an entity in
// text, attributes in a set order, single quotes, and a tail after the last
// child of each level.
const std::string kDoc = text::to_crlf(
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- weapons -->\n"
    "<CWeaponInfoBlob>\n"
    "\t<Infos>\n"
    "\t\t<Item>\n"
    "\t\t\t<Infos>\n"
    "\t\t\t\t<Item type=\"CWeaponInfo\">\n"
    "\t\t\t\t\t<Name>WEAPON_PISTOL</Name>\n"
    "\t\t\t\t\t<Model>w_pi_pistol</Model>\n"
    "\t\t\t\t\t<Audio></Audio>\n"
    "\t\t\t\t\t<Fx/>\n"
    "\t\t\t\t\t<!-- the damage -->\n"
    "\t\t\t\t\t<Damage value=\"26.000000\" />\n"
    "\t\t\t\t\t<Desc>Guns &amp; Roses &lt;3 &#x263A; &gt; \"q\" 'a'</Desc>\n"
    "\t\t\t\t\t<AmmoInfo ref='AMMO_PISTOL' z=\"1\" a=\"2\" />\n"
    "\t\t\t\t\t<AttachPoints>\n"
    "\t\t\t\t\t\t<Item>\n"
    "\t\t\t\t\t\t\t<AttachBone>WAPClip</AttachBone>\n"
    "\t\t\t\t\t\t\t<Components>\n"
    "\t\t\t\t\t\t\t\t<Item>\n"
    "\t\t\t\t\t\t\t\t\t<Name>COMPONENT_PISTOL_CLIP_01</Name>\n"
    "\t\t\t\t\t\t\t\t\t<Default value=\"true\" />\n"
    "\t\t\t\t\t\t\t\t</Item>\n"
    "\t\t\t\t\t\t\t</Components>\n"
    "\t\t\t\t\t\t</Item>\n"
    "\t\t\t\t\t</AttachPoints>\n"
    "\t\t\t\t</Item>\n"
    "\t\t\t\t<Item type=\"CAmmoInfo\"><Name>X</Name></Item>\n"
    "\t\t\t</Infos>\n"
    "\t\t</Item>\n"
    "\t</Infos>\n"
    "</CWeaponInfoBlob>\n");

// The weapon block as serialisation must give it back: LF only, the comment
// gone with the text around it joined, empty elements in the short form,
// single quotes turned into double ones, references resolved and only & < >
// escaped again, and the tail after the block.
const std::string kWeaponRaw =
    "<Item type=\"CWeaponInfo\">\n"
    "\t\t\t\t\t<Name>WEAPON_PISTOL</Name>\n"
    "\t\t\t\t\t<Model>w_pi_pistol</Model>\n"
    "\t\t\t\t\t<Audio />\n"
    "\t\t\t\t\t<Fx />\n"
    "\t\t\t\t\t\n"
    "\t\t\t\t\t<Damage value=\"26.000000\" />\n"
    "\t\t\t\t\t<Desc>Guns &amp; Roses &lt;3 \xE2\x98\xBA &gt; \"q\" 'a'</Desc>\n"
    "\t\t\t\t\t<AmmoInfo ref=\"AMMO_PISTOL\" z=\"1\" a=\"2\" />\n"
    "\t\t\t\t\t<AttachPoints>\n"
    "\t\t\t\t\t\t<Item>\n"
    "\t\t\t\t\t\t\t<AttachBone>WAPClip</AttachBone>\n"
    "\t\t\t\t\t\t\t<Components>\n"
    "\t\t\t\t\t\t\t\t<Item>\n"
    "\t\t\t\t\t\t\t\t\t<Name>COMPONENT_PISTOL_CLIP_01</Name>\n"
    "\t\t\t\t\t\t\t\t\t<Default value=\"true\" />\n"
    "\t\t\t\t\t\t\t\t</Item>\n"
    "\t\t\t\t\t\t\t</Components>\n"
    "\t\t\t\t\t\t</Item>\n"
    "\t\t\t\t\t</AttachPoints>\n"
    "\t\t\t\t</Item>";

const Element& weapon_of(const Element& root) {
    for (const Element* item : root.iter("Item"))
        if (item->get("type") == "CWeaponInfo") return *item;
    throw std::logic_error("no weapon");
}

}  // namespace

TEST(Xml, ParsesRealShapedDocument) {
    const Element root = xml::parse(kDoc, "weapons.meta");
    EXPECT_EQ(root.tag, "CWeaponInfoBlob");
    EXPECT_EQ(root.text, "\n\t");
    EXPECT_FALSE(root.tail.has_value());  // the line end after the root is not kept
    const Element& w = weapon_of(root);
    EXPECT_EQ(w.attrib.size(), 1u);
    EXPECT_EQ(w.tail, "\n\t\t\t\t");
    EXPECT_EQ(w.find("Name")->text, "WEAPON_PISTOL");
    // No character data is none, whichever way the empty element is written.
    EXPECT_EQ(w.find("Audio")->text, std::nullopt);
    EXPECT_EQ(w.find("Fx")->text, std::nullopt);
    EXPECT_EQ(w.find("Desc")->text, "Guns & Roses <3 \xE2\x98\xBA > \"q\" 'a'");
    // The comment is dropped and the white space around it joins.
    EXPECT_EQ(w.find("Fx")->tail, "\n\t\t\t\t\t\n\t\t\t\t\t");
    const Element* ammo = w.find("AmmoInfo");
    ASSERT_NE(ammo, nullptr);
    using Attr = std::pair<std::string, std::string>;
    EXPECT_EQ(ammo->attrib, (std::vector<Attr>{{"ref", "AMMO_PISTOL"}, {"z", "1"}, {"a", "2"}}));
    EXPECT_EQ(ammo->get("ref"), "AMMO_PISTOL");
    EXPECT_EQ(ammo->get("missing"), std::nullopt);
    // The last child's tail runs up to the parent's end tag.
    EXPECT_EQ(w.find("AttachPoints")->tail, "\n\t\t\t\t");
}

TEST(Xml, SerialisesBlockExactly) {
    const Element root = xml::parse(kDoc);
    const Element& w = weapon_of(root);
    EXPECT_EQ(xml::serialise(w), kWeaponRaw);
    EXPECT_EQ(xml::serialise_with_tail(w), kWeaponRaw + "\n\t\t\t\t");
    // A stored block parses back to the same text (white space after it ignored).
    const Element again = xml::parse(xml::serialise_with_tail(w));
    EXPECT_EQ(xml::serialise(again), kWeaponRaw);
    EXPECT_FALSE(again.tail.has_value());
}

TEST(Xml, WholeDocumentRoundTrip) {
    const std::string doc = "<A x=\"1\">\n  <B>t</B>tail-b\n  <C/>\n  <D>d<E/>e-tail</D>\n</A>";
    EXPECT_EQ(xml::serialise(xml::parse(doc)),
              "<A x=\"1\">\n  <B>t</B>tail-b\n  <C />\n  <D>d<E />e-tail</D>\n</A>");
}

TEST(Xml, StoredBlockWithWhiteSpaceAround) {
    const Element e =
        xml::parse("\n  <Item type=\"CWeaponComponentInfo\">\n\t<Name>X</Name>\n</Item>\n\t\t");
    EXPECT_EQ(e.get("type"), "CWeaponComponentInfo");
    EXPECT_FALSE(e.tail.has_value());
    EXPECT_EQ(xml::serialise(e), "<Item type=\"CWeaponComponentInfo\">\n\t<Name>X</Name>\n</Item>");
    EXPECT_EQ(xml::serialise_with_tail(e), xml::serialise(e));
}

TEST(Xml, SpecialCharactersSurviveARoundTrip) {
    Element e("Tag\xC3\xA9");
    e.set("a", "x & y < z > \"q\" 'p'\r\n\t\xE2\x80\x94");
    e.text = "1 < 2 && 3 > 2 \"ok\"\r";
    const std::string s = xml::serialise(e);
    EXPECT_EQ(
        s,
        "<Tag\xC3\xA9 a=\"x &amp; y &lt; z &gt; &quot;q&quot; 'p'&#13;&#10;&#09;\xE2\x80\x94\">"
        "1 &lt; 2 &amp;&amp; 3 &gt; 2 \"ok\"\r</Tag\xC3\xA9>");
    const Element back = xml::parse(s);
    EXPECT_EQ(back.get("a"), e.get("a"));
    // A CR in text is written raw and, being a line end, reads back as LF.
    EXPECT_EQ(back.text, "1 < 2 && 3 > 2 \"ok\"\n");
}

TEST(Xml, LineEndsAndAttributeNormalisation) {
    const Element e = xml::parse("<A v=\"a\tb\r\nc&#10;d&#9;e&#13;\">x\r\ny\rz<B/>\r\n</A>");
    // Literal tab/CR/LF in a value become blanks; character references stay.
    EXPECT_EQ(e.get("v"), "a b c\nd\te\r");
    EXPECT_EQ(e.text, "x\ny\nz");
    EXPECT_EQ(e.children[0].tail, "\n");
    EXPECT_EQ(xml::serialise(e), "<A v=\"a b c&#10;d&#09;e&#13;\">x\ny\nz<B />\n</A>");
}

TEST(Xml, CdataAndProcessingInstructions) {
    const Element e = xml::parse("<A>a<![CDATA[<b>&]]><?pi data?>c<!-- x -->d</A>");
    EXPECT_EQ(e.text, "a<b>&cd");
    EXPECT_TRUE(e.children.empty());
    EXPECT_EQ(xml::serialise(e), "<A>a&lt;b&gt;&amp;cd</A>");
}

// Character data arrives in pieces (line ends, references, CDATA); a run
// whose later piece needs escaping must still read back whole, as parsed,
// next to runs and values that need none.
TEST(XmlDocument, TextsAndValuesThatEscapingChanges) {
    const std::string text =
        "<r a='p\"q' b=\"ok\">ab\r\ncd&amp;e<x v='1&lt;2'/>t1\nt2<![CDATA[<]]>t3<y/>&gt;z"
        "<z>plain</z>\n</r>";
    const xml::Document doc = xml::parse_document(text);
    const Element tree = xml::parse(text);
    const std::vector<const Element*> els = tree.iter();
    ASSERT_EQ(doc.size(), 4u);
    ASSERT_EQ(els.size(), 4u);
    struct Expected {
        std::optional<std::string> text, tail;
    };
    const Expected expected[] = {{"ab\ncd&e", std::nullopt},
                                 {std::nullopt, "t1\nt2<t3"},
                                 {std::nullopt, ">z"},
                                 {"plain", "\n"}};
    for (xml::Document::Index i = 0; i < doc.size(); ++i) {
        EXPECT_EQ(doc.text(i), expected[i].text) << i;
        EXPECT_EQ(els[i]->text, expected[i].text) << i;
        if (i > 0) {
            EXPECT_EQ(doc.tail(i), expected[i].tail) << i;
            EXPECT_EQ(els[i]->tail, expected[i].tail) << i;
        }
    }
    EXPECT_EQ(doc.get(0, "a"), "p\"q");
    EXPECT_EQ(doc.get(0, "b"), "ok");
    EXPECT_EQ(doc.get(1, "v"), "1<2");
    EXPECT_EQ(tree.get("a"), "p\"q");
    EXPECT_EQ(doc.serialised(0),
              "<r a=\"p&quot;q\" b=\"ok\">ab\ncd&amp;e<x v=\"1&lt;2\" />t1\nt2&lt;t3<y />&gt;z"
              "<z>plain</z>\n</r>");
}

// Values are checked for what an attribute escapes a block at a time: a
// quote, tab, line feed or carriage return at every place of values short
// and long, with text behind them in the buffer or none, is written as the
// tree writes it.
TEST(XmlDocument, EveryValueEscapeIsFound) {
    const std::pair<std::string, std::string> specials[] = {
        {"&quot;", "&quot;"}, {"&#9;", "&#09;"}, {"&#10;", "&#10;"}, {"&#13;", "&#13;"}};
    for (std::size_t n = 1; n <= 20; ++n) {
        for (std::size_t at = 0; at < n; ++at) {
            for (const auto& [written, escaped] : specials) {
                std::string value(n - 1, 'v');
                std::string expected = value;
                value.insert(at, written);
                expected.insert(at, escaped);
                for (const std::string& text :
                     {"<r a=\"" + value + "\"/>",
                      "<r><e a=\"" + value +
                          "\" b=\"1\"/>\n  a tail well beyond sixteen bytes\n</r>"}) {
                    const xml::Document doc = xml::parse_document(text);
                    const xml::Document::Index el = doc.size() - 1;
                    EXPECT_EQ(doc.serialised_with_tail(el),
                              xml::serialise_with_tail(*xml::parse(text).iter().back()))
                        << text;
                    EXPECT_NE(doc.serialised(el).find("a=\"" + expected + "\""), std::string::npos)
                        << text;
                }
            }
        }
    }
}

// One reader through several files reuses its buffers: nothing of a larger
// document before may show through a smaller one after, and errors name
// the file.
TEST(XmlDocument, ReaderGoesThroughFilesInTurn) {
    files::TempDir dir;
    const std::pair<const char*, std::string> texts[] = {
        {"big.meta", kDoc},
        {"small.meta", "<r a=\"&amp;\">t&lt;<x/>&gt;</r>"},
        {"bad.meta", "<A>\n  <B></C>\n</A>"},
        {"other.meta", "<Item type=\"T\"><Name>N</Name></Item>"},
    };
    for (const auto& [name, text] : texts) files::write_file(dir.path() / name, as_bytes(text));
    xml::DocumentReader reader;
    for (const auto& [name, text] : texts) {
        const fs::path p = dir.path() / name;
        if (std::string_view(name) == "bad.meta") {
            try {
                reader.read_file(p);
                ADD_FAILURE();
            } catch (const XmlSyntaxError& e) {
                EXPECT_EQ(std::string(e.what()),
                          files::path_text(p) + ": mismatched tag (line 2, column 8)");
            }
            continue;
        }
        const xml::Document& doc = reader.read_file(p);
        const xml::Document fresh = xml::parse_document(text);
        ASSERT_EQ(doc.size(), fresh.size()) << name;
        for (xml::Document::Index i = 0; i < doc.size(); ++i) {
            EXPECT_EQ(doc.serialised_with_tail(i), fresh.serialised_with_tail(i)) << name;
            EXPECT_EQ(doc.text(i), fresh.text(i)) << name;
            EXPECT_EQ(doc.tail(i), fresh.tail(i)) << name;
            EXPECT_EQ(doc.attributes(i), fresh.attributes(i)) << name;
        }
    }
    EXPECT_THROW(reader.read_file(dir.path() / "missing.meta"), NotFoundError);
    // A size hint from a file too large to be read sets nothing aside.
    EXPECT_EQ(xml::DocumentReader(SIZE_MAX).read_file(dir.path() / "other.meta").size(), 2u);
}

TEST(Xml, Escapes) {
    EXPECT_EQ(xml::escape_text("a&b<c>d\"e'f\r\n\t"), "a&amp;b&lt;c&gt;d\"e'f\r\n\t");
    EXPECT_EQ(xml::escape_attribute("a&b<c>d\"e'f\r\n\t"),
              "a&amp;b&lt;c&gt;d&quot;e'f&#13;&#10;&#09;");
    EXPECT_EQ(xml::escape_text("\xC3\xA9\xE2\x80\x94"), "\xC3\xA9\xE2\x80\x94");
}

TEST(Xml, BuiltElementsSerialiseWithoutWhiteSpace) {
    Element ap("AttachPoints");
    ap.text = "\n\t";
    Element& item = ap.append(Element("Item"));
    item.append(Element("AttachBone")).text = "WAPClip";
    Element& comps = item.append(Element("Components"));
    Element& c = comps.append(Element("Item"));
    c.append(Element("Name")).text = "COMPONENT_X";
    c.append(Element("Default")).set("value", "true");
    EXPECT_EQ(xml::serialise(ap),
              "<AttachPoints>\n\t<Item><AttachBone>WAPClip</AttachBone><Components><Item>"
              "<Name>COMPONENT_X</Name><Default value=\"true\" /></Item></Components></Item>"
              "</AttachPoints>");
    // Empty text is written like none: the short form.
    Element bone("AttachBone");
    bone.text = "";
    EXPECT_EQ(xml::serialise(bone), "<AttachBone />");
    // A text of blanks is content.
    bone.text = " ";
    EXPECT_EQ(xml::serialise(bone), "<AttachBone> </AttachBone>");
    Element bare("AttachPoints");
    EXPECT_EQ(xml::serialise(bare), "<AttachPoints />");
}

TEST(Xml, EditingKeepsOrderAndCopiesDeeply) {
    Element e = xml::parse("<A b=\"1\" a=\"2\"><X/><Y/><Z/></A>");
    e.set("a", "3");  // in place
    e.set("c", "4");  // appended
    EXPECT_EQ(xml::serialise(e), "<A b=\"1\" a=\"3\" c=\"4\"><X /><Y /><Z /></A>");
    Element copy = e;
    e.remove_at(1);
    EXPECT_EQ(xml::serialise(e), "<A b=\"1\" a=\"3\" c=\"4\"><X /><Z /></A>");
    EXPECT_EQ(copy.children.size(), 3u);
    EXPECT_THROW(e.remove_at(2), InvalidDataError);
    e.clear_children();
    EXPECT_EQ(xml::serialise(e), "<A b=\"1\" a=\"3\" c=\"4\" />");
}

TEST(Xml, FindFindallIter) {
    Element root = xml::parse(
        "<R><Item n=\"1\"><Components><Item n=\"1a\"/><Item n=\"1b\"/></Components></Item>"
        "<Other/><Item n=\"2\"><Components><Item n=\"2a\"/></Components><Item n=\"2x\"/></Item>"
        "</R>");
    const auto names = [](const auto& els) {
        std::string s;
        for (const auto* e : els) s += (e->get("n") ? *e->get("n") : e->tag) + ",";
        return s;
    };
    EXPECT_EQ(names(root.findall("Item")), "1,2,");
    EXPECT_EQ(names(root.findall("Item/Components/Item")), "1a,1b,2a,");
    EXPECT_EQ(names(root.findall(".//Item")), "1,1a,1b,2,2a,2x,");
    EXPECT_EQ(names(root.findall("Item/Item")), "2x,");
    EXPECT_EQ(names(root.findall("./Other")), "Other,");
    EXPECT_EQ(names(root.findall("Missing")), "");
    EXPECT_EQ(root.find("Item")->get("n"), "1");
    EXPECT_EQ(root.find("Item/Components/Item")->get("n"), "1a");
    EXPECT_EQ(root.find("Nope"), nullptr);
    // iter includes the element itself and walks in document order.
    EXPECT_EQ(names(root.iter()), "R,1,Components,1a,1b,Other,2,Components,2a,2x,");
    Element& first = root.children[0];
    EXPECT_EQ(names(first.iter("Item")), "1,1a,1b,");
    const Element& croot = root;
    EXPECT_EQ(names(croot.findall(".//Components")), "Components,Components,");
    EXPECT_EQ(croot.find("Other")->tag, "Other");
    EXPECT_THROW(root.findall("/R"), InvalidDataError);
}

TEST(Xml, SyntaxErrorsCarryPosition) {
    try {
        xml::parse("<A>\n  <B></C>\n</A>", "weapons.meta");
        FAIL();
    } catch (const XmlSyntaxError& e) {
        EXPECT_EQ(std::string(e.what()), "weapons.meta: mismatched tag (line 2, column 8)");
    }
    try {
        xml::parse("<A>&bogus;</A>");
        FAIL();
    } catch (const XmlSyntaxError& e) {
        EXPECT_EQ(std::string(e.what()), "undefined entity (line 1, column 4)");
    }
    for (const char* bad : {"", "   ", "text", "<A>", "<A></A><B/>", "<A b=1/>", "<A>\xFF</A>",
                            "<A>\xC0\x80</A>", "<A>\xED\xA0\x80</A>", "<A a=\"1\" a=\"2\"/>"})
        EXPECT_THROW(xml::parse(bad), XmlSyntaxError) << bad;
}

TEST(Xml, EntitiesFromDoctypeAreRefused) {
    const std::string laughs =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n"
        " <!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
        " <!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
        "]>\n<lolz>&lol3;</lolz>";
    const std::string external =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE r [ <!ENTITY xxe SYSTEM \"file:///etc/passwd\"> ]>\n"
        "<r>&xxe;</r>";
    const std::string parameter =
        "<!DOCTYPE r [ <!ENTITY % p SYSTEM \"http://127.0.0.1/x.dtd\"> %p; ]><r/>";
    const std::string external_subset = "<!DOCTYPE r SYSTEM \"/etc/passwd\"><r>&e;</r>";
    // A default value is copied into every element that lacks it.
    const std::string defaults = "<!DOCTYPE r [ <!ATTLIST a x CDATA \"" + std::string(4096, 'v') +
                                 "\"> ]><r><a/><a/><a/></r>";
    for (const auto& doc : {laughs, external, parameter, external_subset, defaults}) {
        try {
            xml::parse(doc, "x.meta");
            ADD_FAILURE() << doc;
        } catch (const XmlSyntaxError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("x.meta: ", 0), 0u) << e.what();
        }
    }
    // A DOCTYPE without entities or defaults is harmless.
    EXPECT_EQ(xml::parse("<!DOCTYPE r><r>a</r>").text, "a");
    EXPECT_EQ(xml::parse("<!DOCTYPE r [ <!ATTLIST r x CDATA #IMPLIED> ]><r>a</r>").text, "a");
}

TEST(Xml, NestingDepthIsCapped) {
    const auto nested = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "<a>";
        for (std::size_t i = 0; i < n; ++i) s += "</a>";
        return s;
    };
    const Element ok = xml::parse(nested(xml::MAX_DEPTH));
    EXPECT_EQ(ok.iter().size(), xml::MAX_DEPTH);
    std::string expected;
    for (std::size_t i = 1; i < xml::MAX_DEPTH; ++i) expected += "<a>";
    expected += "<a />";
    for (std::size_t i = 1; i < xml::MAX_DEPTH; ++i) expected += "</a>";
    EXPECT_EQ(xml::serialise(ok), expected);
    try {
        xml::parse(nested(xml::MAX_DEPTH + 1), "deep.xml");
        FAIL();
    } catch (const XmlSyntaxError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("deep.xml: ", 0), 0u) << e.what();
    }
    EXPECT_THROW(xml::parse(nested(100000)), XmlSyntaxError);
}

TEST(Xml, EncodingsFromDeclarationOrBom) {
    // Latin-1 declared: text comes out as UTF-8.
    EXPECT_EQ(xml::parse("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><A>caf\xE9</A>").text,
              "caf\xC3\xA9");
    // UTF-8 BOM.
    EXPECT_EQ(xml::parse("\xEF\xBB\xBF<A>\xC3\xA9</A>").text, "\xC3\xA9");
    // UTF-16 LE with BOM.
    const std::string utf16("\xFF\xFE<\0A\0>\0\xE9\0<\0/\0A\0>\0", 18);
    EXPECT_EQ(xml::parse(utf16).text, "\xC3\xA9");
}

TEST(Xml, SingleByteEncodingsBeyondExpatsOwn) {
    // Declared character sets that expat does not know itself are decoded
    // through their tables: Windows and ISO code pages, and ASCII by alias.
    struct Case {
        const char* encoding;
        std::string bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"windows-1252", "\x80 \x9F \xE9", "\xE2\x82\xAC \xC5\xB8 \xC3\xA9"},
        {"cp1252", "\x93q\x94", "\xE2\x80\x9Cq\xE2\x80\x9D"},
        {"ISO-8859-15", "\xA4", "\xE2\x82\xAC"},
        {"latin1", "\xE9", "\xC3\xA9"},
        {"windows-1251", "\xC6", "\xD0\x96"},
        {"ascii", "x", "x"},
    };
    for (const auto& c : cases) {
        const std::string doc = std::string("<?xml version=\"1.0\" encoding=\"") + c.encoding +
                                "\"?><A v=\"" + c.bytes + "\">" + c.bytes + "</A>";
        const Element e = xml::parse(doc);
        EXPECT_EQ(e.text, c.text) << c.encoding;
        EXPECT_EQ(e.get("v"), c.text) << c.encoding;
    }
    // A byte the declared set leaves undefined is a syntax error, as are
    // multi-byte sets other than UTF-8 and UTF-16, and unknown names.
    for (const char* doc : {"<?xml version=\"1.0\" encoding=\"ascii\"?><A>\xE9</A>",
                            "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><A>x</A>",
                            "<?xml version=\"1.0\" encoding=\"no-such-charset\"?><A>x</A>"})
        EXPECT_THROW(xml::parse(doc), XmlSyntaxError) << doc;
}

// The read-only document serialises each element by slicing one buffer; that
// must give exactly what the tree's serialiser gives, for every element,
// tails, empty elements, escapes, comments and nested texts included.
TEST(XmlDocument, EverySliceIsTheTreesSerialisation) {
    const std::string docs[] = {
        kDoc,
        "<a x='1&amp;2' y=\"&#9;t&#10;\"><!--c-->lead<b/>mid<c>t<d></d>in</c><!--x-->tail<e "
        "z=\"&quot;\"/>\n</a>",
        "<r>&lt;&gt;&amp;\"'<![CDATA[<raw> & ]]>\r\n<?pi x?>end</r>",
        "<only/>",
    };
    for (const std::string& text : docs) {
        const xml::Document doc = xml::parse_document(text);
        const Element tree = xml::parse(text);
        std::vector<const Element*> in_order = tree.iter();
        ASSERT_EQ(in_order.size(), doc.size());
        for (xml::Document::Index i = 0; i < doc.size(); ++i) {
            const Element& el = *in_order[i];
            EXPECT_EQ(doc.tag(i), el.tag);
            EXPECT_EQ(doc.serialised(i), xml::serialise(el));
            if (i > 0) {
                EXPECT_EQ(doc.serialised_with_tail(i), xml::serialise_with_tail(el));
                EXPECT_EQ(doc.tail(i).has_value(), el.tail.has_value());
                if (el.tail) {
                    EXPECT_EQ(*doc.tail(i), *el.tail);
                }
            }
            EXPECT_EQ(doc.text(i).has_value(), el.text.has_value());
            if (el.text) {
                EXPECT_EQ(*doc.text(i), *el.text);
            }
            ASSERT_EQ(doc.attributes(i).size(), el.attrib.size());
            for (const auto& [k, v] : el.attrib) EXPECT_EQ(doc.get(i, k), v);
            EXPECT_EQ(doc.get(i, "absent"), std::nullopt);
            EXPECT_EQ(doc.end_of(i) - i, el.iter().size());
            const Element* first = el.children.empty() ? nullptr : &el.children.front();
            EXPECT_EQ(doc.first_child(i) == xml::Document::NONE, first == nullptr);
        }
        EXPECT_EQ(doc.find(0, "absent"), xml::Document::NONE);
    }
}
