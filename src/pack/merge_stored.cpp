// The shared pack's record of stored bytes, and the asset archive made
// from it.

#include "pack/merge_stored.hpp"

#include <charconv>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include "util/files.hpp"
#include "util/files_io.hpp"
#include "util/sha1.hpp"

namespace qvk::merge {

namespace fs = std::filesystem;

std::string hex_digest(ByteView data) { return hex_bytes(sha1(data)); }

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
//   qvk-stored 4
//   archive <size> <time>
//   entry <size> <time> <w8> <w12> <stored> <crc or -> <sha1> <name>
//   text <offset> <stored> <sha1>
// It is rewritten whole on every build and read on the next: a plain
// format keeps both cheap when a pack holds hundreds of weapons.
// Version 4 keeps times at the system's own resolution; a record of an
// earlier version is not read (its files are compressed again once).
constexpr std::string_view RECORD_MAGIC = "qvk-stored 4";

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
    bool digest(std::string& out) {
        const auto w = word();
        if (!w || w->size() != 40) return false;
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
    // "-": the bytes were copied unchecked, and are never copied again.
    if (f.rest().starts_with("- ")) {
        f.word();
    } else {
        std::uint32_t crc = 0;
        if (!f.number(crc)) return std::nullopt;
        e.stored_crc = crc;
    }
    if (!f.digest(e.sha1)) return std::nullopt;
    return e;
}

std::optional<StoredRecord> parse_record(std::string_view text) {
    StoredRecord r;
    bool head = false, archive = false;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;  // cut short
        Fields f(text.substr(0, nl));
        text.remove_prefix(nl + 1);
        if (!head) {
            if (f.rest() != RECORD_MAGIC) return std::nullopt;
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
            StoredRecord::Text t;
            std::string digest;
            if (!f.number(t.offset) || !f.number(t.stored) || !f.digest(digest) ||
                !f.rest().empty())
                return std::nullopt;
            r.texts.insert_or_assign(std::move(digest), t);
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
        out += e.sha1;
        out += ' ';
        out += name;
        out += '\n';
    }
    for (const auto& [digest, t] : record.texts) {
        if (digest.size() != 40) continue;
        out += "text ";
        append_number(out, t.offset);
        out += ' ';
        append_number(out, t.stored);
        out += ' ';
        out += digest;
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
                 const std::string& inner_folder)
        : record_(record), previous_(previous), inner_folder_(inner_folder) {
        if (record_) earlier_ = earlier_entries(previous, inner_folder);
    }

    // Adds the pool file `file`; returns what the archive holds of it.
    StoredRecord::Entry add(const PoolFile& pool_file) {
        const fs::path& file = pool_file.path;
        const std::string name = files::last_component(file);
        const auto now = identity(file);
        const StoredRecord::Entry* was = recorded(name, now);
        StoredRecord::Entry entry;
        // A file whose time is as recorded is taken as unchanged unread;
        // one whose time moved, or that was just copied in, is read and
        // compared by its hash.
        if (was != nullptr && !pool_file.just_copied && was->time == now->second &&
            copy(name, *was)) {
            entry = *was;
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
        entry.stored_crc = added.crc;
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

    // Takes the stored bytes the record holds for `name`, to be copied and
    // checked when the archive is written; false when the earlier
    // archive's TOC does not say what the record says.
    bool copy(const std::string& name, const StoredRecord::Entry& was) {
        const auto it = earlier_.find(name);
        if (it == earlier_.end() || !was.stored_crc) return false;
        try {
            writer_.add_stored(name,
                               rpf::StoredSource{previous_, inner_folder_ + "/" + name, true,
                                                 was.w8, was.w12, was.stored},
                               it->second, *was.stored_crc);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    const std::optional<StoredRecord>& record_;
    const fs::path& previous_;
    const std::string& inner_folder_;
    std::unordered_map<std::string, rpf::StoredEntry> earlier_;
    rpf::RpfWriter writer_;
};

}  // namespace

rpf::RpfWriter asset_writer(const std::vector<PoolFile>& pool,
                            const std::optional<StoredRecord>& record, const fs::path& previous,
                            const std::string& inner_folder, StoredRecord& made) {
    AssetArchive archive(record, previous, inner_folder);
    for (const PoolFile& file : pool)
        made.entries.emplace(files::last_component(file.path), archive.add(file));
    return archive.take();
}

}  // namespace qvk::merge
