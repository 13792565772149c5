/*
 * Accepts a name only as one plain component, without separators, colons or NUL.
 */
#include "util/files.hpp"

namespace qvk::files {

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
    return true;
}

}  // namespace qvk::files
