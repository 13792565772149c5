#pragma once
// The shared pack's folder: every path and hidden name in it, each beside
// the test that knows it again. Nothing else spells them.
//
//   {root}/dlc.rpf               the archive
//   {root}/_src/_pack.json       the state file (also the archive's own copy)
//   {root}/_src/assets/          the pool of asset files
//   {root}/_src/.incoming/       an add's files, not yet committed
//   {root}/_src/.replaced/       pool files moved aside while a commit runs
//   {root}/_src/.commit          the journal of a commit under way
//   {root}/_src/_stored.txt      what the archive holds of each pool file
//   {root}/.pending/             where a new archive is made
//   {root}/dlc.rpf.unreadable-*  an archive that gave no usable state, kept
//   {out}/.Quiverkit-restore[-n] a restore from the game on its way in
//   {out}/.Quiverkit-old[-n]     the staged pack on its way out of a restore

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pack/pack_files.hpp"
#include "util/files.hpp"
#include "util/game_layout.hpp"

namespace qvk::merge {

struct PackLayout {
    // The sources folder, and the state file's name there and in the archive.
    static constexpr std::string_view SOURCES = "_src";
    static constexpr std::string_view STATE_FILE = "_pack.json";
    static constexpr std::string_view POOL = "assets";
    static constexpr std::string_view INCOMING = ".incoming";
    static constexpr std::string_view REPLACED = ".replaced";
    static constexpr std::string_view JOURNAL = ".commit";
    static constexpr std::string_view STORED_RECORD = "_stored.txt";
    static constexpr std::string_view PENDING = ".pending";
    // The record's name before it became a text of lines; removed when met.
    static constexpr std::string_view OLD_STORED_RECORD = "_stored.json";
    // An archive that gives no usable state is kept beside itself as
    // "{archive}.unreadable-{yyyymmdd-hhmmss}[-n]".
    static constexpr std::string_view UNREADABLE_MARK = ".unreadable-";

    // The pack folder `root` (out_dir/SHARED_PACK_FOLDER for the staged pack).
    explicit PackLayout(std::filesystem::path pack_folder) : root(std::move(pack_folder)) {}
    // The staged pack in the output folder `out_dir`.
    static PackLayout in(const std::filesystem::path& out_dir) {
        return PackLayout(out_dir / std::string(pack_files::SHARED_PACK_FOLDER));
    }

    std::filesystem::path root;

    std::filesystem::path archive() const { return root / game::PACK_ARCHIVE; }
    std::filesystem::path sources() const { return root / SOURCES; }
    std::filesystem::path state_file() const { return sources() / STATE_FILE; }
    std::filesystem::path pool() const { return sources() / POOL; }
    std::filesystem::path incoming() const { return sources() / INCOMING; }
    std::filesystem::path replaced() const { return sources() / REPLACED; }
    std::filesystem::path journal() const { return sources() / JOURNAL; }
    std::filesystem::path stored_record() const { return sources() / STORED_RECORD; }
    std::filesystem::path old_stored_record() const { return sources() / OLD_STORED_RECORD; }
    std::filesystem::path pending() const { return root / PENDING; }
    // A message with each path through a pending folder named as the user
    // knows it, by the pack folder's: "{sep}.pending{sep}" becomes the first
    // separator alone.
    static std::string pending_unhidden(std::string_view message);

    // The path the user knows for `p` where it runs through one of the
    // pack's work entries: a path in the sources' incoming, replaced or
    // journal entries is the pack folder's own; a path in a restore's folder
    // is the same path in the staged pack. None where it runs through none.
    static std::optional<std::filesystem::path> work_path_unhidden(const std::filesystem::path& p);

    // Whether `name`, an entry of a pack folder, is one a shared pack folder
    // of this program holds: its archive, its sources and hidden work entries.
    static bool is_pack_entry(std::string_view name) {
        return name == game::PACK_ARCHIVE || name == SOURCES || name.starts_with('.');
    }

    // The hidden names a restore gives its folders beside the staged pack.
    static std::string restore_name() {
        return "." + std::string(pack_files::SHARED_PACK_FOLDER) + "-restore";
    }
    static std::string old_name() {
        return "." + std::string(pack_files::SHARED_PACK_FOLDER) + "-old";
    }
    // `name` is `base` or `base` followed by "-" and digits, as a restore
    // makes its folders' names when one is already held.
    static bool is_sibling_name(std::string_view name, std::string_view base);
    // Whether `name`, an entry of the output folder, is a restore's folder
    // on its way in or the staged pack's on its way out.
    static bool is_restore_sibling(std::string_view name) {
        return is_sibling_name(name, restore_name()) || is_sibling_name(name, old_name());
    }
};

}  // namespace qvk::merge
