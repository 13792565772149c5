#pragma once
// The fixture of the pipeline tests: a data folder of small vanilla meta
// files, a replace folder of tiny resources, and a fake game folder whose
// update.rpf is an unpacked folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pipeline.hpp"
#include "common/files.hpp"
#include "common/rsc7.hpp"
#include "common/vanilla_metas.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/scoped_env.hpp"

namespace qvk::pipeline::testing {

using json::Json;
using Lines = std::vector<std::string>;

inline constexpr std::string_view DLCLIST =
    "<SMandatoryPacksData>\n\t<Paths>\n"
    "\t\t<Item>dlcpacks:/mpbeach/</Item>\n"
    "\t</Paths>\n</SMandatoryPacksData>\n";

using test::put;

// A resource whose body holds `body_size` bytes against one 512-byte
// graphics page: sound at 512, corrupt otherwise.
inline Bytes resource(std::size_t body_size, std::uint8_t seed) {
    Bytes body(body_size);
    for (std::size_t i = 0; i < body_size; ++i)
        body[i] = static_cast<std::uint8_t>((i / 5) * 17 + seed);
    return test::rsc7(0, test::ONE_PAGE, body);
}

inline bool contains(const Lines& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Index of the first line that starts with `prefix`, or -1.
inline long find_prefix(const Lines& lines, std::string_view prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].starts_with(prefix)) return static_cast<long>(i);
    return -1;
}

inline std::vector<std::string> keys(const Json& obj) {
    std::vector<std::string> out;
    for (const auto& item : obj.items()) out.push_back(item.key());
    return out;
}

// Every entry below `root` with its bytes: a refused build changes none.
inline std::vector<std::pair<std::string, std::string>> tree_of(const fs::path& root) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.emplace_back(fs::relative(e.path(), root).generic_string(),
                         e.is_regular_file() ? test::slurp(e.path()) : "<folder>");
    std::sort(out.begin(), out.end());
    return out;
}

// The message of the error of kind E that a build raises; empty when it
// raises none (a build that returns, or an error of another kind, fails
// the test).
template <class E = InvalidDataError>
std::string failure_of(const fs::path& input, const fs::path& out, const BuildOptions& o) {
    try {
        build_addon(input, out, o);
        ADD_FAILURE() << "no error";
    } catch (const E& e) {
        return e.what();
    }
    return {};
}

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir.path() / "data";
        templates = data / "templates";
        test::put_vanilla_metas(data);
        input = dir.path() / "replace";
        put(input / "w_pi_pistol.ydr", resource(512, 1));
        put(input / "w_pi_pistol.ytd", resource(512, 2));
        put(input / "w_pi_pistol_mag1.ydr", resource(512, 3));
        put(input / "w_at_pi_supp.ydr", resource(512, 4));
        out = dir.path() / "out";
        game = dir.path() / "game";
        put(game / "mods" / "update" / "update.rpf" / "common" / "data" / "dlclist.xml",
            as_bytes(DLCLIST));
    }

    BuildOptions options(std::string name = "Test Gun") {
        BuildOptions o;
        o.templates_dir = templates;
        o.data_dir = data;
        o.name = std::move(name);
        o.log = [this](const std::string& line) { lines.push_back(line); };
        return o;
    }

    fs::path dlclist() const {
        return game / "mods" / "update" / "update.rpf" / "common" / "data" / "dlclist.xml";
    }
    fs::path installed(std::string_view pack) const {
        return game / "mods" / "update" / "x64" / "dlcpacks" / std::string(pack) / "dlc.rpf";
    }

    files::TempDir dir;
    // The program's per-user folder (its lock files) inside the test's own.
    qvk::testing::ScopedEnv appdata{"LOCALAPPDATA", files::path_text(dir.path() / "local")};
    fs::path data, templates, input, out, game;
    Lines lines;
};

}  // namespace qvk::pipeline::testing
