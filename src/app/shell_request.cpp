// Reading a build request from the page: every value arrives as JSON typed
// by a script, so each key is converted by one fixed rule and bad input is
// refused with a text the page shows.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "app/shell.hpp"
#include "pack/install/installer.hpp"
#include "pack/replacement.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/game_layout.hpp"
#include "util/text.hpp"

namespace qvk::shell::detail {

namespace {

const json::Json* member(const json::Json& opts, const char* key) {
    const auto it = opts.find(key);
    return it == opts.end() ? nullptr : &*it;
}

// A text key: absent or false-like gives the default; white space around
// the value (or the default) is removed.
std::string text_key(const json::Json& opts, const char* key, std::string_view fallback) {
    const json::Json* v = member(opts, key);
    if (!v || !truth(*v)) return text::strip(fallback);
    if (!v->is_string())
        throw InvalidDataError(std::string("The request's ") + key + " is not a text.");
    return text::strip(v->get_ref<const std::string&>());
}

bool flag_key(const json::Json& opts, const char* key) {
    const json::Json* v = member(opts, key);
    return v ? truth(*v) : true;
}

// A NUL would cut the path short at the system call, so such a text names
// no folder.
bool is_folder(const std::string& s) {
    if (s.find('\0') != std::string::npos) return false;
    return files::is_folder(files::path_from_text(s));
}

std::optional<std::int64_t> from_text(std::string_view s) {
    try {
        return text::parse_whole_number(s);
    } catch (const InvalidDataError&) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> from_integer(const json::Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return v.get<std::int64_t>();
}

// Conversion of one component price; none refuses the entry, and an entry
// without a price (empty or blank) gives the skip marker.
struct ComponentPrice {
    bool skip = false;
    std::optional<std::int64_t> value;
};

ComponentPrice component_price(const json::Json& v) {
    if (v.is_string()) {
        const std::string s = text::strip(v.get_ref<const std::string&>());
        if (s.empty()) return {true, std::nullopt};
        return {false, from_text(s)};
    }
    if (v.is_number_integer()) return {false, from_integer(v)};
    // Fractions, booleans, null, lists and maps are never whole numbers.
    return {false, std::nullopt};
}

}  // namespace

bool truth(const json::Json& v) {
    switch (v.type()) {
        case json::Json::value_t::null: return false;
        case json::Json::value_t::boolean: return v.get<bool>();
        case json::Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case json::Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case json::Json::value_t::number_float: return v.get<double>() != 0.0;
        case json::Json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case json::Json::value_t::array:
        case json::Json::value_t::object: return !v.empty();
        default: return true;
    }
}

std::optional<std::int64_t> whole_number(const json::Json& v) {
    if (!truth(v)) return 0;
    if (v.is_boolean()) return 1;
    if (v.is_number_integer()) return from_integer(v);
    if (v.is_number_float()) {
        const double d = std::trunc(v.get<double>());
        // 2^63 is exact as a double; anything at or beyond it does not fit.
        if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    if (v.is_string()) return from_text(v.get_ref<const std::string&>());
    return std::nullopt;
}

namespace {

// The weapon's, the ammo's and the components' prices into `r`; the
// refusal when one is not a whole number or one the game cannot hold, and
// every such price in `bad`.
std::optional<std::string> read_prices(const json::Json& opts, BuildRequest& r, json::Json& bad,
                                       std::string& field) {
    const json::Json null_value;
    const auto note = [&](const char* which, std::string error, const std::string* stem) {
        json::Json b = json::Json::object();
        b["field"] = which;
        if (stem) b["stem"] = *stem;
        b["error"] = std::move(error);
        bad.push_back(std::move(b));
    };
    const json::Json* price = member(opts, "price");
    const json::Json* ammo = member(opts, "ammo");
    const auto p = whole_number(price ? *price : null_value);
    const auto a = whole_number(ammo ? *ammo : null_value);
    std::optional<std::string> refusal;
    if (!p || !a) {
        refusal = "Price and ammo price must be numbers.";
        field = !p ? "price" : "ammo";
        if (!p) note("price", *refusal, nullptr);
        if (!a) note("ammo", *refusal, nullptr);
    } else {
        const auto range_p = pipeline::price_refusal(*p, "The weapon price", "cost");
        const auto range_a = pipeline::price_refusal(*a, "The ammo price", "ammoCost");
        if (range_p) note("price", *range_p, nullptr);
        if (range_a) note("ammo", *range_a, nullptr);
        if (range_p || range_a) {
            refusal = range_p ? range_p : range_a;
            field = range_p ? "price" : "ammo";
        }
        r.price = *p;
        r.ammo = *a;
    }

    if (const json::Json* cp = member(opts, "component_prices"); cp && truth(*cp)) {
        if (!cp->is_object())
            throw InvalidDataError("The request's component_prices is not a map.");
        for (const auto& [stem, value] : cp->items()) {
            const ComponentPrice c = component_price(value);
            if (c.skip) continue;
            if (!c.value) {
                std::string text =
                    "Price of component \u00ab" + stem + "\u00bb must be an integer.";
                note("component", text, &stem);
                if (!refusal) {
                    refusal = std::move(text);
                    field = "component_prices";
                }
                continue;
            }
            if (auto range = pipeline::price_refusal(
                    *c.value, "The price of component '" + stem + "'", "cost")) {
                note("component", *range, &stem);
                if (!refusal) {
                    refusal = std::move(range);
                    field = "component_prices";
                }
                continue;
            }
            if (!refusal) r.component_prices[stem] = *c.value;
        }
    }
    return refusal;
}

// Where the build goes into `r`: the game (a player build, staged in the
// per-user folder and packed) or the output folder the user chose; the
// refusal when the folder is not given or not fit.
std::optional<std::string> read_destination(const json::Json& opts, bool player, BuildRequest& r,
                                            std::string& field) {
    field = player ? "game" : "output";
    if (player) {
        const std::string game = text_key(opts, "game", "");
        if (game.empty()) return "No GTA V game folder selected.";
        if (auto refusal = files::folder_name_refusal(files::path_from_text(game))) return refusal;
        if (game.find('\0') != std::string::npos ||
            !files::is_folder(qvk::game::mods_folder(files::path_from_text(game))))
            return "The selected game folder has no \u00abmods\u00bb directory.\n"
                   "Add-On install is only possible through the mods folder.\n" +
                   std::string(installer::MODS_RECIPE);
        r.install = files::path_from_text(game);
        r.output = staging_dir();
        r.pack = true;
        return std::nullopt;
    }
    const std::string output = text_key(opts, "output", "");
    if (output.empty()) return "No output folder selected.";
    if (output.find('\0') != std::string::npos)
        throw InvalidDataError("The output folder's name holds a NUL character.");
    r.output = files::path_from_text(output);
    if (auto refusal = files::folder_name_refusal(r.output)) return refusal;
    files::create_folders(r.output);
    r.pack = flag_key(opts, "packed");
    return std::nullopt;
}

}  // namespace

Checked check_request(const json::Json& opts) {
    if (!opts.is_object()) throw InvalidDataError("The build request is not an object.");
    Checked out;
    BuildRequest& r = out.request;
    const auto refuse = [&](std::string text) {
        out.refusal = std::move(text);
        return out;
    };

    const json::Json* mode = member(opts, "mode");
    const bool player =
        mode && mode->is_string() && mode->get_ref<const std::string&>() == "player";

    out.field = "input";
    r.input = text_key(opts, "input", "");
    if (r.input.empty()) return refuse("No Replace-files folder selected.");
    if (auto refusal = files::folder_name_refusal(files::path_from_text(r.input)))
        return refuse(*refusal);
    if (!is_folder(r.input)) return refuse("Replace-files folder not found.");
    if (std::optional<std::string> refusal = read_prices(opts, r, out.bad_prices, out.field))
        return refuse(*refusal);
    out.field.clear();

    r.merge = flag_key(opts, "merge");
    // Off unless the user said so, after a refusal that asked.
    if (const json::Json* replace = member(opts, "replace")) r.replace = truth(*replace);
    r.name = text_key(opts, "name", "Custom Weapon");
    r.desc = text_key(opts, "desc", "An add-on weapon.");

    if (std::optional<std::string> refusal = read_destination(opts, player, r, out.field))
        return refuse(*refusal);
    out.field.clear();
    return out;
}

namespace {

json::Json facts_json(const replacement::WeaponFacts& f) {
    json::Json j = json::Json::object();
    j["name"] = f.name;
    j["base"] = f.base;
    j["model"] = f.model;
    return j;
}

}  // namespace

std::optional<json::Json> current_replace_question() {
    try {
        throw;
    } catch (const replacement::ReplaceRefused& e) {
        json::Json q = json::Json::object();
        q["existing"] = facts_json(e.existing());
        q["incoming"] = facts_json(e.incoming());
        q["pack"] = e.pack();
        return q;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace qvk::shell::detail
