/*
 * Puts hidden work names back as the user knows them: a path's last component is unwrapped through
 * each part's temporary-name rules, then the shared pack's layout may map it further, while
 * messages pass through the standalone swap and then the pending-folder mapping.
 */
#include "pack/hidden_names.hpp"

#include <optional>
#include <string>

#include "archive/rpf_patch.hpp"
#include "pack/install/copy_transaction.hpp"
#include "pack/shared/layout.hpp"
#include "pack/standalone/swap.hpp"
#include "util/files.hpp"

namespace qvk::hidden_names {

std::filesystem::path unhidden(const std::filesystem::path& p) {
    std::string name = files::last_component(p);
    bool changed = false;
    // A hidden copy may itself be written through a temporary file.
    for (;;) {
        // Each pass peels one layer and the loop stops when no part recognises the name, so a
        // temporary file written for an install copy unwraps in two passes.
        std::optional<std::string> target = files::write_temp_target(name);
        if (!target) target = installer::install_copy_target(name);
        if (!target) target = rpf::patch_journal_target(name);
        if (!target) break;
        name = std::move(*target);
        changed = true;
    }
    // The path is rebuilt only when a layer was peeled, so an unrecognised path reaches the layout
    // check exactly as given.
    const std::filesystem::path shown = changed ? files::with_last_component(p, name) : p;
    if (std::optional<std::filesystem::path> work = merge::PackLayout::work_path_unhidden(shown))
        return *work;
    return shown;
}

std::string message_unhidden(std::string_view message) {
    // Standalone swap names are replaced first, then the shared pack's pending names in that
    // result.
    return merge::PackLayout::pending_unhidden(assembler::pack_swaps_unhidden(message));
}

}  // namespace qvk::hidden_names
