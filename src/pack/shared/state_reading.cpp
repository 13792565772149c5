// The shared pack's state: loading, saving and recovery from the archive.

#include "pack/shared/state_reading.hpp"
#include "pack/shared/layout.hpp"
#include "pack/shared/shared_pack.hpp"
#include "pack/shared/state_scanner.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "archive/rpf.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"
#include "util/game_layout.hpp"

namespace qvk::merge {

namespace {

// The text after the last "/", or the whole path.
std::string_view last_part(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

// The file's bytes are viewed as characters without copying, and the path's text names the source
// in any parse error.
PackState read_state_file(const fs::path& p) {
    const Bytes bytes = files::read_file(p);
    return read_state(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      files::path_text(p));
}

MergedPack::MergedPack(const fs::path& out_dir, Logger log)
    : MergedPack(out_dir, std::move(log), std::nullopt) {}

// Each path comes from the pack layout under `out_dir`, and an empty logger falls back to standard
// output.
MergedPack::MergedPack(const fs::path& out_dir, Logger log, std::optional<StateRead> read)
    : out_dir_(out_dir),
      root_(PackLayout::in(out_dir_).root),
      src_(PackLayout(root_).sources()),
      assets_(PackLayout(root_).pool()),
      manifest_path_(PackLayout(root_).state_file()),
      log_(log ? std::move(log) : stdout_logger()) {
    // When settle_commit returns true, the state handed in is dropped, so load reads the state
    // file itself rather than taking that record.
    if (settle_commit()) read.reset();
    // load may fill data_ itself while recovering from the archive and hand it back by move; this
    // assignment puts it in place again.
    data_ = load(std::move(read));
}

PackState MergedPack::fresh() { return fresh_state(std::string(DEVICE), std::string(CHANGESET)); }

PackState MergedPack::load(std::optional<StateRead> read) {
    // The order is the state file, then the archive's embedded state, then a fresh state.
    if (files::exists(manifest_path_)) {
        // A record read earlier is taken only when it was read from this very path; any other read
        // is ignored.
        if (read && read->file == manifest_path_) return std::move(read->state);
        // Not caught: a damaged state file must not be silently replaced by
        // whatever an older archive holds.
        return read_state_file(manifest_path_);
    }
    const fs::path dlc_rpf = root_ / game::PACK_ARCHIVE;
    // reconstruct_from_rpf leaves the recovered state in data_ and returns true; on false
    // (unreadable archive, now moved aside) the pack starts fresh.
    if (files::exists(dlc_rpf) && reconstruct_from_rpf(dlc_rpf)) return std::move(data_);
    return fresh();
}

void MergedPack::save() const { save_text(state_file_text(data_)); }

// On success the pool files are written out and the state is saved before the log line, so the
// next load finds a state file and no longer reads the archive.
bool MergedPack::reconstruct_from_rpf(const fs::path& dlc_rpf) {
    EmbeddedPack pack = read_embedded_pack(dlc_rpf);
    if (!pack.problem.empty()) {
        log_(pack.warning);
        keep_aside(dlc_rpf);
        return false;
    }
    extract_pool(pack, assets_);
    data_ = std::move(pack.state);
    save();
    log_("    Recovered " + std::to_string(weapon_count(data_)) +
         " weapon(s) from the existing pack.");
    return true;
}

// Moving the archive aside under a free, dated name means nothing later writes over it.
void MergedPack::keep_aside(const fs::path& dlc_rpf) {
    // The archive may hold weapons nobody else has: the fresh pack's first
    // build must not overwrite it.
    const fs::path aside = unreadable_aside_path(dlc_rpf);
    files::rename_entry(dlc_rpf, aside);
    log_("    [!] Kept the unreadable archive as " + files::last_component(aside) + ".");
}

// The fast reader is tried first; json::parse raises on text that is not JSON, which the caller
// treats like a non-object.
std::optional<PackState> read_embedded_state(std::string_view text) {
    if (std::optional<PackState> written = read_written_state(text)) return written;
    json::Json value = json::parse(text);
    if (!value.is_object()) return std::nullopt;
    return parse_state(std::move(value));
}

EmbeddedPack read_embedded_pack(const fs::path& dlc_rpf) {
    EmbeddedPack pack;
    std::vector<rpf::ArchiveListing::Entry> tree;
    std::optional<rpf::ArchiveListing::Entry> embedded;
    Bytes embedded_text;
    // Opening, listing and reading the state entry share one catch: any failure there gives the
    // "cannot be read" problem with the exception's text.
    try {
        pack.archive.emplace(dlc_rpf);
        tree = pack.archive->tree();
        for (auto& e : tree) {
            // The first file entry whose last path part is the state file's name is taken,
            // wherever it lies in the tree.
            if (!e.is_dir && last_part(e.path) == PackLayout::STATE_FILE) {
                embedded = std::move(e);
                break;
            }
        }
        if (embedded) embedded_text = pack.archive->content(*embedded);
    } catch (const std::exception& e) {
        pack.problem = std::string("cannot be read (") + e.what() + ")";
        pack.warning = "    [!] Could not read existing " + files::last_component(dlc_rpf) + " (" +
                       e.what() + "); starting a fresh pack.";
        return pack;
    }
    if (!embedded) {
        pack.problem = "holds no embedded state";
        pack.warning = "    [!] Existing pack has no embedded manifest; starting a fresh pack.";
        return pack;
    }

    std::optional<PackState> state;
    // Exceptions are swallowed here, so malformed JSON and a non-object both end as "unreadable
    // embedded state".
    try {
        state = read_embedded_state(to_string(embedded_text));
    } catch (const std::exception&) {
    }
    if (!state) {
        pack.problem = "holds an unreadable embedded state";
        pack.warning = "    [!] Embedded manifest is unreadable; starting a fresh pack.";
        return pack;
    }
    pack.state = std::move(*state);
    // The asset archive is looked for only once the state is usable; a pack without one still
    // succeeds, with weapons_rpf empty.
    for (auto& e : tree) {
        if (!e.is_dir && ends_with(e.path, "models/cdimages/weapons.rpf")) {
            pack.weapons_rpf = std::move(e);
            break;
        }
    }
    return pack;
}

void extract_pool(const EmbeddedPack& pack, const fs::path& assets) {
    files::create_folders(assets);
    // The pool folder is created first, so it exists even when there is nothing to extract.
    if (!pack.archive || !pack.weapons_rpf) return;
    // Listed in place and checked whole before anything is written; each
    // file is read when it is written, so a pack of any size fits.
    const rpf::ArchiveListing nested(*pack.archive, *pack.weapons_rpf);
    for (const auto& entry : nested.files()) {
        // Entry names are the archive's to choose: only a plain name
        // stays inside the pool.
        if (!files::is_plain_file_name(entry.name)) continue;
        files::replace_file_atomically(assets / files::path_from_text(entry.name),
                                       nested.content(entry));
    }
}

fs::path unreadable_aside_path(const fs::path& file) {
    using namespace std::chrono;
    // The stamp is UTC to the second: 1 January 2026 at 12:00:00 gives "20260101-120000".
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02u%02u-%02d%02d%02d", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                  int(time.minutes().count()), int(time.seconds().count()));
    const std::string base =
        files::last_component(file) + std::string(PackLayout::UNREADABLE_MARK) + stamp;
    fs::path candidate = file.parent_path() / files::path_from_text(base);
    // Counting starts at 2, so the names tried are base, then base-2, base-3 and so on until one
    // is free.
    for (int n = 2; files::entry_exists(candidate); ++n)
        candidate = file.parent_path() / files::path_from_text(base + "-" + std::to_string(n));
    return candidate;
}

}  // namespace qvk::merge
