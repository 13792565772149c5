#include "pack/install/installer.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "archive/rpf.hpp"
#include "archive/rpf_format.hpp"
#include "pack/pack_files.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"
#include "util/text.hpp"
#include "util/user_folder.hpp"

namespace qvk::installer {

namespace {

using files::path_text;

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr std::string_view PATHS_CLOSE = "</Paths>";
constexpr std::string_view ITEM_OPEN = "<Item>";
constexpr std::string_view SETUP_XML = "setup2.xml";

using files::is_file;
using files::is_folder;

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

// "<Item>", any white space, the entry path, any white space, "</Item>",
// in the live text: the game would list the pack. The path matches as the
// game's own paths do, whatever the letter case and the slashes.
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

// The list's bytes as text: strict UTF-8, a leading byte-order mark dropped.
std::string decode_list(const Bytes& raw, const std::string& what) {
    std::string s = to_string(raw);
    if (!text::is_valid_utf8(s)) {
        try {
            (void)text::decode_utf8(s);
        } catch (const EncodingError& e) {
            throw InvalidDataError(what + ": " + e.what());
        }
        throw InvalidDataError(what + ": not valid UTF-8");
    }
    if (s.starts_with(UTF8_BOM)) s.erase(0, UTF8_BOM.size());
    return s;
}

// CR LF and lone CR read as LF, as a text file is read.
std::string universal_line_ends(std::string_view s) {
    std::string out = text::from_crlf(s);
    for (char& c : out)
        if (c == '\r') c = '\n';
    return out;
}

// The list alone is not the archive: the game reads the folder in the
// archive's place.
constexpr std::string_view UNPACKED_UPDATE =
    "the whole update.rpf unpacked into a folder (mods/update/update.rpf as a folder holding "
    "all of the archive, common/data/dlclist.xml included)";

// The way forward from a list inside update.rpf that has no room left.
std::string full_list_advice(std::string_view list, std::string_view dlc_name) {
    const std::string shared(pack_files::SHARED_PACK_FOLDER);
    const std::string unpacked(UNPACKED_UPDATE);
    if (dlc_name == shared) return "The list in update.rpf has no room left: use " + unpacked + ".";
    if (lists_entry(list, std::string(ENTRY_PREFIX) + shared + "/"))
        return "The list in update.rpf has no room left: build the weapon into the shared pack '" +
               shared + "', which is listed already and needs no new line, or use " + unpacked +
               ".";
    return "The list in update.rpf has no room left: the shared pack '" + shared +
           "' needs one line for all its weapons but is not listed yet, so use " + unpacked + ".";
}

// What a list edit replaced, so that it can be put back: the file's bytes
// as they were, or the archive entry's content as it was.
struct ListUndo {
    fs::path path;
    bool in_archive = false;
    Bytes old_content;
};

// The edits fill `undo` as soon as the list has changed, before anything
// else can fail, so that the caller can always put the old list back.
void edit_list_file(const fs::path& dlclist, std::string_view dlc_name, const Logger& log,
                    std::optional<ListUndo>& undo) {
    Bytes raw = files::read_file(dlclist);
    const std::string list = universal_line_ends(decode_list(raw, path_text(dlclist)));
    // The edit's line waits for the write: a list that cannot be replaced
    // was not added to.
    std::vector<std::string> said;
    const std::optional<std::string> edited = detail::dlclist_with_entry(
        list, dlc_name, [&](const std::string& line) { said.push_back(line); });
    if (edited) {
        files::write_text_file(dlclist, *edited);
        undo = ListUndo{dlclist, false, std::move(raw)};
    }
    for (const std::string& line : said) log(line);
}

// Whether the file is an RPF7 archive of another encryption than OPEN,
// which this program cannot edit in place.
bool is_encrypted_rpf7(const fs::path& archive) {
    try {
        const Bytes head = files::read_head(archive, rpf::format::HEADER_SIZE);
        if (head.size() < rpf::format::HEADER_SIZE) return false;
        const rpf::format::Header h = rpf::format::Header::decode_from(head);
        return h.magic == rpf::MAGIC && h.enc != rpf::ENC_OPEN;
    } catch (const std::exception&) {
        return false;
    }
}

Bytes read_list_of(const fs::path& update_rpf) {
    try {
        return rpf::read_rpf_inner_file(update_rpf, game::DLCLIST_INNER);
    } catch (const InvalidDataError& e) {
        if (!is_encrypted_rpf7(update_rpf)) throw;
        throw InvalidDataError(std::string(e.what()) +
                                   "\nThe update.rpf in the mods folder is encrypted and cannot "
                                   "be edited here.\n" +
                                   std::string(MODS_RECIPE),
                               e.facts());
    }
}

void edit_list_rpf(const fs::path& update_rpf, std::string_view dlc_name, const Logger& log,
                   std::optional<ListUndo>& undo) {
    Bytes raw = read_list_of(update_rpf);
    // Line ends stay as they are: these are the archive entry's own bytes.
    const std::string list =
        decode_list(raw, std::string(game::DLCLIST_INNER) + " in " + path_text(update_rpf));
    const std::optional<std::string> edited = detail::dlclist_with_entry(list, dlc_name, log);
    if (!edited) return;
    rpf::PatchResult r;
    try {
        r = rpf::patch_rpf_inner_file(update_rpf, game::DLCLIST_INNER, as_bytes(*edited));
    } catch (const InvalidDataError& e) {
        if (!e.facts().has(Cause::no_room)) throw;
        throw InvalidDataError(std::string(e.what()) + "\n" + full_list_advice(list, dlc_name),
                               e.facts());
    }
    undo = ListUndo{update_rpf, true, std::move(raw)};
    log("    dlclist.xml rewritten in update.rpf (" + std::to_string(r.uncompressed) + " bytes, " +
        std::to_string(r.on_disk) + " compressed).");
}

// The archive entry gets its old content back (compressed anew, so its
// bytes on disk may differ from before); the file gets its old bytes.
void undo_list_edit(const ListUndo& undo) {
    if (undo.in_archive)
        (void)rpf::patch_rpf_inner_file(undo.path, game::DLCLIST_INNER, undo.old_content);
    else
        files::replace_file_atomically(undo.path, undo.old_content);
}

// Creates a folder with its missing parents and, unless kept, removes again
// the folders it created (only while they are empty).
class MadeFolders {
public:
    explicit MadeFolders(const fs::path& dir) {
        for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
            if (files::entry_exists(p)) break;
            made_.push_back(p);
            if (p == p.parent_path()) break;
        }
        try {
            files::create_folders(dir);
        } catch (...) {
            remove_made();
            throw;
        }
        // The list will name the pack and the success line report it: each
        // new folder's entry in its parent reaches the disk first, from the
        // top down.
        for (auto p = made_.rbegin(); p != made_.rend(); ++p)
            files::flush_folder_entries(p->parent_path());
    }
    ~MadeFolders() {
        if (!keep_) remove_made();
    }
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;
    void keep() { keep_ = true; }

private:
    void remove_made() noexcept {
        for (const fs::path& p : made_) {
            std::error_code ec;
            if (files::entry_kind(p, files::Links::keep, ec) != files::EntryKind::folder) continue;
            try {
                files::remove_entry(p);
            } catch (const Error&) {
                // Not empty any more: someone else's now.
            }
        }
    }
    std::vector<fs::path> made_;  // deepest first
    bool keep_ = false;
};

// A copy of the archive in a hidden file beside its destination (the same
// folder, so that the final rename is atomic); removed unless moved into
// place.
class StagedCopy {
public:
    StagedCopy(const fs::path& from, const fs::path& dest) : path_(files::install_copy_path(dest)) {
        files::copy_file_with_times(from, path_);
    }
    ~StagedCopy() {
        if (!placed_) {
            try {
                files::remove_file(path_);
            } catch (const Error&) {
            }
        }
    }
    StagedCopy(const StagedCopy&) = delete;
    StagedCopy& operator=(const StagedCopy&) = delete;
    const fs::path& path() const { return path_; }
    void placed() { placed_ = true; }

private:
    fs::path path_;
    bool placed_ = false;
};

void stop_point(detail::InstallStage stage) {
    if (detail::install_stop_hook) detail::install_stop_hook(stage);
}

// The pack list's own characters: a name holding one would break the
// list's XML in the game.
bool has_markup(std::string_view name) {
    return name.find_first_of("<>&\"'") != std::string_view::npos;
}

void check_pack_name(std::string_view dlc_name) {
    // The name becomes a folder inside the game's dlcpacks; anything else
    // could reach outside it.
    if (!files::is_plain_file_name(dlc_name))
        throw InvalidDataError("Pack name is not a plain folder name: '" + std::string(dlc_name) +
                               "'\nA pack name must not be empty, \".\" or \"..\", and must not "
                               "hold \"/\", \"\\\" or \":\".");
    if (has_markup(dlc_name))
        throw InvalidDataError("Pack name is not a plain pack name: '" + std::string(dlc_name) +
                               "'\nA pack name must not hold <, >, &, \" or ', which would break "
                               "dlclist.xml.");
}

// The setup2.xml that an archive holds; none when it holds none or is not
// an archive that can be read.
std::optional<Bytes> setup_of(const fs::path& archive) {
    try {
        return rpf::read_rpf_inner_file(archive, SETUP_XML);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// An installed archive is replaced only when this program put it there for
// this very pack: its setup2.xml is the one the new archive carries.
void refuse_foreign_archive(const fs::path& dest_rpf, const fs::path& dlc_rpf) {
    std::error_code ec;
    const files::EntryKind kind = files::entry_kind(dest_rpf, files::Links::keep, ec);
    // A folder in the archive's place is no add-on; the move into place
    // fails on it and undoes the list edit.
    if (kind == files::EntryKind::none || kind == files::EntryKind::folder) return;
    if (kind == files::EntryKind::file) {
        const std::optional<Bytes> installed = setup_of(dest_rpf);
        if (installed && installed == setup_of(dlc_rpf)) return;
    }
    throw InvalidDataError(files::path_text(dest_rpf.parent_path()) +
                           ": the game already holds another add-on there, whose dlc.rpf "
                           "installing would overwrite.\nChoose another weapon name.");
}

// The entries of `dir`; none when it cannot be listed, for the looks that
// count an unreadable folder as empty.
std::vector<files::FolderEntry> entries_or_none(const fs::path& dir) {
    try {
        return files::list_folder(dir);
    } catch (const Error&) {
        return {};
    }
}

// Removes what an install cut off by a kill may have left: our hidden
// staged copies beside the installed archive, the temporary file a staged
// copy is written through (up to a whole pack), and a half-written list's
// temporary file beside the list.
void remove_leftovers(const fs::path& dest_dir, const std::optional<fs::path>& dlclist) {
    const auto sweep = [](const fs::path& dir, const auto& is_leftover) {
        for (const files::FolderEntry& e : entries_or_none(dir)) {
            if (e.kind != files::EntryKind::file || !is_leftover(files::last_component(e.path)))
                continue;
            try {
                files::remove_file(e.path);
            } catch (const Error&) {
            }
        }
    };
    sweep(dest_dir, [](const std::string& name) {
        return files::is_install_copy(name) ||
               files::is_install_copy_temp_of(name, game::PACK_ARCHIVE);
    });
    if (dlclist) {
        const std::string list = files::last_component(*dlclist);
        sweep(dlclist->parent_path(),
              [&](const std::string& name) { return files::is_write_temp_of(name, list); });
    }
}

// The entry of `dir` whose name equals `name` once both are lower-cased:
// the game does not tell letter case apart. None when there is none or the
// folder cannot be listed.
std::optional<fs::path> entry_named(const fs::path& dir, std::string_view name) {
    const std::string want = text::to_lower(name);
    for (const files::FolderEntry& e : entries_or_none(dir)) {
        const std::string found = files::last_component(e.path);
        if (text::is_valid_utf8(found) && text::to_lower(found) == want) return e.path;
    }
    return std::nullopt;
}

void refuse_shadowed_pack(const fs::path& game_dir, std::string_view dlc_name) {
    for (std::string_view folder : game::OTHER_DLCPACKS) {
        const std::optional<fs::path> other = entry_named(game::below(game_dir, folder), dlc_name);
        if (!other) continue;
        const std::string advice =
            dlc_name == pack_files::SHARED_PACK_FOLDER
                ? "Move that folder out of the game, or build the weapon as a pack of its own."
                : "Choose another weapon name.";
        throw InvalidDataError(
            path_text(*other) + ": the game already has a pack of this name, which installing '" +
            std::string(dlc_name) + "' through the mods folder would replace.\n" + advice);
    }
}

// Whether the archive defines the weapon: it holds the weapon's own meta file.
bool defines_weapon(const fs::path& archive, std::string_view weapon_suffix) {
    const std::string inner =
        std::string(pack_files::AI_DIR) + "/weapon_" + std::string(weapon_suffix) + ".meta";
    try {
        (void)rpf::read_rpf_inner_file(archive, inner);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The gate of the steps that change game files.
struct StepGate {
    std::mutex m;
    std::condition_variable idle;
    std::atomic<int> running{0};
    bool held = false;
};

StepGate& step_gate() {
    static StepGate gate;
    return gate;
}

}  // namespace

files::FileLock hold_game_folder(const fs::path& game_dir, const Logger& log,
                                 std::chrono::milliseconds limit) {
    std::optional<files::FileLock> lock =
        files::FileLock::lock_within(files::lock_file_for("game", game_dir), limit, [&] {
            log("Another Quiverkit Builder window is installing into this game \u2014 waiting "
                "for it (up to " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                " s)\u2026");
        });
    if (!lock)
        throw RuntimeError("Another Quiverkit Builder window is still installing into " +
                           path_text(game_dir) +
                           " \u2014 wait for it to finish, then build again.");
    return std::move(*lock);
}

files::FileLock hold_pack_folder(const fs::path& out_dir, const std::string& folder) {
    std::optional<files::FileLock> lock = files::FileLock::try_lock(
        files::lock_file_for("pack", out_dir / files::path_from_text(folder)));
    if (!lock)
        throw RuntimeError("Another Quiverkit Builder window is building into '" + folder +
                           "' \u2014 wait for it to finish, then build again.");
    return std::move(*lock);
}

fs::path installed_pack_path(const fs::path& game_dir, std::string_view pack) {
    return game::mods_dlcpacks(game_dir) / files::path_from_text(pack) / game::PACK_ARCHIVE;
}

void refuse_clashing_packs(const fs::path& game_dir, std::string_view dlc_name,
                           std::string_view weapon_suffix, std::string_view weapon_name) {
    refuse_shadowed_pack(game_dir, dlc_name);
    if (!files::is_plain_file_name(weapon_suffix)) return;
    const fs::path dlcpacks = game::mods_dlcpacks(game_dir);
    const std::string ours = text::to_lower(dlc_name);
    std::vector<fs::path> packs;
    for (files::FolderEntry& e : entries_or_none(dlcpacks)) packs.push_back(std::move(e.path));
    std::sort(packs.begin(), packs.end());
    for (const fs::path& pack : packs) {
        const std::string other = files::last_component(pack);
        if (!text::is_valid_utf8(other) || text::to_lower(other) == ours) continue;
        if (!is_file(pack / game::PACK_ARCHIVE) ||
            !defines_weapon(pack / game::PACK_ARCHIVE, weapon_suffix))
            continue;
        const std::string advice =
            other == pack_files::SHARED_PACK_FOLDER
                ? "Build the weapon into the shared pack again to replace it there, or choose "
                  "another weapon name."
                : "Build the weapon as a standalone pack again to replace that pack, choose "
                  "another weapon name, or delete the folder " +
                      path_text(pack) + " first.";
        throw InvalidDataError(path_text(pack) + ": the game's pack '" + other +
                               "' already holds the weapon '" + std::string(weapon_name) + "' (" +
                               std::string(weapon_suffix) +
                               "); a second pack would define it twice.\n" + advice);
    }
}

GameFilesStep::GameFilesStep() {
    StepGate& g = step_gate();
    std::lock_guard lock(g.m);
    if (g.held)
        throw RuntimeError(
            "The program is closing: the installation stops here and is completed by the next "
            "install of this pack.");
    g.running.fetch_add(1);
}

GameFilesStep::~GameFilesStep() {
    StepGate& g = step_gate();
    {
        std::lock_guard lock(g.m);
        g.running.fetch_sub(1);
    }
    g.idle.notify_all();
}

bool game_files_step_running() noexcept { return step_gate().running.load() > 0; }

void hold_game_file_steps() {
    StepGate& g = step_gate();
    std::unique_lock lock(g.m);
    g.held = true;
    g.idle.wait(lock, [&] { return g.running.load() == 0; });
}

namespace detail {

void (*install_stop_hook)(InstallStage) = nullptr;

void reopen_game_file_steps() {
    std::lock_guard lock(step_gate().m);
    step_gate().held = false;
}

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

void add_to_dlclist_file(const fs::path& dlclist, std::string_view dlc_name, const Logger& log) {
    std::optional<ListUndo> undo;
    edit_list_file(dlclist, dlc_name, log, undo);
}

void add_to_dlclist_rpf(const fs::path& update_rpf, std::string_view dlc_name, const Logger& log) {
    std::optional<ListUndo> undo;
    edit_list_rpf(update_rpf, dlc_name, log, undo);
}

}  // namespace detail

namespace {

// The steps of an install, in their order.

void require_mods_folder(const fs::path& game_dir) {
    const fs::path mods = game::mods_folder(game_dir);
    if (!is_folder(mods))
        throw NotFoundError("'mods' folder not found in the game folder: " + path_text(mods) +
                                "\nAdd-On installation is only supported via the mods folder.\n" +
                                std::string(MODS_RECIPE),
                            ErrorFacts(mods));
}

// Where the pack list lies: a file of an update.rpf unpacked into a folder,
// or an entry of the update.rpf archive.
struct ListPlace {
    fs::path path;
    bool in_archive = false;
};

ListPlace find_list(const fs::path& game_dir, const Logger& log) {
    const fs::path update_rpf = game::mods_update_rpf(game_dir);
    if (is_folder(update_rpf)) {
        const fs::path dlclist = game::unpacked_dlclist(update_rpf);
        if (!is_file(dlclist))
            throw NotFoundError("dlclist.xml file not found: " + path_text(dlclist) +
                                    "\nCheck that update.rpf was unpacked into the mods folder.",
                                ErrorFacts(dlclist));
        return {dlclist, false};
    }
    if (is_file(update_rpf)) {
        log("    update.rpf is an archive, editing dlclist.xml inside: " + path_text(update_rpf));
        return {update_rpf, true};
    }
    throw NotFoundError(
        "update.rpf not found (neither folder nor archive): " + path_text(update_rpf) +
            "\nCheck the mods/update structure in the game folder.",
        ErrorFacts(update_rpf, Cause::list_not_found));
}

// The archive's hidden copy beside its destination, in the folders made for
// it, with the leftovers of an install cut off by a kill removed first. A
// copy not placed is removed again, with the folders made for it.
class StagedArchive {
public:
    StagedArchive(const fs::path& dlc_rpf, const fs::path& dest_rpf, const ListPlace& list) {
        const fs::path dest_dir = dest_rpf.parent_path();
        step_.emplace();
        remove_leftovers(dest_dir, list.in_archive ? std::nullopt : std::optional(list.path));
        stop_point(detail::InstallStage::leftovers_removed);
        folders_.emplace(dest_dir);
        stop_point(detail::InstallStage::folders_made);
        copy_.emplace(dlc_rpf, dest_rpf);
        stop_point(detail::InstallStage::copy_staged);
        // The list edit is a step of its own.
        step_.reset();
    }
    const fs::path& path() const { return copy_->path(); }
    // From here to the end the install changes game files again.
    void hold_step() { step_.emplace(); }
    void placed() {
        copy_->placed();
        folders_->keep();
    }

private:
    // Declared first so that it is let go last, after the clean-up below.
    std::optional<GameFilesStep> step_;
    std::optional<MadeFolders> folders_;
    std::optional<StagedCopy> copy_;
};

// Edits the list; whatever fails once it has changed puts the old list back
// (only a progress line can). What the edit replaced is returned, for a
// failed move into place to undo.
std::optional<ListUndo> edit_list(const ListPlace& list, std::string_view dlc_name,
                                  const Logger& log) {
    std::optional<ListUndo> undo;
    try {
        const GameFilesStep editing;
        if (list.in_archive)
            edit_list_rpf(list.path, dlc_name, log, undo);
        else
            edit_list_file(list.path, dlc_name, log, undo);
        stop_point(detail::InstallStage::list_edited);
    } catch (...) {
        if (undo) {
            try {
                undo_list_edit(*undo);
            } catch (const std::exception&) {
            }
        }
        throw;
    }
    return undo;
}

// A failed move into place: the list's edit is taken back, and the message
// says whether that worked.
[[noreturn]] void raise_unplaced(std::string message, ErrorFacts facts, bool not_found,
                                 const std::optional<ListUndo>& undo) {
    if (undo) {
        try {
            undo_list_edit(*undo);
            message +=
                "\nNothing was installed: the pack's entry was taken out of dlclist.xml again.";
        } catch (const std::exception& e) {
            message +=
                "\nNothing was installed, but dlclist.xml still lists the pack: restoring the "
                "old list failed (" +
                std::string(e.what()) + ").";
            facts.add(Cause::list_not_restored);
        }
    }
    if (not_found) throw NotFoundError(message, facts);
    throw FileSystemError(message, facts);
}

// The installed archive is replaced in one step, written through on
// Windows: a failure or a kill leaves the old one or the new one.
void place_archive(StagedArchive& staged, const fs::path& dest_rpf,
                   const std::optional<ListUndo>& undo) {
    std::optional<std::string> failure;
    ErrorFacts facts;
    bool not_found = false;
    try {
        files::replace_by_rename(staged.path(), dest_rpf);
    } catch (const NotFoundError& e) {
        failure = e.what();
        facts = e.facts();
        not_found = true;
    } catch (const FileSystemError& e) {
        failure = e.what();
        facts = e.facts();
    }
    if (failure) raise_unplaced(*failure, facts, not_found, undo);
    staged.placed();
    // Where the platform does not write renames through, the new archive's
    // entry is made durable before the install is reported.
    files::flush_folder_entries(dest_rpf.parent_path());
    stop_point(detail::InstallStage::archive_placed);
}

}  // namespace

fs::path install_to_game(const fs::path& game_dir, const fs::path& dlc_rpf,
                         std::string_view dlc_name, const Logger& log) {
    check_pack_name(dlc_name);
    require_mods_folder(game_dir);
    refuse_shadowed_pack(game_dir, dlc_name);
    log("Installing into game: " + path_text(game_dir));
    const ListPlace list = find_list(game_dir, log);

    // The archive is copied before the list is edited and moved into place
    // after, so that a failed copy leaves the list alone and a listed pack
    // always has its archive.
    const fs::path dest_rpf = installed_pack_path(game_dir, dlc_name);
    refuse_foreign_archive(dest_rpf, dlc_rpf);
    StagedArchive staged(dlc_rpf, dest_rpf, list);
    // One step from the list's edit to the archive in place: a program
    // closing in between would leave the list naming a pack whose copy it
    // removes.
    staged.hold_step();
    const std::optional<ListUndo> undo = edit_list(list, dlc_name, log);
    place_archive(staged, dest_rpf, undo);

    log("    dlc.rpf copied -> " + path_text(dest_rpf));
    log("Add-On installed. Launch the game and check the weapon in the shop.");
    return dest_rpf;
}

}  // namespace qvk::installer
