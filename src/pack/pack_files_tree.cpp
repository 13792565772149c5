// A pack's tree in memory, the language archives every pack holds, and
// the self-check of the archive it is packed into.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pack/pack_files.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace qvk::pack_files {

void PackTree::add_text(std::string_view path, std::string_view text) {
    tree_.add_file(path, to_bytes(text::to_crlf(text)));
}

void PackTree::add_archive(std::string path, rpf::RpfWriter writer) {
    writers_.push_back(std::move(writer));
    tree_.add_archive(path, writers_.back());
}

void PackTree::add_assets(rpf::RpfWriter writer) {
    add_archive(std::string(CDIMAGES_DIR) + "/" + std::string(ASSET_ARCHIVE), std::move(writer));
}

void PackTree::add_languages(ByteView table) {
    for (auto lang : LANGS) {
        rpf::RpfWriter w;
        w.add_binary(TEXT_TABLE, table);
        add_archive(std::string(LANG_DIR) + "/" + language_archive_name(lang), std::move(w));
    }
}

rpf::PackResult PackTree::pack(const fs::path& out_path) const {
    return rpf::pack_tree_as_rpf(tree_, out_path);
}

void PackTree::leave_behind(const char* prefix) const noexcept {
    try {
        files::TempDir dir(prefix);
        tree_.write_to(dir.release());
    } catch (...) {
        // Only a look at the failure is lost.
    }
}

std::vector<std::string> self_check(const fs::path& dlc_rpf, const Logger& log,
                                    const Renames& renames, const fs::path& input_folder) {
    return self_check([&] { return rpf::verify_rpf_resources(dlc_rpf); }, log, renames,
                      input_folder);
}

}  // namespace qvk::pack_files
