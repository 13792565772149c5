#pragma once
// Reading a page file for the page server (one implementation per
// platform, beside its sockets): nothing outside the web folder is handed
// out, also where a link inside the folder points out of it.

#include <filesystem>
#include <optional>

#include "util/bytes.hpp"

namespace qvk::page_server {

// The bytes of `file`, a regular file that shell::page_file found inside
// `web_root`, or none when it cannot be read or turns out to lie outside
// the folder once opened (on Windows the file's final path, links and
// junctions resolved, is compared with the folder's, since the runtime's
// fs::canonical resolves none of them).
std::optional<Bytes> read_page_file(const std::filesystem::path& web_root,
                                    const std::filesystem::path& file);

}  // namespace qvk::page_server
