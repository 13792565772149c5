// The flat archive writer: one root directory holding resources and binary
// entries, compressed as they are added and laid out by build().

#include "archive/rpf_writer.hpp"

#include <algorithm>
#include <numeric>
#include <optional>

#include "archive/rpf_archive_out.hpp"
#include "archive/rpf_deflate.hpp"
#include "archive/rpf_file.hpp"
#include "archive/rsc7.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"
#include "util/text.hpp"

namespace qvk::rpf {

namespace {

using format::MAX_FILE_SIZE;

}  // namespace

namespace detail {

// Blobs waiting for build(): in memory up to a fixed total, beyond it in a
// temporary file that dies with the store. Small archives (nearly all)
// never touch the disk for it.
class BlobStore {
public:
    // Each blob's handle is its index in places_. A blob stays in memory while the running
    // in-memory total stays within MEMORY_LIMIT, checked blob by blob, so a later small blob can
    // still go to memory after a larger one spilled. For example, with 30 MiB held, a 4 MiB blob
    // spills but a following 1 MiB blob is kept in memory.
    std::uint64_t keep(Bytes blob) {
        const std::uint64_t handle = places_.size();
        if (in_memory_ + blob.size() <= MEMORY_LIMIT) {
            in_memory_ += blob.size();
            places_.push_back({false, memory_.size(), blob.size()});
            memory_.push_back(std::move(blob));
            return handle;
        }
        // The temporary folder and its spill file are made only on the first blob that does not
        // fit in memory. They are held in optionals so that they end with the store.
        if (!spill_) {
            dir_.emplace("qvk-rpf-");
            spill_.emplace(ArchiveFile::create(dir_->path() / "blobs"));
        }
        // Spilled blobs are laid end to end, and the Place records where each one starts.
        spill_->write_at(spill_end_, blob);
        places_.push_back({true, spill_end_, blob.size()});
        spill_end_ += blob.size();
        return handle;
    }

