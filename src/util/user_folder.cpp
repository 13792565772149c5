#include "util/user_folder.hpp"

#include <optional>
#include <string>
#include <system_error>

#include "util/bytes.hpp"
#include "util/files.hpp"
#include "util/sha1.hpp"
#include "util/text.hpp"

namespace qvk::files {

namespace {

// The folder's full path as text: links resolved as far as the path
// exists, so that the name does not change once the folder is made.
std::string full_path_text(const fs::path& folder) {
    std::error_code ec;
    fs::path full = fs::absolute(folder, ec);
    if (ec) full = folder;
    full = full.lexically_normal();
    fs::path rest;
    for (fs::path at = full; !at.empty(); at = at.parent_path()) {
        if (entry_exists(at)) {
            try {
                full = real_path(at) / rest;
            } catch (const std::exception&) {
            }
            break;
        }
        rest = rest.empty() ? at.filename() : at.filename() / rest;
        if (at == at.parent_path()) break;
    }
    std::string out = path_text(full.lexically_normal());
    while (out.size() > 1 && (out.back() == '/' || out.back() == '\\')) out.pop_back();
#ifdef _WIN32
    try {
        out = text::to_lower(out);
    } catch (const std::exception&) {
    }
#endif
    return out;
}

}  // namespace

fs::path user_folder() {
    std::optional<fs::path> local = environment_folder("LOCALAPPDATA");
    // A relative value would name another folder in each working folder,
    // and windows started from two of them would not see each other's locks.
    if (local && !local->is_absolute()) local.reset();
    return (local ? *local : home_folder()) / "QuiverkitBuilder";
}

fs::path user_locks_folder() {
    fs::path dir = user_folder() / "locks";
    create_folders(dir);
    return dir;
}

fs::path lock_file_for(std::string_view kind, const fs::path& folder) {
    static constexpr char HEX[] = "0123456789abcdef";
    const Sha1Digest digest = sha1(as_bytes(full_path_text(folder)));
    std::string name(kind);
    name += '-';
    for (std::size_t i = 0; i < 10; ++i) {
        name += HEX[digest[i] >> 4];
        name += HEX[digest[i] & 15];
    }
    name += ".lock";
    return user_locks_folder() / path_from_text(name);
}

}  // namespace qvk::files
