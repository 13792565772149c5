#include "util/xml.hpp"

#include <expat.h>
#include <unicode/ucnv.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"

namespace qvk::xml {

namespace {

// ---- parsing ----------------------------------------------------------------

// Characters that need an escape somewhere: & < > always, " CR LF TAB in
// attribute values. Everything else is copied in runs.
struct EscapeTables {
    bool text[256] = {};
    bool attribute[256] = {};
    constexpr EscapeTables() {
        for (unsigned char c : {'&', '<', '>'}) text[c] = attribute[c] = true;
        for (unsigned char c : {'"', '\r', '\n', '\t'}) attribute[c] = true;
    }
};
constexpr EscapeTables ESCAPES;

// Returns whether anything was escaped.
bool append_escaped(std::string& out, std::string_view s, bool attribute) {
    const bool* needs = attribute ? ESCAPES.attribute : ESCAPES.text;
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (!needs[static_cast<unsigned char>(c)]) continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '&': out.append("&amp;", 5); break;
            case '<': out.append("&lt;", 4); break;
            case '>': out.append("&gt;", 4); break;
            case '"': out.append("&quot;", 6); break;
            case '\r': out.append("&#13;", 5); break;
            case '\n': out.append("&#10;", 5); break;
            default: out.append("&#09;", 5); break;
        }
    }
    out.append(s.data() + run, s.size() - run);
    return run != 0;
}

}  // namespace

// Fills a Document from expat's events. The serialised form is written as
// the events arrive: a start tag stays open (without its ">") until the
// element turns out to have content, and is closed as " />" otherwise.
class DocumentBuilder {
public:
    using Index = Document::Index;
    static constexpr Index NONE = Document::NONE;

    // Fills `doc` anew, in the buffers it already has. A guess that spares
    // most of the growing: the serialised form is about as long as the
    // source, and an element takes a few dozen bytes of it. Reserving more
    // than is used costs nothing but address space: only the pages written
    // are ever backed.
    DocumentBuilder(Document& doc_, std::size_t source_size) : doc(doc_) {
        doc.clear();
        doc.serial_.reserve(source_size + source_size / 8);
        doc.nodes_.reserve(source_size / 32);
        doc.attrs_.reserve(source_size / 64);
        open_.reserve(32);
        last_child_.reserve(32);
    }

    bool has_root() const { return !doc.nodes_.empty(); }

    XML_Parser parser = nullptr;
    Document& doc;
    std::string failure;  // set when a handler refused the document
    unsigned long fail_line = 0, fail_column = 0;

    void refuse(const std::string& why) {
        if (!failure.empty()) return;
        failure = why;
        fail_line = XML_GetCurrentLineNumber(parser);
        fail_column = XML_GetCurrentColumnNumber(parser);
        XML_StopParser(parser, XML_FALSE);
    }

