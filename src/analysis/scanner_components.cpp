#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "analysis/scanner.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace qvk::scanner {

namespace detail {

std::string component_label(std::string_view stem, std::string_view role) {
    const std::string s = text::to_lower(stem);
    const auto has = [&](std::string_view part) { return s.find(part) != std::string::npos; };
    const std::string tail = " (" + std::string(stem) + ")";
    // The magazine number stays as written: mag01 is "Magazine 01".
    if (role.starts_with("mag")) return "Magazine " + std::string(role.substr(3)) + tail;
    if (role == "attachment") {
        if (has("supp")) return "Suppressor" + tail;
        if (has("flsh") || has("flash")) return "Flashlight" + tail;
        if (has("scope") || has("scop")) return "Scope" + tail;
        return "Attachment" + tail;
    }
    return std::string(role) + tail;
}

}  // namespace detail

std::vector<ComponentGroup> list_component_groups(const fs::path& folder) {
    // An empty path would mean the working folder; it names no folder here.
    if (folder.empty()) return {};
    // A NUL would cut the path short at the system call: no such folder.
    if (folder.native().find('\0') != fs::path::string_type::npos) return {};
    std::error_code ec;
    const files::EntryKind kind = files::entry_kind(folder, files::Links::follow, ec);
    if (ec) {
        // Missing, below a file, a link loop or a name too long: no folder.
        if (files::is_missing(ec) || ec == std::errc::not_a_directory ||
            ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::filename_too_long)
            return {};
        throw FileSystemError(files::error_text(folder, ec));
    }
    if (kind != files::EntryKind::folder) return {};

    std::vector<ComponentGroup> out;
    std::unordered_set<std::string> seen;  // every key met, component or not
    for (const auto& f : detail::resource_listing(folder)) {
        std::string key = detail::normalize_key(f.stem);
        if (!seen.insert(key).second) continue;
        auto [role, is_component] = detail::role_of(key);
        if (!is_component) continue;
        std::string label = detail::component_label(key, role.text());
        out.push_back(ComponentGroup{std::move(key), role.text(), std::move(label)});
    }
    return out;
}

}  // namespace qvk::scanner
