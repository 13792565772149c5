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
#include <utility>
#include <vector>

#include "meta/metagen.hpp"
#include "pack/assembler.hpp"
#include "util/json.hpp"
#include "util/logger.hpp"
#include "util/ordered_map.hpp"

namespace qvk::merge {

namespace fs = std::filesystem;

// The pack's folder in the output folder, its name, and its dlcpacks folder
// name once installed.
inline constexpr std::string_view FOLDER = "Quiverkit";
// Device and change set of a pack begun fresh.
inline constexpr std::string_view DEVICE = "dlcWeapon_addon";
inline constexpr std::string_view CHANGESET = "DLC_QUIVERKIT";

using qvk::Logger;

using Metas = metagen::Metas;    // meta file name to XML text
using Labels = metagen::Labels;  // label name to display text
using Renames = assembler::Renames;
using ContentEntry = assembler::ContentEntry;

namespace detail {

// A meta file every weapon brings, stored as "{stem}_{suffix}.meta".
struct PerWeaponFile {
    std::string_view meta_key;
    std::string_view stem;
    std::string_view sub;  // "ai": common/data/ai, "data": common/data
    std::string_view file_type;
    bool persistent;
};

// The order of each weapon's file entries in the state.
inline constexpr std::array<PerWeaponFile, 6> PER_WEAPON = {{
    {"weapon.meta", "weapon", "ai", "WEAPONINFO_FILE", false},
    {"weaponanimations.meta", "weaponanimations", "ai", "WEAPON_ANIMATIONS_FILE", false},
    {"weaponcomponents.meta", "weaponcomponents", "ai", "WEAPONCOMPONENTSINFO_FILE", false},
    {"weaponarchetypes.meta", "weaponarchetypes", "data", "WEAPON_METADATA_FILE", false},
    {"shop_weapon.meta", "shop_weapon", "data", "WEAPON_SHOP_INFO_METADATA_FILE", false},
    {"contentunlocks.meta", "contentunlocks", "data", "CONTENT_UNLOCKING_META_FILE", false},
}};

// A meta file the pack holds once for all weapons, under its meta key.
struct SharedFile {
    std::string_view meta_key;
    std::string_view sub;
    std::string_view file_type;
    bool persistent;
};

inline constexpr std::array<SharedFile, 3> SHARED = {{
    {"loadouts.meta", "ai", "LOADOUTS_FILE", false},
    {"dlctext.meta", "data", "TEXTFILE_METAFILE", true},
    {"pedpersonality.meta", "data", "PED_PERSONALITY_FILE", false},
}};

}  // namespace detail

// What build() made.
struct BuildResult {
    std::string root;                  // the pack folder
    std::string dlc_rpf;               // the archive written
    std::vector<std::string> weapons;  // the suffixes, first added first
    std::string folder;                // FOLDER
    std::uint64_t size = 0;            // the archive's length in bytes

    // {"root", "dlc_rpf", "weapons", "folder", "size"}, in this order.
    json::Json to_json() const;
};

class MergedPack {
public:
    // Loads the state: the state file when there is one (a file that cannot
    // be read or parsed fails the constructor), else the state embedded in
    // an existing root/dlc.rpf (rebuilding the state file and the pool from
    // it), else a fresh state. Writes nothing unless it recovers.
    explicit MergedPack(const fs::path& out_dir, Logger log = stdout_logger());

    fs::path out_dir;
    fs::path root;           // out_dir/FOLDER
    fs::path src;            // root/_src
    fs::path assets;         // src/assets: the asset pool
    fs::path manifest_path;  // src/_pack.json
    Logger log;
    json::Json data;  // the state

    // Folds a weapon in, or replaces the weapon stored under `suffix` (it
    // keeps its place): copies its assets into the pool, drops its earlier
    // pool files that it no longer brings and no other weapon lists, stores
    // its six meta files, name and labels, takes the shared files from the
    // first weapon ever added, saves the state and logs one line.
    void add_weapon(const std::string& suffix, const std::string& name, const Metas& metas,
                    const Labels& labels, const fs::path& input_folder, const Renames& renames);

    // Packs the whole pack into root/dlc.rpf (replaced only once the new
    // archive is complete). Changes neither the state nor the state file.
    BuildResult build() const;

    // ---- steps, public for tests ----

    static json::Json fresh();
    json::Json load();
    // Writes `data` to the state file (two-blank indentation, CR LF),
    // replacing it atomically.
    void save() const;
    // The state embedded in a shared pack's archive, made `data` and saved,
    // with the pool re-extracted from its nested weapons.rpf; none (after a
    // warning line) when the archive gives no usable state.
    std::optional<json::Json> reconstruct_from_rpf(const fs::path& dlc_rpf);
    // Whether a weapon stored under a suffix other than `this_suffix` lists
    // the pool name `asset`.
    bool asset_used_by_others(std::string_view asset, std::string_view this_suffix) const;
    std::string content_xml(const std::vector<ContentEntry>& entries) const;
    std::string setup2_xml() const;
};

}  // namespace qvk::merge
