// The pack on its way in or out has a hidden name, so that a kill between
// the renames leaves nothing that looks like a pack.

#include "pack/standalone/swap.hpp"

#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"

namespace qvk::assembler {

void remove_pack_siblings(const fs::path& root) {
    const std::string pack = files::last_component(root);
    std::vector<fs::path> found;
    try {
        for (const files::FolderEntry& e : files::list_folder(root.parent_path()))
            if (files::is_pack_swap_of(files::last_component(e.path), pack))
                found.push_back(e.path);
    } catch (const Error&) {
        // Unlisted leftovers stay for a later build.
    }
    for (const fs::path& p : found) files::remove_tree_best_effort(p);
}

namespace detail {

void swap_into_place(const fs::path& staged, const fs::path& root) {
    // Any failure of the swap is a FileSystemError, a missing entry too.
    const auto rename = [](const fs::path& from, const fs::path& to) {
        try {
            files::rename_entry(from, to);
        } catch (const NotFoundError& e) {
            throw FileSystemError(e.what(), e.facts());
        }
    };
    std::optional<fs::path> aside;
    if (files::entry_exists(root)) {
        aside = files::pack_swap_path(root, files::PackSwap::outgoing);
        rename(root, *aside);
    }
    try {
        rename(staged, root);
    } catch (const Error&) {
        if (aside) {
            try {
                files::rename_entry(*aside, root);
            } catch (const Error&) {
            }
        }
        throw;
    }
    if (aside) files::remove_tree_best_effort(*aside);
}

}  // namespace detail

}  // namespace qvk::assembler