    // The handle must come from keep() on this same store. A spilled blob is copied back from the
    // spill file by range.
    void write_to(std::uint64_t handle, ArchiveOut& out) const {
        const Place& p = places_[handle];
        if (!p.spilled) {
            out.write(memory_[p.at]);
            return;
        }
        copy_range(*spill_, p.at, p.size, out, "temporary blob store");
    }

private:
    // 32 MiB.
    static constexpr std::uint64_t MEMORY_LIMIT = std::uint64_t{32} << 20;
    struct Place {
        bool spilled;
        std::uint64_t at;  // index in memory_, or position in the spill file
        std::uint64_t size;
    };
    std::vector<Place> places_;
    std::vector<Bytes> memory_;
    std::uint64_t in_memory_ = 0;
    std::optional<files::TempDir> dir_;
    std::optional<ArchiveFile> spill_;
    std::uint64_t spill_end_ = 0;
};

}  // namespace detail

// The store is owned through a unique_ptr, so a moved-from writer is left with a null store_ and
// can take no more entries.
RpfWriter::RpfWriter() : store_(std::make_unique<detail::BlobStore>()) {}
RpfWriter::~RpfWriter() = default;
RpfWriter::RpfWriter(RpfWriter&&) noexcept = default;
RpfWriter& RpfWriter::operator=(RpfWriter&&) noexcept = default;

// entries_ and sources_ are parallel vectors: index i in one describes the same entry as index i
// in the other, and write_blobs relies on that pairing.
void RpfWriter::append(Entry entry, Source source) {
    entries_.push_back(std::move(entry));
    sources_.push_back(std::move(source));
}

// The name's suffix is passed through text::sort_key and then looked up in RES_EXTS. A name with
// no suffix is never a resource.
bool is_resource_name(std::string_view name) {
    const std::string suffix = text::sort_key(detail::name_suffix(name));
    return !suffix.empty() && std::find(RES_EXTS.begin(), RES_EXTS.end(), suffix) != RES_EXTS.end();
}

void RpfWriter::add_file(const fs::path& path) { add_file(path, files::last_component(path)); }

// Only the RSC7 header is read first, to get the flags and the page allocation they announce. A
// body at least as long as the allocation is deflated in 1 MiB pieces while it is read, and the
// loop stops as soon as the deflater reports that the output no longer fits. The block scope
// closes the file before any fallback read.
void RpfWriter::add_file(const fs::path& path, std::string_view entry_name) {
    std::string name(entry_name);
    std::optional<Bytes> blob;
    std::pair<std::uint32_t, std::uint32_t> flags;
    {
        const files::File file(path, files::File::Mode::read);
        Bytes head(format::RSC7_HEADER_SIZE);
        head.resize(file.read_at(0, head.data(), head.size()));
        flags = rsc7_flags(head, name);
        const std::uint64_t allocation =
            detail::res_virtual_size(flags.first) + detail::res_virtual_size(flags.second);
        // A body at least as long as its allocation is compressed whatever
        // it holds, so it is compressed as it is read: one that cannot fit
        // the entry is refused without reading the rest. A shorter body may
        // already be compressed, and is tested whole.
        if (file.size() >= head.size() && file.size() - head.size() >= allocation) {
            constexpr std::size_t PIECE = std::size_t{1} << 20;
            detail::DeflateWithin deflater(head, MAX_FILE_SIZE, file.size() - head.size());
            const std::unique_ptr<std::uint8_t[]> piece(new std::uint8_t[PIECE]);
            std::uint64_t pos = head.size();
            bool cut = false;
            for (std::size_t n; !cut && (n = file.read_at(pos, piece.get(), PIECE)) > 0; pos += n)
                cut = !deflater.add(ByteView(piece.get(), n));
            // A file that shrank under the read is taken as it now is.
            if (cut || pos - head.size() >= allocation) blob = deflater.finish();
        }
    }
    // No blob was made: either the body is shorter than its allocation, or the file shrank during
    // the read. The whole file is read again and handed to add_resource.
    if (!blob) {
        add_resource(entry_name, files::read_file(path));
        return;
    }
    add_resource_blob(std::move(name), flags.first, flags.second, std::move(*blob));
}

void RpfWriter::add_resource(std::string_view entry_name, ByteView raw) {
    std::string name(entry_name);
    // The flags come from at most RSC7_HEADER_SIZE leading bytes, so an input shorter than a
    // header still reaches rsc7_flags.
    const auto [sysf, gfxf] =
        rsc7_flags(ByteView(raw).first(std::min(raw.size(), format::RSC7_HEADER_SIZE)), name);
    add_resource_blob(std::move(name), sysf, gfxf,
                      detail::resource_blob(raw, sysf, gfxf, MAX_FILE_SIZE));
}

void RpfWriter::add_resource_blob(std::string name, std::uint32_t sysf, std::uint32_t gfxf,
                                  Bytes blob) {
    // Every resource blob passes through this check whichever way it was made, so an oversized
    // blob never reaches the store.
    if (blob.size() > MAX_FILE_SIZE)
        throw InvalidDataError(name + ": " +
                               detail::stored_length_text(blob.size(), MAX_FILE_SIZE) +
                               " bytes > 16 MB — doesn't fit a u24 RPF entry");
    const std::uint64_t size = blob.size();
    const std::uint32_t crc = detail::crc32_of(blob);
    const std::uint64_t kept = store_->keep(std::move(blob));
    // The empty archive path in Source marks the entry as held in the store. write_blobs branches
    // on exactly that.
    append(Entry{name, "res", sysf, gfxf, 0, size, crc}, Source{kept, {}, 0});
}

void RpfWriter::add_binary(std::string_view name, ByteView data) {
    // The stream is deflated with no prefix and is bounded by MAX_FILE_SIZE. The entry keeps the
    // uncompressed length, which layout() writes into the TOC's w8 for binary entries.
    Bytes compressed = detail::deflate_after_within({}, data, MAX_FILE_SIZE);
    if (compressed.size() > MAX_FILE_SIZE)
        throw InvalidDataError(std::string(name) + ": binary file too large for u24");
    const std::uint64_t size = compressed.size();
    const std::uint32_t crc = detail::crc32_of(compressed);
    const std::uint64_t kept = store_->keep(std::move(compressed));
    append(Entry{std::string(name), "bin", static_cast<std::uint32_t>(data.size()), 0, data.size(),
                 size, crc},
           Source{kept, {}, 0});
}

// The entry is looked up by inner path in the source archive, and then the same checks as the
// three-argument overload apply.
void RpfWriter::add_stored(std::string_view name, const StoredSource& source) {
    add_stored(name, source, find_stored_entry(source.archive, source.inner_path));
}

namespace {

// Marked noreturn, so each failing test in check_copy ends at its call.
[[noreturn]] void refuse_copy(const StoredSource& source, const std::string& why) {
    throw InvalidDataError(source.inner_path + " in " + files::path_text(source.archive) + ": " +
                           why + "; its stored bytes are not copied");
}

// Refuses an entry that is not what `source` says it must be.
void check_copy(const StoredSource& source, const StoredEntry& found) {
    const auto refuse = [&](const std::string& why) { refuse_copy(source, why); };
    const format::FileRecord& rec = found.record;
    // The checks run in this order, so the message names the first mismatch found: raw storage,
    // then kind, then the two flag words, then the expected stored size (only if one was given),
    // then the u24 limit.
    if (rec.stored_raw()) refuse("the entry is stored uncompressed");
    if (rec.resource != source.resource)
        refuse(rec.resource ? "the entry is a resource, not a binary entry"
                            : "the entry is a binary entry, not a resource");
    if (rec.w8 != source.w8 || rec.w12 != source.w12)
        refuse("the entry records " + hex(rec.w8) + " and " + hex(rec.w12) + ", not " +
               hex(source.w8) + " and " + hex(source.w12));
    if (source.stored_size && *source.stored_size != rec.stored_size())
        refuse("the entry occupies " + std::to_string(rec.stored_size()) + " bytes, not " +
               std::to_string(*source.stored_size));
    if (rec.stored_size() > MAX_FILE_SIZE)
        refuse(std::to_string(rec.stored_size()) + " stored bytes do not fit a u24 RPF entry");
}

}  // namespace

// Nothing is read here. The Source records the archive and the offset, and the bytes are copied
// only during build. For a binary entry, rec.w8 is both w8 and the uncompressed size. With no crc
// the copy is not verified.
void RpfWriter::add_copy(std::string_view name, const StoredSource& source,
                         const StoredEntry& found, std::optional<std::uint32_t> crc) {
    check_copy(source, found);
    const format::FileRecord& rec = found.record;
    append(Entry{std::string(name), source.resource ? "res" : "bin", rec.w8, rec.w12, rec.w8,
                 rec.stored_size(), crc},
           Source{0, source.archive, found.offset});
}

void RpfWriter::add_stored(std::string_view name, const StoredSource& source,
                           const StoredEntry& found) {
    add_copy(name, source, found, std::nullopt);
}

void RpfWriter::add_stored(std::string_view name, const StoredSource& source,
                           const StoredEntry& found, std::uint32_t crc) {
    add_copy(name, source, found, crc);
}

// Entries are stable-sorted by sort key before anything else happens, so files are added in key
// order. Entries that are not regular files, after following links, are dropped before the suffix
// filter in add_files.
RpfWriter& RpfWriter::add_folder(const fs::path& folder, const std::vector<std::string>& exts) {
    struct Item {
        std::string key;
        fs::path path;
        std::string name;
    };
    std::vector<Item> items;
    for (fs::path& p : detail::folder_entries(folder)) {
        std::string name = files::last_component(p);
        items.push_back(Item{text::sort_key(name), std::move(p), std::move(name)});
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.key < b.key; });
    std::vector<std::pair<fs::path, std::string>> regular;
    for (Item& item : items) {
        if (!files::is_file(item.path)) continue;  // follows links
        regular.emplace_back(std::move(item.path), std::move(item.name));
    }
    return add_files(regular, exts);
}

