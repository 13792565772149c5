#include "util/files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "util/error.hpp"
#include "util/files_io.hpp"
#include "util/text.hpp"

namespace qvk::files {

TestSeam test_seam;

namespace {

// Reads up to `limit` bytes. Only the size the system reports is trusted as
// a first guess; nothing read from the file sizes the buffer.
Bytes read_up_to(const fs::path& p, std::size_t limit) {
    const File file(p, File::Mode::read);
    // A large file is read straight into place instead of growing the
    // buffer page by page. The size is only a hint: the loop reads until the
    // end whatever it turns out to be.
    const std::uint64_t size = file.size();
    Bytes out(static_cast<std::size_t>(std::min<std::uint64_t>(size, limit)));
    std::size_t used = 0;
    while (used < limit) {
        if (used == out.size()) {
            // The buffer is full: probe for the end of file through a small
            // buffer first, so a file that is exactly as long as announced
            // costs no reallocation.
            std::uint8_t probe[1 << 16];
            const std::size_t n = file.read_at(used, probe, std::min(sizeof probe, limit - used));
            if (n == 0) break;
            out.resize(std::min(limit, used + std::max<std::size_t>(used, sizeof probe)));
            std::copy(probe, probe + n, out.begin() + static_cast<std::ptrdiff_t>(used));
            used += n;
            continue;
        }
        const std::size_t n = file.read_at(used, out.data() + used, out.size() - used);
        if (n == 0) break;
        used += n;
    }
    out.resize(used);
    return out;
}

// ---- the temporary name of a write ----

constexpr std::string_view TEMP_MARK = ".tmp-";

// Only the start of a long target name is borrowed for a temporary name
// (cut at a character boundary), so that the temporary name stays within
// the system's limit whenever the target's does.
std::string_view borrowed(std::string_view name) {
    constexpr std::size_t BORROWED = 96;
    if (name.size() <= BORROWED) return name;
    std::size_t cut = BORROWED;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut);
}

// A name in the target's folder that no other writer picks: hidden, tied
// to the target's name, unique per process and call.
fs::path temp_sibling(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    static const unsigned long long salt = [] {
        std::random_device rd;
        return (static_cast<unsigned long long>(rd()) << 32) ^ rd();
    }();
    const std::string base = last_component(target);
    std::string name = ".";
    name += borrowed(base);
    name += TEMP_MARK;
    name += std::to_string(process_id());
    name += '-';
    name += std::to_string(salt % 1000000);
    name += '-';
    name += std::to_string(counter++);
    return target.parent_path() / path_from_text(name);
}

// "{salt}-{n}": the two numbers that end a hidden sibling's name, unique
// per process and call.
std::string salted_number() {
    static std::atomic<unsigned> counter{0};
    static const unsigned salt = std::random_device{}();
    return std::to_string(salt) + "-" + std::to_string(counter++);
}

fs::path folder_of(const fs::path& p) {
    fs::path parent = p.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Writes `fill`'s output into a fresh temporary file beside `target`,
// flushes it to disk (unless `flush` is off) and renames it over the target.
// The temporary file is removed on any failure, so the old target stays as
// it was.
// Runs `op`, turning an error about the temporary file `tmp` into the same
// error about `target`: the temporary name means nothing to the user.
template <class Op>
void as_target(const fs::path& tmp, const fs::path& target, Op op) {
    const auto moved = [&](const Error& e) {
        const std::string what = e.what();
        const std::string shown = path_text(tmp);
        return what.rfind(shown, 0) == 0 ? path_text(target) + what.substr(shown.size()) : what;
    };
    const auto moved_facts = [&](const Error& e) {
        ErrorFacts facts = e.facts();
        if (facts.path == tmp) facts.path = target;
        return facts;
    };
    try {
        op();
    } catch (const NotFoundError& e) {
        throw NotFoundError(moved(e), moved_facts(e));
    } catch (const FileSystemError& e) {
        throw FileSystemError(moved(e), moved_facts(e));
    }
}

template <class Fill>
void replace_with(const fs::path& target, Fill fill, bool flush = true) {
    const fs::path tmp = temp_sibling(target);
    std::optional<File> out;
    as_target(tmp, target, [&] { out.emplace(tmp, File::Mode::create_new); });
    try {
        as_target(tmp, target, [&] {
            fill(*out);
            if (flush) out->flush();
            out->close();
        });
        replace_by_rename(tmp, target);
    } catch (...) {
        out.reset();
        try {
            remove_file(tmp);
        } catch (const Error&) {
        }
        throw;
    }
    // Make the rename itself durable; a failure here loses nothing.
    if (flush) flush_folder_entries(folder_of(target));
}

}  // namespace

std::string last_component(const fs::path& p) {
    std::string s = path_text(p);
    const auto is_sep = [](char c) { return is_path_separator(c); };
    while (s.size() > 1 && is_sep(s.back())) s.pop_back();
    if (s.size() == 1 && is_sep(s[0])) return {};
    std::size_t start = s.size();
    while (start > 0 && !is_sep(s[start - 1])) --start;
    return s.substr(start);
}

std::string error_text(const fs::path& p, const std::error_code& ec) {
    std::string m = ec.message();
    // Windows' own texts end in a line break.
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ')) m.pop_back();
    return path_text(p) + ": " + m;
}

ErrorFacts error_facts(const fs::path& p, const std::error_code& ec) {
    ErrorFacts facts(p);
    if (const std::optional<Cause> cause = system_cause(ec)) facts.add(*cause);
    return facts;
}

void raise(const fs::path& p, const std::error_code& ec) {
    if (is_missing(ec)) throw NotFoundError(error_text(p, ec), error_facts(p, ec));
    throw FileSystemError(error_text(p, ec), error_facts(p, ec));
}

std::optional<Cause> errno_cause(int e) noexcept {
    switch (e) {
        case ENOSPC: return Cause::disk_full;
        case EROFS: return Cause::read_only;
        case EACCES:
        case EPERM:
        case EBUSY:
        case ETXTBSY: return Cause::held;
        default: return std::nullopt;
    }
}

std::size_t marked_end(std::string_view name, std::string_view mark, int groups) {
    std::size_t end = name.size();
    for (int g = 0; g < groups; ++g) {
        std::size_t start = end;
        while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
        if (start == end || start == 0) return 0;
        if (g + 1 < groups) {
            if (name[start - 1] != '-') return 0;
            end = start - 1;
        } else {
            end = start;
        }
    }
    if (end < mark.size() || name.substr(end - mark.size(), mark.size()) != mark) return 0;
    return name.size() - (end - mark.size());
}

fs::path hidden_sibling(const fs::path& p, std::string_view mark) {
    return p.parent_path() /
           path_from_text("." + last_component(p) + std::string(mark) + salted_number());
}

std::optional<std::string> hidden_target(std::string_view entry, std::string_view mark,
                                         int groups) {
    if (entry.size() <= 1 || entry[0] != '.') return std::nullopt;
    const std::size_t cut = marked_end(entry, mark, groups);
    if (cut == 0 || cut + 1 >= entry.size()) return std::nullopt;
    return std::string(entry.substr(1, entry.size() - cut - 1));
}

std::optional<std::string> write_temp_target(std::string_view entry) {
    return hidden_target(entry, TEMP_MARK, 3);
}

bool is_write_temp_of(std::string_view entry, std::string_view name) {
    std::string prefix = ".";
    prefix += borrowed(name);
    const std::size_t mark = marked_end(entry, TEMP_MARK, 3);
    return mark != 0 && entry.size() - mark == prefix.size() && entry.starts_with(prefix);
}

fs::path with_last_component(const fs::path& p, std::string_view name) {
    fs::path folder = p;
    while (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    return folder.parent_path() / path_from_text(name);
}

std::optional<std::string> folder_name_refusal(const fs::path& folder) {
    const std::optional<std::string> name = name_the_system_alters(folder);
    if (!name) return std::nullopt;
    return "A folder name cannot end in a space or a dot on Windows: \u00ab" + *name +
           "\u00bb in \u00ab" + path_text(folder) +
           "\u00bb.\nRename that folder, or choose another one.";
}

Bytes read_file(const fs::path& p) { return read_up_to(p, SIZE_MAX); }

Bytes read_head(const fs::path& p, std::size_t n) { return read_up_to(p, n); }

bool same_bytes(const fs::path& a, const fs::path& b) noexcept {
    constexpr std::size_t CHUNK = std::size_t{1} << 18;
    try {
        const File fa(a, File::Mode::read), fb(b, File::Mode::read);
        const std::uint64_t size = fa.size();
        if (fb.size() != size) return false;
        // Never laid out: only what is read into them is compared.
        const std::unique_ptr<std::uint8_t[]> ba(new std::uint8_t[CHUNK]),
            bb(new std::uint8_t[CHUNK]);
        for (std::uint64_t pos = 0; pos < size;) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, size - pos));
            if (fa.read_at(pos, ba.get(), want) != want ||
                fb.read_at(pos, bb.get(), want) != want ||
                std::memcmp(ba.get(), bb.get(), want) != 0)
                return false;
            pos += want;
        }
        return true;
    } catch (...) {
        return false;
    }
}

