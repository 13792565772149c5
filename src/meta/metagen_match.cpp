// Which template components the add-on keeps, what backs them and what they
// cost in the weapon shop.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <utility>

#include "meta/metagen.hpp"
#include "meta/metagen_record.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace qvk::metagen {

namespace {

// A plain substring test; an empty needle matches any haystack, because find of an empty view
// returns 0.
bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// A user's component price, as the caller handed it over.
std::int64_t price_value(const json::Json& v, const std::string& stem) {
    // Accepts five JSON kinds. Unsigned and signed integers pass through, and floats are cut
    // toward zero (1499.99 gives 1499, -3.7 gives -3). Booleans give 1 or 0, and strings must
    // parse as a whole number. Null, arrays and objects fall to the final throw, and every error
    // names the stem.
    const std::string what = "component price for '" + stem + "'";
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // Unsigned values above INT64_MAX are refused rather than wrapped: 9223372036854775808
        // throws.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw InvalidDataError(what + ": out of the 64-bit range");
        return static_cast<std::int64_t>(u);
    }
    // Negative prices are returned as they are; nothing here checks the sign.
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double t = std::trunc(v.get<double>());
        // 2^63 is exact as a double; anything at or beyond it cannot be held.
        if (!std::isfinite(t) || t < -9223372036854775808.0 || t >= 9223372036854775808.0)
            throw InvalidDataError(what + ": out of the 64-bit range");
        // The range check above keeps this cast defined.
        return static_cast<std::int64_t>(t);
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        try {
            // The error from the parser is rethrown with the price's stem in front, so the user
            // sees which entry failed.
            return text::parse_whole_number(v.get_ref<const std::string&>());
        } catch (const InvalidDataError& e) {
            throw InvalidDataError(what + ": " + e.what());
        }
    }
    throw InvalidDataError(what + ": not a whole number");
}

// One row of keywords per attachment role. Only the first `count` entries of `words` are tested,
// and the words are lower-case because stems are lowered before matching.
struct RoleKeywords {
    ComponentRole role;
    std::array<std::string_view, 2> words;
    std::size_t count;
};

// Clip, variant and other have no row, so input_attachment_for returns nothing for them. The
// suppressor row's empty second word is never tested because its count is 1; an empty word would
// match every stem.
constexpr std::array<RoleKeywords, 3> ATTACHMENT_KEYWORDS = {{
    {ComponentRole::suppressor, {"supp", ""}, 1},
    {ComponentRole::flashlight, {"flsh", "flash"}, 2},
    {ComponentRole::scope, {"scope", "scop"}, 2},
}};

// A weapon must start with a clip: when no kept clip is the default, the
// first one becomes it.
void apply_default_clip(std::vector<EffComponent>& kept) {
    // An existing default clip wins and nothing changes. Otherwise the first clip in kept order
    // becomes the default: attach points in order, then entries within each. With no clips,
    // nothing is set.
    EffComponent* first_clip = nullptr;
    for (auto& c : kept) {
        if (c.role != ComponentRole::clip) continue;
        if (c.is_default) return;
        if (first_clip == nullptr) first_clip = &c;
    }
    if (first_clip != nullptr) first_clip->is_default = true;
}

}  // namespace

// Kind other, and any value outside the listed cases, falls through to "other".
std::string_view ComponentRole::name() const {
    switch (kind_) {
        case clip: return "clip";
        case suppressor: return "suppressor";
        case flashlight: return "flashlight";
        case scope: return "scope";
        case variant: return "variant";
        case other: break;
    }
    return "other";
}

// Looks the kind up through name(), so the match is exact and case-sensitive: "clip" works, while
// "Clip" throws.
ComponentRole::ComponentRole(const char* name) {
    for (Kind k : {clip, suppressor, flashlight, scope, variant, other}) {
        if (ComponentRole(k).name() == name) {
            kind_ = k;
            return;
        }
    }
    throw InvalidDataError("no component role is called '" + std::string(name) + "'");
}

std::ostream& operator<<(std::ostream& out, ComponentRole r) { return out << r.name(); }

