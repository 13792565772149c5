// The install as one transaction over the game's files: the archive copied
// to a hidden file beside its place, the list edited, the copy renamed into
// place; a failure on the way leaves the game as it was.

#include "pack/install/copy_transaction.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "pack/install/clash_checks.hpp"
#include "pack/install/game_files_gate.hpp"
#include "pack/install/list_file.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"
#include "util/game_layout.hpp"

namespace qvk::installer {

namespace {

constexpr std::string_view INSTALL_COPY_MARK = ".qvk-install-";

}  // namespace

fs::path install_copy_path(const fs::path& dest) {
    return files::hidden_sibling(dest, INSTALL_COPY_MARK);
}

std::optional<std::string> install_copy_target(std::string_view entry) {
    return files::hidden_target(entry, INSTALL_COPY_MARK, 2);
}

bool is_install_copy(std::string_view entry) { return install_copy_target(entry).has_value(); }

bool is_install_copy_temp_of(std::string_view entry, std::string_view name) {
    const std::optional<std::string> copy = files::write_temp_target(entry);
    return copy && install_copy_target(*copy) == name;
}

namespace {

using detail::entries_or_none;
using files::is_file;
using files::is_folder;
using files::path_text;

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
    StagedCopy(const fs::path& from, const fs::path& dest) : path_(install_copy_path(dest)) {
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
    files::pass_stop_point({detail::INSTALL_STEP, static_cast<int>(stage)});
}

// Removes what an install cut off by a kill may have left: our hidden
// staged copies beside the installed archive, the temporary file a staged
// copy is written through (up to a whole pack), and a half-written list's
// temporary file beside the list.
void remove_install_leftovers(const fs::path& dest_dir, const std::optional<fs::path>& dlclist) {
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
        return is_install_copy(name) || is_install_copy_temp_of(name, game::PACK_ARCHIVE);
    });
    if (dlclist) {
        const std::string list = files::last_component(*dlclist);
        sweep(dlclist->parent_path(),
              [&](const std::string& name) { return files::is_write_temp_of(name, list); });
    }
}

}  // namespace

fs::path installed_pack_path(const fs::path& game_dir, std::string_view pack) {
    return game::mods_dlcpacks(game_dir) / files::path_from_text(pack) / game::PACK_ARCHIVE;
}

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
        remove_install_leftovers(dest_dir,
                                 list.in_archive ? std::nullopt : std::optional(list.path));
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
