// Lookup of one entry by its inner path, straight from the archive file.

#include "archive/rpf_lookup.hpp"

#include <cstring>

#include "archive/rpf_toc.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace qvk::rpf::detail {

std::string archive_text(const fs::path& archive) {
    return files::path_text(archive.lexically_normal());
}

// Reads only the header at `base`; the record bytes are capped at what the file holds after the
// header, and the name-table bytes at what lies from `names_pos` to the end (zero when the table
// starts at or past it). This lets `record` and `name` refuse a short archive instead of reading
// past its end. `header_end` keeps the declared, uncapped name length.
FileToc::FileToc(const ArchiveFile& f, std::string name, std::uint64_t at)
    : file(f), arc(std::move(name)), base(at) {
    const Bytes head = file.read_at(base, format::HEADER_SIZE);
    const TocView v = read_toc(head, arc);
    count = v.count;
    ent_avail = std::min<std::uint64_t>(format::RECORD_SIZE * std::uint64_t{v.count},
                                        file.size() - base - format::HEADER_SIZE);
    names_pos = base + format::names_pos(v.count);
    names_avail = names_pos >= file.size()
                      ? 0
                      : std::min<std::uint64_t>(v.names_len, file.size() - names_pos);
    header_end = names_pos + v.names_len;
}

format::Record FileToc::record(std::uint64_t i) const {
    // An index past the records the file holds reads nothing, so it ends in the same
    // TruncatedDataError as a short read.
    const Bytes b = i < ent_avail / format::RECORD_SIZE
                        ? file.read_at(record_pos(i), format::RECORD_SIZE)
                        : Bytes{};
    if (b.size() != format::RECORD_SIZE)
        throw TruncatedDataError(arc + ": TOC entry " + std::to_string(i) +
                                 " lies past the end of the data");
    return format::Record::decode_from(b);
}

StoredEntry FileToc::entry(std::uint64_t i, const format::Record& rec, std::string name) const {
    StoredEntry e;
    e.record = format::FileRecord::from(rec);
    e.name = std::move(name);
    e.offset = base + e.record.position();
    e.index = i;
    e.toc_pos = record_pos(i);
    return e;
}

std::string FileToc::name(std::uint64_t off) const {
    // Reads at most MAX_NAME_BYTES + 1 bytes from the offset and never past the held table bytes;
    // an offset at or past them hands `name_at` an empty tail.
    const Bytes tail =
        off < names_avail
            ? file.read_at(names_pos + off,
                           std::min<std::uint64_t>(MAX_NAME_BYTES + 1, names_avail - off))
            : Bytes{};
    return name_at(tail, off, arc);
}

// Consecutive, leading and trailing separators add no parts: "\a//b\" gives {"a", "b"}, and "/" or
// "" gives none.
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

