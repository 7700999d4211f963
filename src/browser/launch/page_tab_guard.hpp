// The page-tab guard: one small process per DevTools port that keeps the
// agent's visible browser from stealing the focus when it opens a page tab.
// This side starts it (once per port, judged by its lock file), gives it up
// to 3 s to say "ready", and reaps it when it ends. The guard's own work
// needs macOS's application activation, so elsewhere the served function
// returns at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/poison.hpp"
#include "common/result.hpp"

namespace agent {

struct GuardSpawn {
  std::string python;      // interpreter that runs the guard; empty: no guard
  std::string pythonpath;  // folder holding the host package, first on PYTHONPATH
};

// The pair the spawner was last given, kept so that a relaunch of the
// browser can start the guard again the same way.
extern Poisonable<std::optional<GuardSpawn>> GUARD_SPAWN;

// HOME/Library/Caches/Vornesk/page_tab_guard-{port}.lock; the folder is
// created when missing (errors ignored).
std::string guard_lock_path(uint16_t port);

// The guard child's command line.
std::vector<std::string> guard_child_argv(const std::string& python, uint16_t port);

// The child's PYTHONPATH: the folder, then the inherited entries, without
// empty entries (an empty entry would put the working folder on the path).
// None when nothing is left.
std::optional<std::string> guard_child_pythonpath(const std::string& folder,
                                                  const char* inherited);

// Stores the pair; starts a guard unless python is empty or another guard
// holds the port's lock; waits up to 3 s for its first output line. Every
// failure is silent except a helper thread that cannot be started.
Result<void> spawn_page_tab_guard(uint16_t port, const std::string& python,
                                  const std::string& pythonpath);

// Body of the guard process (runs in a fresh interpreter).
void page_tab_guard_serve(uint16_t port);

}  // namespace agent
