#pragma once
// File-system helpers. A missing file or folder becomes NotFoundError, any
// other failure a FileSystemError carrying the path and the system's text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace qvk::files {

namespace fs = std::filesystem;

// The last component of a path, even with a trailing separator
// ("a/b/" gives "b"); path::filename() is empty there.
std::string last_component(const fs::path& p);

// The path as UTF-8 text in the system's normal form (backslash separators
// on Windows): for messages, log lines and results shown to the user.
std::string path_text(const fs::path& p);
// The path that UTF-8 text names. Every text that becomes a path goes
// through here: fs::path(std::string) reads the local code page on Windows.
// Text that is no UTF-8 raises EncodingError there.
fs::path path_from_text(std::string_view text);

// A system error that says the file or folder is not there (on Windows
// also the "path not found" of a missing parent folder).
bool is_missing(const std::error_code& ec);
// The one mapping of a system error to an error kind: a missing file or
// folder raises NotFoundError, anything else FileSystemError, with the
// message "path: text".
[[noreturn]] void raise(const fs::path& p, const std::error_code& ec);
// The message raise gives.
std::string error_text(const fs::path& p, const std::error_code& ec);
// The facts raise gives: the path, and the cause the code tells (a disk
// full or read-only, a file held or denied).
ErrorFacts error_facts(const fs::path& p, const std::error_code& ec);
// The cause an errno value tells, if any.
std::optional<Cause> errno_cause(int e) noexcept;
// An errno value as an error code (errno values are never Windows codes).
inline std::error_code errno_code(int e) noexcept { return {e, std::generic_category()}; }

Bytes read_file(const fs::path& p);
// At most `n` bytes from the start of the file.
Bytes read_head(const fs::path& p, std::size_t n);
// A text file: bytes as they are, then CR LF turned into LF.
std::string read_text_file(const fs::path& p);
// Whether the files `a` and `b` hold the same bytes; false when either
// cannot be read.
bool same_bytes(const fs::path& a, const fs::path& b) noexcept;

// Writes bytes in one go (replacing any file there).
void write_file(const fs::path& p, ByteView data);
// UTF-8 without BOM, every LF written as CR LF, replaced atomically.
void write_text_file(const fs::path& p, std::string_view text);
// Temporary file in the same folder, flushed to disk, renamed over the
// target: the old file stays intact when anything fails before the rename.
void replace_file_atomically(const fs::path& p, ByteView data);
class File;
// The same for a file too large to hold in memory: `fill` writes it into the
// open temporary file (a new, empty file), which is then flushed and
// renamed over `p`. Whatever `fill` raises removes the temporary file and
// leaves `p` as it was; errors about the temporary file name `p`.
void replace_file_through(const fs::path& p, const std::function<void(File&)>& fill);

// For writing many text files in one go (the template library): the same
// content and the same atomic rename as write_text_file, so a failure leaves
// the old file intact, but nothing is flushed to disk. Until sync_folder
// has run on the folder, a system crash may leave a file empty or old.
void write_text_file_unsynced(const fs::path& p, std::string_view text);
// The same for bytes written as they are (text whose line ends are already
// CR LF, say).
void replace_file_unsynced(const fs::path& p, ByteView data);
// Flushes every file under `folder` to disk, and (where the system can)
// every folder's entries, renames included: one call after a batch of
// unsynced writes into a folder the step wrote. Only that tree is flushed,
// never the whole file system.
void sync_folder(const fs::path& folder);
// For a folder written whole (the template library where none is yet): a
// new, empty folder beside `target` under a hidden name that no other
// writer picks, to be filled (nothing else knows it, so files go in
// without a rename of their own) and then moved into place by
// move_folder_into_place, which renames it to `target` (which must not
// exist) and makes the rename durable.
fs::path make_folder_beside(const fs::path& target);
void move_folder_into_place(const fs::path& from, const fs::path& target);

// ---- Hidden work names ----
// Files and folders on their way into place lie under hidden names tied to
// the name they are going to have. The mechanism is here; each kind of
// work name is made and known again by the part of the program that does
// that work, beside its maker.
//
// A temporary file a write goes through (".{name}.tmp-{n}-{n}-{n}", beside
// the target; made by the writes above). Whether `entry`, a name in the
// target's folder, is one for the target named `name`: what a write cut
// short by a kill leaves.
bool is_write_temp_of(std::string_view entry, std::string_view name);
// The name of the file that `entry`, a write's temporary file, is going to
// be; none for any other name.
std::optional<std::string> write_temp_target(std::string_view entry);
// A hidden sibling of `p` for work on its way to `p`
// (".{name}{mark}{n}-{n}"): a fresh name per call.
fs::path hidden_sibling(const fs::path& p, std::string_view mark);
// The length of `mark` and the `groups` numbers joined by "-" that end
// `name`, or 0 when `name` does not end so.
std::size_t marked_end(std::string_view name, std::string_view mark, int groups);
// The name that ".{name}{mark}{numbers}" (`groups` numbers joined by "-")
// stands for; none when `entry` is no such name or {name} is empty.
std::optional<std::string> hidden_target(std::string_view entry, std::string_view mark, int groups);
// `p` with its last component (a trailing separator aside) replaced by
// `name`.
fs::path with_last_component(const fs::path& p, std::string_view name);

