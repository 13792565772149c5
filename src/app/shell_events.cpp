// The page events of a build: their script texts and the final outcome
// objects.

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "app/shell.hpp"
#include "meta/metagen.hpp"
#include "pack/pack_files.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace qvk::shell::detail {

namespace {

// File names on this system are bytes, so a progress line or a path may
// carry invalid UTF-8; such bytes become U+FFFD instead of losing the event.
std::string displayable_text(std::string_view s) {
    // Valid text is copied whole; otherwise each character is decoded in turn, so "a\xFFb" becomes
    // "a", U+FFFD, "b".
    if (text::is_valid_utf8(s)) return std::string(s);
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        // When valid, step.size is the byte length of the character starting at i, and it is
        // copied unchanged.
        const text::Utf8Step step = text::decode_utf8_at(s, i);
        if (step.valid) {
            out.append(s, i, step.size);
            i += step.size;
        } else {
            out += "\xEF\xBF\xBD";  // one for each byte that starts no character
            ++i;
        }
    }
    return out;
}

// Walks the value recursively, cleaning every string and every object key; numbers, booleans and
// null come back as they are.
json::Json displayable(const json::Json& v) {
    if (v.is_string()) return displayable_text(v.get_ref<const std::string&>());
    if (v.is_array()) {
        json::Json out = json::Json::array();
        for (const auto& item : v) out.push_back(displayable(item));
        return out;
    }
    if (v.is_object()) {
        json::Json out = json::Json::object();
        for (const auto& [k, item] : v.items()) out[displayable_text(k)] = displayable(item);
        return out;
    }
    return v;
}

// Strings are used without JSON quotes; any other value is shown as one-line JSON.
std::string as_text(const json::Json& v) {
    return v.is_string() ? v.get<std::string>() : json::dump_one_line(v);
}

// The common base of every successful outcome; with_facts then adds the outcome name and what the
// build reported.
json::Json finished(const char* title, std::string detail, const json::Json& path) {
    json::Json r = json::Json::object();
    r["ok"] = true;
    r["fired"] = true;
    r["title"] = title;
    r["detail"] = std::move(detail);
    r["path"] = path;
    return r;
}

// __cxa_demangle returns a malloc'd buffer that the unique_ptr releases with std::free; if
// demangling fails (status not 0 or null), the raw typeid name is returned instead.
std::string type_name(const std::type_info& t) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

}  // namespace

// Builds a call such as window.progress("50%", 3) from a function name and its arguments; each
// argument passes through displayable first, so the dumped JSON holds only valid UTF-8.
std::string script_text(std::string_view fn, const std::vector<json::Json>& args) {
    std::string s = "window.";
    s += fn;
    s += '(';
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) s += ", ";
        s += json::dump_one_line(displayable(args[i]));
    }
    s += ')';
    return s;
}

namespace {

// A warning is a top-level "[!] " line or one of the two indented forms.
bool is_warning(std::string_view line) {
    return line.starts_with("[!] ") || line.starts_with("    [!] ") || line.starts_with("    ! ");
}

// Lines indented by four blanks and starting with a cross or a dash, which follow a warning in the
// build log.
bool is_listed(std::string_view line) {
    return line.starts_with("    \u2717 ") || line.starts_with("    - ");
}

// A warning without its marker; a line listed under one without the
// blanks before its own.
std::string warning_text(std::string_view line) {
    // The three markers are tried in turn and only the first match is cut; a line with none loses
    // its leading blanks instead.
    for (std::string_view marker : {"[!] ", "    [!] ", "    ! "})
        if (line.starts_with(marker)) return std::string(line.substr(marker.size()));
    while (line.starts_with(' ')) line.remove_prefix(1);
    return std::string(line);
}

// A path below the game folder, written with this system's separator.
std::string native(std::string path) {
#ifdef _WIN32
    // Only on Windows is each '/' turned into '\'; elsewhere the path is returned unchanged.
    for (char& c : path)
        if (c == '/') c = '\\';
#endif
    return path;
}

}  // namespace

