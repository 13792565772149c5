#pragma once
// Whole-process costs for the ratios the benchmarks report: this program
// started again for one side only. Where valgrind is at hand the cost is
// the number of instructions the side executes (cachegrind without its
// cache simulation counts the same instructions as callgrind, faster),
// exact and the same from run to run, so one run is enough; elsewhere it
// is the child's user plus system time, the median of several runs.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#if defined(__unix__)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qvk::bench {

// Runs the registered benchmarks with the arguments this program did not
// take for itself; false when one of them is unknown.
inline bool run_benchmarks(std::vector<char*> rest) {
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return false;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return true;
}

#if defined(__unix__)
// Runs `args` (args[0] the program, searched in PATH) with its standard
// output and error going to `log` (or the null device); returns the
// child's user plus system seconds, or none when it could not run or
// failed.
inline std::optional<double> run_child(const std::vector<std::string>& args,
                                       const std::string& log = "/dev/null") {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return std::nullopt;
    int status = 0;
    rusage use{};
    if (wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    const auto secs = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return secs(use.ru_utime) + secs(use.ru_stime);
}

inline bool valgrind_at_hand() {
    static const bool at_hand = run_child({"valgrind", "--version"}).has_value();
    return at_hand;
}

// The instructions this program executes when started with `args`, by
// cachegrind's count; none when it failed.
inline std::optional<double> instructions_of(const std::vector<std::string>& args) {
    char name[] = "/tmp/qvk-bench-valgrind-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return std::nullopt;
    close(fd);
    std::vector<std::string> cmd = {"valgrind", "--tool=cachegrind", "--cache-sim=no",
                                    "--cachegrind-out-file=/dev/null", "/proc/self/exe"};
    // valgrind must start this very program, not itself.
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return std::nullopt;
    self[n] = '\0';
    cmd.back() = self;
    cmd.insert(cmd.end(), args.begin(), args.end());
    const bool ran = run_child(cmd, name).has_value();
    std::optional<double> refs;
    if (FILE* f = std::fopen(name, "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            const std::string l(line);
            const std::size_t at = l.find("I   refs:");
            if (at == std::string::npos) continue;
            std::string digits;
            for (char c : l.substr(at + 9))
                if (c >= '0' && c <= '9') digits += c;
            if (!digits.empty()) refs = std::stod(digits);
        }
        std::fclose(f);
    }
    std::remove(name);
    return ran ? refs : std::nullopt;
}

// The cost of this program started with `args`: instructions when valgrind
// is at hand, else the median CPU seconds of `runs` runs. `unit` names
// which.
inline std::optional<double> cost_of(const std::vector<std::string>& args, int runs,
                                     const char** unit) {
    if (valgrind_at_hand()) {
        *unit = "instructions";
        return instructions_of(args);
    }
    *unit = "cpu seconds";
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return std::nullopt;
    self[n] = '\0';
    std::vector<std::string> cmd = {self};
    cmd.insert(cmd.end(), args.begin(), args.end());
    std::vector<double> times;
    for (int r = 0; r < std::max(1, runs); ++r) {
        const std::optional<double> t = run_child(cmd);
        if (!t) return std::nullopt;
        times.push_back(*t);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}
#endif

}  // namespace qvk::bench
