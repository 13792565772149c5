// The folder-tree writer: a whole folder, sub-folders included, as one
// archive with nested directories, laid out breadth-first.

#include "archive/rpf_tree_writer.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "archive/rpf_archive_out.hpp"
#include "archive/rpf_deflate.hpp"
#include "archive/rpf_file.hpp"
#include "archive/rsc7.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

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
    std::string label;  // how messages name it
    // Entries of a tree in memory: the bytes, or the writer of a nested
    // archive; neither for a file read from `rel`.
    const Bytes* data = nullptr;
    RpfWriter* archive = nullptr;
    std::optional<std::uint64_t> deflated_size;  // for `data` that is its deflate stream
    bool in_memory = false;
};

Kind kind_of(const std::string& name) {
    const std::string suffix = text::ascii_lower(detail::name_suffix(name));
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
std::vector<Record> list_tree(const fs::path& src) {
    std::vector<Record> records;
    Record root;
    root.rel = src;
    root.is_dir = true;
    records.push_back(std::move(root));
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!records[i].is_dir) continue;
        std::vector<fs::path> items = detail::folder_entries(records[i].rel);
        if (i == 0) records[0].real = files::real_path(src);  // once the listing proved it a folder
        std::vector<std::pair<std::string, fs::path>> named;
        named.reserve(items.size());
        for (fs::path& p : items) named.emplace_back(files::last_component(p), std::move(p));
        std::stable_sort(named.begin(), named.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        records[i].first = records.size();
        records[i].count = named.size();
        for (auto& [name, path] : named) {
            Record r;
            r.is_dir = files::is_folder(path);  // follows links
            r.parent = i;
            if (r.is_dir) {
                r.real = files::real_path(path);
                for (std::size_t a = i;; a = records[a].parent) {
                    if (records[a].real == r.real)
                        throw FileSystemError(files::path_text(path) + ": link leads back to " +
                                              files::path_text(records[a].rel) +
                                              ", a folder above it — the folder tree loops");
                    if (a == 0) break;
                }
            }
            r.name = std::move(name);
            r.label = files::path_text(path);
            r.rel = std::move(path);
            records.push_back(std::move(r));
        }
    }
    records[0].label = files::path_text(src);
    return records;
}

// A node of a tree in memory while it is laid out.
struct Node {
    std::string path;  // inner path, "/" joined
    bool is_dir = true;
    const Bytes* data = nullptr;
    RpfWriter* archive = nullptr;
    std::optional<std::uint64_t> deflated_size;
    std::vector<std::pair<std::string, std::size_t>> children;  // (name, node)
};

// The tree of `items`, its root first; a node's children in the order
// first given.
template <class Items>
std::vector<Node> memory_nodes(const Items& items) {
    std::vector<Node> nodes(1);
    std::map<std::string, std::size_t> at;  // path -> node
    const auto child = [&](std::size_t parent, const std::string& name, bool is_dir) {
        const std::string path =
            nodes[parent].path.empty() ? name : nodes[parent].path + "/" + name;
        const auto [it, fresh] = at.try_emplace(path, nodes.size());
        if (!fresh) {
            // A file given again replaces the earlier, as a file written
            // again in a folder does.
            if (is_dir != nodes[it->second].is_dir)
                throw InvalidDataError(path + ": both a file and a folder in the archive's tree");
            return it->second;
        }
        Node n;
        n.path = path;
        n.is_dir = is_dir;
        nodes.push_back(std::move(n));
        nodes[parent].children.emplace_back(name, it->second);
        return it->second;
    };
    for (const auto& item : items) {
        std::size_t node = 0;
        for (std::size_t k = 0; k < item.parts.size(); ++k) {
            const bool last = k + 1 == item.parts.size();
            node = child(node, item.parts[k], !last || item.folder);
        }
        if (!item.folder) {
            nodes[node].data = &item.data;
            nodes[node].archive = item.archive;
            nodes[node].deflated_size = item.deflated_size;
        }
    }
    return nodes;
}

// The same breadth-first listing as list_tree, of a tree in memory.
template <class Items>
std::vector<Record> list_memory_tree(const Items& items, const fs::path& out_path) {
    const std::vector<Node> nodes = memory_nodes(items);
    std::vector<Record> records(1);
    std::vector<std::size_t> node_of{0};
    records[0].is_dir = true;
    records[0].in_memory = true;
    records[0].label = files::path_text(out_path);
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!records[i].is_dir) continue;
        auto kids = nodes[node_of[i]].children;
        std::stable_sort(kids.begin(), kids.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        records[i].first = records.size();
        records[i].count = kids.size();
        for (const auto& [name, n] : kids) {
            Record r;
            r.name = name;
            r.label = nodes[n].path;
            r.is_dir = nodes[n].is_dir;
            r.parent = i;
            r.data = nodes[n].data;
            r.archive = nodes[n].archive;
            r.deflated_size = nodes[n].deflated_size;
            r.in_memory = true;
            records.push_back(std::move(r));
            node_of.push_back(n);
        }
    }
    return records;
}

