/*
 * Builds the parts of an RPF7 archive that both writers share: a Latin-1 name table with 16-bit
 * offsets, the packed TOC records, and the head that comes before the data start. The archive body
 * is built either in memory, as an Image through assemble_image, or streamed to a file through
 * ArchiveOut inside write_archive. The layout comes first: data_start_of uses the entry count and
 * the name table, then each file gets its offset and blob size, and check_limits runs before any
 * head is encoded. ArchiveOut writes blobs from data_start onward and writes the head at 0 last,
 * because the TOC needs every offset.
 */
#include "archive/rpf_image.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include "archive/rpf.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"
#include "util/text.hpp"

namespace qvk::rpf::detail {

namespace {

constexpr std::uint64_t MAX_NAME_OFFSET = 0xFFFF;
constexpr std::uint64_t MAX_SECTOR = 0x7FFFFE;  // 0x7FFFFF could read back as DIR_MARKER
constexpr std::uint64_t MAX_FILE_SIZE = 0xFFFFFF;
constexpr std::uint64_t MAX_U32 = 0xFFFFFFFF;

// A missing path becomes NotFoundError and any other failure becomes FileSystemError, both
// prefixed with the path.
[[noreturn]] void throw_fs(const std::filesystem::path& p, const std::error_code& ec) {
    const std::string msg = files::path_text(p) + ": " + ec.message();
    if (ec == std::errc::no_such_file_or_directory) throw NotFoundError(msg);
    throw FileSystemError(msg);
}

}  // namespace

// x0 holds the name offset in its low 16 bits and the low half of file_size above them; x4 holds
// file_size bits 16-23, the sector in bits 8-30 and the resource flag at bit 31. For example,
// file_size 0x123456 and sector 5 give x0 = noff | 0x34560000 and x4 = 0x512. Wider values are
// masked here, so they must be refused beforehand.
std::array<std::uint8_t, 16> toc_file_entry(std::uint16_t name_offset, std::uint32_t file_size,
                                            std::uint32_t sector, bool resource, std::uint32_t w8,
                                            std::uint32_t w12) {
    std::array<std::uint8_t, 16> r{};
    const std::uint32_t x0 = name_offset | ((file_size & 0xFFFF) << 16);
    const std::uint32_t x4 =
        ((file_size >> 16) & 0xFF) | ((sector & 0x7FFFFF) << 8) | (resource ? 0x80000000u : 0u);
    put_u32(r, 0, x0);
    put_u32(r, 4, x4);
    put_u32(r, 8, w8);
    put_u32(r, 12, w12);
    return r;
}

NameTable build_name_table(const std::vector<std::string>& names,
                           const std::vector<std::string>& labels) {
    NameTable t;
    // The leading NUL makes offset 0 the root's empty name; each later name is stored
    // NUL-terminated after it.
    t.bytes.push_back(0);
    t.offsets.reserve(names.size() + 1);
    t.offsets.push_back(0);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& label = labels[i];
        std::string latin1;
        try {
            latin1 = text::utf8_to_latin1(names[i]);
        } catch (const EncodingError&) {
            throw EncodingError(label +
                                ": name has a character outside Latin-1, which an RPF "
                                "archive cannot store");
        }
        if (latin1.find('\0') != std::string::npos)
            throw InvalidDataError(label +
                                   ": name holds a NUL character, which an RPF archive "
                                   "cannot store");
        // Only the start of a name is limited: a name starting at 0xFFFF passes even though its
        // bytes run beyond.
        const std::uint64_t off = t.bytes.size();
        if (off > MAX_NAME_OFFSET)
            throw InvalidDataError(label + ": name would start at offset " + std::to_string(off) +
                                   " of the name table, beyond the 16-bit name offset");
        t.offsets.push_back(static_cast<std::uint32_t>(off));
        t.bytes.insert(t.bytes.end(), latin1.begin(), latin1.end());
        t.bytes.push_back(0);
    }
    // Zero padding to 16 keeps the namesLength written in the header a multiple of NAME_ALIGN.
    t.bytes.resize(align(t.bytes.size(), 16), 0);
    return t;
}