RpfWriter& RpfWriter::add_files(const std::vector<std::pair<fs::path, std::string>>& sources,
                                const std::vector<std::string>& exts) {
    for (const auto& [path, name] : sources) {
        // The sort-keyed suffix is compared with exts exactly as given, so exts must be in the
        // form sort_key produces. A name with no suffix is always skipped.
        const std::string suffix = text::sort_key(detail::name_suffix(name));
        if (suffix.empty()) continue;
        if (std::find(exts.begin(), exts.end(), suffix) == exts.end()) continue;
        add_file(path, name);
    }
    return *this;
}

// Where every entry goes: known before any blob is written, since each
// blob's size is.
struct RpfWriter::Layout {
    std::vector<std::size_t> order;  // entries_ indices in TOC order
    detail::NameTable table;
    std::vector<detail::ImageEntry> toc;
    std::uint64_t data_start = 0;
    std::uint64_t end = 0;  // the archive's length
};

// The layout depends only on the entries, so build and write_into get the same one. Entries with
// equal names keep the order they were added in, because the sort is stable.
RpfWriter::Layout RpfWriter::layout() const {
    Layout l;
    l.order.resize(entries_.size());
    std::iota(l.order.begin(), l.order.end(), std::size_t{0});
    // std::string compares bytes unsigned, which for UTF-8 is code point order.
    std::stable_sort(l.order.begin(), l.order.end(), [&](std::size_t a, std::size_t b) {
        return entries_[a].name < entries_[b].name;
    });

    std::vector<std::string> names;
    names.reserve(l.order.size());
    for (std::size_t i : l.order) names.push_back(entries_[i].name);
    l.table = detail::build_name_table(names, names);

    l.toc.reserve(l.order.size() + 1);
    detail::ImageEntry root;
    root.is_dir = true;
    // The root directory sits at TOC index 0 and lists every file entry, which starts at index 1.
    root.first = 1;
    root.count = l.order.size();
    l.toc.push_back(root);
    l.data_start = detail::data_start_of(l.order.size() + 1, l.table);
    std::uint64_t cur = l.data_start;
    for (std::size_t i : l.order) {
        const Entry& e = entries_[i];
        detail::ImageEntry f;
        f.label = e.name;
        f.resource = e.kind == "res";
        // The TOC's w8 carries the system flags for a resource and the uncompressed length for a
        // binary entry.
        f.w8 = f.resource ? e.w8 : e.uncompressed_size;
        f.w12 = e.w12;
        f.offset = cur;
        f.blob_size = e.blob_size;
        // Each blob starts on a sector boundary. With a SECTOR of 512, for example, a 1000-byte
        // blob at offset 2048 moves the next blob to 3072. write_blobs pads the same way, so these
        // offsets match the bytes actually written.
        cur = format::align(cur + e.blob_size, SECTOR);
        l.toc.push_back(f);
    }
    // The limits are checked before any byte is written, so an archive that cannot be encoded
    // fails with nothing written.
    detail::check_limits(l.toc);
    l.end = cur;
    return l;
}

