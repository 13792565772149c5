#pragma once
// Files a test lays out for the code under test, and reads back.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/files.hpp"

namespace qvk::test {

namespace fs = std::filesystem;

// Writes `data` to `p`, making the folders above it first; returns `p`.
inline fs::path put(const fs::path& p, ByteView data) {
    files::create_folders(p.parent_path());
    files::write_file(p, data);
    return p;
}
inline fs::path put(const fs::path& p, std::string_view text) { return put(p, as_bytes(text)); }

// A file's bytes as they are, as text.
inline std::string slurp(const fs::path& p) { return to_string(files::read_file(p)); }

}  // namespace qvk::test
