#include "util/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/error.hpp"
#include "util/text.hpp"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QVK_JSON_SSE2 1
#else
#define QVK_JSON_SSE2 0
#endif

namespace qvk::json {

namespace {

std::string with_source(std::string_view source, const std::string& message) {
    if (source.empty()) return message;
    return std::string(source) + ": " + message;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// position text after it is what a reader needs.
std::string parser_message(const char* what) {
    std::string m(what);
    if (m.rfind("[json.exception.", 0) == 0) {
        const std::size_t close = m.find("] ");
        if (close != std::string::npos) m.erase(0, close + 2);
    }
    return m;
}

// What each byte becomes inside a string: one or two bytes (itself, or a
// backslash and a letter), or the \u00XX form.
struct EscapeTables {
    // The two bytes written for it (the second unused for a byte that
    // stands for itself).
    std::uint16_t bytes[256] = {};
    // Bits 0-1: how many of them count. LONG: needs the \u00XX form; HIGH:
    // a byte beyond ASCII, so the text must be checked as UTF-8.
    std::uint8_t size[256] = {};
    static constexpr std::uint8_t LONG = 0x80, HIGH = 0x40;

    constexpr EscapeTables() {
        const auto pair = [](char a, char b) {
            return std::bit_cast<std::uint16_t>(std::array<char, 2>{a, b});
        };
        for (int c = 0; c < 256; ++c) {
            bytes[c] = pair(static_cast<char>(c), 0);
            size[c] = c < 0x20 ? LONG : c >= 0x80 ? 1 | HIGH : 1;
        }
        const std::pair<char, char> short_forms[] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'},
                                                     {'\f', 'f'}, {'\n', 'n'},  {'\r', 'r'},
                                                     {'\t', 't'}};
        for (const auto& [c, letter] : short_forms) {
            bytes[static_cast<unsigned char>(c)] = pair('\\', letter);
            size[static_cast<unsigned char>(c)] = 2;
        }
    }
};
constexpr EscapeTables ESCAPE;

// The rare text with a control character that has no short form.
void append_with_long_forms(std::string& out, std::string_view s) {
    static const char digits[] = "0123456789abcdef";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        const std::uint8_t size = ESCAPE.size[c];
        if ((size & EscapeTables::LONG) == 0) {
            char two[2];
            std::memcpy(two, &ESCAPE.bytes[c], 2);
            out.append(two, size & 3);
        } else {
            const char u[6] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 0xF]};
            out.append(u, 6);
        }
    }
}

// Writes the bytes [p, end) escaped at `w` (as two bytes each, see
// EscapeTables), byte by byte; returns the end of what was written.
char* escape_bytes(const char* p, const char* end, char* w, std::uint8_t& seen) {
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        const std::uint8_t size = ESCAPE.size[c];
        std::memcpy(w, &ESCAPE.bytes[c], 2);
        w += size & 3;
        seen |= size;
    }
    return w;
}

#if QVK_JSON_SSE2
// The same, sixteen bytes at a time: a block without an escape is copied
// whole, and within a block each escape costs a few steps, whatever the
// length of the runs between them (the meta blocks are dense with escaped
// line ends, tabs and quotes, so a byte-wise loop would pay for every byte
// and a copy of runs alone for every run). Bytes beyond ASCII are only
// noted, for the UTF-8 check. Leaves the byte loop the last bytes that
// make no whole block, and a block with an escape among the last 31: every
// load reads sixteen bytes that lie within [p, end).
char* escape_blocks(const char*& p, const char* end, char* w, std::uint8_t& seen) {
    const __m128i low = _mm_set1_epi8(0x1F);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i tab = _mm_set1_epi8('\t');
    // Backslash and "t", eight times over.
    const __m128i escaped_tabs = _mm_set1_epi16(static_cast<short>('\\' | ('t' << 8)));
    __m128i high = _mm_setzero_si128();
    while (end - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        high = _mm_or_si128(high, x);
        const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, low), low);
        const __m128i special = _mm_or_si128(
            control, _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), x);
        if (mask == 0) {
            p += 16;
            w += 16;
            continue;
        }
        // The runs after an escape are moved sixteen bytes at a time from
        // where they start: near the end the byte loop takes over.
        if (end - p < 32) break;
        // The bytes before the first escape are in place already; each
        // run after an escape is copied by one sixteen-byte move (it is
        // shorter than that, and the room written beyond is rewritten).
        // A run of tabs (the metas' indentation, after every line end) is
        // written whole, by two stores of escaped tabs.
        const auto tabs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, tab)));
        unsigned from = 0;
        do {
            const auto at = static_cast<unsigned>(std::countr_zero(mask));
            if (from > 0 && at > from)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from)));
            w += at - from;
            const auto c = static_cast<unsigned char>(p[at]);
            if (c == '\t') {
                const auto run = static_cast<unsigned>(std::countr_one(tabs >> at));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(w), escaped_tabs);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 16), escaped_tabs);
                w += 2 * run;
                from = at + run;
                mask &= ~0u << from;
                continue;
            }
            seen |= ESCAPE.size[c];
            std::memcpy(w, &ESCAPE.bytes[c], 2);
            w += 2;
            from = at + 1;
            mask &= mask - 1;
        } while (mask != 0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from)));
        w += 16 - from;
        p += 16;
    }
    if (_mm_movemask_epi8(high) != 0) seen |= EscapeTables::HIGH;
    return w;
}
#endif

