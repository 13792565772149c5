#include "archive/rpf_image.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include "archive/rpf.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace qvk::rpf::detail {

namespace {

constexpr std::uint64_t MAX_NAME_OFFSET = 0xFFFF;
constexpr std::uint64_t MAX_SECTOR = 0x7FFFFE;  // 0x7FFFFF could read back as DIR_MARKER
constexpr std::uint64_t MAX_FILE_SIZE = 0xFFFFFF;
constexpr std::uint64_t MAX_U32 = 0xFFFFFFFF;

[[noreturn]] void throw_fs(const std::filesystem::path& p, const std::error_code& ec) {
    const std::string msg = files::path_text(p) + ": " + ec.message();
    if (ec == std::errc::no_such_file_or_directory) throw NotFoundError(msg);
    throw FileSystemError(msg);
}

}  // namespace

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
        if (off > MAX_NAME_OFFSET)
            throw InvalidDataError(label + ": name would start at offset " + std::to_string(off) +
                                   " of the name table, beyond the 16-bit name offset");
        t.offsets.push_back(static_cast<std::uint32_t>(off));
        t.bytes.insert(t.bytes.end(), latin1.begin(), latin1.end());
        t.bytes.push_back(0);
    }
    t.bytes.resize(align(t.bytes.size(), 16), 0);
    return t;
}

Image assemble_image(const std::vector<ImageEntry>& entries, const NameTable& names) {
    const std::uint64_t count = entries.size();
    const std::uint64_t names_len = names.bytes.size();
    const std::uint64_t toc_end = 16 + 16 * count;
    const std::uint64_t data_start = align(toc_end + names_len, SECTOR);
    if (count > MAX_U32 || names_len > MAX_U32)
        throw InvalidDataError("archive too large: " + std::to_string(count) + " entries");

    std::vector<std::uint64_t> offsets(entries.size(), 0);
    std::uint64_t cur = data_start;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ImageEntry& e = entries[i];
        if (e.is_dir) continue;
        if (cur / SECTOR > MAX_SECTOR)
            throw InvalidDataError(e.label + ": data would start at byte " + std::to_string(cur) +
                                   ", beyond the 4 GiB reach of an RPF entry offset");
        if (e.w8 > MAX_U32)
            throw InvalidDataError(e.label + ": " + std::to_string(e.w8) +
                                   " bytes — doesn't fit the 32-bit length of an RPF entry");
        if (!e.stored_raw && e.blob.size() > MAX_FILE_SIZE)
            throw InvalidDataError(e.label + ": " + std::to_string(e.blob.size()) +
                                   " bytes — doesn't fit the 24-bit size of an RPF entry");
        offsets[i] = cur;
        cur = align(cur + e.blob.size(), SECTOR);
    }
    const std::uint64_t total = std::max(cur, data_start);

    Image image(static_cast<std::size_t>(total));
    std::uint8_t* const out = image.data();
    std::memset(out, 0, static_cast<std::size_t>(data_start));
    put_u32(image.span(), 0, MAGIC);
    put_u32(image.span(), 4, static_cast<std::uint32_t>(count));
    put_u32(image.span(), 8, static_cast<std::uint32_t>(names_len));
    put_u32(image.span(), 12, ENC_OPEN);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ImageEntry& e = entries[i];
        const std::size_t pos = 16 + 16 * i;
        const std::uint32_t noff = names.offsets[i];
        if (e.is_dir) {
            put_u32(image.span(), pos, noff);
            put_u32(image.span(), pos + 4, DIR_MARKER);
            put_u32(image.span(), pos + 8, static_cast<std::uint32_t>(e.first));
            put_u32(image.span(), pos + 12, static_cast<std::uint32_t>(e.count));
            continue;
        }
        const auto rec =
            toc_file_entry(static_cast<std::uint16_t>(noff),
                           e.stored_raw ? 0 : static_cast<std::uint32_t>(e.blob.size()),
                           static_cast<std::uint32_t>(offsets[i] / SECTOR), e.resource,
                           static_cast<std::uint32_t>(e.w8), e.w12);
        std::memcpy(out + pos, rec.data(), rec.size());
        // Blobs lie in TOC order, so each one and the gap to the next sector
        // cover the data area exactly once.
        const std::size_t end = static_cast<std::size_t>(offsets[i]) + e.blob.size();
        if (!e.blob.empty()) std::memcpy(out + offsets[i], e.blob.data(), e.blob.size());
        std::memset(out + end, 0, static_cast<std::size_t>(align(end, SECTOR)) - end);
    }
    std::memcpy(out + toc_end, names.bytes.data(), names.bytes.size());
    return image;
}

std::string_view name_suffix(std::string_view name) {
    const std::size_t dot = name.rfind('.');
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
    if (ec) throw_fs(folder, ec);
    return items;
}

}  // namespace qvk::rpf::detail
