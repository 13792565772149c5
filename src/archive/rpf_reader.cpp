// Readers of whole RPF7 archives: the header check and TOC decoding shared
// by every reader, the depth-first tree listing and the flat file listing.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/rpf_reader.hpp"

#include "archive/rpf_file.hpp"
#include "archive/rpf_toc.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace qvk::rpf {

namespace detail {

TocView read_toc(ByteView data, std::string_view name) {
    if (data.size() < format::HEADER_SIZE)
        throw TruncatedDataError(std::string(name) +
                                 ": archive header cut short (16 bytes needed at offset 0)");
    const format::Header h = format::Header::decode_from(data.first(format::HEADER_SIZE));
    const std::uint32_t magic = h.magic;
    TocView v;
    v.count = h.count;
    v.names_len = h.names_len;
    v.enc = h.enc;
    if (magic != MAGIC) throw InvalidDataError("not an RPF7 archive (magic=" + hex(magic) + ")");
    if (v.enc != ENC_OPEN)
        throw InvalidDataError(
            std::string(name) + ": RPF encryption " + hex(v.enc) +
            " is not OPEN \u2014 only unencrypted (GTA V Legacy) archives are supported.");
    v.ent = slice(data, format::record_pos(0), format::RECORD_SIZE * std::uint64_t{v.count});
    v.names = slice(data, format::names_pos(v.count), v.names_len);
    return v;
}

format::Record toc_entry(ByteView ent, std::uint64_t index, std::string_view archive) {
    if (index >= ent.size() / format::RECORD_SIZE)
        throw TruncatedDataError(std::string(archive) + ": TOC entry " + std::to_string(index) +
                                 " lies past the end of the data");
    return format::Record::decode_from(
        ent.subspan(index * format::RECORD_SIZE, format::RECORD_SIZE));
}

std::string name_at(ByteView tail, std::uint64_t offset, std::string_view archive) {
    const std::size_t stop = std::min<std::size_t>(tail.size(), MAX_NAME_BYTES + 1);
    for (std::size_t i = 0; i < stop; ++i)
        if (tail[i] == 0)
            return text::latin1_to_utf8(
                std::string_view(reinterpret_cast<const char*>(tail.data()), i));
    if (stop > MAX_NAME_BYTES)
        throw InvalidDataError(std::string(archive) + ": name at offset " + std::to_string(offset) +
                               " is longer than " + std::to_string(MAX_NAME_BYTES) + " bytes");
    throw InvalidDataError(std::string(archive) + ": name at offset " + std::to_string(offset) +
                           " has no terminating zero byte in the name table");
}

std::string entry_name(ByteView names, std::uint64_t offset, std::string_view archive) {
    return name_at(offset < names.size() ? names.subspan(offset) : ByteView{}, offset, archive);
}

Bytes content_of(ByteView stored, const format::FileRecord& f, std::string_view label,
                 InflateBudget* total) {
    if (f.stored_raw()) return Bytes(stored.begin(), stored.end());
    if (f.resource) {
        const std::size_t h = std::min<std::size_t>(stored.size(), format::RSC7_HEADER_SIZE);
        Bytes out(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(h));
        const std::size_t end = std::min<std::size_t>(stored.size(), f.file_size);
        if (end > h) {
            const Bytes body =
                inflate_limited(stored.subspan(h, end - h), MAX_INFLATED_ENTRY, label, total);
            out.insert(out.end(), body.begin(), body.end());
        }
        return out;
    }
    return inflate_limited(stored, MAX_INFLATED_ENTRY, label, total);
}

void check_content(ByteView stored, const format::FileRecord& f, std::string_view label) {
    if (f.stored_raw()) return;
    ByteView packed = stored;
    if (f.resource) {
        const std::size_t h = std::min<std::size_t>(stored.size(), format::RSC7_HEADER_SIZE);
        const std::size_t end = std::min<std::size_t>(stored.size(), f.file_size);
        packed = end > h ? stored.subspan(h, end - h) : ByteView{};
    }
    if (inflated_size(packed, MAX_INFLATED_ENTRY) > MAX_INFLATED_ENTRY)
        throw InvalidDataError(std::string(label) + ": inflates to more than " +
                               std::to_string(MAX_INFLATED_ENTRY) + " bytes");
}

Bytes read_entry_content(ByteView data, const format::FileRecord& f, std::string_view label,
                         InflateBudget* total) {
    return content_of(slice(data, f.position(), content_length(f)), f, label, total);
}

bool is_nested_archive(const format::FileRecord& f, std::string_view name) {
    const std::string low = text::to_lower(name);
    return !f.resource && f.stored_raw() && low.ends_with(".rpf");
}

StoredRange stored_range(std::uint64_t n, std::uint64_t base, const format::FileRecord& f) {
    const std::uint64_t p = base + f.position();
    return StoredRange{std::min(p, n), std::min(p + content_length(f), n)};
}

std::optional<std::uint64_t> StoredRanges::overlapping(StoredRange r) const {
    if (r.empty()) return std::nullopt;
    auto it = by_begin_.lower_bound(r.end);  // first held range starting at or past r's end
    if (it == by_begin_.begin()) return std::nullopt;
    --it;  // the last held range starting before r's end
    if (it->second.end > r.begin) return it->second.tag;
    return std::nullopt;
}

std::string strip_slashes(std::string s) {
    std::size_t b = s.find_first_not_of('/');
    if (b == std::string::npos) return {};
    std::size_t e = s.find_last_not_of('/');
    return s.substr(b, e - b + 1);
}

void StoredRanges::add(StoredRange r, std::uint64_t tag) {
    if (!r.empty()) by_begin_.emplace(r.begin, Held{r.end, tag});
}

void admit_stored_range(StoredRanges& seen, std::uint64_t data_size, const format::FileRecord& f,
                        std::uint64_t index, std::string_view archive) {
    const StoredRange r = stored_range(data_size, 0, f);
    if (const std::optional<std::uint64_t> other = seen.overlapping(r))
        throw InvalidDataError(std::string(archive) + ": the stored bytes of TOC entry " +
                               std::to_string(index) + " overlap those of TOC entry " +
                               std::to_string(*other) + " (entries sharing data are refused)");
    seen.add(r, index);
}

}  // namespace detail

