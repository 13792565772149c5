#pragma once
// The deterministic namespace of one add-on, minted from its name.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/ordered_map.hpp"

namespace qvk::naming {

struct NamePlan {
    std::string slug;
    std::string suffix;
    std::string weapon_hash;
    std::string slot;
    std::string unlock;
    std::string device;
    std::string changeset;
    std::int64_t shop_id = 0;
    std::string label_name;
    std::string label_desc;
    std::string label_tt;
    std::string label_upper;
    OrderedMap<std::string, std::string> model_map;
    OrderedMap<std::string, std::string> component_map;
};

// Project name to slug: trimmed, lower-cased, runs outside [A-Za-z0-9] as
// one "_", no leading or trailing "_". A name with letters but none of
// [A-Za-z0-9] ("Пистолет") is first written in Latin letters (ICU's
// "Any-Latin; Latin-ASCII": "pistolet"). "addon" when nothing is left.
// Invalid UTF-8 raises EncodingError.
std::string slugify(std::string_view name);

// The key a model stem is filed under in `NamePlan::model_map`: leading and
// trailing white space stripped, then lower-cased. Every lookup in the map goes through it, so a
// stem spelt with a stray blank or in capitals still finds its new name.
std::string model_key(std::string_view stem);

namespace detail {

// The first `n` lower-case hex digits of SHA-1 over the UTF-8 bytes of `s`
// (all 40 when `n` is larger). Invalid UTF-8 raises EncodingError.
std::string short_hash(std::string_view s, std::size_t n = 6);

}  // namespace detail

// The namespace of one add-on: everything it mints is a pure function of
// the slug of its name, so the same name always gives the same names. Set
// once by the constructor and never changed; one namer may serve any
// number of threads.
class Namer {
public:
    static constexpr std::size_t NAME_BUDGET = 39;

    // `project_name` is any text (the weapon's display name), slugified
    // here. Invalid UTF-8 raises EncodingError.
    explicit Namer(std::string_view project_name, std::int64_t shop_id_base = 1000);

    // The slug; the first 6 lower-case hex digits of its SHA-1; "qk_" + h;
    // "QK" + h upper-cased; the shop id plan() uses when given none.
    const std::string& slug() const { return slug_; }
    const std::string& h() const { return h_; }
    const std::string& suffix() const { return suffix_; }
    const std::string& SUF() const { return SUF_; }
    std::int64_t shop_id_base() const { return shop_id_base_; }

    // The new name of one model stem, before clashes with other stems are
    // resolved: the stem reduced to [a-z0-9_], shortened to fit the name
    // budget, then "_" and the tag.
    std::string model_name(std::string_view old_model) const;

    // Model key to new name, every name distinct: a name minted before gets
    // 2, 3, ... inserted in front of its tag.
    OrderedMap<std::string, std::string> build_model_map(
        const std::vector<std::string>& models) const;

    // Trimmed, upper-cased, then "_" and SUF.
    std::string component_name(std::string_view old_comp) const;

    // Every identifier of one weapon.
    // Needs: `base_weapon`, the base weapon's hash name ("WEAPON_PISTOL");
    // `models`, the scanned group stems in scan order; `components`, the
    // base template's component names in template order; `shop_id`, none
    // for shop_id_base(). Nothing is validated: any texts are accepted.
    // Returns a new plan: slug and suffix of this namer; weapon_hash, slot
    // and unlock from the core (`base_weapon` without every "WEAPON_",
    // then upper-cased) and SUF; device "dlcWeapon_" + h; changeset
    // "DLC_" + SUF; the four "QK?_" + SUF labels; model_map keyed by
    // model_key of each stem (build_model_map), and component_map keyed by
    // each component name exactly as passed (component_name). The plan
    // owns its maps.
    // Raises EncodingError for invalid UTF-8 in a text it case-maps; reads
    // and writes no file and logs nothing.
    NamePlan plan(std::string_view base_weapon, const std::vector<std::string>& models,
                  const std::vector<std::string>& components,
                  std::optional<std::int64_t> shop_id = std::nullopt) const;

private:
    std::string slug_;
    std::string h_;
    std::string suffix_;
    std::string SUF_;
    std::int64_t shop_id_base_;
};

}  // namespace qvk::naming
