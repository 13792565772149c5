#pragma once
// File-system helpers. ENOENT becomes NotFoundError, any other failure a
// FileSystemError carrying the path and the system's text.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace qvk::files {

namespace fs = std::filesystem;

// The last component of a path, even with a trailing separator
// ("a/b/" gives "b"); path::filename() is empty there.
std::string last_component(const fs::path& p);

// The path as UTF-8 text in its normal textual form.
std::string path_text(const fs::path& p);

Bytes read_file(const fs::path& p);
// At most `n` bytes from the start of the file.
Bytes read_head(const fs::path& p, std::size_t n);
// A text file: bytes as they are, then CR LF turned into LF.
std::string read_text_file(const fs::path& p);

// Writes bytes in one go (replacing any file there).
void write_file(const fs::path& p, ByteView data);
// UTF-8 without BOM, every LF written as CR LF, replaced atomically.
void write_text_file(const fs::path& p, std::string_view text);
// Temporary file in the same folder, flushed to disk, renamed over the
// target: the old file stays intact when anything fails before the rename.
void replace_file_atomically(const fs::path& p, ByteView data);

// For writing many text files in one go (the template library): the same
// content and the same atomic rename as write_text_file, so a failure leaves
// the old file intact, but nothing is flushed to disk. Until sync_folder
// has run on the folder, a system crash may leave a file empty or old.
void write_text_file_unsynced(const fs::path& p, std::string_view text);
// Flushes everything written on the file system that holds `folder`,
// renames included, to disk; one call after a batch of unsynced writes.
void sync_folder(const fs::path& folder);

// Copies a file with its modification and access times (and permission
// bits). The copy is written beside the target and renamed over it, so a
// copy that fails leaves an existing target as it was.
void copy_file_with_times(const fs::path& from, const fs::path& to);

// True when `name` can stand alone as a file name inside one folder: not
// empty, not "." or "..", and free of slashes, backslashes, colons and NUL.
// Names that come from data files must pass this before they are joined to
// a folder.
bool is_plain_file_name(std::string_view name);

// Existence tests that answer "no" when the file system reports an error
// (links are followed): for the places where an unreadable entry counts as
// absent.
bool is_folder(const fs::path& p) noexcept;
bool is_file(const fs::path& p) noexcept;
bool exists(const fs::path& p) noexcept;

// Creates the folder and its parents when missing.
void create_folders(const fs::path& p);
// Removes a file or a tree; errors ignored.
void remove_quietly(const fs::path& p) noexcept;
// Removes a file or a tree, going on past every entry that will not go, so
// that only what cannot be removed stays (remove_quietly stops at the first
// failure). Links are removed, never followed. Errors ignored.
void remove_tree_best_effort(const fs::path& p) noexcept;

// A fresh folder under the system's temporary folder, removed (errors
// ignored) when the object dies unless released.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "qvk-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    // Keep the folder on disk.
    fs::path release();

private:
    fs::path path_;
    bool keep_ = false;
};

}  // namespace qvk::files
