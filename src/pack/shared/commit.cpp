// The commit of an update to the shared pack, and the steps around it:
// moving an update's files into the pool, undoing those moves, sweeping
// the pool, ending a commit and settling one that a kill or a failure cut
// short. The journal's record is in journal.cpp.

#include "pack/shared/journal.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pack/shared/shared_pack.hpp"
#include "pack/shared/state_reading.hpp"
#include "pack/shared/stored_record.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"
#include "util/game_layout.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace qvk::merge {

// A commit writes its journal (_src/.commit) before it changes anything:
// the digest of the state file it saves, whether it puts an archive in
// place, the files it moves from .incoming into the pool and the pool
// files it moves aside into .replaced to make room for them. The saved
// state file is the point of no return. A kill before it is undone by the
// next run, one after it is completed, so that at every step what the
// saved state lists is in the pool or comes back from what the commit left.
// Each folder whose entries a later step relies on is flushed before that
// step.

namespace {

// The names of the entries directly in `folder`; none when it is missing.
std::vector<std::string> entry_names(const fs::path& folder) {
    std::vector<std::string> out;
    if (!files::is_folder(folder)) return out;
    for (const files::FolderEntry& e : files::list_folder(folder))
        out.push_back(files::last_component(e.path));
    return out;
}

// A file or a link (a folder is never a pool file).
bool is_file_entry(const fs::path& p) {
    std::error_code ec;
    const files::EntryKind kind = files::entry_kind(p, files::Links::keep, ec);
    return kind == files::EntryKind::file || kind == files::EntryKind::link;
}

}  // namespace

fs::path entry_in(const fs::path& folder, const std::string& name) {
    return folder / files::path_from_text(name);
}

std::vector<std::string> pool_names_matching(const fs::path& pool,
                                             const std::vector<std::string>& names) {
    std::unordered_set<std::string> keys;
    for (const auto& n : names) keys.insert(pool_key(n));
    std::vector<std::string> out;
    for (auto& entry : entry_names(pool))
        if (keys.contains(pool_key(entry)) && is_file_entry(entry_in(pool, entry)))
            out.push_back(std::move(entry));
    return out;
}

void MergedPack::move_into_pool(const std::vector<std::string>& incoming) const {
    std::unordered_set<std::string> waiting;
    for (const auto& name : incoming)
        if (files::entry_exists(entry_in(incoming_dir(), name))) waiting.insert(name);
    if (waiting.empty()) return;
    // What a commit cut short had not yet moved aside is an older copy of
    // a file it brings: the saved state no longer needs it.
    const std::vector<std::string> moving(waiting.begin(), waiting.end());
    for (const auto& other : pool_names_matching(assets_, moving))
        if (!waiting.contains(other)) files::remove_file(entry_in(assets_, other));
    for (const auto& name : incoming)
        if (waiting.erase(name) > 0)
            files::replace_by_rename(entry_in(incoming_dir(), name), entry_in(assets_, name));
    // A rename is durable once both folders it touches are: the entry that
    // left .incoming must not come back there after a power loss.
    files::flush_folder_entries(assets_);
    files::flush_folder_entries(incoming_dir());
}

void MergedPack::undo_pool_moves(const std::vector<std::string>& incoming,
                                 const std::vector<std::string>& aside) const {
    // Moved back where they came from, so that doing this again after a
    // kill finds each file where the first pass left it.
    bool moved = false;
    for (const auto& name : incoming) {
        if (files::entry_exists(entry_in(incoming_dir(), name)) ||
            !files::entry_exists(entry_in(assets_, name)))
            continue;
        files::create_folders(incoming_dir());
        files::replace_by_rename(entry_in(assets_, name), entry_in(incoming_dir(), name));
        moved = true;
    }
    if (moved) {
        files::flush_folder_entries(incoming_dir());
        files::flush_folder_entries(assets_);
    }
    bool back = false;
    for (const auto& name : aside)
        if (files::entry_exists(entry_in(replaced_dir(), name))) {
            files::replace_by_rename(entry_in(replaced_dir(), name), entry_in(assets_, name));
            back = true;
        }
    if (back) files::flush_folder_entries(replaced_dir());
    files::flush_folder_entries(assets_);
}

void MergedPack::sweep_pool() const {
    std::vector<std::string> names;
    std::unordered_set<std::string> listed;
    try {
        names = entry_names(assets_);
        listed = listed_pool_keys(data_);
    } catch (const std::exception& e) {
        // Never packed, and tried again by the next add.
        log_(std::string("    [!] Could not list the pool for unused files: ") + e.what());
        return;
    }
    for (const auto& name : names) {
        // A name that is no plain file name means something else on some
        // system (a drive, a folder): it is left alone.
        if (!files::is_plain_file_name(name) || listed.contains(pool_key(name))) continue;
        const fs::path p = entry_in(assets_, name);
        if (!is_file_entry(p)) continue;
        try {
            // Only the entry goes: a link is removed, never what it points at.
            files::remove_file(p);
        } catch (const std::exception& e) {
            // Never packed (no weapon lists it), and tried again by the next add.
            log_(std::string("    [!] Could not remove an unused pool file: ") + e.what());
        }
    }
}

void MergedPack::end_commit() const {
    sweep_pool();
    try {
        files::remove_file(journal_path());
    } catch (const std::exception&) {
        // The next run finds the commit complete: completing it again
        // changes nothing.
    }
    files::remove_tree_best_effort(replaced_dir());
    files::remove_tree_best_effort(incoming_dir());
    files::remove_tree_best_effort(pending_dir());
}

