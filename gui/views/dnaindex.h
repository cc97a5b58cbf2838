// The DNA index: the address of every instruction of the functions' sound
// basic blocks, in the order the DNA view draws them (functions by start,
// blocks by address, instructions by address), and where each function's
// instructions begin in that list. Built off the GUI thread from immutable
// engine components; a build can be cancelled.
#pragma once

#include "gui/toolkit/latestreply.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zefra {
class Assembly;
class CFG;
class Functions;
class InstructionList;
} // namespace zefra

/// The addresses of the indexed instructions, in the order they are drawn,
/// read like a vector of addresses. Most of a function's instructions
/// follow each other in the analysis's instruction list: they are kept as
/// runs of that list (8 bytes a run, where millions of instructions would
/// take 8 bytes each), and the list is kept alive with them.
class DnaInstructions
{
public:
    DnaInstructions() = default;
    explicit DnaInstructions(std::shared_ptr<const zefra::InstructionList> list);

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    /// The address of entry i (i < size()).
    std::uint64_t operator[](std::size_t i) const;
    /// The first entry starting at or after `address`, for entries in
    /// ascending order (size() when none).
    std::size_t LowerBound(std::uint64_t address) const;
    /// Appends element `at` of the list.
    void Append(std::size_t at);
    /// The memory the entries take (the list is the analysis's own).
    std::size_t GetHeldBytes() const { return m_runs.capacity() * sizeof(Run); }

private:
    struct Run
    {
        std::uint32_t position; ///< of its first entry here
        std::uint32_t first;    ///< its first element's index in the list
    };
    std::shared_ptr<const zefra::InstructionList> m_list;
    std::vector<Run> m_runs;
    std::size_t m_size = 0;
};

struct DnaIndex
{
    DnaInstructions instructions;
    /// Function start → position of its first instruction (the list's
    /// length when the function was reached: a function without sound
    /// blocks maps to the next function's first instruction).
    std::map<std::uint64_t, std::uint32_t> functionMap;
    std::uint64_t first = ~std::uint64_t{0}; ///< first indexed instruction; all ones: none
    std::uint64_t end = 0;                   ///< end of the last indexed instruction; 0: none
    std::uint64_t count = 0;

    /// Something to show: at least one instruction.
    bool IsInstalled() const { return first < end; }
};

/// Walks every function's blocks. Returns null when `cancel` was set during
/// the walk (a newer build or the view's end wants none).
std::unique_ptr<DnaIndex> BuildDnaIndex(const zefra::Functions& functions, const zefra::CFG& cfg,
                                        const zefra::Assembly& assembly, const std::atomic<bool>& cancel);

/// The builds of one view's index. Each build gets a number and a cancel
/// flag; a newer build, or the end of this object, cancels the one before.
/// Only the newest build's result is handed to `install`, on the GUI thread
/// (queued to `target`), and only while this object lives; any other result
/// is freed unseen. Nothing here waits for a worker.
class DnaIndexBuilds
{
public:
    using Result = std::shared_ptr<DnaIndex>;
    using Install = std::function<void(Result index)>;
    using Work = std::function<std::unique_ptr<DnaIndex>(const std::atomic<bool>& cancel)>;
    /// Runs its argument on a new thread; throws when it cannot.
    using Starter = std::function<void(std::function<void()>)>;

    DnaIndexBuilds(wxEvtHandler* target, Install install);
    ~DnaIndexBuilds();
    DnaIndexBuilds(const DnaIndexBuilds&) = delete;
    DnaIndexBuilds& operator=(const DnaIndexBuilds&) = delete;

    /// Cancels the running build and starts `work` through `start`. When the
    /// thread cannot be started, returns false with the reason in `error`
    /// (the cancelled build stays cancelled).
    bool Begin(Work work, const Starter& start, std::string& error);
    /// Cancels the running build, if any.
    void Cancel();
    /// The number of the newest build (0: none yet).
    std::uint64_t GetGeneration() const { return m_replies.GetLatest(); }
    /// Builds whose workers have not ended yet.
    int GetRunning() const;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    std::shared_ptr<std::atomic<bool>> m_cancel;
    Install m_install;
    LatestReplies m_replies;
};
