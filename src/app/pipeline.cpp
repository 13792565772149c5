#include "app/pipeline.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analysis/templates.hpp"
#include "archive/rpf.hpp"
#include "meta/game_layout.hpp"
#include "pack/assembler.hpp"
#include "pack/installer.hpp"
#include "pack/merge.hpp"
#include "pack/pack_files.hpp"
#include "pack/replacement.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/user_folder.hpp"

namespace qvk::pipeline {

namespace {

using json::Json;

constexpr std::string_view INDEX_FILE = "_index.json";
constexpr auto REQUIRED_METAS = game::VANILLA_METAS;
constexpr std::string_view ANIMATIONS_META = game::ANIMATIONS_META;

// An entry of any kind (a dangling link counts as none, as a failed status
// does).
bool entry_exists(const fs::path& p) { return files::exists(p); }

std::string or_none(const std::optional<std::string>& s) { return s ? *s : "None"; }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += sep;
        out += items[i];
    }
    return out;
}

fs::path template_record_path(const fs::path& templates_dir, const std::string& base_weapon) {
    return templates_dir / files::path_from_text(base_weapon + ".json");
}

// The template record of the base weapon, read whole with its keys in file
// order. The library is only ever made whole, so a record it lacks means the
// folder was changed by hand: making it again is the way back.
Json read_template_record(const fs::path& file, const fs::path& templates_dir) {
    std::string text;
    try {
        text = files::read_text_file(file);
    } catch (const NotFoundError& e) {
        throw NotFoundError(std::string(e.what()) + "\nThe template library " +
                                files::path_text(templates_dir) +
                                " lacks this file: delete that folder and the next build makes it "
                                "again from the vanilla metas.",
                            e.facts());
    }
    return reading(file, [&] { return json::parse(text, files::path_text(file)); });
}

// The game reads each shop price into a signed 32-bit field.
constexpr std::int64_t PRICE_MIN = -2147483648LL;
constexpr std::int64_t PRICE_MAX = 2147483647LL;

void check_price(std::int64_t value, const std::string& what, std::string_view field) {
    // The shop would pay the player for the weapon.
    if (value < 0)
        throw InvalidDataError(what + " " + std::to_string(value) +
                               " is negative: a shop price is 0 or more.");
    if (value >= PRICE_MIN && value <= PRICE_MAX) return;
    throw InvalidDataError(what + " " + std::to_string(value) +
                           " does not fit the game's price field (" + std::string(field) +
                           " in shop_weapon.meta), which holds " + std::to_string(PRICE_MIN) +
                           " to " + std::to_string(PRICE_MAX) + ".");
}

// A price the game would read as another one, or a negative one, is
// refused before any file is written.
void check_prices(std::int64_t price, std::int64_t ammo_cost,
                  const OrderedMap<std::string, std::int64_t>& component_prices) {
    check_price(price, "The weapon price", "cost");
    check_price(ammo_cost, "The ammo price", "ammoCost");
    for (const auto& [stem, value] : component_prices)
        check_price(value, "The price of component '" + stem + "'", "cost");
}

// Textures alone give the weapon no model in the game: such a pack would
// install and show nothing.
void refuse_texture_only_model(const scanner::ScanResult& scan, const fs::path& input_folder) {
    for (const scanner::AssetGroup& g : scan.groups) {
        if (g.stem != scan.main_model || scanner::has_model_file(g)) continue;
        throw InvalidDataError("The replace folder " + files::path_text(input_folder) +
                               " holds only textures for the main model '" + g.stem + "' (" +
                               join(g.files, ", ") +
                               "), no model file.\nAn add-on weapon needs "
                               "the model file too: put the mod's " +
                               g.stem + ".ydr (or .yft, .ydd) into that folder, then build again.");
    }
}

// The template's component names, in stored order.
std::vector<std::string> template_component_names(const Json& tpl, const fs::path& file) {
    if (!tpl.is_object() || !tpl.contains("components"))
        throw MissingKeyError(files::path_text(file) + ": missing key 'components'");
    const Json& comps = tpl["components"];
    if (!comps.is_object())
        throw InvalidDataError(files::path_text(file) + ": 'components' is not an object");
    std::vector<std::string> names;
    for (const auto& item : comps.items()) names.push_back(item.key());
    return names;
}