std::optional<StoredEntry> locate_parts(const FileToc& toc, const std::vector<std::string>& parts) {
    // An empty path names no file, not the root.
    if (parts.empty()) return std::nullopt;
    const format::Record root = toc.record(0);
    std::uint64_t first = root.first_child();
    std::uint64_t n = root.child_count();
    for (std::size_t pi = 0; pi < parts.size(); ++pi) {
        const bool last = pi + 1 == parts.size();
        const std::string want = text::to_lower(parts[pi]);
        bool descended = false;
        // Only the current directory's children are scanned. A name that matches but is of the
        // wrong kind is passed over, so a file and a directory of the same name can both be
        // reached.
        for (std::uint64_t i = first; i < first + n; ++i) {
            const format::Record r = toc.record(i);
            std::string name = toc.name(r.name_offset());
            // Both sides are lower-cased, so "Data/X.META" finds "data/x.meta".
            if (text::to_lower(name) != want) continue;
            if (last && !r.is_dir()) return toc.entry(i, r, std::move(name));
            if (!last && r.is_dir()) {
                first = r.first_child();
                n = r.child_count();
                descended = true;
                break;
            }
        }
        if (!descended) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<StoredEntry> locate(const FileToc& toc, std::string_view inner_path) {
    return locate_parts(toc, split_inner_path(inner_path));
}

namespace {

// Deeper than any pack nests; bounds a crafted archive that contains itself.
constexpr int MAX_NESTED_LOOKUP = 16;

}  // namespace

// Each round first tries the whole remaining path in the current archive. If that fails, it tries
// the longest leading part that names a nested archive and re-reads the TOC at that entry's
// offset. For example, "a/w.rpf/x.ydr" rebases at the offset of w.rpf and then looks for "x.ydr".
// The loop reads at most MAX_NESTED_LOOKUP + 1 TOCs.
std::optional<StoredEntry> locate_through_nested(const ArchiveFile& file, std::string arc,
                                                 std::string_view inner_path) {
    std::vector<std::string> parts = split_inner_path(inner_path);
    std::uint64_t base = 0;
    for (int depth = 0; depth <= MAX_NESTED_LOOKUP; ++depth) {
        const FileToc toc(file, arc, base);
        if (std::optional<StoredEntry> le = locate_parts(toc, parts)) return le;
        bool entered = false;
        // k runs from size-1 down to 1. The full path was just tried, and an empty head would name
        // nothing.
        for (std::size_t k = parts.size(); k-- > 1 && !entered;) {
            const std::vector<std::string> head(parts.begin(),
                                                parts.begin() + static_cast<std::ptrdiff_t>(k));
            const std::optional<StoredEntry> le = locate_parts(toc, head);
            if (!le || !is_nested_archive(le->record, le->name)) continue;
            // The entry's offset is already absolute, because `FileToc::entry` adds the current
            // base, so positions stay absolute at every depth.
            base = le->offset;
            arc = le->name;
            parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(k));
            entered = true;
        }
        if (!entered) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace qvk::rpf::detail

namespace qvk::rpf {

namespace {

// `e`, once its stored bytes are known to lie within the file.
StoredEntry checked(StoredEntry e, const detail::ArchiveFile& file, std::string_view inner_path,
                    const fs::path& archive) {
    const std::uint64_t size = e.record.stored_size();
    // Written as a subtraction, so that offset plus size cannot overflow.
    if (e.offset > file.size() || size > file.size() - e.offset)
        throw TruncatedDataError(std::string(inner_path) + " in " + files::path_text(archive) +
                                 ": its " + std::to_string(size) + " stored bytes at offset " +
                                 std::to_string(e.offset) + " run past the end of the file");
    return e;
}

}  // namespace

StoredEntry find_stored_entry(const fs::path& archive, std::string_view inner_path) {
    // The archive is opened read-only. Its last path component names it in the TOC's messages.
    const detail::ArchiveFile file(archive, false);
    std::optional<StoredEntry> e =
        detail::locate_through_nested(file, files::last_component(archive), inner_path);
    if (!e)
        throw NotFoundError(std::string(inner_path) + " not found in " +
                            detail::archive_text(archive));
    return checked(std::move(*e), file, inner_path, archive);
}

std::vector<StoredEntry> stored_entries(const fs::path& archive, std::string_view inner_path) {
    const detail::ArchiveFile file(archive, false);
    std::uint64_t base = 0;
    std::string arc = files::last_component(archive);
    // An inner path that is empty or made only of separators lists the outer archive itself. Any
    // other path must name a non-resource entry stored raw, whose offset becomes the base.
    if (!detail::split_inner_path(inner_path).empty()) {
        const std::optional<StoredEntry> e = detail::locate_through_nested(file, arc, inner_path);
        if (!e || e->record.resource || !e->record.stored_raw())
            throw NotFoundError(std::string(inner_path) + ": no archive stored raw in " +
                                detail::archive_text(archive));
        base = e->offset;
        arc = e->name;
    }
    const detail::FileToc toc(file, arc, base);
    const format::Record root = toc.record(0);
    std::vector<StoredEntry> out;
    // Only the root's direct file children are listed; directories are skipped, not entered.
    for (std::uint64_t i = root.first_child();
         i < std::uint64_t{root.first_child()} + root.child_count(); ++i) {
        const format::Record r = toc.record(i);
        if (r.is_dir()) continue;
        StoredEntry e = toc.entry(i, r, toc.name(r.name_offset()));
        // With an empty inner path the label starts with the separator, as "/a.xml".
        const std::string label = std::string(inner_path) + "/" + e.name;
        out.push_back(checked(std::move(e), file, label, archive));
    }
    return out;
}

}  // namespace qvk::rpf