// Warnings are checked first; otherwise a cross after any leading blanks marks a problem, and the
// empty view means the line has no kind (so "    - x" gives "").
std::string_view line_kind(std::string_view line) {
    if (is_warning(line)) return "warning";
    std::string_view t = line;
    while (t.starts_with(' ')) t.remove_prefix(1);
    if (t.starts_with("\u2717")) return "problem";
    return "";
}

json::Json page_rules() {
    // A default-constructed BuildOptions supplies the price and ammo cost the page starts with.
    const pipeline::BuildOptions defaults;
    json::Json r = json::Json::object();
    r["price_min"] = pipeline::PRICE_MIN;
    r["price_max"] = pipeline::PRICE_MAX;
    r["price"] = defaults.price;
    r["ammo"] = defaults.ammo_cost;
    r["shared_pack"] = std::string(pack_files::SHARED_PACK_FOLDER);
    return r;
}

json::Json default_prices(const json::Json& components) {
    // The weapon comes with its lowest-numbered magazine.
    std::optional<long long> first_mag;
    // Accepts "mag" followed by 1 to 12 digits only, so stoll cannot overflow: "mag2" gives 2,
    // while "mag", "mag2a" and "magazine" give none.
    const auto mag_number = [](const std::string& role) -> std::optional<long long> {
        if (!role.starts_with("mag") || role.size() == 3 || role.size() > 15) return std::nullopt;
        for (std::size_t i = 3; i < role.size(); ++i)
            if (role[i] < '0' || role[i] > '9') return std::nullopt;
        return std::stoll(role.substr(3));
    };
    // Finds the lowest magazine number across all components before any price is assigned.
    for (const auto& c : components)
        if (const auto n = mag_number(c.value("role", "")))
            first_mag = first_mag ? std::min(*first_mag, *n) : *n;
    json::Json prices = json::Json::object();
    for (const auto& c : components) {
        const std::string role = c.value("role", "");
        const auto n = mag_number(role);
        // first_mag is always set whenever n is, since both loops see the same roles; for example,
        // roles mag3, mag1 and scope get OTHER_CLIP_PRICE, DEFAULT_CLIP_PRICE and
        // ATTACHMENT_PRICE. A repeated stem keeps the price of its last component.
        prices[c.value("stem", "")] = !n                 ? metagen::ATTACHMENT_PRICE
                                      : *n == *first_mag ? metagen::DEFAULT_CLIP_PRICE
                                                         : metagen::OTHER_CLIP_PRICE;
    }
    return prices;
}

void BuildFacts::hear(std::string_view line) {
    // A warning starts a run, listed lines are kept only while a run lasts, and any other line
    // ends it; so "[!] a", "    - b", "text", "    - c" keeps a and b but not c.
    listing_ = is_warning(line) || (is_listed(line) && listing_);
    if (listing_) warnings.emplace_back(line);
}

