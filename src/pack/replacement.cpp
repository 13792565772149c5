/*
 * Finds out whether a weapon with the same names already lies where a pack is about to go, and
 * decides whether building would replace a different weapon. The in_* functions look in a
 * standalone pack (archive or loose folder) or a shared pack (state file or state embedded in the
 * archive). They return nullopt when nothing of that weapon is there, and an Existing with known
 * false when something is there but its facts cannot be read. The facts (display name, base,
 * model) come from the weapon meta through facts_of_meta, which MetaReadings can cache.
 * ask_before_replacing then compares each candidate against incoming_facts and throws
 * ReplaceRefused unless replacing is allowed.
 */
#include "pack/replacement.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "archive/gxt.hpp"
#include "archive/rpf.hpp"
#include "pack/pack_files.hpp"
#include "pack/shared/layout.hpp"
#include "pack/shared/state.hpp"
#include "pack/shared/state_reading.hpp"
#include "util/bytes.hpp"
#include "util/files.hpp"
#include "util/game_layout.hpp"
#include "util/text.hpp"
#include "util/xml.hpp"

namespace qvk::replacement {

namespace {

// Strips the tail only when s is strictly longer than it. For example, "WEAPON_X_QKAB" with tail
// "_QKAB" gives "WEAPON_X", while a string equal to the tail is kept whole, so the result is never
// made empty.
std::string without_tail(const std::string& s, const std::string& tail) {
    return s.size() > tail.size() && s.ends_with(tail) ? s.substr(0, s.size() - tail.size()) : s;
}

// For example, suffix "qk_1a" gives AI_DIR + "/weapon_qk_1a.meta", the same path in an archive and
// in a loose folder.
std::string weapon_meta_path(std::string_view suffix) {
    return std::string(pack_files::AI_DIR) + "/weapon_" + std::string(suffix) + ".meta";
}

// The language whose table the display name is read from; every language
// archive of a pack holds the same table.
std::string text_table_path() {
    return std::string(pack_files::LANG_DIR) + "/" +
           pack_files::language_archive_name(pack_files::LANGS[0]);
}

// Reads the table as gxt2 and looks the label up by its joaat hash. A missing label gives an empty
// string, but a table that fails to parse throws to the caller.
std::string label_text(ByteView table, std::string_view label_name) {
    const auto texts = gxt::read_gxt2(table);
    const std::string* text = texts.get(gxt::joaat(label_name));
    return text != nullptr ? *text : std::string();
}

// The display name a standalone pack's archive carries in its text table;
// empty when it cannot be read.
std::string archive_display_name(const fs::path& dlc_rpf, std::string_view label_name) {
    // Opens the first language's archive nested inside the outer one and reads its text table. Any
    // failure at any step leaves the name empty rather than failing the lookup.
    try {
        const rpf::ArchiveListing outer(dlc_rpf);
        for (const auto& e : outer.tree()) {
            if (e.is_dir || e.path != text_table_path()) continue;
            const rpf::ArchiveListing lang(outer, e);
            for (const auto& f : lang.files())
                if (f.name == pack_files::TEXT_TABLE)
                    return label_text(lang.content(f), label_name);
        }
    } catch (const std::exception&) {
    }
    return {};
}

// Empty facts with known false, so described() shows every field as "unknown".
std::optional<Existing> unreadable(const fs::path& where) {
    return Existing{WeaponFacts{}, where, false};
}

// With a cache, the same meta text and suffix are parsed only once across callers.
std::optional<WeaponFacts> read_facts(std::string_view weapon_meta, std::string_view suffix,
                                      MetaReadings* readings) {
    return readings != nullptr ? readings->facts(weapon_meta, suffix)
                               : facts_of_meta(weapon_meta, suffix);
}

// The name always comes from the caller, never from the meta. A meta that yields no facts still
// keeps the name, but with known false.
Existing from_meta(std::string_view weapon_meta, std::string_view suffix, std::string name,
                   const fs::path& where, MetaReadings* readings = nullptr) {
    std::optional<WeaponFacts> facts = read_facts(weapon_meta, suffix, readings);
    if (!facts) return Existing{WeaponFacts{std::move(name), {}, {}}, where, false};
    facts->name = std::move(name);
    return Existing{std::move(*facts), where, true};
}

// The weapon `suffix` of a shared pack's state.
std::optional<Existing> in_state(const merge::PackState& state, std::string_view suffix,
                                 const fs::path& where, MetaReadings* readings = nullptr) {
    // A state with a problem counts as holding no weapon, so it yields nullopt rather than an
    // unreadable Existing.
    if (state.problem || state.weapons.problem) return std::nullopt;
    const auto it = state.weapons.value.find(std::string(suffix));
    if (it == state.weapons.value.end()) return std::nullopt;
    const merge::Field<merge::WeaponEntry>& weapon = it->second;
    const std::string* name = merge::display_name(weapon);
    const std::string meta_name = "weapon_" + std::string(suffix) + ".meta";
    // Only a readable file list that contains this suffix's meta gives known facts. Otherwise the
    // entry exists but is reported as unreadable, keeping whatever display name it has.
    if (!weapon.problem && !weapon.value.files.problem)
        for (const merge::FileEntry& f : weapon.value.files.value)
            if (f.name == meta_name)
                return from_meta(f.content.text(), suffix, name ? *name : std::string(), where,
                                 readings);
    return Existing{WeaponFacts{name ? *name : std::string(), {}, {}}, where, false};
}

// Fills empty fields with "unknown" for messages.
std::string shown(const std::string& s) { return s.empty() ? std::string("unknown") : s; }

std::string described(const WeaponFacts& f) {
    return "'" + shown(f.name) + "' (base " + shown(f.base) + ", model " + shown(f.model) + ")";
}

// The wording depends on known: a readable weapon is named plainly, and an unreadable one is
// described with whatever fields are known.
std::string refusal_text(const std::string& pack, const Existing& existing,
                         const WeaponFacts& incoming) {
    const std::string there =
        existing.known ? "the weapon " + described(existing.facts)
                       : "a weapon that cannot be read (" + described(existing.facts) + ")";
    return files::path_text(existing.where) + ": the pack '" + pack + "' already holds " + there +
           " under the names that '" + incoming.name + "' gives; building " + described(incoming) +
           " would replace it.\nTo keep both, build this weapon under another name; to replace "
           "the earlier one, build again and choose to replace it.";
}

}  // namespace

std::optional<WeaponFacts> facts_of_meta(std::string_view weapon_meta, std::string_view suffix) {
    // The namespace of suffix "qk_1a2b3c": weapon names end in "_QK1A2B3C",
    // model names in "_qk1a2b3c".
    const std::string s(suffix);
    const std::string h = s.starts_with("qk_") ? s.substr(3) : s;
    try {
        const xml::Element root = xml::parse(weapon_meta);
        for (const xml::Element* item : root.iter("Item")) {
            if (item->get("type") != "CWeaponInfo") continue;
            const xml::Element* name = item->find("Name");
            const xml::Element* model = item->find("Model");
            // Only the first CWeaponInfo item counts. If it lacks Name or Model text, the loop
            // stops rather than trying a later item, and the result is nullopt.
            if (name == nullptr || model == nullptr || !name->text || !model->text) break;
            return WeaponFacts{{},
                               without_tail(*name->text, "_QK" + text::to_upper(h)),
                               without_tail(*model->text, "_qk" + h)};
        }
    } catch (const std::exception&) {
        // Stored texts are anyone's to write: one that does not parse says nothing.
    }
    return std::nullopt;
}

std::optional<WeaponFacts> MetaReadings::facts(std::string_view weapon_meta,
                                               std::string_view suffix) {
    // A linear search keyed by the exact meta text and suffix. A nullopt result is cached too, so
    // a meta that failed to parse is not parsed again.
    for (const Reading& r : readings_)
        if (r.meta == weapon_meta && r.suffix == suffix) return r.facts;
    readings_.push_back(
        Reading{std::string(weapon_meta), std::string(suffix), facts_of_meta(weapon_meta, suffix)});
    return readings_.back().facts;
}

std::optional<Existing> in_standalone_archive(const fs::path& dlc_rpf, std::string_view suffix,
                                              std::string_view label_name) {
    // Missing file or missing meta gives nullopt, meaning no such weapon there. Any other read
    // failure reports the archive as unreadable.
    if (!files::is_file(dlc_rpf)) return std::nullopt;
    std::string meta;
    try {
        meta = to_string(rpf::read_rpf_inner_file(dlc_rpf, weapon_meta_path(suffix)));
    } catch (const NotFoundError&) {
        return std::nullopt;  // a pack, but none of this weapon
    } catch (const std::exception&) {
        return unreadable(dlc_rpf);
    }
    return from_meta(meta, suffix, archive_display_name(dlc_rpf, label_name), dlc_rpf);
}

std::optional<Existing> in_standalone_folder(const fs::path& pack_folder, std::string_view suffix,
                                             std::string_view label_name) {
    try {
        if (!files::is_folder(pack_folder)) return std::nullopt;
        const fs::path archive = pack_folder / game::PACK_ARCHIVE;
        // A packed archive takes precedence over loose files in the same folder.
        if (files::exists(archive)) return in_standalone_archive(archive, suffix, label_name);
        const fs::path meta = pack_folder / files::path_from_text(weapon_meta_path(suffix));
        if (!files::exists(meta)) return std::nullopt;
        std::string name;
        // A text table that cannot be read only costs the display name, while a failure outside
        // this inner try marks the whole folder unreadable.
        try {
            name =
                label_text(files::read_file(pack_folder / files::path_from_text(text_table_path()) /
                                            std::string(pack_files::TEXT_TABLE)),
                           label_name);
        } catch (const std::exception&) {
        }
        return from_meta(files::read_text_file(meta), suffix, std::move(name), pack_folder);
    } catch (const std::exception&) {
        return unreadable(pack_folder);
    }
}

std::optional<Existing> in_shared_archive(const fs::path& dlc_rpf, std::string_view suffix) {
    // Unlike in_standalone_archive, every failure here, including an unreadable archive, gives
    // nullopt.
    try {
        if (!files::is_file(dlc_rpf)) return std::nullopt;
        // Read as the pack reads it (a state of many weapons is megabytes).
        const std::optional<merge::PackState> state = merge::read_embedded_state(
            to_string(rpf::read_rpf_inner_file(dlc_rpf, merge::PackLayout::STATE_FILE)));
        if (!state) return std::nullopt;
        return in_state(*state, suffix, dlc_rpf);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Existing> in_shared_folder(const fs::path& pack_folder, std::string_view suffix,
                                         std::optional<merge::StateRead>* read,
                                         MetaReadings* readings) {
    const fs::path state = merge::PackLayout(pack_folder).state_file();
    try {
        // The loose state file comes first; only when it is absent is the packed archive's
        // embedded state read.
        if (!files::exists(state))
            return in_shared_archive(pack_folder / game::PACK_ARCHIVE, suffix);
        merge::PackState record = merge::read_state_file(state);
        std::optional<Existing> found = in_state(record, suffix, state, readings);
        // Hands the parsed state to the caller for reuse. This happens only when the state file
        // was read, so after a throw or the archive path, *read is left as it was.
        if (read != nullptr) *read = merge::StateRead{state, std::move(record)};
        return found;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Same weapon only when the existing facts are known, base and model match exactly, and names
// match ignoring case. For example, "Rifle" and "rifle" with equal base and model give false.
bool replaces_another(const Existing& existing, const WeaponFacts& incoming) {
    const WeaponFacts& was = existing.facts;
    if (!existing.known || was.base != incoming.base || was.model != incoming.model) return true;
    try {
        return text::to_lower(was.name) != text::to_lower(incoming.name);
    } catch (const std::exception&) {
        return was.name != incoming.name;  // a name that is no UTF-8
    }
}

// For a known weapon the fields are shown raw, even when empty. For an unknown one, described()
// fills in "unknown".
std::string replacing_line(const Existing& existing, const WeaponFacts& incoming) {
    const WeaponFacts& was = existing.facts;
    const std::string head =
        "[!] Replacing " +
        (existing.known ? "'" + was.name + "' (base " + was.base + ", model " + was.model + ")"
                        : described(was)) +
        " with ";
    // The words the shared pack has always used for another base or model.
    if (!existing.known || was.base != incoming.base || was.model != incoming.model)
        return head + "a different weapon: base " + incoming.base + ", model " + incoming.model +
               ".";
    return head + "'" + incoming.name + "'.";
}

// Facts come from the generated weapon.meta when present. Empty base or model falls back to the
// scan's values, and the name is always the one passed in.
WeaponFacts incoming_facts(const scanner::ScanResult& scan, const naming::NamePlan& plan,
                           const metagen::Metas& metas, const std::string& name,
                           MetaReadings* readings) {
    WeaponFacts f;
    if (const std::string* meta = metas.get("weapon.meta"))
        if (auto facts = read_facts(*meta, plan.suffix, readings)) f = std::move(*facts);
    if (f.base.empty() && scan.base_weapon) f.base = *scan.base_weapon;
    if (f.model.empty() && scan.main_model) f.model = *scan.main_model;
    f.name = name;
    return f;
}

std::optional<Existing> ask_before_replacing(const std::vector<std::optional<Existing>>& found,
                                             const std::string& pack, const WeaponFacts& incoming,
                                             bool allowed) {
    // The first candidate that would replace another decides. Absent entries and the same weapon
    // are skipped.
    for (const auto& e : found) {
        if (!e || !replaces_another(*e, incoming)) continue;
        if (!allowed) throw ReplaceRefused(pack, *e, incoming);
        return e;
    }
    return std::nullopt;
}

// Only an unknown Existing that is a file is probed, by reading setup2.xml from it. A missing
// descriptor gives nullopt, and any other failure returns its message as the reason.
std::optional<std::string> unreadable_archive(const Existing& existing) {
    if (existing.known || !files::is_file(existing.where)) return std::nullopt;
    try {
        (void)rpf::read_rpf_inner_file(existing.where, "setup2.xml");
    } catch (const NotFoundError&) {
        return std::nullopt;  // an archive, without a descriptor
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// Always throws. Existing.where names the blocking file in the message.
void refuse_unreadable(const Existing& existing, const std::string& pack, const std::string& why) {
    throw InvalidDataError(files::path_text(existing.where) +
                           ": a dlc.rpf that cannot be read lies where the pack '" + pack +
                           "' goes (" + why +
                           "); the build leaves it as it is.\nMove or delete that file, then "
                           "build again, or build this weapon under another name.");
}

// Base classes are built before members, so refusal_text reads pack and incoming before they are
// moved into the fields.
ReplaceRefused::ReplaceRefused(std::string pack, const Existing& existing, WeaponFacts incoming)
    : InvalidDataError(refusal_text(pack, existing, incoming)),
      pack_(std::move(pack)),
      existing_(existing.facts),
      incoming_(std::move(incoming)) {}

}  // namespace qvk::replacement
