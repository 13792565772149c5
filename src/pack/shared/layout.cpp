/*
 * Maps paths and messages that run through the pack's hidden work entries back to the names the
 * user knows, and recognises the numbered folder names a restore lays beside the staged pack. The
 * header's inline tests use is_sibling_name.
 */
#include "pack/shared/layout.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvk::merge {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string PackLayout::pending_unhidden(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    // Each "{sep}.pending{sep}" keeps only its first separator, so "pack/.pending/dlc.rpf" becomes
    // "pack/dlc.rpf"; a ".pending" with no separator after it is copied unchanged.
    while (i < s.size()) {
        const std::size_t after = i + 1 + PENDING.size();
        if (is_separator(s[i]) && s.compare(i + 1, PENDING.size(), PENDING) == 0 &&
            after < s.size() && is_separator(s[after])) {
            out += s[i];
            i = after + 1;
            continue;
        }
        out += s[i++];
    }
    return out;
}

std::optional<std::filesystem::path> PackLayout::work_path_unhidden(
    const std::filesystem::path& p) {
    const std::vector<std::filesystem::path> parts(p.begin(), p.end());
    std::filesystem::path out;
    bool changed = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string name = files::path_text(parts[i]);
        // Only a pack folder's sources hold the work entries.
        if (i > 0 && name == SOURCES && i + 1 < parts.size()) {
            const std::string entry = files::path_text(parts[i + 1]);
            // Returns the path built so far, the pack folder, even when nothing was renamed yet.
            if (entry == INCOMING || entry == REPLACED || entry == JOURNAL) return out;
        }
        // The first component is never replaced, so a root or drive is kept.
        if (i > 0 && is_restore_sibling(name)) {
            out /= files::path_from_text(std::string(pack_files::SHARED_PACK_FOLDER));
            changed = true;
            continue;
        }
        out /= parts[i];
    }
    if (!changed) return std::nullopt;
    return out;
}

bool PackLayout::is_sibling_name(std::string_view name, std::string_view base) {
    if (!name.starts_with(base)) return false;
    if (name.size() == base.size()) return true;
    // Accepts "b-12" but rejects "b-" and "b2".
    if (name[base.size()] != '-' || name.size() == base.size() + 1) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(base.size()) + 1, name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace qvk::merge