    void start(const XML_Char* name, const XML_Char** atts) {
        if (!failure.empty()) return;
        if (open_.size() >= MAX_DEPTH) {
            refuse("elements nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
            return;
        }
        settle();
        close_start_tag();
        const Index at = static_cast<Index>(doc.nodes_.size());
        if (!open_.empty()) {
            Index& last = last_child_.back();
            if (last != NONE) doc.nodes_[last].next_sibling = at;
            last = at;
        }
        std::string& serial = doc.serial_;
        Document::Node& node = doc.nodes_.emplace_back();
        node.raw_begin = offset(serial.size());
        node.attr_begin = static_cast<Index>(doc.attrs_.size());
        serial += '<';
        const std::size_t tag_size = std::strlen(name);
        node.tag_size = offset(tag_size);
        serial.append(name, tag_size);
        for (const XML_Char** a = atts; *a; a += 2) {
            const std::string_view key(a[0]), value(a[1]);
            Document::Attribute& attr = doc.attrs_.emplace_back();
            serial += ' ';
            attr.name_at = offset(serial.size());
            attr.name_size = offset(key.size());
            serial += key;
            serial += "=\"";
            attr.value_at = offset(serial.size());
            attr.value_size = offset(value.size());
            if (append_escaped(serial, value, true)) {
                attr.value_at = offset(doc.extra_.size());
                attr.value_size |= Document::IN_EXTRA;
                doc.extra_ += value;
            }
            serial += '"';
        }
        start_open_ = true;
        open_.push_back(at);
        last_child_.push_back(NONE);
    }

    void end() {
        if (!failure.empty()) return;
        settle();
        const Index at = open_.back();
        Document::Node& node = doc.nodes_[at];
        std::string& serial = doc.serial_;
        if (start_open_) {
            serial += " />";
            start_open_ = false;
        } else {
            // The tag as written in the start tag; appending from the buffer
            // itself is safe even when it grows.
            serial += "</";
            serial.append(serial, node.raw_begin + 1, node.tag_size);
            serial += '>';
        }
        open_.pop_back();
        last_child_.pop_back();
        node.raw_end = node.raw_tail_end = offset(serial.size());
        node.end = static_cast<Index>(doc.nodes_.size());
        last_closed_ = at;
    }

    void chars(const XML_Char* s, int len) {
        if (len <= 0 || !failure.empty()) return;
        const std::string_view piece(s, static_cast<std::size_t>(len));
        close_start_tag();
        std::string& serial = doc.serial_;
        if (!has_pending_) {
            pending_at_ = offset(serial.size());
            has_pending_ = true;
            pending_in_extra_ = false;
        }
        const std::size_t before = serial.size();
        const bool changed = append_escaped(serial, piece, false);
        if (pending_in_extra_) {
            doc.extra_ += piece;
        } else if (changed) {
            // The run so far stands unchanged in the serialised form; from
            // here on it is kept as parsed.
            const std::uint32_t at = offset(doc.extra_.size());
            doc.extra_.append(serial, pending_at_, before - pending_at_);
            doc.extra_ += piece;
            pending_at_ = at;
            pending_in_extra_ = true;
        }
    }

    // After the last event. Tails are settled as elements close, inner
    // ones first.
    void finish() {
        settle();
        std::sort(doc.tails_.begin(), doc.tails_.end(),
                  [](const Document::Tail& a, const Document::Tail& b) { return a.el < b.el; });
    }

private:
    // Character data since the last tag is the text of the open element
    // until its first child, and the tail of its last child after that;
    // every tag ends the tail of the element closed before it.
    void settle() {
        const std::uint32_t now = offset(doc.serial_.size());
        if (last_closed_ != NONE) doc.nodes_[last_closed_].raw_tail_end = now;
        if (has_pending_) {
            if (last_closed_ != NONE) {
                Document::Node& n = doc.nodes_[last_closed_];
                if (pending_in_extra_) {
                    n.tail_in_extra = true;
                    doc.tails_.push_back(
                        {last_closed_, pending_at_, offset(doc.extra_.size()) - pending_at_});
                }
            } else if (!open_.empty()) {
                Document::Node& n = doc.nodes_[open_.back()];
                n.text_in_extra = pending_in_extra_;
                n.text_at = pending_at_;
                n.text_size = (pending_in_extra_ ? offset(doc.extra_.size()) : now) - pending_at_;
            }
            has_pending_ = false;
        }
        last_closed_ = NONE;
    }

    void close_start_tag() {
        if (!start_open_) return;
        doc.serial_ += '>';
        start_open_ = false;
    }

    // The size limit on the source keeps every buffer within 32 bits.
    static std::uint32_t offset(std::size_t at) { return static_cast<std::uint32_t>(at); }

    std::vector<Index> open_;        // open elements, innermost last
    std::vector<Index> last_child_;  // the last child so far of each open element
    bool start_open_ = false;        // the innermost open element's start tag lacks its ">"
    Index last_closed_ = NONE;
    // Character data since the last tag: where it starts in serial_, or in
    // extra_ once escaping has changed some of it.
    std::uint32_t pending_at_ = 0;
    bool has_pending_ = false, pending_in_extra_ = false;
};

namespace {

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** atts) {
    static_cast<DocumentBuilder*>(data)->start(name, atts);
}

void XMLCALL on_end(void* data, const XML_Char*) { static_cast<DocumentBuilder*>(data)->end(); }

void XMLCALL on_chars(void* data, const XML_Char* s, int len) {
    static_cast<DocumentBuilder*>(data)->chars(s, len);
}

// Any entity declaration is refused: the meta files declare none, and
// internal entities are what exponential-expansion attacks are built from.
void XMLCALL on_entity_decl(void* data, const XML_Char* name, int, const XML_Char*, int,
                            const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* b = static_cast<DocumentBuilder*>(data);
    b->refuse(std::string("entity declarations are not allowed (entity '") + name + "')");
}

// Reached for references expat cannot resolve without reading an external
// DTD; such text must not vanish silently.
void XMLCALL on_skipped_entity(void* data, const XML_Char* name, int) {
    auto* b = static_cast<DocumentBuilder*>(data);
    b->refuse(std::string("undefined entity '") + name + "'");
}

// A document may declare a character set that expat does not know itself
// (windows-1252, ISO-8859-15, ...). A single-byte set is decoded through
// ICU's table for it; a byte the set leaves undefined is then a syntax
// error. Any other set is refused, and expat reports an unknown encoding.
int XMLCALL on_unknown_encoding(void*, const XML_Char* name, XML_Encoding* info) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> cnv(ucnv_open(name, &status), ucnv_close);
    if (U_FAILURE(status) || !cnv || ucnv_getMinCharSize(cnv.get()) != 1 ||
        ucnv_getMaxCharSize(cnv.get()) != 1) {
        return XML_STATUS_ERROR;
    }
    ucnv_setToUCallBack(cnv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return XML_STATUS_ERROR;
    for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        UChar out[4];
        UErrorCode err = U_ZERO_ERROR;
        const int32_t n = ucnv_toUChars(cnv.get(), out, 4, &byte, 1, &err);
        info->map[b] = U_SUCCESS(err) && n == 1 && !U16_IS_SURROGATE(out[0]) ? out[0] : -1;
    }
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}

