// Internal helpers of the data analyses (strings, entropy and digests,
// carving, archives, anomalies). Not for the front end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zefra {

class Analysis;
class File;

// Registers 'STR', 'ETPY', 'SUBF', 'ANOM' and the archive file systems
// (called once from RegisterBuiltinComputations).
void RegisterDataComputations();

// Threads a computation may use for its own work: "num_threads", 0 meaning
// one per core.
int ThreadBudget(const Analysis& analysis);
// Runs the tasks on up to `threads` threads (the caller's included) and
// returns when all are done. A task must not throw.
void RunTasks(std::vector<std::function<void()>> tasks, int threads);

} // namespace zefra
