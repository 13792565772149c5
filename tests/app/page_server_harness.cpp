// The page server with the real bridge over a build engine that only
// reports, for the browser test: serves the web folder given as its
// argument, prints one JSON line (start URL, port, an input and an output
// folder) and runs until its standard input ends. Each line "url" it reads
// is answered with a line {"url": a new start URL}, as for a window that
// the program opens again.
//
// The folder dialog answers "/picked/folder" the first time and is
// cancelled every time after. A build named "fail" raises; every other
// build logs three lines and finishes packed. A name beginning "slow"
// logs five more lines, 150 ms apart, before it ends; one ending "ask"
// then asks whether to replace another weapon, unless it may.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/page_server.hpp"
#include "app/shell.hpp"
#include "pack/replacement.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace {

using namespace qvk;
using json::Json;

class ServedWindow final : public shell::Window {
public:
    explicit ServedWindow(page_server::Server& server) : server_(server) {}
    void evaluate_js(const std::string& script) override { server_.deliver(script); }
    std::optional<std::vector<std::string>> choose_folder(const std::string&) override {
        if (picks_++ == 0) return std::vector<std::string>{"/picked/folder"};
        return std::nullopt;
    }

private:
    page_server::Server& server_;
    std::atomic<int> picks_{0};
};

class NoHost final : public shell::Host {
public:
    shell::Window& create_window(const shell::WindowSpec&, shell::Api&) override {
        throw RuntimeError("no window here");
    }
    void start() override {}
    void open_folder(const shell::fs::path&) override {}
};

std::optional<Json> report_only(const shell::fs::path&, const shell::fs::path& out,
                                const pipeline::BuildOptions& o) {
    if (o.name == "fail") throw RuntimeError("the fake build failed");
    o.log("Building \xE2\x80\x9C" + o.name + "\xE2\x80\x9D\xE2\x80\xA6");
    o.log("    \xE2\x9C\x97 a \"quoted\" \\ line");
    if (o.name.starts_with("slow")) {
        for (int i = 1; i <= 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            o.log("step " + std::to_string(i));
        }
    }
    if (o.name.ends_with("ask")) {
        if (!o.replace)
            throw replacement::ReplaceRefused(
                "Quiverkit", replacement::Existing{{"Old", "WEAPON_PISTOL", "w_pi_old"}, out, true},
                {o.name, "WEAPON_PISTOL", "w_pi_new"});
        o.log("replacing " + o.name);
    }
    o.log("done");
    Json r = Json::object();
    r["root"] = files::path_text(out / "pack");
    r["packed"] = true;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: page_server_harness WEB_FOLDER\n");
        return 2;
    }
    try {
        files::TempDir tmp("qvk-harness-");
        const auto input = tmp.path() / "input";
        files::create_folders(input);
        shell::Folders folders{tmp.path(), tmp.path() / "data", tmp.path() / "data" / "templates",
                               argv[1]};
        NoHost host;
        shell::Api api(folders, host, report_only);
        std::mutex out;
        page_server::Server server(folders.web, [&](std::string_view method, const Json& args) {
            {
                // Every call that gets through to the bridge is told, so the
                // test sees that a refused one never did.
                std::lock_guard lock(out);
                Json seen = Json::object();
                seen["call"] = std::string(method);
                std::cout << json::dump_one_line(seen) << std::endl;
            }
            return api.call(method, args);
        });
        ServedWindow window(server);
        api.bind(window);
        server.start();

        Json hello = Json::object();
        hello["url"] = server.start_url();
        hello["port"] = server.port();
        hello["input"] = files::path_text(input);
        hello["output"] = files::path_text(tmp.path() / "out");
        {
            std::lock_guard lock(out);
            std::cout << json::dump_one_line(hello) << std::endl;
        }

        std::string line;
        while (std::getline(std::cin, line)) {
            if (line != "url") continue;
            Json again = Json::object();
            again["url"] = server.start_url();
            std::lock_guard lock(out);
            std::cout << json::dump_one_line(again) << std::endl;
        }
        // Events fail at once on a stopped server, so the worker ends soon.
        server.stop();
        while (!api.idle()) std::this_thread::yield();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "page_server_harness: %s\n", e.what());
        return 1;
    }
}
