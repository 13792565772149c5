#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analysis/templates.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace qvk::templates {

namespace {

using json::Json;

// Text files end their lines with CR LF everywhere; the writer puts them in
// as it goes, so a file's text is written as it was made.
constexpr std::string_view LINE_END = "\r\n";

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json name_list(const std::vector<std::optional<std::string>>& names) {
    Json arr = Json::array();
    for (const auto& n : names) arr.push_back(opt(n));
    return arr;
}

fs::path utf8_path(std::string_view s) { return files::path_from_text(s); }

using ComponentIndex = std::unordered_map<std::string_view, const ComponentTemplate*>;
using TxdIndex = std::unordered_map<std::string_view, const std::string*>;

void write_names(json::Writer& out, const std::vector<std::optional<std::string>>& names) {
    out.begin_array();
    for (const auto& n : names) out.optional_string(n);
    out.end_array();
}

// The weapon record's fields in record order, all but its animations.
void write_weapon(json::Writer& out, const WeaponTemplate& w) {
    out.begin_object();
    out.key("name");
    out.string(w.name);
    const std::pair<std::string_view, const std::optional<std::string>*> fields[] = {
        {"model", &w.model},
        {"slot", &w.slot},
        {"audio", &w.audio},
        {"ammo_ref", &w.ammo_ref},
        {"wheel_slot", &w.wheel_slot},
        {"group", &w.group},
        {"human_name_hash", &w.human_name_hash},
        {"reticule_style", &w.reticule_style},
        {"pickup", &w.pickup},
        {"mp_pickup", &w.mp_pickup},
        {"fire_type", &w.fire_type},
    };
    for (const auto& [key, value] : fields) {
        out.key(key);
        out.optional_string(*value);
    }
    out.key("attach");
    out.begin_object();
    for (const auto& [bone, entries] : w.attach) {
        out.key(bone);
        out.begin_array();
        for (const auto& e : entries) {
            out.begin_object();
            out.key("name");
            out.optional_string(e.name);
            out.key("default");
            out.boolean(e.is_default);
            out.end_object();
        }
        out.end_array();
    }
    out.end_object();
    out.key("components");
    write_names(out, w.components);
    out.key("raw_xml");
    out.string(w.raw_xml);
    out.end_object();
}

void write_component(json::Writer& out, const ComponentTemplate& c) {
    out.begin_object();
    out.key("name");
    out.string(c.name);
    out.key("ctype");
    out.string(c.ctype);
    out.key("model");
    out.optional_string(c.model);
    out.key("raw_xml");
    out.string(c.raw_xml);
    out.end_object();
}

// The text of "{weapon}.json": the weapon, the
// components it lists, the texture dictionaries of its models and its
// animation entries.
std::string weapon_file_text(const WeaponTemplate& w, const ComponentIndex& component_by_name,
                             const TxdIndex& txd_by_model) {
    const std::vector<std::optional<std::string>> names = w.component_names();

    // The components it lists and the library holds, each once, at its
    // first place.
    std::vector<const ComponentTemplate*> needed;
    for (const auto& n : names) {
        if (!n) continue;
        auto it = component_by_name.find(*n);
        if (it == component_by_name.end()) continue;
        if (std::find(needed.begin(), needed.end(), it->second) == needed.end())
            needed.push_back(it->second);
    }

    std::vector<std::string> models;
    auto add_model = [&](const std::optional<std::string>& m) {
        if (!m || m->empty()) return;
        std::string lower = detail::lower_case(*m);
        if (std::find(models.begin(), models.end(), lower) == models.end())
            models.push_back(std::move(lower));
    };
    add_model(w.model);
    for (const ComponentTemplate* c : needed) add_model(c->model);

    std::size_t size = 1024 + 2 * w.raw_xml.size();
    for (const ComponentTemplate* c : needed) size += 2 * c->raw_xml.size() + 256;
    for (const auto& entry : w.animations) size += 2 * entry.second.size() + 64;
    std::string text;
    text.reserve(size);
    json::Writer out(text, json::Writer::Layout::indented, LINE_END);
    out.begin_object();
    out.key("weapon");
    write_weapon(out, w);
    out.key("components");
    out.begin_object();
    for (const ComponentTemplate* c : needed) {
        out.key(c->name);
        write_component(out, *c);
    }
    out.end_object();
    out.key("archetypes");
    out.begin_object();
    for (const auto& m : models) {
        out.key(m);
        auto it = txd_by_model.find(m);
        out.string(it != txd_by_model.end() ? std::string_view(*it->second) : m);
    }
    out.end_object();
    out.key("animations");
    // A repeated key (a set without key beside one keyed "null") is written
    // once, at its first place, with the later entry.
    OrderedMap<std::string_view, std::string_view> animations;
    for (const auto& [set_key, entry] : w.animations)
        animations.set(set_key ? std::string_view(*set_key) : std::string_view("null"),
                       std::string_view(entry));
    out.begin_object();
    for (const auto& [key, entry] : animations) {
        out.key(key);
        out.string(entry);
    }
    out.end_object();
    out.end_object();
    return text;
}

std::string index_text(const Json& index) {
    std::string text;
    json::Writer(text, json::Writer::Layout::indented, LINE_END).value(index);
    return text;
}

// Writes the weapon files into `folder` through `write` (each file's path
// and bytes) and returns the index.
template <class Write>
Json write_weapon_files(const TemplateLibrary& lib, const fs::path& folder, Write write) {
    ComponentIndex component_by_name;
    for (const auto& [name, c] : lib.components) component_by_name.emplace(name, &c);
    TxdIndex txd_by_model;
    for (const auto& [model, txd] : lib.archetypes) txd_by_model.emplace(model, &txd);
    // Lower-cased weapon name to the first name written under it: on the
    // game's platform two names that differ only in case share one file.
    std::unordered_map<std::string, std::string_view> written;

    Json index = Json::object();
    for (const auto& [name, w] : lib.weapons) {
        const std::string text = weapon_file_text(w, component_by_name, txd_by_model);

        // The name reaches the disk only as "{name}.json"; that is what must
        // stay inside the folder (the empty name gives ".json").
        const std::string file = name + ".json";
        if (!files::is_plain_file_name(file))
            throw InvalidDataError("weapon name " + json::quote(name) +
                                   " cannot be used as a file name");
        std::string folded = detail::lower_case(name);
        if (folded == "_index")
            throw InvalidDataError("weapon name " + json::quote(name) +
                                   " cannot be used as a file name: \"_index.json\" is the "
                                   "library's index");
        auto [prev, fresh] = written.emplace(std::move(folded), name);
        if (!fresh)
            throw InvalidDataError("weapon names " + json::quote(prev->second) + " and " +
                                   json::quote(name) +
                                   " differ only in letter case and would share one file");

        write(folder / utf8_path(file), as_bytes(text));

        Json record = Json::object();
        record["model"] = opt(w.model);
        record["slot"] = opt(w.slot);
        record["components"] = name_list(w.component_names());
        record["file"] = file;
        // Names are the keys of a table, so no two are alike: each record
        // goes at the end without a search of those before it.
        index.get_ref<Json::object_t&>().emplace_back(name, std::move(record));
    }
    return index;
}

}  // namespace

