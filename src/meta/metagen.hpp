#pragma once
// Rendering of the nine DLC meta files and the four text labels of one
// add-on weapon: the base weapon's vanilla blocks are cloned, renamed into
// the add-on's namespace, and only the components that an input asset backs
// are kept and priced.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/naming.hpp"
#include "analysis/scanner.hpp"
#include "archive/gxt.hpp"
#include "util/json.hpp"
#include "util/ordered_map.hpp"
#include "util/xml.hpp"

namespace qvk::metagen {

// Every rendered file starts with the declaration and one empty line.
inline constexpr std::string_view XML_DECL = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n";

// Meta file name to its full text, in rendering order ("weapon.meta" first).
using Metas = OrderedMap<std::string, std::string>;
// Text-label name to display text.
using Labels = gxt::Labels;

// What a template component is to the add-on. Only the first four are ever
// kept; it compares with its name ("clip", ...) as records are read.
class ComponentRole {
public:
    enum Kind : std::uint8_t { clip, suppressor, flashlight, scope, variant, other };
    constexpr ComponentRole(Kind kind = other) : kind_(kind) {}
    // From its name, as records are written out; another name raises
    // InvalidDataError.
    ComponentRole(const char* name);
    constexpr Kind kind() const { return kind_; }
    // "clip", "suppressor", "flashlight", "scope", "variant" or "other".
    std::string_view name() const;
    // Backed by an attachment asset (through ATTACHMENT_KEYWORDS).
    constexpr bool is_attachment() const {
        return kind_ == suppressor || kind_ == flashlight || kind_ == scope;
    }

    friend constexpr bool operator==(ComponentRole, ComponentRole) = default;
    friend bool operator==(ComponentRole r, std::string_view n) { return r.name() == n; }
    friend std::ostream& operator<<(std::ostream& out, ComponentRole r);

private:
    Kind kind_;
};

// One template component kept for the add-on.
struct EffComponent {
    std::string tpl_name;                   // vanilla name, as the template lists it
    std::string new_name;                   // its name in the add-on's namespace
    std::string ctype;                      // component info type
    ComponentRole role;                     // clip, suppressor, flashlight or scope
    std::optional<std::string> input_stem;  // asset group that backs it
    std::optional<std::string> new_model;   // the add-on's model name of that asset, if minted
    bool is_default = false;                // carried from the start
    std::string bone;                       // attach bone the template lists it under
    std::string raw_xml;                    // the vanilla component block

    bool operator==(const EffComponent&) const = default;
};

// The shop price of a component the caller gives none: the magazine the
// weapon comes with sells for a token price.
inline constexpr std::int64_t DEFAULT_CLIP_PRICE = 1;
inline constexpr std::int64_t OTHER_CLIP_PRICE = 400;
inline constexpr std::int64_t ATTACHMENT_PRICE = 500;

struct GeneratorOptions {
    std::int64_t price = 5000;
    std::int64_t ammo_cost = 100;
    std::string weapon_name = "Custom Weapon";
    std::string weapon_desc = "An add-on weapon.";
    // Input asset stem to price: an integer, a fractional number (cut toward
    // zero) or a whole number written as text. Stems are compared
    // case-insensitively.
    OrderedMap<std::string, json::Json> component_prices;
};

class MetaGenerator {
public:
    // Runs the whole matching; `components` is final afterwards. Raises
    // MissingKeyError for a record that lacks a key it needs and
    // InvalidDataError for a price or magazine number that is no whole number.
    MetaGenerator(json::Json tpl, scanner::ScanResult scan, naming::NamePlan plan,
                  GeneratorOptions options = {});

    // What it was made from, fixed at construction.
    const json::Json& tpl() const { return tpl_; }
    const scanner::ScanResult& scan() const { return scan_; }
    const naming::NamePlan& plan() const { return plan_; }
    std::int64_t price() const { return price_; }
    std::int64_t ammo_cost() const { return ammo_cost_; }
    const std::string& weapon_name() const { return weapon_name_; }
    const std::string& weapon_desc() const { return weapon_desc_; }
    // Lower-cased input asset stem to price.
    const OrderedMap<std::string, std::int64_t>& component_prices() const {
        return component_prices_;
    }
    // What the matching works from and what it keeps.
    const json::Json& winfo() const { return winfo_; }
    const std::optional<std::string>& main_stem() const { return main_stem_; }
    // Magazine number to the stem of its asset group.
    const OrderedMap<std::int64_t, std::string>& mags() const { return mags_; }
    const std::vector<std::string>& attachments() const { return attachments_; }
    const std::vector<EffComponent>& components() const { return components_; }

    // The kept components in template attach order (called by the constructor).
    std::vector<EffComponent> match_components() const;
    // The component kept for one attach entry, or none; `next_mag` is the
    // cursor into the ascending magazine numbers.
    std::optional<EffComponent> match_entry(const std::string& bone, const json::Json& entry,
                                            const json::Json*& comps,
                                            const std::vector<std::int64_t>& mag_order,
                                            std::size_t& next_mag) const;
    // Shop price of one kept component.
    std::int64_t component_cost(const EffComponent& e) const;
    // The add-on's name of the main model, or the main stem when none was minted.
    std::string new_main_model() const;

    std::string weapon_meta() const;
    std::string weaponcomponents_meta() const;
    std::string weaponarchetypes_meta() const;
    std::string shop_weapon_meta() const;
    std::string contentunlocks_meta() const;
    std::string weaponanimations_meta() const;
    std::string loadouts_meta() const;
    std::string pedpersonality_meta() const;
    std::string dlctext_meta() const;

    Labels gxt_labels() const;
    Metas generate_all() const;

private:
    // Renders hand-made weapon blocks and component lists in the tests.
    friend struct MetaGeneratorTestAccess;

    json::Json tpl_;
    scanner::ScanResult scan_;
    naming::NamePlan plan_;
    std::int64_t price_;
    std::int64_t ammo_cost_;
    std::string weapon_name_;
    std::string weapon_desc_;
    OrderedMap<std::string, std::int64_t> component_prices_;
    json::Json winfo_;
    std::optional<std::string> main_stem_;
    OrderedMap<std::int64_t, std::string> mags_;
    std::vector<std::string> attachments_;
    std::vector<EffComponent> components_;
};

// Problem lines for every kept component that one of the three files that
// must name it does not name; empty when all is in place.
std::vector<std::string> verify_component_metas(const Metas& metas,
                                                const std::vector<EffComponent>& components);

namespace detail {

ComponentRole role_of_component(std::string_view name, std::string_view ctype);
// The first stem that carries one of the role's keywords, or none.
std::optional<std::string> input_attachment_for(ComponentRole role,
                                                const std::vector<std::string>& attachments);
// Sets the text of the first direct child `tag`, when there is one.
void set_text(xml::Element& el, std::string_view tag, const std::string& value);
// Replaces the value of the first key="..." in an animation entry.
std::string rekey_animation_entry(std::string_view entry, std::string_view new_key);

}  // namespace detail

}  // namespace qvk::metagen
