// The page events of a build: their script texts and the final outcome
// objects.

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "app/shell.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace qvk::shell::detail {

namespace {

// File names on this system are bytes, so a progress line or a path may
// carry invalid UTF-8; such bytes become U+FFFD instead of losing the event.
std::string displayable_text(std::string_view s) {
    if (text::is_valid_utf8(s)) return std::string(s);
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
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

std::string as_text(const json::Json& v) {
    return v.is_string() ? v.get<std::string>() : json::dump_one_line(v);
}

json::Json finished(const char* title, std::string detail, const json::Json& path) {
    json::Json r = json::Json::object();
    r["ok"] = true;
    r["fired"] = true;
    r["title"] = title;
    r["detail"] = std::move(detail);
    r["path"] = path;
    return r;
}

std::string type_name(const std::type_info& t) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

}  // namespace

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

void BuildFacts::hear(std::string_view line) {
    const bool warning =
        line.starts_with("[!] ") || line.starts_with("    [!] ") || line.starts_with("    ! ");
    const bool listed = line.starts_with("    \u2717 ") || line.starts_with("    - ");
    listing_ = warning || (listed && listing_);
    if (listing_) warnings.emplace_back(line);
}

namespace {

// What the build reported of itself, after the outcome's keys.
json::Json with_facts(json::Json done, const BuildFacts& facts) {
    const pipeline::BuildReport& r = facts.report;
    if (r.weapon_hash.empty()) return done;
    json::Json weapon = json::Json::object();
    weapon["name"] = r.weapon_name;
    weapon["hash"] = r.weapon_hash;
    weapon["base"] = r.base_weapon;
    done["weapon"] = std::move(weapon);
    if (r.weapons_in_pack) done["weapons_in_pack"] = *r.weapons_in_pack;
    if (r.installed_to) done["installed_to"] = files::path_text(*r.installed_to);
    if (r.pack) done["pack"] = files::path_text(*r.pack);
    json::Json warnings = json::Json::array();
    for (const auto& w : facts.warnings) warnings.push_back(w);
    done["warnings"] = std::move(warnings);
    return done;
}

}  // namespace

json::Json done_event(const std::optional<json::Json>& result, const BuildFacts& facts) {
    if (!result) {
        json::Json r = json::Json::object();
        r["ok"] = false;
        r["title"] = "Build not finished";
        r["detail"] = "Base weapon could not be determined \u2014 see the log.";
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
    if (const auto it = res.find("installed_to"); it != res.end() && truth(*it))
        return with_facts(finished("Installed into GTA V",
                                   "Mod built and installed into the game:\n" + as_text(*it), *it),
                          facts);
    const auto root = res.find("root");
    if (root == res.end()) throw MissingKeyError("The build result has no 'root'.");
    if (const auto it = res.find("packed"); it != res.end() && truth(*it))
        return with_facts(finished("Done", "Add-On built:\n" + as_text(*root), *root), facts);
    return with_facts(finished("Done \u2014 loose folders",
                               "Add-On built unpacked. Pack the *.rpf folders with an RPF archive "
                               "tool (see manifest.json).",
                               *root),
                      facts);
}

json::Json failed_event(const std::string& trace, const std::string& help) {
    json::Json r = json::Json::object();
    r["ok"] = false;
    r["title"] = "Build failed";
    r["detail"] = "An error occurred during the build \u2014 see the log.";
    r["trace"] = trace;
    r["help"] = help;
    return r;
}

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
