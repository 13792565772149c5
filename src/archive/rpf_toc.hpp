#pragma once
// Reading side of RPF7 archives: the header check, TOC records, names and
// the content rule of a file entry, shared by the readers, the self-check
// and the inner-file lookup. Everything here treats the archive as hostile:
// every position is checked against the bytes actually present.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "archive/rpf_deflate.hpp"
#include "archive/rpf_format.hpp"
#include "util/bytes.hpp"

namespace qvk::rpf::detail {

// The header's words and the TOC and name-table bytes, each cut to what the
// data holds (shorter than declared when the data ends early).
struct TocView {
    std::uint32_t count = 0;
    std::uint32_t names_len = 0;
    std::uint32_t enc = 0;
    ByteView ent;
    ByteView names;
};

// Checks the 16-byte header at the start of `data` (TruncatedDataError when
// fewer than 16 bytes are there; InvalidDataError for a wrong magic or an
// encryption word other than OPEN, the latter naming `name`).
TocView read_toc(ByteView data, std::string_view name);

// Record `index` of the TOC bytes; TruncatedDataError (naming `archive`)
// when the TOC ends before it.
format::Record toc_entry(ByteView ent, std::uint64_t index, std::string_view archive);

// The name at `offset` of the name table up to the next zero byte, decoded
// from Latin-1 to UTF-8. InvalidDataError (naming `archive`) when no zero
// byte follows within the table, or none within MAX_NAME_BYTES: a name is
// never scanned further, so reading every name costs linear time however
// many entries share one.
std::string entry_name(ByteView names, std::uint64_t offset, std::string_view archive);
// `s` without the "/" at either end: an inner path built by joining names.
std::string strip_slashes(std::string s);
// The same for `tail`, the name table's bytes from `offset` on (as many as
// are at hand; MAX_NAME_BYTES + 1 are enough to decide).
std::string name_at(ByteView tail, std::uint64_t offset, std::string_view archive);

// Content of a file entry of the archive `data` holds from its first byte:
// stored raw gives its bytes; a resource its 16-byte header and inflated
// body; anything else its inflated blob. Inflation stops with
// InvalidDataError naming `label` past MAX_INFLATED_ENTRY, or the budget's
// error once it is spent (when given). Bytes past the end of `data` are
// simply absent.
Bytes read_entry_content(ByteView data, const format::FileRecord& f, std::string_view label,
                         InflateBudget* total = nullptr);
// The content rule itself, on `stored`: the content_length(f) bytes from the
// entry's position, as far as the file holds them.
Bytes content_of(ByteView stored, const format::FileRecord& f, std::string_view label,
                 InflateBudget* total = nullptr);
// Whether the content rule would succeed on `stored`, without keeping what
// it unpacks: content_of's errors, less the budget's.
void check_content(ByteView stored, const format::FileRecord& f, std::string_view label);
// How many bytes from its position the content rule reads: the stored
// size, but a resource's header whole even when fileSize is shorter.
inline std::uint64_t content_length(const format::FileRecord& f) {
    if (f.resource && !f.stored_raw())
        return std::max<std::uint64_t>(f.file_size, format::RSC7_HEADER_SIZE);
    return f.stored_size();
}
// Whether the entry holds an archive that the self-check and the stored
// lookup enter: stored raw, no resource flag, a name ending ".rpf" in any
// letter case.
bool is_nested_archive(const format::FileRecord& f, std::string_view name);

// The bytes of `data` a file entry's content is read from, by the content
// rule, cut to the `data_size` bytes at hand: [begin, end).
struct StoredRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    bool empty() const { return begin >= end; }
};
// For an entry of the archive whose header is at `base`.
StoredRange stored_range(std::uint64_t data_size, std::uint64_t base, const format::FileRecord& f);

// Stored ranges met so far, each tagged with its TOC index. Ranges put in
// never overlap one another; an empty range overlaps nothing (our writers
// store an empty archive entry at the position of the blob after it).
class StoredRanges {
public:
    // The tag of a range held that shares a byte with `r`, if any.
    std::optional<std::uint64_t> overlapping(StoredRange r) const;
    // Adds `r` (not overlapping any held; empty ranges are not kept).
    void add(StoredRange r, std::uint64_t tag);

private:
    struct Held {
        std::uint64_t end;
        std::uint64_t tag;
    };
    std::map<std::uint64_t, Held> by_begin_;
};

// Adds the stored range of file entry `index` of a top-level archive to
// `seen`, or refuses it with InvalidDataError naming `archive` when it
// overlaps an entry met before: entries sharing one blob would have a
// reader unpack it over and over.
void admit_stored_range(StoredRanges& seen, std::uint64_t data_size, const format::FileRecord& f,
                        std::uint64_t index, std::string_view archive);

}  // namespace qvk::rpf::detail
