// Lookup of one entry by its inner path, straight from the archive file.

#include "archive/rpf_lookup.hpp"

#include <cstring>

#include "archive/rpf_image.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace qvk::rpf::detail {

ArchiveFile::ArchiveFile(const std::filesystem::path& p, bool writable)
    : file_(p, writable ? files::File::Mode::read_write : files::File::Mode::read),
      size_(file_.size()) {}

ArchiveFile::ArchiveFile(files::File f) : file_(std::move(f)), size_(0) {}

ArchiveFile ArchiveFile::create(const std::filesystem::path& p) {
    return ArchiveFile(files::File(p, files::File::Mode::create));
}

Bytes ArchiveFile::read_at(std::uint64_t pos, std::uint64_t n) const {
    if (pos >= size_) return {};
    n = std::min(n, size_ - pos);
    Bytes out(static_cast<std::size_t>(n));
    out.resize(file_.read_at(pos, out.data(), out.size()));  // shorter: shrunk under us
    return out;
}

std::size_t ArchiveFile::read_into(std::uint64_t pos, std::uint8_t* into, std::size_t n) const {
    if (pos >= size_) return 0;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - pos));
    return file_.read_at(pos, into, n);
}

void ArchiveFile::write_at(std::uint64_t pos, ByteView data) {
    file_.write_at(pos, data.data(), data.size());
    size_ = std::max<std::uint64_t>(size_, pos + data.size());
}

void ArchiveFile::sync() { file_.flush(); }

FileToc::FileToc(const ArchiveFile& f, std::string name, std::uint64_t at)
    : file(f), arc(std::move(name)), base(at) {
    const Bytes head = file.read_at(base, format::HEADER_SIZE);
    const TocView v = read_toc(head, 0, arc, file.size());
    count = v.count;
    ent_avail = std::min<std::uint64_t>(format::RECORD_SIZE * std::uint64_t{v.count},
                                        file.size() - base - format::HEADER_SIZE);
    names_pos = base + format::names_pos(v.count);
    names_avail = names_pos >= file.size()
                      ? 0
                      : std::min<std::uint64_t>(v.names_len, file.size() - names_pos);
    header_end = names_pos + v.names_len;
}

format::RecordBytes FileToc::raw_record(std::uint64_t i) const {
    const Bytes b = i < ent_avail / format::RECORD_SIZE
                        ? file.read_at(record_pos(i), format::RECORD_SIZE)
                        : Bytes{};
    if (b.size() != format::RECORD_SIZE)
        throw TruncatedDataError(arc + ": TOC entry " + std::to_string(i) +
                                 " lies past the end of the data");
    format::RecordBytes r{};
    std::memcpy(r.data(), b.data(), r.size());
    return r;
}

std::string FileToc::name(std::uint64_t off) const {
    const Bytes tail =
        off < names_avail
            ? file.read_at(names_pos + off,
                           std::min<std::uint64_t>(MAX_NAME_BYTES + 1, names_avail - off))
            : Bytes{};
    return name_at(tail, off, arc);
}

std::vector<std::string> split_inner_path(std::string_view inner_path) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : inner_path) {
        if (c == '/' || c == '\\') {
            if (!cur.empty()) parts.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(std::move(cur));
    return parts;
}

std::optional<LocatedEntry> locate(const FileToc& toc, std::string_view inner_path) {
    return locate_parts(toc, split_inner_path(inner_path));
}

namespace {

bool is_nested_archive(const LocatedEntry& le) {
    const std::string low = text::to_lower(le.name);
    return !le.is_res && le.tocsize == 0 && low.size() >= 4 &&
           low.compare(low.size() - 4, 4, ".rpf") == 0;
}

// Deeper than any pack nests; bounds a crafted archive that contains itself.
constexpr int MAX_NESTED_LOOKUP = 16;

}  // namespace

std::optional<LocatedEntry> locate_through_nested(const ArchiveFile& file, std::string arc,
                                                  std::string_view inner_path) {
    std::vector<std::string> parts = split_inner_path(inner_path);
    std::uint64_t base = 0;
    for (int depth = 0; depth <= MAX_NESTED_LOOKUP; ++depth) {
        const FileToc toc(file, arc, base);
        if (std::optional<LocatedEntry> le = locate_parts(toc, parts)) return le;
        bool entered = false;
        for (std::size_t k = parts.size(); k-- > 1 && !entered;) {
            const std::vector<std::string> head(parts.begin(),
                                                parts.begin() + static_cast<std::ptrdiff_t>(k));
            const std::optional<LocatedEntry> le = locate_parts(toc, head);
            if (!le || !is_nested_archive(*le)) continue;
            base = le->off;
            arc = le->name;
            parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(k));
            entered = true;
        }
        if (!entered) return std::nullopt;
    }
    return std::nullopt;
}

