/*
 * A Google Test fixture and helpers for the shared pack's tests. Each test gets a temporary folder
 * holding an input folder of four small resources and one text file, and a tmp folder that the
 * temp variable points at. The logger collects every line the pack writes into `lines`. `add_a`
 * and `add_b` both list `common.ytd`, so one asset is shared between the two weapons. The readers
 * at the end unpack a built archive: `record` looks up an entry, `nested` opens an archive held in
 * bytes, and `packed_assets` combines the two to read weapons.rpf.
 */
#pragma once
// The fixture of the shared pack's tests: a replace folder of small
// resources, two weapons to add, and readers of what a pack's archive
// holds.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/rpf.hpp"
#include "common/files.hpp"
#include "common/platform.hpp"
#include "common/rsc7.hpp"
#include "pack/shared/shared_pack.hpp"
#include "pack/shared/shared_pack_access.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/scoped_env.hpp"

namespace qvk::merge::pack_testing {

// A resource whose body is one whole 512-byte system page.
inline Bytes rsc7(ByteView body) { return test::rsc7(test::ONE_PAGE, 0, body); }

// Byte i is (i * 7 + seed) mod 256, so seed 1 starts 1, 8, 15. Each seed gives a different body,
// which lets the tests tell the assets apart.
inline Bytes body(std::uint8_t seed) {
    Bytes b(512);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return b;
}

using test::put;

// Uses symlink_status so that a dangling link counts as present. The error_code overload turns a
// failed lookup into false instead of throwing.
inline bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Holds nine keys. The tests expect six of them to become per-weapon files and three to go to the
// shared map.
inline const char* const META_KEYS[] = {
    "weapon.meta",           "weaponanimations.meta", "weaponcomponents.meta",
    "weaponarchetypes.meta", "shop_weapon.meta",      "contentunlocks.meta",
    "loadouts.meta",         "dlctext.meta",          "pedpersonality.meta",
};

// Each text names both its tag and its key, as in "<Item>A weapon.meta</Item>", so any stored copy
// can be traced to its weapon and file.
inline Metas metas_of(const std::string& tag) {
    Metas m;
    for (const char* k : META_KEYS)
        m.set(k, "<CData>\n  <Item>" + tag + " " + k + "</Item>\n</CData>\n");
    return m;
}

// One label is unique to the tag, and SHARED_LABEL is common to every weapon, which shows which
// weapon wins. The non-ASCII text checks that UTF-8 survives a round trip.
inline Labels labels_of(const std::string& tag, const std::string& shared_text) {
    Labels l;
    l.set("QKN_" + tag, "Gewehr " + tag + " — größer");
    l.set("SHARED_LABEL", shared_text);
    return l;
}

struct Fixture : ::testing::Test {
    files::TempDir dir;
    fs::path out = dir.path() / "out";
    fs::path input = dir.path() / "input";
    std::vector<std::string> lines;
    Logger logger = [this](const std::string& l) { lines.push_back(l); };

    // Temporary folders of the code under test go here, where the tests can
    // see what is left behind.
    fs::path tmp = dir.path() / "tmp";
    // Kept optional so it can be set in SetUp, after tmp exists, and reset in TearDown, before
    // `dir` removes the folder.
    std::optional<testing::ScopedEnv> tmp_variable;

    void SetUp() override {
        files::create_folders(tmp);
        tmp_variable.emplace(testing::TEMP_VARIABLE, tmp.string());
        put(input / "w_pi_a.ydr", rsc7(body(1)));
        put(input / "w_pi_a+hi.ytd", rsc7(body(2)));
        put(input / "w_pi_b.ydr", rsc7(body(3)));
        put(input / "common.ytd", rsc7(body(4)));
        // Not a resource: the tests expect it to be pooled but never packed.
        put(input / "notes.txt", to_bytes("not a resource"));
    }

    void TearDown() override { tmp_variable.reset(); }

    // Counts only the direct entries of tmp, which are the folders the code under test left
    // behind.
    std::size_t temp_folders_left() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp)) ++n;
        return n;
    }

    fs::path pool() const { return out / "Quiverkit" / "_src" / "assets"; }
    fs::path state_file() const { return out / "Quiverkit" / "_src" / "_pack.json"; }
    // Changes the saved state as someone with the folder may.
    void edit_state(const std::function<void(json::Json&)>& edit) const {
        json::Json s = json::parse(files::read_text_file(state_file()));
        edit(s);
        files::write_text_file(state_file(), json::dump_indented(s));
    }

    void add_a(MergedPack& p) {
        p.add_weapon("qk_aaaaaa", "Gun A", metas_of("A"), labels_of("A", "from A"), input,
                     {{"w_pi_a.ydr", "w_pi_a_qk.ydr"},
                      {"w_pi_a+hi.ytd", "w_pi_a_qk+hi.ytd"},
                      {"common.ytd", "common_qk.ytd"},
                      {"notes.txt", "notes_qk.txt"}});
    }
    void add_b(MergedPack& p) {
        p.add_weapon("qk_bbbbbb", "Gun B", metas_of("B"), labels_of("B", "from B"), input,
                     {{"w_pi_b.ydr", "w_pi_b_qk.ydr"}, {"common.ytd", "common_qk.ytd"}});
    }
};

// A linear search that throws NotFoundError, so tests can use EXPECT_THROW to check that a path is
// absent.
inline const rpf::TreeRecord& record(const std::vector<rpf::TreeRecord>& tree,
                                     const std::string& path) {
    for (const auto& r : tree)
        if (r.path == path) return r;
    throw NotFoundError(path);
}

// The entries of an archive stored inside another one.
inline std::vector<rpf::FlatRecord> nested(ByteView data) {
    // The bytes go through a file because read_rpf reads from a path. The folder is removed when
    // `t` goes out of scope, after the entries have been returned.
    files::TempDir t;
    files::write_file(t.path() / "n.rpf", data);
    return rpf::read_rpf(t.path() / "n.rpf");
}

// The entries weapons.rpf of a pack's archive holds, by name.
inline std::map<std::string, Bytes> packed_assets(const fs::path& dlc) {
    std::map<std::string, Bytes> out;
    const auto tree = rpf::read_rpf_tree(dlc);
    // Throws if weapons.rpf is missing. The map orders names, and a repeated name keeps its last
    // data.
    for (auto& f : nested(record(tree, "x64/models/cdimages/weapons.rpf").data))
        out[f.name] = std::move(f.data);
    return out;
}

inline std::vector<std::string> names_of(const std::map<std::string, Bytes>& m) {
    std::vector<std::string> out;
    for (const auto& [name, data] : m) out.push_back(name);
    return out;
}

}  // namespace qvk::merge::pack_testing
