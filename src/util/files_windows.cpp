// The file layer on Windows: wide-character calls throughout, so that any
// file name works whatever the user's code page.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>

#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"

namespace qvk::files {

namespace {

std::error_code last_error() {
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

[[noreturn]] void raise_last(const fs::path& p) { raise(p, last_error()); }

HANDLE as_handle(void* h) { return static_cast<HANDLE>(h); }

// One call moves at most this much, well inside a DWORD.
constexpr std::size_t CHUNK = std::size_t(1) << 30;

OVERLAPPED at(std::uint64_t pos) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(pos);
    o.OffsetHigh = static_cast<DWORD>(pos >> 32);
    return o;
}

std::int64_t ticks(const FILETIME& t) {
    return static_cast<std::int64_t>((std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

FILETIME filetime(std::int64_t v) {
    FILETIME t{};
    t.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(v));
    t.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(v) >> 32);
    return t;
}

}  // namespace

File::File(const fs::path& p, Mode mode) : path_(p) {
    if (mode != Mode::read) note_io(IoStep::write, p);
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    switch (mode) {
        case Mode::read: break;
        case Mode::read_write: access |= GENERIC_WRITE; break;
        case Mode::create:
            access |= GENERIC_WRITE;
            disposition = CREATE_ALWAYS;
            break;
        case Mode::create_new:
            access |= GENERIC_WRITE;
            disposition = CREATE_NEW;
            break;
    }
    // Others may read, write, rename and delete the file meanwhile, as on
    // POSIX systems; the game and its tools keep their own files open so.
    handle_ =
        ::CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (as_handle(handle_) == INVALID_HANDLE_VALUE) {
        const std::error_code ec = last_error();
        // A folder cannot be opened as a file; say so instead of "access denied".
        const DWORD attrs = ::GetFileAttributesW(p.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
            raise(p, errno_code(EISDIR));
        raise(p, ec);
    }
    if (::GetFileType(as_handle(handle_)) != FILE_TYPE_DISK) {
        ::CloseHandle(as_handle(handle_));
        throw FileSystemError(path_text(p) + ": not a regular file");
    }
}

File::~File() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(as_handle(handle_));
}

File::File(File&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = INVALID_HANDLE_VALUE;
}

std::uint64_t File::size() const {
    LARGE_INTEGER s{};
    if (!::GetFileSizeEx(as_handle(handle_), &s)) raise_last(path_);
    return static_cast<std::uint64_t>(s.QuadPart);
}

std::size_t File::read_at(std::uint64_t pos, std::uint8_t* into, std::size_t n) const {
    std::size_t done = 0;
    while (done < n) {
        OVERLAPPED o = at(pos + done);
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min(n - done, CHUNK));
        if (!::ReadFile(as_handle(handle_), into + done, want, &got, &o)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            raise_last(path_);
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

void File::write_at(std::uint64_t pos, const std::uint8_t* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        OVERLAPPED o = at(pos + done);
        DWORD put = 0;
        const DWORD want = static_cast<DWORD>(std::min(n - done, CHUNK));
        if (!::WriteFile(as_handle(handle_), data + done, want, &put, &o)) raise_last(path_);
        done += put;
    }
}

void File::flush() {
    note_io(IoStep::flush_file, path_);
    if (!::FlushFileBuffers(as_handle(handle_))) raise_last(path_);
}

FileTimes File::times() const {
    FILETIME access{}, write{};
    if (!::GetFileTime(as_handle(handle_), nullptr, &access, &write)) raise_last(path_);
    return {ticks(access), ticks(write)};
}

void File::set_times(const FileTimes& t) {
    const FILETIME access = filetime(t.access), write = filetime(t.modification);
    if (!::SetFileTime(as_handle(handle_), nullptr, &access, &write)) raise_last(path_);
}

// The read-only attribute is the only permission a file has here, and a
// copy that kept it could never be replaced by the next copy.
void File::copy_permissions_from(const File&) noexcept {}

void File::close() {
    void* h = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (h != INVALID_HANDLE_VALUE && !::CloseHandle(as_handle(h))) raise_last(path_);
}

void replace_by_rename(const fs::path& from, const fs::path& to) {
    note_io(IoStep::rename, from, to);
    if (!::MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        raise_last(to);
}

void remove_file(const fs::path& p) {
    note_io(IoStep::remove, p);
    if (::DeleteFileW(p.c_str())) return;
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return;
    raise(p, std::error_code(static_cast<int>(err), std::system_category()));
}

// A folder cannot be flushed without administrator rights; renames are
// written through (MOVEFILE_WRITE_THROUGH) instead.
void flush_folder_entries(const fs::path& folder) noexcept {
    note_io(IoStep::flush_folder, folder);
}

// Windows flushes a whole volume only for an administrator, so every file
// under the folder is flushed on its own. A file that cannot be opened for
// writing was not written by this program and is passed over.
void flush_tree(const fs::path& folder) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec);
    if (ec) raise(folder, ec);
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        std::error_code kind_error;
        if (!it->is_regular_file(kind_error)) continue;
        const HANDLE h = ::CreateFileW(it->path().c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        const bool flushed = ::FlushFileBuffers(h);
        const std::error_code flush_error = last_error();
        ::CloseHandle(h);
        if (!flushed) raise(it->path(), flush_error);
    }
    if (ec) raise(folder, ec);
}

std::optional<FileLock> FileLock::try_lock(const fs::path& p) {
    // Shared for every kind of access, so that a second comer opens the
    // file and learns from the lock itself that it is held.
    const HANDLE h =
        ::CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) raise_last(p);
    OVERLAPPED whole{};
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole))
        return FileLock(reinterpret_cast<std::intptr_t>(h));
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION) return std::nullopt;
    raise(p, std::error_code(static_cast<int>(err), std::system_category()));
}

FileLock::~FileLock() {
    // Closing the handle lets go of its lock.
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

fs::path make_temp_folder(std::string_view prefix) {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) throw FileSystemError("no temporary folder: " + ec.message());
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::mt19937 gen(rd() ^ static_cast<unsigned>(::GetCurrentProcessId()));
    std::uniform_int_distribution<int> pick(0, sizeof kLetters - 2);
    for (int attempt = 0;; ++attempt) {
        std::string name(prefix);
        for (int k = 0; k < 6; ++k) name += kLetters[pick(gen)];
        const fs::path p = base / path_from_text(name);
        if (::CreateDirectoryW(p.c_str(), nullptr)) return p;
        if (::GetLastError() != ERROR_ALREADY_EXISTS || attempt == 100) raise_last(p);
    }
}

std::optional<fs::path> environment_folder(const char* name) {
    const std::wstring wide(name, name + std::char_traits<char>::length(name));
    const wchar_t* value = ::_wgetenv(wide.c_str());
    if (!value || !*value) return std::nullopt;
    return fs::path(value);
}

fs::path home_folder() {
    if (std::optional<fs::path> home = environment_folder("USERPROFILE")) return *home;
    const std::optional<fs::path> drive = environment_folder("HOMEDRIVE");
    const std::optional<fs::path> path = environment_folder("HOMEPATH");
    if (drive && path) return drive->native() + path->native();
    throw FileSystemError("Could not determine the home folder.");
}

unsigned long process_id() noexcept { return ::GetCurrentProcessId(); }

}  // namespace qvk::files

#endif
