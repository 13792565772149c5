// Which file of the web folder a page request names. The window serves the
// page itself, without a listening socket, and nothing outside the web
// folder is ever handed out: not through "..", not through a link that
// points elsewhere.

#include <string>
#include <system_error>

#include "app/shell.hpp"

namespace qvk::shell {

std::optional<fs::path> page_file(const fs::path& web_root, std::string_view uri_path) {
    if (uri_path.find('\0') != std::string_view::npos) return std::nullopt;
    while (!uri_path.empty() && uri_path.front() == '/') uri_path.remove_prefix(1);
    const fs::path relative = uri_path.empty() ? fs::path("index.html") : fs::path(uri_path);
    std::error_code ec;
    const fs::path root = fs::canonical(web_root, ec);
    if (ec) return std::nullopt;
    const fs::path file = fs::canonical(root / relative, ec);
    if (ec) return std::nullopt;
    const fs::path inside = file.lexically_relative(root);
    if (inside.empty() || *inside.begin() == ".." || inside == ".") return std::nullopt;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    return file;
}

std::string_view content_type(const fs::path& file) {
    // Only ASCII suffixes are known; any other byte stays and matches none.
    std::string ext = file.extension().string();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ext == ".html" || ext == ".htm") return "text/html";
    if (ext == ".js" || ext == ".mjs") return "text/javascript";
    if (ext == ".css") return "text/css";
    if (ext == ".json") return "application/json";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".gif") return "image/gif";
    if (ext == ".ico") return "image/x-icon";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".woff") return "font/woff";
    if (ext == ".ttf") return "font/ttf";
    return "application/octet-stream";
}

}  // namespace qvk::shell
