// The pack list's text edit: where the game would read an item, and the
// text with the pack's own item added.

#include "pack/install/list_edit.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/text.hpp"

namespace qvk::installer {

namespace {

constexpr std::string_view PATHS_CLOSE = "</Paths>";
constexpr std::string_view ITEM_OPEN = "<Item>";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Markup the game's reader takes no element from: comments, processing
// instructions and CDATA sections. A CDATA section's body is character data,
// so it stays text, but an element spelled in it is none.
struct Unread {
    std::string_view open;
    std::string_view close;
    bool text;
};
constexpr Unread UNREAD[] = {
    {"<!--", "-->", false},
    {"<?", "?>", false},
    {"<![CDATA[", "]]>", true},
};

// Where one unread span lies: [start, end), its body [body, body_end). One
// left open runs to the end of the text (end and body_end are npos).
struct UnreadSpan {
    std::size_t start;
    std::size_t body;
    std::size_t body_end;
    std::size_t end;
    bool text;
};

// The unread spans of a text, front to back. Each opening is searched for
// once per place it is found, so that a list of many spans (it comes from
// strangers too) is read in one pass.
class UnreadSpans {
public:
    explicit UnreadSpans(std::string_view t) : t_(t) {
        for (std::size_t k = 0; k < std::size(UNREAD); ++k) open_[k] = t_.find(UNREAD[k].open);
    }
    // The first span that begins at or after `at`, which never goes back;
    // none when there is none.
    std::optional<UnreadSpan> next(std::size_t at) {
        std::size_t first = std::size(UNREAD);
        for (std::size_t k = 0; k < std::size(UNREAD); ++k) {
            if (open_[k] != std::string_view::npos && open_[k] < at)
                open_[k] = t_.find(UNREAD[k].open, at);
            if (open_[k] != std::string_view::npos &&
                (first == std::size(UNREAD) || open_[k] < open_[first]))
                first = k;
        }
        if (first == std::size(UNREAD)) return std::nullopt;
        const Unread& u = UNREAD[first];
        const std::size_t body = open_[first] + u.open.size();
        const std::size_t close = t_.find(u.close, body);
        return UnreadSpan{open_[first], body, close,
                          close == std::string_view::npos ? close : close + u.close.size(), u.text};
    }

private:
    std::string_view t_;
    std::size_t open_[std::size(UNREAD)];
};

// The text as the game's reader sees its elements: comments and processing
// instructions taken out, a CDATA section's body kept with its "<" made
// inert, so that a line a modder commented out or quoted to disable a pack
// lists nothing.
std::string live_text(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    UnreadSpans spans(t);
    for (std::size_t at = 0; at < t.size();) {
        const std::optional<UnreadSpan> span = spans.next(at);
        out.append(t.substr(at, span ? span->start - at : std::string_view::npos));
        if (!span) break;
        if (span->text) {
            const std::size_t kept = out.size();
            out.append(t.substr(span->body, span->body_end == std::string_view::npos
                                                ? std::string_view::npos
                                                : span->body_end - span->body));
            std::replace(out.begin() + static_cast<std::ptrdiff_t>(kept), out.end(), '<', '\x01');
        }
        if (span->end == std::string_view::npos) break;
        at = span->end;
    }
    return out;
}

// A path character as the game compares pack paths: ASCII letters without
// case, either slash the same.
char32_t path_key(char32_t c) { return c == U'\\' ? U'/' : text::ascii_lower(c); }

bool same_path_at(std::u32string_view t, std::size_t i, std::u32string_view want) {
    if (t.size() - i < want.size()) return false;
    for (std::size_t k = 0; k < want.size(); ++k)
        if (path_key(t[i + k]) != path_key(want[k])) return false;
    return true;
}

}  // namespace

bool lists_entry(std::string_view list, std::string_view entry_path) {
    const std::u32string t = text::decode_utf8(live_text(list));
    const std::u32string want = text::decode_utf8(entry_path);
    const std::u32string open = U"<Item>";
    const std::u32string close = U"</Item>";
    for (std::size_t at = t.find(open); at != std::u32string::npos; at = t.find(open, at + 1)) {
        std::size_t i = at + open.size();
        // The entry path starts and ends with a character that is not white
        // space, so skipping the whole run on either side loses no match.
        while (i < t.size() && text::is_space(t[i])) ++i;
        if (!same_path_at(t, i, want)) continue;
        i += want.size();
        while (i < t.size() && text::is_space(t[i])) ++i;
        if (t.compare(i, close.size(), close) == 0) return true;
    }
    return false;
}

namespace {

// Where the first live "</Paths>" begins; npos when there is none. An item
// put inside a comment, an instruction or a CDATA section would never load.
std::size_t live_paths_close(std::string_view list) {
    UnreadSpans spans(list);
    std::size_t close = list.find(PATHS_CLOSE);
    for (std::size_t at = 0;;) {
        if (close != std::string_view::npos && close < at) close = list.find(PATHS_CLOSE, at);
        const std::optional<UnreadSpan> span = spans.next(at);
        if (close == std::string_view::npos || !span || close < span->start) return close;
        if (span->end == std::string_view::npos) return std::string_view::npos;
        at = span->end;
    }
}

// The blanks and tabs of the first line that begins with an item; the text's
// first line does not count (no line feed precedes it).
std::optional<std::string_view> item_indentation(std::string_view list) {
    for (std::size_t lf = list.find('\n'); lf != std::string_view::npos;
         lf = list.find('\n', lf + 1)) {
        std::size_t i = lf + 1;
        while (i < list.size() && is_blank(list[i])) ++i;
        if (list.compare(i, ITEM_OPEN.size(), ITEM_OPEN) == 0)
            return list.substr(lf + 1, i - lf - 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> dlclist_with_entry(std::string_view text, std::string_view dlc_name,
                                              const Logger& log) {
    const std::string entry_path = std::string(ENTRY_PREFIX) + std::string(dlc_name) + "/";
    const std::string entry_line = "<Item>" + entry_path + "</Item>";

    // Checked before the list's shape: a listed pack is never an error.
    if (lists_entry(text, entry_path)) {
        log("    dlclist.xml: '" + entry_path + "' already present \u2014 skipping.");
        return std::nullopt;
    }

    const std::size_t close = live_paths_close(text);
    if (close == std::string_view::npos)
        throw InvalidDataError(
            "Could not find the <Paths></Paths> section in dlclist.xml \u2014 the file doesn't "
            "look like dlclist.xml.");
    std::size_t close_start = close;
    while (close_start > 0 && is_blank(text[close_start - 1])) --close_start;
    const std::string_view close_indent = text.substr(close_start, close - close_start);
    const std::optional<std::string_view> found = item_indentation(text);
    const std::string indent = found ? std::string(*found) : std::string(close_indent) + "  ";

    std::string out;
    out.reserve(text.size() + indent.size() + entry_line.size() + close_indent.size() + 1);
    out.append(text.substr(0, close_start));
    out += indent;
    out += entry_line;
    out += '\n';
    out += close_indent;
    out += PATHS_CLOSE;
    out.append(text.substr(close + PATHS_CLOSE.size()));

    log("    dlclist.xml: added '" + entry_line + "'.");
    return out;
}

}  // namespace qvk::installer
