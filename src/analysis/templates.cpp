/*
 * Reads the game's vanilla meta XML files into a TemplateLibrary's weapon, component and archetype
 * tables, and attaches animation entries to weapons already loaded. from_metas sizes one shared
 * reader for the largest file, then parses and loads archetypes, components, weapons and finally
 * animations. The animations loader looks weapons up by name, so it must run after load_weapons.
 * Each loader writes through IndexedTable: a repeated name replaces the earlier value but keeps
 * the earlier position. The g, gref, stripped and lower_case helpers turn element text into the
 * stored strings.
 */
#include "analysis/templates.hpp"

#include <algorithm>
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

using Index = xml::Document::Index;
// Sentinel that find, first_child and next_sibling return when there is no such element.
constexpr Index NONE = xml::Document::NONE;

// Linear scan of the element's attributes; the first match wins, and nullptr means the attribute
// is absent.
const std::string* attribute(const xml::Element& el, std::string_view name) {
    for (const auto& [key, value] : el.attrib)
        if (key == name) return &value;
    return nullptr;
}

// The stripped text of a child, or none when it is missing or has no text.
std::optional<std::string> child_text(const xml::Document& doc, Index el, std::string_view tag) {
    const Index child = doc.find(el, tag);
    if (child == NONE) return std::nullopt;
    const auto text = doc.text(child);
    if (!text) return std::nullopt;
    return detail::stripped(*text);
}

// Calls `each` for every direct child of `el` with the tag, in order.
template <class F>
void for_children(const xml::Document& doc, Index el, std::string_view tag, F&& each) {
    // Follows only the sibling chain under `el`, so grandchildren with the same tag are not
    // visited.
    for (Index c = doc.first_child(el); c != NONE; c = doc.next_sibling(c))
        if (doc.tag(c) == tag) each(c);
}