// Copies a file with its modification and access times (and permission
// bits). The copy is written beside the target and renamed over it, so a
// copy that fails leaves an existing target as it was.
void copy_file_with_times(const fs::path& from, const fs::path& to);

// The first name in `p` that the system would not take as it is spelt: on
// Windows one that ends in a space or a dot ("a ", "b."), which the system
// drops from the last name of a path and cannot find in any other place.
// None on other systems, where such names are ordinary, and for a path in
// the \\?\ form, which Windows takes as it is.
std::optional<std::string> name_the_system_alters(const fs::path& p);
// The refusal of a folder the user named that holds such a name, before
// anything is made there; none when it holds none.
std::optional<std::string> folder_name_refusal(const fs::path& folder);

// True when `name` can stand alone as a file name inside one folder: not
// empty, not "." or "..", and free of slashes, backslashes, colons and NUL.
// Names that come from data files must pass this before they are joined to
// a folder.
bool is_plain_file_name(std::string_view name);

// What an entry of the file system is. Every path, however long, reaches
// the system whole (on Windows in the \\?\ form where it is long).
enum class EntryKind { none, file, folder, link, other };
enum class Links { follow, keep };
// What lies at `p`, links followed or not. On failure none, with `ec` set
// (is_missing tells a missing entry).
EntryKind entry_kind(const fs::path& p, Links links, std::error_code& ec) noexcept;
// A regular file's length (links followed); 0 with `ec` set on failure.
std::uint64_t file_size(const fs::path& p, std::error_code& ec) noexcept;

// Existence tests that answer "no" when the file system reports an error
// (links are followed): for the places where an unreadable entry counts as
// absent.
bool is_folder(const fs::path& p) noexcept;
bool is_file(const fs::path& p) noexcept;
bool exists(const fs::path& p) noexcept;
// Whether any entry is there, a dangling link included.
bool entry_exists(const fs::path& p) noexcept;

// An entry of a folder: its path (the folder joined with its name) and its
// kind, links not followed.
struct FolderEntry {
    fs::path path;
    EntryKind kind = EntryKind::none;
};
// The entries of a folder ("." and ".." left out), in the system's order.
// A folder that cannot be listed, or a listing that fails part-way, raises.
std::vector<FolderEntry> list_folder(const fs::path& folder);
// Every entry below `folder`, each folder before what it holds; links are
// listed, never entered. Raises as list_folder does.
std::vector<FolderEntry> list_tree(const fs::path& folder);
// The path with every link resolved, as the system names the entry.
fs::path real_path(const fs::path& p);

// Renames a file or folder; a file at `to` is replaced.
void rename_entry(const fs::path& from, const fs::path& to);
// Removes a file, a link or an empty folder; a missing one is no error.
void remove_entry(const fs::path& p);
// Creates the folder and its parents when missing.
void create_folders(const fs::path& p);
// Creates one folder; false when an entry of that name is there already.
bool create_folder(const fs::path& p);
// Removes a file or a tree (links removed, never followed); a missing one
// is no error. Raises at the first entry that will not go, or when a folder
// cannot be listed.
void remove_tree(const fs::path& p);
// Removes a file or a tree; errors ignored.
void remove_quietly(const fs::path& p) noexcept;
// Removes a file or a tree, going on past every entry that will not go, so
// that only what cannot be removed stays (remove_quietly stops at the first
// failure). Links are removed, never followed. Errors ignored.
void remove_tree_best_effort(const fs::path& p) noexcept;

// The folder an environment variable names, none when it is unset or
// empty (read as wide text on Windows, so any user name works).
std::optional<fs::path> environment_folder(const char* name);
// The user's home folder (HOME or the user database; USERPROFILE on
// Windows); FileSystemError when there is none.
fs::path home_folder();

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

// An exclusive lock on a lock file, held across processes (flock on POSIX
// systems, LockFileEx on Windows) until the object is dropped; a process
// that ends, however it ends, lets go of its locks. Two holders within one
// process exclude each other as two processes do. The file itself stays
// (removing it would let a third comer lock a new file of the same name
// while the old one is still held).
class FileLock {
public:
    // Takes the lock on `p`, an empty file created when missing, without
    // waiting: none when another holder has it. A link in the place of the
    // file is not followed. Raises the file-system error when the file
    // cannot be created or opened.
    static std::optional<FileLock> try_lock(const fs::path& p);
    // The same, waiting up to `limit` for the holder to let go; `on_wait`
    // (when set) is called once, before the first wait. None when the lock
    // is still held at the end.
    static std::optional<FileLock> lock_within(const fs::path& p, std::chrono::milliseconds limit,
                                               const std::function<void()>& on_wait = {});
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock& operator=(FileLock&&) = delete;

private:
    explicit FileLock(std::intptr_t handle) noexcept : handle_(handle) {}
    std::intptr_t handle_;  // the descriptor or HANDLE; -1 once moved from
};

}  // namespace qvk::files
