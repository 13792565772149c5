// The shared pack's record of stored bytes, and the asset archive made
// from it.

#include "pack/merge_stored.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "util/files.hpp"
#include "util/json.hpp"
#include "util/sha1.hpp"

namespace qvk::merge {

namespace fs = std::filesystem;

namespace {

std::string hex_of(const Sha1Digest& digest) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : digest) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

}  // namespace

std::string hex_digest(ByteView data) { return hex_of(sha1(data)); }

namespace {

// (length, time) of a file as it now lies; none when it cannot be told.
std::optional<std::pair<std::uint64_t, std::int64_t>> identity(const fs::path& p) {
    std::error_code ec1, ec2;
    const std::uint64_t size = fs::file_size(p, ec1);
    const auto time = fs::last_write_time(p, ec2);
    if (ec1 || ec2) return std::nullopt;
    return std::pair{size, static_cast<std::int64_t>(time.time_since_epoch().count())};
}

StoredRecord parse_record(const json::Json& j) {
    StoredRecord r;
    r.archive_size = j.at("archive_size").get<std::uint64_t>();
    r.archive_time = j.at("archive_time").get<std::int64_t>();
    for (const auto& [name, e] : j.at("entries").items()) {
        StoredRecord::Entry entry;
        entry.size = e.at("size").get<std::uint64_t>();
        entry.time = e.at("time").get<std::int64_t>();
        entry.sha1 = e.at("sha1").get<std::string>();
        entry.w8 = e.at("w8").get<std::uint32_t>();
        entry.w12 = e.at("w12").get<std::uint32_t>();
        entry.stored = e.at("stored").get<std::uint64_t>();
        if (const auto crc = e.find("stored_crc"); crc != e.end())
            entry.stored_crc = crc->get<std::uint32_t>();
        r.entries.emplace(name, std::move(entry));
    }
    // A record written before texts were noted holds none.
    if (const auto texts = j.find("texts"); texts != j.end())
        for (const auto& [digest, t] : texts->items())
            r.texts.emplace(digest, StoredRecord::Text{t.at(0).get<std::uint64_t>(),
                                                       t.at(1).get<std::uint64_t>()});
    return r;
}

}  // namespace

std::optional<StoredRecord> load_stored_record(const fs::path& file, const fs::path& archive) {
    if (!files::is_file(file)) return std::nullopt;
    const auto now = identity(archive);
    if (!now) return std::nullopt;
    try {
        StoredRecord r = parse_record(json::parse(files::read_text_file(file)));
        if (r.archive_size != now->first || r.archive_time != now->second) return std::nullopt;
        return r;
    } catch (const std::exception&) {
        // A damaged record only costs the copies.
        return std::nullopt;
    }
}

void save_stored_record(const fs::path& file, StoredRecord record, const fs::path& archive) {
    const auto now = identity(archive);
    if (!now) throw FileSystemError(files::path_text(archive) + ": cannot be examined");
    json::Json entries = json::Json::object();
    for (const auto& [name, e] : record.entries) {
        json::Json j = json::Json::object();
        j["size"] = e.size;
        j["time"] = e.time;
        j["sha1"] = e.sha1;
        j["w8"] = e.w8;
        j["w12"] = e.w12;
        j["stored"] = e.stored;
        if (e.stored_crc) j["stored_crc"] = *e.stored_crc;
        entries[name] = std::move(j);
    }
    json::Json texts = json::Json::object();
    for (const auto& [digest, t] : record.texts)
        texts[digest] = json::Json::array({t.offset, t.stored});
    json::Json j = json::Json::object();
    j["archive_size"] = now->first;
    j["archive_time"] = now->second;
    j["entries"] = std::move(entries);
    j["texts"] = std::move(texts);
    // Not flushed: a record a crash leaves empty or old fails to parse or
    // to match the archive, which only costs the next build its copies.
    files::write_text_file_unsynced(file, json::dump_one_line(j));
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
    StoredRecord::Entry add(const fs::path& file) {
        const std::string name = files::last_component(file);
        const auto now = identity(file);
        const StoredRecord::Entry* was = recorded(name, now);
        StoredRecord::Entry entry;
        // A file whose time is as recorded is taken as unchanged unread;
        // one whose time moved is read and compared by its hash.
        if (was != nullptr && was->time == now->second && copy(name, *was)) {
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

rpf::RpfWriter asset_writer(const std::vector<fs::path>& pool,
                            const std::optional<StoredRecord>& record, const fs::path& previous,
                            const std::string& inner_folder, StoredRecord& made) {
    AssetArchive archive(record, previous, inner_folder);
    for (const fs::path& file : pool)
        made.entries.emplace(files::last_component(file), archive.add(file));
    return archive.take();
}

}  // namespace qvk::merge
