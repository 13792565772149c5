// A pack step's messages as the user knows the files: by the input files'
// names and by the names the pack's files end up with.

#include <string>

#include "pack/pack_files.hpp"
#include "util/files.hpp"

namespace qvk::pack_files {

std::string in_user_words(const std::string& message, const Renames& renames,
                          const fs::path& input_folder, const fs::path& incoming) {
    std::string out = message;
    for (const auto& [source, packed] : renames) {
        if (source == packed) continue;
        const std::string shown = files::path_text(input_folder / files::path_from_text(source));
        // The name at the head of the message, as the archive writer gives it.
        if (out.starts_with(packed + ": ")) out = shown + out.substr(packed.size());
        // A copy waiting in the shared pack's incoming folder is the input file.
        if (incoming.empty()) continue;
        const std::string waiting = files::path_text(incoming / files::path_from_text(packed));
        for (std::size_t at = out.find(waiting); at != std::string::npos;
             at = out.find(waiting, at + shown.size()))
            out.replace(at, waiting.size(), shown);
    }
    return files::pack_work_names_unhidden(out);
}

}  // namespace qvk::pack_files
