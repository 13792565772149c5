// Which file of the web folder a page request names. The window serves the
// page itself, without a listening socket, and nothing outside the web
// folder is ever handed out: not through "..", not through a link that
// points elsewhere.

#include <string>
#include <system_error>

#include "app/shell.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace qvk::shell {

std::optional<fs::path> page_file(const fs::path& web_root, std::string_view uri_path) {
    if (uri_path.find('\0') != std::string_view::npos) return std::nullopt;
    while (!uri_path.empty() && uri_path.front() == '/') uri_path.remove_prefix(1);
    fs::path root, file;
    try {
        const fs::path relative =
            uri_path.empty() ? fs::path("index.html") : files::path_from_text(uri_path);
        root = files::real_path(web_root);
        file = files::real_path(root / relative);
    } catch (const Error&) {
        return std::nullopt;
    }
    const fs::path inside = file.lexically_relative(root);
    if (inside.empty() || *inside.begin() == ".." || inside == ".") return std::nullopt;
    if (!files::is_file(file)) return std::nullopt;
    return file;
}

std::string_view content_type(const fs::path& file) {
    // Only ASCII suffixes are known; any other byte stays and matches none.
    const std::string ext = text::ascii_lower(files::path_text(file.extension()));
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
