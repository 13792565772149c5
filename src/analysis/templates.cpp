#include "analysis/templates.hpp"

#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace qvk::templates {

namespace {

// Reads and parses a meta file whole. The parser decodes by the document's
// own declaration, so the bytes go in untouched; its errors name the file.
xml::Element parse_file(const fs::path& path) {
    const Bytes data = files::read_file(path);
    return xml::parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                      files::path_text(path));
}

const std::string* attribute(const xml::Element& el, std::string_view name) {
    for (const auto& [key, value] : el.attrib)
        if (key == name) return &value;
    return nullptr;
}

// The stripped text of a child, or none when it is missing or has no text.
std::optional<std::string> child_text(const xml::Element& el, std::string_view tag) {
    const xml::Element* child = el.find(tag);
    if (child == nullptr || !child->text) return std::nullopt;
    return text::strip(*child->text);
}

void apply_animations(TemplateLibrary& lib, const xml::Element& root);

// OrderedMap::set for the library's tables, which hold hundreds of entries:
// the position of each key is looked up in an index instead of the table.
template <class V>
class IndexedTable {
public:
    explicit IndexedTable(OrderedMap<std::string, V>& table) : table_(table) {
        std::size_t i = 0;
        for (const auto& entry : table_) positions_.emplace(entry.first, i++);
    }
    void set(std::string key, V value) {
        auto [it, fresh] = positions_.emplace(key, table_.size());
        if (fresh) {
            table_.append_unique(std::move(key), std::move(value));
        } else {
            (table_.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(value);
        }
    }

private:
    OrderedMap<std::string, V>& table_;
    std::unordered_map<std::string, std::size_t> positions_;
};

}  // namespace

std::vector<std::optional<std::string>> WeaponTemplate::component_names() const {
    std::vector<std::optional<std::string>> names;
    for (const auto& [bone, entries] : attach)
        for (const auto& entry : entries) names.push_back(entry.name);
    return names;
}

TemplateLibrary TemplateLibrary::from_metas(const fs::path& weapons, const fs::path& components,
                                            const fs::path& archetypes,
                                            const std::optional<fs::path>& animations) {
    TemplateLibrary lib;
    detail::load_archetypes(lib, archetypes);
    detail::load_components(lib, components);
    detail::load_weapons(lib, weapons);
    // The animations file is optional; the loader needs the weapons first.
    std::error_code ec;
    if (animations && fs::exists(*animations, ec)) detail::load_animations(lib, *animations);
    return lib;
}

namespace detail {

std::optional<std::string> g(const xml::Element& item, std::string_view tag) {
    return child_text(item, tag);
}

std::optional<std::string> gref(const xml::Element& item, std::string_view tag) {
    const xml::Element* child = item.find(tag);
    if (child == nullptr) return std::nullopt;
    const std::string* ref = attribute(*child, "ref");
    if (ref == nullptr) return std::nullopt;
    return *ref;
}

std::string raw_of(const xml::Element& el) { return xml::serialise_with_tail(el); }

std::vector<const xml::Element*> iter_type_items(const xml::Element& root,
                                                 std::string_view type_attr) {
    std::vector<const xml::Element*> items;
    for (const xml::Element* el : root.iter("Item")) {
        const std::string* type = attribute(*el, "type");
        if (type != nullptr && *type == type_attr) items.push_back(el);
    }
    return items;
}

std::string read(const fs::path& path) {
    const Bytes data = files::read_file(path);
    std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
    if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
    if (!text::is_valid_utf8(s))
        throw InvalidDataError(files::path_text(path) + ": not valid UTF-8 text");
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\r') {
            out += s[i];
            continue;
        }
        out += '\n';
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    }
    return out;
}

