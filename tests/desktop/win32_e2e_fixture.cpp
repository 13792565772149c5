// The helper of the end-to-end test under wine (win32_e2e_wine.sh), with
// wide arguments so that any folder name arrives whole:
//   make DATA INPUT GAME...     small vanilla metas into DATA, a replace
//                               folder of tiny resources into INPUT, and
//                               each GAME a game folder whose
//                               mods/update/update.rpf is an archive
//   launch LOCALAPPDATA PROGRAM runs PROGRAM with that LOCALAPPDATA and
//                               ends with its exit code
//   check GAME PACK...          every PACK installed in GAME and listed in
//                               update.rpf's dlclist.xml, its archive read
//                               back whole; one line per pack, exit 1 when
//                               anything is wrong

#include <process.h>
#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "archive/rpf.hpp"
#include "common/files.hpp"
#include "common/rsc7.hpp"
#include "common/vanilla_metas.hpp"
#include "util/bytes.hpp"
#include "util/files.hpp"

namespace {

using namespace qvk;
namespace fs = std::filesystem;

Bytes resource(std::uint8_t seed) {
    Bytes body(512);
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<std::uint8_t>((i / 5) * 17 + seed);
    return test::rsc7(0, test::ONE_PAGE, body);
}

constexpr std::string_view DLCLIST =
    "<SMandatoryPacksData>\r\n\t<Paths>\r\n"
    "\t\t<Item>dlcpacks:/mpbeach/</Item>\r\n"
    "\t</Paths>\r\n</SMandatoryPacksData>\r\n";

void make(const std::vector<fs::path>& args) {
    test::put_vanilla_metas(args.at(0));
    const fs::path& input = args.at(1);
    test::put(input / "w_pi_pistol.ydr", resource(1));
    test::put(input / "w_pi_pistol.ytd", resource(2));
    test::put(input / "w_pi_pistol_mag1.ydr", resource(3));
    test::put(input / "w_at_pi_supp.ydr", resource(4));
    for (std::size_t i = 2; i < args.size(); ++i) {
        const files::TempDir tree;
        test::put(tree.path() / "common" / "data" / "dlclist.xml", DLCLIST);
        files::create_folders(args[i] / "mods" / "update");
        rpf::pack_folder_as_rpf(tree.path(), args[i] / "mods" / "update" / "update.rpf");
    }
}

bool check(const std::vector<fs::path>& args) {
    const fs::path& game = args.at(0);
    const std::string list = to_string(rpf::read_rpf_inner_file(
        game / "mods" / "update" / "update.rpf", "common/data/dlclist.xml"));
    bool ok = list.find("dlcpacks:/mpbeach/") != std::string::npos;
    if (!ok) std::printf("dlclist.xml lost its entries:\n%s\n", list.c_str());
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string pack = files::path_text(args[i]);
        const fs::path rpf = game / "mods" / "update" / "x64" / "dlcpacks" / args[i] / "dlc.rpf";
        const bool listed = list.find("dlcpacks:/" + pack + "/") != std::string::npos;
        const std::vector<std::string> problems = rpf::verify_rpf_resources(rpf);
        const bool described =
            to_string(rpf::read_rpf_inner_file(rpf, "setup2.xml")).find("<deviceName>") !=
            std::string::npos;
        std::printf("%s: %s, %zu bytes, %zu problem resources, %s\n", pack.c_str(),
                    listed ? "listed" : "NOT LISTED", files::read_file(rpf).size(), problems.size(),
                    described ? "setup2.xml read" : "NO setup2.xml");
        ok = ok && listed && problems.empty() && described;
    }
    return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    try {
        if (argc < 3) return 2;
        const std::wstring verb = argv[1];
        std::vector<fs::path> args(argv + 2, argv + argc);
        if (verb == L"make") {
            make(args);
            return 0;
        }
        if (verb == L"check") return check(args) ? 0 : 1;
        if (verb == L"launch" && argc == 4) {
            if (::_wputenv_s(L"LOCALAPPDATA", argv[2]) != 0) return 2;
            const wchar_t* child[] = {argv[3], nullptr};
            return static_cast<int>(::_wspawnv(_P_WAIT, argv[3], child));
        }
        return 2;
    } catch (const std::exception& e) {
        std::printf("error: %s\n", e.what());
        return 1;
    }
}
