// The shared pack's state: loading, saving and recovery from the archive.

#include "pack/merge.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "archive/rpf.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace qvk::merge {

namespace {

bool path_exists(const fs::path& p) { return files::exists(p); }

// The text after the last "/", or the whole path.
std::string_view last_part(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

MergedPack::MergedPack(const fs::path& out_dir_, Logger log_)
    : out_dir(out_dir_),
      root(out_dir / std::string(FOLDER)),
      src(root / "_src"),
      assets(src / "assets"),
      manifest_path(src / "_pack.json"),
      log(log_ ? std::move(log_) : stdout_logger()) {
    data = load();
}

json::Json MergedPack::fresh() {
    json::Json s = json::Json::object();
    s["device"] = std::string(DEVICE);
    s["changeset"] = std::string(CHANGESET);
    s["shared"] = json::Json::object();
    s["weapons"] = json::Json::object();
    return s;
}

json::Json MergedPack::load() {
    if (path_exists(manifest_path)) {
        // Not caught: a damaged state file must not be silently replaced by
        // whatever an older archive holds.
        const std::string text = files::read_text_file(manifest_path);
        return json::parse(text, files::path_text(manifest_path));
    }
    const fs::path dlc_rpf = root / "dlc.rpf";
    if (path_exists(dlc_rpf)) {
        if (auto recovered = reconstruct_from_rpf(dlc_rpf)) return std::move(*recovered);
    }
    return fresh();
}

void MergedPack::save() const {
    files::create_folders(src);
    files::write_text_file(manifest_path, json::dump_indented(data));
}

std::optional<json::Json> MergedPack::reconstruct_from_rpf(const fs::path& dlc_rpf) {
    std::vector<rpf::TreeRecord> tree;
    try {
        tree = rpf::read_rpf_tree(dlc_rpf);
    } catch (const std::exception& e) {
        log("    [!] Could not read existing " + files::last_component(dlc_rpf) + " (" + e.what() +
            "); starting a fresh pack.");
        return std::nullopt;
    }

    const rpf::TreeRecord* embedded = nullptr;
    for (const auto& r : tree) {
        if (!r.is_dir && last_part(r.path) == "_pack.json") {
            embedded = &r;
            break;
        }
    }
    if (embedded == nullptr) {
        log("    [!] Existing pack has no embedded manifest; starting a fresh pack.");
        return std::nullopt;
    }

    json::Json state;
    try {
        state = json::parse(to_string(embedded->data));
    } catch (const std::exception&) {
        state = nullptr;
    }
    // Anything but an object cannot be a pack's state: adopting it would
    // only make every later step fail on it.
    if (!state.is_object()) {
        log("    [!] Embedded manifest is unreadable; starting a fresh pack.");
        return std::nullopt;
    }

    files::create_folders(assets);
    for (const auto& r : tree) {
        if (r.is_dir || !ends_with(r.path, "models/cdimages/weapons.rpf")) continue;
        // read_rpf reads from a path; the folder goes whatever happens.
        files::TempDir tmp("qvk-merge-");
        const fs::path nested = tmp.path() / "weapons.rpf";
        files::write_file(nested, r.data);
        for (const auto& entry : rpf::read_rpf(nested)) {
            // Entry names are the archive's to choose: only a plain name
            // stays inside the pool.
            if (!files::is_plain_file_name(entry.name)) continue;
            files::replace_file_atomically(assets / files::path_from_text(entry.name), entry.data);
        }
        break;
    }

    data = std::move(state);
    save();
    std::size_t count = 0;
    if (const auto it = data.find("weapons");
        it != data.end() && (it->is_object() || it->is_array()))
        count = it->size();
    log("    Recovered " + std::to_string(count) + " weapon(s) from the existing pack.");
    return data;
}

}  // namespace qvk::merge
