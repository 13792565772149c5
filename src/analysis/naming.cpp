#include "analysis/naming.hpp"

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <memory>

#include <algorithm>
#include <unordered_set>

#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/sha1.hpp"
#include "util/text.hpp"

namespace qvk::naming {

namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_model_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

std::string ascii_upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Every non-overlapping "WEAPON_" in one left-to-right pass; the search goes
// on after each match in the original text, so pieces that join up once a
// match is gone ("WEAPWEAPON_ON_") are left as they are.
std::string remove_weapon_prefixes(std::string_view s) {
    static constexpr std::string_view needle = "WEAPON_";
    std::string out;
    out.reserve(s.size());
    std::size_t from = 0;
    std::size_t at = s.find(needle);
    while (at != std::string_view::npos) {
        out.append(s.substr(from, at - from));
        from = at + needle.size();
        at = s.find(needle, from);
    }
    out.append(s.substr(from));
    return out;
}

}  // namespace

namespace {

// The slug rule without its fallback: empty when the name holds no ASCII
// letter or digit.
std::string bare_slug(std::string_view name) {
    // Non-ASCII characters are multi-byte sequences of bytes >= 0x80, so
    // working on bytes turns each run of them into one separator.
    const std::string lowered = text::to_lower(text::strip(name));
    std::string slug;
    slug.reserve(lowered.size());
    bool in_run = false;
    for (char c : lowered) {
        if (is_ascii_alnum(c)) {
            slug.push_back(c);
            in_run = false;
        } else if (!in_run) {
            slug.push_back('_');
            in_run = true;
        }
    }
    const std::size_t first = slug.find_first_not_of('_');
    if (first == std::string::npos) return {};
    const std::size_t last = slug.find_last_not_of('_');
    return slug.substr(first, last - first + 1);
}

icu::UnicodeString unicode_of(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

bool has_letter(std::string_view name) {
    const icu::UnicodeString u = unicode_of(name);
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1))
        if (u_isalpha(u.char32At(i))) return true;
    return false;
}

// Whether the name holds a letter of a script other than Latin (Cyrillic,
// Greek, CJK ...); letters shared by every script do not count.
bool has_other_script_letter(std::string_view name) {
    const icu::UnicodeString u = unicode_of(name);
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
        const UChar32 c = u.char32At(i);
        if (!u_isalpha(c)) continue;
        UErrorCode status = U_ZERO_ERROR;
        const UScriptCode script = uscript_getScript(c, &status);
        if (U_FAILURE(status)) continue;
        if (script != USCRIPT_LATIN && script != USCRIPT_COMMON && script != USCRIPT_INHERITED &&
            script != USCRIPT_UNKNOWN)
            return true;
    }
    return false;
}

