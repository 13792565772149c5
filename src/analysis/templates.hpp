#pragma once
// The template library: the game's own weapon and component definitions,
// read from its vanilla meta files, so that an add-on can be rebuilt from
// the name of the weapon a replace mod stands in for. It is built once and
// written out as JSON files, one per weapon plus "_index.json"; builds read
// only those files.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/ordered_map.hpp"
#include "util/xml.hpp"

namespace qvk::templates {

namespace fs = std::filesystem;

// One vanilla weapon component block.
struct ComponentTemplate {
    std::string name;
    std::string ctype;                 // the block's type attribute
    std::optional<std::string> model;  // none when the block names no model
    std::string raw_xml;               // the whole block, its tail included
};

// One component listed under an attach point of a weapon.
struct ComponentEntry {
    std::optional<std::string> name;
    bool is_default = false;  // "default" in the JSON files

    bool operator==(const ComponentEntry&) const = default;
};

// One vanilla weapon definition.
struct WeaponTemplate {
    std::string name;
    std::optional<std::string> model;
    std::optional<std::string> slot;
    std::optional<std::string> audio;
    std::optional<std::string> ammo_ref;
    std::optional<std::string> wheel_slot;
    std::optional<std::string> group;
    std::optional<std::string> human_name_hash;
    std::optional<std::string> reticule_style;
    std::optional<std::string> pickup;
    std::optional<std::string> mp_pickup;
    std::optional<std::string> fire_type;
    // Attach bone to its component entries, bones in document order.
    OrderedMap<std::string, std::vector<ComponentEntry>> attach;
    std::vector<std::optional<std::string>> components;
    // Animation-set key (none for a set without one) to the weapon's entry.
    OrderedMap<std::optional<std::string>, std::string> animations;
    std::string raw_xml;

    // Every entry's name, bone by bone; repeats and nones kept.
    std::vector<std::optional<std::string>> component_names() const;
};

// The component info types taken from "weaponcomponents.meta", in the order
// they are loaded (a name found under two types keeps the later type).
inline constexpr std::array<std::string_view, 8> COMPONENT_TYPES = {
    "CWeaponComponentClipInfo",
    "CWeaponComponentScopeInfo",
    "CWeaponComponentSuppressorInfo",
    "CWeaponComponentFlashLightInfo",
    "CWeaponComponentInfo",
    "CWeaponComponentVariantModelInfo",
    "CWeaponComponentProgrammableTargetingInfo",
    "CWeaponComponentGroupInfo",
};

class TemplateLibrary {
public:
    // Weapon hash name to its definition, in the order of "weapons.meta".
    OrderedMap<std::string, WeaponTemplate> weapons;
    // Component name to its block.
    OrderedMap<std::string, ComponentTemplate> components;
    // Lower-cased model name to its texture dictionary name.
    OrderedMap<std::string, std::string> archetypes;

    // Loads archetypes, components, weapons, then the animation sets when
    // `animations` is given and something exists there. Missing files raise
    // NotFoundError, malformed XML XmlSyntaxError naming the file.
    static TemplateLibrary from_metas(const fs::path& weapons, const fs::path& components,
                                      const fs::path& archetypes,
                                      const std::optional<fs::path>& animations = std::nullopt);

    // Writes "{weapon}.json" per weapon and "_index.json" last into `out_dir`
    // (created when missing) and returns the index. A weapon whose
    // "{name}.json" is not a plain file name, or would be the index, and two
    // names that differ only in letter case raise InvalidDataError.
    json::Json save(const fs::path& out_dir) const;
};

namespace detail {

// Loaders, each from its file parsed whole (so that a malformed file
// touches no table).
void load_weapons(TemplateLibrary& lib, const xml::Document& doc);
void load_components(TemplateLibrary& lib, const xml::Document& doc);
void load_archetypes(TemplateLibrary& lib, const xml::Document& doc);
void load_animations(TemplateLibrary& lib, const xml::Document& doc);

// The stripped text of the item's child `tag`; none when the child is
// missing or has no text.
std::optional<std::string> g(const xml::Document& doc, xml::Document::Index item,
                             std::string_view tag);
// The `ref` attribute, as written, of the item's child `tag`; none when the
// child or the attribute is missing.
std::optional<std::string> gref(const xml::Document& doc, xml::Document::Index item,
                                std::string_view tag);

// The element serialised back to XML text, followed by its tail.
std::string raw_of(const xml::Element& el);
std::string raw_of(const xml::Document& doc, xml::Document::Index el);
// The `Item` elements under `root` (itself included) whose type attribute
// equals `type_attr`, in document order.
std::vector<const xml::Element*> iter_type_items(const xml::Element& root,
                                                 std::string_view type_attr);
std::vector<xml::Document::Index> iter_type_items(const xml::Document& doc,
                                                  xml::Document::Index root,
                                                  std::string_view type_attr);
// A whole file as UTF-8 text: leading byte-order mark dropped, CR LF and
// lone CR turned into LF; undecodable bytes raise InvalidDataError.
std::string read(const fs::path& path);

// text::to_lower and text::strip, with the same results; the names in the
// game's files are ASCII nearly always, and such a name needs neither a trip
// through ICU nor a decoded look at its ends.
std::string lower_case(std::string_view s);
std::string stripped(std::string_view s);

}  // namespace detail

}  // namespace qvk::templates
