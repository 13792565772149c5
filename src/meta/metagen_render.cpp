// The nine meta files and the text labels. Fixed texts carry substituted
// values escaped for XML, so a name taken from a vanilla file or from a file
// name can never make a file the game cannot parse.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "meta/metagen.hpp"
#include "meta/metagen_record.hpp"
#include "util/text.hpp"
#include "util/xml.hpp"

namespace qvk::metagen {

namespace {

using xml::escape_attribute;
using xml::escape_text;

// XML_DECL, then the lines, each ended by a line feed.
std::string document(const std::vector<std::string>& lines) {
    // Every line, the last included, ends in a line feed, so an empty line becomes a blank line.
    // Empty bodies use that, so the opening and closing tags stay on separate lines.
    std::string out(XML_DECL);
    for (const auto& line : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

}  // namespace

namespace detail {

// A tag the element lacks is left absent; nothing is added.
void set_text(xml::Element& el, std::string_view tag, const std::string& value) {
    if (xml::Element* child = el.find(tag)) child->text = value;
}

// Replaces the value of the first non-empty key="…" with new_key, which is inserted as given, so
// the caller escapes it. For example, `<A key="" b key="OLD">` with new_key W gives `<A key="" b
// key="W">`. With no usable key, the entry comes back unchanged.
std::string rekey_animation_entry(std::string_view entry, std::string_view new_key) {
    static constexpr std::string_view OPEN = "key=\"";
    for (std::size_t pos = entry.find(OPEN); pos != std::string_view::npos;
         pos = entry.find(OPEN, pos + 1)) {
        const std::size_t start = pos + OPEN.size();
        const std::size_t close = entry.find('"', start);
        // With no quote after this opening, no later opening can have one either, so the loop
        // stops.
        if (close == std::string_view::npos) break;  // no closing quote anywhere later either
        if (close == start) continue;                // key="" names nothing
        std::string out(entry.substr(0, start));
        out += new_key;
        out += entry.substr(close);
        return out;
    }
    return std::string(entry);
}

}  // namespace detail

std::string MetaGenerator::weapon_meta() const {
    const std::string& raw =
        record::text(record::member(winfo_, "raw_xml", "weapon"), "weapon raw_xml");
    // The template's raw XML is parsed afresh on each call, so the stored record is never changed.
    xml::Element root = xml::parse(raw);

    // Each tag the template lacks stays absent, because set_text adds nothing.
    detail::set_text(root, "Name", plan_.weapon_hash);
    detail::set_text(root, "Model", new_main_model());
    detail::set_text(root, "Slot", plan_.slot);
    detail::set_text(root, "HumanNameHash", plan_.label_name);

    // Attach points are written only when the template has the tag; otherwise no component appears
    // in weapon.meta.
    if (xml::Element* ap = root.find("AttachPoints")) {
        // The template's own attach points are dropped, and only kept components are written back.
        ap->clear_children();
        // Groups components by bone in order of first appearance. The pointers stay valid because
        // components_ is not changed in this const method.
        OrderedMap<std::string, std::vector<const EffComponent*>> by_bone;
        for (const auto& c : components_) {
            if (auto it = by_bone.find(c.bone); it != by_bone.end())
                it->second.push_back(&c);
            else
                by_bone.set(c.bone, std::vector<const EffComponent*>{&c});
        }
        for (const auto& [bone, list] : by_bone) {
            xml::Element item("Item");
            xml::Element& ab = item.append(xml::Element("AttachBone"));
            ab.text = bone;
            xml::Element comps("Components");
            for (const EffComponent* c : list) {
                xml::Element ci("Item");
                ci.append(xml::Element("Name")).text = c->new_name;
                // Default is written as a value attribute, not as text.
                ci.append(xml::Element("Default")).set("value", c->is_default ? "true" : "false");
                comps.append(std::move(ci));
            }
            item.append(std::move(comps));
            ap->append(std::move(item));
        }
    }

    const std::string slot = escape_text(plan_.slot);
    const std::string slot_entry = "<Entry>" + slot + "</Entry>";
    // The rebuilt weapon record goes into the second of four Infos items; the others stay empty.
    return document({
        "<CWeaponInfoBlob>",
        "  <SlotNavigateOrder>",
        "    <Item><WeaponSlots><Item>",
        "      <OrderNumber value=\"350\" />" + slot_entry,
        "    </Item></WeaponSlots></Item>",
        "    <Item><WeaponSlots><Item>",
        "      <OrderNumber value=\"350\" />" + slot_entry,
        "    </Item></WeaponSlots></Item>",
        "  </SlotNavigateOrder>",
        "  <SlotBestOrder><WeaponSlots><Item>",
        "    <OrderNumber value=\"10\" />" + slot_entry,
        "  </Item></WeaponSlots></SlotBestOrder>",
        "  <TintSpecValues /><FiringPatternAliases /><UpperBodyFixupExpressionData />",
        "  <AimingInfos />",
        "  <Infos><Item><Infos /></Item><Item><Infos>",
        "    " + xml::serialise(root),
        "  </Infos></Item><Item><Infos /></Item><Item><Infos /></Item></Infos>",
        "  <VehicleWeaponInfos /><WeaponGroupDamageForArmouredVehicleGlass />",
        "  <Name>" + escape_text(plan_.slug) + " (QVK)</Name>",
        "</CWeaponInfoBlob>",
    });
}

std::string MetaGenerator::weaponcomponents_meta() const {
    std::string blocks;
    for (const auto& c : components_) {
        // Each component's stored XML is parsed separately. Only Name and, where a new model was
        // planned and the tag exists, Model are changed.
        xml::Element root = xml::parse(c.raw_xml);
        detail::set_text(root, "Name", c.new_name);
        if (root.find("Model") != nullptr && c.new_model && !c.new_model->empty())
            detail::set_text(root, "Model", *c.new_model);
        // Blocks are joined by line feeds with no trailing one. With no components, the empty
        // string becomes a blank line inside Infos.
        if (!blocks.empty()) blocks += '\n';
        blocks += "    " + text::strip(xml::serialise(root));
    }
    return document({
        "<CWeaponComponentInfoBlob>",
        "  <Data>",
        "  </Data>",
        "  <Infos>",
        blocks,
        "  </Infos>",
        "  <InfoBlobName>" + escape_text(plan_.slug) + " (QVK)</InfoBlobName>",
        "</CWeaponComponentInfoBlob>",
    });
}

std::string MetaGenerator::weaponarchetypes_meta() const {
    // The main model always comes first, even when it is empty.
    std::vector<std::string> models{new_main_model()};
    for (const auto& c : components_) {
        if (!c.new_model || c.new_model->empty()) continue;
        // Exact-string deduplication keeps the first-seen order, so two clips sharing a new model
        // give one item.
        if (std::find(models.begin(), models.end(), *c.new_model) == models.end())
            models.push_back(*c.new_model);
    }
    std::vector<std::string> lines{"<CWeaponModelInfo__InitDataList>", "\t<InitDatas>"};
    for (const auto& m : models) {
        const std::string e = escape_text(m);
        lines.push_back("\t\t<Item>");
        lines.push_back("\t\t\t<modelName>" + e + "</modelName>");
        // The texture dictionary name is the model name.
        lines.push_back("\t\t\t<txdName>" + e + "</txdName>");
        lines.push_back("\t\t\t<ptfxAssetName>NULL</ptfxAssetName>");
        lines.push_back("\t\t\t<lodDist value=\"50\"/>");
        lines.push_back("\t\t</Item>");
    }
    lines.push_back("\t</InitDatas>");
    lines.push_back("</CWeaponModelInfo__InitDataList>");
    return document(lines);
}

std::string MetaGenerator::shop_weapon_meta() const {
    std::vector<std::string> lines{
        "<WeaponShopItemArray>",
        "\t<weaponShopItems>",
        "\t\t<Item>",
        "\t\t\t<lockHash>" + escape_text(plan_.unlock) + "</lockHash>",
        "\t\t\t<nameHash>" + escape_text(plan_.weapon_hash) + "</nameHash>",
        "\t\t\t<cost value=\"" + std::to_string(price_) + "\"/>",
        "\t\t\t<ammoCost value=\"" + std::to_string(ammo_cost_) + "\"/>",
        "\t\t\t<textLabel>" + escape_text(plan_.label_name) + "</textLabel>",
        "\t\t\t<weaponDesc>" + escape_text(plan_.label_desc) + "</weaponDesc>",
        "\t\t\t<weaponTT>" + escape_text(plan_.label_tt) + "</weaponTT>",
        "\t\t\t<weaponUppercase>" + escape_text(plan_.label_upper) + "</weaponUppercase>",
        "\t\t\t<id value=\"" + std::to_string(plan_.shop_id) + "\"/>",
        "\t\t\t<weaponComponents>",
    };
    // A blank line keeps the weaponComponents tags apart when nothing is kept.
    if (components_.empty()) lines.emplace_back();
    for (const auto& c : components_) {
        // A default clip gets WCT_CLIP1 and any other clip WCT_CLIP2. A role not tested below
        // stays WCT_INVALID.
        std::string label = "WCT_INVALID";
        if (c.role == ComponentRole::clip)
            label = c.is_default ? "WCT_CLIP1" : "WCT_CLIP2";
        else if (c.role == ComponentRole::suppressor)
            label = "WCT_SUPP";
        else if (c.role == ComponentRole::flashlight)
            label = "WCT_FLASH";
        else if (c.role == ComponentRole::scope)
            label = "WCT_SCOPE";
        lines.push_back("\t\t\t\t<Item>");
        lines.push_back("\t\t\t\t\t<componentName>" + escape_text(c.new_name) + "</componentName>");
        // The cost comes from component_cost, so a user price for the backing stem overrides the
        // fixed prices.
        lines.push_back("\t\t\t\t\t<cost value=\"" + std::to_string(component_cost(c)) + "\"/>");
        lines.push_back("\t\t\t\t\t<textLabel>" + label + "</textLabel>");
        lines.push_back("\t\t\t\t\t<componentDesc>INVALID</componentDesc>");
        lines.push_back("\t\t\t\t</Item>");
    }
    lines.insert(lines.end(), {
                                  "\t\t\t</weaponComponents>",
                                  "\t\t</Item>",
                                  "\t</weaponShopItems>",
                                  "</WeaponShopItemArray>",
                              });
    return document(lines);
}

std::string MetaGenerator::contentunlocks_meta() const {
    return document({
        "<SContentUnlocks>",
        "  <listOfUnlocks>",
        "\t<Item>" + escape_text(plan_.unlock) + "</Item>",
        "  </listOfUnlocks>",
        "</SContentUnlocks>",
    });
}

std::string MetaGenerator::weaponanimations_meta() const {
    std::vector<std::string> lines{"<CWeaponAnimationsSets>", "\t<WeaponAnimationsSets>"};
    bool any = false;
    // Animations are optional: absent or null gives an empty set. When present, the value must be
    // an object whose values are text, or it throws.
    const json::Json* anims = record::find_member(tpl_, "animations");
    if (anims != nullptr && !anims->is_null()) {
        // Escaped for an attribute because rekey_animation_entry puts it, unescaped, inside a
        // quoted key.
        const std::string hash = escape_attribute(plan_.weapon_hash);
        for (const auto& [set_key, entry] : record::object(*anims, "template animations").items()) {
            const std::string& raw = record::text(entry, "animation entry '" + set_key + "'");
            lines.push_back("\t\t<Item key=\"" + escape_attribute(set_key) + "\">");
            lines.push_back("\t\t\t<WeaponAnimations>");
            lines.push_back("\t\t\t\t" + text::strip(detail::rekey_animation_entry(raw, hash)));
            lines.push_back("\t\t\t</WeaponAnimations>");
            lines.push_back("\t\t</Item>");
            any = true;
        }
    }
    // Same blank-line rule as for an empty component list.
    if (!any) lines.emplace_back();
    lines.push_back("\t</WeaponAnimationsSets>");
    lines.push_back("</CWeaponAnimationsSets>");
    return document(lines);
}

// This and the next two documents are fixed texts with nothing substituted.
std::string MetaGenerator::loadouts_meta() const {
    return document({
        "<CPedInventoryLoadOutManager>",
        "  <LoadOuts />",
        "</CPedInventoryLoadOutManager>",
    });
}

std::string MetaGenerator::pedpersonality_meta() const {
    return document({
        "<CPedModelInfo__PersonalityDataList>",
        "\t<MovementModeUnholsterData />",
        "\t<PedPersonalities />",
        "</CPedModelInfo__PersonalityDataList>",
    });
}

std::string MetaGenerator::dlctext_meta() const {
    return document({
        "<CExtraTextMetaFile>",
        "\t<hasGlobalTextFile value=\"true\"/>",
        "\t<hasAdditionalText value=\"false\"/>",
        "\t<isTitleUpdate value=\"false\"/>",
        "</CExtraTextMetaFile>",
    });
}

Labels MetaGenerator::gxt_labels() const {
    Labels labels;
    labels.set(plan_.label_name, weapon_name_);
    // The upper-case label is derived from the weapon name, and both the description and the
    // tooltip label get the same description.
    labels.set(plan_.label_upper, text::to_upper(weapon_name_));
    labels.set(plan_.label_desc, weapon_desc_);
    labels.set(plan_.label_tt, weapon_desc_);
    return labels;
}

// Each renderer works on its own and only reads state, so the order here does not change any
// file's content.
Metas MetaGenerator::generate_all() const {
    Metas metas;
    metas.set("weapon.meta", weapon_meta());
    metas.set("weaponcomponents.meta", weaponcomponents_meta());
    metas.set("weaponarchetypes.meta", weaponarchetypes_meta());
    metas.set("shop_weapon.meta", shop_weapon_meta());
    metas.set("contentunlocks.meta", contentunlocks_meta());
    metas.set("weaponanimations.meta", weaponanimations_meta());
    metas.set("loadouts.meta", loadouts_meta());
    metas.set("pedpersonality.meta", pedpersonality_meta());
    metas.set("dlctext.meta", dlctext_meta());
    return metas;
}

std::vector<std::string> verify_component_metas(const Metas& metas,
                                                const std::vector<EffComponent>& components) {
    // A file absent from the map counts as empty text, so every component is reported missing from
    // it.
    auto text_of = [&](const char* key) -> std::string {
        const std::string* t = metas.get(std::string(key));
        return t ? *t : std::string();
    };
    const std::string comps = text_of("weaponcomponents.meta");
    const std::string weapon = text_of("weapon.meta");
    const std::string shop = text_of("shop_weapon.meta");

    std::vector<std::string> problems;
    for (const auto& c : components) {
        // The files hold every name in its escaped form.
        const std::string needle = xml::escape_text(c.new_name);
        // Presence is a plain substring test, so any occurrence anywhere in the file counts,
        // including one inside a longer name.
        if (comps.find(needle) == std::string::npos)
            problems.push_back(c.new_name + ": missing from weaponcomponents.meta");
        if (weapon.find(needle) == std::string::npos)
            problems.push_back(c.new_name + ": missing from weapon.meta AttachPoints");
        if (shop.find(needle) == std::string::npos)
            problems.push_back(c.new_name + ": missing from shop_weapon.meta");
    }
    // An empty list means every component name was found in all three files.
    return problems;
}

}  // namespace qvk::metagen
