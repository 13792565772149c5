// The shared pack's record of stored bytes, and the asset archive made
// from it.

#include "pack/shared/stored_record.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "util/files.hpp"
#include "util/files_io.hpp"
#include "util/sha1.hpp"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QVK_DIGEST_SSE2 1
#else
#define QVK_DIGEST_SSE2 0
#endif
// The AVX2 form, chosen at run time where the processor has it.
#if QVK_DIGEST_SSE2 && defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define QVK_DIGEST_AVX2 1
#else
#define QVK_DIGEST_AVX2 0
#endif

namespace qvk::merge {

namespace fs = std::filesystem;

std::string hex_digest(ByteView data) { return hex_bytes(sha1(data)); }

std::string digest_text(std::uint64_t digest) {
    static const char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (std::size_t i = 16; i-- > 0; digest >>= 4) out[i] = digits[digest & 0xF];
    return out;
}

std::optional<std::uint64_t> digest_of_text(std::string_view text) {
    if (text.size() != 16) return std::nullopt;
    std::uint64_t d = 0;
    for (const char c : text) {
        int v = 0;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else {
            return std::nullopt;
        }
        d = (d << 4) | static_cast<std::uint64_t>(v);
    }
    return d;
}

std::string text_key(ByteView data) { return digest_text(stored_digest(data)); }

std::string meta_key(std::string_view escaped) {
    return "m" + digest_text(stored_digest(as_bytes(escaped)));
}

namespace {

// The digest works on stripes of 32 bytes, as four 64-bit lanes: each
// lane adds the product of the two halves of its word mixed with a key,
// and its neighbour adds the word itself, so that no change of a word goes
// unseen. The keys move on with every stripe, so that stripes that trade
// places change the sum. The SSE2 form computes exactly what the plain one
// does, two lanes at a time.
constexpr std::uint64_t KEYS[4] = {0x9E3779B185EBCA87ull, 0xC2B2AE3D27D4EB4Full,
                                   0x165667B19E3779F9ull, 0x85EBCA77C2B2AE63ull};
constexpr std::uint64_t KEY_STEP[4] = {0x27D4EB2F165667C5ull, 0x94D049BB133111EBull,
                                       0xBF58476D1CE4E5B9ull, 0xD6E8FEB86659FD93ull};
constexpr std::size_t STRIPE = 32;

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

struct Lanes {
    std::uint64_t acc[4] = {0x60EA27EEADC0B5D6ull, 0x61C8864E7A143579ull, 0x9FB21C651E98DF25ull,
                            0x0000000000000001ull};
    std::uint64_t key[4] = {KEYS[0], KEYS[1], KEYS[2], KEYS[3]};

    void stripe(const std::uint8_t* p) {
        for (int j = 0; j < 4; ++j) {
            const std::uint64_t d = load64(p + 8 * j);
            const std::uint64_t dk = d ^ key[j];
            acc[j] += (dk & 0xFFFFFFFFu) * (dk >> 32);
            acc[j ^ 1] += d;
            key[j] += KEY_STEP[j];
        }
    }
};

#if QVK_DIGEST_SSE2
// Whole stripes of [p, p + n), n a multiple of STRIPE, two lanes a register.
void stripes_sse2(Lanes& l, const std::uint8_t* p, std::size_t n) {
    __m128i acc01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l.acc));
    __m128i acc23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l.acc + 2));
    __m128i key01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l.key));
    __m128i key23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l.key + 2));
    const __m128i step01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(KEY_STEP));
    const __m128i step23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(KEY_STEP + 2));
    for (const std::uint8_t* end = p + n; p < end; p += STRIPE) {
        const __m128i d01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i d23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        const __m128i dk01 = _mm_xor_si128(d01, key01);
        const __m128i dk23 = _mm_xor_si128(d23, key23);
        acc01 = _mm_add_epi64(acc01, _mm_mul_epu32(dk01, _mm_srli_epi64(dk01, 32)));
        acc23 = _mm_add_epi64(acc23, _mm_mul_epu32(dk23, _mm_srli_epi64(dk23, 32)));
        acc01 = _mm_add_epi64(acc01, _mm_shuffle_epi32(d01, _MM_SHUFFLE(1, 0, 3, 2)));
        acc23 = _mm_add_epi64(acc23, _mm_shuffle_epi32(d23, _MM_SHUFFLE(1, 0, 3, 2)));
        key01 = _mm_add_epi64(key01, step01);
        key23 = _mm_add_epi64(key23, step23);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(l.acc), acc01);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(l.acc + 2), acc23);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(l.key), key01);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(l.key + 2), key23);
}
#endif

