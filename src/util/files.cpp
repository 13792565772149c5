#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>
#include <vector>

#include "util/error.hpp"
#include "util/text.hpp"

namespace qvk::files {

namespace {

[[noreturn]] void fail(const fs::path& p, int err) {
    const std::string m = path_text(p) + ": " + std::system_category().message(err);
    if (err == ENOENT) throw NotFoundError(m);
    throw FileSystemError(m);
}

[[noreturn]] void fail(const fs::path& p, const std::error_code& ec) {
    const std::string m = path_text(p) + ": " + ec.message();
    if (ec == std::errc::no_such_file_or_directory) throw NotFoundError(m);
    throw FileSystemError(m);
}

// Closes on scope exit; close() reports its own error for files written.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int close() {
        const int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

int open_read(const fs::path& p) {
    int fd;
    do {
        fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fail(p, errno);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        fail(p, EISDIR);
    }
    return fd;
}

// Reads up to `limit` bytes. Only the size the system reports is trusted as
// a first guess; nothing read from the file sizes the buffer.
Bytes read_up_to(const fs::path& p, std::size_t limit) {
    Fd fd(open_read(p));
    // A large file is read straight into place instead of growing the
    // buffer page by page. The size is only a hint: the loop reads until the
    // end whatever it turns out to be.
    struct stat st {};
    std::size_t hint = 0;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        hint = std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit);
    Bytes out(hint);
    std::size_t used = 0;
    auto read_some = [&](std::uint8_t* into, std::size_t want) -> std::size_t {
        while (true) {
            const ssize_t n = ::read(fd.get(), into, want);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) fail(p, errno);
        }
    };
    while (used < limit) {
        if (used == out.size()) {
            // The buffer is full: probe for the end of file through a small
            // buffer first, so a file that is exactly as long as announced
            // costs no reallocation.
            std::uint8_t probe[1 << 16];
            const std::size_t n = read_some(probe, std::min(sizeof probe, limit - used));
            if (n == 0) break;
            out.resize(std::min(limit, used + std::max<std::size_t>(used, sizeof probe)));
            std::copy(probe, probe + n, out.begin() + static_cast<std::ptrdiff_t>(used));
            used += n;
            continue;
        }
        const std::size_t n = read_some(out.data() + used, out.size() - used);
        if (n == 0) break;
        used += n;
    }
    out.resize(used);
    return out;
}