std::string read_text_file(const fs::path& p) {
    const Bytes b = read_file(p);
    return text::from_crlf(to_string(b));
}

void write_file(const fs::path& p, ByteView data) {
    File out(p, File::Mode::create);
    out.write_at(0, data.data(), data.size());
    out.close();
}

void write_text_file(const fs::path& p, std::string_view text) {
    const std::string crlf = text::to_crlf(text);
    replace_file_atomically(p, as_bytes(crlf));
}

void replace_file_atomically(const fs::path& p, ByteView data) {
    replace_with(p, [&](File& out) { out.write_at(0, data.data(), data.size()); });
}

void replace_file_through(const fs::path& p, const std::function<void(File&)>& fill) {
    replace_with(p, fill);
}

void write_text_file_unsynced(const fs::path& p, std::string_view text) {
    const std::string crlf = text::to_crlf(text);
    replace_with(
        p, [&](File& out) { out.write_at(0, as_bytes(crlf).data(), crlf.size()); }, false);
}

void replace_file_unsynced(const fs::path& p, ByteView data) {
    replace_with(
        p, [&](File& out) { out.write_at(0, data.data(), data.size()); }, false);
}

void sync_folder(const fs::path& folder) { flush_tree(folder); }

fs::path make_folder_beside(const fs::path& target) {
    const fs::path folder = temp_sibling(target);
    if (!create_folder(folder)) raise(folder, errno_code(EEXIST));
    return folder;
}