OrderedMap<std::string, Json> price_map(const std::optional<Json>& prices) {
    OrderedMap<std::string, Json> out;
    if (!prices || prices->is_null()) return out;
    if (!prices->is_object())
        throw InvalidDataError("component_prices must map component stems to prices");
    for (const auto& item : prices->items()) out.set(item.key(), item.value());
    return out;
}

void phase(const BuildOptions& options, std::string_view name) {
    if (options.on_phase) options.on_phase(name);
}

BuildReport& report_of(const BuildOptions& options, BuildReport& unused) {
    return options.report != nullptr ? *options.report : unused;
}

// Runs the archive self-check and logs what it found; returns the problems.
std::vector<std::string> self_check(const std::filesystem::path& dlc_rpf, const Logger& log) {
    log("Self-checking RPF resources\u2026");
    std::vector<std::string> problems = rpf::verify_rpf_resources(dlc_rpf);
    if (!problems.empty()) {
        log("[!] Check FAILED \u2014 " + std::to_string(problems.size()) + " problem resources:");
        for (const auto& p : problems) log("    \u2717 " + p);
    }
    return problems;
}

void log_component_check(const metagen::Metas& metas,
                         const std::vector<metagen::EffComponent>& components, const Logger& log) {
    if (components.empty()) {
        log("Component check: this build has no weapon components.");
        return;
    }
    const std::vector<std::string> problems = metagen::verify_component_metas(metas, components);
    if (!problems.empty()) {
        log("[!] Component check: " + std::to_string(problems.size()) + " problem(s):");
        for (const auto& p : problems) log("    \u2717 " + p);
        return;
    }
    log("Component check: all " + std::to_string(components.size()) +
        " component(s) present in weapon.meta, weaponcomponents.meta and shop_weapon.meta.");
}

// The staged shared pack follows the game's copy: begun afresh when the
// game holds none, restored from it when it differs. Returns the weapons
// the game's copy holds (none without a copy).
merge::InstalledWeapons follow_the_game(const fs::path& out_dir, const fs::path& game_dir,
                                        const Logger& log) {
    const fs::path staged = out_dir / std::string(pack_files::SHARED_PACK_FOLDER);
    const fs::path installed =
        installer::installed_pack_path(game_dir, pack_files::SHARED_PACK_FOLDER);
    if (entry_exists(installed)) return merge::follow_installed(out_dir, installed, log);
    merge::remove_restore_leftovers(out_dir);
    if (files::entry_exists(staged)) {
        log("Installed 'Quiverkit' pack not found in the game (" + files::path_text(installed) +
            ") \u2014 starting a fresh pack instead of extending the previously staged one.");
        files::remove_tree_best_effort(staged);
    }
    return {};
}

// A weapon of the game's pack that the new pack lacks would vanish from
// the game with the install.
void refuse_dropping(const merge::InstalledWeapons& installed, const merge::BuildResult& built,
                     const fs::path& game_dir) {
    const std::unordered_set<std::string> now(built.weapons.begin(), built.weapons.end());
    std::vector<std::string> lost;
    for (const auto& [suffix, name] : installed)
        if (!now.contains(suffix)) lost.push_back("'" + name + "' (" + suffix + ")");
    if (lost.empty()) return;
    throw RuntimeError(
        "The new 'Quiverkit' pack lacks " + join(lost, ", ") + " of the pack installed in " +
        files::path_text(game_dir) + "; nothing was changed.\nDelete the staged pack " +
        files::path_text(built.root) + " so that the next build restores it from the game.");
}

// Raises `e`'s own kind (the first of Kinds it is) with the message `words`.
template <class... Kinds>
void rethrow_as(const Error& e, const std::string& words) {
    (
        [&] {
            if (dynamic_cast<const Kinds*>(&e) != nullptr) throw Kinds(words, e.facts());
        }(),
        ...);
}

