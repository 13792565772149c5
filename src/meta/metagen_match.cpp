// Which template components the add-on keeps, what backs them and what they
// cost in the weapon shop.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "meta/metagen.hpp"
#include "meta/metagen_record.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace qvk::metagen {

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// A user's component price, as the caller handed it over.
std::int64_t price_value(const json::Json& v, const std::string& stem) {
    const std::string what = "component price for '" + stem + "'";
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw InvalidDataError(what + ": out of the 64-bit range");
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double t = std::trunc(v.get<double>());
        // 2^63 is exact as a double; anything at or beyond it cannot be held.
        if (!std::isfinite(t) || t < -9223372036854775808.0 || t >= 9223372036854775808.0)
            throw InvalidDataError(what + ": out of the 64-bit range");
        return static_cast<std::int64_t>(t);
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        try {
            return text::parse_whole_number(v.get_ref<const std::string&>());
        } catch (const InvalidDataError& e) {
            throw InvalidDataError(what + ": " + e.what());
        }
    }
    throw InvalidDataError(what + ": not a whole number");
}

struct RoleKeywords {
    std::string_view role;
    std::array<std::string_view, 2> words;
    std::size_t count;
};

constexpr std::array<RoleKeywords, 3> ATTACHMENT_KEYWORDS = {{
    {"suppressor", {"supp", ""}, 1},
    {"flashlight", {"flsh", "flash"}, 2},
    {"scope", {"scope", "scop"}, 2},
}};

}  // namespace

namespace detail {

std::string role_of_component(std::string_view name, std::string_view ctype) {
    const std::string up = text::to_upper(name);
    if (contains(up, "CLIP") || ctype == "CWeaponComponentClipInfo") return "clip";
    if (contains(up, "SUPP") || ctype == "CWeaponComponentSuppressorInfo") return "suppressor";
    if (contains(up, "FLSH") || contains(up, "FLASH") || ctype == "CWeaponComponentFlashLightInfo")
        return "flashlight";
    if (contains(up, "SCOPE") || contains(up, "SCOP") || ctype == "CWeaponComponentScopeInfo")
        return "scope";
    if (contains(up, "VARMOD") || contains(up, "LUXE") || ctype == "CWeaponComponentVariantModelInfo")
        return "variant";
    return "other";
}

std::optional<std::string> input_attachment_for(std::string_view role,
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

MetaGenerator::MetaGenerator(json::Json tpl_, scanner::ScanResult scan_, naming::NamePlan plan_,
                             GeneratorOptions options)
    : tpl(std::move(tpl_)),
      scan(std::move(scan_)),
      plan(std::move(plan_)),
      price(options.price),
      ammo_cost(options.ammo_cost),
      weapon_name(std::move(options.weapon_name)),
      weapon_desc(std::move(options.weapon_desc)) {
    for (const auto& [stem, value] : options.component_prices)
        component_prices.set(text::to_lower(stem), price_value(value, stem));

    winfo = record::member(tpl, "weapon", "template record");
    main_stem = scan.main_model;

    for (const auto& g : scan.groups) {
        if (g.role.starts_with("mag")) {
            std::int64_t number = 0;
            try {
                number = text::parse_whole_number(std::string_view(g.role).substr(3));
            } catch (const InvalidDataError& e) {
                throw InvalidDataError("magazine role '" + g.role + "': " + e.what());
            }
            mags.set(number, g.stem);
        } else if (g.role == "attachment") {
            attachments.push_back(g.stem);
        }
    }

    components = match_components();
}

std::vector<EffComponent> MetaGenerator::match_components() const {
    std::vector<std::int64_t> order;
    for (const auto& kv : mags) order.push_back(kv.first);
    std::sort(order.begin(), order.end());
    std::size_t cursor = 0;

    const json::Json& attach = record::object(record::member(winfo, "attach", "weapon"), "weapon attach");
    const json::Json* comps = nullptr;  // looked up only once an entry needs it

    std::vector<EffComponent> out;
    for (const auto& [bone, entries] : attach.items()) {
        if (!entries.is_array()) throw InvalidDataError("attach point '" + bone + "' is not a list");
        for (const auto& entry : entries) {
            const json::Json& name_value = record::member(entry, "name", "attach entry");
            if (comps == nullptr)
                comps = &record::object(record::member(tpl, "components", "template record"),
                                        "template components");
            if (!name_value.is_string()) continue;  // a nameless entry has no record
            const std::string& name = name_value.get_ref<const std::string&>();
            const json::Json* rec = record::find_member(*comps, name);
            if (rec == nullptr) continue;
            const std::string what = "component '" + name + "'";
            const std::string& ctype = record::text(record::member(*rec, "ctype", what), what + " ctype");
            const std::string role = detail::role_of_component(name, ctype);

            std::optional<std::string> input;
            if (role == "clip") {
                if (cursor >= order.size()) continue;
                input = *mags.get(order[cursor]);
                ++cursor;
            } else if (role == "suppressor" || role == "flashlight" || role == "scope") {
                input = detail::input_attachment_for(role, attachments);
                if (!input) continue;
            } else {
                continue;
            }

            std::optional<std::string> new_model;
            if (const std::string* m = plan.model_map.get(naming::model_key(*input))) new_model = *m;
            const std::string* new_name = plan.component_map.get(name);
            if (new_name == nullptr)
                throw MissingKeyError("the name plan has no new name for component '" + name + "'");
            const json::Json& dflt = record::member(entry, "default", "attach entry " + name);
            if (!dflt.is_boolean())
                throw InvalidDataError("attach entry " + name + ": default is not true or false");
            const std::string& raw = record::text(record::member(*rec, "raw_xml", what), what + " raw_xml");

            out.push_back(EffComponent{name, *new_name, ctype, role, input, new_model,
                                       dflt.get<bool>(), bone, raw});
        }
    }

    // A weapon must start with a clip: when no kept clip is the default,
    // the first one becomes it.
    EffComponent* first_clip = nullptr;
    bool has_default_clip = false;
    for (auto& c : out) {
        if (c.role != "clip") continue;
        if (first_clip == nullptr) first_clip = &c;
        if (c.is_default) has_default_clip = true;
    }
    if (first_clip != nullptr && !has_default_clip) first_clip->is_default = true;
    return out;
}

std::int64_t MetaGenerator::component_cost(const EffComponent& e) const {
    if (e.input_stem && !e.input_stem->empty()) {
        if (const std::int64_t* p = component_prices.get(text::to_lower(*e.input_stem))) return *p;
    }
    if (e.role == "clip") return e.is_default ? 1 : 400;
    return 500;
}

std::string MetaGenerator::new_main_model() const {
    if (!main_stem) return {};
    if (const std::string* m = plan.model_map.get(naming::model_key(*main_stem))) return *m;
    return *main_stem;
}

}  // namespace qvk::metagen
