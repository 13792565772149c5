#include "util/xml.hpp"

#include <expat.h>
#include <unicode/ucnv.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>

#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QVK_XML_SSE2 1
#else
#define QVK_XML_SSE2 0
#endif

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

// Where the first byte of `s` that needs an escape lies, or s.size(). The
// meta files have next to none, so this scan is nearly all the cost of
// writing a text back.
std::size_t first_escape(std::string_view s, bool attribute) {
    const bool* needs = attribute ? ESCAPES.attribute : ESCAPES.text;
    std::size_t i = 0;
#if QVK_XML_SSE2
    const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>');
    const __m128i quote = _mm_set1_epi8('"'), low = _mm_set1_epi8(0x0D);
    for (; i + 16 <= s.size(); i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(x, amp),
                                   _mm_or_si128(_mm_cmpeq_epi8(x, lt), _mm_cmpeq_epi8(x, gt)));
        // In a value also " and every byte up to CR (TAB, LF, CR and a few
        // that need nothing, which the byte loop below tells apart).
        if (attribute)
            hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(x, quote),
                                                 _mm_cmpeq_epi8(_mm_max_epu8(x, low), low)));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (mask != 0) {
            for (std::size_t j = i + static_cast<std::size_t>(std::countr_zero(mask)); j < i + 16;
                 ++j)
                if (needs[static_cast<unsigned char>(s[j])]) return j;
        }
    }
#endif
    for (; i < s.size(); ++i)
        if (needs[static_cast<unsigned char>(s[i])]) return i;
    return s.size();
}

