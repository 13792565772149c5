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
// bytes are checked once: as they are copied (CRC-32), or, for a build
// whose every resource the self-check reads anyway, in that pass (by their
// digest, stored_digest); a build that meets other bytes is dropped and
// made again without copies.
// A text (a meta file, content.xml and such) is found by its key and
// copied when its key, length and stored bytes (read before the archive
// is written) still have the CRC-32 the record gives them; others are
// deflated again. The
// record, written by the build that deflated them from the text of that
// key, answers for what they inflate to, as it does for a pool file's.
// A record that is missing, damaged or of another archive means a full
// build, never a wrong byte.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
        // Their stored_digest, as the self-check of the archive read them;
        // none when no self-check read them (a copy checked by the
        // self-check needs it).
        std::optional<std::uint64_t> stored_digest;
    };
    // A deflated text entry of the archive, found by the text_key of its
    // bytes as stored (CR LF line ends), or a meta text by its meta_key.
    struct Text {
        std::uint64_t offset = 0;  // absolute position of its stored bytes
        std::uint64_t stored = 0;  // bytes they occupy
        std::uint64_t size = 0;    // bytes they inflate to
        // The CRC-32 of the stored bytes joined with that of the key and
        // the length: bytes that are another text's, or a length changed,
        // do not pass for this one's.
        std::uint32_t crc = 0;
    };
    std::uint64_t archive_size = 0;
    std::int64_t archive_time = 0;                   // files::FileTimes ticks
    std::unordered_map<std::string, Entry> entries;  // by pool name
    std::unordered_map<std::string, Text> texts;     // by text_key or meta_key
};

// A file for the asset archive, named as its entry. One an add has just
// copied in keeps the time of its input, which says nothing about its
// bytes: it is compared by its hash.
struct PoolFile {
    std::filesystem::path path;
    bool just_copied = false;
    // For one just copied in: the pool file of the same name it takes the
    // place of, if any. Holding the same bytes while it is as recorded,
    // it gives the new file its hash without hashing it.
    std::filesystem::path replaces;
};

// The SHA-1 of `data`, lower-case hex, as the record keys it.
std::string hex_digest(ByteView data);

// A 64-bit digest of stored bytes, cheap enough (about half an instruction
// a byte) to take of every blob the self-check reads: against accidents
// (an archive replaced by another of the same length and time, a damaged
// sector), not an adversary, like the CRC-32 it stands for.
std::uint64_t stored_digest(ByteView data);

// A stored_digest as 16 lower-case hex digits, and back (none for any
// other text).
std::string digest_text(std::uint64_t digest);
std::optional<std::uint64_t> digest_of_text(std::string_view text);

// The key the record finds a text by: its stored_digest, 16 lower-case hex
// digits. Every text of every weapon is keyed on every build, so it must
// be cheap.
std::string text_key(ByteView data);
// The key the record finds a meta text by, taken of the form the state
// file holds it in (json::Writer::string's, between the quotes): "m" and
// the stored_digest of that form. The escape of a text is one to one, so
// it tells meta texts apart as text_key does, and an add keys every meta
// text of the state without decoding one.
std::string meta_key(std::string_view escaped);

// The record at `file` when it describes `archive` as that file now is;
// none when either is missing or the record cannot be used. Never raises.
std::optional<StoredRecord> load_stored_record(const std::filesystem::path& file,
                                               const std::filesystem::path& archive);

// Writes `record` for `archive` as it now lies (its length and time taken
// here), replacing `file` by a rename, unflushed. Raises the file layer's
// errors.
void save_stored_record(const std::filesystem::path& file, StoredRecord record,
                        const std::filesystem::path& archive);

// How the bytes an asset archive copies are checked: by the writer as it
// copies them (CRC-32), or by the self-check that reads them afterwards
// (by their digest; the writer copies them unread).
enum class CopyCheck { as_copied, by_self_check };

// The asset archive of a build: each pool file compressed, or copied from
// `previous` (the archive `record` describes, holding the asset archive at
// `inner_folder`) when the record shows it unchanged. `made` receives what
// the new archive holds of each file; with CopyCheck::by_self_check,
// `to_check` receives the digest each copied entry's bytes must have, by
// entry name.
rpf::RpfWriter asset_writer(const std::vector<PoolFile>& pool,
                            const std::optional<StoredRecord>& record,
                            const std::filesystem::path& previous, const std::string& inner_folder,
                            StoredRecord& made, CopyCheck check = CopyCheck::as_copied,
                            std::unordered_map<std::string, std::uint64_t>* to_check = nullptr);

}  // namespace qvk::merge
