// content.xml and setup2.xml: fixed text with values substituted, never
// built through an element tree.

#include <string>
#include <string_view>
#include <vector>

#include "pack/pack_files.hpp"
#include "util/game_layout.hpp"

namespace qvk::pack_files {

namespace {

// Joins the parts in order with no separator and no escaping, so any value put into the XML text
// below goes in exactly as given.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += p;
    return out;
}

// The four pieces of content.xml that render_content_xml puts together in this order: head, data
// file items, MIDDLE_1, changeset name, MIDDLE_2, enable items, TAIL. MIDDLE_1 ends inside an open
// changeSetName element and MIDDLE_2 begins by closing it.
constexpr std::string_view CONTENT_HEAD =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<CDataFileMgr__ContentsOfDataFileXml>\n"
    "  <disabledFiles />\n"
    "  <includedXmlFiles />\n"
    "  <includedDataFiles />\n"
    "  <dataFiles>\n";

constexpr std::string_view CONTENT_MIDDLE_1 =
    "  </dataFiles>\n"
    "  <contentChangeSets>\n"
    "    <Item>\n"
    "      <changeSetName>";

constexpr std::string_view CONTENT_MIDDLE_2 =
    "</changeSetName>\n"
    "      <mapChangeSetData />\n"
    "      <filesToInvalidate />\n"
    "      <filesToDisable />\n"
    "      <filesToEnable>\n";

constexpr std::string_view CONTENT_TAIL =
    "      </filesToEnable>\n"
    "      <txdToLoad />\n"
    "      <txdToUnload />\n"
    "      <residentResources />\n"
    "      <unregisterResources />\n"
    "      <requiresLoadingScreen value=\"false\" />\n"
    "    </Item>\n"
    "  </contentChangeSets>\n"
    "  <patchFiles />\n"
    "</CDataFileMgr__ContentsOfDataFileXml>\n";

}  // namespace

// The language code followed directly by game::PACK_ARCHIVE, with nothing between them.
std::string language_archive_name(std::string_view lang) { return cat({lang, game::PACK_ARCHIVE}); }

// Each data file is declared with overlay and disabled set to fixed values, and only the
// persistent flag is chosen per entry. The item has no trailing newline, so the caller adds the
// line breaks.
std::string data_file_item(std::string_view filename, std::string_view file_type, bool persistent) {
    return cat(
        {"    <Item>\n"
         "      <filename>",
         filename,
         "</filename>\n"
         "      <fileType>",
         file_type,
         "</fileType>\n"
         "      <overlay value=\"false\" />\n"
         "      <disabled value=\"true\" />\n"
         "      <persistent value=\"",
         persistent ? "true" : "false",
         "\" />\n"
         "    </Item>"});
}

std::string enable_item(std::string_view filename) {
    return cat({"        <Item>", filename, "</Item>"});
}

std::string render_content_xml(std::string_view device, std::string_view changeset,
                               const std::vector<ContentEntry>& entries) {
    std::vector<std::string> names;
    names.reserve(entries.size());
    // The names are built once so that the dataFiles list and the filesToEnable list hold the same
    // text. For example, device "dlc_x" and path "a/b.rpf" give "dlc_x:/a/b.rpf".
    for (const auto& e : entries) names.push_back(cat({device, ":/", e.path}));

    std::string out(CONTENT_HEAD);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += '\n';
        out += data_file_item(names[i], entries[i].file_type, entries[i].persistent);
    }
    out += '\n';
    out += CONTENT_MIDDLE_1;
    out += changeset;
    out += CONTENT_MIDDLE_2;
    // The enable list keeps the same order as the dataFiles list, because both read from names.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += '\n';
        out += enable_item(names[i]);
    }
    out += '\n';
    out += CONTENT_TAIL;
    return out;
}

// The device name fills both deviceName and nameHash. The changeset is the only member of
// GROUP_STARTUP, and it matches the changeSetName that render_content_xml writes when both are
// given the same value.
std::string render_setup2_xml(std::string_view device, std::string_view changeset) {
    return cat(
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<SSetupData>\n"
         "  <deviceName>",
         device,
         "</deviceName>\n"
         "  <datFile>content.xml</datFile>\n"
         "  <timeStamp>01/01/2026 00:00:00</timeStamp>\n"
         "  <nameHash>",
         device,
         "</nameHash>\n"
         "  <author>Quiverkit Builder</author>\n"
         "  <contentChangeSets />\n"
         "  <contentChangeSetGroups>\n"
         "    <Item>\n"
         "      <NameHash>GROUP_STARTUP</NameHash>\n"
         "      <ContentChangeSets>\n"
         "        <Item>",
         changeset,
         "</Item>\n"
         "      </ContentChangeSets>\n"
         "    </Item>\n"
         "  </contentChangeSetGroups>\n"
         "  <startupScript />\n"
         "  <scriptCallstackSize value=\"0\" />\n"
         "  <type>EXTRACONTENT_COMPAT_PACK</type>\n"
         "  <order value=\"9999\" />\n"
         "  <minorOrder value=\"0\" />\n"
         "  <isLevelPack value=\"false\" />\n"
         "  <dependencyPackHash />\n"
         "  <requiredVersion />\n"
         "  <subPackCount value=\"0\" />\n"
         "</SSetupData>\n"});
}

}  // namespace qvk::pack_files