std::vector<std::string> checked_parts(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string part(path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (part.empty() || part == "." || part == "..")
            throw InvalidDataError(std::string(path) + ": not a path inside an archive's tree");
        parts.push_back(part);
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

// Writes the blob of the file record `r` at the current position of `out`
// and fills its TOC entry; with `crc`, takes the CRC-32 of a deflated
// blob's stored bytes. `read` holds a file read from disk: one buffer for
// every file, so that the previous content is released only once the next
// one is in and the allocator reuses its memory instead of faulting it in
// again.
void write_blob(const Record& r, detail::ImageEntry& e, detail::ArchiveOut& out, Bytes& read,
                std::uint32_t* crc) {
    e.offset = out.pos();
    if (r.archive != nullptr) {
        e.stored_raw = true;
        e.w8 = r.archive->write_into(out);
        e.blob_size = e.w8;
        return;
    }
    if (!r.in_memory) read = files::read_file(r.rel);
    static const Bytes none;
    const ByteView raw = r.in_memory ? ByteView(r.data ? *r.data : none) : ByteView(read);
    switch (kind_of(r.name)) {
        case Kind::res: {
            const auto [sysf, gfxf] =
                r.in_memory
                    ? rsc7_flags(raw.first(std::min(raw.size(), format::RSC7_HEADER_SIZE)), r.name)
                    : read_rsc7_flags(r.rel);
            if (detail::resource_body_compressed(raw, sysf, gfxf)) {
                out.write(raw);
            } else {
                const std::size_t header = std::min(raw.size(), format::RSC7_HEADER_SIZE);
                out.write(raw.first(header));
                detail::deflate_to(out, raw.subspan(header), nullptr, MAX_FILE_SIZE - header);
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
            if (r.deflated_size) {
                e.w8 = *r.deflated_size;
                out.write(raw);
                if (crc != nullptr) *crc = detail::crc32_of(raw);
            } else {
                e.w8 = raw.size();
                detail::deflate_to(out, raw, crc, MAX_FILE_SIZE);
            }
            break;
    }
    e.blob_size = out.pos() - e.offset;
    if (!e.stored_raw && e.blob_size > MAX_FILE_SIZE)
        throw InvalidDataError(r.name + ": " +
                               detail::stored_length_text(e.blob_size, MAX_FILE_SIZE) +
                               " bytes > 16 MB — doesn't fit in u24");
    out.pad_to_sector();
}

// Writes the records (as list_tree or list_memory_tree give them) as one
// archive at `out_path`.
PackResult write_records(const std::vector<Record>& records, const fs::path& out_path) {
    std::vector<std::string> names, labels;
    names.reserve(records.size());
    labels.reserve(records.size());
    for (std::size_t i = 1; i < records.size(); ++i) {
        names.push_back(records[i].name);
        labels.push_back(records[i].label);
    }
    const detail::NameTable table = detail::build_name_table(names, labels);
    const std::uint64_t data_start = detail::data_start_of(records.size(), table);

    std::vector<detail::ImageEntry> toc(records.size());
    std::uint64_t dirs = 0;
    std::uint64_t total = data_start;
    std::vector<PackedBlob> blobs;
    // Blobs go to the file in TOC order as each is made; only one input
    // file is held at a time.
    detail::write_archive(out_path, data_start, [&](detail::ArchiveOut& out) {
        Bytes read;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const Record& r = records[i];
            detail::ImageEntry& e = toc[i];
            e.label = r.label;
            if (r.is_dir) {
                ++dirs;
                e.is_dir = true;
                e.first = r.first;
                e.count = r.count;
                continue;
            }
            std::uint32_t crc = 0;
            write_blob(r, e, out, read, r.in_memory ? &crc : nullptr);
            if (r.in_memory && r.archive == nullptr && !e.stored_raw && !e.resource)
                blobs.push_back(PackedBlob{r.label, e.offset, e.blob_size, e.w8, crc});
            // A blob past the reach of the offset field is refused before
            // the next one is written.
            detail::check_limits({e});
        }
        total = out.pos();
        detail::check_limits(toc);
        return detail::encode_head(toc, table);
    });
    return PackResult{files::path_text(out_path), total, dirs, records.size() - dirs,
                      std::move(blobs)};
}

}  // namespace

void RpfTree::add(std::string_view path, Item item) {
    item.parts = checked_parts(path);
    items_.push_back(std::move(item));
}

void RpfTree::add_folder(std::string_view path) { add(path, Item{{}, {}, nullptr, true, {}}); }

void RpfTree::add_file(std::string_view path, Bytes data) {
    add(path, Item{{}, std::move(data), nullptr, false, {}});
}

void RpfTree::add_deflated(std::string_view path, Bytes stream, std::uint64_t size) {
    const std::size_t slash = path.rfind('/');
    const std::string name(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
    if (kind_of(name) != Kind::bin)
        throw InvalidDataError(std::string(path) + ": not a kind of file the archive deflates");
    add(path, Item{{}, std::move(stream), nullptr, false, size});
}

void RpfTree::add_archive(std::string_view path, RpfWriter& writer) {
    add(path, Item{{}, {}, &writer, false, {}});
}

void RpfTree::write_to(const fs::path& folder) const {
    for (const Item& item : items_) {
        fs::path at = folder;
        for (const std::string& part : item.parts) at /= files::path_from_text(part);
        if (item.folder) {
            files::create_folders(at);
            continue;
        }
        files::create_folders(at.parent_path());
        if (item.archive != nullptr) {
            item.archive->build(at);
        } else if (item.deflated_size) {
            const std::string path = files::path_text(at);
            const Bytes data = detail::inflate_limited(
                item.data, std::min(*item.deflated_size, MAX_INFLATED_ENTRY), path);
            if (data.size() != *item.deflated_size)
                throw InvalidDataError(path + ": its stored bytes inflate to " +
                                       std::to_string(data.size()) + " bytes, not " +
                                       std::to_string(*item.deflated_size));
            files::write_file(at, data);
        } else {
            files::write_file(at, item.data);
        }
    }
}

PackResult pack_folder_as_rpf(const fs::path& src, const fs::path& out_path) {
    return write_records(list_tree(src), out_path);
}

PackResult pack_tree_as_rpf(const RpfTree& tree, const fs::path& out_path) {
    return write_records(list_memory_tree(tree.items_, out_path), out_path);
}

}  // namespace qvk::rpf
