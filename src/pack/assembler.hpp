#pragma once
// One weapon's stand-alone add-on pack: the two descriptors (content.xml,
// setup2.xml), the meta files, the assets under their new names and the
// text table for every game language, packed into dlc.rpf or laid out
// loose. The descriptor frames, the item templates and the language
// archives are shared with the persistent shared pack, which renders them
// from its own device, change set and entry list.

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/naming.hpp"
#include "analysis/scanner.hpp"
#include "archive/rpf.hpp"
#include "meta/metagen.hpp"
#include "pack/pack_files.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"

namespace qvk::assembler {

namespace fs = std::filesystem;

// The game's languages; each gets one archive "{lang}dlc.rpf" holding the
// same "global.gxt2".
inline constexpr std::array<std::string_view, 12> LANGS = {
    "american", "french",  "german", "italian", "spanish",  "portuguese",
    "polish",   "russian", "korean", "chinese", "japanese", "mexican",
};

// Where things lie inside a pack (relative paths, "/" separated).
inline constexpr std::string_view DATA_DIR = pack_files::DATA_DIR;
inline constexpr std::string_view AI_DIR = pack_files::AI_DIR;
inline constexpr std::string_view CDIMAGES_DIR = "x64/models/cdimages";
inline constexpr std::string_view LANG_DIR = "x64/data/lang";
inline constexpr std::string_view ASSET_ARCHIVE = "weapons.rpf";
inline constexpr std::string_view TEXT_TABLE = "global.gxt2";
// The asset archive as content.xml declares it ("%PLATFORM%" is the x64
// folder), with its file type; always persistent, always the last entry.
inline constexpr std::string_view ASSET_ARCHIVE_ENTRY = "%PLATFORM%/models/cdimages/weapons.rpf";
inline constexpr std::string_view ASSET_ARCHIVE_TYPE = "RPF_FILE";

inline constexpr std::string_view MANIFEST_TARGET = "GTA V Legacy (OPEN)";

// "{lang}dlc.rpf".
std::string language_archive_name(std::string_view lang);

// ---- descriptors ----

// One data file of content.xml. `path` is the file's place inside the pack
// ("common/data/ai/loadouts.meta"); the declared filename is
// "{device}:/{path}".
struct ContentEntry {
    std::string path;
    std::string file_type;
    bool persistent = false;

    bool operator==(const ContentEntry&) const = default;
};

// The seven-line <Item> of one data file (four blanks before its first
// line), without a line feed after its last line. Values go in unescaped.
std::string data_file_item(std::string_view filename, std::string_view file_type, bool persistent);
// The one-line <Item> of the change set's enable list (eight blanks).
std::string enable_item(std::string_view filename);

// The whole content.xml text (LF line ends, final LF): every entry declared
// disabled as a data file and enabled by the one change set, both lists in
// entry order. Values are inserted as given, without escaping.
std::string render_content_xml(std::string_view device, std::string_view changeset,
                               const std::vector<ContentEntry>& entries);
// The whole setup2.xml text (LF line ends, final LF): the device and the
// one change set in the start-up group. Nothing in it depends on the date.
std::string render_setup2_xml(std::string_view device, std::string_view changeset);

// ---- language archives ----

// A pack's tree held in memory until it is packed as its dlc.rpf: its
// text files, and its nested archives with the flat writers they are made
// from (written straight into dlc.rpf, never to files of their own).
class PackTree {
public:
    // A text file, its line ends made CR LF as in every text file a pack
    // holds. `path` as for rpf::RpfTree.
    void add_text(std::string_view path, std::string_view text);
    void add_file(std::string_view path, Bytes data) { tree_.add_file(path, std::move(data)); }
    // As rpf::RpfTree::add_file with a copy of stored bytes offered.
    void add_file(std::string_view path, Bytes data, rpf::StoredCopy copy) {
        tree_.add_file(path, std::move(data), std::move(copy));
    }
    void add_folder(std::string_view path) { tree_.add_folder(path); }
    // The asset archive ASSET_ARCHIVE in CDIMAGES_DIR.
    void add_assets(rpf::RpfWriter writer);
    // One flat archive "{lang}dlc.rpf" in LANG_DIR per entry of LANGS, each
    // holding `table` as "global.gxt2".
    void add_languages(ByteView table);
    // rpf::pack_tree_as_rpf of the tree.
    rpf::PackResult pack(const fs::path& out_path) const;
    // Lays the tree out in a new temporary folder named after `prefix`,
    // which stays, for a look at a build that failed; never raises.
    void leave_behind(const char* prefix) const noexcept;

private:
    void add_archive(std::string path, rpf::RpfWriter writer);
    rpf::RpfTree tree_;
    std::deque<rpf::RpfWriter> writers_;  // a deque: growing keeps their addresses
};

// ---- the stand-alone pack ----

// (source file name in the input folder, file name inside the pack).
using Rename = std::pair<std::string, std::string>;
using Renames = std::vector<Rename>;

struct BuildResult {
    fs::path root;        // the pack folder
    Renames assets;       // pairs actually copied, in copy order
    json::Json manifest;  // as written to manifest.json
    bool packed = false;
    std::optional<fs::path> dlc_rpf;  // none for a loose build

