#pragma once
// The gate of the steps that change a game's files.

#include <filesystem>

namespace qvk::installer {

namespace fs = std::filesystem;

// Every step that changes a game's files runs while one of these lives, so
// that a program about to end can wait for the step instead of cutting it
// off.
class GameFilesStep {
public:
    // Raises RuntimeError once hold_game_file_steps has run.
    GameFilesStep();
    ~GameFilesStep();
    GameFilesStep(const GameFilesStep&) = delete;
    GameFilesStep& operator=(const GameFilesStep&) = delete;
};

// True while a step is changing a game's files.
bool game_files_step_running() noexcept;

// Waits for the running step to end and turns away every later one, for the
// rest of the process: what a closing program calls last. An install cut
// off between its steps is finished or undone by the next install of the
// same pack.
void hold_game_file_steps();

namespace detail {

// Lets steps start again after hold_game_file_steps; for tests, which run
// many closings in one process.
void reopen_game_file_steps();

}  // namespace detail

}  // namespace qvk::installer
