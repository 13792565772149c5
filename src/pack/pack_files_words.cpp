// A pack step's messages as the user knows the files: by the input files'
// names and by the names the pack's files end up with.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "pack/hidden_names.hpp"
#include "pack/pack_files.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace qvk::pack_files {

std::string in_user_words(const std::string& message, const Renames& renames,
                          const fs::path& input_folder, const fs::path& incoming) {
    std::string out = message;
    for (const auto& [source, packed] : renames) {
        if (source == packed) continue;
        const std::string shown = files::path_text(input_folder / files::path_from_text(source));
        // The name at the head of the message, as the archive writer gives it.
        if (out.starts_with(packed + ": ")) {
            out = shown + out.substr(packed.size());
            // Named as a model or texture but none: the user's file to replace.
            if (out.substr(shown.size()).starts_with(": not an RSC7 resource (signature ") &&
                out.find('\n') == std::string::npos)
                out +=
                    "\nThis file is no game model or texture: export it again from the "
                    "modelling tool, or download the mod again, then build again.";
        }
        // A copy waiting in the shared pack's incoming folder is the input file.
        if (incoming.empty()) continue;
        const std::string waiting = files::path_text(incoming / files::path_from_text(packed));
        for (std::size_t at = out.find(waiting); at != std::string::npos;
             at = out.find(waiting, at + shown.size()))
            out.replace(at, waiting.size(), shown);
    }
    return hidden_names::message_unhidden(out);
}

std::optional<fs::path> problem_source(const std::string& problem, const Renames& renames,
                                       const fs::path& input_folder) {
    const std::string prefix = std::string(ASSET_ARCHIVE) + "/";
    if (!problem.starts_with(prefix)) return std::nullopt;
    // Shipped names hold no ":", so the label ends at the first ": ".
    const std::size_t end = problem.find(": ", prefix.size());
    if (end == std::string::npos) return std::nullopt;
    const std::string shipped =
        text::ascii_lower(problem.substr(prefix.size(), end - prefix.size()));
    for (const auto& [source, packed] : renames)
        if (text::ascii_lower(packed) == shipped)
            return input_folder / files::path_from_text(source);
    return std::nullopt;
}

std::string damaged_inputs_advice(const std::vector<std::string>& problems, const Renames& renames,
                                  const fs::path& input_folder) {
    std::vector<std::string> shown;
    for (const std::string& p : problems) {
        const std::optional<fs::path> source = problem_source(p, renames, input_folder);
        if (!source) continue;
        std::string text = files::path_text(*source);
        if (std::find(shown.begin(), shown.end(), text) == shown.end())
            shown.push_back(std::move(text));
    }
    if (shown.empty()) return {};
    std::string list;
    for (const std::string& s : shown) list += (list.empty() ? "" : ", ") + s;
    return shown.size() == 1
               ? "The replace folder's file " + list +
                     " is damaged or cut short: export it again from the modelling tool, or "
                     "download the mod again, then build again."
               : "The replace folder's files " + list +
                     " are damaged or cut short: export them again from the modelling tool, or "
                     "download the mod again, then build again.";
}

}  // namespace qvk::pack_files