namespace {

// The entry's name for an inflation-limit message; the content is read
// before any name, so a bad name offset must not change which error wins.
std::string label_for(const detail::TocView& toc, const format::FileRecord& f,
                      std::uint64_t index) {
    try {
        return detail::entry_name(toc.names, f.name_offset, "");
    } catch (const Error&) {
        return "TOC entry " + std::to_string(index);
    }
}

// Deep enough for any real pack; bounds the length of the paths built from
// a crafted chain of directories.
constexpr std::size_t MAX_TREE_DEPTH = 256;

// A whole archive read into memory, with what its readers keep while they
// go through the entries: the stored ranges met so far and the inflate
// budget. Its TOC views point into its own bytes, so it stays where it is.
struct WholeArchive {
    const Bytes file;
    const std::string arc;
    const detail::TocView toc;
    detail::StoredRanges seen;
    detail::InflateBudget budget;

    explicit WholeArchive(const fs::path& path)
        : file(files::read_file(path)),
          arc(files::last_component(path)),
          toc(detail::read_toc(file, arc)),
          budget{arc} {}
    WholeArchive(const WholeArchive&) = delete;
    WholeArchive& operator=(const WholeArchive&) = delete;

    format::Record entry(std::uint64_t i) const { return detail::toc_entry(toc.ent, i, arc); }
    // The content of file entry `i`, once its stored range is admitted.
    Bytes content(const format::FileRecord& f, std::uint64_t i) {
        detail::admit_stored_range(seen, file.size(), f, i, arc);
        return detail::read_entry_content(file, f, label_for(toc, f, i), &budget);
    }
    std::string name(const format::Record& e) const {
        return detail::entry_name(toc.names, e.name_offset(), arc);
    }
};

// An entry of the tree listing: its TOC index and "/"-joined path.
struct Listed {
    std::uint64_t index;
    std::string path;
    bool is_dir;
};

// Marks the children [first, first + n) of the directory entry `index` at
// `depth` as listed, refusing children beyond the TOC, a tree too deep and
// an entry reached a second time.
void mark_children(std::vector<bool>& listed, const std::string& arc, std::uint64_t index,
                   std::uint64_t first, std::uint64_t n, std::size_t depth) {
    const std::uint64_t count = listed.size();
    if (first >= count || n > count - first)
        throw InvalidDataError(arc + ": directory entry " + std::to_string(index) +
                               " lists children " + std::to_string(first) + " to " +
                               std::to_string(first + n - 1) + " beyond the " +
                               std::to_string(count) + " TOC entries");
    if (depth + 1 > MAX_TREE_DEPTH)
        throw InvalidDataError(arc + ": directories nest deeper than " +
                               std::to_string(MAX_TREE_DEPTH) + " levels");
    for (std::uint64_t k = first; k < first + n; ++k) {
        if (listed[k])
            throw InvalidDataError(
                arc + ": TOC entry " + std::to_string(k) +
                " is reached twice (a directory cycle or directories sharing children)");
        listed[k] = true;
    }
}

// The tree of an archive's TOC, depth-first from the root, siblings in TOC
// order (the root itself not listed), with the checks every tree reader
// makes: child ranges within the TOC, no entry reached twice, a bounded
// depth and path length. `take` is offered each path's length.
template <class Entry, class Name, class Take>
std::vector<Listed> list_tree(std::uint64_t count, const std::string& arc, Entry entry, Name name,
                              Take take) {
    std::vector<Listed> out;
    // An entryCount of 0 leaves no root to start from.
    if (count == 0) entry(0);

    // Every entry is listed at most once: marking it when its parent lists
    // it keeps the pending stack within the TOC's size and ends cycles.
    std::vector<bool> listed(count, false);
    // Paths of the directories met so far; a pending step names its
    // parent's by index instead of carrying a copy.
    std::vector<std::string> dir_paths{std::string()};
    struct Step {
        std::uint64_t index;
        std::size_t parent;
        std::size_t depth;
    };
    std::vector<Step> stack;
    stack.push_back({0, 0, 0});
    listed[0] = true;
    while (!stack.empty()) {
        const Step s = stack.back();
        stack.pop_back();
        const format::Record e = entry(s.index);
        std::string p;
        if (s.index != 0) {
            p = detail::strip_slashes(dir_paths[s.parent] + "/" + name(e));
            if (p.size() > MAX_INNER_PATH_BYTES)
                throw InvalidDataError(arc + ": the path of TOC entry " + std::to_string(s.index) +
                                       " is longer than " + std::to_string(MAX_INNER_PATH_BYTES) +
                                       " bytes");
            take(p.size());
        }
        if (!e.is_dir()) {
            out.push_back(Listed{s.index, std::move(p), false});
            continue;
        }
        if (s.index != 0) out.push_back(Listed{s.index, p, true});
        const std::uint64_t first = e.first_child();
        const std::uint64_t n = e.child_count();
        if (n == 0) continue;
        mark_children(listed, arc, s.index, first, n, s.depth);
        const std::size_t id = dir_paths.size();
        dir_paths.push_back(std::move(p));
        // Pushed in reverse so that the children come off in TOC order.
        for (std::uint64_t k = first + n; k-- > first;) stack.push_back({k, id, s.depth + 1});
    }
    return out;
}

}  // namespace