// The weapon this build makes, as a replacement question names it: read
// from its weapon meta as the weapon already there is.
replacement::WeaponFacts incoming_facts(const scanner::ScanResult& scan,
                                        const naming::NamePlan& plan, const metagen::Metas& metas,
                                        const std::string& name) {
    replacement::WeaponFacts f;
    if (const std::string* meta = metas.get("weapon.meta"))
        if (auto facts = replacement::facts_of_meta(*meta, plan.suffix)) f = std::move(*facts);
    if (f.base.empty() && scan.base_weapon) f.base = *scan.base_weapon;
    if (f.model.empty() && scan.main_model) f.model = *scan.main_model;
    f.name = name;
    return f;
}

// Another weapon under this name would vanish from the game without a
// word: the user is asked first. Returns the weapon the build replaces
// with the user's word, if any.
std::optional<replacement::Existing> ask_before_replacing(
    const std::vector<std::optional<replacement::Existing>>& found, const std::string& pack,
    const replacement::WeaponFacts& incoming, bool allowed) {
    for (const auto& e : found) {
        if (!e || !replacement::replaces_another(*e, incoming)) continue;
        if (!allowed) throw replacement::ReplaceRefused(pack, *e, incoming);
        return e;
    }
    return std::nullopt;
}

// A message of the pack step in the user's words: a shipped asset by the
// name of the user's input file, not the name it ships under, and the
// files the step works on by the names they end up with, not the hidden
// work names they have until they are put in place.
std::string in_user_words(const std::string& message, const pack_files::Renames& renames,
                          const fs::path& input_folder, const fs::path& incoming) {
    std::string out = message;
    for (const auto& [source, packed] : renames) {
        if (source == packed) continue;
        const std::string shown = files::path_text(input_folder / files::path_from_text(source));
        // The name at the head of the message, as the archive writer gives it.
        if (out.starts_with(packed + ": ")) out = shown + out.substr(packed.size());
        // A copy waiting in the shared pack's incoming folder is the input file.
        if (incoming.empty()) continue;
        const std::string waiting = files::path_text(incoming / files::path_from_text(packed));
        for (std::size_t at = out.find(waiting); at != std::string::npos;
             at = out.find(waiting, at + shown.size()))
            out.replace(at, waiting.size(), shown);
    }
    return files::pack_work_names_unhidden(out);
}

// Runs a step of the pack with its errors in the user's words, each of its
// own kind.
template <class Step>
auto in_user_words(const Step& step, const pack_files::Renames& renames,
                   const fs::path& input_folder, const fs::path& incoming = {})
    -> decltype(step()) {
    try {
        return step();
    } catch (const Error& e) {
        const std::string words = in_user_words(e.what(), renames, input_folder, incoming);
        if (words == e.what()) throw;
        rethrow_as<InvalidDataError, NotFoundError, DecompressionError, FileSystemError,
                   EncodingError, TruncatedDataError, XmlSyntaxError, JsonSyntaxError,
                   MissingKeyError, RuntimeError>(e, words);
        throw;
    }
}

// One build at a time into a pack folder, whichever window runs it: the
// lock lies in the per-user locks folder, not in the pack folder, since a
// build replaces or removes the pack folder whole (and on Windows a folder
// with an open file in it cannot be renamed), nor beside it in the user's
// output folder.
files::FileLock hold_pack_folder(const fs::path& out_dir, const std::string& folder) {
    std::optional<files::FileLock> lock = files::FileLock::try_lock(
        files::lock_file_for("pack", out_dir / files::path_from_text(folder)));
    if (!lock)
        throw RuntimeError("Another Quiverkit Builder window is building into '" + folder +
                           "' \u2014 wait for it to finish, then build again.");
    return std::move(*lock);
}

}  // namespace

bool ensure_templates(const fs::path& data_dir, const fs::path& templates_dir, const Logger& log) {
    return detail::ensure_templates(data_dir, templates_dir, log, {});
}

