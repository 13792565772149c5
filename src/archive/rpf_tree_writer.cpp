// The folder-tree writer: a whole folder, sub-folders included, as one
// archive with nested directories, laid out breadth-first.

#include <algorithm>
#include <optional>

#include "archive/rpf.hpp"
#include "archive/rpf_image.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace qvk::rpf {

namespace {

using format::MAX_FILE_SIZE;

enum class Kind { res, archive, bin };

struct Record {
    std::string name;
    fs::path rel;
    bool is_dir = false;
    std::size_t parent = 0;  // index of the directory that lists it (root: itself)
    fs::path real;           // directories: the folder a link resolves to
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    const NestedArchive* nested = nullptr;  // made by a flat writer, not read from `rel`
};

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    if (ec) {
        const std::string msg = files::path_text(p) + ": " + ec.message();
        if (ec == std::errc::no_such_file_or_directory) throw NotFoundError(msg);
        throw FileSystemError(msg);
    }
    return real;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

Kind kind_of(const std::string& name) {
    const std::string suffix = ascii_lower(detail::name_suffix(name));
    if (suffix.empty()) return Kind::bin;
    if (suffix == ".rpf") return Kind::archive;
    for (std::string_view ext : RES_EXTS)
        if (suffix == ext) return Kind::res;
    return Kind::bin;
}

// Breadth-first listing: the root first, every directory's children
// contiguous and sorted by name, directories expanded in list order.
// Links to folders are followed; one that leads back to a folder on its own
// path would repeat the tree without end and is refused.
// The nested archives that go into the folder `folder` of the tree.
std::vector<const NestedArchive*> nested_in(const fs::path& src, const fs::path& folder,
                                            const std::vector<NestedArchive>& nested) {
    std::vector<const NestedArchive*> out;
    for (const NestedArchive& n : nested)
        if (n.folder.empty() ? folder == src : folder == src / n.folder) out.push_back(&n);
    return out;
}

std::vector<Record> list_tree(const fs::path& src, const std::vector<NestedArchive>& nested) {
    std::vector<Record> records;
    Record root;
    root.rel = src;
    root.is_dir = true;
    records.push_back(std::move(root));
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!records[i].is_dir) continue;
        std::vector<fs::path> items = detail::list_folder(records[i].rel);
        if (i == 0) records[0].real = resolved(src);  // once the listing proved it a folder
        std::vector<std::pair<std::string, fs::path>> named;
        named.reserve(items.size());
        for (fs::path& p : items) named.emplace_back(files::last_component(p), std::move(p));
        const std::vector<const NestedArchive*> placed = nested_in(src, records[i].rel, nested);
        for (const NestedArchive* n : placed) {
            const fs::path at = records[i].rel / files::path_from_text(n->name);
            for (const auto& [name, path] : named)
                if (name == n->name)
                    throw InvalidDataError(files::path_text(at) +
                                           ": the folder already holds an entry of that name");
            named.emplace_back(n->name, at);
        }
        std::stable_sort(named.begin(), named.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        records[i].first = records.size();
        records[i].count = named.size();
        for (auto& [name, path] : named) {
            Record r;
            for (const NestedArchive* n : placed)
                if (n->name == name) r.nested = n;
            std::error_code ec;
            r.is_dir = r.nested == nullptr && fs::is_directory(path, ec);  // follows links
            r.parent = i;
            if (r.is_dir) {
                r.real = resolved(path);
                for (std::size_t a = i;; a = records[a].parent) {
                    if (records[a].real == r.real)
                        throw FileSystemError(files::path_text(path) + ": link leads back to " +
                                              files::path_text(records[a].rel) +
                                              ", a folder above it — the folder tree loops");
                    if (a == 0) break;
                }
            }
            r.name = std::move(name);
            r.rel = std::move(path);
            records.push_back(std::move(r));
        }
    }
    for (const NestedArchive& n : nested) {
        if (std::none_of(records.begin(), records.end(),
                         [&](const Record& r) { return r.nested == &n; }))
            throw InvalidDataError(files::path_text(src / n.folder / n.name) +
                                   ": its folder is not part of the tree");
    }
    return records;
}

}  // namespace

PackResult pack_folder_as_rpf(const fs::path& src, const fs::path& out_path) {
    return pack_tree_as_rpf(src, out_path, {});
}

PackResult pack_tree_as_rpf(const fs::path& src, const fs::path& out_path,
                            const std::vector<NestedArchive>& nested) {
    const std::vector<Record> records = list_tree(src, nested);

    std::vector<std::string> names, labels;
    names.reserve(records.size());
    labels.reserve(records.size());
    for (std::size_t i = 1; i < records.size(); ++i) {
        names.push_back(records[i].name);
        labels.push_back(files::path_text(records[i].rel));
    }
    const detail::NameTable table = detail::build_name_table(names, labels);
    const std::uint64_t data_start = detail::data_start_of(records.size(), table);

    std::vector<detail::ImageEntry> toc(records.size());
    std::uint64_t dirs = 0;
    std::uint64_t total = data_start;
    // Blobs go to the file in TOC order as each is made; only one input
    // file is held at a time. One buffer name for every file read: the
    // previous content is released only once the next one is in, so the
    // allocator reuses its memory instead of faulting it in again.
    detail::write_archive(out_path, data_start, [&](detail::ArchiveOut& out) {
        Bytes raw;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const Record& r = records[i];
            detail::ImageEntry& e = toc[i];
            e.label = i == 0 ? files::path_text(src) : labels[i - 1];
            if (r.is_dir) {
                ++dirs;
                e.is_dir = true;
                e.first = r.first;
                e.count = r.count;
                continue;
            }
            e.offset = out.pos();
            if (r.nested != nullptr) {
                e.stored_raw = true;
                e.w8 = r.nested->writer->write_into(out);
                e.blob_size = e.w8;
                detail::check_limits({e});
                continue;
            }
            raw = files::read_file(r.rel);
            switch (kind_of(r.name)) {
                case Kind::res: {
                    const auto [sysf, gfxf] = read_rsc7_flags(r.rel);
                    if (detail::resource_body_compressed(raw, sysf, gfxf)) {
                        out.write(raw);
                    } else {
                        const std::size_t header = std::min<std::size_t>(raw.size(), 16);
                        out.write(ByteView(raw).first(header));
                        detail::deflate_to(out, ByteView(raw).subspan(header));
                    }
                    e.resource = true;
                    e.w8 = sysf;
                    e.w12 = gfxf;
                    break;
                }
                case Kind::archive:
                    e.stored_raw = true;
                    e.w8 = raw.size();
                    out.write(raw);
                    break;
                case Kind::bin:
                    e.w8 = raw.size();
                    detail::deflate_to(out, raw);
                    break;
            }
            e.blob_size = out.pos() - e.offset;
            if (!e.stored_raw && e.blob_size > MAX_FILE_SIZE)
                throw InvalidDataError(r.name + ": " + std::to_string(e.blob_size) +
                                       " bytes > 16 MB — doesn't fit in u24");
            out.pad_to_sector();
            // A blob past the reach of the offset field is refused before
            // the next one is written.
            detail::check_limits({e});
        }
        total = out.pos();
        detail::check_limits(toc);
        return detail::encode_head(toc, table);
    });
    return PackResult{files::path_text(out_path), total, dirs, records.size() - dirs};
}

}  // namespace qvk::rpf
