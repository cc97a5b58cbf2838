// What computing a component costs: wall time, the CPU time of every thread
// that worked for it, and the heap memory it allocated and still held when
// it finished.
//
// A computation runs under a CostMeter. The thread that computes it and the
// task threads it starts (RunTasks) each join the meter with a CostScope for
// as long as they work for it; what they spend meanwhile is added to it.
// Scopes nest (a computation that runs a whole analysis of a sub-file): the
// outer meter then includes the inner one's cost.
//
// Heap bytes are those of C++ allocations (operator new and delete, which
// the engine replaces for the whole program to count them): memory that C
// libraries take with malloc (the interpreter, the decoders' own buffers) is
// not counted. Builds whose allocator belongs to a sanitizer count nothing.
#pragma once

#include "engine/core/tag.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zefra {

struct ComponentCost {
    Tag tag = 0;                // 0: the whole run
    std::uint64_t wallNs = 0;   // from the start of the computation to its end
    std::uint64_t cpuNs = 0;    // summed over the threads that worked for it
    // Bytes allocated and not freed by its threads while it ran; may be
    // negative when it freed more than it allocated. -1 when not counted.
    std::int64_t heapBytes = -1;
};

// Whether this build counts heap bytes.
bool CountsHeapBytes();
// CPU time of the calling thread, in nanoseconds.
std::uint64_t ThreadCpuNs();
// CPU time of the whole process, in nanoseconds.
std::uint64_t ProcessCpuNs();
// The largest resident memory of the process so far, in bytes.
std::uint64_t PeakResidentBytes();

class CostMeter {
public:
    CostMeter() : m_start(std::chrono::steady_clock::now()) {}
    CostMeter(const CostMeter&) = delete;
    CostMeter& operator=(const CostMeter&) = delete;

    // The cost so far: wall time since construction, and what the scopes that
    // have ended added. Call it after the scopes of the work have ended.
    ComponentCost Read(Tag tag) const;
    // The meter the calling thread works for, or null.
    static CostMeter* Current();

private:
    friend class CostScope;
    std::chrono::steady_clock::time_point m_start;
    std::atomic<std::uint64_t> m_cpuNs{0};
    std::atomic<std::int64_t> m_heapBytes{0};
};

// The calling thread works for `meter` (null: for none) until the scope ends.
class CostScope {
public:
    explicit CostScope(CostMeter* meter);
    ~CostScope();
    CostScope(const CostScope&) = delete;
    CostScope& operator=(const CostScope&) = delete;

private:
    CostMeter* m_meter;
    CostMeter* m_previous;
    std::uint64_t m_cpuStart = 0;
    std::int64_t m_heapStart = 0;
};

} // namespace zefra
