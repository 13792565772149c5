#pragma once
// Every hidden work name, whichever part of the program made it, put back
// as the user knows the file: the one place a message or a failure's path
// is unhidden. Each part contributes its own names; none is spelt here.

#include <filesystem>
#include <string>
#include <string_view>

namespace qvk::hidden_names {

// The file a hidden name stands for, the user knowing the file by the name
// it is going to have: a temporary file a write goes through or an
// archive's copy on its way into a game give the path with {name}; a path
// through the shared pack's work entries or a restore's folders gives the
// pack folder's, as the pack's layout knows them; any other path is
// returned as it is.
std::filesystem::path unhidden(const std::filesystem::path& p);
// A message with the pack folders it names by their work names named as
// the user knows them: a standalone pack on its way in or out by the pack
// folder's name, a path through the shared pack's pending folder by the
// pack folder's.
std::string message_unhidden(std::string_view message);

}  // namespace qvk::hidden_names
