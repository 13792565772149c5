#pragma once
// The persistent shared pack "Quiverkit": any number of weapons folded into
// one add-on pack. Its state (_src/_pack.json) and its asset pool
// (_src/assets) are the source of truth; every build repacks the whole pack
// into one dlc.rpf, which also carries a one-line copy of the state so that
// a pack whose state file is gone can be rebuilt from its archive.
//
// The state file and the archive are edited by whoever has the folder, so
// every name read from them is used as a path only when it is a plain file
// name, and a state of the wrong shape fails with a clear error.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "meta/metagen.hpp"
#include "pack/pack_files.hpp"
#include "pack/shared/layout.hpp"
#include "pack/shared/state.hpp"
#include "pack/shared/state_reading.hpp"
#include "pack/shared/stored_record.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/logger.hpp"
#include "util/ordered_map.hpp"

namespace qvk::replacement {
class MetaReadings;
}  // namespace qvk::replacement

namespace qvk::merge {

namespace fs = std::filesystem;

// Device and change set of a pack begun fresh.
inline constexpr std::string_view DEVICE = "dlcWeapon_addon";
inline constexpr std::string_view CHANGESET = "DLC_QUIVERKIT";

using qvk::Logger;

using Metas = metagen::Metas;    // meta file name to XML text
using Labels = metagen::Labels;  // label name to display text
using pack_files::ContentEntry;
using pack_files::Renames;

// What build() made.
struct BuildResult {
    fs::path root;                     // the pack folder
    fs::path dlc_rpf;                  // the archive written
    std::vector<std::string> weapons;  // the suffixes, first added first
    std::string folder;                // pack_files::SHARED_PACK_FOLDER
    std::uint64_t size = 0;            // the archive's length in bytes

    // {"root", "dlc_rpf", "weapons", "folder", "size"}, in this order.
    json::Json to_json() const;
};

class MergedPack {
public:
    // Loads the state: the state file when there is one (a file that cannot
    // be read or parsed fails the constructor), else the state embedded in
    // an existing root/dlc.rpf (rebuilding the state file and the pool from
    // it), else a fresh state. An archive that gives no usable state is
    // moved aside to a sibling name with a time stamp (logged), so the next
    // build cannot overwrite it. Writes nothing else.
    explicit MergedPack(const fs::path& out_dir, Logger log = stdout_logger());
    // The same, taking the state file's record a step before it read under
    // the same hold of the pack (`read`) instead of reading the file again.
    // It is taken only when it is of this pack's state file and no earlier
    // build's unfinished change was there to settle (settling may change
    // the file).
    MergedPack(const fs::path& out_dir, Logger log, std::optional<StateRead> read);

    // Where the pack lies; fixed by the constructor.
    const fs::path& out_dir() const { return out_dir_; }
    const fs::path& root() const { return root_; }                    // out_dir/SHARED_PACK_FOLDER
    const fs::path& src() const { return src_; }                      // root/_src
    const fs::path& assets() const { return assets_; }                // src/assets: the asset pool
    const fs::path& manifest_path() const { return manifest_path_; }  // src/_pack.json

    // The state. While a PackUpdate is open it is the state as the update
    // leaves it; dropped or failed, the update puts the earlier one back.
    const PackState& data() const { return data_; }

    // Folds a weapon in, or replaces the weapon stored under `suffix` (it
    // keeps its place): copies its assets into the pool, stores its six
    // meta files, name and labels, takes the shared files from the first
    // weapon ever added, saves the state, then drops the pool files no
    // weapon lists any more (names that differ only in letter case are one
    // pool file, as on the game's file system), and logs. A failure leaves
    // the pool and the state file as they were.
    void add_weapon(const std::string& suffix, const std::string& name, const Metas& metas,
                    const Labels& labels, const fs::path& input_folder, const Renames& renames);

    // Packs the whole pack into root/dlc.rpf (replaced only once the new
    // archive is complete), copying the stored bytes of the pool files the
    // earlier archive holds unchanged, and records what the new one holds
    // (src/_stored.txt). Changes neither the state nor the state file.
    // Only pool files a weapon lists are packed. A resource the state
    // lists but the pool lacks fails the build with a not-found error
    // naming it and the weapon.
    BuildResult build() const;

    // ---- steps, public for tests ----

    // Whether a weapon stored under a suffix other than `this_suffix` lists
    // the pool name `asset`.
    bool asset_used_by_others(std::string_view asset, std::string_view this_suffix) const;
    std::string content_xml(const std::vector<ContentEntry>& entries) const;
    std::string setup2_xml() const;

private:
    friend class PackUpdate;
    friend struct MergedPackTestAccess;  // tests/pack/shared/shared_pack_access.hpp
    // The state's own steps. The state file is written only by the
    // constructor's recovery and by an update's commit, beside its journal:
    // a state written by anyone else would be one no journal names.
    static PackState fresh();
    // `read`: a record of the state file read before, taken when it is of
    // this pack's state file.
    PackState load(std::optional<StateRead> read = std::nullopt);
    // Writes `data` to the state file (two-blank indentation, CR LF),
    // replacing it atomically.
    void save() const;
    // Makes the state embedded in a shared pack's archive `data` and saves
    // it, with the pool re-extracted from its nested weapons.rpf; false
    // (after a warning line) when the archive gives no usable state.
    bool reconstruct_from_rpf(const fs::path& dlc_rpf);

