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
#include <string>
#include <string_view>
#include <system_error>

#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"
#include "util/text.hpp"

namespace qvk::files {

namespace {

std::error_code last_error() {
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

[[noreturn]] void raise_last(const fs::path& p) { raise(p, last_error()); }

HANDLE as_handle(void* h) { return static_cast<HANDLE>(h); }

std::error_code code(DWORD err) {
    return std::error_code(static_cast<int>(err), std::system_category());
}

// From this length on a path goes to the system in the \\?\ form, which
// has no MAX_PATH limit; below it every call takes the path as it is (a
// folder's own path must leave room for a short file name inside it).
constexpr std::size_t LONG_PATH = 248;

bool has_device_prefix(const std::wstring& n) {
    return n.size() >= 4 && (n[0] == L'\\' || n[0] == L'/') && (n[1] == L'\\' || n[1] == L'/') &&
           (n[2] == L'?' || n[2] == L'.') && (n[3] == L'\\' || n[3] == L'/');
}

// The name the system is given for `p`: the path itself, or for a long one
// its full form behind \\?\ (that form takes no "/", "." or "..", so the
// system's own full-path rules run first).
std::wstring sys(const fs::path& p) {
    const std::wstring& n = p.native();
    if (n.empty() || has_device_prefix(n)) return n;
    if (n.size() < LONG_PATH && p.has_root_name() && p.has_root_directory()) return n;
    const DWORD need = ::GetFullPathNameW(n.c_str(), 0, nullptr, nullptr);
    if (need == 0) return n;
    std::wstring full(need, L'\0');
    const DWORD got = ::GetFullPathNameW(n.c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need) return n;
    full.resize(got);
    if (full.size() < LONG_PATH) return n;
    if (has_device_prefix(full)) return full;
    if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\')
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// Reparse points that stand for another entry; other kinds (a cloud file,
// a deduplicated one) are the entry itself.
constexpr DWORD TAG_MOUNT_POINT = 0xA0000003;
constexpr DWORD TAG_SYMLINK = 0xA000000C;
constexpr DWORD TAG_LX_SYMLINK = 0xA000001D;

bool is_link_tag(DWORD tag) {
    return tag == TAG_MOUNT_POINT || tag == TAG_SYMLINK || tag == TAG_LX_SYMLINK;
}

EntryKind kind_from(DWORD attrs, DWORD tag) {
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && is_link_tag(tag)) return EntryKind::link;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::folder;
    if (attrs & FILE_ATTRIBUTE_DEVICE) return EntryKind::other;
    return EntryKind::file;
}

// The reparse tag of the entry named `name` (the system's form).
DWORD reparse_tag(std::wstring name) {
    while (name.size() > 1 && (name.back() == L'\\' || name.back() == L'/')) name.pop_back();
    WIN32_FIND_DATAW d{};
    const HANDLE h = ::FindFirstFileW(name.c_str(), &d);
    if (h == INVALID_HANDLE_VALUE) return 0;
    ::FindClose(h);
    return d.dwReserved0;
}

// What the entry a link leads to is (links followed to the end).
bool followed_info(const std::wstring& name, BY_HANDLE_FILE_INFORMATION& info,
                   std::error_code& ec) {
    const HANDLE h =
        ::CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return false;
    }
    const bool ok = ::GetFileInformationByHandle(h, &info);
    if (!ok) ec = last_error();
    ::CloseHandle(h);
    return ok;
}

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
    const std::wstring name = sys(p);
    handle_ =
        ::CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (as_handle(handle_) == INVALID_HANDLE_VALUE) {
        const std::error_code ec = last_error();
        // A folder cannot be opened as a file; say so instead of "access denied".
        const DWORD attrs = ::GetFileAttributesW(name.c_str());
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
    if (!::MoveFileExW(sys(from).c_str(), sys(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        raise_last(to);
}

void remove_file(const fs::path& p) {
    note_io(IoStep::remove, p);
    if (::DeleteFileW(sys(p).c_str())) return;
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
    for (const FolderEntry& e : list_tree(folder)) {
        if (e.kind != EntryKind::file) continue;
        note_io(IoStep::flush_file, e.path);
        const HANDLE h = ::CreateFileW(sys(e.path).c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        const bool flushed = ::FlushFileBuffers(h);
        const std::error_code flush_error = last_error();
        ::CloseHandle(h);
        if (!flushed) raise(e.path, flush_error);
    }
}

EntryKind entry_kind(const fs::path& p, Links links, std::error_code& ec) noexcept {
    ec.clear();
    try {
        const std::wstring name = sys(p);
        WIN32_FILE_ATTRIBUTE_DATA d{};
        if (!::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &d)) {
            ec = last_error();
            return EntryKind::none;
        }
        if (!(d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            return kind_from(d.dwFileAttributes, 0);
        const DWORD tag = reparse_tag(name);
        if (links == Links::keep || !is_link_tag(tag)) return kind_from(d.dwFileAttributes, tag);
        BY_HANDLE_FILE_INFORMATION info{};
        if (!followed_info(name, info, ec)) return EntryKind::none;
        return kind_from(info.dwFileAttributes & ~DWORD(FILE_ATTRIBUTE_REPARSE_POINT), 0);
    } catch (const std::bad_alloc&) {
        ec = std::make_error_code(std::errc::not_enough_memory);
        return EntryKind::none;
    }
}

std::uint64_t file_size(const fs::path& p, std::error_code& ec) noexcept {
    ec.clear();
    try {
        const std::wstring name = sys(p);
        BY_HANDLE_FILE_INFORMATION info{};
        if (!followed_info(name, info, ec)) return 0;
        if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            ec = errno_code(EISDIR);
            return 0;
        }
        return (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    } catch (const std::bad_alloc&) {
        ec = std::make_error_code(std::errc::not_enough_memory);
        return 0;
    }
}

std::vector<FolderEntry> list_folder(const fs::path& folder) {
    std::wstring pattern = sys(folder);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW d{};
    const HANDLE h =
        ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        std::error_code kind_error;
        const EntryKind kind = entry_kind(folder, Links::follow, kind_error);
        // Not even "." in it: a drive's root can be so.
        if (err == ERROR_FILE_NOT_FOUND && kind == EntryKind::folder) return {};
        if (kind != EntryKind::none && kind != EntryKind::folder)
            raise(folder, errno_code(ENOTDIR));
        raise(folder, code(err));
    }
    std::vector<FolderEntry> out;
    try {
        do {
            const std::wstring_view name(d.cFileName);
            if (name == L"." || name == L"..") continue;
            out.push_back({folder / fs::path(name), kind_from(d.dwFileAttributes, d.dwReserved0)});
        } while (::FindNextFileW(h, &d));
    } catch (...) {
        ::FindClose(h);
        throw;
    }
    const DWORD err = ::GetLastError();
    ::FindClose(h);
    if (err != ERROR_NO_MORE_FILES) raise(folder, code(err));
    return out;
}

fs::path real_path(const fs::path& p) {
    const HANDLE h =
        ::CreateFileW(sys(p).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) raise_last(p);
    // Room for the longest path the system has; some versions report a
    // buffer too small as a failure instead of the size they need.
    std::wstring out(32768, L'\0');
    const DWORD got = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    ::CloseHandle(h);
    if (got == 0 || got >= out.size()) {
        // Wine names no long path so: the entry is there (it was opened),
        // and its full path, links unresolved, is the best it has.
        const std::wstring name = sys(p);
        const DWORD need = ::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
        if (need == 0) raise_last(p);
        out.assign(need, L'\0');
        const DWORD full = ::GetFullPathNameW(name.c_str(), need, out.data(), nullptr);
        if (full == 0 || full >= need) raise_last(p);
        out.resize(full);
    } else {
        out.resize(got);
    }
    // The system names it in the \\?\ form; paths here are kept plain.
    if (out.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + out.substr(8);
    if (out.rfind(L"\\\\?\\", 0) == 0) return out.substr(4);
    return out;
}

bool create_folder(const fs::path& p) {
    if (::CreateDirectoryW(sys(p).c_str(), nullptr)) return true;
    if (::GetLastError() == ERROR_ALREADY_EXISTS) return false;
    raise_last(p);
}

void remove_entry(const fs::path& p) {
    note_io(IoStep::remove, p);
    const std::wstring name = sys(p);
    const DWORD attrs = ::GetFileAttributesW(name.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return;
        raise(p, code(err));
    }
    // A link to a folder (or a junction) is removed as a folder, without
    // touching what it leads to.
    const bool ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(name.c_str())
                                                       : ::DeleteFileW(name.c_str());
    if (ok) return;
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return;
    raise(p, code(err));
}

std::optional<FileLock> FileLock::try_lock(const fs::path& p) {
    // Shared for every kind of access, so that a second comer opens the
    // file and learns from the lock itself that it is held.
    const HANDLE h =
        ::CreateFileW(sys(p).c_str(), GENERIC_READ | GENERIC_WRITE,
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
        if (::CreateDirectoryW(sys(p).c_str(), nullptr)) return p;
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

std::optional<std::string> name_the_system_alters(const fs::path& p) {
    if (p.native().starts_with(L"\\\\?\\")) return std::nullopt;
    for (const fs::path& part : p.relative_path()) {
        const std::wstring& name = part.native();
        if (name.empty() || name == L"." || name == L"..") continue;
        if (name.back() == L' ' || name.back() == L'.') return path_text(part);
    }
    return std::nullopt;
}

unsigned long process_id() noexcept { return ::GetCurrentProcessId(); }

std::optional<Cause> system_cause(const std::error_code& ec) noexcept {
    if (ec.category() == std::generic_category()) return errno_cause(ec.value());
    if (ec.category() != std::system_category()) return std::nullopt;
    switch (static_cast<DWORD>(ec.value())) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return Cause::disk_full;
        case ERROR_WRITE_PROTECT: return Cause::read_only;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return Cause::held;
        default: return std::nullopt;
    }
}

bool is_missing(const std::error_code& ec) {
    if (ec == std::errc::no_such_file_or_directory) return true;
    // ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND, whichever category the
    // library reports them in.
    return ec.category() == std::system_category() && (ec.value() == 2 || ec.value() == 3);
}

bool is_path_separator(char c) { return c == '/' || c == '\\'; }

std::string path_text(const fs::path& p) {
    fs::path shown = p;
    shown.make_preferred();
    const std::u8string u = shown.u8string();
    return std::string(u.begin(), u.end());
}

fs::path path_from_text(std::string_view text) {
    const std::u8string_view u(reinterpret_cast<const char8_t*>(text.data()), text.size());
    try {
        return fs::path(u);
    } catch (const std::exception&) {
        throw EncodingError(text::latin1_to_utf8(text) + ": not UTF-8 text, so no path");
    }
}

}  // namespace qvk::files

#endif
