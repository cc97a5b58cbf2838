// Work a computation shares out over threads of its own (strings, entropy
// and digests, control flow).
#pragma once

#include <functional>
#include <vector>

namespace zefra {

class Analysis;

// Threads a computation may use for its own work: "num_threads", 0 meaning
// one per core.
int ThreadBudget(const Analysis& analysis);
// Runs the tasks on up to `threads` threads (the caller's included) and
// returns when all are done. A task must not throw.
void RunTasks(std::vector<std::function<void()>> tasks, int threads);

} // namespace zefra
