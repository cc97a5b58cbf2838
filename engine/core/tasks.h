// Work a computation shares out over threads of its own (strings, entropy
// and digests, control flow).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace zefra {

class Analysis;

// The processors this process may run on: those of its affinity mask (a
// program started under taskset, or in a container limited to some of the
// machine's processors, gets only those), else every one online; at least 1.
unsigned CoresAvailable();
// Threads a computation may use for its own work: "num_threads", 0 meaning
// one per core available (CoresAvailable).
int ThreadBudget(const Analysis& analysis);
// Advises the system to back the pages of a large array with huge pages,
// so that filling it for the first time takes a few hundred page faults
// instead of one per 4 KiB. Only advice: small pages serve as well.
void AdviseHugePages(const void* data, std::size_t bytes);
// Advises huge pages for a fresh array of `bytes` bytes (memory no object
// lives in yet, such as a vector's reserved capacity) and touches its pages
// from up to `threads` threads: the system's first-touch cost of a large
// array, which one thread filling it would pay alone, is shared out.
void PrepareLargeArray(void* data, std::size_t bytes, int threads);
// Runs the tasks on up to `threads` threads (the caller's included) and
// returns when all are done. A task that throws (std::bad_alloc, say) stops
// the tasks not yet started; once the running ones are done, its exception
// is thrown again on the calling thread, so that it fails the computation
// that shared the work out rather than the program.
void RunTasks(std::vector<std::function<void()>> tasks, int threads);
// Calls work(first, last) for consecutive ranges of [0, count), `per` items
// each, on up to `threads` threads. An exception of work is thrown again as
// RunTasks does.
void ForRanges(std::size_t count, std::size_t per, int threads,
               const std::function<void(std::size_t first, std::size_t last)>& work);
// Makes room in the vector for n elements in all, and makes the memory past
// its elements ready on up to `threads` threads (see PrepareLargeArray).
template <class V>
void ReserveLarge(V& v, std::size_t n, int threads)
{
    v.reserve(n);
    if (n > v.size())
        PrepareLargeArray(v.data() + v.size(), (n - v.size()) * sizeof(*v.data()), threads);
}
// A vector of n value-initialised elements whose memory was made ready on
// up to `threads` threads first (see PrepareLargeArray).
template <class T>
std::vector<T> FreshVector(std::size_t n, int threads)
{
    std::vector<T> v;
    ReserveLarge(v, n, threads);
    v.resize(n);
    return v;
}

// Something that reads a run of bytes once, front to back: `feed` gets the
// bytes block by block, in order. `weight` is its cost per byte relative to
// the others, to share the consumers out over threads.
struct BlockConsumer {
    std::function<void(const std::uint8_t* bytes, std::size_t size)> feed;
    unsigned weight = 1;
};

// Feeds the bytes to every consumer in blocks of `blockSize` bytes. On one
// thread each block goes to every consumer in turn; on several, the
// consumers are shared out over up to `threads` threads (the heaviest
// first, each to the thread with the least work) which walk the blocks
// together, none more than a few blocks ahead of the slowest, so that each
// block is read from memory (or from the disk, for a mapped file) once while
// all the consumers use it. A consumer that throws stops them all; its
// exception is thrown again on the calling thread once they have stopped.
void FeedInBlocks(const std::uint8_t* data, std::size_t size, std::size_t blockSize,
                  std::vector<BlockConsumer> consumers, int threads);

} // namespace zefra