Image::Image(std::size_t capacity) { reserve(capacity); }

void Image::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    // Growing to at least double makes repeated appends copy the content only a logarithmic number
    // of times; the new bytes are left uninitialised.
    const std::size_t cap = std::max(capacity, capacity_ * 2);
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[cap]);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = cap;
}

void Image::append(ByteView bytes) {
    reserve(size_ + bytes.size());
    if (!bytes.empty()) std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

void Image::pad_to(std::size_t a) {
    // For example, size 700 and a = 512 give an end of 1024, so 324 zero bytes are added; a size
    // that is already aligned adds nothing.
    const std::size_t end = static_cast<std::size_t>(align(size_, a));
    reserve(end);
    std::memset(data_.get() + size_, 0, end - size_);
    size_ = end;
}

std::uint64_t data_start_of(std::size_t entries, const NameTable& names) {
    // For example, 3 entries and a 32-byte name table give 16 + 48 + 32 = 96, which rounds up to
    // 512.
    return align(16 + 16 * std::uint64_t{entries} + names.bytes.size(), SECTOR);
}

void check_limits(const std::vector<ImageEntry>& entries) {
    if (entries.size() > MAX_U32)
        throw InvalidDataError("archive too large: " + std::to_string(entries.size()) + " entries");
    for (const ImageEntry& e : entries) {
        if (e.is_dir) continue;
        // The check is on the sector number, so an offset is compared in whole sectors.
        if (e.offset / SECTOR > MAX_SECTOR)
            throw InvalidDataError(e.label + ": data would start at byte " +
                                   std::to_string(e.offset) +
                                   ", beyond the 4 GiB reach of an RPF entry offset");
        if (e.w8 > MAX_U32)
            throw InvalidDataError(e.label + ": " + std::to_string(e.w8) +
                                   " bytes — doesn't fit the 32-bit length of an RPF entry");
        // Raw entries skip the 24-bit check because their fileSize is written as 0 and their
        // length sits in w8.
        if (!e.stored_raw && e.blob_size > MAX_FILE_SIZE)
            throw InvalidDataError(e.label + ": " + std::to_string(e.blob_size) +
                                   " bytes — doesn't fit the 24-bit size of an RPF entry");
    }
}

void write_head(Image& image, const std::vector<ImageEntry>& entries, const NameTable& names) {
    const Bytes head = encode_head(entries, names);
    std::memcpy(image.data(), head.data(), head.size());
}

Bytes encode_head(const std::vector<ImageEntry>& entries, const NameTable& names) {
    const std::size_t toc_end = 16 + 16 * entries.size();
    const std::size_t data_start = static_cast<std::size_t>(data_start_of(entries.size(), names));
    Bytes bytes(data_start);
    std::uint8_t* const out = bytes.data();
    std::memset(out, 0, data_start);
    const std::span<std::uint8_t> head(out, data_start);
    put_u32(head, 0, MAGIC);
    // These casts do not check; only check_limits refuses an entry count past 32 bits.
    put_u32(head, 4, static_cast<std::uint32_t>(entries.size()));
    put_u32(head, 8, static_cast<std::uint32_t>(names.bytes.size()));
    put_u32(head, 12, ENC_OPEN);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ImageEntry& e = entries[i];
        const std::size_t pos = 16 + 16 * i;
        const std::uint32_t noff = names.offsets[i];
        if (e.is_dir) {
            put_u32(head, pos, noff);
            put_u32(head, pos + 4, DIR_MARKER);
            put_u32(head, pos + 8, static_cast<std::uint32_t>(e.first));
            put_u32(head, pos + 12, static_cast<std::uint32_t>(e.count));
            continue;
        }
        // A raw entry gets fileSize 0 so readers take its length from w8; offset / SECTOR is exact
        // only for sector-aligned offsets.
        const auto rec = toc_file_entry(static_cast<std::uint16_t>(noff),
                                        e.stored_raw ? 0 : static_cast<std::uint32_t>(e.blob_size),
                                        static_cast<std::uint32_t>(e.offset / SECTOR), e.resource,
                                        static_cast<std::uint32_t>(e.w8), e.w12);
        std::memcpy(out + pos, rec.data(), rec.size());
    }
    // The name table follows the last record; the memset above already zero-filled the rest up to
    // data_start.
    std::memcpy(out + toc_end, names.bytes.data(), names.bytes.size());
    return bytes;
}

