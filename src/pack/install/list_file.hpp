#pragma once
// The pack list's edit where it lies, and its undoing (for the install).

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/bytes.hpp"
#include "util/logger.hpp"

namespace qvk::installer {

namespace fs = std::filesystem;

// What a list edit replaced, so that it can be put back: the file's bytes
// as they were, or the archive entry's content as it was.
struct ListUndo {
    fs::path path;
    bool in_archive = false;
    Bytes old_content;
};

// The edits fill `undo` as soon as the list has changed, before anything
// else can fail, so that the caller can always put the old list back.
void edit_list_file(const fs::path& dlclist, std::string_view dlc_name, const Logger& log,
                    std::optional<ListUndo>& undo);
void edit_list_rpf(const fs::path& update_rpf, std::string_view dlc_name, const Logger& log,
                   std::optional<ListUndo>& undo);

// The archive entry gets its old content back (compressed anew, so its
// bytes on disk may differ from before); the file gets its old bytes.
void undo_list_edit(const ListUndo& undo);

namespace detail {

// Edits the list file on disk.
void add_to_dlclist_file(const fs::path& dlclist, std::string_view dlc_name, const Logger& log);
// Edits the list inside the update.rpf archive.
void add_to_dlclist_rpf(const fs::path& update_rpf, std::string_view dlc_name, const Logger& log);

}  // namespace detail

}  // namespace qvk::installer