#if QVK_DIGEST_AVX2
// The same, the four lanes in one register.
__attribute__((target("avx2"))) void stripes_avx2(Lanes& l, const std::uint8_t* p, std::size_t n) {
    __m256i acc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l.acc));
    __m256i key = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l.key));
    const __m256i step = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(KEY_STEP));
    for (const std::uint8_t* end = p + n; p < end; p += STRIPE) {
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i dk = _mm256_xor_si256(d, key);
        acc = _mm256_add_epi64(acc, _mm256_mul_epu32(dk, _mm256_srli_epi64(dk, 32)));
        // Each lane's neighbour (lanes 0 and 1, 2 and 3) takes the word.
        acc = _mm256_add_epi64(acc, _mm256_shuffle_epi32(d, _MM_SHUFFLE(1, 0, 3, 2)));
        key = _mm256_add_epi64(key, step);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(l.acc), acc);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(l.key), key);
}

bool has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

std::uint64_t avalanche(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

}  // namespace

std::uint64_t stored_digest(ByteView data) {
    Lanes l;
    const std::size_t whole = data.size() - data.size() % STRIPE;
#if QVK_DIGEST_AVX2
    if (has_avx2()) {
        stripes_avx2(l, data.data(), whole);
    } else {
        stripes_sse2(l, data.data(), whole);
    }
#elif QVK_DIGEST_SSE2
    stripes_sse2(l, data.data(), whole);
#else
    for (std::size_t at = 0; at < whole; at += STRIPE) l.stripe(data.data() + at);
#endif
    // The last bytes as one more stripe, zero-padded; the length tells
    // them from real zeros.
    std::uint8_t last[STRIPE] = {};
    if (data.size() > whole) std::memcpy(last, data.data() + whole, data.size() - whole);
    l.stripe(last);
    std::uint64_t h = avalanche(data.size() * 0x9E3779B97F4A7C15ull);
    for (const std::uint64_t a : l.acc) h = avalanche(h ^ a) * 0x100000001B3ull + 1;
    return avalanche(h);
}

