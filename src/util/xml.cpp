#include "util/xml.hpp"

#include <expat.h>
#include <unicode/ucnv.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "util/error.hpp"

namespace qvk::xml {

namespace {

// ---- parsing ----------------------------------------------------------------

struct Builder {
    XML_Parser parser = nullptr;
    Element document;             // holds the root as its only child
    std::vector<Element*> stack;  // open elements; every one is its parent's last child
    std::string pending;          // character data since the last tag
    bool has_pending = false;
    std::string failure;  // set when a handler refused the document
    unsigned long fail_line = 0, fail_column = 0;

    void refuse(const std::string& why) {
        if (!failure.empty()) return;
        failure = why;
        fail_line = XML_GetCurrentLineNumber(parser);
        fail_column = XML_GetCurrentColumnNumber(parser);
        XML_StopParser(parser, XML_FALSE);
    }

    // Character data is handed over in pieces; it belongs to the text of the
    // open element until its first child, and to the last child's tail after.
    void flush() {
        if (!has_pending) return;
        Element* top = stack.back();
        std::optional<std::string>& slot =
            top->children.empty() ? top->text : top->children.back().tail;
        slot = std::move(pending);
        pending.clear();
        has_pending = false;
    }
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* b = static_cast<Builder*>(data);
    if (!b->failure.empty()) return;
    if (b->stack.size() > MAX_DEPTH) {  // the document sentinel is the first entry
        b->refuse("elements nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
        return;
    }
    b->flush();
    Element* parent = b->stack.back();
    parent->children.emplace_back(name);
    Element* el = &parent->children.back();
    std::size_t n = 0;
    while (atts[n]) n += 2;
    if (n > 0) {
        el->attrib.reserve(n / 2);
        for (const XML_Char** a = atts; *a; a += 2) el->attrib.emplace_back(a[0], a[1]);
    }
    b->stack.push_back(el);
}

void XMLCALL on_end(void* data, const XML_Char*) {
    auto* b = static_cast<Builder*>(data);
    if (!b->failure.empty()) return;
    b->flush();
    b->stack.pop_back();
}

void XMLCALL on_chars(void* data, const XML_Char* s, int len) {
    auto* b = static_cast<Builder*>(data);
    if (len <= 0 || !b->failure.empty()) return;
    b->pending.append(s, static_cast<std::size_t>(len));
    b->has_pending = true;
}

// Any entity declaration is refused: the meta files declare none, and
// internal entities are what exponential-expansion attacks are built from.
void XMLCALL on_entity_decl(void* data, const XML_Char* name, int, const XML_Char*, int,
                            const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* b = static_cast<Builder*>(data);
    b->refuse(std::string("entity declarations are not allowed (entity '") + name + "')");
}

// Reached for references expat cannot resolve without reading an external
// DTD; such text must not vanish silently.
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

// Characters that need an escape somewhere: & < > always, " CR LF TAB in
// attribute values. Everything else is copied in runs.
constexpr bool needs_escape(char c, bool attribute) {
    switch (c) {
        case '&':
        case '<':
        case '>': return true;
        case '"':
        case '\r':
        case '\n':
        case '\t': return attribute;
        default: return false;
    }
}

void append_escaped(std::string& out, std::string_view s, bool attribute) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (!needs_escape(c, attribute)) continue;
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
}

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

Element parse(std::string_view document, std::string_view source) {
    ParserHandle handle(XML_ParserCreate(nullptr));
    if (!handle.p) throw RuntimeError("cannot create an XML parser");
    XML_Parser p = handle.p;

    Builder b;
    b.parser = p;
    b.stack.push_back(&b.document);
    XML_SetUserData(p, &b);
    XML_SetElementHandler(p, on_start, on_end);
    XML_SetCharacterDataHandler(p, on_chars);
    XML_SetEntityDeclHandler(p, on_entity_decl);
    XML_SetSkippedEntityHandler(p, on_skipped_entity);
    XML_SetUnknownEncodingHandler(p, on_unknown_encoding, nullptr);
    // No external entity handler is installed, and parameter entities and the
    // external DTD subset are never read.
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);

    constexpr std::size_t kChunk = std::size_t(1) << 30;
    std::size_t pos = 0;
    XML_Status status = XML_STATUS_OK;
    do {
        const std::size_t n = std::min(kChunk, document.size() - pos);
        const bool final = pos + n == document.size();
        status = XML_Parse(p, document.data() + pos, static_cast<int>(n), final);
        pos += n;
    } while (status == XML_STATUS_OK && pos < document.size());

    if (!b.failure.empty())
        throw XmlSyntaxError(located(source, b.failure, b.fail_line, b.fail_column));
    if (status != XML_STATUS_OK) {
        throw XmlSyntaxError(located(source, XML_ErrorString(XML_GetErrorCode(p)),
                                     XML_GetCurrentLineNumber(p), XML_GetCurrentColumnNumber(p)));
    }
    if (b.document.children.size() != 1) {
        throw XmlSyntaxError(located(source, "no element found", XML_GetCurrentLineNumber(p),
                                     XML_GetCurrentColumnNumber(p)));
    }
    Element root = std::move(b.document.children.front());
    root.tail.reset();
    return root;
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
