#pragma once
// The operating system's file calls behind one interface: files_posix.cpp
// and files_windows.cpp each implement all of it for their platform, so no
// other source needs a system header. Every file is opened in binary mode;
// every failure is raised through files::raise with the path concerned.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/error.hpp"

namespace qvk::files {

namespace fs = std::filesystem;

// Access and modification times in the system's own resolution (100 ns
// ticks on Windows, nanoseconds elsewhere); only ever copied between files.
struct FileTimes {
    std::int64_t access = 0;
    std::int64_t modification = 0;
};

// An open regular file, read and written at explicit positions.
class File {
public:
    enum class Mode {
        read,        // existing file, read only
        read_write,  // existing file
        create,      // created or truncated, read and write
        create_new,  // created, failing when the name exists
    };

    // A folder or any other kind of entry than a regular file is refused.
    File(const fs::path& p, Mode mode);
    ~File();
    File(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File& operator=(File&&) = delete;

    const fs::path& path() const { return path_; }
    // The size as the system reports it now.
    std::uint64_t size() const;
    // Up to `n` bytes at `pos`; fewer only where the file ends.
    std::size_t read_at(std::uint64_t pos, std::uint8_t* into, std::size_t n) const;
    // All `n` bytes at `pos`, the file growing where needed.
    void write_at(std::uint64_t pos, const std::uint8_t* data, std::size_t n);
    // Everything written so far reaches the disk.
    void flush();
    FileTimes times() const;
    void set_times(const FileTimes& t);
    // Permission bits of `from` where the platform has them; best effort.
    void copy_permissions_from(const File& from) noexcept;
    // Closes now, reporting a failure (a write the system deferred).
    void close();

private:
    fs::path path_;
#ifdef _WIN32
    void* handle_;
#else
    int fd_;
#endif
};

// The kind of entry, size, listing, link resolution, single-folder creation
// and single-entry removal declared in files.hpp (entry_kind, file_size,
// list_folder, real_path, create_folder, remove_entry) are this layer's too:
// each platform file implements them; files.cpp builds the rest on them.
// So are is_missing, path_text and path_from_text, and:

// Whether `c` separates the parts of a path on this platform.
bool is_path_separator(char c);

// Renames `from` over `to`, replacing a file there in one step; on Windows
// the rename is written through to disk before it returns.
void replace_by_rename(const fs::path& from, const fs::path& to);
// Removes a file; a missing one is not an error.
void remove_file(const fs::path& p);
// Makes entries created, renamed or removed in `folder` durable; best effort.
void flush_folder_entries(const fs::path& folder) noexcept;
// Flushes what was written under `folder` to disk.
void flush_tree(const fs::path& folder);
// A new, empty folder under the system's temporary folder whose name begins
// with `prefix`.
fs::path make_temp_folder(std::string_view prefix);
// The cause a system error code tells (errno_cause for errno values; on
// Windows also its own error codes), if any.
std::optional<Cause> system_cause(const std::error_code& ec) noexcept;
// The running process's id, for names no other process picks.
unsigned long process_id() noexcept;

// ---- the test seam ----
// The one place tests hook to watch or break a step, with two kinds of
// event. `io` is told of each change the file layer is about to make and of
// each flush, in the order they happen, so a test can check what reaches
// the disk before what. A hook that raises makes that call fail as the
// system would (a hook must not raise for a flush_folder, whose call
// reports nothing); one that ends the process stands for a kill there.
// `stop` is told of each stop point a step passes between its changes (an
// archive patch's journal written, an install's copy staged), so a test can
// stop it there as a kill or a failure would. Stop points are not I/O: the
// `io` trace never sees them, so the sequences it gives stay the file
// layer's alone.
enum class IoStep {
    write,         // a file opened for writing (`path`)
    flush_file,    // a file's data made durable
    rename,        // `path` renamed to `to`
    remove,        // a file removed
    make_folder,   // a folder (and its missing parents) created
    flush_folder,  // a folder's entries made durable
};
// A stop point: the step that passes it (each names its own) and its
// stage there, as the step's own stage numbers it.
struct StopPoint {
    std::string_view step;
    int stage = 0;
};
struct TestSeam {
    std::function<void(IoStep step, const fs::path& path, const fs::path& to)> io;
    std::function<void(StopPoint point)> stop;
};
extern TestSeam test_seam;
inline void note_io(IoStep step, const fs::path& path, const fs::path& to = {}) {
    if (test_seam.io) test_seam.io(step, path, to);
}
inline void pass_stop_point(StopPoint point) {
    if (test_seam.stop) test_seam.stop(point);
}
// A `stop` hook that hands the stop points of the step named `step` alone
// to `hook`, as that step's own stage.
template <class Stage, class Hook>
std::function<void(StopPoint)> stop_hook_for(std::string_view step, Hook hook) {
    return [step, hook](StopPoint point) {
        if (point.step == step) hook(static_cast<Stage>(point.stage));
    };
}

}  // namespace qvk::files