namespace {

// (length, modification time) of a file as it now lies; none when it
// cannot be told. The time comes from the file layer at the system's own
// resolution: the library's clock keeps whole seconds on Windows, where a
// model saved again within the second would look unchanged.
std::optional<std::pair<std::uint64_t, std::int64_t>> identity(const fs::path& p) {
    try {
        const files::File f(p, files::File::Mode::read);
        return std::pair{f.size(), f.times().modification};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The record is one text line (CR LF) per fact, fields separated by single spaces, a
// name last (it may hold spaces, never a line break):
//   qvk-stored 6
//   archive <size> <time>
//   entry <size> <time> <w8> <w12> <stored> <crc or -> <digest or -> <sha1> <name>
//   text <offset> <stored> <size> <crc> <text_key or meta_key>
// It is rewritten whole on every build and read on the next: a plain
// format keeps both cheap when a pack holds hundreds of weapons.
// Version 4 keeps times at the system's own resolution, version 5 the
// digests the self-check took, version 6 what a text's stored bytes
// inflate to and their CRC-32. A record of version 5 is read without its
// texts (they are compressed again once); one of an earlier version is not
// read (its files are compressed again once).
constexpr std::string_view RECORD_MAGIC = "qvk-stored 6";
constexpr std::string_view RECORD_MAGIC_5 = "qvk-stored 5";

// Whether `key` is a text_key or a meta_key.
bool is_text_key(std::string_view key) {
    if (key.size() == 17 && key[0] == 'm') key.remove_prefix(1);
    return digest_of_text(key).has_value();
}

// Reads the record's fields one at a time; any fault makes the record
// unusable (std::nullopt), never an error.
class Fields {
public:
    explicit Fields(std::string_view line) : rest_(line) {}
    std::optional<std::string_view> word() {
        if (rest_.empty()) return std::nullopt;
        const std::size_t space = rest_.find(' ');
        const std::string_view w = rest_.substr(0, space);
        rest_ = space == std::string_view::npos ? std::string_view{} : rest_.substr(space + 1);
        return w;
    }
    template <class Int>
    bool number(Int& out) {
        const auto w = word();
        if (!w || w->empty()) return false;
        const auto [end, ec] = std::from_chars(w->data(), w->data() + w->size(), out);
        return ec == std::errc{} && end == w->data() + w->size();
    }
    // A number, or "-" for none.
    template <class Int>
    bool optional_number(std::optional<Int>& out) {
        if (rest_.starts_with("- ")) {
            word();
            out.reset();
            return true;
        }
        Int n{};
        if (!number(n)) return false;
        out = n;
        return true;
    }
    // Lower-case hex of `size` digits.
    bool digest(std::string& out, std::size_t size = 40) {
        const auto w = word();
        if (!w || w->size() != size) return false;
        for (char c : *w)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        out.assign(*w);
        return true;
    }
    std::string_view rest() const { return rest_; }

private:
    std::string_view rest_;
};

std::optional<StoredRecord::Entry> parse_entry(Fields& f) {
    StoredRecord::Entry e;
    if (!f.number(e.size) || !f.number(e.time) || !f.number(e.w8) || !f.number(e.w12) ||
        !f.number(e.stored))
        return std::nullopt;
    // "-" for the CRC: the bytes were copied unchecked, and are never
    // copied again; for the digest: no self-check read them.
    if (!f.optional_number(e.stored_crc) || !f.optional_number(e.stored_digest))
        return std::nullopt;
    if (!f.digest(e.sha1)) return std::nullopt;
    return e;
}

std::optional<StoredRecord> parse_record(std::string_view text) {
    StoredRecord r;
    bool head = false, archive = false, texts = true;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;  // cut short
        Fields f(text.substr(0, nl));
        text.remove_prefix(nl + 1);
        if (!head) {
            texts = f.rest() == RECORD_MAGIC;
            if (!texts && f.rest() != RECORD_MAGIC_5) return std::nullopt;
            head = true;
            continue;
        }
        const auto kind = f.word();
        if (kind == "archive") {
            if (!f.number(r.archive_size) || !f.number(r.archive_time) || !f.rest().empty())
                return std::nullopt;
            archive = true;
        } else if (kind == "entry") {
            auto e = parse_entry(f);
            if (!e || f.rest().empty()) return std::nullopt;
            r.entries.insert_or_assign(std::string(f.rest()), std::move(*e));
        } else if (kind == "text") {
            if (!texts) continue;
            StoredRecord::Text t;
            if (!f.number(t.offset) || !f.number(t.stored) || !f.number(t.size) || !f.number(t.crc))
                return std::nullopt;
            const auto key = f.word();
            if (!key || !is_text_key(*key) || !f.rest().empty()) return std::nullopt;
            r.texts.insert_or_assign(std::string(*key), t);
        } else {
            return std::nullopt;
        }
    }
    if (!archive) return std::nullopt;
    return r;
}

template <class Int>
void append_number(std::string& out, Int n) {
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    (void)ec;  // 24 characters hold any 64-bit value
    out.append(buf, end);
}

}  // namespace

std::optional<StoredRecord> load_stored_record(const fs::path& file, const fs::path& archive) {
    if (!files::is_file(file)) return std::nullopt;
    const auto now = identity(archive);
    if (!now) return std::nullopt;
    try {
        std::optional<StoredRecord> r = parse_record(files::read_text_file(file));
        if (!r || r->archive_size != now->first || r->archive_time != now->second)
            return std::nullopt;
        return r;
    } catch (const std::exception&) {
        // A record that cannot be read only costs the copies.
        return std::nullopt;
    }
}

void save_stored_record(const fs::path& file, StoredRecord record, const fs::path& archive) {
    const auto now = identity(archive);
    if (!now) throw FileSystemError(files::path_text(archive) + ": cannot be examined");
    std::string out(RECORD_MAGIC);
    out += "\narchive ";
    append_number(out, now->first);
    out += ' ';
    append_number(out, now->second);
    out += '\n';
    for (const auto& [name, e] : record.entries) {
        // A name the line format cannot hold is left out: its file is
        // compressed again next time.
        if (name.empty() || name.find('\n') != std::string::npos || e.sha1.size() != 40) continue;
        out += "entry ";
        append_number(out, e.size);
        out += ' ';
        append_number(out, e.time);
        out += ' ';
        append_number(out, e.w8);
        out += ' ';
        append_number(out, e.w12);
        out += ' ';
        append_number(out, e.stored);
        out += ' ';
        if (e.stored_crc) {
            append_number(out, *e.stored_crc);
        } else {
            out += '-';
        }
        out += ' ';
        if (e.stored_digest) {
            append_number(out, *e.stored_digest);
        } else {
            out += '-';
        }
        out += ' ';
        out += e.sha1;
        out += ' ';
        out += name;
        out += '\n';
    }
    for (const auto& [key, t] : record.texts) {
        if (!is_text_key(key)) continue;
        out += "text ";
        append_number(out, t.offset);
        out += ' ';
        append_number(out, t.stored);
        out += ' ';
        append_number(out, t.size);
        out += ' ';
        append_number(out, t.crc);
        out += ' ';
        out += key;
        out += '\n';
    }
    // Not flushed: a record a crash leaves empty or old fails to parse or
    // to match the archive, which only costs the next build its copies.
    files::write_text_file_unsynced(file, out);
}

namespace {

// The entries of the earlier asset archive, by name; none when it cannot
// be read, which only costs the copies.
std::unordered_map<std::string, rpf::StoredEntry> earlier_entries(const fs::path& previous,
                                                                  const std::string& inner_folder) {
    std::unordered_map<std::string, rpf::StoredEntry> out;
    try {
        for (rpf::StoredEntry& e : rpf::stored_entries(previous, inner_folder))
            out.emplace(e.name, std::move(e));
    } catch (const std::exception&) {
        out.clear();
    }
    return out;
}

class AssetArchive {
public:
    AssetArchive(const std::optional<StoredRecord>& record, const fs::path& previous,
                 const std::string& inner_folder, CopyCheck check,
                 std::unordered_map<std::string, std::uint64_t>* to_check)
        : record_(record),
          previous_(previous),
          inner_folder_(inner_folder),
          check_(check),
          to_check_(to_check) {
        if (record_) earlier_ = earlier_entries(previous, inner_folder);
    }