// The text escaped, a block at a time, into a buffer of twice the block's
// size (plus the room a sixteen-byte store may write past what counts),
// appending what each block became: the output never has to be laid out
// (and zeroed) for the worst case.
void append_string(std::string& out, std::string_view s) {
    // Keys and names are short and plain, nearly always: such a text goes
    // in whole between its quotes.
    constexpr std::size_t SHORT = 64;
    if (s.size() <= SHORT) {
        bool plain = true;
        for (const char c : s) plain &= ESCAPE.size[static_cast<unsigned char>(c)] == 1;
        if (plain) {
            char quoted[SHORT + 2];
            quoted[0] = '"';
            std::memcpy(quoted + 1, s.data(), s.size());
            quoted[s.size() + 1] = '"';
            out.append(quoted, s.size() + 2);
            return;
        }
    }
    constexpr std::size_t BLOCK = 4096;
    char buf[2 * BLOCK + 32];
    const std::size_t start = out.size();
    out += '"';
    std::uint8_t seen = 0;
    for (std::size_t at = 0; at < s.size(); at += BLOCK) {
        const std::string_view block = s.substr(at, BLOCK);
        const char* p = block.data();
        const char* const end = p + block.size();
        char* w = buf;
#if QVK_JSON_SSE2
        w = escape_blocks(p, end, w, seen);
#endif
        w = escape_bytes(p, end, w, seen);
        out.append(buf, static_cast<std::size_t>(w - buf));
    }
    if ((seen & EscapeTables::HIGH) != 0 && !text::is_valid_utf8(s)) {
        out.resize(start);
        throw EncodingError("JSON string is not valid UTF-8");
    }
    if ((seen & EscapeTables::LONG) != 0) {
        out.resize(start + 1);
        append_with_long_forms(out, s);
    }
    out += '"';
}

// The shortest text that reads back as the same double, laid out with the
// usual rule: positional notation while the decimal exponent lies in
// [-4, 16), scientific with a signed two-digit-minimum exponent otherwise,
// and ".0" on whole numbers.
void append_double(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-Infinity" : "Infinity";
        return;
    }
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string sign;
    if (!sci.empty() && sci[0] == '-') {
        sign = "-";
        sci.remove_prefix(1);
    }
    const std::size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at))
        if (c != '.') digits += c;
    int exp10 = 0;
    std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exp10);
    const int decpt = exp10 + 1;  // digits are 0.d1d2... times 10^decpt
    const int n = static_cast<int>(digits.size());
    out += sign;
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        const int e = decpt - 1;
        out += e < 0 ? "e-" : "e+";
        const int a = e < 0 ? -e : e;
        if (a < 10) out += '0';
        out += std::to_string(a);
    } else if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-decpt), '0');
        out += digits;
    } else if (decpt >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(decpt - n), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(decpt));
        out += '.';
        out.append(digits, static_cast<std::size_t>(decpt));
    }
}

}  // namespace

Writer::Writer(std::string& out, Layout layout, std::string_view line_end)
    : out_(out), layout_(layout), line_end_(line_end), indent_(line_end) {}

// The line end and the indentation, cut as one slice from the longest
// written so far.
void Writer::newline(std::size_t level) {
    const std::size_t size = line_end_.size() + 2 * level;
    if (indent_.size() < size) indent_.resize(size, ' ');
    out_.append(indent_.data(), size);
}

// A value inside a container starts its member: the separator after the
// previous one, then its own line in the indented layout.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (members_.empty()) return;
    if (layout_ == Layout::indented) {
        if (members_.back()++ > 0) out_ += ',';
        newline(members_.size());
    } else if (members_.back()++ > 0) {
        out_.append(", ", 2);
    }
}

void Writer::open(char bracket) {
    before_value();
    out_ += bracket;
    members_.push_back(0);
}

void Writer::close(char bracket) {
    const std::size_t written = members_.back();
    members_.pop_back();
    if (written > 0 && layout_ == Layout::indented) newline(members_.size());
    out_ += bracket;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view k) {
    before_value();
    append_string(out_, k);
    out_ += ": ";
    after_key_ = true;
}

