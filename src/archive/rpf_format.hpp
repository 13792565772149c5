#pragma once
// The on-disk records of an RPF7 "OPEN" archive and of an RSC7 resource
// header, each defined once with its encoding and decoding. Writers,
// readers, the self-check, the patcher and the shop-id search all go
// through these; nothing else knows a field's offset or width.
//
// An archive is: header (HEADER_SIZE), entryCount TOC records (RECORD_SIZE
// each, the root directory first), the name table (padded to NAME_ALIGN),
// zeros up to the data start (a multiple of SECTOR), then every file's
// stored bytes on its own sector. All integers are little-endian. Every
// position below is relative to the archive's first byte (an archive stored
// raw inside another counts from its own header).

#include <array>
#include <cstdint>
#include <span>

#include "util/bytes.hpp"

namespace qvk::rpf {

inline constexpr std::uint32_t MAGIC = 0x52504637;       // "7FPR" on disk
inline constexpr std::uint32_t ENC_OPEN = 0x4E45504F;    // "OPEN" on disk
inline constexpr std::uint32_t DIR_MARKER = 0x7FFFFF00;  // record bytes 4-7 of a directory
inline constexpr std::uint32_t SECTOR = 512;

}  // namespace qvk::rpf

namespace qvk::rpf::format {

// Smallest multiple of a not below n.
constexpr std::uint64_t align(std::uint64_t n, std::uint64_t a) { return (n + a - 1) / a * a; }

inline constexpr std::size_t HEADER_SIZE = 16;
inline constexpr std::size_t RECORD_SIZE = 16;
inline constexpr std::size_t NAME_ALIGN = 16;
inline constexpr std::size_t RSC7_HEADER_SIZE = 16;

// Widths of the record fields: a value beyond one is refused, never cut.
inline constexpr std::uint32_t MAX_FILE_SIZE = 0xFFFFFF;  // fileSize, 24 bits
inline constexpr std::uint32_t MAX_NAME_OFFSET = 0xFFFF;  // nameOffset, 16 bits
// fileOffset is 23 bits, but 0x7FFFFF with a small size and no resource
// flag would read back as DIR_MARKER.
inline constexpr std::uint32_t MAX_SECTOR = 0x7FFFFE;

// Position of TOC record `index`, and of the name table after `count`
// records.
constexpr std::uint64_t record_pos(std::uint64_t index) {
    return HEADER_SIZE + RECORD_SIZE * index;
}
constexpr std::uint64_t names_pos(std::uint64_t count) { return record_pos(count); }

using RecordBytes = std::array<std::uint8_t, RECORD_SIZE>;

// The archive header.
struct Header {
    std::uint32_t magic = MAGIC;
    std::uint32_t count = 0;      // entryCount, the root included
    std::uint32_t names_len = 0;  // namesLength, a multiple of NAME_ALIGN
    std::uint32_t enc = ENC_OPEN;

    // TruncatedDataError when fewer than HEADER_SIZE bytes are given.
    static Header decode_from(ByteView bytes) {
        return Header{read_u32(bytes, 0), read_u32(bytes, 4), read_u32(bytes, 8),
                      read_u32(bytes, 12)};
    }
    void encode_to(std::span<std::uint8_t> out) const {
        put_u32(out, 0, magic);
        put_u32(out, 4, count);
        put_u32(out, 8, names_len);
        put_u32(out, 12, enc);
    }
    bool is_open_rpf7() const { return magic == MAGIC && enc == ENC_OPEN; }
};

// One TOC record as four words; a directory or a file record. A file
// record is taken apart by FileRecord.
struct Record {
    std::uint32_t x0 = 0;
    std::uint32_t x4 = 0;
    std::uint32_t x8 = 0;
    std::uint32_t xC = 0;

    static Record decode_from(ByteView bytes) {
        return Record{read_u32(bytes, 0), read_u32(bytes, 4), read_u32(bytes, 8),
                      read_u32(bytes, 12)};
    }
    RecordBytes encode() const {
        RecordBytes r{};
        put_u32(r, 0, x0);
        put_u32(r, 4, x4);
        put_u32(r, 8, x8);
        put_u32(r, 12, xC);
        return r;
    }

