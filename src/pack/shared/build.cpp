// Packing the whole shared pack into its dlc.rpf.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/gxt.hpp"
#include "archive/rpf.hpp"
#include "pack/shared/shared_pack.hpp"
#include "pack/shared/state_reading.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"
#include "util/game_layout.hpp"
#include "util/text.hpp"

namespace qvk::merge {

namespace {

using files::is_folder;

// The files the pool hands the asset archive: the regular files directly
// in `folder` (links followed) that pack as resources and that a weapon of
// `state` lists, without those whose pool key is in `leaving`. A file no
// weapon lists (one whose removal failed, say) never reaches the archive.
std::vector<PoolFile> listed_pool(const fs::path& folder, const PackState& state,
                                  const std::unordered_set<std::string>& leaving,
                                  bool just_copied = false) {
    std::vector<PoolFile> out;
    if (!is_folder(folder)) return out;
    const std::unordered_set<std::string> listed = listed_pool_keys(state);
    for (files::FolderEntry& e : files::list_folder(folder)) {
        const std::string name = files::last_component(e.path);
        const std::string key = pool_key(name);
        if (leaving.contains(key) || !listed.contains(key) || !rpf::is_resource_name(name) ||
            !files::is_file(e.path))
            continue;
        out.push_back(PoolFile{std::move(e.path), just_copied, {}});
    }
    return out;
}

// A resource the state lists must be in the pool: a pack without a
// weapon's model would load, and fail only in the game.
void require_listed_assets(const PackState& state, const std::vector<PoolFile>& pool,
                           const fs::path& pool_folder, const fs::path& root) {
    std::unordered_set<std::string> present;
    for (const auto& p : pool) present.insert(pool_key(files::last_component(p.path)));
    // Lenient: a damaged weapon or list still needs the resources it names.
    for (const auto& [suffix, weapon] : state.weapons.value) {
        for (const std::string& name : weapon.value.assets.value) {
            if (!files::is_plain_file_name(name) || !rpf::is_resource_name(name) ||
                present.contains(pool_key(name)))
                continue;
            const std::string* shown = display_name(weapon);
            throw NotFoundError(
                files::path_text(pool_folder / files::path_from_text(name)) +
                ": missing from the shared pack's asset pool, though weapon '" +
                (shown != nullptr ? *shown : suffix) + "' (" + suffix + ") lists it.\n" +
                "Add that weapon again from its replace folder, or, when the game holds this "
                "pack, delete the staged pack " +
                files::path_text(root) +
                " so that the next player build restores it from the game's copy.");
        }
    }
}

}  // namespace

json::Json BuildResult::to_json() const {
    json::Json j = json::Json::object();
    j["root"] = files::path_text(root);
    j["dlc_rpf"] = files::path_text(dlc_rpf);
    j["weapons"] = weapons;
    j["folder"] = folder;
    j["size"] = size;
    return j;
}

namespace {

// The device and change set the descriptors name.
std::pair<const std::string&, const std::string&> descriptor_names(const PackState& state) {
    const PackState& whole = state.checked();
    return {whole.device.checked(), whole.changeset.checked()};
}

}  // namespace

std::string MergedPack::content_xml(const std::vector<ContentEntry>& entries) const {
    const auto [device, changeset] = descriptor_names(data_);
    return pack_files::render_content_xml(device, changeset, entries);
}

std::string MergedPack::setup2_xml() const {
    const auto [device, changeset] = descriptor_names(data_);
    return pack_files::render_setup2_xml(device, changeset);
}

BuildResult MergedPack::result_of(const PackState& state, std::uint64_t size) const {
    BuildResult result;
    result.root = root_;
    result.dlc_rpf = PackLayout(root_).archive();
    for (const auto& [suffix, weapon] : state.weapons.value) result.weapons.push_back(suffix);
    result.folder = std::string(pack_files::SHARED_PACK_FOLDER);
    result.size = size;
    return result;
}

BuildResult MergedPack::build() const {
    const std::vector<PoolFile> pool = listed_pool(assets_, data_, {});
    const fs::path fresh_rpf = pending_dir() / game::PACK_ARCHIVE;
    // The archive is made beside the old one and renamed over it only when
    // complete, so a failed build never leaves a truncated dlc.rpf.
    try {
        files::remove_tree_best_effort(pending_dir());
        StoredRecord made;
        const std::uint64_t size = pack_archive(data_, pool, fresh_rpf, made);
        files::replace_by_rename(fresh_rpf, PackLayout(root_).archive());
        files::flush_folder_entries(root_);
        note_stored(std::move(made));
        files::remove_tree_best_effort(pending_dir());
        return result_of(data_, size);
    } catch (...) {
        files::remove_tree_best_effort(pending_dir());
        throw;
    }
}

namespace {

// The pool as an update leaves it: the files the add brings take the place
// of the pool's, whatever their letter case.
std::vector<PoolFile> pool_of_update(const fs::path& assets, const fs::path& incoming,
                                     const PackState& state,
                                     const std::vector<std::string>& brought) {
    std::unordered_set<std::string> leaving;
    for (const auto& name : brought) leaving.insert(pool_key(name));
    std::vector<PoolFile> pool = listed_pool(assets, state, leaving);
    for (auto& p : listed_pool(incoming, state, {}, true)) {
        p.replaces = assets / p.path.filename();
        pool.push_back(std::move(p));
    }
    return pool;
}

}  // namespace

BuildResult PackUpdate::build() { return build_as(CopyCheck::as_copied); }

BuildResult PackUpdate::build_for_check() { return build_as(CopyCheck::by_self_check); }

BuildResult PackUpdate::build_as(CopyCheck check) {
    const std::vector<PoolFile> pool =
        pool_of_update(pack_.assets_, pack_.incoming_dir(), pack_.data_, incoming_);
    files::remove_tree_best_effort(pack_.pending_dir());
    built_ = true;
    awaiting_check_ = check == CopyCheck::by_self_check;
    stored_ = StoredRecord{};
    to_check_.clear();
    state_file_ = state_file_text(pack_.data_);
    return pack_.result_of(
        pack_.data_,
        pack_.pack_archive(pack_.data_, pool, awaiting_check_ ? unchecked_archive() : archive(),
                           stored_, check, &to_check_, &state_file_));
}

std::vector<std::string> PackUpdate::check() {
    if (!awaiting_check_) return rpf::verify_rpf_resources(archive());
    const std::string prefix = std::string(pack_files::ASSET_ARCHIVE) + "/";
    bool changed = false;
    // Every resource of the asset archive passes here once: the copied
    // ones are checked, and each one's digest goes into the record of the
    // new archive, for the next build's copies.
    const auto seen = [&](const std::string& path, ByteView stored) {
        if (!path.starts_with(prefix)) return;
        const std::string name = path.substr(prefix.size());
        const std::uint64_t digest = stored_digest(stored);
        if (const auto want = to_check_.find(name); want != to_check_.end()) {
            changed = changed || want->second != digest;
            to_check_.erase(want);
        }
        if (const auto e = stored_.entries.find(name); e != stored_.entries.end())
            e->second.stored_digest = digest;
    };
    std::vector<std::string> problems = rpf::verify_rpf_resources(unchecked_archive(), seen);
    // A copy the check never met (its entry not where it was meant to be)
    // counts as changed too.
    if (changed || !to_check_.empty()) {
        // The earlier archive is not the one the record describes: the
        // archive is made again from the pool alone, and checked again.
        const std::vector<PoolFile> pool =
            pool_of_update(pack_.assets_, pack_.incoming_dir(), pack_.data_, incoming_);
        stored_ = StoredRecord{};
        to_check_.clear();
        const Weapons& weapons = pack_.data_.checked().weapons.checked();
        pack_.pack_tree(pack_.data_, weapons, pool, unchecked_archive(), stored_, std::nullopt,
                        CopyCheck::by_self_check, &to_check_, &state_file_);
        problems = rpf::verify_rpf_resources(unchecked_archive(), seen);
    }
    files::replace_by_rename(unchecked_archive(), archive());
    awaiting_check_ = false;
    return problems;
}

fs::path PackUpdate::unchecked_archive() const { return pack_.pending_dir() / "dlc.unchecked.rpf"; }

void MergedPack::note_stored(StoredRecord made) const noexcept {
    try {
        save_stored_record(stored_record_path(), std::move(made), PackLayout(root_).archive());
        // The record's earlier form, never read again.
        files::remove_quietly(PackLayout(root_).old_stored_record());
    } catch (...) {
        // Without a record the next build compresses every file again.
        files::remove_quietly(stored_record_path());
    }
}

fs::path PackUpdate::archive() const { return pack_.pending_dir() / game::PACK_ARCHIVE; }

namespace {

// The check the record keeps of a text: the CRC-32 of its stored bytes
// and that of its key and the length they inflate to (eight bytes, least
// significant first), joined, so that the bytes of another text, or a
// length changed, do not pass.
std::uint32_t text_check(std::uint32_t stored_crc, const std::string& key, std::uint64_t size) {
    std::uint8_t length[8];
    for (std::size_t i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(size >> (8 * i));
    return stored_crc ^
           rpf::detail::crc32_of(ByteView(length, 8), rpf::detail::crc32_of(as_bytes(key)));
}

// The pack's tree in memory, and the content entries of what has been
// laid into it, in order.
struct PackTree {
    pack_files::PackTree files;
    std::vector<ContentEntry> entries;
    // The earlier archive and its record, whose stored texts are offered in
    // place of deflating the same text again.
    const std::optional<StoredRecord>* record = nullptr;
    fs::path previous;
    std::optional<files::File> previous_file;  // opened at the first copy
    bool previous_unreadable = false;
    std::unordered_map<std::string, std::string> key_of;  // by inner path

    // A text file, its line ends made CR LF as in every text file a pack
    // holds, copied where the earlier archive holds the same bytes.
    void add_text(const std::string& path, std::string_view text) {
        add_bytes(path, crlf_bytes(text));
    }

    // The text with CR LF line ends, made in one pass (the texts of every
    // weapon pass here on every build).
    static Bytes crlf_bytes(std::string_view text) {
        if (text.empty()) return {};
        std::size_t lines = 0;
        for (const char *at = text.data(), *end = at + text.size();
             (at = static_cast<const char*>(
                  std::memchr(at, '\n', static_cast<std::size_t>(end - at))));
             ++at)
            ++lines;
        // Grown line by line into room reserved once: laying the whole
        // buffer out first cost as much again.
        Bytes out;
        out.reserve(text.size() + lines);
        const auto* const bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        for (std::size_t start = 0;;) {
            const std::size_t lf = text.find('\n', start);
            const std::size_t run = (lf == std::string_view::npos ? text.size() : lf) - start;
            out.insert(out.end(), bytes + start, bytes + start + run);
            if (lf == std::string_view::npos) break;
            out.push_back('\r');
            out.push_back('\n');
            start = lf + 1;
        }
        return out;
    }

    // A file given as its bytes, copied where the earlier archive holds
    // the same bytes deflated.
    void add_bytes(const std::string& path, Bytes data) {
        std::string key = text_key(data);
        if (!add_copy(path, key)) files.add_file(path, std::move(data));
        key_of[path] = std::move(key);
    }

    // The stored bytes the record gives for `key`, as the tree's entry
    // `path`, when the earlier archive still holds them as recorded; false
    // otherwise. Any fault of the earlier archive or its record only
    // costs the copy.
    bool add_copy(const std::string& path, const std::string& key) {
        if (record == nullptr || !*record || previous_unreadable) return false;
        const auto it = (*record)->texts.find(key);
        if (it == (*record)->texts.end()) return false;
        const StoredRecord::Text& t = it->second;
        if (t.stored == 0 || t.stored > rpf::format::MAX_FILE_SIZE ||
            t.size > rpf::MAX_INFLATED_ENTRY)
            return false;
        try {
            if (!previous_file) previous_file.emplace(previous, files::File::Mode::read);
            Bytes stored(static_cast<std::size_t>(t.stored));
            if (previous_file->read_at(t.offset, stored.data(), stored.size()) != stored.size() ||
                text_check(rpf::detail::crc32_of(stored), key, t.size) != t.crc)
                return false;
            files.add_deflated(path, std::move(stored), t.size);
            return true;
        } catch (const std::exception&) {
            previous_unreadable = !previous_file;
            return false;
        }
    }

    // Lays a meta file into the folder its sub-folder key names and lists
    // it: copied by its meta_key where the earlier archive holds it, and
    // only else decoded (the texts of every weapon pass here on every
    // build).
    void place(std::string_view sub, const std::string& name, const MetaText& text,
               std::string file_type, bool persistent) {
        const std::string path = std::string(pack_files::folder_of(sub)) + "/" + name;
        std::string key;
        if (const std::string* escaped = text.escaped()) {
            key = meta_key(*escaped);
        } else {
            const std::string quoted = json::quote(*text.plain());
            key = meta_key(std::string_view(quoted).substr(1, quoted.size() - 2));
        }
        if (!add_copy(path, key)) {
            const std::string* plain = text.plain();
            const std::string decoded = plain != nullptr ? std::string() : text.text();
            files.add_file(path, crlf_bytes(plain != nullptr ? *plain : decoded));
        }
        key_of[path] = std::move(key);
        entries.push_back(ContentEntry{path, std::move(file_type), persistent});
    }

    // What the archive written holds of each text, for the next build.
    void note_texts(const rpf::PackResult& packed, StoredRecord& made) const {
        for (const rpf::PackedBlob& b : packed.blobs) {
            const auto it = key_of.find(b.path);
            if (it == key_of.end()) continue;
            made.texts[it->second] = StoredRecord::Text{b.offset, b.stored, b.size,
                                                        text_check(b.crc, it->second, b.size)};
        }
    }
};

PackTree make_tree() {
    PackTree tree;
    tree.files.add_folder(pack_files::AI_DIR);
    tree.files.add_folder(pack_files::CDIMAGES_DIR);
    tree.files.add_folder(pack_files::LANG_DIR);
    return tree;
}

// The shared files the state holds, in table order.
void lay_out_shared(const PackState& state, PackTree& tree) {
    const Texts& shared = state.shared.checked();
    for (const auto& row : pack_files::META_FILES) {
        if (row.scope != pack_files::Scope::SHARED) continue;
        const std::string* text = shared.get(row.key);
        if (text == nullptr) continue;
        tree.place(row.sub, std::string(row.key), MetaText(*text), std::string(row.file_type),
                   row.persistent);
    }
}

// The labels of all weapons in one map: a name met before keeps its place
// and takes the later text.
class LabelMerge {
public:
    void add(const Texts& labels) {
        for (const auto& [k, value] : labels) {
            const auto [at, is_new] = label_at_.try_emplace(k, labels_.size());
            if (is_new) {
                labels_.append_unique(k, value);
            } else {
                (labels_.begin() + static_cast<std::ptrdiff_t>(at->second))->second = value;
            }
        }
    }
    const Labels& labels() const { return labels_; }

private:
    Labels labels_;
    // Where each name sits in labels_: a state from an archive may carry
    // any number of labels, and the map's own search is linear.
    std::unordered_map<std::string, std::size_t> label_at_;
};

// Every weapon's files, in stored order; returns the labels of all weapons.
Labels lay_out_weapons(const Weapons& weapons, PackTree& tree) {
    LabelMerge labels;
    for (const auto& [suffix, weapon] : weapons) {
        const WeaponEntry& entry = weapon.checked();
        labels.add(entry.labels.checked());
        for (const FileEntry& f : entry.files.checked()) {
            // Stored names are anyone's to write: only a plain one stays in
            // its folder of the tree.
            if (!files::is_plain_file_name(f.name)) continue;
            tree.place(f.sub, f.name, f.content, f.ftype, f.persistent);
        }
    }
    return labels.labels();
}

// weapons.rpf from the pool's resources, listed last; the archive itself
// is written straight into the pack's.
void list_asset_archive(PackTree& tree) {
    tree.entries.push_back(ContentEntry{std::string(pack_files::ASSET_ARCHIVE_ENTRY),
                                        std::string(pack_files::ASSET_ARCHIVE_TYPE), true});
}

// content.xml, setup2.xml and the one-line copy of the state (made from
// `state_file`, the state file's text, when given).
void write_descriptors(const PackState& state, PackTree& tree, const std::string* state_file) {
    const auto [device, changeset] = descriptor_names(state);
    tree.add_text("content.xml", pack_files::render_content_xml(device, changeset, tree.entries));
    tree.add_text("setup2.xml", pack_files::render_setup2_xml(device, changeset));
    // One line, no line end: nothing for a line-end translation to change.
    // An add that leaves the state as it was copies it.
    tree.add_bytes(std::string(PackLayout::STATE_FILE),
                   to_bytes(state_file != nullptr ? one_line_of_file_text(*state_file)
                                                  : state_one_line(state)));
}

}  // namespace

std::uint64_t MergedPack::pack_archive(const PackState& state, const std::vector<PoolFile>& pool,
                                       const fs::path& out, StoredRecord& made, CopyCheck check,
                                       std::unordered_map<std::string, std::uint64_t>* to_check,
                                       const std::string* state_file) const {
    const Weapons& weapons = state.checked().weapons.checked();
    if (weapons.empty()) throw RuntimeError("Quiverkit pack is empty — nothing to build.");
    require_listed_assets(state, pool, assets_, root_);

    const fs::path previous = PackLayout(root_).archive();
    try {
        return pack_tree(state, weapons, pool, out, made,
                         load_stored_record(stored_record_path(), previous), check, to_check,
                         state_file);
    } catch (const rpf::StoredBytesChanged&) {
        // The earlier archive is not the one the record describes: what it
        // holds is not copied, and the archive is made from the pool.
        made = StoredRecord{};
        if (to_check != nullptr) to_check->clear();
        return pack_tree(state, weapons, pool, out, made, std::nullopt, check, to_check,
                         state_file);
    }
}

std::uint64_t MergedPack::pack_tree(const PackState& state, const Weapons& weapons,
                                    const std::vector<PoolFile>& pool, const fs::path& out,
                                    StoredRecord& made, const std::optional<StoredRecord>& record,
                                    CopyCheck check,
                                    std::unordered_map<std::string, std::uint64_t>* to_check,
                                    const std::string* state_file) const {
    const fs::path previous = PackLayout(root_).archive();
    PackTree tree = make_tree();
    tree.record = &record;
    tree.previous = previous;
    try {
        lay_out_shared(state, tree);
        const Labels labels = lay_out_weapons(weapons, tree);
        list_asset_archive(tree);
        write_descriptors(state, tree, state_file);

        const std::string inner =
            std::string(pack_files::CDIMAGES_DIR) + "/" + std::string(pack_files::ASSET_ARCHIVE);
        tree.files.add_assets(asset_writer(pool, record, previous, inner, made, check, to_check));
        tree.files.add_languages(gxt::build_gxt2(labels));
        files::create_folders(out.parent_path());
        const rpf::PackResult packed = tree.files.pack(out);
        tree.note_texts(packed, made);
        return packed.size;
    } catch (const rpf::StoredBytesChanged&) {
        throw;  // not a failure: the caller builds again without copies
    } catch (...) {
        // The tree as far as it was laid out, for a look at the failure.
        tree.files.leave_behind("qvk-merge-");
        throw;
    }
}

}  // namespace qvk::merge
