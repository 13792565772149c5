#include "meta/shopid.hpp"

#include <charconv>
#include <cstdio>
#include <limits>
#include <system_error>

#include "archive/rpf.hpp"
#include "archive/rpf_format.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/game_layout.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace qvk::shopid {

void log_to_stdout(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

namespace {

constexpr ShopId MAX_ID = std::numeric_limits<ShopId>::max();

void emit(const Logger& log, const std::string& line) {
    if (log) log(line);
}

using files::is_file;

// Entries of a folder; a folder that cannot be listed raises.
std::vector<fs::path> entry_paths(const fs::path& dir) {
    std::vector<fs::path> out;
    for (files::FolderEntry& e : files::list_folder(dir)) out.push_back(std::move(e.path));
    return out;
}

// A folder given as an empty text is the current folder (the paths joined
// below it are relative to it already).
fs::path as_folder(const fs::path& p) { return p.empty() ? fs::path(".") : p; }

// Folder names on disk need not be UTF-8; those still compare, by their
// ASCII letters folded.
std::string fold_case(std::string_view s) {
    try {
        return text::to_lower(s);
    } catch (const EncodingError&) {
        return text::ascii_lower(s);
    }
}

bool is_excluded(const fs::path& entry, const std::optional<std::string>& exclude) {
    if (!exclude || exclude->empty()) return false;
    return fold_case(files::last_component(entry)) == fold_case(*exclude);
}

// The white space of the id pattern, limited to ASCII.
bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Case-insensitive match of the lower-case ASCII word `w` at `pos`.
bool word_at(std::string_view s, std::size_t pos, std::string_view w) {
    if (s.size() - pos < w.size()) return false;
    for (std::size_t k = 0; k < w.size(); ++k) {
        if (text::ascii_lower(s[pos + k]) != w[k]) return false;
    }
    return true;
}

// Matches `<id\s+value="(-?\d+)"` at `pos` (which holds '<'). On a match
// returns the end of the match and sets the value's span.
std::optional<std::size_t> match_id_at(std::string_view s, std::size_t pos,
                                       std::string_view& value) {
    std::size_t q = pos + 1;
    if (!word_at(s, q, "id")) return std::nullopt;
    q += 2;
    const std::size_t blanks = q;
    while (q < s.size() && is_blank(s[q])) ++q;
    if (q == blanks) return std::nullopt;
    if (!word_at(s, q, "value=\"")) return std::nullopt;
    q += 7;
    const std::size_t start = q;
    if (q < s.size() && s[q] == '-') ++q;
    const std::size_t digits = q;
    while (q < s.size() && is_digit(s[q])) ++q;
    if (q == digits || q >= s.size() || s[q] != '"') return std::nullopt;
    value = s.substr(start, q - start);
    return q + 1;
}

// The packed shape holds an archive only this system's own kind of which
// can be read; the game's own packs are large and encrypted. Looking at the
// 16-byte header first keeps anything else from being read any further.
bool has_open_header(const fs::path& archive) {
    const Bytes head = files::read_head(archive, rpf::format::HEADER_SIZE);
    if (head.size() < rpf::format::HEADER_SIZE) return false;
    return rpf::format::Header::decode_from(head).is_open_rpf7();
}

// An archive with an edit journal beside it is in the middle of an in-place
// edit. Opening it through the archive code would finish or discard that
// edit, and this search must not change anything, so it is left unread.
bool mid_edit(const fs::path& archive) {
    return files::entry_exists(rpf::patch_journal_path(archive));
}

void join_into(IdSet& into, IdSet&& from) { into.merge(from); }

// The integer `shop_id` of a pack's manifest, when it has a usable one.
std::optional<ShopId> manifest_shop_id(const fs::path& pack_dir) {
    const fs::path manifest = pack_dir / "manifest.json";
    if (!is_file(manifest)) return std::nullopt;
    try {
        const Bytes bytes = files::read_file(manifest);
        const std::string text = to_string(bytes);
        if (!text::is_valid_utf8(text)) return std::nullopt;
        // A byte-order mark makes this fail too, as it should.
        const json::Json doc = json::parse(text);
        if (!doc.is_object()) return std::nullopt;
        const auto it = doc.find("shop_id");
        if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
        if (it->is_number_unsigned()) {
            const auto u = it->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(MAX_ID)) return std::nullopt;
            return static_cast<ShopId>(u);
        }
        return it->get<std::int64_t>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

namespace detail {

std::string decode_lenient(ByteView b) {
    std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
    if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        // A broken sequence is dropped up to the byte that broke it, which
        // is looked at afresh.
        const text::Utf8Step step = text::decode_utf8_at(s, i);
        if (step.valid) out.append(s, i, step.size);
        i += step.size;
    }
    return out;
}

IdSet read_pack_shop_ids(const fs::path& pack_dir) {
    IdSet ids;
    try {
        const fs::path archive = pack_dir / game::PACK_ARCHIVE;
        if (is_file(archive)) {
            if (!has_open_header(archive) || mid_edit(archive)) return ids;
            const Bytes meta = rpf::read_rpf_inner_file(archive, SHOP_META_INNER);
            join_into(ids, parse_shop_ids(decode_lenient(meta)));
            return ids;
        }
        for (const fs::path& base : {archive, pack_dir}) {
            const fs::path meta = base / "common" / "data" / "shop_weapon.meta";
            if (!is_file(meta)) continue;
            join_into(ids, parse_shop_ids(decode_lenient(files::read_file(meta))));
        }
    } catch (const std::exception&) {
        // An unreadable pack declares what was read before the failure.
    }
    return ids;
}

}  // namespace detail

IdSet parse_shop_ids(std::string_view s) {
    IdSet ids;
    std::size_t pos = s.find('<');
    while (pos != std::string_view::npos) {
        std::string_view value;
        std::size_t next = pos + 1;
        if (const auto end = match_id_at(s, pos, value)) {
            ShopId id = 0;
            const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
            if (ec == std::errc() && ptr == value.data() + value.size()) ids.insert(id);
            next = *end;
        }
        pos = s.find('<', next);
    }
    return ids;
}

std::vector<fs::path> find_dlcpacks_dirs(const fs::path& game_dir_given) {
    const fs::path game_dir = as_folder(game_dir_given);
    std::vector<fs::path> dirs;
    for (std::string_view sub : game::DLCPACKS_FOLDERS) {
        const fs::path candidate = game::below(game_dir, sub);
        if (files::is_folder(candidate)) dirs.push_back(candidate);
    }
    if (!files::is_folder(game_dir)) return dirs;
    bool looks_like = fold_case(files::last_component(game_dir)) == "dlcpacks";
    if (!looks_like) {
        try {
            for (const fs::path& entry : entry_paths(game_dir)) {
                if (files::is_folder(entry) && files::exists(entry / game::PACK_ARCHIVE)) {
                    looks_like = true;
                    break;
                }
            }
        } catch (const Error&) {
            looks_like = false;
        }
    }
    if (looks_like) dirs.push_back(game_dir);
    return dirs;
}

IdSet scan_game_shop_ids(const fs::path& game_dir, const std::optional<std::string>& exclude,
                         const Logger& log) {
    IdSet ids;
    std::size_t packs = 0;
    for (const fs::path& dlcpacks : find_dlcpacks_dirs(game_dir)) {
        for (const fs::path& entry : entry_paths(dlcpacks)) {
            if (!files::is_folder(entry) || is_excluded(entry, exclude)) continue;
            IdSet found = detail::read_pack_shop_ids(entry);
            if (found.empty()) continue;
            ++packs;
            join_into(ids, std::move(found));
        }
    }
    if (packs > 0) {
        emit(log, "    scanned game folder: " + std::to_string(packs) +
                      " add-on pack(s) with shop ids.");
    }
    return ids;
}

IdSet scan_output_shop_ids(const fs::path& out_dir_given,
                           const std::optional<std::string>& exclude) {
    const fs::path out_dir = as_folder(out_dir_given);
    IdSet ids;
    if (!files::is_folder(out_dir)) return ids;
    for (const fs::path& entry : entry_paths(out_dir)) {
        if (!files::is_folder(entry) || is_excluded(entry, exclude)) continue;
        if (const auto id = manifest_shop_id(entry)) {
            ids.insert(*id);
            continue;
        }
        join_into(ids, detail::read_pack_shop_ids(entry));
    }
    return ids;
}

ShopId pick_free_shop_id(const IdSet& used, ShopId base) {
    ShopId candidate = base;
    for (auto it = used.lower_bound(base); it != used.end() && *it == candidate; ++it) {
        if (candidate == MAX_ID) {
            throw InvalidDataError("no free shop id at or above " + std::to_string(base) +
                                   ": every id up to " + std::to_string(MAX_ID) + " is in use");
        }
        ++candidate;
    }
    return candidate;
}

ShopId resolve_shop_id(const ResolveRequest& request) {
    IdSet used;
    if (const auto& scan_dir = *request.scan_dir) {
        join_into(used, scan_game_shop_ids(*scan_dir, *request.exclude_slug, request.log));
    }
    if (const auto& out_dir = *request.out_dir) {
        join_into(used, scan_output_shop_ids(*out_dir, *request.exclude_slug));
    }
    const ShopId chosen = pick_free_shop_id(used, request.base);
    std::string shown;
    for (ShopId id : used) {
        if (!shown.empty()) shown += ", ";
        shown += std::to_string(id);
    }
    if (shown.empty()) shown = "none";
    emit(request.log,
         "Auto Shop ID: picked " + std::to_string(chosen) + " (already in use: " + shown + ").");
    return chosen;
}

}  // namespace qvk::shopid