std::string located(std::string_view source, const std::string& what, unsigned long line,
                    unsigned long column) {
    std::string m;
    if (!source.empty()) {
        m += source;
        m += ": ";
    }
    m += what + " (line " + std::to_string(line) + ", column " + std::to_string(column + 1) + ")";
    return m;
}

struct ParserHandle {
    XML_Parser p;
    explicit ParserHandle(XML_Parser p_) : p(p_) {}
    ~ParserHandle() { XML_ParserFree(p); }
    ParserHandle(const ParserHandle&) = delete;
    ParserHandle& operator=(const ParserHandle&) = delete;
};

// ---- paths --------------------------------------------------------------------

template <class E>
void collect_descendants(E* root, std::vector<E*>& out, std::string_view tag, bool include_self) {
    // Pre-order walk with an explicit stack: an element before its children.
    std::vector<E*> todo{root};
    while (!todo.empty()) {
        E* el = todo.back();
        todo.pop_back();
        if ((el != root || include_self) && (tag.empty() || el->tag == tag)) out.push_back(el);
        for (auto it = el->children.rbegin(); it != el->children.rend(); ++it) todo.push_back(&*it);
    }
}

// Steps separated by "/": a tag or "*" selects children, "." the element
// itself, and "//" followed by a tag (or "*") every matching descendant.
template <class E>
std::vector<E*> select(E* self, std::string_view path) {
    if (path.empty()) throw InvalidDataError("empty element path");
    if (path.front() == '/') throw InvalidDataError("absolute element path: " + std::string(path));
    std::vector<E*> current{self};
    std::size_t pos = 0;
    while (true) {
        const std::size_t slash = path.find('/', pos);
        const std::string_view step = path.substr(
            pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        const bool last = slash == std::string_view::npos;
        std::vector<E*> next;
        if (step == ".") {
            next = current;
        } else if (step.empty()) {
            // "//" and the step after it: matching descendants in document order.
            if (last) throw InvalidDataError("element path ends with '/': " + std::string(path));
            const std::size_t after = path.find('/', slash + 1);
            const std::string_view tag =
                path.substr(slash + 1, after == std::string_view::npos ? std::string_view::npos
                                                                       : after - slash - 1);
            if (tag.empty() || tag == ".") {
                throw InvalidDataError("unsupported element path: " + std::string(path));
            }
            std::unordered_set<const void*> seen;
            for (E* el : current) {
                std::vector<E*> found;
                collect_descendants(el, found, tag == "*" ? std::string_view{} : tag, false);
                for (E* d : found)
                    if (seen.insert(d).second) next.push_back(d);
            }
            current = std::move(next);
            if (after == std::string_view::npos) break;
            pos = after + 1;
            continue;
        } else {
            for (E* el : current)
                for (auto& c : el->children)
                    if (step == "*" || c.tag == step) next.push_back(&c);
        }
        current = std::move(next);
        if (last) break;
        pos = slash + 1;
    }
    return current;
}

// ---- serialising ----------------------------------------------------------------

bool has_content(const Element& el) {
    return (el.text && !el.text->empty()) || !el.children.empty();
}

void write_start(std::string& out, const Element& el) {
    out += '<';
    out += el.tag;
    for (const auto& [name, value] : el.attrib) {
        out += ' ';
        out += name;
        out += "=\"";
        append_escaped(out, value, true);
        out += '"';
    }
    if (!has_content(el)) {
        out += " />";
        return;
    }
    out += '>';
    if (el.text) append_escaped(out, *el.text, false);
}

}  // namespace

