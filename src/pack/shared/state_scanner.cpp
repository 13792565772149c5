// The fast scanner of a state file as this program writes it.
//
// Its contract: for every text it reads, it gives the very record that the
// general reader (parse_state of the text's JSON value) gives; for every
// other text it gives none, and the general reader takes over.
//
// A state of hundreds of weapons runs to megabytes of escaped XML; building
// a JSON value of it first and taking that apart cost most of an add. The
// state file as this program writes it (every record with exactly its
// members, in order, each of its kind) is read straight into the record;
// anything else (a member unknown, missing, out of place or of another
// kind, a duplicate key, a number, a syntax fault) gives up at once, and
// the state goes the general way, which keeps and reports all of that.
// Both ways give the same record for the same text.

#include "pack/shared/state_scanner.hpp"

#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "util/json.hpp"
#include "util/text.hpp"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QVK_STATE_SSE2 1
#else
#define QVK_STATE_SSE2 0
#endif

namespace qvk::merge {

namespace {

// What each short escape this program writes stands for, by its letter;
// 0 for any other (a "\/", which this program never writes, included).
// Looked up once for each of the many escapes of the meta texts.
struct ShortEscapes {
    char of[256] = {};
    constexpr ShortEscapes() {
        const char pairs[][2] = {{'"', '"'},  {'\\', '\\'}, {'b', '\b'}, {'f', '\f'},
                                 {'n', '\n'}, {'r', '\r'},  {'t', '\t'}};
        for (const auto& [letter, c] : pairs) of[static_cast<unsigned char>(letter)] = c;
    }
};
constexpr ShortEscapes SHORT_ESCAPES;

class DirectReader {
public:
    explicit DirectReader(std::string_view text)
        : p_(text.data()), end_(text.data() + text.size()) {}

    std::optional<PackState> state() {
        PackState s;
        if (!open('{') || !key("device") || !text(s.device.value) || !comma() ||
            !key("changeset") || !text(s.changeset.value) || !comma() || !key("shared") ||
            !texts(s.shared.value) || !comma() || !key("weapons") || !weapons(s.weapons.value) ||
            !close('}'))
            return std::nullopt;
        skip_space();
        if (p_ != end_) return std::nullopt;
        return s;
    }

    // The JSON string the text begins with, decoded.
    bool string(std::string& out) { return text(out); }

private:
    void skip_space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool take(char c) {
        skip_space();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool open(char c) { return take(c); }
    bool close(char c) { return take(c); }
    bool comma() { return take(','); }
    // Whether the container just opened is empty (and closes it then).
    bool empty_then_close(char c) {
        skip_space();
        if (p_ != end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    // After a member: true with `more` set when a comma follows, true with
    // it clear when the container closes.
    bool next(char c, bool& more) {
        skip_space();
        if (p_ == end_) return false;
        if (*p_ == ',') {
            ++p_;
            more = true;
            return true;
        }
        if (*p_ != c) return false;
        ++p_;
        more = false;
        return true;
    }

    bool key(std::string_view want) {
        std::string k;
        if (!text(k) || !take(':')) return false;
        return k == want;
    }
    bool key_into(std::string& k) { return text(k) && take(':'); }

    // A JSON string, its escapes decoded. Control characters, invalid
    // UTF-8 and \u escapes of surrogates give up. One pass, sixteen bytes
    // at a time, into a buffer kept for every string of the file: each
    // escape costs a few steps, whatever the runs between.
    bool text(std::string& out) {
        if (!take('"')) return false;
        canonical_ = true;
        bool high = false;
        std::size_t n = 0;  // bytes decoded into buf_
        for (;;) {
            // Room for a sixteen-byte store and the longest decoded escape.
            if (buf_.size() < n + 64) buf_.resize(std::max<std::size_t>(2 * buf_.size(), n + 64));
            char* w = buf_.data() + n;
            char* const room = buf_.data() + buf_.size() - 32;
#if QVK_STATE_SSE2
            blocks(w, room, high);
#endif
            for (; p_ < end_ && w < room; ++p_) {
                const auto c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20) break;
                high = high || c >= 0x80;
                *w++ = static_cast<char>(c);
            }
            n = static_cast<std::size_t>(w - buf_.data());
            if (p_ == end_) return false;
            if (w >= room) continue;  // more room first
            if (*p_ == '"') break;
            if (*p_ != '\\') return false;  // a control character
            if (!unescape_one(w)) return false;
            n = static_cast<std::size_t>(w - buf_.data());
        }
        ++p_;
        out.assign(buf_.data(), n);
        return !high || text::is_valid_utf8(out);
    }

    // A meta text, kept as the file holds it when it is escaped as this
    // program escapes. Most are told so by a scan that decodes nothing;
    // the rest are decoded by text(), which also tells.
    bool meta_text(MetaText& out) {
        skip_space();
        if (p_ == end_ || *p_ != '"') return false;
        const char* const start = p_ + 1;
        if (const char* const stop = canonical_end(start)) {
            out = MetaText::of_escaped(std::string(start, stop));
            p_ = stop + 1;
            return true;
        }
        std::string decoded;
        if (!text(decoded)) return false;
        out = canonical_ ? MetaText::of_escaped(std::string(start, p_ - 1))
                         : MetaText(std::move(decoded));
        return true;
    }

    // The closing quote of the JSON string whose text begins at `s`, when
    // that text is escaped as this program escapes and holds no escape
    // but the short ones of a quote and of line ends and such: found
    // sixteen bytes at a time, decoding nothing (a meta text has an escape
    // every few bytes, and a state of many weapons megabytes of them).
    // Null for anything else (an escaped backslash, a \u escape, a control
    // character, invalid UTF-8, the file's last 32 bytes), which text()
    // reads.
    const char* canonical_end(const char* s) const {
#if QVK_STATE_SSE2
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
        const __m128i low = _mm_set1_epi8(0x1F);
        const __m128i b = _mm_set1_epi8('b'), f = _mm_set1_epi8('f'), n = _mm_set1_epi8('n');
        const __m128i r = _mm_set1_epi8('r'), t = _mm_set1_epi8('t');
        __m128i high = _mm_setzero_si128();
        unsigned carry = 0;  // 1 when the block begins with the letter of an escape
        // Every load, also that of the letters after the block, reads
        // within the text.
        for (const char* p = s; end_ - p >= 32; p += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            high = _mm_or_si128(high, x);
            const auto backslashes =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, backslash)));
            const unsigned letters = ((backslashes << 1) | carry) & 0xFFFFu;
            const unsigned quotes =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, quote))) & ~letters;
            const auto controls =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(x, low), low)));
            const unsigned stops = quotes | controls;
            const unsigned before = stops != 0 ? (1u << std::countr_zero(stops)) - 1 : 0xFFFFu;
            if ((controls & ~quotes & (before + 1)) != 0) return nullptr;
            if (const unsigned escapes = backslashes & before; escapes != 0) {
                // The letter after each backslash, all sixteen at once (a
                // backslash is none: an escaped one is text()'s).
                const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
                const __m128i short_letter = _mm_or_si128(
                    _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(y, quote), _mm_cmpeq_epi8(y, n)),
                                 _mm_or_si128(_mm_cmpeq_epi8(y, t), _mm_cmpeq_epi8(y, r))),
                    _mm_or_si128(_mm_cmpeq_epi8(y, b), _mm_cmpeq_epi8(y, f)));
                if ((escapes & ~static_cast<unsigned>(_mm_movemask_epi8(short_letter))) != 0)
                    return nullptr;
            }
            if (stops != 0) {
                const char* const stop = p + std::countr_zero(stops);
                if (_mm_movemask_epi8(high) != 0 &&
                    !text::is_valid_utf8(std::string_view(s, static_cast<std::size_t>(stop - s))))
                    return nullptr;
                return stop;
            }
            carry = backslashes >> 15;
        }