void copy_range(const ArchiveFile& from, std::uint64_t pos, std::uint64_t n, ArchiveOut& out,
                std::string_view label) {
    constexpr std::uint64_t CHUNK = std::uint64_t{1} << 20;
    if (pos > from.size() || n > from.size() - pos)
        throw TruncatedDataError(std::string(label) + ": " + std::to_string(n) +
                                 " stored bytes at offset " + std::to_string(pos) +
                                 " run past the end of the file");
    for (std::uint64_t done = 0; done < n;) {
        const Bytes chunk = from.read_at(pos + done, std::min(CHUNK, n - done));
        if (chunk.empty())
            throw TruncatedDataError(std::string(label) + ": the file ended while " +
                                     std::to_string(n) + " stored bytes were copied");
        out.write(chunk);
        done += chunk.size();
    }
}

}  // namespace qvk::rpf::detail

namespace qvk::rpf {

namespace {

StoredEntry stored_entry_of(const detail::LocatedEntry& le, const detail::ArchiveFile& file,
                            std::string_view inner_path, const fs::path& archive) {
    StoredEntry s;
    s.name = le.name;
    s.resource = le.is_res;
    s.stored_raw = le.tocsize == 0;
    s.offset = le.off;
    s.stored_size = s.stored_raw ? le.x8 : le.tocsize;
    s.w8 = le.x8;
    s.w12 = le.xC;
    if (s.offset > file.size() || s.stored_size > file.size() - s.offset)
        throw TruncatedDataError(std::string(inner_path) + " in " + files::path_text(archive) +
                                 ": its " + std::to_string(s.stored_size) +
                                 " stored bytes at offset " + std::to_string(s.offset) +
                                 " run past the end of the file");
    return s;
}

}  // namespace

StoredEntry find_stored_entry(const fs::path& archive, std::string_view inner_path) {
    const detail::ArchiveFile file(archive, false);
    const std::optional<detail::LocatedEntry> le =
        detail::locate_through_nested(file, files::last_component(archive), inner_path);
    if (!le)
        throw NotFoundError(std::string(inner_path) + " not found in " + files::path_text(archive));
    return stored_entry_of(*le, file, inner_path, archive);
}

std::vector<StoredEntry> stored_entries(const fs::path& archive, std::string_view inner_path) {
    const detail::ArchiveFile file(archive, false);
    std::uint64_t base = 0;
    std::string arc = files::last_component(archive);
    if (!detail::split_inner_path(inner_path).empty()) {
        const std::optional<detail::LocatedEntry> le =
            detail::locate_through_nested(file, arc, inner_path);
        if (!le || le->is_res || le->tocsize != 0)
            throw NotFoundError(std::string(inner_path) + ": no archive stored raw in " +
                                files::path_text(archive));
        base = le->off;
        arc = le->name;
    }
    const detail::FileToc toc(file, arc, base);
    const detail::TocEntry root = toc.record(0);
    std::vector<StoredEntry> out;
    for (std::uint64_t i = root.first_child();
         i < std::uint64_t{root.first_child()} + root.child_count(); ++i) {
        const std::array<std::uint8_t, 16> raw = toc.raw_record(i);
        const detail::TocEntry e = detail::decode_entry(raw);
        if (e.is_dir()) continue;
        detail::LocatedEntry le;
        le.index = i;
        le.name = toc.name(e.name_offset());
        le.off = base + std::uint64_t(e.file_offset()) * SECTOR;
        le.tocsize = e.file_size();
        le.is_res = e.is_resource();
        le.x8 = e.x8;
        le.xC = e.xC;
        out.push_back(stored_entry_of(le, file, std::string(inner_path) + "/" + le.name, archive));
    }
    return out;
}

}  // namespace qvk::rpf
