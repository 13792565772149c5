#pragma once
// Classification of a replace folder into asset groups, and resolution of
// the base weapon whose template the add-on is built from. Everything here
// works from file names alone: no resource file is ever opened.

#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/ordered_map.hpp"

namespace qvk::scanner {

namespace fs = std::filesystem;

// File-name prefix to weapon class, tested in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 10> CLASS_PREFIX{{
    {"w_pi_", "pistol"},
    {"w_sb_", "smg"},
    {"w_ar_", "rifle"},
    {"w_mg_", "mg"},
    {"w_sg_", "shotgun"},
    {"w_sr_", "sniper"},
    {"w_lr_", "launcher"},
    {"w_me_", "melee"},
    {"w_ex_", "thrown"},
    {"w_at_", "attachment"},
}};

// Weapon class to the canonical weapon whose template stands in when no
// template matches the model; melee, thrown and attachment have none.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> CLASS_BASE_WEAPON{{
    {"pistol", "WEAPON_PISTOL"},
    {"smg", "WEAPON_SMG"},
    {"rifle", "WEAPON_ASSAULTRIFLE"},
    {"mg", "WEAPON_MG"},
    {"shotgun", "WEAPON_PUMPSHOTGUN"},
    {"sniper", "WEAPON_SNIPERRIFLE"},
    {"launcher", "WEAPON_RPG"},
}};

// Resource suffixes, lower case; a file's suffix is lower-cased first.
inline constexpr std::array<std::string_view, 4> RESOURCE_EXT{".ydr", ".ydd", ".ytd", ".yft"};

// What an asset group is to the add-on: the main model, a hi-lod model, an
// attachment, or a magazine that carries the digits of its number as
// written. It compares with its text ("main", "mag01", ...).
class AssetRole {
public:
    enum Kind : std::uint8_t { main, hi, attachment, magazine };
    // "main", "hi" or "attachment"; a magazine needs its digits.
    AssetRole(Kind kind = main);
    // From its text: "main", "hi", "attachment", or "mag" and one or more
    // Unicode decimal digits; other text raises InvalidDataError.
    AssetRole(std::string_view text);
    AssetRole(const char* text) : AssetRole(std::string_view(text)) {}
    AssetRole(const std::string& text) : AssetRole(std::string_view(text)) {}
    // A magazine whose number is written with `digits` (one or more Unicode
    // decimal digits, not checked here).
    static AssetRole magazine_with(std::string_view digits);

    Kind kind() const { return kind_; }
    bool is_magazine() const { return kind_ == magazine; }
    // Attachments and magazines are components; "main" and "hi" are not.
    bool is_component() const { return kind_ == attachment || kind_ == magazine; }
    // "main", "hi", "attachment", or "mag" and the digits.
    const std::string& text() const { return text_; }
    // The magazine's digits as written ("01" of mag01); empty for the others.
    std::string_view digits() const;
    // The magazine's number, the digits read as a decimal number (mag1 and
    // mag01 are both 1). A number beyond 64 bits raises InvalidDataError
    // naming the role; so does a role that is no magazine.
    std::int64_t magazine_number() const;

    friend bool operator==(const AssetRole& a, const AssetRole& b) { return a.text_ == b.text_; }
    friend bool operator==(const AssetRole& r, std::string_view text) { return r.text_ == text; }
    friend bool operator==(const AssetRole& r, const char* text) { return r.text_ == text; }
    friend bool operator==(const AssetRole& r, const std::string& text) { return r.text_ == text; }
    friend std::ostream& operator<<(std::ostream& out, const AssetRole& r);

private:
    AssetRole(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

struct AssetGroup {
    std::string stem;
    AssetRole role;
    std::vector<std::string> files;
    bool is_component = false;
};

struct ScanResult {
    std::string folder;
    std::optional<std::string> main_model;
    std::optional<std::string> weapon_class;
    std::optional<std::string> base_weapon;
    bool template_found = false;
    std::optional<std::string> template_source;  // "exact", "class_fallback", "none"
    std::vector<AssetGroup> groups;
    std::vector<std::string> components;
    std::vector<std::string> warnings;
};

class InputScanner {
public:
    // Reads "_index.json" in `templates_dir` at once. A missing file raises
    // NotFoundError, an unreadable one FileSystemError, invalid UTF-8
    // InvalidDataError, malformed JSON JsonSyntaxError; an index that is no
    // object, an entry that is no object or a set "model" that is no text
    // raises InvalidDataError. Entries whose key is no plain file name are
    // passed over.
    explicit InputScanner(const fs::path& templates_dir);

    // Classifies the resource files directly in `folder` (".ydr", ".ydd",
    // ".ytd", ".yft", any letter case; links followed; no descent) by name
    // alone, no file is opened, and resolves the base weapon: exactly by
    // the main model, else by its class's canonical weapon when the index
    // holds it. Returns a new result each call and changes nothing on disk
    // or in the scanner. A folder without a main model, or whose base
    // weapon cannot be resolved, is no error: `warnings` says so (at most
    // one line) and `template_found` is false. Raises NotFoundError for an
    // empty path or a folder that does not exist, FileSystemError for a
    // path that is no folder, a folder that cannot be listed or an entry
    // whose status cannot be read (vanished entries and dangling links are
    // skipped), EncodingError for a resource file name that is no UTF-8.
    ScanResult scan(const fs::path& folder) const;

    const fs::path& templates_dir() const { return templates_dir_; }
    // The index as read.
    const json::Json& index() const { return index_; }
    // Lower-cased model name to the weapon whose template it is.
    const OrderedMap<std::string, std::string>& model_to_weapon() const { return model_to_weapon_; }

private:
    fs::path templates_dir_;
    json::Json index_;
    OrderedMap<std::string, std::string> model_to_weapon_;
};

// Whether the group holds a model file (".ydr", ".yft" or ".ydd", any
// letter case), not only textures.
bool has_model_file(const AssetGroup& group);

// One priceable component group of a replace folder, for the page.
struct ComponentGroup {
    std::string stem;
    std::string role;
    std::string label;
};
// Empty when `folder` is not a folder.
std::vector<ComponentGroup> list_component_groups(const fs::path& folder);

namespace detail {

// One kept resource file of a folder listing.
struct ResourceFile {
    std::string name;  // as listed
    std::string stem;  // the name without its suffix
};

// The folder's regular files with a resource suffix, sorted by lower-cased
// name (stable). The caller has checked that `folder` is a folder.
std::vector<ResourceFile> resource_listing(const fs::path& folder);

// Group key of a file stem: lower-cased, "+hi" removed, then every "+".
std::string normalize_key(std::string_view raw);

// (role, is_component) of a group key.
std::pair<AssetRole, bool> role_of(std::string_view key);

// Weapon class of a lower-case stem by its prefix, or none.
std::optional<std::string> class_of(std::string_view stem);

// The short label shown beside a component's price field.
std::string component_label(std::string_view stem, std::string_view role);

}  // namespace detail

}  // namespace qvk::scanner