    // Adds the pool file `file`; returns what the archive holds of it.
    StoredRecord::Entry add(const PoolFile& pool_file) {
        const fs::path& file = pool_file.path;
        const std::string name = files::last_component(file);
        const auto now = identity(file);
        const StoredRecord::Entry* was = recorded(name, now);
        StoredRecord::Entry entry;
        copied_ = false;
        // A file whose time is as recorded is taken as unchanged unread;
        // one whose time moved, or that was just copied in, is read and
        // compared by its hash.
        if (was != nullptr && !pool_file.just_copied && was->time == now->second &&
            copy(name, *was)) {
            entry = *was;
        } else if (was != nullptr && pool_file.just_copied &&
                   same_as_recorded(pool_file.replaces, *was, file)) {
            // The same bytes as the pool file it replaces, which is as
            // recorded: the recorded hash is its hash.
            entry.size = was->size;
            entry.sha1 = was->sha1;
            entry.time = now->second;
            if (!copy(name, *was)) writer_.add_resource(name, files::read_file(file));
        } else {
            const Bytes raw = files::read_file(file);
            entry.size = raw.size();
            entry.sha1 = hex_digest(raw);
            entry.time = now ? now->second : 0;
            if (was == nullptr || was->sha1 != entry.sha1 || !copy(name, *was))
                writer_.add_resource(name, raw);
        }
        const rpf::RpfWriter::Entry& added = writer_.entries().back();
        entry.w8 = added.w8;
        entry.w12 = added.w12;
        entry.stored = added.blob_size;
        // Bytes copied for the self-check to check keep what the record
        // knows of them; bytes compressed anew get their digest from the
        // self-check that reads them.
        entry.stored_crc = added.crc;
        entry.stored_digest.reset();
        if (copied_) {
            if (!entry.stored_crc) entry.stored_crc = was->stored_crc;
            entry.stored_digest = was->stored_digest;
        }
        return entry;
    }

