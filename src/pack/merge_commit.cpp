// The commit journal, and the steps around it: moving an update's files
// into the pool, undoing those moves, sweeping the pool, ending a commit
// and settling one that a kill or a failure cut short.

#include "pack/merge_commit.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "pack/merge.hpp"
#include "pack/merge_state.hpp"
#include "pack/merge_stored.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"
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

fs::path in(const fs::path& folder, const std::string& name) {
    return folder / files::path_from_text(name);
}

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

Bytes CommitJournal::encode() const {
    json::Json out = json::Json::object();
    if (state) {
        out["state_size"] = state->size;
        out["state_digest"] = digest_text(state->digest);
    }
    out["archive"] = archive;
    out["incoming"] = incoming;
    out["aside"] = aside;
    return to_bytes(text::to_crlf(json::dump_indented(out)));
}

// A journal that cannot be read names no saved state: its commit is undone.
CommitJournal CommitJournal::decode_from(ByteView bytes) {
    CommitJournal j;
    json::Json in;
    try {
        in = json::parse(text::from_crlf(to_string(bytes)));
    } catch (const JsonSyntaxError&) {
        return j;
    } catch (const EncodingError&) {
        return j;
    } catch (const InvalidDataError&) {
        return j;  // not UTF-8
    }
    if (!in.is_object()) return j;
    const auto names = [&](const char* key) {
        std::vector<std::string> out;
        if (in.contains(key) && in[key].is_array())
            for (const auto& n : in[key])
                if (n.is_string() && files::is_plain_file_name(n.get<std::string>()))
                    out.push_back(n.get<std::string>());
        return out;
    };
    if (in.contains("state_size") && in["state_size"].is_number_unsigned() &&
        in.contains("state_digest") && in["state_digest"].is_string()) {
        const std::optional<std::uint64_t> digest =
            digest_of_text(in["state_digest"].get<std::string>());
        if (digest) j.state = StateMark{in["state_size"].get<std::uint64_t>(), *digest};
    } else if (in.contains("state") && in["state"].is_string()) {
        j.state_sha1 = in["state"].get<std::string>();
    }
    if (in.contains("archive") && in["archive"].is_boolean()) j.archive = in["archive"].get<bool>();
    j.incoming = names("incoming");
    j.aside = names("aside");
    return j;
}

void write_journal(const fs::path& file, const CommitJournal& journal) {
    files::replace_file_atomically(file, journal.encode());
}

std::vector<std::string> pool_names_matching(const fs::path& pool,
                                             const std::vector<std::string>& names) {
    std::unordered_set<std::string> keys;
    for (const auto& n : names) keys.insert(pool_key(n));
    std::vector<std::string> out;
    for (auto& entry : entry_names(pool))
        if (keys.contains(pool_key(entry)) && is_file_entry(in(pool, entry)))
            out.push_back(std::move(entry));
    return out;
}

void MergedPack::move_into_pool(const std::vector<std::string>& incoming) const {
    std::unordered_set<std::string> waiting;
    for (const auto& name : incoming)
        if (files::entry_exists(in(incoming_dir(), name))) waiting.insert(name);
    if (waiting.empty()) return;
    // What a commit cut short had not yet moved aside is an older copy of
    // a file it brings: the saved state no longer needs it.
    const std::vector<std::string> moving(waiting.begin(), waiting.end());
    for (const auto& other : pool_names_matching(assets_, moving))
        if (!waiting.contains(other)) files::remove_file(in(assets_, other));
    for (const auto& name : incoming)
        if (waiting.erase(name) > 0)
            files::replace_by_rename(in(incoming_dir(), name), in(assets_, name));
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
        if (files::entry_exists(in(incoming_dir(), name)) ||
            !files::entry_exists(in(assets_, name)))
            continue;
        files::create_folders(incoming_dir());
        files::replace_by_rename(in(assets_, name), in(incoming_dir(), name));
        moved = true;
    }
    if (moved) {
        files::flush_folder_entries(incoming_dir());
        files::flush_folder_entries(assets_);
    }
    bool back = false;
    for (const auto& name : aside)
        if (files::entry_exists(in(replaced_dir(), name))) {
            files::replace_by_rename(in(replaced_dir(), name), in(assets_, name));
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
        const fs::path p = in(assets_, name);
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

void MergedPack::settle_commit() {
    if (!files::entry_exists(journal_path())) return;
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
        return;
    }
    bool finished = false;
    for (const auto& name : j.incoming) finished |= files::entry_exists(in(incoming_dir(), name));
    move_into_pool(j.incoming);
    const fs::path pending = pending_dir() / "dlc.rpf";
    if (j.archive && files::entry_exists(pending)) {
        files::replace_by_rename(pending, root_ / "dlc.rpf");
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

}  // namespace qvk::merge