// ---- Element ------------------------------------------------------------------

Element* Element::find(std::string_view tag_or_path) {
    if (tag_or_path.find('/') == std::string_view::npos && tag_or_path != "." &&
        tag_or_path != "*" && !tag_or_path.empty()) {
        for (auto& c : children)
            if (c.tag == tag_or_path) return &c;
        return nullptr;
    }
    auto all = select(this, tag_or_path);
    return all.empty() ? nullptr : all.front();
}

const Element* Element::find(std::string_view tag_or_path) const {
    return const_cast<Element*>(this)->find(tag_or_path);
}

std::vector<Element*> Element::findall(std::string_view path) { return select(this, path); }

std::vector<const Element*> Element::findall(std::string_view path) const {
    return select(this, path);
}

std::vector<Element*> Element::iter(std::string_view tag) {
    std::vector<Element*> out;
    collect_descendants(this, out, tag, true);
    return out;
}

std::vector<const Element*> Element::iter(std::string_view tag) const {
    std::vector<const Element*> out;
    collect_descendants(this, out, tag, true);
    return out;
}

std::optional<std::string> Element::get(std::string_view name) const {
    for (const auto& [k, v] : attrib)
        if (k == name) return v;
    return std::nullopt;
}

void Element::set(std::string_view name, std::string value) {
    for (auto& [k, v] : attrib) {
        if (k == name) {
            v = std::move(value);
            return;
        }
    }
    attrib.emplace_back(std::string(name), std::move(value));
}

Element& Element::append(Element child) {
    children.push_back(std::move(child));
    return children.back();
}

void Element::remove_at(std::size_t index) {
    if (index >= children.size()) {
        throw InvalidDataError("no child at index " + std::to_string(index) + " of <" + tag +
                               "> (it has " + std::to_string(children.size()) + ")");
    }
    children.erase(children.begin() + static_cast<std::ptrdiff_t>(index));
}

// ---- parse / serialise -----------------------------------------------------------

namespace {

std::string too_large(std::string_view source) {
    return located(
        source, "document larger than " + std::to_string(MAX_DOCUMENT_SIZE >> 20) + " MiB", 1, 0);
}

// Runs expat over the input that `drive` hands it, filling `doc`.
template <class Drive>
void parse_into(Document& doc, std::size_t size_hint, std::string_view source, Drive drive) {
    ParserHandle handle(XML_ParserCreate(nullptr));
    if (!handle.p) throw RuntimeError("cannot create an XML parser");
    XML_Parser p = handle.p;

    DocumentBuilder b(doc, size_hint);
    b.parser = p;
    XML_SetUserData(p, &b);
    XML_SetElementHandler(p, on_start, on_end);
    XML_SetCharacterDataHandler(p, on_chars);
    XML_SetEntityDeclHandler(p, on_entity_decl);
    XML_SetSkippedEntityHandler(p, on_skipped_entity);
    XML_SetUnknownEncodingHandler(p, on_unknown_encoding, nullptr);
    // No external entity handler is installed, and parameter entities and the
    // external DTD subset are never read.
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);