    rpf::RpfWriter take() { return std::move(writer_); }

private:
    const StoredRecord::Entry* recorded(
        const std::string& name, const std::optional<std::pair<std::uint64_t, std::int64_t>>& now) {
        if (!record_ || !now) return nullptr;
        const auto it = record_->entries.find(name);
        return it != record_->entries.end() && it->second.size == now->first ? &it->second
                                                                             : nullptr;
    }

    // Whether `pool`, the pool file a file just copied in replaces, is as
    // `was` records it (length and time, as an unchanged file is told) and
    // holds the bytes of `file`.
    static bool same_as_recorded(const fs::path& pool, const StoredRecord::Entry& was,
                                 const fs::path& file) {
        if (pool.empty()) return false;
        const auto old = identity(pool);
        return old && old->first == was.size && old->second == was.time &&
               files::same_bytes(pool, file);
    }

    // Takes the stored bytes the record holds for `name`, to be copied and
    // checked when the archive is written; false when the earlier
    // archive's TOC does not say what the record says.
    bool copy(const std::string& name, const StoredRecord::Entry& was) {
        const auto it = earlier_.find(name);
        if (it == earlier_.end()) return false;
        const bool by_self_check = check_ == CopyCheck::by_self_check;
        if (by_self_check ? !was.stored_digest : !was.stored_crc) return false;
        try {
            const rpf::StoredSource source{
                previous_, inner_folder_ + "/" + name, true, was.w8, was.w12, was.stored};
            if (by_self_check) {
                writer_.add_stored(name, source, it->second);
                if (to_check_ != nullptr) (*to_check_)[name] = *was.stored_digest;
            } else {
                writer_.add_stored(name, source, it->second, *was.stored_crc);
            }
            copied_ = true;
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    const std::optional<StoredRecord>& record_;
    const fs::path& previous_;
    const std::string& inner_folder_;
    CopyCheck check_;
    std::unordered_map<std::string, std::uint64_t>* to_check_;
    std::unordered_map<std::string, rpf::StoredEntry> earlier_;
    rpf::RpfWriter writer_;
    bool copied_ = false;  // whether the file last added was copied
};

}  // namespace

rpf::RpfWriter asset_writer(const std::vector<PoolFile>& pool,
                            const std::optional<StoredRecord>& record, const fs::path& previous,
                            const std::string& inner_folder, StoredRecord& made, CopyCheck check,
                            std::unordered_map<std::string, std::uint64_t>* to_check) {
    AssetArchive archive(record, previous, inner_folder, check, to_check);
    for (const PoolFile& file : pool)
        made.entries.emplace(files::last_component(file.path), archive.add(file));
    return archive.take();
}

}  // namespace qvk::merge
