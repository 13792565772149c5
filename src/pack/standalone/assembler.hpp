#pragma once
// One weapon's stand-alone add-on pack: the two descriptors (content.xml,
// setup2.xml), the meta files, the assets under their new names and the
// text table for every game language, packed into dlc.rpf or laid out
// loose. What it shares with the persistent shared pack (the descriptor
// frames, the tree, the language archives, the renames) is in
// pack_files.hpp.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/naming.hpp"
#include "analysis/scanner.hpp"
#include "archive/rpf.hpp"
#include "meta/metagen.hpp"
#include "pack/pack_files.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"

namespace qvk::assembler {

namespace fs = std::filesystem;

inline constexpr std::string_view MANIFEST_TARGET = "GTA V Legacy (OPEN)";

// ---- the stand-alone pack ----

struct BuildResult {
    fs::path root;               // the pack folder
    pack_files::Renames assets;  // pairs actually copied, in copy order
    json::Json manifest;         // as written to manifest.json
    bool packed = false;
    std::optional<fs::path> dlc_rpf;  // none for a loose build

    // {"root", "assets" (list of [source, packed]), "manifest", "packed",
    // game::PACK_ARCHIVE (null when loose)}, in this order.
    json::Json to_json() const;
};

class DlcAssembler {
public:
    // Copies what it is given; never fails.
    DlcAssembler(scanner::ScanResult scan, naming::NamePlan plan, metagen::Metas meta_files,
                 metagen::Labels gxt_labels, fs::path input_folder);

    // content.xml of this pack: the plan's device and change set, the nine
    // meta files and weapons.rpf.
    std::string content_xml() const;
    std::string setup2_xml() const;
    // The ten content entries, in declaration order.
    std::vector<pack_files::ContentEntry> content_entries() const;

    // Builds the pack afresh in out_root/{slug} (out_root is created when
    // missing). An existing out_root/{slug} is replaced only when it is
    // empty or holds a pack of ours (a manifest.json of this layout, or a
    // dlc.rpf with this pack's setup2.xml); another folder is refused with
    // InvalidDataError naming it, as are two inputs whose shipped names
    // differ only in letter case, before anything is written. The new pack
    // is made whole beside the old one, then renamed in, and the old one
    // deleted only after: a failure leaves the old pack as it was.
    // `check` (when set) sees the finished new pack before it takes the old
    // one's place (its root and dlc_rpf name the new folder there); what it
    // raises ends the build with the old pack untouched.
    BuildResult build(const fs::path& out_root, bool pack_rpf = true,
                      const std::function<void(const BuildResult&)>& check = {}) const;

    // Refuses, as build does, a pack folder `root` that it would not
    // replace: one that holds the input folder, or anything but nothing or
    // a pack of ours.
    void check_pack_folder(const fs::path& root) const;

    // What the pack is made of, fixed at construction.
    const scanner::ScanResult& scan() const { return scan_; }
    const naming::NamePlan& plan() const { return plan_; }
    const metagen::Metas& meta() const { return meta_; }
    const metagen::Labels& labels() const { return labels_; }
    const fs::path& input() const { return input_; }
    // "weapon_{suffix}.meta".
    const std::string& weapon_meta_name() const { return weapon_meta_name_; }

private:
    scanner::ScanResult scan_;
    naming::NamePlan plan_;
    metagen::Metas meta_;
    metagen::Labels labels_;
    fs::path input_;
    std::string weapon_meta_name_;

    std::string checked_slug() const;
    // The descriptors and the nine meta files in `content`, unflushed.
    // Hands each text file of the pack (path inside it, text) to `put`.
    void write_texts(const std::function<void(const std::string&, const std::string&)>& put) const;
    // Each returns the renames actually copied.
    pack_files::Renames build_packed(const fs::path& staged, const pack_files::Renames& renames,
                                     rpf::PackResult& pr) const;
    pack_files::Renames build_loose(const fs::path& staged,
                                    const pack_files::Renames& renames) const;
    json::Json manifest_of(const std::string& slug, bool packed, const pack_files::Renames& copied,
                           const rpf::PackResult& pr) const;
};

}  // namespace qvk::assembler
