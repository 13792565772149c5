// The stand-alone pack's own descriptors: its entries, in its own order,
// rendered from the shared frames.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "pack/pack_files.hpp"
#include "pack/standalone/assembler.hpp"

namespace qvk::assembler {

using pack_files::ContentEntry;
using pack_files::render_content_xml;
using pack_files::render_setup2_xml;

std::vector<ContentEntry> DlcAssembler::content_entries() const {
    // The stand-alone pack's own order: the files of common/data/ai, then
    // those of common/data.
    constexpr std::array<std::string_view, 9> ORDER = {
        "loadouts.meta",         "weaponanimations.meta", "weapon.meta",
        "weaponcomponents.meta", "dlctext.meta",          "contentunlocks.meta",
        "pedpersonality.meta",   "shop_weapon.meta",      "weaponarchetypes.meta",
    };
    std::vector<ContentEntry> entries;
    for (const std::string_view key : ORDER) {
        const pack_files::MetaFile& row = pack_files::meta_file(key);
        const std::string name = key == "weapon.meta" ? weapon_meta_name_ : std::string(key);
        entries.push_back({std::string(pack_files::folder_of(row.sub)) + "/" + name,
                           std::string(row.file_type), row.persistent});
    }
    entries.push_back({std::string(pack_files::ASSET_ARCHIVE_ENTRY),
                       std::string(pack_files::ASSET_ARCHIVE_TYPE), true});
    return entries;
}

std::string DlcAssembler::content_xml() const {
    return render_content_xml(plan_.device, plan_.changeset, content_entries());
}

std::string DlcAssembler::setup2_xml() const {
    return render_setup2_xml(plan_.device, plan_.changeset);
}

}  // namespace qvk::assembler