void load_weapons(TemplateLibrary& lib, const fs::path& path) {
    const xml::Element root = parse_file(path);
    IndexedTable table(lib.weapons);
    for (const xml::Element* item : iter_type_items(root, "CWeaponInfo")) {
        const xml::Element* name_el = item->find("Name");
        if (name_el == nullptr || !name_el->text) continue;

        OrderedMap<std::string, std::vector<ComponentEntry>> attach;
        if (const xml::Element* points = item->find("AttachPoints")) {
            for (const xml::Element* point : points->findall("Item")) {
                std::string bone = child_text(*point, "AttachBone").value_or("?");
                std::vector<ComponentEntry> comps;
                for (const xml::Element* comp : point->findall("Components/Item")) {
                    ComponentEntry entry;
                    entry.name = child_text(*comp, "Name");
                    if (const xml::Element* def = comp->find("Default")) {
                        const std::string* value = attribute(*def, "value");
                        entry.is_default = value != nullptr && *value == "true";
                    }
                    comps.push_back(std::move(entry));
                }
                attach.set(std::move(bone), std::move(comps));
            }
        }

        WeaponTemplate w{
            text::strip(*name_el->text),
            g(*item, "Model"),
            g(*item, "Slot"),
            g(*item, "Audio"),
            gref(*item, "AmmoInfo"),
            g(*item, "WheelSlot"),
            g(*item, "Group"),
            g(*item, "HumanNameHash"),
            g(*item, "ReticuleStyleHash"),
            g(*item, "PickupHash"),
            g(*item, "MPPickupHash"),
            g(*item, "FireType"),
            std::move(attach),
            {},
            {},
            raw_of(*item),
        };
        w.components = w.component_names();
        std::string key = w.name;
        table.set(std::move(key), std::move(w));
    }
}

void load_components(TemplateLibrary& lib, const fs::path& path) {
    const xml::Element root = parse_file(path);
    // One walk gathers the items; filtering it once per type keeps the
    // type-major order in which later types win.
    const std::vector<const xml::Element*> items = root.iter("Item");
    IndexedTable table(lib.components);
    for (std::string_view type : COMPONENT_TYPES) {
        for (const xml::Element* item : items) {
            const std::string* t = attribute(*item, "type");
            if (t == nullptr || *t != type) continue;
            const xml::Element* name_el = item->find("Name");
            if (name_el == nullptr || !name_el->text) continue;
            ComponentTemplate c{text::strip(*name_el->text), std::string(type),
                                child_text(*item, "Model"), raw_of(*item)};
            std::string key = c.name;
            table.set(std::move(key), std::move(c));
        }
    }
}

void load_archetypes(TemplateLibrary& lib, const fs::path& path) {
    const xml::Element root = parse_file(path);
    IndexedTable table(lib.archetypes);
    for (const xml::Element* item : root.iter("Item")) {
        if (item == &root) continue;
        const xml::Element* model = item->find("modelName");
        if (model == nullptr || !model->text) continue;
        std::string model_name = text::strip(*model->text);
        const xml::Element* txd = item->find("txdName");
        std::string value = (txd != nullptr && txd->text) ? text::strip(*txd->text) : model_name;
        table.set(text::to_lower(model_name), std::move(value));
    }
}

void load_animations(TemplateLibrary& lib, const fs::path& path) {
    apply_animations(lib, parse_file(path));
}

}  // namespace detail

namespace {

void apply_animations(TemplateLibrary& lib, const xml::Element& root) {
    const xml::Element* sets = root.find("WeaponAnimationsSets");
    if (sets == nullptr) return;

    std::unordered_map<std::string_view, WeaponTemplate*> by_name;
    for (auto& [name, w] : lib.weapons) by_name.emplace(name, &w);

    for (const xml::Element* set : sets->findall("Item")) {
        std::optional<std::string> set_key;
        if (const std::string* k = attribute(*set, "key")) set_key = *k;
        const xml::Element* anims = set->find("WeaponAnimations");
        if (anims == nullptr) continue;
        for (const xml::Element* entry : anims->findall("Item")) {
            const std::string* key = attribute(*entry, "key");
            if (key == nullptr) continue;
            auto it = by_name.find(*key);
            if (it == by_name.end()) continue;
            it->second->animations.set(set_key, detail::raw_of(*entry));
        }
    }
}

}  // namespace

}  // namespace qvk::templates