namespace detail {

// Tests run in a fixed order and the first hit wins. The name is upper-cased and searched for
// substrings, while ctype must match exactly. For example, "COMPONENT_X_CLIP_SCOPE" is a clip, and
// a name with no keyword and an unknown ctype is other.
ComponentRole role_of_component(std::string_view name, std::string_view ctype) {
    const std::string up = text::to_upper(name);
    if (contains(up, "CLIP") || ctype == "CWeaponComponentClipInfo") return ComponentRole::clip;
    if (contains(up, "SUPP") || ctype == "CWeaponComponentSuppressorInfo")
        return ComponentRole::suppressor;
    if (contains(up, "FLSH") || contains(up, "FLASH") || ctype == "CWeaponComponentFlashLightInfo")
        return ComponentRole::flashlight;
    if (contains(up, "SCOPE") || contains(up, "SCOP") || ctype == "CWeaponComponentScopeInfo")
        return ComponentRole::scope;
    if (contains(up, "VARMOD") || contains(up, "LUXE") ||
        ctype == "CWeaponComponentVariantModelInfo")
        return ComponentRole::variant;
    return ComponentRole::other;
}

// Returns the first stem, in scan order, whose lower-cased text holds one of the role's words. A
// stem is not used up, so two scope components both get the same stem.
std::optional<std::string> input_attachment_for(ComponentRole role,
                                                const std::vector<std::string>& attachments) {
    const RoleKeywords* kw = nullptr;
    for (const auto& k : ATTACHMENT_KEYWORDS)
        if (k.role == role) kw = &k;
    if (kw == nullptr) return std::nullopt;
    for (const auto& stem : attachments) {
        const std::string low = text::to_lower(stem);
        for (std::size_t i = 0; i < kw->count; ++i)
            if (contains(low, kw->words[i])) return stem;
    }
    return std::nullopt;
}

}  // namespace detail

MetaGenerator::MetaGenerator(json::Json tpl, scanner::ScanResult scan, naming::NamePlan plan,
                             GeneratorOptions options)
    : tpl_(std::move(tpl)),
      scan_(std::move(scan)),
      plan_(std::move(plan)),
      price_(options.price),
      ammo_cost_(options.ammo_cost),
      weapon_name_(std::move(options.weapon_name)),
      weapon_desc_(std::move(options.weapon_desc)) {
    // Prices are converted before any matching, so a bad price throws during construction. Keys
    // are lower-cased so that component_cost matches stems without regard to case.
    for (const auto& [stem, value] : options.component_prices)
        component_prices_.set(text::to_lower(stem), price_value(value, stem));

    // A template without "weapon" raises here, before any component is looked at.
    winfo_ = record::member(tpl_, "weapon", "template record");
    main_stem_ = scan_.main_model;

    // Magazines are keyed by their number, attachments are kept in scan order, and groups of any
    // other kind are ignored.
    for (const auto& g : scan_.groups) {
        if (g.role.is_magazine())
            mags_.set(g.role.magazine_number(), g.stem);
        else if (g.role.kind() == scanner::AssetRole::attachment)
            attachments_.push_back(g.stem);
    }

    // Must come last in the constructor, because matching reads tpl_, winfo_, plan_, mags_ and
    // attachments_.
    components_ = match_components();
}

std::vector<EffComponent> MetaGenerator::match_components() const {
    std::vector<std::int64_t> mag_order;
    for (const auto& kv : mags_) mag_order.push_back(kv.first);
    // Sorting makes clips take magazines by ascending number whatever the map's order. With
    // magazines 3, 1 and 2, the first clip found gets 1, the next gets 2, and so on.
    std::sort(mag_order.begin(), mag_order.end());
    // Shared across every bone, so each magazine backs at most one clip; clips found after the
    // magazines run out are dropped.
    std::size_t next_mag = 0;

    const json::Json& attach =
        record::object(record::member(winfo_, "attach", "weapon"), "weapon attach");
    // Passed by reference into match_entry, so "components" is required only if at least one
    // attach entry exists.
    const json::Json* comps = nullptr;  // looked up only once an entry needs it
    std::vector<EffComponent> kept;
    for (const auto& [bone, entries] : attach.items()) {
        if (!entries.is_array())
            throw InvalidDataError("attach point '" + bone + "' is not a list");
        for (const auto& entry : entries)
            if (auto c = match_entry(bone, entry, comps, mag_order, next_mag))
                kept.push_back(std::move(*c));
    }
    // Runs after every entry so that it sees the whole kept list.
    apply_default_clip(kept);
    return kept;
}

