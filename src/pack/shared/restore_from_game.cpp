// The game's installed copy of the shared pack is the one a player build
// extends: a staged pack that is missing or differs from it is restored
// from it before anything is added, a staged pack whose game holds no copy
// is begun afresh, and a new pack that would drop a weapon of the game's
// copy is not installed.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/rpf.hpp"
#include "pack/install/installer.hpp"
#include "pack/shared/layout.hpp"
#include "pack/shared/shared_pack.hpp"
#include "pack/shared/state.hpp"
#include "pack/shared/state_reading.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"
#include "util/game_layout.hpp"

namespace qvk::merge {

namespace {

const std::string& restore_name() {
    static const std::string name = PackLayout::restore_name();
    return name;
}
const std::string& old_folder_name() {
    static const std::string name = PackLayout::old_name();
    return name;
}

// A name beside `base` that nothing holds yet.
fs::path free_sibling(const fs::path& base) {
    fs::path candidate = base;
    for (int n = 2; files::entry_exists(candidate); ++n)
        candidate = base.parent_path() /
                    files::path_from_text(files::last_component(base) + "-" + std::to_string(n));
    return candidate;
}

InvalidDataError unusable_installed(const fs::path& installed, const std::string& problem) {
    return InvalidDataError(files::path_text(installed) + ": the game's '" +
                            std::string(pack_files::SHARED_PACK_FOLDER) + "' pack " + problem +
                            ", so a build would drop its weapons.\n" +
                            "Move its folder out of the game's dlcpacks to start a fresh pack.");
}

// The weapons of the staged pack as its state file lists them; none when
// it cannot be read (nothing is then named as dropped).
InstalledWeapons staged_weapons(const fs::path& staged) {
    InstalledWeapons out;
    try {
        const fs::path file = PackLayout(staged).state_file();
        if (!files::is_file(file)) return out;
        const PackState state = read_state_file(file);
        if (state.problem || state.weapons.problem) return out;
        for (const auto& [suffix, weapon] : state.weapons.value) {
            const std::string* name = display_name(weapon);
            out.emplace_back(suffix, name != nullptr ? *name : suffix);
        }
    } catch (const std::exception&) {
        out.clear();
    }
    return out;
}

// " Dropped ...: 'Name' (suffix), ..." for the staged weapons the game's
// copy lacks; empty when it lacks none.
std::string dropped_text(const InstalledWeapons& staged, const InstalledWeapons& installed) {
    std::unordered_set<std::string> kept;
    for (const auto& [suffix, name] : installed) kept.insert(suffix);
    std::string out;
    for (const auto& [suffix, name] : staged) {
        if (kept.contains(suffix)) continue;
        out +=
            out.empty() ? " Dropped from the staged copy, as the game's copy lacks them: " : ", ";
        out += "'" + name + "' (" + suffix + ")";
    }
    return out.empty() ? out : out + ".";
}

InstalledWeapons weapons_of(const PackState& state, const fs::path& installed) {
    if (state.problem || state.weapons.problem)
        throw unusable_installed(installed, "lists no weapons");
    InstalledWeapons out;
    for (const auto& [suffix, weapon] : state.weapons.value) {
        const std::string* name = display_name(weapon);
        out.emplace_back(suffix, name != nullptr ? *name : suffix);
    }
    return out;
}

// The state embedded at the root of an archive this program wrote.
PackState embedded_state(const fs::path& dlc_rpf) {
    std::optional<PackState> state;
    try {
        state = read_embedded_state(
            to_string(rpf::read_rpf_inner_file(dlc_rpf, PackLayout::STATE_FILE)));
    } catch (const std::exception& e) {
        throw unusable_installed(dlc_rpf, std::string("cannot be read (") + e.what() + ")");
    }
    if (!state) throw unusable_installed(dlc_rpf, "holds an unreadable embedded state");
    return std::move(*state);
}

// Lays out, in the new folder `work`, the pack the archive `installed`
// holds: the archive itself, its state file and its asset pool.
PackState lay_out_restored(const fs::path& installed, const fs::path& work) {
    const PackLayout laid(work);
    const fs::path dlc_rpf = laid.archive();
    files::create_folders(laid.sources());
    files::copy_file_with_times(installed, dlc_rpf);
    EmbeddedPack pack = read_embedded_pack(dlc_rpf);
    if (!pack.problem.empty()) throw unusable_installed(installed, pack.problem);
    extract_pool(pack, laid.pool());
    files::replace_file_atomically(laid.state_file(), as_bytes(state_file_text(pack.state)));
    return std::move(pack.state);
}

// Puts the folder `fresh` in the place of `staged`; the old staged pack
// comes back when the swap fails, and goes once it has succeeded.
void swap_into_place(const fs::path& fresh, const fs::path& staged) {
    fs::path old;
    if (files::entry_exists(staged)) {
        old = free_sibling(staged.parent_path() / files::path_from_text(old_folder_name()));
        files::rename_entry(staged, old);
    }
    try {
        files::rename_entry(fresh, staged);
    } catch (...) {
        if (!old.empty()) {
            try {
                files::rename_entry(old, staged);
            } catch (const Error&) {
            }
        }
        throw;
    }
    if (!old.empty()) files::remove_tree_best_effort(old);
}

// The path text `p` with the folder `from` at its head put as `to`; none
// when `p` does not lie in `from`.
std::optional<std::string> moved_path(const std::string& p, const std::string& from,
                                      const std::string& to) {
    if (!p.starts_with(from)) return std::nullopt;
    if (p.size() > from.size() && !files::is_path_separator(p[from.size()])) return std::nullopt;
    return to + p.substr(from.size());
}

// A failure inside the restore's hidden folder `work` names the file as the
// user knows it: at its place in the staged pack `staged`, which the
// restore was laying out.
[[noreturn]] void raise_as_staged(const Error& e, const fs::path& work, const fs::path& staged) {
    const std::string hidden = files::path_text(work);
    const std::string shown = files::path_text(staged);
    std::string words = e.what();
    for (std::size_t at = words.find(hidden); at != std::string::npos;
         at = words.find(hidden, at + shown.size())) {
        const std::size_t after = at + hidden.size();
        if (after < words.size() && !files::is_path_separator(words[after]) &&
            words[after] != ':' && words[after] != '\'' && words[after] != ' ') {
            at = after - shown.size();
            continue;
        }
        words.replace(at, hidden.size(), shown);
    }
    ErrorFacts facts = e.facts();
    if (const std::optional<std::string> at =
            moved_path(files::path_text(facts.path), hidden, shown))
        facts.path = files::path_from_text(*at);
    pack_files::detail::rethrow_as<InvalidDataError, NotFoundError, DecompressionError,
                                   FileSystemError, EncodingError, TruncatedDataError,
                                   XmlSyntaxError, JsonSyntaxError, MissingKeyError, RuntimeError>(
        e, words, facts);
    throw;
}

// Whether a folder holds only what a shared pack folder of this program
// holds: its archive, its sources and hidden work entries.
bool holds_only_pack_entries(const fs::path& folder) {
    try {
        for (const files::FolderEntry& e : files::list_folder(folder)) {
            const std::string name = files::last_component(e.path);
            if (!PackLayout::is_pack_entry(name)) return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void remove_restore_leftovers(const fs::path& out_dir) noexcept {
    try {
        if (!files::is_folder(out_dir)) return;
        for (const files::FolderEntry& e : files::list_folder(out_dir)) {
            if (e.kind != files::EntryKind::folder) continue;  // a link is never ours
            const std::string name = files::last_component(e.path);
            if (!PackLayout::is_restore_sibling(name)) continue;
            if (holds_only_pack_entries(e.path)) files::remove_tree_best_effort(e.path);
        }
    } catch (const std::exception&) {
        // Tried again by the next run.
    }
}

InstalledWeapons follow_installed(const fs::path& out_dir, const fs::path& installed,
                                  const Logger& log) {
    remove_restore_leftovers(out_dir);
    const fs::path staged = out_dir / std::string(pack_files::SHARED_PACK_FOLDER);
    const fs::path staged_rpf = PackLayout(staged).archive();
    const bool missing = !files::is_file(staged_rpf);
    if (!missing && files::same_bytes(staged_rpf, installed))
        return weapons_of(embedded_state(installed), installed);

    const InstalledWeapons before = staged_weapons(staged);
    files::create_folders(out_dir);
    const fs::path work = free_sibling(out_dir / files::path_from_text(restore_name()));
    InstalledWeapons weapons;
    try {
        weapons = weapons_of(lay_out_restored(installed, work), installed);
        swap_into_place(work, staged);
    } catch (const Error& e) {
        files::remove_tree_best_effort(work);
        raise_as_staged(e, work, staged);
    } catch (...) {
        files::remove_tree_best_effort(work);
        throw;
    }
    log("Restored the staged '" + std::string(pack_files::SHARED_PACK_FOLDER) +
        "' pack from the game's installed copy (" + files::path_text(installed) +
        "): " + std::to_string(weapons.size()) + " weapon(s); the staged copy " +
        (missing ? "was missing." : "differed from it.") + dropped_text(before, weapons));
    return weapons;
}

InstalledWeapons follow_the_game(const fs::path& out_dir, const fs::path& game_dir,
                                 const Logger& log) {
    const fs::path staged = out_dir / std::string(pack_files::SHARED_PACK_FOLDER);
    const fs::path installed =
        installer::installed_pack_path(game_dir, pack_files::SHARED_PACK_FOLDER);
    if (files::exists(installed)) return follow_installed(out_dir, installed, log);
    remove_restore_leftovers(out_dir);
    if (files::entry_exists(staged)) {
        log("Installed 'Quiverkit' pack not found in the game (" + files::path_text(installed) +
            ") \u2014 starting a fresh pack instead of extending the previously staged one.");
        files::remove_tree_best_effort(staged);
    }
    return {};
}

void refuse_dropping(const InstalledWeapons& installed, const BuildResult& built,
                     const fs::path& game_dir) {
    const std::unordered_set<std::string> now(built.weapons.begin(), built.weapons.end());
    std::string lost;
    for (const auto& [suffix, name] : installed)
        if (!now.contains(suffix))
            lost += (lost.empty() ? "'" : ", '") + name + "' (" + suffix + ")";
    if (lost.empty()) return;
    throw RuntimeError(
        "The new 'Quiverkit' pack lacks " + lost + " of the pack installed in " +
        files::path_text(game_dir) + "; nothing was changed.\nDelete the staged pack " +
        files::path_text(built.root) + " so that the next build restores it from the game.");
}

}  // namespace qvk::merge
