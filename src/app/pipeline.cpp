#include "app/pipeline.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/naming.hpp"
#include "analysis/scanner.hpp"
#include "analysis/templates.hpp"
#include "meta/metagen.hpp"
#include "pack/install/installer.hpp"
#include "pack/pack_files.hpp"
#include "pack/road_options.hpp"
#include "pack/shared/road.hpp"
#include "pack/standalone/road.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/game_layout.hpp"

namespace qvk::pipeline {

namespace {

using json::Json;

constexpr std::string_view INDEX_FILE = "_index.json";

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

void check_price(std::int64_t value, const std::string& what, std::string_view field) {
    if (std::optional<std::string> refusal = price_refusal(value, what, field))
        throw InvalidDataError(*refusal);
}

// A price the game would read as another one is refused before any file is
// written.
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

// What the request must be before anything is logged, read or written.
void refuse_request(const BuildOptions& options) {
    if (options.install_game_dir && !options.pack_rpf && !options.merge_pack)
        throw InvalidDataError(
            "Installing into GTA V requires a packed dlc.rpf \u2014 enable RPF packing.");
}

// Scans the replace folder and names its base weapon; none (after saying
// why) when the base weapon cannot be determined.
std::optional<scanner::ScanResult> scan_input(const fs::path& input_folder,
                                              const BuildOptions& options, BuildReport& report) {
    const Logger& log = options.log;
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
    return scan;
}

// The weapon a build makes: its namespace, its meta generator and its
// meta files.
struct Weapon {
    naming::NamePlan plan;
    metagen::MetaGenerator gen;
    metagen::Metas metas;
};

metagen::GeneratorOptions generator_options(const BuildOptions& options) {
    metagen::GeneratorOptions gen_options;
    gen_options.price = options.price;
    gen_options.ammo_cost = options.ammo_cost;
    gen_options.weapon_name = options.name;
    gen_options.weapon_desc = options.desc;
    gen_options.component_prices = price_map(options.component_prices);
    return gen_options;
}

// Names the weapon from the base weapon's template record, renders its meta
// files and checks its components.
Weapon make_weapon(const scanner::ScanResult& scan, const BuildOptions& options,
                   BuildReport& report) {
    const Logger& log = options.log;
    const fs::path record = template_record_path(options.templates_dir, *scan.base_weapon);
    Json tpl = read_template_record(record, options.templates_dir);

    std::vector<std::string> models;
    for (const auto& g : scan.groups) models.push_back(g.stem);
    const naming::Namer namer(options.name);
    naming::NamePlan plan =
        namer.plan(*scan.base_weapon, models, template_component_names(tpl, record),
                   options.shop_id.value_or(DEFAULT_SHOP_ID));
    report.weapon_hash = plan.weapon_hash;

    Weapon weapon{
        plan, metagen::MetaGenerator(std::move(tpl), scan, plan, generator_options(options)), {}};
    const metagen::MetaGenerator& gen = weapon.gen;
    check_prices(gen.price(), gen.ammo_cost(), gen.component_prices());

    std::vector<std::string> roles;
    for (const auto& c : gen.components()) roles.emplace_back(c.role.name());
    log("Components: " + (roles.empty() ? std::string("\u2014") : join(roles, ", ")));

    weapon.metas = gen.generate_all();
    log_component_check(weapon.metas, gen.components(), log);
    return weapon;
}

// The locks a build holds until it has ended, released last first.
struct Locks {
    std::optional<files::FileLock> shared_pack;
    std::optional<files::FileLock> game;
    std::optional<files::FileLock> pack;  // the standalone pack's folder
};

// The shared pack is asked for first: a window that finds another one
// building it is refused at once instead of waiting for the game. One
// install into a game at a time: held from the clash check to the end of
// the install.
void hold_folders(const fs::path& out_dir, const BuildOptions& options, Locks& locks) {
    if (options.merge_pack)
        locks.shared_pack.emplace(
            installer::hold_pack_folder(out_dir, std::string(pack_files::SHARED_PACK_FOLDER)));
    if (options.install_game_dir)
        locks.game.emplace(
            installer::hold_game_folder(*options.install_game_dir, options.log, options.game_wait));
}

// What a road made, for the steps after it.
struct Made {
    Json result;
    fs::path root;                    // the pack folder
    std::optional<fs::path> dlc_rpf;  // none for a loose build
    std::optional<std::size_t> weapons_in_pack;
};

// What either road is told of the build's options, under their names.
pack_files::RoadOptions road_options(const BuildOptions& options) {
    return {.install_game_dir = options.install_game_dir,
            .pack_rpf = options.pack_rpf,
            .replace = options.replace,
            .on_phase = options.on_phase,
            .log = options.log};
}

// The weapon folded into the shared pack, which is always packed.
Made shared_road(const scanner::ScanResult& scan, const Weapon& weapon,
                 const fs::path& input_folder, const fs::path& out_dir,
                 const pack_files::RoadOptions& road) {
    const merge::BuildResult built = merge::build_shared_pack(
        scan, weapon.plan, weapon.metas, weapon.gen, input_folder, out_dir, road);
    return {merge::road_result(built), built.root, built.dlc_rpf, built.weapons.size()};
}

// `pack_lock` receives the pack folder's lock, held until the install has
// ended.
Made standalone_road(const scanner::ScanResult& scan, const Weapon& weapon,
                     const fs::path& input_folder, const fs::path& out_dir,
                     const pack_files::RoadOptions& road,
                     std::optional<files::FileLock>& pack_lock) {
    const assembler::BuildResult built = assembler::build_standalone_pack(
        scan, weapon.plan, weapon.metas, weapon.gen, input_folder, out_dir, road, pack_lock);
    return {built.to_json(), built.root, built.dlc_rpf, std::nullopt};
}

// Installs the pack a road made into the game (the pack is packed: a road
// that installs always packs) and adds "installed_to" to its result.
void install(Made& made, const BuildOptions& options, BuildReport& report) {
    phase(options, "install");
    report.installed_to =
        installer::install_to_game(*options.install_game_dir, made.dlc_rpf.value(),
                                   files::last_component(made.root), options.log)
            .parent_path();
    made.result["installed_to"] = files::path_text(*options.install_game_dir);
}

}  // namespace

bool ensure_templates(const fs::path& data_dir, const fs::path& templates_dir, const Logger& log) {
    std::optional<MissingMetas> missing;
    return detail::ensure_templates(data_dir, templates_dir, log, {}, missing);
}

bool detail::ensure_templates(const fs::path& data_dir, const fs::path& templates_dir,
                              const Logger& log,
                              const std::function<void(std::string_view)>& on_phase,
                              std::optional<MissingMetas>& missing_metas) {
    if (files::exists(templates_dir / INDEX_FILE)) return true;

    std::vector<std::string> missing;
    for (std::string_view name : game::VANILLA_METAS)
        if (!files::exists(data_dir / name)) missing.emplace_back(name);
    if (!missing.empty()) {
        log("[!] Missing vanilla metas in " + files::path_text(data_dir) + ": " +
            join(missing, ", "));
        missing_metas = MissingMetas{data_dir, std::move(missing)};
        return false;
    }

    if (on_phase) on_phase("templates");
    log("Building template library from vanilla metas\u2026");
    std::optional<fs::path> animations;
    if (files::exists(data_dir / game::ANIMATIONS_META))
        animations = data_dir / game::ANIMATIONS_META;
    const templates::TemplateLibrary lib = templates::TemplateLibrary::from_metas(
        data_dir / game::VANILLA_METAS[0], data_dir / game::VANILLA_METAS[1],
        data_dir / game::VANILLA_METAS[2], animations);
    lib.save(templates_dir);
    log("Done: " + std::to_string(lib.weapons.size()) + " weapon templates.");
    return true;
}

std::optional<std::string> price_refusal(std::int64_t value, std::string_view what,
                                         std::string_view field) {
    if (value >= PRICE_MIN && value <= PRICE_MAX) return std::nullopt;
    return std::string(what) + " " + std::to_string(value) +
           " does not fit the game's price field (" + std::string(field) +
           " in shop_weapon.meta), which holds " + std::to_string(PRICE_MIN) + " to " +
           std::to_string(PRICE_MAX) + ".";
}

std::optional<json::Json> build_addon(const fs::path& input_folder, const fs::path& out_dir,
                                      const BuildOptions& options) {
    refuse_request(options);
    // Refused before anything is made: the system would make or find a
    // folder of another name.
    std::vector<fs::path> folders = {input_folder, out_dir};
    if (options.install_game_dir) folders.push_back(*options.install_game_dir);
    for (const fs::path& folder : folders)
        if (std::optional<std::string> refusal = files::folder_name_refusal(folder))
            throw InvalidDataError(*refusal);
    BuildReport unreported;
    BuildReport& report = report_of(options, unreported);
    report.weapon_name = options.name;

    options.log("Target: GTA V Legacy (OPEN archive).");
    if (!detail::ensure_templates(options.data_dir, options.templates_dir, options.log,
                                  options.on_phase, report.missing_metas))
        return std::nullopt;

    phase(options, "scan");
    const std::optional<scanner::ScanResult> scan = scan_input(input_folder, options, report);
    if (!scan) return std::nullopt;

    phase(options, "metas");
    const Weapon weapon = make_weapon(*scan, options, report);

    Locks locks;
    hold_folders(out_dir, options, locks);
    phase(options, "pack");
    const pack_files::RoadOptions road = road_options(options);
    Made made = options.merge_pack
                    ? shared_road(*scan, weapon, input_folder, out_dir, road)
                    : standalone_road(*scan, weapon, input_folder, out_dir, road, locks.pack);
    options.log("output: " + files::path_text(made.root));
    report.pack = made.root;
    if (made.weapons_in_pack) report.weapons_in_pack = made.weapons_in_pack;

    if (options.install_game_dir) install(made, options, report);
    return std::move(made.result);
}

}  // namespace qvk::pipeline
