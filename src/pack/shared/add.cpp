// Folding one weapon into the shared pack, as one change that is applied
// whole or not at all.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/rpf_format.hpp"
#include "archive/rpf_writer.hpp"
#include "pack/replacement.hpp"
#include "pack/shared/journal.hpp"
#include "pack/shared/shared_pack.hpp"
#include "pack/shared/state_reading.hpp"
#include "pack/shared/stored_record.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"
#include "util/text.hpp"
#include "util/xml.hpp"

namespace qvk::merge {

namespace {

const std::string& meta_text(const Metas& metas, std::string_view key) {
    const std::string* text = metas.get(key);
    if (text == nullptr) throw MissingKeyError("metas lack '" + std::string(key) + "'");
    return *text;
}

// Calls `visit` with every asset name that a weapon stored under a suffix
// other than `this_suffix` lists; stops when `visit` returns true.
template <class Visit>
bool any_listed_by_others(const PackState& data, std::string_view this_suffix, Visit visit) {
    // Lenient: a damaged weapon or list still counts the names it holds, so
    // that no pool file it may use leaves.
    for (const auto& [suffix, weapon] : data.weapons.value) {
        if (suffix == this_suffix) continue;
        for (const auto& name : weapon.value.assets.value)
            if (visit(name)) return true;
    }
    return false;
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

// The weapon.meta text a stored weapon holds, when it holds one.
const MetaText* stored_weapon_meta(const Field<WeaponEntry>& stored, const std::string& suffix) {
    if (stored.problem || stored.value.files.problem) return nullptr;
    const std::string name = "weapon_" + suffix + ".meta";
    for (const FileEntry& f : stored.value.files.value)
        if (f.name == name) return &f.content;
    return nullptr;
}

// Another weapon under the same suffix (the same name picked for another
// replace folder) takes the stored weapon's place in the game's shop:
// say so when it is made from another base weapon or model.
void warn_of_other_kind(const Field<WeaponEntry>& stored, const std::string& suffix,
                        const Metas& metas, const Logger& log,
                        replacement::MetaReadings* readings) {
    const MetaText* old_meta = stored_weapon_meta(stored, suffix);
    const std::string* new_meta = metas.get("weapon.meta");
    if (old_meta == nullptr || new_meta == nullptr) return;
    const auto facts = [&](std::string_view meta) {
        return readings != nullptr ? readings->facts(meta, suffix)
                                   : replacement::facts_of_meta(meta, suffix);
    };
    std::optional<replacement::WeaponFacts> was = facts(old_meta->text());
    const std::optional<replacement::WeaponFacts> now = facts(*new_meta);
    if (!was || !now || (was->base == now->base && was->model == now->model)) return;
    const std::string* name = display_name(stored);
    was->name = name != nullptr ? *name : suffix;
    log(replacement::replacing_line(replacement::Existing{*was, {}, true}, *now));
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

std::string pool_key(std::string_view name) { return text::ascii_lower(name); }

std::unordered_set<std::string> listed_pool_keys(const PackState& state) {
    std::unordered_set<std::string> keys;
    // Lenient: a damaged weapon or list still keeps the pool files it names.
    for (const auto& [suffix, weapon] : state.weapons.value)
        for (const auto& name : weapon.value.assets.value) keys.insert(pool_key(name));
    return keys;
}

bool MergedPack::asset_used_by_others(std::string_view asset, std::string_view this_suffix) const {
    return any_listed_by_others(data_, this_suffix,
                                [&](const std::string& n) { return n == asset; });
}

void MergedPack::add_weapon(const std::string& suffix, const std::string& name, const Metas& metas,
                            const Labels& labels, const fs::path& input_folder,
                            const Renames& renames) {
    PackUpdate(*this, suffix, name, metas, labels, input_folder, renames).commit();
}

namespace {

// The bytes a name takes in an archive's name table, its NUL included. A
// name outside Latin-1 (which the writer refuses anyway) counts as stored.
std::size_t name_table_bytes(std::string_view name) {
    try {
        return text::utf8_to_latin1(name).size() + 1;
    } catch (const EncodingError&) {
        return name.size() + 1;
    }
}

// Whether the asset archive's own name table, after the root's empty name,
// holds the pool the add leaves: every resource another weapon lists and
// every one this add brings, one name for each pool file.
bool asset_names_fit(const PackState& state, const std::string& suffix,
                     const std::vector<std::string>& brought) {
    std::unordered_set<std::string> seen;
    std::size_t bytes = 1;
    const auto count = [&](const std::string& name) {
        if (!files::is_plain_file_name(name) || !rpf::is_resource_name(name)) return;
        if (seen.insert(pool_key(name)).second) bytes += name_table_bytes(name);
    };
    for (const std::string& name : brought) count(name);
    for (const auto& [other, weapon] : state.weapons.value) {
        if (other == suffix) continue;
        for (const std::string& name : weapon.value.assets.value) count(name);
    }
    return bytes <= std::size_t{rpf::format::MAX_NAME_OFFSET} + 1;
}

}  // namespace

std::vector<std::string> brought_assets(const fs::path& input_folder, const Renames& renames) {
    std::vector<std::string> brought;
    for (const auto& [source, packed] : renames) {
        if (!files::is_plain_file_name(source) || !files::is_plain_file_name(packed)) continue;
        if (files::exists(input_folder / files::path_from_text(source))) brought.push_back(packed);
    }
    return brought;
}

void refuse_when_full(const PackState& state, const std::string& suffix,
                      const std::vector<std::string>& brought) {
    // Every entry of the archive's tree has its name in the one table: the
    // pack's fixed folders and files, the shared files and six files per
    // weapon, each name followed by a NUL, after the root's empty name.
    std::size_t bytes = 1;
    const auto count = [&](std::string_view name) { bytes += name.size() + 1; };
    for (std::string_view name : std::initializer_list<std::string_view>{
             PackLayout::STATE_FILE, "common", "content.xml", "setup2.xml", "x64", "data", "ai",
             "data", "models", "lang", "cdimages"})
        count(name);
    count(pack_files::ASSET_ARCHIVE);
    for (std::string_view lang : pack_files::LANGS) count(pack_files::language_archive_name(lang));
    const bool takes_shared = lacks_shared(state);
    for (const auto& row : pack_files::META_FILES) {
        if (row.scope == pack_files::Scope::SHARED) {
            if (takes_shared || state.shared.value.get(row.key) != nullptr) count(row.key);
        } else {
            count(std::string(row.stem) + "_" + suffix + ".meta");
        }
    }
    for (const auto& [other, weapon] : state.weapons.value) {
        if (other == suffix) continue;
        for (const FileEntry& f : weapon.value.files.value)
            if (files::is_plain_file_name(f.name)) count(f.name);
    }
    // The asset archive inside it has a table of its own, which many or
    // long asset names fill first.
    if (bytes <= std::size_t{rpf::format::MAX_NAME_OFFSET} + 1 &&
        asset_names_fit(state, suffix, brought))
        return;
    throw InvalidDataError("The shared pack '" + std::string(pack_files::SHARED_PACK_FOLDER) +
                           "' is full at " + std::to_string(state.weapons.value.size()) +
                           " weapons: its archive has no room for the names of another "
                           "weapon's files.\nBuild this weapon as a standalone pack.");
}

PackUpdate::PackUpdate(MergedPack& pack, const std::string& suffix, const std::string& name,
                       const Metas& metas, const Labels& labels, const fs::path& input_folder,
                       const Renames& renames, replacement::MetaReadings* readings)
    : pack_(pack), suffix_(suffix) {
    PackState& state = pack_.data_;
    Weapons& weapons = state.checked().weapons.checked();
    const auto stored = weapons.find(suffix);
    const bool replacing = stored != weapons.end();
    if (replacing) {
        // What it brought decides what may leave the pool: a list of the
        // wrong kind fails here, before anything is copied.
        stored->second.checked().assets.checked();
    }
    refuse_when_full(state, suffix, brought_assets(input_folder, renames));

    std::vector<std::string> copied = copy_assets(input_folder, renames);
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
            pack_.log_("[!] Replaced weapon '" + *replaced + "' in '" +
                       std::string(pack_files::SHARED_PACK_FOLDER) + "': '" + name +
                       "' gives the same suffix " + suffix + ".");
        warn_of_other_kind(stored->second, suffix, metas, pack_.log_, readings);
    }
    pack_.log_("Merged into '" + std::string(pack_files::SHARED_PACK_FOLDER) + "': weapon '" +
               name + "' (" + std::to_string(asset_count) + " assets); pack now holds " +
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
    state_file_.clear();  // of the state it takes back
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

void MergedPack::remove_update_leftovers() const noexcept {
    // Left over from an update that never reached its commit: not part of
    // the pack.
    files::remove_tree_best_effort(incoming_dir());
    files::remove_tree_best_effort(replaced_dir());
    std::vector<files::FolderEntry> entries;
    try {
        entries = files::list_folder(src_);
    } catch (const Error&) {
        return;  // nothing to tidy that can be seen
    }
    for (const files::FolderEntry& e : entries) {
        const std::string entry = files::last_component(e.path);
        for (const fs::path& file : {manifest_path_, stored_record_path(), journal_path()})
            if (files::is_write_temp_of(entry, files::last_component(file)))
                files::remove_quietly(e.path);
    }
}

std::vector<std::string> PackUpdate::copy_assets(const fs::path& input_folder,
                                                 const Renames& renames) {
    pack_.remove_update_leftovers();
    files::create_folders(pack_.incoming_dir());
    // The pool keeps one file per packed name, whichever weapon wrote it last.
    std::vector<std::string> copied;
    std::unordered_set<std::string> kept;
    for (const auto& [source, packed] : renames) {
        // The pool is one flat folder: a name that would reach out of it is
        // not copied.
        if (!files::is_plain_file_name(source) || !files::is_plain_file_name(packed)) continue;
        const fs::path from = input_folder / files::path_from_text(source);
        if (!files::exists(from)) continue;
        files::copy_file_with_times(from, entry_in(pack_.incoming_dir(), packed));
        copied.push_back(packed);
        if (kept.insert(packed).second) incoming_.push_back(packed);
    }
    return copied;
}

PackUpdate::~PackUpdate() {
    if (committed_ || left_for_next_) return;
    put_back();
    files::remove_tree_best_effort(pack_.incoming_dir());
    files::remove_tree_best_effort(pack_.replaced_dir());
    files::remove_tree_best_effort(pack_.pending_dir());
}

}  // namespace qvk::merge