void move_folder_into_place(const fs::path& from, const fs::path& target) {
    replace_by_rename(from, target);
    flush_folder_entries(folder_of(target));
}

// The copy goes through a temporary file too, so a copy that fails half-way
// never leaves a truncated target (these are pack archives in a game folder).
void copy_file_with_times(const fs::path& from, const fs::path& to) {
    std::optional<File> in(std::in_place, from, File::Mode::read);
    const FileTimes times = in->times();
    replace_with(to, [&](File& out) {
        std::vector<std::uint8_t> buf(1 << 16);
        for (std::uint64_t pos = 0;;) {
            const std::size_t n = in->read_at(pos, buf.data(), buf.size());
            if (n == 0) break;
            out.write_at(pos, buf.data(), n);
            pos += n;
        }
        // Permission bits are a courtesy (some file systems refuse them); the
        // times are part of the contract.
        out.copy_permissions_from(*in);
        out.set_times(times);
        // Windows renames nothing over a file that is still open, and the
        // source may be the target itself.
        in.reset();
    });
}

void create_folders(const fs::path& p) {
    // The missing folders from `p` up, created top down.
    std::vector<fs::path> missing;
    for (fs::path at = p;;) {
        std::error_code ec;
        const EntryKind kind = entry_kind(at, Links::follow, ec);
        if (kind == EntryKind::folder) break;
        if (!ec) raise(p, errno_code(ENOTDIR));  // a file in the way
        if (!is_missing(ec)) raise(p, ec);
        missing.push_back(at);
        fs::path up = at.parent_path();
        if (up.empty() || up == at) break;
        at = std::move(up);
    }
    if (!missing.empty()) note_io(IoStep::make_folder, p);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (!create_folder(*it) && !is_folder(*it)) raise(p, errno_code(ENOTDIR));
}