// The name in Latin letters, as far as ICU's transliterators know the
// script; the name unchanged when they cannot be had.
std::string latin_ascii(std::string_view name) {
    UErrorCode status = U_ZERO_ERROR;
    // One per call: a transliterator is not safe to share between threads,
    // and only names with letters of another script come here.
    const std::unique_ptr<icu::Transliterator> to_latin(
        icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
    if (U_FAILURE(status) || !to_latin) return std::string(name);
    icu::UnicodeString u = unicode_of(name);
    to_latin->transliterate(u);
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

namespace {

// The slug without its fallback: empty when neither the name nor its Latin
// spelling holds an ASCII letter or digit.
std::string own_slug(std::string_view name) {
    // Letters of another script are spelt in Latin letters: dropped, they
    // would leave names such as "AK-74" and "RPK-74" written in Cyrillic
    // one slug ("74"), and a name wholly in another script the one
    // fallback namespace of every other such name.
    if (has_other_script_letter(name)) {
        std::string slug = bare_slug(latin_ascii(name));
        if (!slug.empty()) return slug;
        return bare_slug(name);
    }
    std::string slug = bare_slug(name);
    if (slug.empty() && has_letter(name)) slug = bare_slug(latin_ascii(name));
    return slug;
}

}  // namespace

std::string slugify(std::string_view name) {
    std::string slug = own_slug(name);
    return slug.empty() ? std::string("addon") : slug;
}

std::string model_key(std::string_view stem) { return text::to_lower(text::strip(stem)); }

namespace detail {

std::string short_hash(std::string_view s, std::size_t n) {
    text::require_utf8(s, "text to hash");
    const std::string hex = hex_bytes(sha1(as_bytes(s)));
    return hex.substr(0, std::min(n, hex.size()));
}

}  // namespace detail

Namer::Namer(std::string_view project_name, std::int64_t shop_id_base)
    : slug_(slugify(project_name)),
      h_(detail::short_hash(slug_)),
      suffix_("qk_" + h_),
      SUF_("QK" + ascii_upper(h_)),
      shop_id_base_(shop_id_base) {}

std::string Namer::model_name(std::string_view old_model) const {
    std::string base;
    for (char c : model_key(old_model))
        if (is_model_char(c)) base.push_back(c);

    std::string tag;
    for (char c : suffix_)
        if (c != '_') tag.push_back(c);
    const std::ptrdiff_t budget =
        static_cast<std::ptrdiff_t>(NAME_BUDGET) - static_cast<std::ptrdiff_t>(tag.size()) - 1;

    if (static_cast<std::ptrdiff_t>(base.size()) > budget) {
        if (const std::size_t cut = base.rfind('_'); cut != std::string::npos) {
            // The last segment (mag1, barrel, ...) tells the models apart, so
            // it stays whole and the head gives way, keeping at least one
            // character.
            std::string head = base.substr(0, cut);
            const std::string tail = base.substr(cut + 1);
            const std::ptrdiff_t keep_tail = static_cast<std::ptrdiff_t>(tail.size()) + 1;
            head.resize(std::min(head.size(), static_cast<std::size_t>(std::max<std::ptrdiff_t>(
                                                  1, budget - keep_tail))));
            base = head + "_" + tail;
        } else {
            base.resize(static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, budget)));
        }
    }
    return base + "_" + tag;
}

OrderedMap<std::string, std::string> Namer::build_model_map(
    const std::vector<std::string>& models) const {
    OrderedMap<std::string, std::string> result;
    std::unordered_set<std::string> used;
    for (const std::string& m : models) {
        std::string key = model_key(m);
        std::string name = model_name(key);
        if (used.contains(name)) {
            const std::size_t cut = name.rfind('_');
            const std::string base = name.substr(0, cut);
            const std::string tag = name.substr(cut + 1);
            for (std::size_t i = 2;; ++i) {
                std::string candidate = base + std::to_string(i) + "_" + tag;
                if (!used.contains(candidate)) {
                    name = std::move(candidate);
                    break;
                }
            }
        }
        used.insert(name);
        result.set(std::move(key), std::move(name));
    }
    return result;
}

std::string Namer::component_name(std::string_view old_comp) const {
    return text::to_upper(text::strip(old_comp)) + "_" + SUF_;
}

NamePlan Namer::plan(std::string_view base_weapon, const std::vector<std::string>& models,
                     const std::vector<std::string>& components,
                     std::optional<std::int64_t> shop_id) const {
    const std::string core = text::to_upper(remove_weapon_prefixes(base_weapon));
    NamePlan p;
    p.slug = slug_;
    p.suffix = suffix_;
    p.weapon_hash = "WEAPON_" + core + "_" + SUF_;
    p.slot = "SLOT_" + core + "_" + SUF_;
    p.unlock = "CU_WEP_" + core + "_" + SUF_;
    p.device = "dlcWeapon_" + h_;
    p.changeset = "DLC_" + SUF_;
    p.shop_id = shop_id.value_or(shop_id_base_);
    p.label_name = "QKN_" + SUF_;
    p.label_desc = "QKD_" + SUF_;
    p.label_tt = "QKT_" + SUF_;
    p.label_upper = "QKU_" + SUF_;
    p.model_map = build_model_map(models);
    for (const std::string& c : components) p.component_map.set(c, component_name(c));
    return p;
}

}  // namespace qvk::naming
