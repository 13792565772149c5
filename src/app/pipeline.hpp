#pragma once
// One whole build, from a replace folder to a finished add-on pack: the
// template library on first use, the scan, the namespace, the meta files
// and their check, the standalone pack or the shared pack, the archive
// self-check and, when a game folder is given, the installation. No window
// code lives here; the desktop shell calls build_addon on its worker thread
// with a logger of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/logger.hpp"

namespace qvk::pipeline {

namespace fs = std::filesystem;

// The shop id of every build whose caller names none.
inline constexpr std::int64_t DEFAULT_SHOP_ID = 1000;
constexpr std::int64_t PRICE_MIN = -2147483648LL;
constexpr std::int64_t PRICE_MAX = 2147483647LL;

// The refusal of a weapon name that would slug to the fallback "addon" and
// so take the place of every other such weapon.
inline constexpr std::string_view NAME_NEEDS_LETTER =
    "The weapon name needs at least one letter or digit.";

// What a build made, for a caller that shows it: filled as the build
// learns each fact, so that a failed build leaves what it got to.
// The vanilla meta files a build lacked to make the template library, and
// the data folder it looked in.
struct MissingMetas {
    fs::path folder;
    std::vector<std::string> names;  // in their documented order
};

struct BuildReport {
    std::string weapon_name;  // the display name, as the caller gave it
    std::string weapon_hash;  // "WEAPON_..."
    std::string base_weapon;  // the base weapon's hash name
    // The shared pack's weapon count once it is built (shared builds only).
    std::optional<std::size_t> weapons_in_pack;
    std::optional<fs::path> pack;          // the built pack folder
    std::optional<fs::path> installed_to;  // the installed pack's folder in the game
    // Why a build stopped before its scan: the meta files it lacked.
    std::optional<MissingMetas> missing_metas;
};

// The named options of build_addon, in their documented order. The first
// three have no useful default and must be set.
struct BuildOptions {
    fs::path templates_dir;
    fs::path data_dir;
    std::string name;
    std::string desc = "An add-on weapon.";
    std::int64_t price = 5000;
    std::int64_t ammo_cost = 100;
    // None means DEFAULT_SHOP_ID; 0 is a shop id like any other.
    std::optional<std::int64_t> shop_id;
    // Component asset stem to price (a JSON object), overriding the
    // generator's per-role defaults.
    std::optional<json::Json> component_prices;
    bool pack_rpf = true;
    bool merge_pack = false;
    std::optional<fs::path> install_game_dir;
    Logger log = stdout_logger();
    // Told each step's name as it begins: "templates" (only when the library is built), "scan",
    // "metas", "pack", "self-check" (packed builds), "install" (with a game folder).
    std::function<void(std::string_view)> on_phase;
    // When set, filled with what the build made (BuildReport).
    BuildReport* report = nullptr;
    // Lets the build replace another weapon the pack holds under this name.
    bool replace = false;
    // How long an install waits for another window's install into the same game.
    std::chrono::milliseconds game_wait{30000};
};

// Runs one build and returns its result map: the assembler's result (plus
// "installed_to" after an installation) or the shared pack's. None when the
// vanilla meta files are missing or the base weapon cannot be determined;
// every other failure is raised. A name without a letter or digit
// (NAME_NEEDS_LETTER) is refused before anything is read or written, and a
// build that would replace another weapon the pack (in `out_dir` or in the
// game) holds under this name raises replacement::ReplaceRefused before
// anything is written, unless `options.replace` allows it.
std::optional<json::Json> build_addon(const fs::path& input_folder, const fs::path& out_dir,
                                      const BuildOptions& options);

// Makes sure the template library exists in `templates_dir`, building it
// once from the vanilla meta files in `data_dir`. False when required
// vanilla files are missing; nothing is built then.
bool ensure_templates(const fs::path& data_dir, const fs::path& templates_dir, const Logger& log);

namespace detail {

// ensure_templates, telling `on_phase` "templates" when it builds the
// library and `missing` what it lacked when it cannot.
bool ensure_templates(const fs::path& data_dir, const fs::path& templates_dir, const Logger& log,
                      const std::function<void(std::string_view)>& on_phase,
                      std::optional<MissingMetas>& missing);

}  // namespace detail

}  // namespace qvk::pipeline