#else
        (void)s;
#endif
        return nullptr;
    }

#if QVK_STATE_SSE2
    // Decodes sixteen bytes at a time while a block's bytes lie within the
    // text and there is room at `w`: a block without a stop is copied
    // whole, and each one-letter escape in it costs a few steps (the run
    // after it is moved by one sixteen-byte store). Stops at the first
    // quote, control character, \u escape or escape cut by the block's end,
    // for the byte-wise step. `high` is set for a block with a byte beyond
    // ASCII.
    void blocks(char*& w, const char* room, bool& high) {
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
        const __m128i low = _mm_set1_epi8(0x1F);
        // Every load, also of a run after an escape, reads within the text.
        while (end_ - p_ >= 32 && w < room) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
            high = high || _mm_movemask_epi8(x) != 0;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w), x);
            const __m128i stop =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                             _mm_cmpeq_epi8(_mm_max_epu8(x, low), low));
            auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
            unsigned from = 0;
            while (mask != 0) {
                const auto at = static_cast<unsigned>(std::countr_zero(mask));
                if (from > 0 && at > from)
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + from)));
                w += at - from;
                const char decoded = at < 15 && p_[at] == '\\'
                                         ? SHORT_ESCAPES.of[static_cast<unsigned char>(p_[at + 1])]
                                         : 0;
                if (decoded == 0) {
                    p_ += at;
                    return;
                }
                *w++ = decoded;
                from = at + 2;
                mask &= ~(3u << at);
            }
            if (from < 16)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + from)));
            w += 16 - std::min(from, 16u);
            p_ += 16;
        }
    }
