#pragma once
// Whether a build would put another weapon in the place of one a pack
// already holds under the same namespace (the same name picked for another
// replace folder), and the refusal that asks the user first.
//
// The facts of the weapon already there are read from what the pack keeps
// of it: its weapon meta (base weapon and main model) and its display name
// (the shared pack's state, or a standalone pack's text table). Packs come
// from anywhere, so nothing here fails on a damaged one: what cannot be
// read is reported as unknown, and an unknown weapon counts as another one
// (a standalone pack the build would replace whole is not taken for the
// same weapon unless it says so).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/naming.hpp"
#include "analysis/scanner.hpp"
#include "meta/metagen.hpp"
#include "pack/shared/state_reading.hpp"
#include "util/error.hpp"

namespace qvk::replacement {

namespace fs = std::filesystem;

// What a weapon is, as the user knows it. Empty texts are unknown.
struct WeaponFacts {
    std::string name;   // the display name
    std::string base;   // the base weapon's hash name, "WEAPON_PISTOL"
    std::string model;  // the main model, without the namespace
};

// A weapon a pack holds under the namespace in question.
struct Existing {
    WeaponFacts facts;
    fs::path where;     // the pack's archive, state file or folder
    bool known = true;  // false when the pack could not be read
};

// Base weapon and main model as the weapon meta `weapon_meta` names them,
// with the namespace of `suffix` ("qk_1a2b3c") taken off; none when the text
// does not say (it does not parse, or has no weapon item). `name` is left
// empty.
std::optional<WeaponFacts> facts_of_meta(std::string_view weapon_meta, std::string_view suffix);

// facts_of_meta's answers for the weapon metas one build has read, so a
// text the replacement question read is not parsed again by the add.
class MetaReadings {
public:
    // facts_of_meta(weapon_meta, suffix), parsed the first time only.
    std::optional<WeaponFacts> facts(std::string_view weapon_meta, std::string_view suffix);

private:
    struct Reading {
        std::string meta;
        std::string suffix;
        std::optional<WeaponFacts> facts;
    };
    std::vector<Reading> readings_;
};

// The weapon `suffix` in a standalone pack folder (dlc.rpf, else the loose
// tree) or in a standalone pack's archive; `label_name` is the text label of
// its display name. None when there is no such folder, archive or weapon.
std::optional<Existing> in_standalone_folder(const fs::path& pack_folder, std::string_view suffix,
                                             std::string_view label_name);
std::optional<Existing> in_standalone_archive(const fs::path& dlc_rpf, std::string_view suffix,
                                              std::string_view label_name);

// The weapon `suffix` of the shared pack staged in `pack_folder` (its state
// file, else the state its dlc.rpf carries), or of the shared pack's archive
// `dlc_rpf`. None when there is no such pack or weapon, and when the pack's
// state cannot be read: the shared pack's own steps refuse such a pack, or
// keep it aside, and never lose its weapons.
// With `read`, the record of the state file it read whole is left there,
// for the pack to take instead of reading the file again; with `readings`,
// the weapon meta it read is kept there.
std::optional<Existing> in_shared_folder(const fs::path& pack_folder, std::string_view suffix,
                                         std::optional<merge::StateRead>* read = nullptr,
                                         MetaReadings* readings = nullptr);
std::optional<Existing> in_shared_archive(const fs::path& dlc_rpf, std::string_view suffix);

// Whether `incoming` would take the place of another weapon: `existing`
// is unknown, or its base weapon or main model differs, or its display name
// differs beyond letter case. A weapon built again under its own name (an
// updated model) is no replacement.
bool replaces_another(const Existing& existing, const WeaponFacts& incoming);

// The progress line of a replacement the user allowed:
// "[!] Replacing '{old}' (base ..., model ...) with a different weapon: ...".
std::string replacing_line(const Existing& existing, const WeaponFacts& incoming);

// The weapon a build makes, as a replacement question names it: read from
// its weapon meta as the weapon already there is, with the scan's base
// weapon and main model where the meta does not say, and `name`. With
// `readings`, the meta is read through them.
WeaponFacts incoming_facts(const scanner::ScanResult& scan, const naming::NamePlan& plan,
                           const metagen::Metas& metas, const std::string& name,
                           MetaReadings* readings = nullptr);

// Another weapon under this name would vanish from the game without a
// word: the user is asked first. The first of `found` that `incoming`
// replaces raises ReplaceRefused (naming the pack folder `pack`) unless
// `allowed`; returns the weapon the build replaces with the user's word,
// if any.
std::optional<Existing> ask_before_replacing(const std::vector<std::optional<Existing>>& found,
                                             const std::string& pack, const WeaponFacts& incoming,
                                             bool allowed);

// Why the archive where `existing` lies cannot be read, when it is one
// that cannot (its descriptor, which tells whose pack it is, cannot be
// read from it); none for a weapon that is known, a folder, or an archive
// that can be read.
std::optional<std::string> unreadable_archive(const Existing& existing);

// Such an archive is no weapon the user could choose to replace: refused
// with an InvalidDataError that says what lies there (`why` it cannot be
// read) and what to do about it. `pack` is the pack folder's name.
[[noreturn]] void refuse_unreadable(const Existing& existing, const std::string& pack,
                                    const std::string& why);

// A build refused because it would replace another weapon; the user decides
// (another name keeps both, a build with replacing allowed replaces it).
class ReplaceRefused : public InvalidDataError {
public:
    ReplaceRefused(std::string pack, const Existing& existing, WeaponFacts incoming);

    const std::string& pack() const { return pack_; }  // the pack's folder name
    const WeaponFacts& existing() const { return existing_; }
    const WeaponFacts& incoming() const { return incoming_; }

private:
    std::string pack_;
    WeaponFacts existing_;
    WeaponFacts incoming_;
};

}  // namespace qvk::replacement
