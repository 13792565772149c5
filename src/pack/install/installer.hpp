#pragma once
// The install into a game folder: its list edit, its copy transaction, its
// checks, the gate of its steps and its locks.

#include "pack/install/clash_checks.hpp"
#include "pack/install/copy_transaction.hpp"
#include "pack/install/game_files_gate.hpp"
#include "pack/install/game_lock.hpp"
#include "pack/install/list_edit.hpp"
