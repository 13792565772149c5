#include "pack/shared/layout.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace qvk::merge {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string PackLayout::pending_unhidden(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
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

bool PackLayout::is_sibling_name(std::string_view name, std::string_view base) {
    if (!name.starts_with(base)) return false;
    if (name.size() == base.size()) return true;
    if (name[base.size()] != '-' || name.size() == base.size() + 1) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(base.size()) + 1, name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace qvk::merge
