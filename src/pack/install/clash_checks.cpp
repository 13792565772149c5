// The checks before an install changes anything: the pack's name, another
// add-on's archive in its place, and packs that would give the game two of
// one pack or one weapon.

#include "pack/install/clash_checks.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "archive/rpf.hpp"
#include "pack/pack_files.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/game_layout.hpp"
#include "util/text.hpp"

namespace qvk::installer {

namespace {

using detail::entries_or_none;
using files::is_file;
using files::path_text;

constexpr std::string_view SETUP_XML = "setup2.xml";

// The pack list's own characters: a name holding one would break the
// list's XML in the game.
bool has_markup(std::string_view name) {
    return name.find_first_of("<>&\"'") != std::string_view::npos;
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

}  // namespace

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

namespace detail {

// The entries of `dir`; none when it cannot be listed, for the looks that
// count an unreadable folder as empty.
std::vector<files::FolderEntry> entries_or_none(const fs::path& dir) {
    try {
        return files::list_folder(dir);
    } catch (const Error&) {
        return {};
    }
}

}  // namespace detail

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace qvk::installer