    fs::path out_dir_;
    fs::path root_;
    fs::path src_;
    fs::path assets_;
    fs::path manifest_path_;
    Logger log_;
    PackState data_;
    // Renames an archive that gives no usable state to unreadable_aside_path(), logged.
    void keep_aside(const fs::path& dlc_rpf);
    // Removes what an update that never reached its commit left behind.
    void remove_update_leftovers() const noexcept;
    // Creates the pool's folders and makes their entries durable.
    void make_folders_durable() const;
    // The commit's journal and recovery (commit.cpp).
    // Completes, or undoes, the commit of an update that a kill or a
    // failure cut short (its journal is still there), with a log line.
    // Whether there was such a change to settle.
    bool settle_commit();
    // Moves those of `incoming` still in the incoming folder into the pool.
    void move_into_pool(const std::vector<std::string>& incoming) const;
    // Moves the files of a commit back where they were before it.
    void undo_pool_moves(const std::vector<std::string>& incoming,
                         const std::vector<std::string>& aside) const;
    // Removes the pool files no weapon lists (letter case aside); one that
    // will not go is logged and left (it is never packed).
    void sweep_pool() const;
    // The steps after a commit whose state is saved: the sweep, and the
    // journal and the update's folders removed.
    void end_commit() const;
    void save_text(const std::string& text) const;
    // Beside the pool: the files of an add not yet committed, and the pool
    // files they replace while the commit runs.
    fs::path incoming_dir() const { return PackLayout(root_).incoming(); }
    fs::path replaced_dir() const { return PackLayout(root_).replaced(); }
    // Where a new archive is made before it is renamed over root/dlc.rpf.
    fs::path pending_dir() const { return PackLayout(root_).pending(); }
    // What root/dlc.rpf holds of each pool file.
    fs::path stored_record_path() const { return PackLayout(root_).stored_record(); }
    // The journal of a commit under way.
    fs::path journal_path() const { return PackLayout(root_).journal(); }

    // Packs `state` with the resources `pool` (paths whose file names are
    // the entry names) into `out`, copying the stored bytes of the files
    // root/dlc.rpf holds unchanged; `made` receives what the new archive
    // holds of each.
    // With CopyCheck::by_self_check the copies are left for the caller's
    // self-check, and `to_check` receives the digest each must have.
    // `state_file`, when given, is state_file_text(state), already made.
    std::uint64_t pack_archive(const PackState& state, const std::vector<PoolFile>& pool,
                               const fs::path& out, StoredRecord& made,
                               CopyCheck check = CopyCheck::as_copied,
                               std::unordered_map<std::string, std::uint64_t>* to_check = nullptr,
                               const std::string* state_file = nullptr) const;
    // pack_archive with the record `record` of root/dlc.rpf (none: nothing
    // is copied).
    std::uint64_t pack_tree(const PackState& state, const Weapons& weapons,
                            const std::vector<PoolFile>& pool, const fs::path& out,
                            StoredRecord& made, const std::optional<StoredRecord>& record,
                            CopyCheck check,
                            std::unordered_map<std::string, std::uint64_t>* to_check,
                            const std::string* state_file = nullptr) const;
    // Records `made` for root/dlc.rpf as it now lies; a record that cannot
    // be written is removed, costing only the next build's copies.
    void note_stored(StoredRecord made) const noexcept;
    BuildResult result_of(const PackState& state, std::uint64_t size) const;
};

// One add to the shared pack, a build of the pack as the add leaves it and
// whatever check the caller runs on that archive, applied as one change:
// until commit() the state file, the asset pool and root/dlc.rpf stay as
// they were, and an update dropped without commit() leaves them so. One
// update at a time: it puts its weapon into the pack's `data` and takes it
// out again when it is dropped or its commit fails.
class PackUpdate {
public:
    // Copies the weapon's assets into a folder beside the pool, makes the
    // pack's `data` the state as the add leaves it and logs what add_weapon
    // logs. With `readings`, the weapon metas are read through them.
    PackUpdate(MergedPack& pack, const std::string& suffix, const std::string& name,
               const Metas& metas, const Labels& labels, const fs::path& input_folder,
               const Renames& renames, replacement::MetaReadings* readings = nullptr);
    ~PackUpdate();
    PackUpdate(const PackUpdate&) = delete;
    PackUpdate& operator=(const PackUpdate&) = delete;

