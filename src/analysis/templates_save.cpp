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

Json opt(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}

Json name_list(const std::vector<std::optional<std::string>>& names) {
    Json arr = Json::array();
    for (const auto& n : names) arr.push_back(opt(n));
    return arr;
}

// File names are UTF-8 text; build the path from UTF-8 explicitly so that
// it does not depend on the platform's narrow encoding.
fs::path utf8_path(std::string_view s) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

}  // namespace

namespace detail {

Json weapon_json(const WeaponTemplate& w) {
    Json attach = Json::object();
    for (const auto& [bone, entries] : w.attach) {
        Json list = Json::array();
        for (const auto& e : entries) {
            Json entry = Json::object();
            entry["name"] = opt(e.name);
            entry["default"] = e.is_default;
            list.push_back(std::move(entry));
        }
        attach[bone] = std::move(list);
    }
    Json out = Json::object();
    out["name"] = w.name;
    out["model"] = opt(w.model);
    out["slot"] = opt(w.slot);
    out["audio"] = opt(w.audio);
    out["ammo_ref"] = opt(w.ammo_ref);
    out["wheel_slot"] = opt(w.wheel_slot);
    out["group"] = opt(w.group);
    out["human_name_hash"] = opt(w.human_name_hash);
    out["reticule_style"] = opt(w.reticule_style);
    out["pickup"] = opt(w.pickup);
    out["mp_pickup"] = opt(w.mp_pickup);
    out["fire_type"] = opt(w.fire_type);
    out["attach"] = std::move(attach);
    out["components"] = name_list(w.components);
    out["raw_xml"] = w.raw_xml;
    return out;
}

Json component_json(const ComponentTemplate& c) {
    Json out = Json::object();
    out["name"] = c.name;
    out["ctype"] = c.ctype;
    out["model"] = opt(c.model);
    out["raw_xml"] = c.raw_xml;
    return out;
}

}  // namespace detail

namespace {

using ComponentIndex = std::unordered_map<std::string_view, const ComponentTemplate*>;
using TxdIndex = std::unordered_map<std::string_view, const std::string*>;

// The text of "{weapon}.json": the weapon, the components it lists, the
// texture dictionaries of its models and its animation entries.
std::string weapon_file_text(const WeaponTemplate& w, const ComponentIndex& component_by_name,
                             const TxdIndex& txd_by_model) {
    const std::vector<std::optional<std::string>> names = w.component_names();

    Json needed = Json::object();
    for (const auto& n : names) {
        if (!n || needed.contains(*n)) continue;
        auto it = component_by_name.find(*n);
        if (it != component_by_name.end()) needed[*n] = detail::component_json(*it->second);
    }

    std::vector<std::string> models;
    auto add_model = [&](const std::optional<std::string>& m) {
        if (!m || m->empty()) return;
        std::string lower = text::to_lower(*m);
        for (const auto& seen : models)
            if (seen == lower) return;
        models.push_back(std::move(lower));
    };
    add_model(w.model);
    for (const auto& n : names) {
        if (!n) continue;
        auto it = component_by_name.find(*n);
        if (it != component_by_name.end()) add_model(it->second->model);
    }
    Json arch = Json::object();
    for (const auto& m : models) {
        auto it = txd_by_model.find(m);
        arch[m] = it != txd_by_model.end() ? *it->second : m;
    }

    Json animations = Json::object();
    for (const auto& [set_key, entry] : w.animations) animations[set_key.value_or("null")] = entry;

    Json payload = Json::object();
    payload["weapon"] = detail::weapon_json(w);
    payload["components"] = std::move(needed);
    payload["archetypes"] = std::move(arch);
    payload["animations"] = std::move(animations);
    return json::dump_indented(payload);
}


}  // namespace

Json TemplateLibrary::save(const fs::path& out_dir) const {
    files::create_folders(out_dir);

    ComponentIndex component_by_name;
    for (const auto& [name, c] : components) component_by_name.emplace(name, &c);
    TxdIndex txd_by_model;
    for (const auto& [model, txd] : archetypes) txd_by_model.emplace(model, &txd);
    // Lower-cased weapon name to the first name written under it: on the
    // game's platform two names that differ only in case share one file.
    std::unordered_map<std::string, std::string_view> written;

    Json index = Json::object();
    for (const auto& [name, w] : weapons) {
        std::string text = weapon_file_text(w, component_by_name, txd_by_model);

        // The name reaches the disk only as "{name}.json"; that is what must
        // stay inside `out_dir` (the empty name gives ".json").
        const std::string file = name + ".json";
        if (!files::is_plain_file_name(file))
            throw InvalidDataError("weapon name " + json::quote(name) +
                                   " cannot be used as a file name");
        std::string folded = text::to_lower(name);
        if (folded == "_index")
            throw InvalidDataError("weapon name " + json::quote(name) +
                                   " cannot be used as a file name: \"_index.json\" is the "
                                   "library's index");
        auto [prev, fresh] = written.emplace(std::move(folded), name);
        if (!fresh)
            throw InvalidDataError("weapon names " + json::quote(prev->second) + " and " +
                                   json::quote(name) +
                                   " differ only in letter case and would share one file");

        // Weapon files are flushed together below: one flush of the folder
        // instead of two per file, and still all on disk before the index.
        files::write_text_file_unsynced(out_dir / utf8_path(file), text);

        Json record = Json::object();
        record["model"] = opt(w.model);
        record["slot"] = opt(w.slot);
        record["components"] = name_list(w.component_names());
        record["file"] = file;
        index[name] = std::move(record);
    }
    files::sync_folder(out_dir);
    files::write_text_file(out_dir / "_index.json", json::dump_indented(index));
    return index;
}

}  // namespace qvk::templates
