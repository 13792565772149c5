#pragma once
// What the shared pack's last archive holds of each pool file, so that a
// build can copy the stored bytes of a file that did not change instead of
// compressing it again (deflate is deterministic: the bytes are the same).
//
// The record (src/_stored.txt) is only ever a hint: it names the archive
// it describes by length and modification time, a pool file by length,
// modification time and SHA-1 (hashed again only when its time changed, as
// version control tools trust a file's time; a file an add has just copied
// in is always hashed, since its copy keeps the input's time), and the writer checks every
// copied entry's TOC record and the SHA-1 of its stored bytes against it:
// another archive of the same length and time copies nothing wrong. The
// bytes are checked (CRC-32) once, as they are copied; a build that meets
// other bytes is dropped and made again without copies.
// A record that is missing, damaged or of another archive means a full
// build, never a wrong byte.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/rpf.hpp"
#include "util/bytes.hpp"

namespace qvk::merge {

struct StoredRecord {
    struct Entry {
        std::uint64_t size = 0;  // the pool file's length
        std::int64_t time = 0;   // its modification time, files::FileTimes ticks
        std::string sha1;        // of its bytes, hex
        std::uint32_t w8 = 0;    // its TOC record's words at 8 and 12
        std::uint32_t w12 = 0;
        std::uint64_t stored = 0;  // bytes its entry occupies
        // CRC-32 of those bytes; none in a record written before they
        // were checked, which copies nothing.
        std::optional<std::uint32_t> stored_crc;
    };
    // A deflated text entry of the archive, found by the SHA-1 (hex) of its
    // bytes as stored (CR LF line ends).
    struct Text {
        std::uint64_t offset = 0;  // absolute position of its stored bytes
        std::uint64_t stored = 0;  // bytes they occupy
    };
    std::uint64_t archive_size = 0;
    std::int64_t archive_time = 0;                   // files::FileTimes ticks
    std::unordered_map<std::string, Entry> entries;  // by pool name
    std::unordered_map<std::string, Text> texts;     // by SHA-1
};

// A file for the asset archive, named as its entry. One an add has just
// copied in keeps the time of its input, which says nothing about its
// bytes: it is compared by its hash.
struct PoolFile {
    std::filesystem::path path;
    bool just_copied = false;
};

// The SHA-1 of `data`, lower-case hex, as the record keys it.
std::string hex_digest(ByteView data);

// The record at `file` when it describes `archive` as that file now is;
// none when either is missing or the record cannot be used. Never raises.
std::optional<StoredRecord> load_stored_record(const std::filesystem::path& file,
                                               const std::filesystem::path& archive);

// Writes `record` for `archive` as it now lies (its length and time taken
// here), replacing `file` by a rename, unflushed. Raises the file layer's
// errors.
void save_stored_record(const std::filesystem::path& file, StoredRecord record,
                        const std::filesystem::path& archive);

// The asset archive of a build: each pool file compressed, or copied from
// `previous` (the archive `record` describes, holding the asset archive at
// `inner_folder`) when the record shows it unchanged. `made` receives what
// the new archive holds of each file.
rpf::RpfWriter asset_writer(const std::vector<PoolFile>& pool,
                            const std::optional<StoredRecord>& record,
                            const std::filesystem::path& previous, const std::string& inner_folder,
                            StoredRecord& made);

}  // namespace qvk::merge
