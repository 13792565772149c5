// Shipped names of the asset files: every file of a group takes the group's
// new stem, keeping its "+hi" style marker and its extension, so the add-on
// loads beside the base-game assets instead of over them.

#include <string>
#include <string_view>
#include <unordered_map>

#include "pack/pack_files.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace qvk::pack_files {

namespace detail {

std::string rename_file(std::string_view filename, std::string_view old_stem,
                        std::string_view new_stem) {
    std::string_view base = filename, ext;
    if (const auto dot = filename.rfind('.'); dot != std::string_view::npos) {
        base = filename.substr(0, dot);
        ext = filename.substr(dot);
    }
    std::string_view core = base, marker;
    if (const auto plus = base.find('+'); plus != std::string_view::npos) {
        core = base.substr(0, plus);
        marker = base.substr(plus);
    }
    std::string out;
    if (text::to_lower(core) == text::to_lower(old_stem))
        out = new_stem;
    else
        out = core;
    out += marker;
    out += ext;
    return out;
}

namespace {

bool ends_with_hi(std::string_view stem) {
    if (stem.size() < 3) return false;
    const std::string_view tail = stem.substr(stem.size() - 3);
    return tail[0] == '_' && (tail[1] == 'h' || tail[1] == 'H') &&
           (tail[2] == 'i' || tail[2] == 'I');
}

std::string new_name_of(const OrderedMap<std::string, std::string>& model_map,
                        const std::string& stem) {
    if (const auto* v = model_map.get(naming::model_key(stem))) return *v;
    return stem;
}

}  // namespace

Renames asset_renames(const scanner::ScanResult& scan,
                      const OrderedMap<std::string, std::string>& model_map) {
    Renames out;
    for (const auto& g : scan.groups) {
        std::string new_stem;
        if (g.role == "hi") {
            // The game finds a hi-lod model by its parent's name plus "_hi",
            // so the hi-lod follows the parent, never its own map entry.
            const std::string parent =
                ends_with_hi(g.stem) ? g.stem.substr(0, g.stem.size() - 3) : g.stem;
            new_stem = new_name_of(model_map, parent) + "_hi";
        } else {
            new_stem = new_name_of(model_map, g.stem);
        }
        for (const auto& f : g.files) out.emplace_back(f, rename_file(f, g.stem, new_stem));
    }
    return out;
}

}  // namespace detail

std::string pack_folder_name(std::string_view slug) {
    std::string out;
    for (char c : text::to_lower(slug))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') out += c;
    return out;
}

Renames asset_renames(const scanner::ScanResult& scan, const naming::NamePlan& plan) {
    return detail::asset_renames(scan, plan.model_map);
}

// Every shipped name must stay inside its folder, and no two files may
// share a name on the game's file system, which ignores letter case: one
// would silently take the other's place while the manifest lists both.
void check_shipped_names(const Renames& renames) {
    std::unordered_map<std::string, const std::string*> shipped;
    for (const auto& [source, target] : renames) {
        if (!files::is_plain_file_name(source))
            throw InvalidDataError("asset '" + source + "' is not a plain file name");
        if (!files::is_plain_file_name(target))
            throw InvalidDataError("asset '" + source + "' would be shipped as '" + target +
                                   "', which is not a plain file name");
        // The archive's name table, and every reader of it, stops there.
        if (target.size() > rpf::MAX_NAME_BYTES)
            throw InvalidDataError("input file '" + source + "' would be shipped as a name of " +
                                   std::to_string(target.size()) + " bytes, over the limit of " +
                                   std::to_string(rpf::MAX_NAME_BYTES) +
                                   " bytes for a name in the pack; shorten the file's name");
        const auto [at, fresh] = shipped.emplace(text::to_lower(target), &source);
        if (!fresh && *at->second != source)
            throw InvalidDataError("input files '" + *at->second + "' and '" + source +
                                   "' differ only in letter case, which the game does not tell "
                                   "apart; keep one of them");
    }
}

}  // namespace qvk::pack_files