std::optional<EffComponent> MetaGenerator::match_entry(const std::string& bone,
                                                       const json::Json& entry,
                                                       const json::Json*& comps,
                                                       const std::vector<std::int64_t>& mag_order,
                                                       std::size_t& next_mag) const {
    // A missing "name" key throws, while a present but non-string name is only skipped below.
    const json::Json& name_value = record::member(entry, "name", "attach entry");
    if (comps == nullptr)
        comps = &record::object(record::member(tpl_, "components", "template record"),
                                "template components");
    if (!name_value.is_string()) return std::nullopt;  // a nameless entry has no record
    const std::string& name = name_value.get_ref<const std::string&>();
    // An entry whose name has no component record is skipped silently rather than raised.
    const json::Json* rec = record::find_member(*comps, name);
    if (rec == nullptr) return std::nullopt;
    const std::string what = "component '" + name + "'";
    const std::string& ctype = record::text(record::member(*rec, "ctype", what), what + " ctype");
    const ComponentRole role = detail::role_of_component(name, ctype);

    // The asset that backs it: the next magazine for a clip, the first
    // attachment with the role's keyword otherwise; variants and the rest
    // are never kept.
    std::optional<std::string> input;
    if (role == ComponentRole::clip) {
        // Out of magazines: this clip is not kept. The counter moves only when a magazine is
        // actually taken; every later step either keeps the component or throws.
        if (next_mag >= mag_order.size()) return std::nullopt;
        input = *mags_.get(mag_order[next_mag++]);
    } else if (role.is_attachment()) {
        input = detail::input_attachment_for(role, attachments_);
        if (!input) return std::nullopt;
    } else {
        // Variants and other components end here.
        return std::nullopt;
    }

    std::optional<std::string> new_model;
    // When the backing asset is not renamed, new_model stays empty, and weaponcomponents.meta
    // keeps the record's own Model.
    if (const std::string* m = plan_.model_map.get(naming::model_key(*input))) new_model = *m;
    const std::string* new_name = plan_.component_map.get(name);
    // Unlike an unknown component, a kept component without a planned name is an error, because
    // every later file refers to it by its new name.
    if (new_name == nullptr)
        throw MissingKeyError("the name plan has no new name for component '" + name + "'");
    const json::Json& dflt = record::member(entry, "default", "attach entry " + name);
    // Only a JSON boolean is accepted; the string "true" raises.
    if (!dflt.is_boolean())
        throw InvalidDataError("attach entry " + name + ": default is not true or false");
    const std::string& raw = record::text(record::member(*rec, "raw_xml", what), what + " raw_xml");
    return EffComponent{name,      *new_name,        ctype, role, input,
                        new_model, dflt.get<bool>(), bone,  raw};
}

std::int64_t MetaGenerator::component_cost(const EffComponent& e) const {
    // A user price keyed by the lower-cased backing stem comes first. For example, a stem "Mag_1"
    // with prices {"MAG_1": 500} costs 500. An absent or empty stem skips this step and falls back
    // to the fixed prices.
    if (e.input_stem && !e.input_stem->empty()) {
        if (const std::int64_t* p = component_prices_.get(text::to_lower(*e.input_stem))) return *p;
    }
    if (e.role == ComponentRole::clip) return e.is_default ? DEFAULT_CLIP_PRICE : OTHER_CLIP_PRICE;
    return ATTACHMENT_PRICE;
}

std::string MetaGenerator::new_main_model() const {
    // With no main model in the scan, this is the empty string.
    if (!main_stem_) return {};
    if (const std::string* m = plan_.model_map.get(naming::model_key(*main_stem_))) return *m;
    return *main_stem_;
}

}  // namespace qvk::metagen
