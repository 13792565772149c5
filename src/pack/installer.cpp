#include "pack/installer.hpp"

#include <atomic>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "archive/rpf.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace qvk::installer {

namespace {

using files::path_text;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kClosing = "</Paths>";
constexpr std::string_view kItem = "<Item>";

using files::is_file;
using files::is_folder;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// "<Item>", any white space, the entry path, any white space, "</Item>",
// anywhere in the text (comments included): the game would list the pack.
bool lists_entry(std::string_view list, std::string_view entry_path) {
    const std::u32string t = text::decode_utf8(list);
    const std::u32string want = text::decode_utf8(entry_path);
    const std::u32string open = U"<Item>";
    const std::u32string close = U"</Item>";
    for (std::size_t at = t.find(open); at != std::u32string::npos; at = t.find(open, at + 1)) {
        std::size_t i = at + open.size();
        // The entry path starts and ends with a character that is not white
        // space, so skipping the whole run on either side loses no match.
        while (i < t.size() && text::is_space(t[i])) ++i;
        if (t.compare(i, want.size(), want) != 0) continue;
        i += want.size();
        while (i < t.size() && text::is_space(t[i])) ++i;
        if (t.compare(i, close.size(), close) == 0) return true;
    }
    return false;
}

// The blanks and tabs of the first line that begins with an item; the text's
// first line does not count (no line feed precedes it).
std::optional<std::string_view> item_indentation(std::string_view list) {
    for (std::size_t lf = list.find('\n'); lf != std::string_view::npos;
         lf = list.find('\n', lf + 1)) {
        std::size_t i = lf + 1;
        while (i < list.size() && is_blank(list[i])) ++i;
        if (list.compare(i, kItem.size(), kItem) == 0) return list.substr(lf + 1, i - lf - 1);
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
    if (s.starts_with(kBom)) s.erase(0, kBom.size());
    return s;
}

// CR LF and lone CR read as LF, as a text file is read.
std::string universal_line_ends(std::string_view s) {
    std::string out = text::from_crlf(s);
    for (char& c : out)
        if (c == '\r') c = '\n';
    return out;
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
    const std::optional<std::string> edited = detail::dlclist_with_entry(list, dlc_name, log);
    if (!edited) return;
    files::write_text_file(dlclist, *edited);
    undo = ListUndo{dlclist, false, std::move(raw)};
}

void edit_list_rpf(const fs::path& update_rpf, std::string_view dlc_name, const Logger& log,
                   std::optional<ListUndo>& undo) {
    Bytes raw = rpf::read_rpf_inner_file(update_rpf, DLCLIST_INNER);
    // Line ends stay as they are: these are the archive entry's own bytes.
    const std::string list =
        decode_list(raw, std::string(DLCLIST_INNER) + " in " + path_text(update_rpf));
    const std::optional<std::string> edited = detail::dlclist_with_entry(list, dlc_name, log);
    if (!edited) return;
    const rpf::PatchResult r =
        rpf::patch_rpf_inner_file(update_rpf, DLCLIST_INNER, as_bytes(*edited));
    undo = ListUndo{update_rpf, true, std::move(raw)};
    log("    dlclist.xml rewritten in update.rpf (" + std::to_string(r.uncompressed) + " bytes, " +
        std::to_string(r.on_disk) + " compressed).");
}

// The archive entry gets its old content back (compressed anew, so its
// bytes on disk may differ from before); the file gets its old bytes.
void undo_list_edit(const ListUndo& undo) {
    if (undo.in_archive)
        (void)rpf::patch_rpf_inner_file(undo.path, DLCLIST_INNER, undo.old_content);
    else
        files::replace_file_atomically(undo.path, undo.old_content);
}

// Creates a folder with its missing parents and, unless kept, removes again
// the folders it created (only while they are empty).
class MadeFolders {
public:
    explicit MadeFolders(const fs::path& dir) {
        for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
            std::error_code ec;
            if (fs::exists(fs::symlink_status(p, ec))) break;
            made_.push_back(p);
            if (p == p.parent_path()) break;
        }
        try {
            files::create_folders(dir);
        } catch (...) {
            remove_made();
            throw;
        }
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
            if (fs::is_directory(fs::symlink_status(p, ec))) fs::remove(p, ec);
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
    StagedCopy(const fs::path& from, const fs::path& dest) : path_(hidden_sibling(dest)) {
        files::copy_file_with_times(from, path_);
    }
    ~StagedCopy() {
        if (!placed_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    StagedCopy(const StagedCopy&) = delete;
    StagedCopy& operator=(const StagedCopy&) = delete;
    const fs::path& path() const { return path_; }
    void placed() { placed_ = true; }

private:
    static fs::path hidden_sibling(const fs::path& dest) {
        static std::atomic<unsigned> counter{0};
        static const unsigned salt = std::random_device{}();
        return dest.parent_path() / ("." + files::last_component(dest) + ".qvk-install-" +
                                     std::to_string(salt) + "-" + std::to_string(counter++));
    }
    fs::path path_;
    bool placed_ = false;
};

}  // namespace

namespace detail {

std::optional<std::string> dlclist_with_entry(std::string_view text, std::string_view dlc_name,
                                              const Logger& log) {
    const std::string entry_path = std::string(ENTRY_PREFIX) + std::string(dlc_name) + "/";
    const std::string entry_line = "<Item>" + entry_path + "</Item>";

    // Checked before the list's shape: a listed pack is never an error.
    if (lists_entry(text, entry_path)) {
        log("    dlclist.xml: '" + entry_path + "' already present \u2014 skipping.");
        return std::nullopt;
    }

    const std::size_t close = text.find(kClosing);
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
    out += kClosing;
    out.append(text.substr(close + kClosing.size()));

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

fs::path install_to_game(const fs::path& game_dir, const fs::path& dlc_rpf,
                         std::string_view dlc_name, const Logger& log) {
    // The name becomes a folder inside the game's dlcpacks; anything else
    // could reach outside it.
    if (!files::is_plain_file_name(dlc_name))
        throw InvalidDataError("Pack name is not a plain folder name: '" + std::string(dlc_name) +
                               "'\nA pack name must not be empty, \".\" or \"..\", and must not "
                               "hold \"/\", \"\\\" or \":\".");

    const fs::path mods = game_dir / "mods";
    if (!is_folder(mods))
        throw NotFoundError("'mods' folder not found in the game folder: " + path_text(mods) +
                            "\nAdd-On installation is only supported via the mods folder.");
    const fs::path update_rpf = mods / "update" / "update.rpf";
    log("Installing into game: " + path_text(game_dir));

    fs::path dlclist;
    bool in_archive = false;
    if (is_folder(update_rpf)) {
        dlclist = update_rpf / "common" / "data" / "dlclist.xml";
        if (!is_file(dlclist))
            throw NotFoundError("dlclist.xml file not found: " + path_text(dlclist) +
                                "\nCheck that update.rpf was unpacked into the mods folder.");
    } else if (is_file(update_rpf)) {
        log("    update.rpf is an archive, editing dlclist.xml inside: " + path_text(update_rpf));
        in_archive = true;
    } else {
        throw NotFoundError(
            "update.rpf not found (neither folder nor archive): " + path_text(update_rpf) +
            "\nCheck the mods/update structure in the game folder.");
    }

    // The archive is copied before the list is edited and moved into place
    // after, so that a failed copy leaves the list alone and a listed pack
    // always has its archive.
    const fs::path dest_dir = mods / "update" / "x64" / "dlcpacks" / std::string(dlc_name);
    const fs::path dest_rpf = dest_dir / INSTALLED_ARCHIVE;
    MadeFolders folders(dest_dir);
    StagedCopy staged(dlc_rpf, dest_rpf);

    std::optional<ListUndo> undo;
    try {
        if (in_archive)
            edit_list_rpf(update_rpf, dlc_name, log, undo);
        else
            edit_list_file(dlclist, dlc_name, log, undo);
    } catch (...) {
        // Only a progress line can fail once the list has changed.
        if (undo) {
            try {
                undo_list_edit(*undo);
            } catch (const std::exception&) {
            }
        }
        throw;
    }

    std::error_code ec;
    fs::rename(staged.path(), dest_rpf, ec);
    if (ec) {
        std::string message = path_text(dest_rpf) + ": " + ec.message();
        if (undo) {
            try {
                undo_list_edit(*undo);
                message +=
                    "\nNothing was installed: the pack's entry was taken out of "
                    "dlclist.xml again.";
            } catch (const std::exception& e) {
                message +=
                    "\nNothing was installed, but dlclist.xml still lists the pack: "
                    "restoring the old list failed (" +
                    std::string(e.what()) + ").";
            }
        }
        if (ec == std::errc::no_such_file_or_directory) throw NotFoundError(message);
        throw FileSystemError(message);
    }
    staged.placed();
    folders.keep();

    log("    dlc.rpf copied -> " + path_text(dest_rpf));
    log("Add-On installed. Launch the game and check the weapon in the shop.");
    return dest_rpf;
}

}  // namespace qvk::installer