// OrderedMap::set for the library's tables, which hold hundreds of entries:
// the position of each key is looked up in an index instead of the table.
template <class V>
class IndexedTable {
public:
    // Seeds the positions from entries the table already holds, so keys loaded earlier are
    // overwritten in place rather than appended again.
    explicit IndexedTable(OrderedMap<std::string, V>& table) : table_(table) {
        std::size_t i = 0;
        for (const auto& entry : table_) positions_.emplace(entry.first, i++);
    }
    void set(std::string key, V value) {
        // emplace both looks up the key and reserves the next position. Example: with table [A,
        // B], set("C") stores C→2 and appends, while set("A") finds A→0 and replaces only the
        // value at index 0. Positions stay valid only while this object is the table's sole
        // writer.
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
    // Bones come in attach order, so names follow the document's attach points; nones and repeats
    // pass through unchanged.
    for (const auto& [bone, entries] : attach)
        for (const auto& entry : entries) names.push_back(entry.name);
    return names;
}

TemplateLibrary TemplateLibrary::from_metas(const fs::path& weapons, const fs::path& components,
                                            const fs::path& archetypes,
                                            const std::optional<fs::path>& animations) {
    // The animations file is optional; the loader needs the weapons first.
    std::error_code ec;
    // Decided once, so the size hint and the final load agree on whether the animations file is
    // used.
    const bool with_animations = animations && files::exists(*animations);
    // The reader sets its buffers aside once, for the largest file; the
    // size is only a hint, so a file it cannot see is left to the parse.
    std::size_t largest = 0;
    // A file whose size cannot be read only loses its hint; its real failure surfaces later in
    // read_file.
    for (const fs::path* p : {&weapons, &components, &archetypes}) {
        const std::uint64_t size = files::file_size(*p, ec);
        if (!ec) largest = std::max<std::size_t>(largest, size);
    }
    if (with_animations) {
        const std::uint64_t size = files::file_size(*animations, ec);
        if (!ec) largest = std::max<std::size_t>(largest, size);
    }
    xml::DocumentReader reader(largest);

    TemplateLibrary lib;
    // Each file is parsed whole before its loader touches the library. Weapons must be loaded
    // before animations, whose entries are matched to weapon names.
    detail::load_archetypes(lib, reader.read_file(archetypes));
    detail::load_components(lib, reader.read_file(components));
    detail::load_weapons(lib, reader.read_file(weapons));
    if (with_animations) detail::load_animations(lib, reader.read_file(*animations));
    return lib;
}

namespace detail {

std::optional<std::string> g(const xml::Document& doc, Index item, std::string_view tag) {
    return child_text(doc, item, tag);
}

std::optional<std::string> gref(const xml::Document& doc, Index item, std::string_view tag) {
    const Index child = doc.find(item, tag);
    if (child == NONE) return std::nullopt;
    // The ref attribute is returned as written, with no stripping, unlike g.
    const auto ref = doc.get(child, "ref");
    if (!ref) return std::nullopt;
    return std::string(*ref);
}

std::string raw_of(const xml::Element& el) { return xml::serialise_with_tail(el); }

std::string raw_of(const xml::Document& doc, Index el) { return doc.serialised_with_tail(el); }

std::vector<const xml::Element*> iter_type_items(const xml::Element& root,
                                                 std::string_view type_attr) {
    std::vector<const xml::Element*> items;
    // This element-based overload relies on Element::iter, which per the header includes root
    // itself.
    for (const xml::Element* el : root.iter("Item")) {
        const std::string* type = attribute(*el, "type");
        if (type != nullptr && *type == type_attr) items.push_back(el);
    }
    return items;
}

std::vector<Index> iter_type_items(const xml::Document& doc, Index root,
                                   std::string_view type_attr) {
    std::vector<Index> items;
    // Walks the index range from root up to end_of(root), taken as root's subtree in document
    // order with root included.
    for (Index el = root; el < doc.end_of(root); ++el) {
        if (doc.tag(el) != "Item") continue;
        // A missing type attribute yields an empty optional, which never equals `type_attr`.
        if (doc.get(el, "type") == type_attr) items.push_back(el);
    }
    return items;
}

std::string lower_case(std::string_view s) {
    // A single byte of 0x80 or above sends the whole string through text::to_lower; otherwise the
    // byte-wise ASCII lowering is enough.
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return text::to_lower(s);
    return text::ascii_lower(s);
}

std::string stripped(std::string_view s) {
    // An ASCII byte at either end is a whole character; when neither is
    // white space there is nothing to strip.
    const auto plain = [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x80 && !text::is_space(b);
    };
    // For example, "AK" is copied as it is, while " AK\n" starts with white space and goes through
    // text::strip.
    if (s.empty() || (plain(s.front()) && plain(s.back()))) return std::string(s);
    return text::strip(s);
}

std::string read(const fs::path& path) {
    const Bytes data = files::read_file(path);
    std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
    // The byte-order mark is removed before validation and is never part of the returned text.
    if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
    if (!text::is_valid_utf8(s))
        throw InvalidDataError(files::path_text(path) + ": not valid UTF-8 text");
    std::string out;
    out.reserve(s.size());
    // For example, "a\r\nb\rc" becomes "a\nb\nc": a CR is written as LF, and a directly following
    // LF is skipped.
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

void load_weapons(TemplateLibrary& lib, const xml::Document& doc) {
    IndexedTable table(lib.weapons);
    for (const Index item : iter_type_items(doc, xml::Document::root(), "CWeaponInfo")) {
        const Index name_el = doc.find(item, "Name");
        // Items without a Name child, or whose Name has no text, are not loaded.
        if (name_el == NONE) continue;
        const auto name = doc.text(name_el);
        if (!name) continue;

        OrderedMap<std::string, std::vector<ComponentEntry>> attach;
        if (const Index points = doc.find(item, "AttachPoints"); points != NONE) {
            for_children(doc, points, "Item", [&](Index point) {
                // An attach point without an AttachBone is filed under "?".
                std::string bone = child_text(doc, point, "AttachBone").value_or("?");
                std::vector<ComponentEntry> comps;
                for_children(doc, point, "Components", [&](Index list) {
                    for_children(doc, list, "Item", [&](Index comp) {
                        ComponentEntry entry;
                        entry.name = child_text(doc, comp, "Name");
                        if (const Index def = doc.find(comp, "Default"); def != NONE)
                            entry.is_default = doc.get(def, "value") == "true";
                        comps.push_back(std::move(entry));
                    });
                });
                attach.set(std::move(bone), std::move(comps));
            });
        }

        // Positional initialisation, so this list must follow WeaponTemplate's field order. The
        // two empty braces are components and animations.
        WeaponTemplate w{
            stripped(*name),
            g(doc, item, "Model"),
            g(doc, item, "Slot"),
            g(doc, item, "Audio"),
            gref(doc, item, "AmmoInfo"),
            g(doc, item, "WheelSlot"),
            g(doc, item, "Group"),
            g(doc, item, "HumanNameHash"),
            g(doc, item, "ReticuleStyleHash"),
            g(doc, item, "PickupHash"),
            g(doc, item, "MPPickupHash"),
            g(doc, item, "FireType"),
            std::move(attach),
            {},
            {},
            raw_of(doc, item),
        };
        // Derived from attach after construction, so the list matches the stored entries.
        w.components = w.component_names();
        std::string key = w.name;
        // A name that appears twice keeps its first position and takes the later item's data.
        table.set(std::move(key), std::move(w));
    }
}

void load_components(TemplateLibrary& lib, const xml::Document& doc) {
    // One walk finds the typed items; going through them once per type
    // keeps the type-major order in which later types win.
    std::vector<std::pair<Index, std::size_t>> typed;  // item, position in COMPONENT_TYPES
    // One pass over every element records each Item whose type is in COMPONENT_TYPES.
    for (Index el = xml::Document::root(); el < doc.size(); ++el) {
        if (doc.tag(el) != "Item") continue;
        const auto type = doc.get(el, "type");
        if (!type) continue;
        const auto at = std::find(COMPONENT_TYPES.begin(), COMPONENT_TYPES.end(), *type);
        if (at != COMPONENT_TYPES.end())
            typed.emplace_back(el, static_cast<std::size_t>(at - COMPONENT_TYPES.begin()));
    }
    IndexedTable table(lib.components);
    // With the type as the outer loop, a name that is defined as both ClipInfo (0) and ScopeInfo
    // (1) is set last by ScopeInfo, so the later type wins. Each pass rescans all of `typed`.
    for (std::size_t t = 0; t < COMPONENT_TYPES.size(); ++t) {
        for (const auto& [item, type] : typed) {
            if (type != t) continue;
            const Index name_el = doc.find(item, "Name");
            if (name_el == NONE) continue;
            const auto name = doc.text(name_el);
            if (!name) continue;
            ComponentTemplate c{stripped(*name), std::string(COMPONENT_TYPES[t]),
                                child_text(doc, item, "Model"), raw_of(doc, item)};
            std::string key = c.name;
            table.set(std::move(key), std::move(c));
        }
    }
}

void load_archetypes(TemplateLibrary& lib, const xml::Document& doc) {
    IndexedTable table(lib.archetypes);
    // The root itself is no row.
    for (Index item = xml::Document::root() + 1; item < doc.size(); ++item) {
        if (doc.tag(item) != "Item") continue;
        const Index model = doc.find(item, "modelName");
        if (model == NONE) continue;
        const auto model_text = doc.text(model);
        if (!model_text) continue;
        std::string model_name = stripped(*model_text);
        // When there is no txdName, the texture dictionary is taken to have the model's own name.
        std::string value = child_text(doc, item, "txdName").value_or(model_name);
        // Only the key is lower-cased; the stored dictionary name keeps its case.
        table.set(lower_case(model_name), std::move(value));
    }
}

void load_animations(TemplateLibrary& lib, const xml::Document& doc) {
    const Index sets = doc.find(xml::Document::root(), "WeaponAnimationsSets");
    if (sets == NONE) return;

    // The pointers and name views refer into lib.weapons, which is not resized during this
    // function.
    std::unordered_map<std::string_view, WeaponTemplate*> by_name;
    for (auto& [name, w] : lib.weapons) by_name.emplace(name, &w);

    for_children(doc, sets, "Item", [&](Index set) {
        std::optional<std::string> set_key;
        // A set without a key attribute stores its entries under an empty key.
        if (const auto k = doc.get(set, "key")) set_key = std::string(*k);
        const Index anims = doc.find(set, "WeaponAnimations");
        if (anims == NONE) return;
        for_children(doc, anims, "Item", [&](Index entry) {
            const auto key = doc.get(entry, "key");
            if (!key) return;
            auto it = by_name.find(*key);
            // Entries whose key names no loaded weapon are dropped.
            if (it == by_name.end()) return;
            it->second->animations.set(set_key, detail::raw_of(doc, entry));
        });
    });
}

}  // namespace detail

}  // namespace qvk::templates
