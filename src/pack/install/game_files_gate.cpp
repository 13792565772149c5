// The gate of the steps that change a game's files, which a closing
// program shuts once the running step has ended.

#include "pack/install/game_files_gate.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "util/error.hpp"

namespace qvk::installer {

namespace {

// The gate of the steps that change game files.
struct StepGate {
    std::mutex m;
    std::condition_variable idle;
    std::atomic<int> running{0};
    bool held = false;
};

StepGate& step_gate() {
    static StepGate gate;
    return gate;
}

}  // namespace

GameFilesStep::GameFilesStep() {
    StepGate& g = step_gate();
    std::lock_guard lock(g.m);
    if (g.held)
        throw RuntimeError(
            "The program is closing: the installation stops here and is completed by the next "
            "install of this pack.");
    g.running.fetch_add(1);
}

GameFilesStep::~GameFilesStep() {
    StepGate& g = step_gate();
    {
        std::lock_guard lock(g.m);
        g.running.fetch_sub(1);
    }
    g.idle.notify_all();
}

bool game_files_step_running() noexcept { return step_gate().running.load() > 0; }

void hold_game_file_steps() {
    StepGate& g = step_gate();
    std::unique_lock lock(g.m);
    g.held = true;
    g.idle.wait(lock, [&] { return g.running.load() == 0; });
}

namespace detail {

void reopen_game_file_steps() {
    std::lock_guard lock(step_gate().m);
    step_gate().held = false;
}

}  // namespace detail

}  // namespace qvk::installer