std::vector<FolderEntry> list_tree(const fs::path& folder) {
    std::vector<FolderEntry> out = list_folder(folder);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i].kind != EntryKind::folder) continue;
        std::vector<FolderEntry> inner = list_folder(fs::path(out[i].path));
        out.insert(out.end(), std::make_move_iterator(inner.begin()),
                   std::make_move_iterator(inner.end()));
    }
    return out;
}

void rename_entry(const fs::path& from, const fs::path& to) { replace_by_rename(from, to); }

namespace {

// Removes what lies at `p`, of the kind given (links not followed).
void remove_as(const fs::path& p, EntryKind kind) {
    if (kind == EntryKind::folder)
        for (const FolderEntry& e : list_folder(p)) remove_as(e.path, e.kind);
    remove_entry(p);
}

// The same, going on past whatever will not go; a folder that cannot be
// listed is left as it is.
void remove_as_best_effort(const fs::path& p, EntryKind kind) noexcept {
    try {
        if (kind == EntryKind::folder)
            for (const FolderEntry& e : list_folder(p)) remove_as_best_effort(e.path, e.kind);
        remove_entry(p);
    } catch (...) {
        // What is left stays.
    }
}

}  // namespace

void remove_tree(const fs::path& p) {
    std::error_code ec;
    const EntryKind kind = entry_kind(p, Links::keep, ec);
    if (ec) {
        if (is_missing(ec)) return;
        raise(p, ec);
    }
    remove_as(p, kind);
}

void remove_quietly(const fs::path& p) noexcept {
    try {
        remove_tree(p);
    } catch (...) {
    }
}

void remove_tree_best_effort(const fs::path& p) noexcept {
    std::error_code ec;
    const EntryKind kind = entry_kind(p, Links::keep, ec);
    if (!ec) remove_as_best_effort(p, kind);
}

TempDir::TempDir(std::string_view prefix) : path_(make_temp_folder(prefix)) {}

TempDir::~TempDir() {
    if (!keep_) remove_quietly(path_);
}

fs::path TempDir::release() {
    keep_ = true;
    return path_;
}

bool is_folder(const fs::path& p) noexcept {
    std::error_code ec;
    return entry_kind(p, Links::follow, ec) == EntryKind::folder;
}

bool is_file(const fs::path& p) noexcept {
    std::error_code ec;
    return entry_kind(p, Links::follow, ec) == EntryKind::file;
}

bool exists(const fs::path& p) noexcept {
    std::error_code ec;
    return entry_kind(p, Links::follow, ec) != EntryKind::none;
}

bool entry_exists(const fs::path& p) noexcept {
    std::error_code ec;
    return entry_kind(p, Links::keep, ec) != EntryKind::none;
}

std::optional<FileLock> FileLock::lock_within(const fs::path& p, std::chrono::milliseconds limit,
                                              const std::function<void()>& on_wait) {
    if (std::optional<FileLock> lock = try_lock(p)) return lock;
    if (on_wait) on_wait();
    // The lock offers no wait with a limit on every system: asking again
    // often enough is as good for steps that take seconds.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (std::optional<FileLock> lock = try_lock(p)) return lock;
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace qvk::files