std::vector<TreeRecord> read_rpf_tree(const fs::path& path) {
    WholeArchive a(path);

    // Decoding pass: every entry's content before any name is looked at.
    std::vector<format::Record> entries;
    std::vector<Bytes> contents;
    for (std::uint64_t i = 0; i < a.toc.count; ++i) {
        const format::Record& r = entries.emplace_back(a.entry(i));
        contents.push_back(r.is_dir() ? Bytes{} : a.content(format::FileRecord::from(r), i));
    }

    std::vector<TreeRecord> out;
    for (Listed& l : list_tree(
             entries.size(), a.arc,
             [&](std::uint64_t i) { return i < entries.size() ? entries[i] : a.entry(i); },
             [&](const format::Record& e) { return a.name(e); },
             // Paths are part of what the listing holds: very many entries
             // with long paths add up like contents do.
             [&](std::uint64_t n) { a.budget.take(n); })) {
        TreeRecord r;
        r.path = std::move(l.path);
        r.is_dir = l.is_dir;
        if (!l.is_dir) {
            r.data = std::move(contents[l.index]);
            r.size = r.data.size();
        }
        out.push_back(std::move(r));
    }
    return out;
}

// The bytes [base, base + length) of an open archive file: an archive on
// its own, or one stored raw inside another.
struct ArchiveListing::Impl {
    std::shared_ptr<const detail::ArchiveFile> file;
    std::string arc;
    std::uint64_t base = 0;
    std::uint64_t length = 0;
    Bytes head;  // header, TOC and names, as far as the archive holds them
    detail::TocView toc;

