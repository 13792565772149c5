/*
 * Builds the head of an RPF archive and streams its data out. build_name_table turns entry names
 * into the Latin-1 name table and one offset per entry, check_limits proves each ImageEntry's
 * fields fit their record widths, and encode_head lays the header, records and names into a
 * zero-filled block that ends at data_start_of. ArchiveOut carries blob bytes from the data start
 * through one fixed buffer. write_archive runs a fill callback over it and writes the head that
 * fill returns at offset 0, so the head can be built after every blob's place is known.
 */
#include "archive/rpf_archive_out.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"
#include "util/text.hpp"

namespace qvk::rpf::detail {

namespace {

using format::MAX_FILE_SIZE;
using format::MAX_NAME_OFFSET;
using format::MAX_SECTOR;
constexpr std::uint64_t MAX_U32 = 0xFFFFFFFF;

}  // namespace

NameTable build_name_table(const std::vector<std::string>& names,
                           const std::vector<std::string>& labels) {
    NameTable t;
    // The leading zero byte is the root's empty name, which is why offset 0 is pushed before any
    // real name.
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
        const std::uint64_t off = t.bytes.size();
        // Only the start of a name is checked, since the record stores its start; the last name
        // may end past the 16-bit reach.
        if (off > MAX_NAME_OFFSET)
            throw InvalidDataError(label + ": name would start at offset " + std::to_string(off) +
                                   " of the name table, beyond the 16-bit name offset");
        t.offsets.push_back(static_cast<std::uint32_t>(off));
        t.bytes.insert(t.bytes.end(), latin1.begin(), latin1.end());
        t.bytes.push_back(0);
    }
    // The padding is what the names_len header field counts, so data_start_of and encode_head see
    // the padded size.
    t.bytes.resize(format::align(t.bytes.size(), format::NAME_ALIGN), 0);
    return t;
}

std::uint64_t data_start_of(std::size_t entries, const NameTable& names) {
    return format::align(format::names_pos(entries) + names.bytes.size(), SECTOR);
}

void check_limits(const std::vector<ImageEntry>& entries) {
    if (entries.size() > MAX_U32)
        throw InvalidDataError("archive too large: " + std::to_string(entries.size()) + " entries");
    for (const ImageEntry& e : entries) {
        if (e.is_dir) continue;
        // Compared in sectors because the record holds offset / SECTOR, not the byte offset.
        if (e.offset / SECTOR > MAX_SECTOR)
            throw InvalidDataError(e.label + ": data would start at byte " +
                                   std::to_string(e.offset) +
                                   ", beyond the 4 GiB reach of an RPF entry offset");
        if (e.w8 > MAX_U32)
            throw InvalidDataError(e.label + ": " + std::to_string(e.w8) +
                                   " bytes — doesn't fit the 32-bit length of an RPF entry");
        // A raw-stored entry records fileSize 0 and keeps its length in w8, so only compressed
        // entries meet the 24-bit size limit.
        if (!e.stored_raw && e.blob_size > MAX_FILE_SIZE)
            throw InvalidDataError(e.label + ": " + std::to_string(e.blob_size) +
                                   " bytes — doesn't fit the 24-bit size of an RPF entry");
    }
}

format::Record ImageEntry::record(std::uint32_t name_offset) const {
    if (is_dir)
        return format::DirRecord{name_offset, static_cast<std::uint32_t>(first),
                                 static_cast<std::uint32_t>(count)}
            .record();
    // Stored raw: fileSize 0, the length in the word at 8.
    return format::FileRecord{static_cast<std::uint16_t>(name_offset),
                              stored_raw ? 0 : static_cast<std::uint32_t>(blob_size),
                              static_cast<std::uint32_t>(offset / SECTOR),
                              resource,
                              static_cast<std::uint32_t>(w8),
                              w12}
        .record();
}