namespace {
constexpr std::size_t OUT_BUFFER = std::size_t{1} << 20;
}

ArchiveOut::ArchiveOut(files::File& file, std::uint64_t data_start)
    : file_(file), pos_(data_start), buffered_at_(data_start) {
    // Reserving once means buf_ never reallocates, since write drains it before it would pass
    // OUT_BUFFER.
    buf_.reserve(OUT_BUFFER);
}

void ArchiveOut::drain() {
    if (buf_.empty()) return;
    file_.write_at(buffered_at_, buf_.data(), buf_.size());
    buffered_at_ += buf_.size();
    buf_.clear();
}

void ArchiveOut::write(ByteView bytes) {
    // pos_ advances at once even while the bytes sit in buf_; buffered_at_ catches up only when
    // they reach the file.
    pos_ += bytes.size();
    // Draining first keeps the file order: the buffered bytes must land before these.
    if (buf_.size() + bytes.size() > OUT_BUFFER) drain();
    // A large piece skips the copy. For example, a 2 MiB blob arriving with 100 bytes buffered:
    // the 100 bytes are written, then the blob goes at buffered_at_.
    if (bytes.size() >= OUT_BUFFER) {
        file_.write_at(buffered_at_, bytes.data(), bytes.size());
        buffered_at_ += bytes.size();
        return;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void ArchiveOut::pad_to_sector() {
    // The padding is always under SECTOR bytes, so one static block of zeros covers every case.
    static const std::uint8_t zeros[SECTOR] = {};
    const std::uint64_t end = align(pos_, SECTOR);
    write(ByteView(zeros, static_cast<std::size_t>(end - pos_)));
}

void ArchiveOut::finish(ByteView head) {
    // Any blobs still buffered are written first; the head then fills the bytes below data_start
    // that were skipped at the start.
    drain();
    file_.write_at(0, head.data(), head.size());
}

void write_archive(const std::filesystem::path& out_path, std::uint64_t data_start,
                   const std::function<Bytes(ArchiveOut&)>& fill) {
    files::replace_file_through(out_path, [&](files::File& f) {
        ArchiveOut out(f, data_start);
        // fill runs before the head is written because the head encodes the offsets fill decides.
        const Bytes head = fill(out);
        out.finish(head);
    });
}

Image assemble_image(std::vector<ImageEntry>& entries, const std::vector<ByteView>& blobs,
                     const NameTable& names) {
    const std::uint64_t data_start = data_start_of(entries.size(), names);
    std::uint64_t cur = data_start;
    // blobs is indexed like entries, and directory slots are never read. For example, data_start
    // 512 with blobs of 100 and 600 bytes gives offsets 512 and 1024, and cur ends at 2048.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        ImageEntry& e = entries[i];
        if (e.is_dir) continue;
        e.offset = cur;
        e.blob_size = blobs[i].size();
        cur = align(cur + e.blob_size, SECTOR);
    }
    // The limits are checked before allocation, so an oversized archive fails before any memory is
    // taken.
    check_limits(entries);

    // The capacity is exactly cur, and the appends plus padding end exactly there, so the buffer
    // never reallocates.
    Image image(static_cast<std::size_t>(cur));
    image.grow_to(static_cast<std::size_t>(data_start));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].is_dir) continue;
        image.append(blobs[i]);
        image.pad_to(SECTOR);
    }
    write_head(image, entries, names);
    return image;
}

std::string_view name_suffix(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // For example, "a.ytd" gives ".ytd", "a.b.c" gives ".c", and both ".hidden" and "name." give
    // empty.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot);
}

std::vector<std::filesystem::path> list_folder(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> items;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) throw_fs(folder, ec);
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw_fs(folder, ec);
        items.push_back(it->path());
    }
    // An error from the last increment, the one that ended the loop, is still reported here.
    if (ec) throw_fs(folder, ec);
    return items;
}

}  // namespace qvk::rpf::detail
