#pragma once
// Small hand-made template records, scan results and name plans for the
// meta generator's tests.

#include <string>
#include <tuple>
#include <vector>

#include "analysis/naming.hpp"
#include "analysis/scanner.hpp"
#include "meta/metagen.hpp"
#include "util/json.hpp"

namespace qvk::metagen {

// A generator's weapon block and kept components, for rendering hand-made
// ones.
struct MetaGeneratorTestAccess {
    static json::Json& winfo(MetaGenerator& g) { return g.winfo_; }
    static std::vector<EffComponent>& components(MetaGenerator& g) { return g.components_; }
};

}  // namespace qvk::metagen

namespace qvk::metagen::testing {

using access = MetaGeneratorTestAccess;

using json::Json;

struct AttachRow {
    std::string bone;
    Json name;  // text, or null
    bool is_default;
    std::string ctype;  // empty: the name has no component record
};

inline std::string component_block(const std::string& ctype, const std::string& name,
                                   const std::string& model) {
    return "<Item type=\"" + ctype + "\">\n      <Name>" + name + "</Name>\n      <Model>" + model +
           "</Model>\n    </Item>\n    ";
}

// A template record whose attach points are `rows`; every named row with a
// type gets a component record.
inline Json make_template(const std::vector<AttachRow>& rows, const std::string& raw_weapon) {
    Json attach = Json::object();
    Json names = Json::array();
    Json comps = Json::object();
    for (const auto& r : rows) {
        Json entry = Json::object();
        entry["name"] = r.name;
        entry["default"] = r.is_default;
        if (!attach.contains(r.bone)) attach[r.bone] = Json::array();
        attach[r.bone].push_back(entry);
        names.push_back(r.name);
        if (r.name.is_string() && !r.ctype.empty()) {
            const std::string n = r.name.get<std::string>();
            Json rec = Json::object();
            rec["name"] = n;
            rec["ctype"] = r.ctype;
            rec["model"] = "w_at_vanilla";
            rec["raw_xml"] = component_block(r.ctype, n, "w_at_vanilla");
            comps[n] = rec;
        }
    }
    Json weapon = Json::object();
    weapon["name"] = "WEAPON_DEMO";
    weapon["model"] = "w_pi_x";
    weapon["slot"] = "SLOT_DEMO";
    weapon["attach"] = attach;
    weapon["components"] = names;
    weapon["raw_xml"] = raw_weapon;
    Json tpl = Json::object();
    tpl["weapon"] = weapon;
    tpl["components"] = comps;
    tpl["archetypes"] = Json::object();
    tpl["animations"] = Json::object();
    return tpl;
}

// Groups as (stem, role); magazines and attachments are components.
inline scanner::ScanResult make_scan(
    const std::vector<std::pair<std::string, std::string>>& groups) {
    scanner::ScanResult s;
    s.folder = "/in";
    for (const auto& [stem, role] : groups) {
        scanner::AssetGroup g;
        g.stem = stem;
        g.role = role;
        g.files = {stem + ".ydr"};
        g.is_component = role == "attachment" || role.starts_with("mag");
        if (role == "main" && !s.main_model) s.main_model = stem;
        if (g.is_component) s.components.push_back(stem);
        s.groups.push_back(g);
    }
    s.base_weapon = "WEAPON_DEMO";
    s.template_found = true;
    s.template_source = "exact";
    return s;
}

// A plan in the namespace of the tag qkabc123; model names are keyed the
// way the namer keys them.
inline naming::NamePlan make_plan(const std::vector<std::string>& stems,
                                  const std::vector<std::string>& components) {
    naming::NamePlan p;
    p.slug = "demo_gun";
    p.suffix = "qk_abc123";
    p.weapon_hash = "WEAPON_DEMO_QKABC123";
    p.slot = "SLOT_DEMO_QKABC123";
    p.unlock = "CU_WEP_DEMO_QKABC123";
    p.device = "dlcWeapon_abc123";
    p.changeset = "DLC_QKABC123";
    p.shop_id = 1000;
    p.label_name = "QKN_QKABC123";
    p.label_desc = "QKD_QKABC123";
    p.label_tt = "QKT_QKABC123";
    p.label_upper = "QKU_QKABC123";
    for (const auto& s : stems)
        p.model_map.set(naming::model_key(s), naming::model_key(s) + "_qkabc123");
    for (const auto& c : components) p.component_map.set(c, c + "_QKABC123");
    return p;
}

}  // namespace qvk::metagen::testing
