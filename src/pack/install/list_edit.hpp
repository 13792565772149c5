#pragma once
// The pack list's text edit, a pure function of the list's text: the game
// reads items only outside comments, processing instructions and CDATA, and
// compares pack paths without letter case, either slash the same.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/logger.hpp"

namespace qvk::installer {

namespace fs = std::filesystem;

// A pack's list entry is ENTRY_PREFIX, the pack name and "/".
inline constexpr std::string_view ENTRY_PREFIX = "dlcpacks:/";

// Whether the list's live text holds an item of `entry_path`, as the game
// would read it.
bool lists_entry(std::string_view list, std::string_view entry_path);

// The list text with the pack's item added before the first "</Paths>", or
// nothing when the pack is listed already. Logs one line either way.
std::optional<std::string> dlclist_with_entry(std::string_view text, std::string_view dlc_name,
                                              const Logger& log);

}  // namespace qvk::installer
