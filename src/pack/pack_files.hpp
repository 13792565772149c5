#pragma once
// What every pack holds, in one place for the stand-alone pack and the
// shared pack: the nine meta files with their folder, content.xml file type
// and persistent flag, and the shared pack's folder name (which a
// stand-alone pack must not take).

#include <array>
#include <string_view>

namespace qvk::pack_files {

// The shared pack's folder in the output folder, its pack name, and its
// dlcpacks folder name once installed.
inline constexpr std::string_view SHARED_PACK_FOLDER = "Quiverkit";

// Where the meta files lie inside a pack (relative paths, "/" separated).
inline constexpr std::string_view DATA_DIR = "common/data";
inline constexpr std::string_view AI_DIR = "common/data/ai";

// A meta file a weapon brings: the shared pack keeps one per weapon
// ("{stem}_{suffix}.meta") or one for all weapons (under its key).
enum class Scope { PER_WEAPON, SHARED };

struct MetaFile {
    std::string_view key;  // the key of the weapon's metas map
    std::string_view stem;
    std::string_view sub;  // "ai": AI_DIR, "data": DATA_DIR
    std::string_view file_type;
    bool persistent;
    Scope scope;
};

// Per-weapon files first, then the shared ones, each in the order of the
// shared pack's state and content.xml.
inline constexpr std::array<MetaFile, 9> META_FILES = {{
    {"weapon.meta", "weapon", "ai", "WEAPONINFO_FILE", false, Scope::PER_WEAPON},
    {"weaponanimations.meta", "weaponanimations", "ai", "WEAPON_ANIMATIONS_FILE", false,
     Scope::PER_WEAPON},
    {"weaponcomponents.meta", "weaponcomponents", "ai", "WEAPONCOMPONENTSINFO_FILE", false,
     Scope::PER_WEAPON},
    {"weaponarchetypes.meta", "weaponarchetypes", "data", "WEAPON_METADATA_FILE", false,
     Scope::PER_WEAPON},
    {"shop_weapon.meta", "shop_weapon", "data", "WEAPON_SHOP_INFO_METADATA_FILE", false,
     Scope::PER_WEAPON},
    {"contentunlocks.meta", "contentunlocks", "data", "CONTENT_UNLOCKING_META_FILE", false,
     Scope::PER_WEAPON},
    {"loadouts.meta", "loadouts", "ai", "LOADOUTS_FILE", false, Scope::SHARED},
    {"dlctext.meta", "dlctext", "data", "TEXTFILE_METAFILE", true, Scope::SHARED},
    {"pedpersonality.meta", "pedpersonality", "data", "PED_PERSONALITY_FILE", false, Scope::SHARED},
}};

// The pack folder of a sub-folder key: AI_DIR for exactly "ai", else
// DATA_DIR.
constexpr std::string_view folder_of(std::string_view sub) {
    return sub == "ai" ? AI_DIR : DATA_DIR;
}

// The row of a meta key; the key must be one of the table's.
constexpr const MetaFile& meta_file(std::string_view key) {
    for (const MetaFile& f : META_FILES)
        if (f.key == key) return f;
    return META_FILES[0];  // unreachable for the table's own keys
}

}  // namespace qvk::pack_files