void write_all(int fd, const fs::path& p, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(p, errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// A name in the target's folder that no other writer picks: hidden, tied
// to the target's name, unique per process and call. Only the start of a
// long target name is borrowed (cut at a character boundary), so that the
// temporary name stays within the system's limit whenever the target's does.
fs::path temp_sibling(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    static const unsigned long long salt = [] {
        std::random_device rd;
        return (static_cast<unsigned long long>(rd()) << 32) ^ rd();
    }();
    constexpr std::size_t kBorrowed = 96;
    std::string base = last_component(target);
    if (base.size() > kBorrowed) {
        std::size_t cut = kBorrowed;
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
        base.resize(cut);
    }
    std::string name = ".";
    name += base;
    name += ".tmp-";
    name += std::to_string(::getpid());
    name += '-';
    name += std::to_string(salt % 1000000);
    name += '-';
    name += std::to_string(counter++);
    return target.parent_path() / name;
}

fs::path folder_of(const fs::path& p) {
    fs::path parent = p.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Writes `fill`'s output into a fresh temporary file beside `target`,
// flushes it to disk (unless `flush` is off) and renames it over the target.
// The temporary file is removed on any failure, so the old target stays as
// it was.
template <class Fill>
void replace_with(const fs::path& target, mode_t mode, Fill fill, bool flush = true) {
    const fs::path tmp = temp_sibling(target);
    int raw;
    do {
        raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) fail(target, errno);
    Fd fd(raw);
    try {
        fill(fd.get(), tmp);
        if (flush && ::fsync(fd.get()) != 0) fail(target, errno);
        if (fd.close() != 0) fail(target, errno);
        if (::rename(tmp.c_str(), target.c_str()) != 0) fail(target, errno);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    if (!flush) return;
    // Make the rename itself durable; a failure here loses nothing.
    const int dir = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace

std::string last_component(const fs::path& p) {
    std::string s = p.native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s == "/") return {};
    const std::size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string path_text(const fs::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

Bytes read_file(const fs::path& p) { return read_up_to(p, SIZE_MAX); }

Bytes read_head(const fs::path& p, std::size_t n) { return read_up_to(p, n); }

std::string read_text_file(const fs::path& p) {
    const Bytes b = read_file(p);
    return text::from_crlf(to_string(b));
}

void write_file(const fs::path& p, ByteView data) {
    int raw;
    do {
        raw = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) fail(p, errno);
    Fd fd(raw);
    write_all(fd.get(), p, data.data(), data.size());
    if (fd.close() != 0) fail(p, errno);
}

void write_text_file(const fs::path& p, std::string_view text) {
    const std::string crlf = text::to_crlf(text);
    replace_file_atomically(p, as_bytes(crlf));
}

void replace_file_atomically(const fs::path& p, ByteView data) {
    replace_with(p, 0666,
                 [&](int fd, const fs::path&) { write_all(fd, p, data.data(), data.size()); });
}

void write_text_file_unsynced(const fs::path& p, std::string_view text) {
    const std::string crlf = text::to_crlf(text);
    replace_with(
        p, 0666,
        [&](int fd, const fs::path&) { write_all(fd, p, as_bytes(crlf).data(), crlf.size()); },
        false);
}

void sync_folder(const fs::path& folder) {
    int dir;
    do {
        dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (dir < 0 && errno == EINTR);
    if (dir < 0) fail(folder, errno);
    Fd fd(dir);
#ifdef __linux__
    if (::syncfs(fd.get()) != 0) fail(folder, errno);
#else
    ::sync();
#endif
    if (::fsync(fd.get()) != 0 && errno != EINVAL) fail(folder, errno);
}

// The copy goes through a temporary file too, so a copy that fails half-way
// never leaves a truncated target (these are pack archives in a game folder).
void copy_file_with_times(const fs::path& from, const fs::path& to) {
    Fd in(open_read(from));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) fail(from, errno);
    replace_with(to, st.st_mode & 0777, [&](int out, const fs::path&) {
        std::uint8_t buf[1 << 16];
        for (;;) {
            const ssize_t n = ::read(in.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail(from, errno);
            }
            if (n == 0) break;
            write_all(out, to, buf, static_cast<std::size_t>(n));
        }
        // Permission bits are a courtesy (some file systems refuse them); the
        // times are part of the contract.
        (void)::fchmod(out, st.st_mode & 0777);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(out, times) != 0) fail(to, errno);
    });
}

void create_folders(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) fail(p, ec);
    // create_directories accepts an existing folder but not a file in its place.
    if (!fs::is_directory(p, ec)) fail(p, ENOTDIR);
}

void remove_quietly(const fs::path& p) noexcept {
    std::error_code ec;
    fs::remove_all(p, ec);
}

void remove_tree_best_effort(const fs::path& p) noexcept {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (!ec) return;
    // Something would not go. List what is left (the iterator does not
    // follow links inside the tree; the top is only entered when it is a real
    // folder) and remove it deepest first, each entry on its own.
    const fs::file_status top = fs::symlink_status(p, ec);
    if (!ec && fs::is_directory(top)) {
        try {
            std::vector<fs::path> entries;
            fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied,
                                                ec);
            for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec))
                entries.push_back(it->path());
            for (auto e = entries.rbegin(); e != entries.rend(); ++e) fs::remove(*e, ec);
        } catch (...) {
            // Out of memory for the listing: what is left stays.
        }
    }
    fs::remove(p, ec);
}

TempDir::TempDir(std::string_view prefix) {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) throw FileSystemError("no temporary folder: " + ec.message());
    std::string templ = path_text(base / (std::string(prefix) + "XXXXXX"));
    if (::mkdtemp(templ.data()) == nullptr) fail(templ, errno);
    path_ = templ;
}

TempDir::~TempDir() {
    if (!keep_) remove_quietly(path_);
}

fs::path TempDir::release() {
    keep_ = true;
    return path_;
}

bool is_folder(const fs::path& p) noexcept {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) noexcept {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool exists(const fs::path& p) noexcept {
    std::error_code ec;
    return fs::exists(p, ec);
}

}  // namespace qvk::files