bool MergedPack::settle_commit() {
    if (!files::entry_exists(journal_path())) return false;
    const CommitJournal j = CommitJournal::decode_from(files::read_file(journal_path()));
    bool saved = false;
    if (files::entry_exists(manifest_path_) && (j.state || !j.state_sha1.empty())) {
        const Bytes on_disk = files::read_file(manifest_path_);
        saved = j.state
                    ? on_disk.size() == j.state->size && stored_digest(on_disk) == j.state->digest
                    : hex_digest(on_disk) == j.state_sha1;
    }
    const std::string folder(pack_files::SHARED_PACK_FOLDER);
    if (!saved) {
        undo_pool_moves(j.incoming, j.aside);
        files::remove_file(journal_path());
        files::flush_folder_entries(src_);
        files::remove_tree_best_effort(replaced_dir());
        files::remove_tree_best_effort(incoming_dir());
        files::remove_tree_best_effort(pending_dir());
        log_("    [!] Undid the change to '" + folder +
             "' that an earlier build left unfinished; the pack is as before it.");
        return true;
    }
    bool finished = false;
    for (const auto& name : j.incoming)
        finished |= files::entry_exists(entry_in(incoming_dir(), name));
    move_into_pool(j.incoming);
    const fs::path pending = pending_dir() / game::PACK_ARCHIVE;
    if (j.archive && files::entry_exists(pending)) {
        files::replace_by_rename(pending, root_ / game::PACK_ARCHIVE);
        files::flush_folder_entries(root_);
        files::flush_folder_entries(pending_dir());
        // It describes the archive that was replaced.
        files::remove_quietly(stored_record_path());
        finished = true;
    }
    // The state it names is the state as loaded next.
    data_ = parse_state(
        json::parse(files::read_text_file(manifest_path_), files::path_text(manifest_path_)));
    end_commit();
    if (finished)
        log_("    [!] Finished the change to '" + folder +
             "' that an earlier build left unfinished.");
    return true;
}

void PackUpdate::undo(const std::vector<std::string>& incoming,
                      const std::vector<std::string>& aside, bool state_saved, bool had_state,
                      ByteView old_state) noexcept {
    try {
        // The state first: while it is the new one, the next run completes
        // the commit instead, and needs the new files where they are.
        if (state_saved) {
            if (had_state) {
                files::replace_file_atomically(pack_.manifest_path_, old_state);
            } else {
                files::remove_file(pack_.manifest_path_);
                files::flush_folder_entries(pack_.src_);
            }
        }
        pack_.undo_pool_moves(incoming, aside);
        files::remove_file(pack_.journal_path());
    } catch (...) {
        // The journal stays: the next run finishes what this could not.
        left_for_next_ = true;
    }
}

void MergedPack::make_folders_durable() const {
    files::create_folders(assets_);
    files::create_folders(replaced_dir());
    // The pack's own folders hold what the state lists: their entries must
    // outlive a power loss before the state names anything in them.
    files::flush_folder_entries(out_dir_);
    files::flush_folder_entries(root_);
    files::flush_folder_entries(src_);
}

void MergedPack::save_text(const std::string& text) const {
    files::create_folders(src_);
    files::replace_file_atomically(manifest_path_, as_bytes(text));
}

void PackUpdate::commit() {
    // An archive built but not checked (or not made) must not be committed:
    // refused before the journal, so that no kill can complete the commit
    // with the old archive under the new state.
    if (built_ && (awaiting_check_ || !files::is_file(archive())))
        throw RuntimeError("The shared pack's new archive was not checked: nothing was changed.");
    // The text its build made of the same state, when built.
    const std::string state_text =
        state_file_.empty() ? state_file_text(pack_.data_) : std::move(state_file_);
    CommitJournal journal;
    journal.state = StateMark{state_text.size(), stored_digest(as_bytes(state_text))};
    journal.archive = built_;
    journal.incoming = incoming_;
    const bool had_state = files::entry_exists(pack_.manifest_path_);
    const Bytes old_state = had_state ? files::read_file(pack_.manifest_path_) : Bytes{};
    bool journal_written = false;
    bool state_saved = false;
    try {
        pack_.make_folders_durable();
        journal.aside = pool_names_matching(pack_.assets_, incoming_);
        write_journal(pack_.journal_path(), journal);
        journal_written = true;
        // The files that make room are kept until the state is saved, so
        // that a failure can put them back.
        for (const auto& name : journal.aside)
            files::replace_by_rename(entry_in(pack_.assets_, name),
                                     entry_in(pack_.replaced_dir(), name));
        if (!journal.aside.empty()) {
            files::flush_folder_entries(pack_.replaced_dir());
            files::flush_folder_entries(pack_.assets_);
        }
        pack_.move_into_pool(incoming_);
        pack_.save_text(state_text);
        state_saved = true;
        if (built_) {
            files::replace_by_rename(archive(), pack_.root_ / game::PACK_ARCHIVE);
            files::flush_folder_entries(pack_.root_);
            files::flush_folder_entries(archive().parent_path());
            pack_.note_stored(std::move(stored_));
        }
    } catch (...) {
        put_back();
        if (journal_written)
            undo(journal.incoming, journal.aside, state_saved, had_state, old_state);
        throw;
    }
    committed_ = true;
    pack_.end_commit();
}

}  // namespace qvk::merge