    // Packs the pack as the add leaves it into archive(); the result names
    // root/dlc.rpf, where the archive lies once committed.
    BuildResult build();
    // The same for a caller that self-checks the archive with check(): the
    // stored bytes copied from the earlier archive are checked in that
    // pass, which reads them anyway, instead of as they are copied. Until
    // check() has found them as recorded the archive is not at archive(),
    // so a commit() before it fails and changes nothing.
    BuildResult build_for_check();
    // The self-check of what build_for_check() (or build()) made:
    // rpf::verify_rpf_resources, with the copied bytes checked as it reads
    // them. Copied bytes that are not those recorded make it build again
    // without copies and check that instead. Returns the problems.
    std::vector<std::string> check();
    // The archive build() made, until commit() puts it in place.
    fs::path archive() const;
    // The state as the add leaves it.
    const PackState& state() const { return pack_.data_; }

    // Puts the new pool files in place, saves the state atomically, puts
    // the archive in place (when built) with its record of stored bytes,
    // and only then removes the pool files no weapon lists any more. Any
    // failure before the last step restores the pool and the state file
    // and rethrows; a stale file that will not go is logged and left. A
    // kill anywhere in it is completed or undone by the next MergedPack
    // made on the folder (see its journal in journal.hpp).
    void commit();
    // Whether a failed commit left its journal for the next run to
    // complete or undo (the pack is then not yet as it was).
    bool left_for_next() const { return left_for_next_; }

private:
    // Copies the weapon's assets into the incoming folder; returns the
    // packed names copied, in order, a repeated one each time.
    std::vector<std::string> copy_assets(const fs::path& input_folder, const Renames& renames);
    // Undoes a commit that failed after its journal was written.
    void undo(const std::vector<std::string>& incoming, const std::vector<std::string>& aside,
              bool state_saved, bool had_state, ByteView old_state) noexcept;
    // Puts the pack's state back as it was before the update.
    void put_back() noexcept;

    MergedPack& pack_;
    std::string suffix_;
    std::optional<Field<WeaponEntry>> replaced_;  // the entry it replaced; none when it added one
    std::optional<Field<Texts>> shared_before_;   // what it replaced when it took the shared files
    bool applied_ = false;                        // whether its weapon is in the pack's state
    std::vector<std::string> incoming_;           // packed names copied, each once
    StoredRecord stored_;                         // what archive() holds of each pool file
    // Copies build_for_check() left for check(): the digest each must have,
    // by entry name.
    std::unordered_map<std::string, std::uint64_t> to_check_;
    // state_file_text of the state as the add leaves it, made once for the
    // archive's copy and the commit; empty until built.
    std::string state_file_;
    bool awaiting_check_ = false;  // the archive lies at unchecked_archive()
    fs::path unchecked_archive() const;
    BuildResult build_as(CopyCheck check);
    bool built_ = false;
    bool committed_ = false;
    bool left_for_next_ = false;
};

// Refuses (InvalidDataError), before anything changes, adding the weapon
// `suffix`, which brings the pool files `brought`, to a pack whose archive
// or asset archive would have no room left for the names of its files: an
// archive's name table reaches only 16-bit offsets.
void refuse_when_full(const PackState& state, const std::string& suffix,
                      const std::vector<std::string>& brought);
// The pool names an add of `renames` from `input_folder` brings: those
// whose source file is there, as the add copies them.
std::vector<std::string> brought_assets(const fs::path& input_folder, const Renames& renames);

// (suffix, display name) of each weapon of an installed pack, in its order.
using InstalledWeapons = std::vector<std::pair<std::string, std::string>>;

// A player build extends the pack the game holds. When the staged pack in
// `out_dir` has no dlc.rpf or one that differs from `installed` (the
// game's copy), the staged pack is replaced by one restored from
// `installed` (its archive, state file and asset pool), with one log line.
// Returns the installed pack's weapons. An installed archive without a
// usable state fails with a value error naming it, the staging unchanged.
InstalledWeapons follow_installed(const fs::path& out_dir, const fs::path& installed,
                                  const Logger& log);

// The staged shared pack in `out_dir` follows the game `game_dir`'s copy:
// restored from it when it differs (follow_installed), begun afresh when
// the game holds none (the staged pack is removed, with one log line).
// Returns the weapons the game's copy holds (none without a copy). The
// caller holds the pack.
InstalledWeapons follow_the_game(const fs::path& out_dir, const fs::path& game_dir,
                                 const Logger& log);

// Refuses (RuntimeError, with a line of advice) installing the pack
// `built` into `game_dir` when it lacks a weapon of the pack installed
// there (`installed`): that weapon would vanish from the game.
void refuse_dropping(const InstalledWeapons& installed, const BuildResult& built,
                     const fs::path& game_dir);

// Removes what a restore cut off by a kill left beside the staged pack in
// `out_dir`: the hidden folders it was laying out or had moved aside
// (".Quiverkit-restore", ".Quiverkit-old", each with an optional "-{n}").
// Only folders of those names that hold nothing but what a pack folder of
// this program holds go; errors are ignored. The caller holds the pack.
void remove_restore_leftovers(const fs::path& out_dir) noexcept;

}  // namespace qvk::merge
