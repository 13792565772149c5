#pragma once
// What every pack holds, in one place for the stand-alone pack and the
// shared pack: the nine meta files with their folder, content.xml file type
// and persistent flag, the folders and the language archives, the two
// descriptors (content.xml, setup2.xml), the tree a pack is packed from,
// the names its assets ship under, the pack folders' names (the shared
// pack's, which a stand-alone pack must not take), the archive self-check
// and the pack steps' messages in the user's words.

#include <array>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/naming.hpp"
#include "analysis/scanner.hpp"
#include "archive/rpf.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/logger.hpp"
#include "util/ordered_map.hpp"

namespace qvk::pack_files {

namespace fs = std::filesystem;

// The shared pack's folder in the output folder, its pack name, and its
// dlcpacks folder name once installed.
inline constexpr std::string_view SHARED_PACK_FOLDER = "Quiverkit";

// A standalone pack's folder name (in the output folder and in the game's
// dlcpacks) for the plan's slug: lower-cased, keeping only a-z, 0-9 and "_".
// Empty when nothing is left.
std::string pack_folder_name(std::string_view slug);

// The game's languages; each gets one archive "{lang}dlc.rpf" holding the
// same "global.gxt2".
inline constexpr std::array<std::string_view, 12> LANGS = {
    "american", "french",  "german", "italian", "spanish",  "portuguese",
    "polish",   "russian", "korean", "chinese", "japanese", "mexican",
};

// Where things lie inside a pack (relative paths, "/" separated).
inline constexpr std::string_view DATA_DIR = "common/data";
inline constexpr std::string_view AI_DIR = "common/data/ai";
inline constexpr std::string_view CDIMAGES_DIR = "x64/models/cdimages";
inline constexpr std::string_view LANG_DIR = "x64/data/lang";
inline constexpr std::string_view ASSET_ARCHIVE = "weapons.rpf";
inline constexpr std::string_view TEXT_TABLE = "global.gxt2";
// The asset archive as content.xml declares it ("%PLATFORM%" is the x64
// folder), with its file type; always persistent, always the last entry.
inline constexpr std::string_view ASSET_ARCHIVE_ENTRY = "%PLATFORM%/models/cdimages/weapons.rpf";
inline constexpr std::string_view ASSET_ARCHIVE_TYPE = "RPF_FILE";

// "{lang}dlc.rpf".
std::string language_archive_name(std::string_view lang);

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

// ---- the tree and its language archives ----

// A pack's tree held in memory until it is packed as its dlc.rpf: its
// text files, and its nested archives with the flat writers they are made
// from (written straight into dlc.rpf, never to files of their own).
class PackTree {
public:
    // A text file, its line ends made CR LF as in every text file a pack
    // holds. `path` as for rpf::RpfTree.
    void add_text(std::string_view path, std::string_view text);
    void add_file(std::string_view path, Bytes data) { tree_.add_file(path, std::move(data)); }
    // As rpf::RpfTree::add_deflated.
    void add_deflated(std::string_view path, Bytes stream, std::uint64_t size) {
        tree_.add_deflated(path, std::move(stream), size);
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

// ---- the assets' shipped names ----

// (source file name in the input folder, file name inside the pack).
using Rename = std::pair<std::string, std::string>;
using Renames = std::vector<Rename>;

// Every scanned asset file of `scan` with the name it ships under in a pack
// of `plan`. Pure.
Renames asset_renames(const scanner::ScanResult& scan, const naming::NamePlan& plan);

// Refuses, with InvalidDataError, a rename whose source or packed name is
// not a plain file name, and two inputs whose packed names differ only in
// letter case: the game's file system would keep one in the other's place.
// Every road that ships assets calls it before anything is written.
void check_shipped_names(const Renames& renames);

// ---- a pack step's messages in the user's words ----

// `message` with a shipped asset named by the user's input file in
// `input_folder` instead of the name it ships under, and the files the step
// works on by the names they end up with instead of the hidden work names
// they have until they are put in place (`incoming`, when not empty, is the
// shared pack's folder of added files waiting for their commit).
std::string in_user_words(const std::string& message, const Renames& renames,
                          const fs::path& input_folder, const fs::path& incoming);

namespace detail {

// Raises `e`'s own kind (the first of Kinds it is) with the message `words`
// (and the facts `facts`).
template <class... Kinds>
void rethrow_as(const Error& e, const std::string& words, const ErrorFacts& facts) {
    (
        [&] {
            if (dynamic_cast<const Kinds*>(&e) != nullptr) throw Kinds(words, facts);
        }(),
        ...);
}
template <class... Kinds>
void rethrow_as(const Error& e, const std::string& words) {
    rethrow_as<Kinds...>(e, words, e.facts());
}

}  // namespace detail

// Runs a step of the pack with its errors in the user's words, each of its
// own kind.
template <class Step>
auto in_user_words(const Step& step, const Renames& renames, const fs::path& input_folder,
                   const fs::path& incoming = {}) -> decltype(step()) {
    try {
        return step();
    } catch (const Error& e) {
        const std::string words = in_user_words(e.what(), renames, input_folder, incoming);
        if (words == e.what()) throw;
        detail::rethrow_as<InvalidDataError, NotFoundError, DecompressionError, FileSystemError,
                           EncodingError, TruncatedDataError, XmlSyntaxError, JsonSyntaxError,
                           MissingKeyError, RuntimeError>(e, words);
        throw;
    }
}

// ---- the self-check of a packed pack ----

// The file of `input_folder` that the asset a self-check problem names
// ("weapons.rpf/{shipped name}: ...") was shipped from under `renames`;
// none for a problem of another file.
std::optional<fs::path> problem_source(const std::string& problem, const Renames& renames,
                                       const fs::path& input_folder);

// The second line of a failed self-check's error: the replace folder's
// files its problems came from, and what to do about them; empty when no
// problem came from there.
std::string damaged_inputs_advice(const std::vector<std::string>& problems, const Renames& renames,
                                  const fs::path& input_folder);

// Runs the archive self-check `check` (a callable giving the problem
// lines) and logs what it found (the announcing line, and the problems when
// there are any, each naming the replace folder's file it came from);
// returns the problems.
template <class Check>
std::vector<std::string> self_check(const Check& check, const Logger& log, const Renames& renames,
                                    const fs::path& input_folder) {
    log("Self-checking RPF resources\u2026");
    std::vector<std::string> problems = check();
    if (!problems.empty()) {
        log("[!] Check FAILED \u2014 " + std::to_string(problems.size()) + " problem resources:");
        for (const auto& p : problems) {
            const std::optional<fs::path> source = problem_source(p, renames, input_folder);
            log("    \u2717 " + p +
                (source ? " \u2014 from the replace folder's file " + files::path_text(*source)
                        : std::string()));
        }
    }
    return problems;
}

// self_check of every resource of the archive `dlc_rpf`.
std::vector<std::string> self_check(const fs::path& dlc_rpf, const Logger& log,
                                    const Renames& renames, const fs::path& input_folder);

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

}  // namespace detail

}  // namespace qvk::pack_files