bool detail::ensure_templates(const fs::path& data_dir, const fs::path& templates_dir,
                              const Logger& log,
                              const std::function<void(std::string_view)>& on_phase) {
    if (entry_exists(templates_dir / INDEX_FILE)) return true;

    std::vector<std::string> missing;
    for (std::string_view name : REQUIRED_METAS)
        if (!entry_exists(data_dir / name)) missing.emplace_back(name);
    if (!missing.empty()) {
        log("[!] Missing vanilla metas in " + files::path_text(data_dir) + ": " +
            join(missing, ", "));
        return false;
    }

    if (on_phase) on_phase("templates");
    log("Building template library from vanilla metas\u2026");
    std::optional<fs::path> animations;
    if (entry_exists(data_dir / ANIMATIONS_META)) animations = data_dir / ANIMATIONS_META;
    const templates::TemplateLibrary lib = templates::TemplateLibrary::from_metas(
        data_dir / REQUIRED_METAS[0], data_dir / REQUIRED_METAS[1], data_dir / REQUIRED_METAS[2],
        animations);
    lib.save(templates_dir);
    log("Done: " + std::to_string(lib.weapons.size()) + " weapon templates.");
    return true;
}

std::optional<json::Json> build_addon(const fs::path& input_folder, const fs::path& out_dir,
                                      const BuildOptions& options) {
    const Logger& log = options.log;
    if (options.install_game_dir && !options.pack_rpf && !options.merge_pack)
        throw InvalidDataError(
            "Installing into GTA V requires a packed dlc.rpf \u2014 enable RPF packing.");
    if (!naming::has_letter_or_digit(options.name))
        throw InvalidDataError(std::string(NAME_NEEDS_LETTER));

    BuildReport unreported;
    BuildReport& report = report_of(options, unreported);
    report.weapon_name = options.name;

    log("Target: GTA V Legacy (OPEN archive).");
    if (!detail::ensure_templates(options.data_dir, options.templates_dir, log, options.on_phase))
        return std::nullopt;

    const std::int64_t shop_id = options.shop_id.value_or(DEFAULT_SHOP_ID);

    phase(options, "scan");
    const scanner::InputScanner input_scanner(options.templates_dir);
    scanner::ScanResult scan = input_scanner.scan(input_folder);
    log("Scan: main model = " + or_none(scan.main_model) +
        ", class = " + or_none(scan.weapon_class));

    if (!scan.template_found || !scan.base_weapon) {
        log("[!] Base weapon not determined \u2014 build is not possible.");
        for (const auto& w : scan.warnings) log("    - " + w);
        return std::nullopt;
    }
    refuse_texture_only_model(scan, input_folder);
    log("Base weapon: " + *scan.base_weapon + "  (" + or_none(scan.template_source) + ")");
    for (const auto& w : scan.warnings) log("    ! " + w);
    report.base_weapon = *scan.base_weapon;

    phase(options, "metas");
    const fs::path record = template_record_path(options.templates_dir, *scan.base_weapon);
    Json tpl = read_template_record(record, options.templates_dir);

    std::vector<std::string> models;
    for (const auto& g : scan.groups) models.push_back(g.stem);
    const naming::Namer namer(options.name);
    naming::NamePlan plan =
        namer.plan(*scan.base_weapon, models, template_component_names(tpl, record), shop_id);
    report.weapon_hash = plan.weapon_hash;

    metagen::GeneratorOptions gen_options;
    gen_options.price = options.price;
    gen_options.ammo_cost = options.ammo_cost;
    gen_options.weapon_name = options.name;
    gen_options.weapon_desc = options.desc;
    gen_options.component_prices = price_map(options.component_prices);
    const metagen::MetaGenerator gen(std::move(tpl), scan, plan, std::move(gen_options));
    check_prices(gen.price(), gen.ammo_cost(), gen.component_prices());

    std::vector<std::string> roles;
    for (const auto& c : gen.components()) roles.emplace_back(c.role.name());
    log("Components: " + (roles.empty() ? std::string("\u2014") : join(roles, ", ")));

    const metagen::Metas metas = gen.generate_all();
    log_component_check(metas, gen.components(), log);

    // The shared pack is asked for first: a window that finds another one
    // building it is refused at once instead of waiting for the game.
    std::optional<files::FileLock> shared_lock;
    if (options.merge_pack)
        shared_lock.emplace(hold_pack_folder(out_dir, std::string(pack_files::SHARED_PACK_FOLDER)));
    // One install into a game at a time: held from the clash check to the
    // end of the install.
    std::optional<files::FileLock> game_lock;
    if (options.install_game_dir)
        game_lock.emplace(
            installer::hold_game_folder(*options.install_game_dir, log, options.game_wait));

    phase(options, "pack");
    if (options.merge_pack)
        return detail::build_merged(scan, plan, metas, gen, input_folder, out_dir,
                                    options.install_game_dir, log, options);

    if (options.install_game_dir)
        installer::refuse_clashing_packs(*options.install_game_dir,
                                         assembler::detail::sanitised_slug(plan.slug), plan.suffix,
                                         gen.weapon_name());
    const assembler::DlcAssembler assembler(scan, plan, metas, gen.gxt_labels(), input_folder);
    // Refused before the lock, whose file would be the first thing written.
    pack_files::check_shipped_names(pack_files::asset_renames(scan, plan));
    {
        const std::string folder = assembler::detail::sanitised_slug(plan.slug);
        std::vector<std::optional<replacement::Existing>> found;
        if (!folder.empty())
            found.push_back(replacement::in_standalone_folder(
                out_dir / files::path_from_text(folder), plan.suffix, plan.label_name));
        if (options.install_game_dir && !folder.empty())
            found.push_back(replacement::in_standalone_archive(
                installer::installed_pack_path(*options.install_game_dir, folder), plan.suffix,
                plan.label_name));
        const replacement::WeaponFacts incoming =
            incoming_facts(scan, plan, metas, gen.weapon_name());
        if (const auto replaced = ask_before_replacing(found, folder, incoming, options.replace))
            log(replacement::replacing_line(*replaced, incoming));
    }
    // Held until the install has ended. A name that leaves no pack folder
    // is refused by the build itself before anything is written.
    std::optional<files::FileLock> pack_lock;
    if (const std::string folder = assembler::detail::sanitised_slug(plan.slug); !folder.empty())
        pack_lock.emplace(hold_pack_folder(out_dir, folder));
    // The new pack is checked before it takes the old one's place: a pack
    // that fails leaves the previous one as it was.
    const auto check = [&](const assembler::BuildResult& made) {
        log("WEAPON hash: " + plan.weapon_hash);
        log("Assets copied: " + std::to_string(made.assets.size()));
        if (!made.packed) {
            log("Assets laid out loose \u2014 build with pack_rpf=True for a dlc.rpf.");
            return;
        }
        log("Packed into a single dlc.rpf (" + made.manifest.at("dlc_rpf_size").dump() +
            " bytes).");
        phase(options, "self-check");
        const std::vector<std::string> problems = self_check(made.dlc_rpf.value(), log);
        if (!problems.empty()) {
            log("[!] Archive is NOT usable in the game (see above). Build aborted.");
            throw RuntimeError(
                "dlc.rpf check failed: " + std::to_string(problems.size()) +
                " resources are corrupt (unpacked size doesn't match the flagged size).");
        }
        log("Self-check passed: all resources decompress to exactly their flagged page size "
            "\u2014 ready to install.");
    };
    const assembler::BuildResult built =
        in_user_words([&] { return assembler.build(out_dir, options.pack_rpf, check); },
                      pack_files::asset_renames(scan, plan), input_folder);
    Json result = built.to_json();
    report.pack = built.root;
    log("output: " + files::path_text(built.root));

    if (options.install_game_dir) {
        // Step 1 turned away an unpacked standalone install, so the archive
        // exists here.
        phase(options, "install");
        report.installed_to =
            installer::install_to_game(*options.install_game_dir, built.dlc_rpf.value(),
                                       files::last_component(built.root), log)
                .parent_path();
        result["installed_to"] = files::path_text(*options.install_game_dir);
    }
    return result;
}

