#pragma once
// RPF7 "OPEN" archives: the unencrypted archive variant the game loads
// add-on packs from. Writers (flat and folder tree), readers, the resource
// self-check, and the read and in-place patch of one small inner file.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/bytes.hpp"

namespace qvk::rpf {

namespace fs = std::filesystem;

inline constexpr std::uint32_t MAGIC = 0x52504637;       // "7FPR" on disk
inline constexpr std::uint32_t ENC_OPEN = 0x4E45504F;    // "OPEN" on disk
inline constexpr std::uint32_t DIR_MARKER = 0x7FFFFF00;  // TOC bytes 4-7 of a directory
inline constexpr std::uint32_t SECTOR = 512;
inline constexpr std::array<std::string_view, 4> RES_EXTS = {".ydr", ".ytd", ".ydd", ".yft"};

// Entries read from an archive are never inflated beyond this: a small
// crafted entry must not exhaust memory. Sound archives never come close.
inline constexpr std::uint64_t MAX_INFLATED_ENTRY = 256ull * 1024 * 1024;
// One call of read_rpf_tree or read_rpf inflates at most this much in all
// (paths of the tree listing count too): entries that are each within
// their own limit must not add up to more than memory holds.
inline constexpr std::uint64_t MAX_INFLATED_TOTAL = 1024ull * 1024 * 1024;
// Names and inner paths readers accept. No file system hands out a longer
// name, and a crafted archive must not make every entry drag a huge one.
inline constexpr std::size_t MAX_NAME_BYTES = 255;
inline constexpr std::size_t MAX_INNER_PATH_BYTES = 4096;

// ---- RSC7 resources ----

// (system page flags, graphics page flags) from the file's 16-byte header.
std::pair<std::uint32_t, std::uint32_t> read_rsc7_flags(const fs::path& path);

// ---- flat writer ----

struct BuildResult {
    std::string path;
    std::uint64_t entries = 0;
    std::uint64_t size = 0;
};

class RpfWriter {
public:
    struct Entry {
        std::string name;
        std::string kind;  // "res" or "bin"
        Bytes payload;
        std::uint32_t w8 = 0;
        std::uint32_t w12 = 0;
        // Binary entries: the length before compression, kept whole so that
        // build() can refuse one that the 32-bit word at 8 cannot hold.
        std::uint64_t uncompressed_size = 0;
    };

    RpfWriter() = default;
    void add_file(const fs::path& path);
    RpfWriter& add_folder(const fs::path& folder,
                          const std::vector<std::string>& exts = {RES_EXTS.begin(), RES_EXTS.end()});
    void add_binary(std::string_view name, ByteView data);
    BuildResult build(const fs::path& out_path);

    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

// ---- folder-tree writer ----

struct PackResult {
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t dirs = 0;
    std::uint64_t files = 0;
};

PackResult pack_folder_as_rpf(const fs::path& src, const fs::path& out_path);

// ---- readers ----

struct TreeRecord {
    std::string path;
    bool is_dir = false;
    std::uint64_t size = 0;
    Bytes data;
};
std::vector<TreeRecord> read_rpf_tree(const fs::path& path);

struct FileRecord {
    std::string name;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t sys = 0;
    std::uint32_t gfx = 0;
    Bytes data;
};
std::vector<FileRecord> read_rpf(const fs::path& path);

// ---- self-check ----

std::vector<std::string> verify_rpf_resources(const fs::path& path);

// ---- inner file read and in-place patch ----

Bytes read_rpf_inner_file(const fs::path& archive_path, std::string_view inner_path);

struct PatchResult {
    std::string inner_path;
    std::uint64_t on_disk = 0;
    std::uint64_t sector_span = 0;
    std::uint64_t uncompressed = 0;
};
PatchResult patch_rpf_inner_file(const fs::path& archive_path, std::string_view inner_path,
                                 ByteView new_content);

namespace detail {

// Smallest multiple of a not below n.
std::uint64_t align(std::uint64_t n, std::uint64_t a);
// Raw DEFLATE, level 9, window bits -15, memory level 8, default strategy.
Bytes deflate(ByteView data);
// Raw inflate; bytes after the end of the stream are ignored, a stream cut
// short gives what it decoded, invalid data raises DecompressionError with
// zlib's text. Unbounded: only for data this program made itself.
Bytes inflate(ByteView data);
// What one reading call may still unpack in all, and the archive its
// message names.
struct InflateBudget {
    std::string archive;
    std::uint64_t left = MAX_INFLATED_TOTAL;
    // Takes n bytes; InvalidDataError naming the archive when they are not
    // left.
    void take(std::uint64_t n);
};
// As inflate, but raises InvalidDataError "{name}: ..." once the output
// passes `limit` bytes, and the budget's error once the output passes what
// `total` has left (when given; what was inflated is taken from it).
Bytes inflate_limited(ByteView data, std::uint64_t limit, std::string_view name,
                      InflateBudget* total = nullptr);
// Counts the inflated bytes without keeping them; stops counting once the
// count passes `stop_after` (returns a value above it then).
std::uint64_t inflated_size(ByteView data, std::uint64_t stop_after = UINT64_MAX);

// Page allocation one RSC7 page-flags word announces, in bytes (64-bit: a
// word can claim about 95 GB).
std::uint64_t res_virtual_size(std::uint32_t flags);
// The blob an archive stores for a resource file: `raw` unchanged when its
// body already inflates to exactly the flagged allocation, otherwise the
// 16-byte header followed by the body deflated once.
Bytes resource_blob(ByteView raw, std::uint32_t sysf, std::uint32_t gfxf);
// Bytes as a bytes literal (b'...'), the way resource signatures are shown
// in messages.
std::string bytes_repr(ByteView b);
// One 16-byte TOC record of a file entry.
std::array<std::uint8_t, 16> toc_file_entry(std::uint16_t name_offset, std::uint32_t file_size,
                                            std::uint32_t sector, bool resource, std::uint32_t w8,
                                            std::uint32_t w12);

}  // namespace detail

}  // namespace qvk::rpf
