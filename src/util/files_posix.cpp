// The file layer on POSIX systems.
#ifndef _WIN32

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"

namespace qvk::files {

namespace {

[[noreturn]] void raise_errno(const fs::path& p) { raise(p, errno_code(errno)); }

// Builds the error from errno as it stands at the call, so it must come straight after the failing
// system call, before anything else can change errno.
int open_retrying(const fs::path& p, int flags, mode_t mode = 0) {
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor from leaking into programs this process starts. An open
        // cut short by a signal (EINTR) is tried again; any other failure returns -1 with errno
        // still set for the caller.
        fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

File::File(const fs::path& p, Mode mode) : path_(p) {
    // The test hook hears of a write before the file is opened, so a hook that raises makes
    // construction fail with nothing on disk touched.
    if (mode != Mode::read) note_io(IoStep::write, p);
    int flags = O_RDONLY;
    switch (mode) {
        case Mode::read: flags = O_RDONLY; break;
        case Mode::read_write: flags = O_RDWR; break;
        case Mode::create: flags = O_RDWR | O_CREAT | O_TRUNC; break;
        case Mode::create_new: flags = O_RDWR | O_CREAT | O_EXCL; break;
    }
    fd_ = open_retrying(p, flags, 0666);
    if (fd_ < 0) raise_errno(p);
    // open succeeds on a folder in read mode, so only the kind fstat reports tells a regular file
    // from anything else.
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        // errno is saved before close, which may overwrite it.
        const int err = errno;
        ::close(fd_);
        raise(p, errno_code(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        // A folder raises through raise, so the message carries the system's own text. A pipe,
        // device or socket gets a plain FileSystemError.
        if (S_ISDIR(st.st_mode)) raise(p, errno_code(EISDIR));
        throw FileSystemError(path_text(p) + ": not a regular file");
    }
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

// The moved-from object keeps -1, so its destructor closes nothing.
File::File(File&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.fd_ = -1;
}

std::uint64_t File::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) raise_errno(path_);
    return static_cast<std::uint64_t>(st.st_size);
}

// pread may return fewer bytes than asked, so the loop goes on from where it stopped. Only a 0
// return (end of file) ends it early, which is why a short result means the file ended there.
std::size_t File::read_at(std::uint64_t pos, std::uint8_t* into, std::size_t n) const {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd_, into + done, n - done, static_cast<off_t>(pos + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            raise_errno(path_);
        }
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return done;
}

// Short writes are resumed at the next offset until all `n` bytes are out; EINTR is retried, and
// any other failure raises with the path.
void File::write_at(std::uint64_t pos, const std::uint8_t* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pwrite(fd_, data + done, n - done, static_cast<off_t>(pos + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            raise_errno(path_);
        }
        done += static_cast<std::size_t>(r);
    }
}

// The hook is told before fsync runs, so a test trace shows the flush in its place among the other
// steps.
void File::flush() {
    note_io(IoStep::flush_file, path_);
    if (::fsync(fd_) != 0) raise_errno(path_);
}

FileTimes File::times() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) raise_errno(path_);
    const auto ns = [](const struct timespec& t) {
        // Seconds and nanoseconds folded into one count: tv_sec 2 with tv_nsec 5 gives 2000000005.
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    return {ns(st.st_atim), ns(st.st_mtim)};
}

void File::set_times(const FileTimes& t) {
    const auto as_timespec = [](std::int64_t ns) {
        struct timespec s {};
        s.tv_sec = static_cast<time_t>(ns / 1000000000);
        s.tv_nsec = static_cast<long>(ns % 1000000000);
        // Division truncates toward zero, so a negative count leaves a negative remainder. -1 ns
        // gives tv_sec 0 and tv_nsec -1, which this turns into tv_sec -1 and tv_nsec 999999999,
        // the form futimens takes.
        if (s.tv_nsec < 0) {
            s.tv_nsec += 1000000000;
            --s.tv_sec;
        }
        return s;
    };
    const struct timespec times[2] = {as_timespec(t.access), as_timespec(t.modification)};
    if (::futimens(fd_, times) != 0) raise_errno(path_);
}

void File::copy_permissions_from(const File& from) noexcept {
    struct stat st {};
    // Only the nine rwx bits are copied, so set-user-id, set-group-id and sticky bits never carry
    // over. A failed fstat or fchmod is passed over.
    if (::fstat(from.fd_, &st) == 0) (void)::fchmod(fd_, st.st_mode & 0777);
}

void File::close() {
    const int fd = fd_;
    // fd_ is cleared before the close, so the destructor never closes the descriptor a second
    // time, even when this close raises.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) raise_errno(path_);
}

void replace_by_rename(const fs::path& from, const fs::path& to) {
    note_io(IoStep::rename, from, to);
    // POSIX rename replaces a file at `to` in one step; a failure is reported against the target.
    if (::rename(from.c_str(), to.c_str()) != 0) raise_errno(to);
}

void remove_file(const fs::path& p) {
    note_io(IoStep::remove, p);
    // ENOENT counts as done, so removing twice is no error.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) raise_errno(p);
}

void flush_folder_entries(const fs::path& folder) noexcept {
    note_io(IoStep::flush_folder, folder);
    // An empty path stands for the current folder. O_DIRECTORY refuses anything else, and every
    // failure here goes unreported, as noexcept requires.
    const int fd = open_retrying(folder.empty() ? fs::path(".") : folder, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

namespace {

// fsync of one file or folder, opened for reading (Linux flushes through a
// descriptor of any mode). A folder's fsync may be refused by a file
// system that has nothing to flush for it (EINVAL): that is no failure.
// An entry of the tree that is gone since it was listed, or that this
// user may not open, was not written by this step: it is passed over, as
// on Windows.
void flush_entry(const fs::path& p, int flags, bool in_tree = true) {
    // The flag decides which event the trace shows: a folder's entries or a file's data.
    note_io((flags & O_DIRECTORY) != 0 ? IoStep::flush_folder : IoStep::flush_file, p);
    // Inside the tree O_NOFOLLOW leaves a link that has replaced a listed entry unfollowed. For
    // the root (in_tree false), a link is followed.
    const int fd = open_retrying(p, O_RDONLY | (in_tree ? O_NOFOLLOW : 0) | flags);
    if (fd < 0 && in_tree && (errno == ENOENT || errno == EACCES || errno == EPERM)) return;
    if (fd < 0) raise_errno(p);
    if (::fsync(fd) != 0 && errno != EINVAL) {
        const int err = errno;
        ::close(fd);
        raise(p, errno_code(err));
    }
    ::close(fd);
}

}  // namespace

// Each file and folder of the tree on its own: a flush of the whole file
// system (syncfs) would wait for whatever every other program has written,
// with no bound. Files first, then the folders deepest first, so that once
// a folder's entries are durable what they name is too. Links are neither
// followed nor flushed: what they point at was not written here.
void flush_tree(const fs::path& folder) {
    // list_tree puts each folder before its contents, so the reverse walk below reaches children
    // before their parents.
    const std::vector<FolderEntry> tree = list_tree(folder);
    for (const FolderEntry& e : tree)
        if (e.kind == EntryKind::file) flush_entry(e.path, 0);
    for (auto it = tree.rbegin(); it != tree.rend(); ++it)
        if (it->kind == EntryKind::folder) flush_entry(it->path, O_DIRECTORY);
    // The folder itself as the caller named it, a link to it followed as
    // its listing followed it.
    flush_entry(folder, O_DIRECTORY, false);
}

std::optional<FileLock> FileLock::try_lock(const fs::path& p) {
    // O_NOFOLLOW makes the open fail when a link stands in the file's place, and the failure
    // raises.
    const int fd = open_retrying(p, O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
    if (fd < 0) raise_errno(p);
    for (;;) {
        // On success the descriptor's ownership passes to the FileLock; every other path below
        // closes it first. flock locks belong to the open file description, so a second open in
        // this same process is refused too.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
        const int err = errno;
        if (err == EINTR) continue;
        ::close(fd);
        // EWOULDBLOCK is the one answer meaning another holder has it.
        if (err == EWOULDBLOCK) return std::nullopt;
        raise(p, errno_code(err));
    }
}

FileLock::~FileLock() {
    // Closing the one descriptor of the lock lets go of it.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

namespace {

EntryKind kind_from(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::file;
    if (S_ISDIR(mode)) return EntryKind::folder;
    if (S_ISLNK(mode)) return EntryKind::link;
    return EntryKind::other;
}

}  // namespace

EntryKind entry_kind(const fs::path& p, Links links, std::error_code& ec) noexcept {
    ec.clear();
    struct stat st {};
    // stat reports what a link leads to, lstat the link itself.
    const int r = links == Links::follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    if (r != 0) {
        ec = errno_code(errno);
        return EntryKind::none;
    }
    return kind_from(st.st_mode);
}

std::uint64_t file_size(const fs::path& p, std::error_code& ec) noexcept {
    ec.clear();
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        ec = errno_code(errno);
        return 0;
    }
    // Only a folder is refused; a pipe or device reports whatever st_size holds.
    if (S_ISDIR(st.st_mode)) {
        ec = errno_code(EISDIR);
        return 0;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

std::vector<FolderEntry> list_folder(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) raise_errno(folder);
    std::vector<FolderEntry> out;
    try {
        for (;;) {
            // readdir returns null both at the end and on failure; only errno, zeroed first, tells
            // the two apart.
            errno = 0;
            const struct dirent* d = ::readdir(dir);
            if (!d) {
                if (errno != 0) raise_errno(folder);
                break;
            }
            const char* name = d->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            FolderEntry e{folder / name, EntryKind::other};
            switch (d->d_type) {
                case DT_REG: e.kind = EntryKind::file; break;
                case DT_DIR: e.kind = EntryKind::folder; break;
                case DT_LNK: e.kind = EntryKind::link; break;
                case DT_UNKNOWN: {
                    // Some file systems leave the kind to a look of its own.
                    struct stat st {};
                    e.kind =
                        ::lstat(e.path.c_str(), &st) == 0 ? kind_from(st.st_mode) : EntryKind::none;
                    if (e.kind == EntryKind::none) {
                        // An entry removed between readdir and lstat is left out, not raised.
                        if (errno == ENOENT) continue;  // gone meanwhile
                        raise_errno(e.path);
                    }
                    break;
                }
                // Pipes, sockets and devices stay `other`.
                default: break;
            }
            out.push_back(std::move(e));
        }
    } catch (...) {
        ::closedir(dir);
        throw;
    }
    ::closedir(dir);
    return out;
}

fs::path real_path(const fs::path& p) {
    // With a null buffer, realpath allocates the result; it is copied into the path before free.
    char* real = ::realpath(p.c_str(), nullptr);
    if (!real) raise_errno(p);
    fs::path out(real);
    ::free(real);
    return out;
}

bool create_folder(const fs::path& p) {
    // The folder gets 0777 less the process's umask. EEXIST returns false for an entry of any
    // kind, a file included.
    if (::mkdir(p.c_str(), 0777) == 0) return true;
    if (errno == EEXIST) return false;
    raise_errno(p);
}

void remove_entry(const fs::path& p) {
    note_io(IoStep::remove, p);
    struct stat st {};
    // lstat, so a link to a folder is unlinked and never goes through rmdir. A folder that still
    // holds entries fails rmdir and raises.
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        raise_errno(p);
    }
    const int r = S_ISDIR(st.st_mode) ? ::rmdir(p.c_str()) : ::unlink(p.c_str());
    // ENOENT here means another remover got there first after the lstat.
    if (r != 0 && errno != ENOENT) raise_errno(p);
}

fs::path make_temp_folder(std::string_view prefix) {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) throw FileSystemError("no temporary folder: " + ec.message());
    std::string templ = (base / (std::string(prefix) + "XXXXXX")).native();
    // mkdtemp replaces the six X characters in place and creates the folder, readable only by its
    // owner.
    if (::mkdtemp(templ.data()) == nullptr) raise_errno(templ);
    return templ;
}

std::optional<fs::path> environment_folder(const char* name) {
    const char* value = std::getenv(name);
    // An empty value counts as unset.
    if (!value || !*value) return std::nullopt;
    return fs::path(value);
}

fs::path home_folder() {
    if (std::optional<fs::path> home = environment_folder("HOME")) return *home;
    // sysconf returns -1 when it has no bound, and 16384 bytes is used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    struct passwd pw {};
    struct passwd* found = nullptr;
    // A user entry with an empty home folder counts as none, like an unset HOME.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return fs::path(found->pw_dir);
    throw FileSystemError("Could not determine the home folder.");
}

std::optional<std::string> name_the_system_alters(const fs::path&) { return std::nullopt; }

unsigned long process_id() noexcept { return static_cast<unsigned long>(::getpid()); }

std::optional<Cause> system_cause(const std::error_code& ec) noexcept {
    // Here the system's own codes are errno values too.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return errno_cause(ec.value());
    return std::nullopt;
}

// The comparison goes through std::errc, so ENOENT matches in the generic and the system category
// alike.
bool is_missing(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

bool is_path_separator(char c) { return c == '/'; }

std::string path_text(const fs::path& p) {
    // The native form already uses '/' here, so no separator change is needed.
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

fs::path path_from_text(std::string_view text) {
    // The bytes are reinterpreted as char8_t, so fs::path reads them as UTF-8 rather than as the
    // native narrow encoding.
    const std::u8string_view u(reinterpret_cast<const char8_t*>(text.data()), text.size());
    return fs::path(u);
}

}  // namespace qvk::files

#endif
