/*
 * Builds the game's folder and archive paths from a game folder, joining each part separately so
 * the result takes the system's form.
 */
#include "util/game_layout.hpp"

#include "util/files.hpp"

namespace qvk::game {

fs::path below(const fs::path& game_dir, std::string_view relative) {
    fs::path p = game_dir;
    for (std::size_t at = 0;;) {
        const std::size_t slash = relative.find('/', at);
        // When no slash is left, slash - at is huge and substr clamps it to the rest. So
        // "mods/update" appends "mods", then "update".
        p /= files::path_from_text(relative.substr(at, slash - at));
        if (slash == std::string_view::npos) return p;
        at = slash + 1;
    }
}

fs::path mods_folder(const fs::path& game_dir) { return game_dir / "mods"; }

fs::path mods_update_rpf(const fs::path& game_dir) {
    return mods_folder(game_dir) / "update" / "update.rpf";
}

fs::path own_update_rpf(const fs::path& game_dir) { return game_dir / "update" / "update.rpf"; }

// The inner path "common/data/dlclist.xml" is joined below the unpacked folder the same way.
fs::path unpacked_dlclist(const fs::path& update_rpf) { return below(update_rpf, DLCLIST_INNER); }

fs::path mods_dlcpacks(const fs::path& game_dir) { return below(game_dir, MODS_DLCPACKS); }

}  // namespace qvk::game