void Writer::string(std::string_view s) {
    before_value();
    append_string(out_, s);
}

void Writer::escaped_string(std::string_view escaped) {
    before_value();
    out_ += '"';
    out_ += escaped;
    out_ += '"';
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t v) {
    before_value();
    out_ += std::to_string(v);
}

void Writer::unsigned_integer(std::uint64_t v) {
    before_value();
    out_ += std::to_string(v);
}

void Writer::floating(double v) {
    before_value();
    append_double(out_, v);
}

// Parsed values are depth-capped, so the recursion is bounded for anything
// that came from a file.
void Writer::value(const Json& v) {
    using T = Json::value_t;
    switch (v.type()) {
        case T::null: null(); return;
        case T::boolean: boolean(v.get<bool>()); return;
        case T::number_integer: integer(v.get<std::int64_t>()); return;
        case T::number_unsigned: unsigned_integer(v.get<std::uint64_t>()); return;
        case T::number_float: floating(v.get<double>()); return;
        case T::string: string(v.get_ref<const std::string&>()); return;
        case T::binary: throw InvalidDataError("binary values cannot be written as JSON");
        case T::discarded: throw InvalidDataError("a discarded value cannot be written as JSON");
        case T::object:
            begin_object();
            for (auto it = v.begin(); it != v.end(); ++it) {
                key(it.key());
                value(it.value());
            }
            end_object();
            return;
        case T::array:
            begin_array();
            for (const auto& item : v) value(item);
            end_array();
            return;
    }
}

namespace {

// Builds the ordered value from parser events. nlohmann's own builder
// files each member by a linear search of its object, so a hostile file with
// many keys costs quadratic time; here each open object keeps a hash index.
// A repeated key keeps its first place and takes the later value, as before.
// Deep nesting from a hostile file would otherwise overflow the stack of the
// writers and of every recursive walk over the value.
class Builder {
public:
    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(Json::number_integer_t v) { return put(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
    bool string(Json::string_t& v) { return put(std::move(v)); }
    bool binary(Json::binary_t& v) { return put(std::move(v)); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool key(Json::string_t& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        throw JsonSyntaxError(parser_message(ex.what()));
    }

    Json take() { return std::move(root_); }

private:
    struct Open {
        Json* value;
        std::unordered_map<std::string, std::size_t> index;
    };

    // Where the next value goes.
    Json* slot() {
        if (open_.empty()) return &root_;
        Open& top = open_.back();
        if (top.value->is_array()) {
            auto& items = top.value->get_ref<Json::array_t&>();
            items.emplace_back();
            return &items.back();
        }
        auto& members = top.value->get_ref<Json::object_t&>();
        auto [at, fresh] = top.index.try_emplace(key_, members.size());
        if (fresh) {
            members.emplace_back(std::move(key_), nullptr);
            return &members.back().second;
        }
        return &(members.begin() + static_cast<std::ptrdiff_t>(at->second))->second;
    }

    template <class V>
    bool put(V&& v) {
        *slot() = Json(std::forward<V>(v));
        return true;
    }

    bool open(Json empty) {
        if (open_.size() >= MAX_DEPTH)
            throw JsonSyntaxError("nesting deeper than " + std::to_string(MAX_DEPTH) + " levels");
        Json* at = slot();
        *at = std::move(empty);
        // The pointer stays valid: nothing is added to the parent while this
        // value is open.
        open_.push_back(Open{at, {}});
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    Json root_;
    std::vector<Open> open_;
    std::string key_;
};

}  // namespace

Json parse(std::string_view text, std::string_view source) {
    // nlohmann skips a byte-order mark without a word; the files here never
    // carry one, so one is a fault of the file.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF) {
        throw JsonSyntaxError(with_source(source, "unexpected byte-order mark at the start"));
    }
    if (!text::is_valid_utf8(text)) {
        throw InvalidDataError(with_source(source, "JSON text is not valid UTF-8"));
    }
    try {
        Builder builder;
        Json::sax_parse(text.begin(), text.end(), &builder);
        return builder.take();
    } catch (const JsonSyntaxError& e) {
        throw JsonSyntaxError(with_source(source, e.what()));
    } catch (const nlohmann::json::exception& e) {
        throw JsonSyntaxError(with_source(source, parser_message(e.what())));
    }
}

std::string dump_indented(const Json& value) {
    std::string out;
    Writer(out).value(value);
    return out;
}

std::string dump_one_line(const Json& value) {
    std::string out;
    Writer(out, Writer::Layout::one_line).value(value);
    return out;
}

std::string quote(std::string_view s) {
    std::string out;
    append_string(out, s);
    return out;
}

}  // namespace qvk::json