void append_escaped(std::string& out, std::string_view s, bool attribute) {
    std::size_t run = 0;
    for (std::size_t i = first_escape(s, attribute); i < s.size();
         i = run + first_escape(s.substr(run), attribute)) {
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (s[i]) {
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
}

// What the builders share: refusing a document from inside a handler, and
// the depth limit.
struct BuilderBase {
    XML_Parser parser = nullptr;
    std::string failure;  // set when a handler refused the document
    unsigned long fail_line = 0, fail_column = 0;

    void refuse(const std::string& why) {
        if (!failure.empty()) return;
        failure = why;
        fail_line = XML_GetCurrentLineNumber(parser);
        fail_column = XML_GetCurrentColumnNumber(parser);
        XML_StopParser(parser, XML_FALSE);
    }
    // Whether an element may open at `depth` open elements.
    bool may_open(std::size_t depth) {
        if (!failure.empty()) return false;
        if (depth < MAX_DEPTH) return true;
        refuse("elements nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
        return false;
    }
};

// Builds the editable tree straight from expat's events: each element is
// made once, where it stays. Every open element is the last child of the
// one around it, and only the innermost gains children, so the pointers to
// the open ones stay valid.
class ElementBuilder : public BuilderBase {
public:
    bool has_root() const { return root_made_; }
    Element take() { return std::move(root_); }

    void start(const XML_Char* name, const XML_Char** atts) {
        if (!may_open(open_.size())) return;
        Element* el = nullptr;
        if (open_.empty()) {
            el = &root_;
            root_made_ = true;
        } else {
            el = &open_.back()->children.emplace_back();
        }
        el->tag = name;
        std::size_t n = 0;
        while (atts[2 * n] != nullptr) ++n;
        el->attrib.reserve(n);
        for (const XML_Char** a = atts; *a; a += 2) el->attrib.emplace_back(a[0], a[1]);
        open_.push_back(el);
    }

    void end() {
        if (!failure.empty()) return;
        last_closed_ = open_.back();
        open_.pop_back();
    }

    // Character data since the last tag is the text of the open element
    // until its first child, and the tail of the element closed last after
    // that.
    void chars(const XML_Char* s, int len) {
        if (len <= 0 || !failure.empty()) return;
        std::optional<std::string>* into = nullptr;
        if (!open_.empty()) {
            Element* top = open_.back();
            into = top->children.empty() ? &top->text : &top->children.back().tail;
        } else if (last_closed_ != nullptr) {
            into = &last_closed_->tail;
        } else {
            return;
        }
        if (!*into) into->emplace();
        (*into)->append(s, static_cast<std::size_t>(len));
    }

    void finish() {}

private:
    Element root_;
    bool root_made_ = false;
    std::vector<Element*> open_;
    Element* last_closed_ = nullptr;
};

}  // namespace

// Fills a Document from expat's events: every name, value and piece of
// character data as parsed, one after another in one buffer. Nothing is
// escaped or serialised here: a document is mostly read, and the parts
// written back are written when asked for.
class DocumentBuilder : public BuilderBase {
public:
    using Index = Document::Index;
    static constexpr Index NONE = Document::NONE;

    // Fills `doc` anew, in the buffers it already has. A guess that spares
    // most of the growing: names and texts are about as long as the
    // source, and an element takes a few dozen bytes of it. Reserving more
    // than is used costs nothing but address space: only the pages written
    // are ever backed.
    DocumentBuilder(Document& doc_, std::size_t source_size) : doc(doc_) {
        doc.clear();
        doc.chars_.reserve(source_size);
        doc.nodes_.reserve(source_size / 32);
        doc.attrs_.reserve(source_size / 64);
    }

    bool has_root() const { return !doc.nodes_.empty(); }

    Document& doc;

    void start(const XML_Char* name, const XML_Char** atts) {
        if (!may_open(depth_)) return;
        settle();
        const Index at = static_cast<Index>(doc.nodes_.size());
        if (depth_ > 0) {
            Index& last = last_child_[depth_ - 1];
            if (last != NONE) doc.nodes_[last].next_sibling = at;
            last = at;
        }
        Document::Node& node = doc.nodes_.emplace_back();
        node.attr_begin = static_cast<Index>(doc.attrs_.size());
        const std::size_t tag_size = std::strlen(name);
        node.tag_at = offset(doc.chars_.size());
        node.tag_size = offset(tag_size);
        if (!put(name, tag_size)) return refuse_too_long();
        for (const XML_Char** a = atts; *a; a += 2) {
            const std::size_t key = std::strlen(a[0]), value = std::strlen(a[1]);
            Document::Attribute& attr = doc.attrs_.emplace_back();
            attr.name_at = offset(doc.chars_.size());
            attr.name_size = offset(key);
            attr.value_at = attr.name_at + attr.name_size;
            attr.value_size = offset(value);
            if (!put(a[0], key) || !put(a[1], value)) return refuse_too_long();
        }
        open_[depth_] = at;
        last_child_[depth_] = NONE;
        ++depth_;
    }

    void end() {
        if (!failure.empty()) return;
        settle();
        const Index at = open_[--depth_];
        doc.nodes_[at].end = static_cast<Index>(doc.nodes_.size());
        last_closed_ = at;
    }

    void chars(const XML_Char* s, int len) {
        if (len <= 0 || !failure.empty()) return;
        if (!has_pending_) {
            pending_at_ = offset(doc.chars_.size());
            has_pending_ = true;
        }
        if (!put(s, static_cast<std::size_t>(len))) refuse_too_long();
    }

    // After the last event.
    void finish() { settle(); }

private:
    // Appends the bytes to the buffer; false where they would not fit its
    // offsets, which refuses the document.
    bool put(const char* s, std::size_t n) {
        char* w = doc.chars_.extend(n);
        if (w == nullptr) [[unlikely]]
            return false;
        // Line breaks come one by one.
        if (n == 1) {
            *w = *s;
        } else {
            std::memcpy(w, s, n);
        }
        return true;
    }

    void refuse_too_long() { refuse("document text beyond 4 GiB"); }

    // Character data since the last tag is the text of the open element
    // until its first child, and the tail of its last child after that.
    void settle() {
        if (has_pending_) {
            const std::uint32_t size = offset(doc.chars_.size()) - pending_at_;
            if (last_closed_ != NONE) {
                Document::Node& n = doc.nodes_[last_closed_];
                n.tail_at = pending_at_;
                n.tail_size = size;
            } else if (depth_ > 0) {
                Document::Node& n = doc.nodes_[open_[depth_ - 1]];
                n.text_at = pending_at_;
                n.text_size = size;
            }
            has_pending_ = false;
        }
        last_closed_ = NONE;
    }

    // The buffer's own limit keeps every offset within 32 bits.
    static std::uint32_t offset(std::size_t at) { return static_cast<std::uint32_t>(at); }

    // Open elements, innermost last, and the last child so far of each;
    // may_open keeps the depth within MAX_DEPTH.
    std::size_t depth_ = 0;
    Index open_[MAX_DEPTH];
    Index last_child_[MAX_DEPTH];
    Index last_closed_ = NONE;
    // Character data since the last tag: where it starts in chars_.
    std::uint32_t pending_at_ = 0;
    bool has_pending_ = false;
};

namespace {

template <class Builder>
void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** atts) {
    static_cast<Builder*>(data)->start(name, atts);
}

template <class Builder>
void XMLCALL on_end(void* data, const XML_Char*) {
    static_cast<Builder*>(data)->end();
}

template <class Builder>
void XMLCALL on_chars(void* data, const XML_Char* s, int len) {
    static_cast<Builder*>(data)->chars(s, len);
}

// Any entity declaration is refused: the meta files declare none, and
// internal entities are what exponential-expansion attacks are built from.
template <class Builder>
void XMLCALL on_entity_decl(void* data, const XML_Char* name, int, const XML_Char*, int,
                            const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* b = static_cast<Builder*>(data);
    b->refuse(std::string("entity declarations are not allowed (entity '") + name + "')");
}

// A declared default value is refused: expat hands it to every element of
// that name that lacks the attribute, so a few bytes of DTD would become
// a copy of it per element, an amplification no entity guard counts.
template <class Builder>
void XMLCALL on_attlist_decl(void* data, const XML_Char* element, const XML_Char* attribute,
                             const XML_Char*, const XML_Char* default_value, int) {
    if (default_value == nullptr) return;
    auto* b = static_cast<Builder*>(data);
    b->refuse(std::string("attribute defaults are not allowed (attribute '") + attribute +
              "' of '" + element + "')");
}

// Reached for references expat cannot resolve without reading an external
// DTD; such text must not vanish silently.
template <class Builder>
void XMLCALL on_skipped_entity(void* data, const XML_Char* name, int) {
    auto* b = static_cast<Builder*>(data);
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

// Runs expat over the input that `drive` hands it, into the builder `b`.
template <class Builder, class Drive>
void run_parser(Builder& b, std::string_view source, Drive drive) {
    ParserHandle handle(XML_ParserCreate(nullptr));
    if (!handle.p) throw RuntimeError("cannot create an XML parser");
    XML_Parser p = handle.p;

    b.parser = p;
    XML_SetUserData(p, &b);
    XML_SetElementHandler(p, on_start<Builder>, on_end<Builder>);
    XML_SetCharacterDataHandler(p, on_chars<Builder>);
    XML_SetEntityDeclHandler(p, on_entity_decl<Builder>);
    XML_SetAttlistDeclHandler(p, on_attlist_decl<Builder>);
    XML_SetSkippedEntityHandler(p, on_skipped_entity<Builder>);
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

template <class Drive>
void parse_into(Document& doc, std::size_t size_hint, std::string_view source, Drive drive) {
    DocumentBuilder b(doc, size_hint);
    run_parser(b, source, drive);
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
    // to hold.
    const std::uint64_t size = file.size();
    if (size > MAX_DOCUMENT_SIZE) throw XmlSyntaxError(too_large(source));
    largest_ = std::max(largest_, static_cast<std::size_t>(size));
    parse_into(doc_, largest_, source, [&](XML_Parser p) {
        // The file goes straight into the parser's own buffer, whole, and
        // is parsed there: no copy of it on our side to fill and hand over.
        // One byte more than its size tells a file that grew since.
        // Expat fed in blocks would count lines and columns over each block
        // again, so only such a file is read on block by block, up to the
        // limit. The limit keeps every length within expat's int.
        const std::size_t want = static_cast<std::size_t>(size) + 1;
        void* buffer = XML_GetBuffer(p, static_cast<int>(want));
        if (buffer == nullptr) throw std::bad_alloc();
        std::size_t n = file.read_at(0, static_cast<std::uint8_t*>(buffer), want);
        if (n < want) return XML_ParseBuffer(p, static_cast<int>(n), XML_TRUE);
        std::uint64_t used = 0;
        constexpr std::size_t BLOCK = 1 << 14;
        while (n > 0) {
            if (used + n > MAX_DOCUMENT_SIZE) throw XmlSyntaxError(too_large(source));
            if (XML_ParseBuffer(p, static_cast<int>(n), XML_FALSE) != XML_STATUS_OK)
                return XML_STATUS_ERROR;
            used += n;
            buffer = XML_GetBuffer(p, static_cast<int>(BLOCK));
            if (buffer == nullptr) throw std::bad_alloc();
            n = file.read_at(used, static_cast<std::uint8_t*>(buffer), BLOCK);
        }
        return XML_ParseBuffer(p, 0, XML_TRUE);
    });
    return doc_;
}

Element parse(std::string_view document, std::string_view source) {
    if (document.size() > MAX_DOCUMENT_SIZE) throw XmlSyntaxError(too_large(source));
    ElementBuilder b;
    // The size limit keeps the length within expat's int.
    run_parser(b, source, [&](XML_Parser p) {
        return XML_Parse(p, document.data(), static_cast<int>(document.size()), XML_TRUE);
    });
    Element root = b.take();
    root.tail.reset();
    return root;
}

// ---- Document -------------------------------------------------------------------

void Document::clear() {
    nodes_.clear();
    attrs_.clear();
    chars_.clear();
}

Document::Chars& Document::Chars::operator=(const Chars& other) {
    if (this == &other) return *this;
    clear();
    reserve(other.size_);
    if (other.size_ > 0) std::memcpy(data_.get(), other.data_.get(), other.size_);
    size_ = other.size_;
    return *this;
}

void Document::Chars::reserve(std::size_t n) {
    if (n <= capacity_) return;
    std::unique_ptr<char[]> more(new char[n]);
    if (size_ > 0) std::memcpy(more.get(), data_.get(), size_);
    data_ = std::move(more);
    capacity_ = n;
}

bool Document::Chars::grow(std::size_t n) {
    constexpr std::size_t LIMIT = UINT32_MAX;
    if (n > LIMIT - size_) return false;
    reserve(std::min(LIMIT, std::max(size_ + n, 2 * capacity_ + 64)));
    return true;
}

std::optional<std::string_view> Document::text(Index el) const {
    const Node& n = nodes_[el];
    if (n.text_size == 0) return std::nullopt;
    return chars_.slice(n.text_at, n.text_size);
}

std::optional<std::string_view> Document::tail(Index el) const {
    const Node& n = nodes_[el];
    if (n.tail_size == 0) return std::nullopt;
    return chars_.slice(n.tail_at, n.tail_size);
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

namespace {

// Whether `s` holds any of & < >, which a text, tail or value escapes.
bool has_markup(std::string_view s) {
    std::size_t i = 0;
#if QVK_XML_SSE2
    const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>');
    for (; i + 16 <= s.size(); i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        const __m128i hit = _mm_or_si128(
            _mm_cmpeq_epi8(x, amp), _mm_or_si128(_mm_cmpeq_epi8(x, lt), _mm_cmpeq_epi8(x, gt)));
        if (_mm_movemask_epi8(hit) != 0) return true;
    }
#endif
    for (; i < s.size(); ++i)
        if (s[i] == '&' || s[i] == '<' || s[i] == '>') return true;
    return false;
}

// Whether a value already free of & < > holds a byte that an attribute
// escapes. `room`, the bytes that may be read from `p` on, lets a short
// value (nearly every one) be looked at in one load; a hit is told apart
// from the bytes that need nothing by the exact scan.
bool has_value_escape(const char* p, std::size_t n, std::size_t room) {
#if QVK_XML_SSE2
    if (n <= 16 && room >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i low = _mm_set1_epi8(0x0D);
        const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                         _mm_cmpeq_epi8(_mm_max_epu8(x, low), low));
        const unsigned within = (1u << n) - 1;
        if ((static_cast<unsigned>(_mm_movemask_epi8(hit)) & within) == 0) return false;
    }
#endif
    return first_escape(std::string_view(p, n), true) != n;
}

}  // namespace

// As serialise() writes the tree: the element and its descendants in
// document order, each end tag written once the elements after it lie
// outside it, each text and tail escaped.
void Document::write(std::string& out, Index el, bool with_tail) const {
    // Whether the element and its descendants (and its tail) need no
    // escape at all.
    const auto as_is = [&] {
        const Index stop = nodes_[el].end;
        // Everything of the element lies in one stretch of the buffer, its
        // tail last: no & < > there, and no " CR LF TAB in its values.
        const std::size_t from = nodes_[el].tag_at;
        const std::size_t to = stop < size() ? nodes_[stop].tag_at : chars_.size();
        if (has_markup(chars_.slice(from, to - from))) return false;
        for (Index a = nodes_[el].attr_begin, end = attr_end(stop - 1); a < end; ++a) {
            const Attribute& at = attrs_[a];
            if (has_value_escape(chars_.data() + at.value_at, at.value_size,
                                 chars_.capacity() - at.value_at))
                return false;
        }
        return true;
    };
    if (as_is()) {
        // The common case: the length is known before anything is
        // written, and every piece is copied straight.
        const Index stop = nodes_[el].end;
        std::size_t size = 0;
        for (Index i = el; i < stop; ++i) {
            const Node& n = nodes_[i];
            size += 1 + n.tag_size;
            for (Index a = n.attr_begin, end = attr_end(i); a < end; ++a)
                size += 4 + attrs_[a].name_size + attrs_[a].value_size;
            if (n.text_size == 0 && n.end == i + 1) {
                size += 3;
            } else {
                size += 4 + n.text_size + n.tag_size;
            }
            if (i != el || with_tail) size += n.tail_size;
        }
        const std::size_t start = out.size();
        // Room for one sixteen-byte store past the end, taken off again.
        out.resize(start + size + 16);
        char* w = out.data() + start;
        const char* chars = chars_.data();
        // Pieces of the buffer are mostly short: one sixteen-byte move each
        // where the buffer's room holds sixteen bytes from the piece on.
        const char* const room_end = chars + chars_.capacity();
        const auto put = [&w, room_end](const char* p, std::size_t k) {
#if QVK_XML_SSE2
            if (k <= 16 && room_end - p >= 16) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
                w += k;
                return;
            }
#endif
            std::memcpy(w, p, k);
            w += k;
        };
        Index open[MAX_DEPTH + 1];
        std::size_t depth = 0;
        const auto close = [&](Index j) {
            const Node& n = nodes_[j];
            *w++ = '<';
            *w++ = '/';
            put(chars + n.tag_at, n.tag_size);
            *w++ = '>';
            if (j != el || with_tail) put(chars + n.tail_at, n.tail_size);
        };
        for (Index i = el; i < stop; ++i) {
            while (depth > 0 && nodes_[open[depth - 1]].end <= i) close(open[--depth]);
            const Node& n = nodes_[i];
            *w++ = '<';
            put(chars + n.tag_at, n.tag_size);
            for (Index a = n.attr_begin, end = attr_end(i); a < end; ++a) {
                const Attribute& at = attrs_[a];
                *w++ = ' ';
                put(chars + at.name_at, at.name_size);
                *w++ = '=';
                *w++ = '"';
                put(chars + at.value_at, at.value_size);
                *w++ = '"';
            }
            if (n.text_size == 0 && n.end == i + 1) {
                *w++ = ' ';
                *w++ = '/';
                *w++ = '>';
                if (i != el || with_tail) put(chars + n.tail_at, n.tail_size);
                continue;
            }
            *w++ = '>';
            put(chars + n.text_at, n.text_size);
            open[depth++] = i;
        }
        while (depth > 0) close(open[--depth]);
        out.resize(start + size);
        return;
    }
    const Index stop = nodes_[el].end;
    // A little over what the names and texts take, which escaping rarely
    // changes, plus the brackets, blanks and quotes of each element.
    const std::size_t span =
        (stop < size() ? nodes_[stop].tag_at : chars_.size()) - nodes_[el].tag_at;
    out.reserve(out.size() + span + span / 8 + 24 * std::size_t{stop - el});
    std::vector<Index> open;
    const auto close = [&](Index j) {
        out += "</";
        out += tag(j);
        out += '>';
        if (j != el || with_tail) append_escaped(out, tail(j).value_or(""), false);
    };
    for (Index i = el; i < stop; ++i) {
        while (!open.empty() && nodes_[open.back()].end <= i) {
            close(open.back());
            open.pop_back();
        }
        const Node& n = nodes_[i];
        out += '<';
        out += tag(i);
        for (Index a = n.attr_begin, end = attr_end(i); a < end; ++a) {
            out += ' ';
            out += name_of(attrs_[a]);
            out += "=\"";
            append_escaped(out, value_of(attrs_[a]), true);
            out += '"';
        }
        if (n.text_size == 0 && n.end == i + 1) {
            out += " />";
            if (i != el || with_tail) append_escaped(out, tail(i).value_or(""), false);
            continue;
        }
        out += '>';
        append_escaped(out, text(i).value_or(""), false);
        open.push_back(i);
    }
    for (; !open.empty(); open.pop_back()) close(open.back());
}

std::string Document::serialised(Index el) const {
    std::string out;
    write(out, el, false);
    return out;
}

std::string Document::serialised_with_tail(Index el) const {
    std::string out;
    write(out, el, true);
    return out;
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
