// The flat archive writer: one root directory holding resources and binary
// entries, compressed as they are added and laid out by build().

#include <algorithm>
#include <numeric>

#include "archive/rpf.hpp"
#include "archive/rpf_image.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace qvk::rpf {

namespace {

constexpr std::size_t MAX_FILE_SIZE = 0xFFFFFF;

// Case-folded sort key; a name the file system hands over that is not
// UTF-8 sorts by its bytes (it cannot be stored anyway and fails at build).
std::string folded(const std::string& name) {
    if (!text::is_valid_utf8(name)) return name;
    return text::to_lower(name);
}

}  // namespace

void RpfWriter::add_file(const fs::path& path) { add_file(path, files::last_component(path)); }

void RpfWriter::add_file(const fs::path& path, std::string_view entry_name) {
    const Bytes raw = files::read_file(path);
    std::string name(entry_name);
    const auto [sysf, gfxf] = rsc7_flags(ByteView(raw).first(std::min<std::size_t>(raw.size(), 16)), name);
    Bytes blob = detail::resource_blob(raw, sysf, gfxf);
    if (blob.size() > MAX_FILE_SIZE)
        throw InvalidDataError(name + ": " + std::to_string(blob.size()) +
                               " bytes > 16 MB — doesn't fit a u24 RPF entry");
    entries_.push_back(Entry{name, "res", std::move(blob), sysf, gfxf, 0});
}

void RpfWriter::add_binary(std::string_view name, ByteView data) {
    Bytes compressed = detail::deflate(data);
    if (compressed.size() > MAX_FILE_SIZE)
        throw InvalidDataError(std::string(name) + ": binary file too large for u24");
    entries_.push_back(Entry{std::string(name), "bin", std::move(compressed),
                             static_cast<std::uint32_t>(data.size()), 0, data.size()});
}

RpfWriter& RpfWriter::add_folder(const fs::path& folder, const std::vector<std::string>& exts) {
    struct Item {
        std::string key;
        fs::path path;
        std::string name;
    };
    std::vector<Item> items;
    for (fs::path& p : detail::list_folder(folder)) {
        std::string name = files::last_component(p);
        items.push_back(Item{folded(name), std::move(p), std::move(name)});
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.key < b.key; });
    std::vector<std::pair<fs::path, std::string>> regular;
    for (Item& item : items) {
        std::error_code ec;
        if (!fs::is_regular_file(item.path, ec)) continue;  // follows links
        regular.emplace_back(std::move(item.path), std::move(item.name));
    }
    return add_files(regular, exts);
}

RpfWriter& RpfWriter::add_files(const std::vector<std::pair<fs::path, std::string>>& sources,
                                const std::vector<std::string>& exts) {
    for (const auto& [path, name] : sources) {
        const std::string suffix = folded(std::string(detail::name_suffix(name)));
        if (suffix.empty()) continue;
        if (std::find(exts.begin(), exts.end(), suffix) == exts.end()) continue;
        add_file(path, name);
    }
    return *this;
}

BuildResult RpfWriter::build(const fs::path& out_path) {
    std::vector<std::size_t> order(entries_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // std::string compares bytes unsigned, which for UTF-8 is code point order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return entries_[a].name < entries_[b].name;
    });

    std::vector<std::string> names;
    names.reserve(order.size());
    for (std::size_t i : order) names.push_back(entries_[i].name);
    const detail::NameTable table = detail::build_name_table(names, names);

    std::vector<detail::ImageEntry> toc;
    std::vector<ByteView> blobs;
    toc.reserve(order.size() + 1);
    blobs.reserve(order.size() + 1);
    detail::ImageEntry root;
    root.is_dir = true;
    root.first = 1;
    root.count = order.size();
    toc.push_back(root);
    blobs.emplace_back();
    for (std::size_t i : order) {
        const Entry& e = entries_[i];
        detail::ImageEntry f;
        f.label = e.name;
        f.resource = e.kind == "res";
        f.w8 = f.resource ? e.w8 : e.uncompressed_size;
        f.w12 = e.w12;
        toc.push_back(f);
        blobs.emplace_back(e.payload);
    }
    const detail::Image image = detail::assemble_image(toc, blobs, table);
    files::write_file(out_path, image.view());
    return BuildResult{files::path_text(out_path), order.size(), image.size()};
}

}  // namespace qvk::rpf
