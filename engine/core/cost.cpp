/*
 * Measures the time and heap bytes spent on a piece of work, and replaces the program's operator
 * new and delete to get the heap figure. A CostScope notes the thread's CPU clock and byte counter
 * when it opens and adds the differences to its meter when it closes; the allocator moves that
 * counter while the thread has a meter. Scopes must close on the thread that opened them, the
 * innermost first.
 */
#include "engine/core/cost.h"

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <cstddef>
#include <cstdlib>
#include <new>

// A sanitizer's allocator keeps its own books (and checks that new and
// delete match): it is left alone, and no heap byte is counted.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEFRA_COUNT_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ZEFRA_COUNT_HEAP 0
#endif
#endif
#ifndef ZEFRA_COUNT_HEAP
#define ZEFRA_COUNT_HEAP 1
#endif

namespace zefra {

namespace {

// The meter the thread works for, and the heap bytes it allocated minus
// those it freed while it worked for one. Plain thread-local words: the
// allocator reads them on every call, before anything is constructed.
thread_local CostMeter* t_meter = nullptr;
// Runs on across scopes and is not reset: a scope takes a difference, so an inner scope's bytes
// also land in the outer one.
thread_local std::int64_t t_heapBytes = 0;

// A clock that cannot be read gives 0. Seconds and nanoseconds join into one count: 2 s and 5 ns
// give 2000000005.
std::uint64_t ClockNs(clockid_t clock)
{
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0)
        return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

} // namespace

bool CountsHeapBytes()
{
    return ZEFRA_COUNT_HEAP != 0;
}

std::uint64_t ThreadCpuNs()
{
    return ClockNs(CLOCK_THREAD_CPUTIME_ID);
}

std::uint64_t ProcessCpuNs()
{
    return ClockNs(CLOCK_PROCESS_CPUTIME_ID);
}

std::uint64_t PeakResidentBytes()
{
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024u; // kilobytes on Linux
}

ComponentCost CostMeter::Read(Tag tag) const
{
    ComponentCost cost;
    cost.tag = tag;
    cost.wallNs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - m_start).count());
    // Relaxed loads do not wait for other threads: the caller must already have joined the
    // workers, or their last additions may be missing.
    cost.cpuNs = m_cpuNs.load(std::memory_order_relaxed);
    cost.heapBytes = CountsHeapBytes() ? m_heapBytes.load(std::memory_order_relaxed) : -1;
    return cost;
}

CostMeter* CostMeter::Current()
{
    return t_meter;
}

CostScope::CostScope(CostMeter* meter) : m_meter(meter), m_previous(t_meter)
{
    if (!m_meter)
        return;
    m_cpuStart = ThreadCpuNs();
    m_heapStart = t_heapBytes;
    t_meter = m_meter;
}

CostScope::~CostScope()
{
    if (!m_meter)
        return;
    const std::uint64_t cpu = ThreadCpuNs();
    // An end reading of 0, from a clock that failed, would wrap the unsigned difference; it adds
    // nothing instead.
    m_meter->m_cpuNs.fetch_add(cpu > m_cpuStart ? cpu - m_cpuStart : 0, std::memory_order_relaxed);
    // Can be negative: allocating 200 bytes and freeing 500 in the scope adds -300.
    m_meter->m_heapBytes.fetch_add(t_heapBytes - m_heapStart, std::memory_order_relaxed);
    t_meter = m_previous;
}

} // namespace zefra

#if ZEFRA_COUNT_HEAP

// The program's operator new and delete: the C library's allocator, with the
// usable size of each block counted for the thread's meter.
namespace {

void* Allocate(std::size_t size, std::size_t alignment, bool nothrow)
{
    // malloc may answer null for 0 bytes, which the loop below would take for a lack of memory.
    if (size == 0)
        size = 1;
    for (;;) {
        void* p = nullptr;
        // malloc already aligns for max_align_t, so posix_memalign serves only larger alignments.
        // Blocks of both kinds go back through free, which lets every operator delete share
        // Release.
        if (alignment <= alignof(std::max_align_t)) {
            p = std::malloc(size);
        } else if (posix_memalign(&p, alignment, size) != 0) {
            p = nullptr;
        }
        if (p) {
            // The usable size can exceed the size asked for, but Release can ask for it again from
            // the pointer alone.
            if (zefra::t_meter)
                zefra::t_heapBytes += static_cast<std::int64_t>(malloc_usable_size(p));
            return p;
        }
        // The handler may free some memory, so the loop tries again after each call, until an
        // allocation succeeds, no handler is installed or the handler throws.
        std::new_handler handler = std::get_new_handler();
        if (!handler) {
            if (nothrow)
                return nullptr;
            throw std::bad_alloc();
        }
        if (nothrow) {
            // The nothrow operators are noexcept: an exception leaving them would end the program,
            // so it becomes null here.
            try {
                handler();
            } catch (...) {
                return nullptr;
            }
        } else {
            handler();
        }
    }
}

void Release(void* p) noexcept
{
    if (!p)
        return;
    // The size must be read before the free. A block allocated before the scope opened is
    // subtracted too.
    if (zefra::t_meter)
        zefra::t_heapBytes -= static_cast<std::int64_t>(malloc_usable_size(p));
    std::free(p);
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

} // namespace

void* operator new(std::size_t size) { return Allocate(size, kPlain, false); }
void* operator new[](std::size_t size) { return Allocate(size, kPlain, false); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, kPlain, true); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, kPlain, true); }
void* operator new(std::size_t size, std::align_val_t a) { return Allocate(size, static_cast<std::size_t>(a), false); }
void* operator new[](std::size_t size, std::align_val_t a) { return Allocate(size, static_cast<std::size_t>(a), false); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return Allocate(size, static_cast<std::size_t>(a), true);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return Allocate(size, static_cast<std::size_t>(a), true);
}

void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }

#endif