namespace detail {

std::string dlc_folder_name(std::string_view name) {
    return assembler::detail::sanitised_slug(naming::slugify(name));
}

json::Json build_merged(const scanner::ScanResult& scan, const naming::NamePlan& plan,
                        const metagen::Metas& metas, const metagen::MetaGenerator& gen,
                        const fs::path& input_folder, const fs::path& out_dir,
                        const std::optional<fs::path>& install_dir, const Logger& log,
                        const BuildOptions& options) {
    BuildReport unreported;
    BuildReport& report = report_of(options, unreported);
    const std::string folder(pack_files::SHARED_PACK_FOLDER);
    if (install_dir)
        installer::refuse_clashing_packs(*install_dir, folder, plan.suffix, gen.weapon_name());
    const metagen::Labels labels = gen.gxt_labels();
    const pack_files::Renames renames = pack_files::asset_renames(scan, plan);
    // The pool is one folder on a case-blind file system in the game.
    pack_files::check_shipped_names(renames);
    {
        // The staged pack follows the game's copy, and is begun afresh when
        // the game holds none.
        std::optional<replacement::Existing> found;
        if (!install_dir)
            found =
                replacement::in_shared_folder(out_dir / files::path_from_text(folder), plan.suffix);
        else if (const fs::path installed = installer::installed_pack_path(*install_dir, folder);
                 entry_exists(installed))
            found = replacement::in_shared_archive(installed, plan.suffix);
        // The add names the weapon it replaces itself.
        (void)ask_before_replacing(
            {found}, folder, incoming_facts(scan, plan, metas, gen.weapon_name()), options.replace);
    }

    // What the game holds already: a build never installs a pack without it.
    std::optional<merge::InstalledWeapons> installed_weapons;
    if (install_dir) installed_weapons = follow_the_game(out_dir, *install_dir, log);

    merge::MergedPack pack(out_dir, log);
    // The pack changes only once its archive has passed every check.
    merge::PackUpdate update(pack, plan.suffix, gen.weapon_name(), metas, labels, input_folder,
                             renames);
    merge::BuildResult built;
    try {
        built = in_user_words([&] { return update.build(); }, renames, input_folder,
                              pack.src() / ".incoming");

        log("WEAPON hash: " + plan.weapon_hash);
        log("Packed 'Quiverkit' into a single dlc.rpf (" + std::to_string(built.size) + " bytes, " +
            std::to_string(built.weapons.size()) + " weapon(s)).");
        phase(options, "self-check");
        const std::vector<std::string> problems = self_check(update.archive(), log);
        if (!problems.empty())
            throw RuntimeError("dlc.rpf check failed: " + std::to_string(problems.size()) +
                               " resources are corrupt.");
        if (installed_weapons) refuse_dropping(*installed_weapons, built, *install_dir);
        update.commit();
    } catch (...) {
        // The add logged its "Merged into" line when it was made; the pack
        // changes only at the commit.
        if (!update.left_for_next())
            log("[!] Nothing was merged: the '" + folder + "' pack was left as it was.");
        throw;
    }
    log("Self-check passed: all resources unpack to their flagged size \u2014 ready to install.");
    log("output: " + files::path_text(built.root));
    report.pack = built.root;
    report.weapons_in_pack = built.weapons.size();

    Json weapons = Json::array();
    for (const auto& w : built.weapons) weapons.push_back(w);
    Json result = Json::object();
    result["root"] = files::path_text(built.root);
    result["dlc_rpf"] = files::path_text(built.dlc_rpf);
    result["packed"] = true;
    result["merged"] = true;
    result["assets"] = Json::array();
    result["weapons_in_pack"] = weapons;
    Json manifest = Json::object();
    manifest["folder"] = folder;
    manifest["weapons"] = weapons;
    result["manifest"] = manifest;

    if (install_dir) {
        phase(options, "install");
        report.installed_to =
            installer::install_to_game(*install_dir, built.dlc_rpf, folder, log).parent_path();
        result["installed_to"] = files::path_text(*install_dir);
    }
    return result;
}

}  // namespace detail

}  // namespace qvk::pipeline