    // {"root", "assets" (list of [source, packed]), "manifest", "packed",
    // "dlc_rpf" (null when loose)}, in this order.
    json::Json to_json() const;
};

class DlcAssembler {
public:
    // Copies what it is given; never fails.
    DlcAssembler(scanner::ScanResult scan, naming::NamePlan plan, metagen::Metas meta_files,
                 metagen::Labels gxt_labels, fs::path input_folder);

    // content.xml of this pack: the plan's device and change set, the nine
    // meta files and weapons.rpf.
    std::string content_xml() const;
    std::string setup2_xml() const;
    // The ten content entries, in declaration order.
    std::vector<ContentEntry> content_entries() const;

    // Every scanned asset file with the name it ships under. Pure.
    Renames asset_renames() const;

    // Builds the pack afresh in out_root/{slug} (out_root is created when
    // missing). An existing out_root/{slug} is replaced only when it is
    // empty or holds a pack of ours (a manifest.json of this layout, or a
    // dlc.rpf with this pack's setup2.xml); another folder is refused with
    // InvalidDataError naming it, as are two inputs whose shipped names
    // differ only in letter case, before anything is written. The new pack
    // is made whole beside the old one, then renamed in, and the old one
    // deleted only after: a failure leaves the old pack as it was.
    BuildResult build(const fs::path& out_root, bool pack_rpf = true) const;

    // What the pack is made of, fixed at construction.
    const scanner::ScanResult& scan() const { return scan_; }
    const naming::NamePlan& plan() const { return plan_; }
    const metagen::Metas& meta() const { return meta_; }
    const metagen::Labels& labels() const { return labels_; }
    const fs::path& input() const { return input_; }
    // "weapon_{suffix}.meta".
    const std::string& weapon_meta_name() const { return weapon_meta_name_; }

private:
    scanner::ScanResult scan_;
    naming::NamePlan plan_;
    metagen::Metas meta_;
    metagen::Labels labels_;
    fs::path input_;
    std::string weapon_meta_name_;

    std::string checked_slug() const;
    void check_pack_folder(const fs::path& root) const;
    // The descriptors and the nine meta files in `content`, unflushed.
    // Hands each text file of the pack (path inside it, text) to `put`.
    void write_texts(const std::function<void(const std::string&, const std::string&)>& put) const;
    // Each returns the renames actually copied.
    Renames build_packed(const fs::path& staged, const Renames& renames, rpf::PackResult& pr) const;
    Renames build_loose(const fs::path& staged, const Renames& renames) const;
    json::Json manifest_of(const std::string& slug, bool packed, const Renames& copied,
                           const rpf::PackResult& pr) const;
};

// Refuses, with InvalidDataError, a rename whose source or packed name is
// not a plain file name, and two inputs whose packed names differ only in
// letter case: the game's file system would keep one in the other's place.
// Every road that ships assets calls it before anything is written.
void check_shipped_names(const Renames& renames);

namespace detail {

// Renames one file name: the core (before the first "+" of the part before
// the last ".") is replaced by new_stem when it equals old_stem ignoring
// case; the "+..." marker and the extension stay as they were.
std::string rename_file(std::string_view filename, std::string_view old_stem,
                        std::string_view new_stem);

// The renames of `scan`'s groups under `model_map` (looked up through
// naming::model_key); a hi-lod group follows its parent's new name.
Renames asset_renames(const scanner::ScanResult& scan,
                      const OrderedMap<std::string, std::string>& model_map);

// The finished pack folder `staged` takes the place of `root` (which may be
// missing). The old pack is moved aside to a hidden sibling first and
// deleted only once the new one is in place; when the move in fails the old
// pack is moved back and FileSystemError raised.
void swap_into_place(const fs::path& staged, const fs::path& root);

// The plan's slug, lower-cased, keeping only a-z, 0-9 and "_".
std::string sanitised_slug(std::string_view slug);

}  // namespace detail

}  // namespace qvk::assembler