namespace {

// Copies the stored bytes `src` names, checking them against the entry's
// CRC as they pass. Bytes that cannot be read, or are not those recorded,
// raise StoredBytesChanged; a failing write raises what it raises.
void copy_checked(const detail::ArchiveFile& from, const RpfWriter::Entry& e, std::uint64_t offset,
                  const fs::path& archive, detail::ArchiveOut& out) {
    // The caller must have set e.crc. The bytes are copied in pieces of at most 1 MiB straight
    // into the output buffer, and the CRC is chained across the pieces. A read error or a
    // zero-length read ends the loop early, and the check after the loop then throws.
    std::uint32_t crc = 0;
    std::uint64_t done = 0;
    // Read straight into the output's buffer and checked there.
    while (done < e.blob_size) {
        const std::span<std::uint8_t> room = out.room(static_cast<std::size_t>(
            std::min<std::uint64_t>(std::size_t{1} << 20, e.blob_size - done)));
        std::size_t n = 0;
        try {
            n = from.read_into(offset + done, room.data(), room.size());
        } catch (const Error&) {
            break;
        }
        if (n == 0) break;
        crc = detail::crc32_of(ByteView(room.data(), n), crc);
        out.took(n);
        done += n;
    }
    if (done == e.blob_size && crc == *e.crc) return;
    // What was written goes with the archive being built, never finished.
    throw StoredBytesChanged(files::path_text(archive) + ": the stored bytes of " + e.name +
                             " are not those recorded; they were not copied");
}

}  // namespace

// Blobs are written in layout.order, with each one padded to a sector boundary, which is what
// makes layout()'s precomputed offsets true. A copy whose source archive cannot be opened raises
// StoredBytesChanged when it has a CRC; otherwise the original error is rethrown.
void RpfWriter::write_blobs(const Layout& layout, detail::ArchiveOut& out) const {
    detail::CopySource from;
    for (std::size_t i : layout.order) {
        const Source& src = sources_[i];
        const Entry& e = entries_[i];
        if (src.archive.empty()) {
            store_->write_to(src.kept, out);
            out.pad_to_sector();
            continue;
        }
        const detail::ArchiveFile* file = nullptr;
        try {
            file = &from.open(src.archive);
        } catch (const Error& err) {
            if (!e.crc) throw;
            throw StoredBytesChanged(std::string(err.what()) + "; its stored bytes of " + e.name +
                                     " were not copied");
        }
        if (e.crc) {
            copy_checked(*file, e, src.offset, src.archive, out);
        } else {
            detail::copy_range(*file, src.offset, e.blob_size, out, files::path_text(src.archive));
        }
        out.pad_to_sector();
    }
}

// The head is encoded after the blobs are written. Its content comes entirely from the layout, so
// it does not depend on the writing.
BuildResult RpfWriter::build(const fs::path& out_path) {
    const Layout l = layout();
    detail::write_archive(out_path, l.data_start, [&](detail::ArchiveOut& out) {
        write_blobs(l, out);
        return detail::encode_head(l.toc, l.table);
    });
    return BuildResult{files::path_text(out_path), l.order.size(), l.end};
}

// Here the head is written first, at the current position, and the blobs follow it. This works
// because layout() offsets are relative to the nested archive's start. The returned length is what
// the tree writer records as that entry's w8 and blob size.
std::uint64_t RpfWriter::write_into(detail::ArchiveOut& out) {
    const Layout l = layout();
    const std::uint64_t start = out.pos();
    // The nested archive must start on a sector boundary so that its sector-aligned offsets stay
    // aligned within the enclosing file. The tree writer pads every earlier blob to a sector for
    // this reason.
    if (start % SECTOR != 0)
        throw InvalidDataError("a nested archive must start on a sector boundary, not at byte " +
                               std::to_string(start));
    out.write(detail::encode_head(l.toc, l.table));
    write_blobs(l, out);
    return out.pos() - start;
}

}  // namespace qvk::rpf