#endif

    // The letter of the short escape of `c`; 0 for a character without.
    static char one_letter_of(char c) {
        switch (c) {
            case '\b': return 'b';
            case '\f': return 'f';
            case '\n': return 'n';
            case '\r': return 'r';
            case '\t': return 't';
            default: return 0;
        }
    }

    // Decodes the escape at p_ to `w` (which has room for three bytes) and
    // moves both past it; false for one cut short or one this reader
    // leaves to the general way.
    bool unescape_one(char*& w) {
        if (end_ - p_ < 2) return false;
        switch (p_[1]) {
            case '"': *w++ = '"'; break;
            case '\\': *w++ = '\\'; break;
            case '/':
                *w++ = '/';
                canonical_ = false;
                break;
            case 'b': *w++ = '\b'; break;
            case 'f': *w++ = '\f'; break;
            case 'n': *w++ = '\n'; break;
            case 'r': *w++ = '\r'; break;
            case 't': *w++ = '\t'; break;
            case 'u': {
                if (end_ - p_ < 6) return false;
                unsigned v = 0;
                for (int i = 2; i < 6; ++i) {
                    const char h = p_[i];
                    v <<= 4;
                    if (h >= '0' && h <= '9') {
                        v |= static_cast<unsigned>(h - '0');
                    } else if (h >= 'a' && h <= 'f') {
                        v |= static_cast<unsigned>(h - 'a' + 10);
                    } else if (h >= 'A' && h <= 'F') {
                        v |= static_cast<unsigned>(h - 'A' + 10);
                    } else {
                        return false;
                    }
                }
                if (v >= 0xD800 && v <= 0xDFFF) return false;
                // This program writes \u only for a control character
                // without a short form, in lower-case digits.
                bool lower = true;
                for (int i = 2; i < 6; ++i) lower = lower && !(p_[i] >= 'A' && p_[i] <= 'F');
                if (!lower || v >= 0x20 || one_letter_of(static_cast<char>(v)) != 0)
                    canonical_ = false;
                const std::string utf8 = text::encode_utf8(static_cast<char32_t>(v));
                std::memcpy(w, utf8.data(), utf8.size());
                w += utf8.size();
                p_ += 4;
                break;
            }
            default: return false;
        }
        p_ += 2;
        return true;
    }

    bool boolean(bool& out) {
        skip_space();
        if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
            p_ += 4;
            out = true;
        } else if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
            p_ += 5;
            out = false;
        } else {
            return false;
        }
        return true;
    }

    // An object of texts with unique keys.
    bool texts(Texts& out) {
        if (!open('{')) return false;
        if (empty_then_close('}')) return true;
        std::unordered_set<std::string> seen;
        for (bool more = true; more;) {
            std::string k, v;
            if (!key_into(k) || !text(v) || !next('}', more)) return false;
            if (!seen.insert(k).second) return false;
            out.append_unique(std::move(k), std::move(v));
        }
        return true;
    }

    bool names(std::vector<std::string>& out) {
        if (!open('[')) return false;
        if (empty_then_close(']')) return true;
        for (bool more = true; more;) {
            std::string v;
            if (!text(v) || !next(']', more)) return false;
            out.push_back(std::move(v));
        }
        return true;
    }

    bool file_entry(FileEntry& f) {
        return open('{') && key("sub") && text(f.sub) && comma() && key("name") && text(f.name) &&
               comma() && key("ftype") && text(f.ftype) && comma() && key("persistent") &&
               boolean(f.persistent) && comma() && key("content") && meta_text(f.content) &&
               close('}');
    }

    bool file_entries(std::vector<FileEntry>& out) {
        if (!open('[')) return false;
        if (empty_then_close(']')) return true;
        for (bool more = true; more;) {
            FileEntry& f = out.emplace_back();
            if (!file_entry(f) || !next(']', more)) return false;
        }
        return true;
    }

    bool weapon(WeaponEntry& w) {
        return open('{') && key("name") && text(w.name.value) && comma() && key("labels") &&
               texts(w.labels.value) && comma() && key("assets") && names(w.assets.value) &&
               comma() && key("files") && file_entries(w.files.value) && close('}');
    }

    bool weapons(Weapons& out) {
        if (!open('{')) return false;
        if (empty_then_close('}')) return true;
        std::unordered_set<std::string> seen;
        for (bool more = true; more;) {
            std::string suffix;
            Field<WeaponEntry> entry;
            if (!key_into(suffix) || !weapon(entry.value) || !next('}', more)) return false;
            if (!seen.insert(suffix).second) return false;
            out.append_unique(std::move(suffix), std::move(entry));
        }
        return true;
    }

    const char* p_;
    const char* end_;
    std::string buf_;  // where text() decodes a string
    // Whether the string text() reads is escaped as this program escapes.
    bool canonical_ = false;
};

}  // namespace

std::optional<PackState> read_written_state(std::string_view text) {
    return DirectReader(text).state();
}

// The text a meta text holds escaped is read as the scanner reads it.
std::string MetaText::text() const {
    if (!escaped_) return held_;
    // Read as the state reader reads it, between its quotes: the escaped
    // form was checked when it was read or made.
    std::string quoted;
    quoted.reserve(held_.size() + 2);
    quoted += '"';
    quoted += held_;
    quoted += '"';
    std::string out;
    DirectReader(quoted).string(out);
    return out;
}

// The general reader takes over wherever the scanner gives up.
PackState read_state(std::string_view file_bytes, std::string_view source) {
    // A byte-order mark is the general reader's to refuse.
    if (std::optional<PackState> direct = read_written_state(file_bytes)) return std::move(*direct);
    return parse_state(json::parse(text::from_crlf(file_bytes), source));
}

}  // namespace qvk::merge
