#pragma once
// A small element tree over expat. It keeps all character data of a
// document (texts and tails, white space included), attributes in document
// order, and drops comments and processing instructions. Serialisation is
// byte-exact and never re-indents: the game's meta files are cloned through it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvk::xml {

// Documents nested deeper than this are refused with XmlSyntaxError.
inline constexpr std::size_t MAX_DEPTH = 256;

class Element {
public:
    std::string tag;
    // Attributes in document order; names are unique within an element.
    std::vector<std::pair<std::string, std::string>> attrib;
    // Character data before the first child; none is distinct from "".
    std::optional<std::string> text;
    // Character data after the end tag, up to the next sibling or the parent's end.
    std::optional<std::string> tail;
    std::vector<Element> children;

    Element() = default;
    explicit Element(std::string tag_) : tag(std::move(tag_)) {}

    // First direct child with this tag, or nullptr.
    Element* find(std::string_view tag_or_path);
    const Element* find(std::string_view tag_or_path) const;
    // Paths: "Tag" (direct children), "A/B" (children B of each child A),
    // ".//Tag" (every descendant, document order). Results in document order.
    std::vector<Element*> findall(std::string_view path);
    std::vector<const Element*> findall(std::string_view path) const;
    // This element and every descendant with the tag, in document order
    // (an element before its children). An empty tag matches every element.
    std::vector<Element*> iter(std::string_view tag = {});
    std::vector<const Element*> iter(std::string_view tag = {}) const;

    // Attribute value, or none.
    std::optional<std::string> get(std::string_view name) const;
    // Replaces the value in place, or appends a new attribute at the end.
    void set(std::string_view name, std::string value);

    // Appends a child and returns it (references to children may move).
    Element& append(Element child);
    // Removes the direct child at `index`.
    void remove_at(std::size_t index);
    void clear_children() { children.clear(); }
};

// Parses one document (or one stored element: white space around it is
// ignored). `source` names the input in error messages ("{source}: {expat's
// description} (line L, column C)"); empty gives the bare description.
// Lines and columns count from 1.
// Never loads external entities; refuses a DOCTYPE with entity declarations
// and nesting beyond MAX_DEPTH. Raises XmlSyntaxError.
Element parse(std::string_view document, std::string_view source = {});

// Serialises one element, without any tail of its own: "<tag a="v">text
// children-with-their-tails</tag>", or "<tag a="v" />" when it has neither a
// non-empty text nor children. Texts escape only & < >; attribute values also
// " CR LF TAB (as &quot; &#13; &#10; &#09;).
std::string serialise(const Element& element);
// The same followed by the element's own tail (escaped as text), as the
// element stood in its document.
std::string serialise_with_tail(const Element& element);

std::string escape_text(std::string_view s);
std::string escape_attribute(std::string_view s);

}  // namespace qvk::xml