    bool is_dir() const { return x4 == DIR_MARKER; }
    // Readers name directories from the low 16 bits too.
    std::uint32_t name_offset() const { return x0 & 0xFFFFu; }
    // Directory records.
    std::uint32_t first_child() const { return x8; }
    std::uint32_t child_count() const { return xC; }
};

// A directory record: its name, and its children as a contiguous range.
struct DirRecord {
    std::uint32_t name_offset = 0;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    Record record() const { return Record{name_offset, DIR_MARKER, first, count}; }
};

// A file record, and the rules every reader, the lookup and the patch read
// it by. file_size is 0 for an entry stored raw (its length is then w8);
// w8 and w12 hold a resource's system and graphics page flags, or a binary
// entry's length before compression and its EncryptionType (0). Every
// record that is no directory decodes to one and encodes back to the same
// 16 bytes.
struct FileRecord {
    std::uint16_t name_offset = 0;
    std::uint32_t file_size = 0;  // at most MAX_FILE_SIZE
    std::uint32_t sector = 0;     // position in SECTOR units, at most MAX_SECTOR
    bool resource = false;
    std::uint32_t w8 = 0;
    std::uint32_t w12 = 0;

    static FileRecord from(const Record& r) {
        return FileRecord{static_cast<std::uint16_t>(r.x0 & 0xFFFFu),
                          (r.x0 >> 16) | ((r.x4 & 0xFFu) << 16),
                          (r.x4 >> 8) & 0x7FFFFFu,
                          (r.x4 & 0x80000000u) != 0,
                          r.x8,
                          r.xC};
    }
    static FileRecord decode_from(ByteView bytes) { return from(Record::decode_from(bytes)); }
    Record record() const {
        return Record{name_offset | ((file_size & 0xFFFFu) << 16),
                      ((file_size >> 16) & 0xFFu) | ((sector & 0x7FFFFFu) << 8) |
                          (resource ? 0x80000000u : 0u),
                      w8, w12};
    }
    RecordBytes encode() const { return record().encode(); }

    // Kept uncompressed: fileSize 0, whatever the resource flag says.
    bool stored_raw() const { return file_size == 0; }
    // Bytes the entry occupies from its position: fileSize, or the word at
    // 8 when stored raw.
    std::uint64_t stored_size() const { return stored_raw() ? w8 : file_size; }
    // The whole sectors those bytes take: what a new blob may fill in place.
    std::uint64_t allocation() const { return align(stored_size(), SECTOR); }
    // Where the stored bytes begin, from the header of the archive that
    // holds the record.
    std::uint64_t position() const { return std::uint64_t{sector} * SECTOR; }
};

// The 16-byte header of an RSC7 resource.
struct Rsc7Header {
    std::array<std::uint8_t, 4> signature{};
    std::uint32_t version = 0;
    std::uint32_t system_flags = 0;
    std::uint32_t graphics_flags = 0;

    // TruncatedDataError when fewer than RSC7_HEADER_SIZE bytes are given.
    static Rsc7Header decode_from(ByteView bytes) {
        Rsc7Header h;
        for (std::size_t i = 0; i < 4; ++i) h.signature[i] = bytes.size() > i ? bytes[i] : 0;
        h.version = read_u32(bytes, 4);
        h.system_flags = read_u32(bytes, 8);
        h.graphics_flags = read_u32(bytes, 12);
        return h;
    }
};

// "RSC7", or its byte-reversed form "7CSR"; `sig` holds the first bytes of
// the file (fewer than four never match).
inline bool is_rsc7_signature(ByteView sig) {
    if (sig.size() < 4) return false;
    return (sig[0] == 'R' && sig[1] == 'S' && sig[2] == 'C' && sig[3] == '7') ||
           (sig[0] == '7' && sig[1] == 'C' && sig[2] == 'S' && sig[3] == 'R');
}

}  // namespace qvk::rpf::format
