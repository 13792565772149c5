#pragma once
// A small element tree over expat. It keeps all character data of a
// document (texts and tails, white space included), attributes in document
// order, and drops comments and processing instructions. Serialisation is
// byte-exact and never re-indents: the game's meta files are cloned through it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvk::xml {

// Documents nested deeper than this are refused with XmlSyntaxError.
inline constexpr std::size_t MAX_DEPTH = 256;
// Documents larger than this (in bytes) are refused with XmlSyntaxError; the
// game's largest meta files are a few MiB.
inline constexpr std::size_t MAX_DOCUMENT_SIZE = std::size_t(512) << 20;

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

// A parsed document that is only read: its elements in one array in
// document order (an element before its descendants), and every name,
// value and text, as parsed, in one shared buffer. An element is written
// back as text only when asked for. For reading large files; `Element` is
// the tree that can be edited.
class Document {
public:
    using Index = std::uint32_t;
    static constexpr Index NONE = UINT32_MAX;

    // The document element.
    static constexpr Index root() { return 0; }
    // Number of elements.
    Index size() const { return static_cast<Index>(nodes_.size()); }

    std::string_view tag(Index el) const {
        const Node& n = nodes_[el];
        return chars_.slice(n.tag_at, n.tag_size);
    }
    // Character data before the first child; none is distinct from "".
    std::optional<std::string_view> text(Index el) const;
    // Character data after the end tag.
    std::optional<std::string_view> tail(Index el) const;
    // Attribute value, or none.
    std::optional<std::string_view> get(Index el, std::string_view name) const;
    // Attributes in document order.
    std::vector<std::pair<std::string_view, std::string_view>> attributes(Index el) const;

    // An element's first child, when it has one, follows it directly.
    Index first_child(Index el) const { return nodes_[el].end > el + 1 ? el + 1 : NONE; }
    Index next_sibling(Index el) const { return nodes_[el].next_sibling; }
    // First direct child with this tag, or NONE.
    Index find(Index el, std::string_view tag) const;
    // One past the last descendant: [el, end_of(el)) is the element and
    // every descendant, in document order.
    Index end_of(Index el) const { return nodes_[el].end; }

    // Exactly serialise(), and serialise_with_tail(), of the element.
    std::string serialised(Index el) const;
    std::string serialised_with_tail(Index el) const;

    // The element and its descendants as an editable tree (without its tail
    // when it is the document element, as `parse` gives it).
    Element element(Index el) const;

private:
    friend class DocumentBuilder;
    // Offsets are 32-bit: the builder refuses a text that would outgrow them.
    // Half the size of full-width offsets, which a large document feels in
    // memory traffic.
    struct Node {
        Index next_sibling = NONE;
        Index end = 0;
        Index attr_begin = 0;  // its attributes run up to the next element's
        std::uint32_t tag_at = 0, tag_size = 0;
        std::uint32_t text_at = 0, text_size = 0;  // no text when empty
        std::uint32_t tail_at = 0, tail_size = 0;  // no tail when empty
    };
    struct Attribute {
        std::uint32_t name_at, name_size;
        std::uint32_t value_at, value_size;
    };

    Index attr_end(Index el) const {
        return el + 1 < size() ? nodes_[el + 1].attr_begin : static_cast<Index>(attrs_.size());
    }
    std::string_view name_of(const Attribute& a) const {
        return chars_.slice(a.name_at, a.name_size);
    }
    std::string_view value_of(const Attribute& a) const {
        return chars_.slice(a.value_at, a.value_size);
    }
    // Appends the element as serialise() (with_tail: serialise_with_tail())
    // writes it.
    void write(std::string& out, Index el, bool with_tail) const;

    void clear();

    // Names, values, texts and tails, as parsed, in document order. Filled
    // bit by bit from the parser's events, so it is grown by hand: nothing
    // is zero-filled before it is written, and no name or text pays for the
    // general string append.
    class Chars {
    public:
        Chars() = default;
        Chars(const Chars& other) { *this = other; }
        Chars& operator=(const Chars& other);
        // A buffer moved from is left empty, not with the sizes of one it
        // no longer holds.
        Chars(Chars&& other) noexcept { *this = std::move(other); }
        Chars& operator=(Chars&& other) noexcept {
            data_ = std::move(other.data_);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
            return *this;
        }

        std::string_view view() const { return {data_.get(), size_}; }
        // A slice the builder laid down: it lies within the buffer.
        std::string_view slice(std::size_t at, std::size_t n) const {
            return {data_.get() + at, n};
        }
        const char* data() const { return data_.get(); }
        std::size_t size() const { return size_; }
        std::size_t capacity() const { return capacity_; }
        void clear() { size_ = 0; }
        void reserve(std::size_t n);
        // Room for `n` more bytes at the end, to be written by the caller;
        // nullptr, with nothing changed, where the buffer would outgrow
        // the 32-bit offsets.
        char* extend(std::size_t n) {
            if (capacity_ - size_ < n && !grow(n)) return nullptr;
            char* at = data_.get() + size_;
            size_ += n;
            return at;
        }

    private:
        bool grow(std::size_t n);
        std::unique_ptr<char[]> data_;
        std::size_t size_ = 0, capacity_ = 0;
    };

    std::vector<Node> nodes_;
    std::vector<Attribute> attrs_;
    Chars chars_;
};

// Reads documents one after another, each into the buffers of the one
// before, so that loading several large files backs fresh memory for the
// largest alone.
class DocumentReader {
public:
    // `largest`: the size of the largest file to come, when known, so that
    // the buffers are set aside once.
    explicit DocumentReader(std::size_t largest = 0);

    // Parses the file as parse_document parses text, naming it in error
    // messages; a file that cannot be read raises NotFoundError or
    // FileSystemError. The document stays valid until the next call.
    const Document& read_file(const std::filesystem::path& path);

private:
    const Document& read_whole_file(const std::filesystem::path& path);

    Document doc_;
    std::size_t largest_;
};

// Parses one document (or one stored element: white space around it is
// ignored) into a read-only Document; as `parse` otherwise.
Document parse_document(std::string_view document, std::string_view source = {});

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