    const XML_Status status = drive(p);

    if (!b.failure.empty())
        throw XmlSyntaxError(located(source, b.failure, b.fail_line, b.fail_column));
    if (status != XML_STATUS_OK) {
        throw XmlSyntaxError(located(source, XML_ErrorString(XML_GetErrorCode(p)),
                                     XML_GetCurrentLineNumber(p), XML_GetCurrentColumnNumber(p)));
    }
    if (!b.has_root()) {
        throw XmlSyntaxError(located(source, "no element found", XML_GetCurrentLineNumber(p),
                                     XML_GetCurrentColumnNumber(p)));
    }
    b.finish();
}

}  // namespace

Document parse_document(std::string_view document, std::string_view source) {
    if (document.size() > MAX_DOCUMENT_SIZE) throw XmlSyntaxError(too_large(source));
    Document doc;
    // The size limit keeps the length within expat's int.
    parse_into(doc, document.size(), source, [&](XML_Parser p) {
        return XML_Parse(p, document.data(), static_cast<int>(document.size()), XML_TRUE);
    });
    return doc;
}

// A hint beyond the limit (a file that will be refused) sets nothing aside.
DocumentReader::DocumentReader(std::size_t largest)
    : largest_(largest > MAX_DOCUMENT_SIZE ? 0 : largest) {}

const Document& DocumentReader::read_file(const std::filesystem::path& path) {
    return reading(path, [&]() -> const Document& { return read_whole_file(path); });
}

const Document& DocumentReader::read_whole_file(const std::filesystem::path& path) {
    const std::string source = files::path_text(path);
    const files::File file(path, files::File::Mode::read);
    // The size is a hint: what is read counts, whatever the file turns out
    // to hold. The file goes whole into the buffer the one before used:
    // expat fed in blocks would count lines and columns over each block
    // again, which costs more than a buffer already in memory.
    const std::uint64_t size = file.size();
    if (size > MAX_DOCUMENT_SIZE) throw XmlSyntaxError(too_large(source));
    largest_ = std::max(largest_, static_cast<std::size_t>(size));
    input_.reserve(largest_);
    input_.resize(static_cast<std::size_t>(size));
    std::size_t used =
        file.read_at(0, reinterpret_cast<std::uint8_t*>(input_.data()), input_.size());
    // A file that grew since: the rest, block by block, up to the limit.
    char more[1 << 14];
    while (used == input_.size()) {
        const std::size_t n =
            file.read_at(used, reinterpret_cast<std::uint8_t*>(more), sizeof more);
        if (n == 0) break;
        if (used + n > MAX_DOCUMENT_SIZE) throw XmlSyntaxError(too_large(source));
        input_.append(more, n);
        used += n;
    }
    input_.resize(used);
    // The size limit keeps the length within expat's int.
    parse_into(doc_, largest_, source, [&](XML_Parser p) {
        return XML_Parse(p, input_.data(), static_cast<int>(input_.size()), XML_TRUE);
    });
    return doc_;
}

Element parse(std::string_view document, std::string_view source) {
    Element root = parse_document(document, source).element(Document::root());
    root.tail.reset();
    return root;
}

// ---- Document -------------------------------------------------------------------

void Document::clear() {
    nodes_.clear();
    attrs_.clear();
    tails_.clear();
    serial_.clear();
    extra_.clear();
}

std::string_view Document::tag(Index el) const {
    const Node& n = nodes_[el];
    return std::string_view(serial_).substr(n.raw_begin + 1, n.tag_size);
}