Bytes encode_head(const std::vector<ImageEntry>& entries, const NameTable& names) {
    const std::size_t data_start = static_cast<std::size_t>(data_start_of(entries.size(), names));
    // The zero fill covers the gap between the name table's end and the data start.
    Bytes bytes(data_start, 0);
    format::Header h;
    h.count = static_cast<std::uint32_t>(entries.size());
    h.names_len = static_cast<std::uint32_t>(names.bytes.size());
    h.encode_to(bytes);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // offsets holds the root's 0 first, so entry i pairs with offsets[i]; that needs one
        // offset per entry, root included.
        const format::RecordBytes rec = entries[i].record(names.offsets[i]).encode();
        std::memcpy(bytes.data() + format::record_pos(i), rec.data(), rec.size());
    }
    std::memcpy(bytes.data() + format::names_pos(entries.size()), names.bytes.data(),
                names.bytes.size());
    return bytes;
}

namespace {
constexpr std::size_t OUT_BUFFER = std::size_t{1} << 20;
}

ArchiveOut::ArchiveOut(files::File& file, std::uint64_t data_start)
    : file_(file), pos_(data_start), buffered_at_(data_start), buf_(new std::uint8_t[OUT_BUFFER]) {}

void ArchiveOut::drain() {
    if (used_ == 0) return;
    file_.write_at(buffered_at_, buf_.get(), used_);
    buffered_at_ += used_;
    used_ = 0;
}

void ArchiveOut::write(ByteView bytes) {
    // pos_ counts every byte given, buffered or not, so pos() is where the next byte lands.
    pos_ += bytes.size();
    // With 1000 bytes buffered and a 1 MiB write, 1000 + 1048576 exceeds the buffer, so it drains
    // first; the write is then at least the buffer size and goes straight to the file at
    // buffered_at_.
    if (used_ + bytes.size() > OUT_BUFFER) drain();
    if (bytes.size() >= OUT_BUFFER) {
        file_.write_at(buffered_at_, bytes.data(), bytes.size());
        buffered_at_ += bytes.size();
        return;
    }
    if (!bytes.empty()) std::memcpy(buf_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
}

std::span<std::uint8_t> ArchiveOut::room(std::size_t n) {
    // Draining only when full means the span is never empty but may be shorter than n, so callers
    // must loop.
    if (used_ == OUT_BUFFER) drain();
    return {buf_.get() + used_, std::min(n, OUT_BUFFER - used_)};
}

// n must not exceed the span room() last handed out, or used_ runs past the buffer.
void ArchiveOut::took(std::size_t n) {
    used_ += n;
    pos_ += n;
}

void ArchiveOut::pad_to_sector() {
    static const std::uint8_t zeros[SECTOR] = {};
    const std::uint64_t end = format::align(pos_, SECTOR);
    // When pos_ is already on a sector boundary this writes an empty view.
    write(ByteView(zeros, static_cast<std::size_t>(end - pos_)));
}

void ArchiveOut::finish(ByteView head) {
    // Draining first puts every blob byte on the file before the head goes over the reserved room
    // at 0.
    drain();
    file_.write_at(0, head.data(), head.size());
}

void write_archive(const std::filesystem::path& out_path, std::uint64_t data_start,
                   const std::function<Bytes(ArchiveOut&)>& fill) {
    files::replace_file_through(out_path, [&](files::File& f) {
        ArchiveOut out(f, data_start);
        // The head fill returns is expected to be data_start bytes long, exactly the room kept
        // before the first blob.
        const Bytes head = fill(out);
        out.finish(head);
    });
}

std::string_view name_suffix(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // "a.b.ytd" gives ".ytd"; ".hidden" and "name." give empty.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot);
}

std::vector<std::filesystem::path> folder_entries(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> items;
    for (files::FolderEntry& e : files::list_folder(folder)) items.push_back(std::move(e.path));
    return items;
}

}  // namespace qvk::rpf::detail
