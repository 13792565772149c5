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

namespace {

constexpr std::string_view PACK_SWAP_MARK = ".qvk-";

std::string_view pack_swap_role(PackSwap side) {
    return side == PackSwap::incoming ? "new" : "old";
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The end of ".qvk-new-{digits}-{digits}" (or "old") at `at`; npos when
// the text holds none there.
std::size_t pack_swap_mark_end(std::string_view s, std::size_t at) {
    for (PackSwap side : {PackSwap::incoming, PackSwap::outgoing}) {
        const std::string mark =
            std::string(PACK_SWAP_MARK) + std::string(pack_swap_role(side)) + "-";
        if (s.compare(at, mark.size(), mark) != 0) continue;
        std::size_t i = at + mark.size();
        for (int group = 0; group < 2; ++group) {
            const std::size_t digits = i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
            if (i == digits) return std::string_view::npos;
            if (group == 0) {
                if (i == s.size() || s[i] != '-') return std::string_view::npos;
                ++i;
            }
        }
        return i;
    }
    return std::string_view::npos;
}

}  // namespace

fs::path pack_swap_path(const fs::path& root, PackSwap side) {
    return files::hidden_sibling(
        root, std::string(PACK_SWAP_MARK) + std::string(pack_swap_role(side)) + "-");
}

bool is_pack_swap_of(std::string_view entry, std::string_view pack) {
    const std::string prefix = "." + std::string(pack) + std::string(PACK_SWAP_MARK);
    if (!entry.starts_with(prefix)) return false;
    const std::string_view rest = entry.substr(prefix.size());
    for (PackSwap side : {PackSwap::incoming, PackSwap::outgoing})
        if (rest.starts_with(std::string(pack_swap_role(side)) + "-")) return true;
    return false;
}

// A separator, "." and the pack's name (the shortest that is followed by
// the mark, of characters that no path component or quoted name holds),
// then the mark: the separator and the name are kept.
std::string pack_swaps_unhidden(std::string_view s) {
    constexpr std::string_view NOT_IN_NAME = "/\\:\n'\"";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (is_separator(s[i]) && i + 1 < s.size() && s[i + 1] == '.') {
            const std::size_t name = i + 2;
            std::size_t end = std::string_view::npos;
            std::size_t e = name;
            for (; e < s.size() && NOT_IN_NAME.find(s[e]) == std::string_view::npos; ++e)
                if ((end = pack_swap_mark_end(s, e + 1)) != std::string_view::npos) break;
            if (end != std::string_view::npos) {
                out += s[i];
                out.append(s.substr(name, e + 1 - name));
                i = end;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

void remove_pack_siblings(const fs::path& root) {
    const std::string pack = files::last_component(root);
    std::vector<fs::path> found;
    try {
        for (const files::FolderEntry& e : files::list_folder(root.parent_path()))
            if (is_pack_swap_of(files::last_component(e.path), pack)) found.push_back(e.path);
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
        aside = pack_swap_path(root, PackSwap::outgoing);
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