std::optional<std::string_view> Document::text(Index el) const {
    const Node& n = nodes_[el];
    if (n.text_size == 0) return std::nullopt;
    return std::string_view(n.text_in_extra ? extra_ : serial_).substr(n.text_at, n.text_size);
}

std::optional<std::string_view> Document::tail(Index el) const {
    const Node& n = nodes_[el];
    if (n.tail_in_extra) {
        const auto t = std::lower_bound(tails_.begin(), tails_.end(), el,
                                        [](const Tail& a, Index b) { return a.el < b; });
        return std::string_view(extra_).substr(t->at, t->size);
    }
    if (n.raw_tail_end == n.raw_end) return std::nullopt;
    return std::string_view(serial_).substr(n.raw_end, n.raw_tail_end - n.raw_end);
}

std::optional<std::string_view> Document::get(Index el, std::string_view name) const {
    for (Index a = nodes_[el].attr_begin, end = attr_end(el); a < end; ++a)
        if (name_of(attrs_[a]) == name) return value_of(attrs_[a]);
    return std::nullopt;
}

std::vector<std::pair<std::string_view, std::string_view>> Document::attributes(Index el) const {
    const Index begin = nodes_[el].attr_begin, end = attr_end(el);
    std::vector<std::pair<std::string_view, std::string_view>> out;
    out.reserve(end - begin);
    for (Index a = begin; a < end; ++a) out.emplace_back(name_of(attrs_[a]), value_of(attrs_[a]));
    return out;
}

Document::Index Document::find(Index el, std::string_view wanted) const {
    for (Index c = first_child(el); c != NONE; c = nodes_[c].next_sibling)
        if (tag(c) == wanted) return c;
    return NONE;
}

std::string_view Document::serialised(Index el) const {
    const Node& n = nodes_[el];
    return std::string_view(serial_).substr(n.raw_begin, n.raw_end - n.raw_begin);
}

std::string_view Document::serialised_with_tail(Index el) const {
    const Node& n = nodes_[el];
    return std::string_view(serial_).substr(n.raw_begin, n.raw_tail_end - n.raw_begin);
}

Element Document::element(Index el) const {
    Element out{std::string(tag(el))};
    const Node& n = nodes_[el];
    out.attrib.reserve(attr_end(el) - n.attr_begin);
    for (const auto& [name, value] : attributes(el)) out.attrib.emplace_back(name, value);
    if (auto t = text(el)) out.text = std::string(*t);
    if (auto t = tail(el)) out.tail = std::string(*t);
    std::size_t count = 0;
    for (Index c = first_child(el); c != NONE; c = nodes_[c].next_sibling) ++count;
    out.children.reserve(count);
    // Nesting is capped at MAX_DEPTH, so the recursion is bounded.
    for (Index c = first_child(el); c != NONE; c = nodes_[c].next_sibling)
        out.children.push_back(element(c));
    return out;
}

std::string serialise(const Element& element) {
    std::string out;
    // Explicit stack of (element, index of the next child to write).
    std::vector<std::pair<const Element*, std::size_t>> stack;
    write_start(out, element);
    if (has_content(element)) stack.emplace_back(&element, 0);
    while (!stack.empty()) {
        auto& [el, next] = stack.back();
        if (next < el->children.size()) {
            const Element& child = el->children[next++];
            write_start(out, child);
            if (has_content(child)) {
                stack.emplace_back(&child, 0);
            } else if (child.tail) {
                append_escaped(out, *child.tail, false);
            }
            continue;
        }
        out += "</";
        out += el->tag;
        out += '>';
        const Element* done = el;
        stack.pop_back();
        if (!stack.empty() && done->tail) append_escaped(out, *done->tail, false);
    }
    return out;
}

std::string serialise_with_tail(const Element& element) {
    std::string out = serialise(element);
    if (element.tail) append_escaped(out, *element.tail, false);
    return out;
}

std::string escape_text(std::string_view s) {
    std::string out;
    append_escaped(out, s, false);
    return out;
}

std::string escape_attribute(std::string_view s) {
    std::string out;
    append_escaped(out, s, true);
    return out;
}

}  // namespace qvk::xml
