// The pack list's edit where it lies: a file of an unpacked update.rpf, or
// an entry patched in place in the update.rpf archive, and its undoing.

#include "pack/install/list_file.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/rpf.hpp"
#include "archive/rpf_format.hpp"
#include "pack/install/copy_transaction.hpp"
#include "pack/install/list_edit.hpp"
#include "pack/pack_files.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"
#include "util/game_layout.hpp"
#include "util/text.hpp"

namespace qvk::installer {

namespace {

using files::path_text;

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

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

}  // namespace

// The edits fill `undo` as soon as the list has changed, before anything
// else can fail, so that the caller can always put the old list back.
void edit_list_file(const fs::path& dlclist, std::string_view dlc_name, const Logger& log,
                    std::optional<ListUndo>& undo) {
    Bytes raw = files::read_file(dlclist);
    const std::string list = universal_line_ends(decode_list(raw, path_text(dlclist)));
    // The edit's line waits for the write: a list that cannot be replaced
    // was not added to.
    std::vector<std::string> said;
    const std::optional<std::string> edited =
        dlclist_with_entry(list, dlc_name, [&](const std::string& line) { said.push_back(line); });
    if (edited) {
        files::write_text_file(dlclist, *edited);
        undo = ListUndo{dlclist, false, std::move(raw)};
    }
    for (const std::string& line : said) log(line);
}

namespace {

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

}  // namespace

void edit_list_rpf(const fs::path& update_rpf, std::string_view dlc_name, const Logger& log,
                   std::optional<ListUndo>& undo) {
    Bytes raw = read_list_of(update_rpf);
    // Line ends stay as they are: these are the archive entry's own bytes.
    const std::string list =
        decode_list(raw, std::string(game::DLCLIST_INNER) + " in " + path_text(update_rpf));
    const std::optional<std::string> edited = dlclist_with_entry(list, dlc_name, log);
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

namespace detail {

void add_to_dlclist_file(const fs::path& dlclist, std::string_view dlc_name, const Logger& log) {
    std::optional<ListUndo> undo;
    edit_list_file(dlclist, dlc_name, log, undo);
}

void add_to_dlclist_rpf(const fs::path& update_rpf, std::string_view dlc_name, const Logger& log) {
    std::optional<ListUndo> undo;
    edit_list_rpf(update_rpf, dlc_name, log, undo);
}

}  // namespace detail

}  // namespace qvk::installer