namespace {

// What the build reported of itself, after the outcome's keys.
json::Json with_facts(json::Json done, const char* outcome, const BuildFacts& facts) {
    // The outcome is always written; a report without a weapon hash adds nothing more, not even
    // warnings.
    done["outcome"] = outcome;
    const pipeline::BuildReport& r = facts.report;
    if (r.weapon_hash.empty()) return done;
    json::Json weapon = json::Json::object();
    weapon["name"] = r.weapon_name;
    weapon["hash"] = r.weapon_hash;
    weapon["base"] = r.base_weapon;
    done["weapon"] = std::move(weapon);
    if (r.weapons_in_pack) done["weapon_count"] = *r.weapons_in_pack;
    if (r.installed_to) done["installed_pack_folder"] = files::path_text(*r.installed_to);
    if (r.pack) done["pack"] = files::path_text(*r.pack);
    // Manual install steps are added only for the packed outcome, where the pack did not go into a
    // game.
    if (r.pack && std::string_view(outcome) == "packed") {
        // A packed build that went into no game: how to install it by hand.
        const std::string folder = files::last_component(*r.pack);
        json::Json manual = json::Json::object();
        manual["copy"] = "Copy the dlc.rpf of the folder " + folder + " into " +
                         native("mods/update/x64/dlcpacks/" + folder + "/") + ".";
        manual["list"] = "Add this line to the <Paths> list of " +
                         native("common/data/dlclist.xml") + " inside " +
                         native("mods/update/update.rpf") + ":";
        manual["line"] = "<Item>dlcpacks:/" + folder + "/</Item>";
        done["manual"] = std::move(manual);
    }
    // Warnings appear only when the report named a weapon.
    done["warnings"] = warning_list(facts);
    return done;
}

}  // namespace

// "listed" is true for the lines kept under a warning rather than for the warning lines
// themselves.
json::Json warning_list(const BuildFacts& facts) {
    json::Json warnings = json::Json::array();
    for (const auto& w : facts.warnings) {
        json::Json item = json::Json::object();
        item["text"] = warning_text(w);
        item["listed"] = !is_warning(w);
        warnings.push_back(std::move(item));
    }
    return warnings;
}

// A missing result means the base weapon was never determined, so no success object is built and
// any missing metadata names are attached instead.
json::Json done_event(const std::optional<json::Json>& result, const BuildFacts& facts) {
    if (!result) {
        json::Json r = json::Json::object();
        r["ok"] = false;
        r["title"] = "Build not finished";
        r["detail"] = "Base weapon could not be determined \u2014 see the log.";
        r["outcome"] = "unfinished";
        if (const auto& missing = facts.report.missing_metas) {
            json::Json names = json::Json::array();
            for (const auto& name : missing->names) names.push_back(name);
            json::Json m = json::Json::object();
            m["folder"] = files::path_text(missing->folder);
            m["names"] = std::move(names);
            r["missing_metas"] = std::move(m);
        }
        return r;
    }
    const json::Json& res = *result;
    if (!res.is_object()) throw InvalidDataError("The build result is not a map.");
    // installed_to is checked before root, so an installed result needs no root key and its path
    // becomes the outcome's path.
    if (const auto it = res.find("installed_to"); it != res.end() && truth(*it))
        return with_facts(finished("Installed into GTA V",
                                   "Mod built and installed into the game:\n" + as_text(*it), *it),
                          "installed", facts);
    const auto root = res.find("root");
    if (root == res.end()) throw MissingKeyError("The build result has no 'root'.");
    // A truthy "packed" gives the packed outcome; otherwise the build is reported as loose folders
    // under root.
    if (const auto it = res.find("packed"); it != res.end() && truth(*it))
        return with_facts(finished("Done", "Add-On built:\n" + as_text(*root), *root), "packed",
                          facts);
    return with_facts(finished("Done \u2014 loose folders",
                               "Add-On built unpacked. Pack the *.rpf folders with an RPF archive "
                               "tool (see manifest.json).",
                               *root),
                      "loose", facts);
}

// Builds the failure event; the outcome is always "failed", and the trace and help text are stored
// as given.
json::Json failed_event(const std::string& trace, const std::string& help) {
    json::Json r = json::Json::object();
    r["ok"] = false;
    r["title"] = "Build failed";
    r["detail"] = "An error occurred during the build \u2014 see the log.";
    r["trace"] = trace;
    r["help"] = help;
    r["outcome"] = "failed";
    return r;
}

// Must be called from inside a catch handler, since the bare throw rethrows the exception being
// handled; it yields "TypeName: message" for a std::exception.
std::string current_error_trace() {
    try {
        throw;
    } catch (const std::exception& e) {
        return type_name(typeid(e)) + ": " + e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace qvk::shell::detail