// The weapon files are flushed together, once, before the index is written:
// a folder with an index always holds the whole library.
Json TemplateLibrary::save(const fs::path& out_dir) const {
    const fs::path target = out_dir.has_filename() ? out_dir : out_dir.parent_path();
    if (files::exists(target)) {
        // Into a folder that may hold an earlier library: each file replaced
        // on its own, so that a failure leaves every file whole.
        files::create_folders(target);
        const Json index = write_weapon_files(*this, target, files::replace_file_unsynced);
        files::sync_folder(target);
        files::replace_file_atomically(target / "_index.json", as_bytes(index_text(index)));
        return index;
    }
    // Where there is none yet, the library is written whole into a new
    // folder beside it, which only this call knows, and renamed into place:
    // no file needs a rename of its own and the index is flushed with the
    // rest. A failure still leaves what was written in place, without an
    // index, as it would in an existing folder.
    if (target.has_parent_path()) files::create_folders(target.parent_path());
    const fs::path folder = files::make_folder_beside(target);
    Json index;
    try {
        index = write_weapon_files(*this, folder, files::write_file);
        files::write_file(folder / "_index.json", as_bytes(index_text(index)));
        files::sync_folder(folder);
    } catch (...) {
        files::remove_quietly(folder / "_index.json");
        try {
            files::move_folder_into_place(folder, target);
        } catch (const Error&) {
            files::remove_quietly(folder);
        }
        throw;
    }
    try {
        files::move_folder_into_place(folder, target);
    } catch (...) {
        files::remove_quietly(folder);
        throw;
    }
    return index;
}

}  // namespace qvk::templates
