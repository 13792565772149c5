// Folding one weapon into the shared pack, as one change that is applied
// whole or not at all.

#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "pack/merge.hpp"
#include "pack/merge_state.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"

namespace qvk::merge {

namespace {

bool is_file_or_folder(const fs::path& p) { return files::exists(p); }

// Removes one pool file; one that is already gone is no error. Only the
// entry itself goes: a link is removed, never what it points at.
void unlink_pool_file(const fs::path& p) { files::remove_file(p); }

const std::string& meta_text(const Metas& metas, std::string_view key) {
    const std::string* text = metas.get(key);
    if (text == nullptr) throw MissingKeyError("metas lack '" + std::string(key) + "'");
    return *text;
}

// Calls `visit` with every asset name that a weapon stored under a suffix
// other than `this_suffix` lists; stops when `visit` returns true.
template <class Visit>
bool any_listed_by_others(const PackState& data, std::string_view this_suffix, Visit visit) {
    for (const auto& [suffix, weapon] : data.weapons.value) {
        if (suffix == this_suffix) continue;
        for (const auto& name : weapon.value.assets.value)
            if (visit(name)) return true;
    }
    return false;
}

std::unordered_set<std::string> names_listed_by_others(const PackState& data,
                                                       std::string_view this_suffix) {
    std::unordered_set<std::string> names;
    any_listed_by_others(data, this_suffix, [&](const std::string& n) {
        names.insert(n);
        return false;
    });
    return names;
}

// The asset names the stored weapon lists, each once, in stored order.
std::vector<std::string> earlier_assets(const Field<WeaponEntry>& stored) {
    stored.problem.raise_if_any();
    stored.value.assets.problem.raise_if_any();
    // A state from an archive may list any number of names: sets, not
    // list searches, keep this step linear.
    std::vector<std::string> earlier;
    std::unordered_set<std::string> seen;
    for (const auto& s : stored.value.assets.value)
        if (seen.insert(s).second) earlier.push_back(s);
    return earlier;
}

std::vector<FileEntry> weapon_files(const std::string& suffix, const Metas& metas) {
    std::vector<FileEntry> file_entries;
    for (const auto& row : pack_files::META_FILES) {
        if (row.scope != pack_files::Scope::PER_WEAPON) continue;
        FileEntry f;
        f.sub = std::string(row.sub);
        f.name = std::string(row.stem) + "_" + suffix + ".meta";
        f.ftype = std::string(row.file_type);
        f.persistent = row.persistent;
        f.content = meta_text(metas, row.key);
        file_entries.push_back(std::move(f));
    }
    return file_entries;
}

Field<WeaponEntry> weapon_entry(const std::string& name, const Labels& labels,
                                std::vector<std::string> assets, std::vector<FileEntry> files) {
    Field<WeaponEntry> entry;
    entry.value.name.value = name;
    entry.value.labels.value = labels;
    entry.value.assets.value = std::move(assets);
    entry.value.files.value = std::move(files);
    return entry;
}

// The shared files, taken from the first weapon ever added.
Texts shared_texts(const Metas& metas) {
    Texts shared;
    for (const auto& row : pack_files::META_FILES)
        if (row.scope == pack_files::Scope::SHARED)
            shared.append_unique(std::string(row.key), meta_text(metas, row.key));
    return shared;
}

}  // namespace

bool MergedPack::asset_used_by_others(std::string_view asset, std::string_view this_suffix) const {
    return any_listed_by_others(data_, this_suffix,
                                [&](const std::string& n) { return n == asset; });
}

void MergedPack::add_weapon(const std::string& suffix, const std::string& name, const Metas& metas,
                            const Labels& labels, const fs::path& input_folder,
                            const Renames& renames) {
    PackUpdate(*this, suffix, name, metas, labels, input_folder, renames).commit();
}

PackUpdate::PackUpdate(MergedPack& pack, const std::string& suffix, const std::string& name,
                       const Metas& metas, const Labels& labels, const fs::path& input_folder,
                       const Renames& renames)
    : pack_(pack), suffix_(suffix) {
    PackState& state = pack_.data_;
    state.problem.raise_if_any();
    state.weapons.problem.raise_if_any();
    Weapons& weapons = state.weapons.value;
    const auto stored = weapons.find(suffix);
    const bool replacing = stored != weapons.end();
    const std::vector<std::string> earlier =
        replacing ? earlier_assets(stored->second) : std::vector<std::string>{};

    std::vector<std::string> copied = copy_assets(input_folder, renames);
    note_stale(earlier, suffix);
    const std::size_t asset_count = copied.size();

    Field<WeaponEntry> entry =
        weapon_entry(name, labels, std::move(copied), weapon_files(suffix, metas));
    // The shared texts are fetched before the state changes, so a metas map
    // without them leaves the state as it was.
    std::optional<Texts> new_shared;
    if (lacks_shared(state)) new_shared = shared_texts(metas);

    // Another name with the same suffix takes the stored weapon's place:
    // say so, or the earlier weapon vanishes from the game unannounced.
    if (replacing) {
        const std::string* replaced = display_name(stored->second);
        if (replaced != nullptr && *replaced != name)
            pack_.log_("[!] Replaced weapon '" + *replaced + "' in '" + std::string(FOLDER) +
                       "': '" + name + "' gives the same suffix " + suffix + ".");
    }
    pack_.log_("Merged into '" + std::string(FOLDER) + "': weapon '" + name + "' (" +
               std::to_string(asset_count) + " assets); pack now holds " +
               std::to_string(weapons.size() + (replacing ? 0 : 1)) + " weapon(s).");

    // The pack's state changes whole or not at all (only running out of
    // memory can fail here).
    if (replacing) {
        replaced_ = std::move(stored->second);
        stored->second = std::move(entry);
    } else {
        weapons.append_unique(suffix, std::move(entry));
    }
    applied_ = true;
    try {
        if (new_shared) shared_before_ = set_shared(state, std::move(*new_shared));
    } catch (...) {
        put_back();
        throw;
    }
}

void PackUpdate::put_back() noexcept {
    if (!applied_) return;
    PackState& state = pack_.data_;
    if (shared_before_) restore_shared(state, std::move(*shared_before_));
    Weapons& weapons = state.weapons.value;
    if (replaced_) {
        weapons.find(suffix_)->second = std::move(*replaced_);
    } else {
        // It was added last, and nothing has been added since.
        weapons.erase(suffix_);
    }
    applied_ = false;
}

std::vector<std::string> PackUpdate::copy_assets(const fs::path& input_folder,
                                                 const Renames& renames) {
    // Left over from an update that never finished: not part of the pack.
    files::remove_tree_best_effort(pack_.incoming_dir());
    files::remove_tree_best_effort(pack_.replaced_dir());
    files::create_folders(pack_.incoming_dir());
    // The pool keeps one file per packed name, whichever weapon wrote it last.
    std::vector<std::string> copied;
    std::unordered_set<std::string> kept;
    for (const auto& [source, packed] : renames) {
        // The pool is one flat folder: a name that would reach out of it is
        // not copied.
        if (!files::is_plain_file_name(source) || !files::is_plain_file_name(packed)) continue;
        const fs::path from = input_folder / files::path_from_text(source);
        if (!is_file_or_folder(from)) continue;
        files::copy_file_with_times(from, pack_.incoming_dir() / files::path_from_text(packed));
        copied.push_back(packed);
        if (kept.insert(packed).second) incoming_.push_back(packed);
    }
    return copied;
}

void PackUpdate::note_stale(const std::vector<std::string>& earlier, const std::string& suffix) {
    const std::unordered_set<std::string> kept(incoming_.begin(), incoming_.end());
    std::optional<std::unordered_set<std::string>> others;  // made when first needed
    for (const auto& old : earlier) {
        if (kept.contains(old)) continue;
        // Stored names are anyone's to write: only a plain one names a pool file.
        if (!files::is_plain_file_name(old)) continue;
        // What asset_used_by_others answers, for all names at once.
        if (!others) others = names_listed_by_others(pack_.data_, suffix);
        if (!others->contains(old)) stale_.push_back(old);
    }
}

PackUpdate::~PackUpdate() {
    if (committed_) return;
    put_back();
    files::remove_tree_best_effort(pack_.incoming_dir());
    files::remove_tree_best_effort(pack_.pending_dir());
}

void PackUpdate::move_incoming_into_pool(std::vector<std::string>& moved) {
    files::create_folders(pack_.assets_);
    files::create_folders(pack_.replaced_dir());
    for (const auto& name : incoming_) {
        const fs::path in_pool = pack_.assets_ / files::path_from_text(name);
        // The file it replaces is kept until the state is saved, so that a
        // failure can put it back.
        if (entry_present(in_pool))
            rename_entry(in_pool, pack_.replaced_dir() / files::path_from_text(name));
        moved.push_back(name);
        rename_entry(pack_.incoming_dir() / files::path_from_text(name), in_pool);
    }
}

void PackUpdate::undo_pool(const std::vector<std::string>& moved) noexcept {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        const fs::path in_pool = pack_.assets_ / files::path_from_text(*it);
        const fs::path kept = pack_.replaced_dir() / files::path_from_text(*it);
        try {
            if (entry_present(kept)) {
                files::rename_entry(kept, in_pool);
            } else if (!entry_present(pack_.incoming_dir() / files::path_from_text(*it))) {
                files::remove_entry(in_pool);
            }
        } catch (const Error&) {
            // Undone as far as it goes.
        }
    }
}