    Impl(std::shared_ptr<const detail::ArchiveFile> f, std::string name, std::uint64_t at,
         std::uint64_t n)
        : file(std::move(f)), arc(std::move(name)), base(at), length(n) {
        head = read(0, format::HEADER_SIZE);
        const detail::TocView h = detail::read_toc(head, arc);
        head = read(0, format::names_pos(h.count) + std::uint64_t{h.names_len});
        toc = detail::read_toc(head, arc);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Up to `n` bytes at `at` of the archive, fewer where it ends.
    Bytes read(std::uint64_t at, std::uint64_t n) const {
        if (at >= length) return {};
        return file->read_at(base + at, std::min(n, length - at));
    }
    format::Record entry(std::uint64_t i) const { return detail::toc_entry(toc.ent, i, arc); }
    std::string name(const format::Record& e) const {
        return detail::entry_name(toc.names, e.name_offset(), arc);
    }
    // The checks a whole read makes of file entry `i`, its content
    // unpacked and dropped.
    void check(detail::StoredRanges& seen, const format::FileRecord& f, std::uint64_t i) const {
        detail::admit_stored_range(seen, length, f, i, arc);
        detail::check_content(stored(f), f, label_for(toc, f, i));
    }
    Bytes stored(const format::FileRecord& f) const {
        return read(f.position(), detail::content_length(f));
    }
    Bytes content(const format::FileRecord& f, std::uint64_t i) const {
        return detail::content_of(stored(f), f, label_for(toc, f, i));
    }
};

ArchiveListing::ArchiveListing(const fs::path& path) {
    auto file = std::make_shared<const detail::ArchiveFile>(path, false);
    const std::uint64_t size = file->size();
    impl_ = std::make_shared<const Impl>(std::move(file), files::last_component(path), 0, size);
}

ArchiveListing::ArchiveListing(const ArchiveListing& outer, const Entry& nested) {
    const Impl& o = *outer.impl_;
    const format::Record r = o.entry(nested.index);
    const format::FileRecord f = format::FileRecord::from(r);
    if (r.is_dir() || !f.stored_raw())
        throw InvalidDataError(o.arc + ": " + nested.path + " is not an archive stored raw");
    const std::uint64_t at = f.position();
    const std::uint64_t n =
        at >= o.length ? 0 : std::min<std::uint64_t>(f.stored_size(), o.length - at);
    impl_ = std::make_shared<const Impl>(o.file, o.name(r), o.base + at, n);
}

ArchiveListing::~ArchiveListing() = default;
ArchiveListing::ArchiveListing(const ArchiveListing&) = default;
ArchiveListing& ArchiveListing::operator=(const ArchiveListing&) = default;

std::vector<ArchiveListing::Entry> ArchiveListing::tree() const {
    const Impl& a = *impl_;
    // As read_rpf_tree: every entry's content before any name is looked at.
    detail::StoredRanges seen;
    for (std::uint64_t i = 0; i < a.toc.count; ++i)
        if (const format::Record r = a.entry(i); !r.is_dir())
            a.check(seen, format::FileRecord::from(r), i);
    std::vector<Entry> out;
    for (Listed& l : list_tree(
             a.toc.count, a.arc, [&](std::uint64_t i) { return a.entry(i); },
             [&](const format::Record& e) { return a.name(e); }, [](std::uint64_t) {})) {
        std::string name = a.name(a.entry(l.index));
        out.push_back(Entry{std::move(l.path), std::move(name), l.is_dir, l.index});
    }
    return out;
}

std::vector<ArchiveListing::Entry> ArchiveListing::files() const {
    const Impl& a = *impl_;
    detail::StoredRanges seen;
    std::vector<Entry> out;
    for (std::uint64_t i = 0; i < a.toc.count; ++i) {
        const format::Record r = a.entry(i);
        if (r.is_dir()) continue;
        a.check(seen, format::FileRecord::from(r), i);
        std::string name = a.name(r);
        out.push_back(Entry{name, name, false, i});
    }
    return out;
}

Bytes ArchiveListing::content(const Entry& e) const {
    const format::Record r = impl_->entry(e.index);
    if (r.is_dir()) throw InvalidDataError(impl_->arc + ": " + e.path + " is a directory");
    return impl_->content(format::FileRecord::from(r), e.index);
}

std::vector<FlatRecord> read_rpf(const fs::path& path) {
    WholeArchive a(path);
    std::vector<FlatRecord> out;
    for (std::uint64_t i = 0; i < a.toc.count; ++i) {
        const format::Record e = a.entry(i);
        if (e.is_dir()) continue;
        const format::FileRecord f = format::FileRecord::from(e);
        FlatRecord r;
        r.data = a.content(f, i);
        r.name = a.name(e);
        r.offset = f.position();
        r.size = r.data.size();
        r.sys = f.w8;
        r.gfx = f.w12;
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace qvk::rpf