void PackUpdate::remove_stale() {
    for (const auto& name : stale_) {
        try {
            unlink_pool_file(pack_.assets_ / files::path_from_text(name));
        } catch (const std::exception& e) {
            // The pack is complete without it; an unlisted pool file is
            // only dead weight.
            pack_.log_(std::string("    [!] Could not remove an unused pool file: ") + e.what());
        }
    }
}

void PackUpdate::commit() {
    const bool had_state = entry_present(pack_.manifest_path_);
    const Bytes old_state = had_state ? files::read_file(pack_.manifest_path_) : Bytes{};
    std::vector<std::string> moved;
    bool state_saved = false;
    try {
        move_incoming_into_pool(moved);
        pack_.save();
        state_saved = true;
        if (built_) {
            const fs::path target = pack_.root_ / "dlc.rpf";
            files::replace_by_rename(archive(), target);
            pack_.note_stored(std::move(stored_));
        }
    } catch (...) {
        put_back();
        undo_pool(moved);
        if (state_saved) {
            try {
                if (had_state) {
                    files::replace_file_atomically(pack_.manifest_path_, old_state);
                } else {
                    files::remove_quietly(pack_.manifest_path_);
                }
            } catch (...) {
            }
        }
        throw;
    }
    committed_ = true;
    remove_stale();
    files::remove_tree_best_effort(pack_.replaced_dir());
    files::remove_tree_best_effort(pack_.incoming_dir());
    if (built_) files::remove_tree_best_effort(pack_.pending_dir());
}

}  // namespace qvk::merge
