/*
 * Keeps a linear history of edits to an Analysis, each edit being an operation object that can
 * apply and revert itself. The manager runs an operation first and records it only on success;
 * m_applied splits the list into steps to undo (before it) and steps to redo (from it on).
 * Operations run while a group is open collect apart and become one step when the outermost guard
 * closes. Byte operations write into the file or replace it, while annotation operations edit a
 * copy of a component and publish it. Undo relies on what the last Do saw, so steps must be undone
 * in reverse order.
 */
#include "engine/core/undo.h"

#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/text.h"
#include "engine/core/writeruns.h"

#include <algorithm>
#include <limits>
#include <new>

namespace zefra {

namespace {

// ---- helpers for the user annotations -----------------------------------------

// An unpublished copy of the analysis' component of T's tag (empty when the
// analysis has none yet).
template <class T>
std::shared_ptr<T> EditableCopy(Analysis& analysis)
{
    // The cast gives null when there is no component of this tag, and the copy then starts empty.
    // Callers change the copy and hand it to PublishUserEdit; the published component is not
    // edited in place, which is what lets UserHighlightOperation keep the old one as its undo
    // state.
    auto current = std::dynamic_pointer_cast<T>(analysis.GetAnnotation(T::tag));
    auto next = MakeComponent<T>(analysis);
    if (current)
        next->CopyElements(*current);
    return next;
}

// The element is copied out, so it outlives the component it came from. Operations store the
// result as m_old, and RestoreElement reads nullopt as "there was nothing here, remove".
template <class T>
std::optional<typename T::Map::mapped_type> ElementAt(Analysis& analysis, Address address)
{
    auto current = std::dynamic_pointer_cast<T>(analysis.GetAnnotation(T::tag));
    if (current)
        if (const auto* e = current->FindAt(address))
            return *e;
    return std::nullopt;
}

// Publishes an edited user component. What is computed from it is computed
// again at the next run; the project now differs from its file.
void PublishUserEdit(Analysis& analysis, std::shared_ptr<Annotation> component)
{
    // The tag is read first because the next line moves the pointer away and leaves `component`
    // null.
    const Tag tag = component->GetTag();
    analysis.Annotate(std::move(component), false);
    analysis.Invalidate(tag);
    analysis.SetProjectDirty(true);
}

// Puts back the element that was at `address` before an edit (or none).
template <class T, class E>
void RestoreElement(Analysis& analysis, Address address, const std::optional<E>& old)
{
    // Starts from the component as it is now and changes one address, so elements elsewhere stay
    // untouched.
    auto next = EditableCopy<T>(analysis);
    if (old)
        next->SetElement(address, *old);
    else
        next->RemoveElement(address);
    PublishUserEdit(analysis, std::move(next));
}

// ---- helpers for the bytes ------------------------------------------------------

Address OffsetToAddress(Analysis& analysis, std::uint64_t offset)
{
    auto mapping = analysis.GetMapping();
    // Without a mapping the operation still runs; it just has no address to show as its place.
    return mapping ? mapping->Off2Ea(offset) : kNoAddress;
}

// A number with its unit, plural unless it is exactly 1: "1 byte", "0 bytes", "2 bytes".
std::wstring Count(std::uint64_t n, const wchar_t* unit)
{
    return std::to_wstring(n) + L" " + unit + (n == 1 ? L"" : L"s");
}

// Rotates the bytes [lo, hi) of the file left by k.
bool RotateFileSpan(Analysis& analysis, std::uint64_t lo, std::uint64_t hi, std::uint64_t k)
{
    auto file = analysis.GetFile();
    // hi < lo is tested before hi - lo is used, since the unsigned difference would wrap. k may
    // equal the span length, which rotates nothing.
    if (!file || hi < lo || hi - lo > std::numeric_limits<std::size_t>::max() || k > hi - lo)
        return false;
    const std::size_t n = static_cast<std::size_t>(hi - lo);
    const std::uint8_t* p = file->Read(lo, n);
    if (!p)
        return false;
    try {
        // The rotation happens in a copy, so the file receives one write of the finished span.
        // With k = 2 the bytes A B C D E become C D E A B.
        std::vector<std::uint8_t> span(p, p + n);
        std::rotate(span.begin(), span.begin() + static_cast<std::ptrdiff_t>(k), span.end());
        if (!file->writer(lo, span.data(), span.size()))
            return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    analysis.Invalidate();
    return true;
}

// Gives the analysis a new in-memory file made of the current bytes with
// `removeCount` bytes at `offset` replaced by `insert`. The new file keeps
// the path and name, so saving writes to the same place.
bool ReplaceFileBytes(Analysis& analysis, std::uint64_t offset, std::uint64_t removeCount,
                      const std::vector<std::uint8_t>* insert, std::uint64_t zeroCount)
{
    auto file = analysis.GetFile();
    if (!file)
        return false;
    const std::uint64_t size = file->GetSize();
    // Testing the offset first keeps size - offset from wrapping. In a 10-byte file, offset 8
    // allows removing up to 2 bytes, and offset 10 is accepted for appending.
    if (offset > size || removeCount > size - offset)
        return false;
    // `insert` decides when it is given and zeroCount is then ignored; with a null `insert` the
    // gap is filled with zeroCount zero bytes.
    const std::uint64_t added = insert ? insert->size() : zeroCount;
    const std::uint64_t kept = size - removeCount;
    // Written as a subtraction because kept + added could itself overflow. It guards the reserve
    // below.
    if (added > std::numeric_limits<std::size_t>::max() - kept)
        return false;
    const std::uint8_t* p = file->Read(0, size);
    if (!p)
        return false;
    try {
        std::vector<std::uint8_t> bytes;
        bytes.reserve(static_cast<std::size_t>(kept + added));
        // The new content is head, added bytes, tail. For 10 bytes with offset 4, 3 removed and 2
        // added: 4 + 2 + 3 = 9 bytes, the tail starting at old offset 7.
        bytes.insert(bytes.end(), p, p + offset);
        if (insert)
            bytes.insert(bytes.end(), insert->begin(), insert->end());
        else
            bytes.resize(bytes.size() + static_cast<std::size_t>(zeroCount), 0);
        bytes.insert(bytes.end(), p + offset + removeCount, p + size);
        auto next = std::make_shared<FileBuffer>(std::move(bytes), file->GetName(), file->GetPath());
        next->SetDirty(true);
        analysis.SetFile(std::move(next)); // invalidates every component
    } catch (const std::bad_alloc&) {
        // The new buffer is allocated before SetFile is called, so running out of memory there
        // leaves the analysis with its old file.
        return false;
    }
    return true;
}

} // namespace

// ---- manager ------------------------------------------------------------------

UndoRedoManager::GroupGuard::~GroupGuard()
{
    // A guard with a null manager closes nothing. CloseGroup takes m_mutex, so a guard must not be
    // destroyed by a thread that already holds it.
    if (m_manager)
        m_manager->CloseGroup();
}

// The operation runs with m_mutex held, and std::mutex is not recursive, so an operation must not
// call back into the manager from its Do or Undo.
bool UndoRedoManager::Do(std::shared_ptr<UndoableOperation> operation)
{
    if (!operation)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Make room first, so that an applied edit is never left unrecorded.
    if (m_groupDepth > 0)
        m_group.reserve(m_group.size() + 1);
    else
        m_operations.reserve(m_applied + 1);
    // A refused edit returns before the history changes, so the steps that could be redone are
    // still there.
    if (!operation->Do(m_analysis))
        return false;
    // Inside a group neither m_applied nor the redo steps change yet; CloseGroup does that once
    // for the whole group.
    if (m_groupDepth > 0) {
        m_group.push_back(std::move(operation));
        return true;
    }
    // Saved at 3 and undone to 1, a new edit discards the old steps 2 and 3, so the save point is
    // lost. Saved at 1, it stays reachable with one undo.
    if (m_savePoint > static_cast<long long>(m_applied))
        m_savePoint = -1; // the saved state could only be reached by redoing
    // Drops the undone steps, since the new edit starts another future. The capacity reserved
    // above means the push_back cannot need memory after the edit is already applied.
    m_operations.resize(m_applied);
    m_operations.push_back(std::move(operation));
    ++m_applied;
    return true;
}

// Opens a group, or nests in one already open; the caller must keep the returned guard alive for
// as long as edits belong to the group. Undo and Redo refuse to run meanwhile.
UndoRedoManager::GroupGuard UndoRedoManager::Group()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_groupDepth;
    return GroupGuard(this);
}

void UndoRedoManager::CloseGroup()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The middle test also does the decrement: depth 2 becomes 1 and returns, depth 1 becomes 0
    // and goes on. A group in which no edit succeeded adds no step, and so leaves the redo steps
    // alone.
    if (m_groupDepth == 0 || --m_groupDepth > 0 || m_group.empty())
        return;
    std::vector<std::shared_ptr<UndoableOperation>> group;
    // Empties m_group before anything below can throw, so the next group does not inherit these
    // edits.
    group.swap(m_group);
    try {
        // A lone operation is recorded as itself and keeps its own description; only two or more
        // are wrapped.
        std::shared_ptr<UndoableOperation> step =
            group.size() == 1 ? group.front() : std::make_shared<OperationGroup>(std::move(group));
        // The same cut of the redo steps and save point as in Do, put off until now because Do
        // skipped it inside the group.
        if (m_savePoint > static_cast<long long>(m_applied))
            m_savePoint = -1;
        m_operations.resize(m_applied);
        m_operations.push_back(std::move(step));
        ++m_applied;
    } catch (const std::bad_alloc&) {
        // Closing runs in destructors; the edits stay, only their step is lost.
    }
}

// Expects the caller to hold m_mutex. The split from Undo lets UndoAll and RestoreSavePoint take
// many steps under one lock, which a second lock of the same mutex would not allow.
bool UndoRedoManager::UndoLocked()
{
    if (m_groupDepth > 0 || m_applied == 0)
        return false;
    // m_applied moves only after success, so a step that fails to undo still counts as applied.
    if (!m_operations[m_applied - 1]->Undo(m_analysis))
        return false;
    --m_applied;
    return true;
}

// Expects m_mutex held, like UndoLocked. The step at index m_applied is the first undone one; its
// Do runs again in full and captures its old state afresh.
bool UndoRedoManager::RedoLocked()
{
    if (m_groupDepth > 0 || m_applied >= m_operations.size())
        return false;
    if (!m_operations[m_applied]->Do(m_analysis))
        return false;
    ++m_applied;
    return true;
}

bool UndoRedoManager::Undo()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return UndoLocked();
}

bool UndoRedoManager::Redo()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return RedoLocked();
}

// Undoes until nothing is applied and stops at the first step that fails; the steps undone before
// it stay undone and can be redone. True when there was nothing to undo.
bool UndoRedoManager::UndoAll()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Tested here as well as in UndoLocked, because with m_applied at 0 the loop would not run and
    // an open group would be answered with true.
    if (m_groupDepth > 0)
        return false;
    while (m_applied > 0)
        if (!UndoLocked())
            return false;
    return true;
}

// The save point is a count of applied steps, not a reference to a step; -1 stands for a state the
// history cannot reach.
void UndoRedoManager::SetSavePoint()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_savePoint = static_cast<long long>(m_applied);
}

// Walks the history to the saved count in whichever direction is needed: with a save point of 3,
// five applied steps mean two undos and one applied step means two redos. A failing step ends the
// walk where it is.
bool UndoRedoManager::RestoreSavePoint()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_savePoint < 0 || m_groupDepth > 0)
        return false;
    const auto target = static_cast<std::size_t>(m_savePoint);
    while (m_applied > target)
        if (!UndoLocked())
            return false;
    while (m_applied < target)
        if (!RedoLocked())
            return false;
    return true;
}

// The step Undo would take next, or null when none is applied.
std::shared_ptr<UndoableOperation> UndoRedoManager::GetUndoeableOperation() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_applied > 0 ? m_operations[m_applied - 1] : nullptr;
}

// The step Redo would apply next, or null when nothing has been undone.
std::shared_ptr<UndoableOperation> UndoRedoManager::GetRedoeableOperation() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_applied < m_operations.size() ? m_operations[m_applied] : nullptr;
}

// A copy of the list, undone steps included; the first GetAppliedCount() entries are the applied
// ones. The operations themselves are shared with the history.
std::vector<std::shared_ptr<UndoableOperation>> UndoRedoManager::GetOperations() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_operations;
}

std::size_t UndoRedoManager::GetAppliedCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_applied;
}

// Forgets the steps without reverting their edits. RestoreSavePoint then fails until SetSavePoint
// is called again.
void UndoRedoManager::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_operations.clear();
    m_applied = 0;
    m_savePoint = -1;
}

// ---- groups -------------------------------------------------------------------

OperationGroup::OperationGroup(std::vector<std::shared_ptr<UndoableOperation>> operations)
    : m_operations(std::move(operations))
{
    // The place of the group covers the places of its members.
    Address lo = kNoAddress;
    // Byte operations get their place during Do, so a group has to be built after its members ran,
    // as CloseGroup does. Members covering 0x10 to 0x14 and 0x20 to 0x21 (ends excluded) give
    // start 0x10 and size 0x11. If no member has a place, lo stays kNoAddress and none is set.
    Address hi = 0;
    for (const auto& op : m_operations) {
        if (op->GetStart() == kNoAddress)
            continue;
        lo = std::min(lo, op->GetStart());
        hi = std::max(hi, op->GetEnd());
    }
    if (lo != kNoAddress)
        SetPlace(lo, hi - lo);
}

bool OperationGroup::Do(Analysis& analysis)
{
    for (std::size_t i = 0; i < m_operations.size(); ++i) {
        // When member 2 fails, the loop below undoes 1 and then 0; the failed member is skipped
        // because i is decremented before it is used.
        if (!m_operations[i]->Do(analysis)) {
            // All or nothing: take back what this attempt applied.
            while (i-- > 0)
                m_operations[i]->Undo(analysis);
            return false;
        }
    }
    return true;
}

// Goes backwards because a later member may depend on what earlier ones did, such as offsets
// shifted by an insert.
bool OperationGroup::Undo(Analysis& analysis)
{
    for (std::size_t i = m_operations.size(); i-- > 0;) {
        if (!m_operations[i]->Undo(analysis)) {
            // Members after i were already undone, so they are applied again in their original
            // order to bring the group back to its applied state.
            for (std::size_t j = i + 1; j < m_operations.size(); ++j)
                m_operations[j]->Do(analysis);
            return false;
        }
    }
    return true;
}

std::wstring OperationGroup::GetDescription() const
{
    if (m_operations.empty())
        return L"Nothing";
    // Only the first member is named: three edits read like "Write 4 bytes (and 2 other edits)".
    return m_operations.front()->GetDescription() + L" (and " + Count(m_operations.size() - 1, L"other edit") + L")";
}

bool OperationGroup::ChangesFile() const
{
    return std::any_of(m_operations.begin(), m_operations.end(), [](const auto& op) { return op->ChangesFile(); });
}

// ---- bytes ----------------------------------------------------------------------

FileWriteOperation::FileWriteOperation(std::uint64_t offset, std::vector<std::uint8_t>&& bytes, std::uint8_t keep)
    : m_offset(offset), m_bytes(std::move(bytes)), m_keep(keep)
{
}

bool FileWriteOperation::Do(Analysis& analysis)
{
    auto file = analysis.GetFile();
    if (!file || m_bytes.empty())
        return false;
    // Reads the whole target range before anything is written; a null answer refuses the edit with
    // the file unchanged.
    const std::uint8_t* p = file->Read(m_offset, m_bytes.size());
    if (!p)
        return false;
    try {
        // The old bytes must be copied before the write replaces them. They serve both Undo and
        // the merge below.
        m_old.assign(p, p + m_bytes.size());
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::vector<std::uint8_t> merged;
    if (m_keep != 0) {
        try {
            merged.resize(m_bytes.size());
        } catch (const std::bad_alloc&) {
            return false;
        }
        // Bits set in m_keep come from the file and the others from the new byte. With keep 0xF0,
        // old 0xAB and new 0x12: 0x02 | 0xA0 = 0xA2. A keep of 0 needs no merge and writes m_bytes
        // directly.
        for (std::size_t i = 0; i < m_bytes.size(); ++i)
            merged[i] = std::uint8_t((m_bytes[i] & ~m_keep) | (m_old[i] & m_keep));
    }
    const std::vector<std::uint8_t>& written = m_keep != 0 ? merged : m_bytes;
    if (!file->writer(m_offset, written.data(), written.size()))
        return false;
    SetPlace(OffsetToAddress(analysis, m_offset), m_bytes.size());
    analysis.Invalidate();
    return true;
}

bool FileWriteOperation::Undo(Analysis& analysis)
{
    auto file = analysis.GetFile();
    // Before Do has captured anything m_old is empty while m_bytes is not, so the size test
    // refuses an Undo that has nothing to put back.
    if (!file || m_old.size() != m_bytes.size())
        return false;
    if (!file->writer(m_offset, m_old.data(), m_old.size()))
        return false;
    analysis.Invalidate();
    return true;
}

std::wstring FileWriteOperation::GetDescription() const
{
    return L"Write " + Count(m_bytes.size(), L"byte");
}

FileWriteRunsOperation::FileWriteRunsOperation(std::vector<Run>&& runs, std::vector<std::uint8_t>&& bytes)
    : m_runs(std::move(runs)), m_bytes(std::move(bytes))
{
}

// `source` holds the bytes of the runs back to back, without the gaps: for runs (100, 4) and (200,
// 2), bytes 0 to 3 go to offset 100 and bytes 4 and 5 to offset 200. `undo` has the same layout.
// Do passes new and old bytes, Undo passes them swapped.
bool FileWriteRunsOperation::WriteRuns(File& file, const std::vector<std::uint8_t>& source,
                                       const std::vector<std::uint8_t>& undo) const
{
    std::size_t at = 0;
    for (std::size_t i = 0; i < m_runs.size(); ++i) {
        const auto [offset, size] = m_runs[i];
        if (!file.writer(offset, source.data() + at, size)) {
            // All or nothing: the runs already written get their bytes back.
            std::size_t back = 0;
            for (std::size_t j = 0; j < i; ++j) {
                file.writer(m_runs[j].first, undo.data() + back, m_runs[j].second);
                back += m_runs[j].second;
            }
            return false;
        }
        at += size;
    }
    return true;
}

bool FileWriteRunsOperation::Do(Analysis& analysis)
{
    auto file = analysis.GetFile();
    if (!file || m_runs.empty())
        return false;
    // The shape first, and every run inside the file, before a byte changes.
    std::uint64_t total = 0;
    std::uint64_t previousEnd = 0;
    for (const auto& [offset, size] : m_runs) {
        // Runs must be non-empty, ascending and free of overlap: (10, 4) then (14, 2) passes, (10,
        // 4) then (12, 2) is refused. offset + size < offset catches a wrapped end, and Read
        // answers whether the run lies in the file.
        if (size == 0 || offset < previousEnd || offset + size < offset || !file->Read(offset, size))
            return false;
        previousEnd = offset + size;
        total += size;
    }
    // WriteRuns and the copy below index by the running total, so a different number of bytes
    // would take them past the end of the buffers.
    if (total != m_bytes.size())
        return false;
    try {
        m_old.resize(m_bytes.size());
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::size_t at = 0;
    // Collects the old bytes of every run before the first write, in the packed layout WriteRuns
    // expects.
    for (const auto& [offset, size] : m_runs) {
        const std::uint8_t* p = file->Read(offset, size);
        std::copy(p, p + size, m_old.begin() + std::ptrdiff_t(at));
        at += size;
    }
    if (!WriteRuns(*file, m_bytes, m_old))
        return false;
    // The place spans from the first run to the end of the last, gaps included: runs (100, 4) and
    // (200, 2) give a size of 102.
    SetPlace(OffsetToAddress(analysis, m_runs.front().first), previousEnd - m_runs.front().first);
    analysis.Invalidate();
    return true;
}

bool FileWriteRunsOperation::Undo(Analysis& analysis)
{
    auto file = analysis.GetFile();
    if (!file || m_old.size() != m_bytes.size())
        return false;
    if (!WriteRuns(*file, m_old, m_bytes))
        return false;
    analysis.Invalidate();
    return true;
}

std::wstring FileWriteRunsOperation::GetDescription() const
{
    return L"Write " + Count(m_bytes.size(), L"byte") + L" in " + Count(m_runs.size(), L"place");
}

FileMoveOperation::FileMoveOperation(std::uint64_t offset, std::uint64_t size, std::int64_t amount)
    : m_offset(offset), m_size(size), m_amount(amount)
{
}

namespace {
// The span a move touches, [lo, hi), and the left rotation that makes it.
bool MoveSpan(std::uint64_t offset, std::uint64_t size, std::int64_t amount, std::uint64_t fileSize,
              std::uint64_t& lo, std::uint64_t& hi, std::uint64_t& rotation)
{
    // Refuses an empty block, a move by nothing and a block reaching past the end. The offset is
    // compared first so that fileSize - offset cannot wrap.
    if (size == 0 || amount == 0 || offset > fileSize || size > fileSize - offset)
        return false;
    if (amount > 0) {
        const auto a = static_cast<std::uint64_t>(amount);
        if (a > fileSize - offset - size)
            return false;
        // Moving down swaps the block with the a bytes after it. Offset 2, size 3, amount 2: the
        // span is [2, 7) and a left rotation by 3 turns A B C x y into x y A B C.
        lo = offset;
        hi = offset + size + a;
        rotation = size;
    } else {
        // -amount without overflow for INT64_MIN.
        const std::uint64_t a = ~static_cast<std::uint64_t>(amount) + 1;
        // The block cannot move above the start of the file; this also keeps offset - a from
        // wrapping.
        if (a > offset)
            return false;
        // Moving up swaps the block with the a bytes before it. Offset 5, size 3, amount -2: the
        // span is [3, 8) and a left rotation by 2 turns x y A B C into A B C x y.
        lo = offset - a;
        hi = offset + size;
        rotation = a;
    }
    return true;
}
} // namespace

bool FileMoveOperation::Do(Analysis& analysis)
{
    auto file = analysis.GetFile();
    std::uint64_t lo = 0, hi = 0, rotation = 0;
    if (!file || !MoveSpan(m_offset, m_size, m_amount, file->GetSize(), lo, hi, rotation))
        return false;
    if (!RotateFileSpan(analysis, lo, hi, rotation))
        return false;
    SetPlace(OffsetToAddress(analysis, lo), hi - lo);
    return true;
}

// Stores no bytes: a move keeps the file size, so MoveSpan gives the same span as in Do and
// rotating it back is enough.
bool FileMoveOperation::Undo(Analysis& analysis)
{
    auto file = analysis.GetFile();
    std::uint64_t lo = 0, hi = 0, rotation = 0;
    if (!file || !MoveSpan(m_offset, m_size, m_amount, file->GetSize(), lo, hi, rotation))
        return false;
    // Rotating left by k and then by n - k makes a full turn: 5 bytes rotated by 3 are restored by
    // rotating 2 more.
    return RotateFileSpan(analysis, lo, hi, (hi - lo) - rotation);
}

std::wstring FileMoveOperation::GetDescription() const
{
    // Negates in unsigned arithmetic, as MoveSpan does, so the lowest int64 value has a distance
    // too.
    const std::uint64_t distance = m_amount < 0 ? ~static_cast<std::uint64_t>(m_amount) + 1
                                                : static_cast<std::uint64_t>(m_amount);
    return L"Move " + Count(m_size, L"byte") + (m_amount < 0 ? L" up by " : L" down by ") + std::to_wstring(distance);
}

FileDeleteOperation::FileDeleteOperation(std::uint64_t offset, std::uint64_t size, bool reanalyse)
    : m_offset(offset), m_count(size), m_reanalyse(reanalyse)
{
}

bool FileDeleteOperation::Do(Analysis& analysis)
{
    auto file = analysis.GetFile();
    if (!file || m_count == 0 || m_offset > file->GetSize() || m_count > file->GetSize() - m_offset)
        return false;
    const std::uint8_t* p = file->Read(m_offset, m_count);
    if (!p)
        return false;
    try {
        // The removed bytes are kept here because the replacement file no longer holds them.
        m_removed.assign(p, p + m_count);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Looked up before the deletion; afterwards the same offset belongs to another byte or lies
    // past the end.
    const Address place = OffsetToAddress(analysis, m_offset);
    if (!ReplaceFileBytes(analysis, m_offset, m_count, nullptr, 0)) {
        // An empty m_removed makes the size test in Undo refuse, since m_count is not 0 here.
        m_removed.clear();
        return false;
    }
    SetPlace(place, m_count);
    if (m_reanalyse)
        analysis.Invalidate();
    return true;
}

bool FileDeleteOperation::Undo(Analysis& analysis)
{
    if (m_removed.size() != m_count)
        return false;
    // Removes nothing and inserts the kept bytes at the same offset, again through a new file.
    if (!ReplaceFileBytes(analysis, m_offset, 0, &m_removed, 0))
        return false;
    if (m_reanalyse)
        analysis.Invalidate();
    return true;
}

std::wstring FileDeleteOperation::GetDescription() const
{
    return L"Delete " + Count(m_count, L"byte");
}

FileInsertOperation::FileInsertOperation(std::uint64_t offset, std::uint64_t count, bool reanalyse)
    : m_offset(offset), m_count(count), m_reanalyse(reanalyse)
{
}

bool FileInsertOperation::Do(Analysis& analysis)
{
    if (m_count == 0)
        return false;
    // An insert at the very end has no address of its own: use the last byte's.
    Address place = OffsetToAddress(analysis, m_offset);
    // In a fully mapped 16-byte file, an insert at 16 takes the address of byte 15 plus one.
    // m_offset > 0 keeps m_offset - 1 from wrapping. If neither offset has an address, the insert
    // goes ahead without a place.
    if (place == kNoAddress && m_offset > 0) {
        place = OffsetToAddress(analysis, m_offset - 1);
        if (place != kNoAddress)
            ++place;
    }
    // Inserts m_count zero bytes. An offset beyond the end is refused inside ReplaceFileBytes,
    // before anything changes.
    if (!ReplaceFileBytes(analysis, m_offset, 0, nullptr, m_count))
        return false;
    SetPlace(place, m_count);
    if (m_reanalyse)
        analysis.Invalidate();
    return true;
}

// Cuts out the inserted range whatever it holds by then, and saves none of it. Later writes into
// the range are separate steps that have to be undone first; a redo starts from zeros again.
bool FileInsertOperation::Undo(Analysis& analysis)
{
    if (!ReplaceFileBytes(analysis, m_offset, m_count, nullptr, 0))
        return false;
    if (m_reanalyse)
        analysis.Invalidate();
    return true;
}

std::wstring FileInsertOperation::GetDescription() const
{
    return L"Insert " + Count(m_count, L"byte");
}

// ---- user annotations -------------------------------------------------------------

UserLabelOperation::UserLabelOperation(Address address, std::wstring name) : m_name(std::move(name))
{
    SetPlace(address, 1);
}

bool UserLabelOperation::Do(Analysis& analysis)
{
    if (m_start == kNoAddress)
        return false;
    // Taken before publishing, and again on every redo, so Undo restores what this run of Do
    // replaced.
    m_old = ElementAt<UserLabels>(analysis, m_start);
    auto next = EditableCopy<UserLabels>(analysis);
    // An empty name is the request to remove the label; GetDescription words it the same way.
    if (m_name.empty())
        next->RemoveElement(m_start);
    else
        next->SetElement(m_start, UserLabel(m_start, m_name));
    PublishUserEdit(analysis, std::move(next));
    return true;
}

bool UserLabelOperation::Undo(Analysis& analysis)
{
    RestoreElement<UserLabels>(analysis, m_start, m_old);
    return true;
}

std::wstring UserLabelOperation::GetDescription() const
{
    return m_name.empty() ? L"Remove label" : L"Set label " + m_name;
}

UserCommentOperation::UserCommentOperation(Address address, std::wstring text) : m_text(std::move(text))
{
    SetPlace(address, 1);
}

bool UserCommentOperation::Do(Analysis& analysis)
{
    if (m_start == kNoAddress)
        return false;
    // Same order as for labels: remember the old comment, edit a copy, publish it. An empty text
    // removes the comment.
    m_old = ElementAt<UserComments>(analysis, m_start);
    auto next = EditableCopy<UserComments>(analysis);
    if (m_text.empty())
        next->RemoveElement(m_start);
    else
        next->SetElement(m_start, UserComment(m_start, m_text));
    PublishUserEdit(analysis, std::move(next));
    return true;
}

bool UserCommentOperation::Undo(Analysis& analysis)
{
    RestoreElement<UserComments>(analysis, m_start, m_old);
    return true;
}

std::wstring UserCommentOperation::GetDescription() const
{
    return m_text.empty() ? L"Remove comment" : L"Set comment";
}

// The type is first re-placed at the address, so the stored element and the operation's place
// agree, with the size taken from the type.
UserTypeOperation::UserTypeOperation(Address address, const UserType& type) : m_type(type.PlacedAt(address))
{
    SetPlace(address, m_type.GetSize());
}

bool UserTypeOperation::Do(Analysis& analysis)
{
    if (m_start == kNoAddress)
        return false;
    m_old = ElementAt<UserTypes>(analysis, m_start);
    auto next = EditableCopy<UserTypes>(analysis);
    // A type without a type name stands for removal.
    if (m_type.GetTypeName().empty())
        next->RemoveElement(m_start);
    else
        next->SetElement(m_start, m_type);
    PublishUserEdit(analysis, std::move(next));
    return true;
}

bool UserTypeOperation::Undo(Analysis& analysis)
{
    RestoreElement<UserTypes>(analysis, m_start, m_old);
    return true;
}

std::wstring UserTypeOperation::GetDescription() const
{
    return m_type.GetTypeName().empty() ? L"Remove type" : L"Set type " + m_type.GetName();
}

UserHighlightOperation::UserHighlightOperation(Address start, std::uint64_t size, NoteCategory category,
                                               std::wstring name, std::wstring comment)
    : m_category(category), m_name(std::move(name)), m_comment(std::move(comment))
{
    SetPlace(start, size);
}

bool UserHighlightOperation::Do(Analysis& analysis)
{
    const auto category = static_cast<int>(m_category);
    // An empty range, one without a usable start or end, and a category outside 0 to
    // kNoteCategoryCount - 1 are refused before anything is published.
    if (m_start == kNoAddress || m_size == 0 || GetEnd() == kNoAddress || category < 0 ||
        category >= kNoteCategoryCount)
        return false;
    auto current = std::dynamic_pointer_cast<UserHighlights>(analysis.GetAnnotation(UserHighlights::tag));
    auto next = std::make_shared<UserHighlights>(analysis);
    if (current)
        next->CopyElements(*current);
    // The range is cleared before the new highlight goes in. With both name and comment empty
    // nothing is inserted, which makes the operation a removal.
    next->ClearRange(m_start, GetEnd());
    if (!m_name.empty() || !m_comment.empty())
        next->SetElement(m_start, UserHighlight(m_start, m_size, m_category, m_name, m_comment));
    // Keeps the whole previous component rather than one element, since the range may have met
    // several highlights. It is null when there was none.
    m_old = current;
    PublishUserEdit(analysis, std::move(next));
    return true;
}

bool UserHighlightOperation::Undo(Analysis& analysis)
{
    // Put back the highlights the range met, whole: clear everything they
    // and the new one covered, then insert them again.
    std::vector<UserHighlight> before;
    if (auto old = std::dynamic_pointer_cast<const UserHighlights>(m_old)) {
        const auto& map = old->GetElements();
        // lower_bound gives the first highlight starting at or after m_start; the step back also
        // catches one that starts earlier and reaches in. For the range 0x20 to 0x30, highlights
        // 0x18 to 0x24 and 0x28 to 0x2C are collected, while one starting at 0x30 is not.
        auto it = map.lower_bound(m_start);
        if (it != map.begin())
            --it;
        for (; it != map.end() && it->first < GetEnd(); ++it)
            if (it->second.GetEnd() > m_start)
                before.push_back(it->second);
    }
    auto next = EditableCopy<UserHighlights>(analysis);
    next->ClearRange(m_start, GetEnd());
    for (const auto& h : before) {
        // An old highlight may stretch beyond the operation's range, so its own full range is
        // cleared before it is inserted.
        next->ClearRange(h.GetStart(), h.GetEnd());
        next->SetElement(h.GetStart(), h);
    }
    PublishUserEdit(analysis, std::move(next));
    return true;
}

std::wstring UserHighlightOperation::GetDescription() const
{
    if (m_name.empty() && m_comment.empty())
        return L"Remove highlight";
    return m_name.empty() ? L"Set highlight" : L"Set highlight " + m_name;
}

// A size of 0 becomes 1, so the function covers at least its start. Nonzero flags turn the
// operation from forcing a start into removing one.
UserFunctionOperation::UserFunctionOperation(Address start, std::uint64_t size, const DebugFunction& function)
    : m_function(start, size ? size : 1, function.GetName(), static_cast<const FunctionPrototype&>(function))
{
    m_function.frameSize = function.frameSize;
    m_function.comment = function.comment;
    m_function.flags = function.flags;
    SetPlace(start, m_function.GetSize());
}

bool UserFunctionOperation::Do(Analysis& analysis)
{
    if (m_start == kNoAddress)
        return false;
    auto current = std::dynamic_pointer_cast<UserFunctions>(analysis.GetAnnotation(UserFunctions::tag));
    auto next = EditableCopy<UserFunctions>(analysis);
    if (m_function.flags != 0) {
        // Unforce: drop the forced start that holds the address.
        const DebugFunction* forced = current ? current->FindContaining(m_start) : nullptr;
        if (!forced)
            return false;
        m_old = *forced;
        next->RemoveElement(forced->GetStart());
    } else {
        m_old = ElementAt<UserFunctions>(analysis, m_start);
        next->SetElement(m_start, m_function);
    }
    PublishUserEdit(analysis, std::move(next));
    return true;
}

bool UserFunctionOperation::Undo(Analysis& analysis)
{
    auto next = EditableCopy<UserFunctions>(analysis);
    // The dropped function goes back at its own start, which can be lower than m_start.
    if (m_function.flags != 0) {
        if (m_old)
            next->SetElement(m_old->GetStart(), *m_old);
    } else if (m_old) {
        next->SetElement(m_start, *m_old);
    } else {
        next->RemoveElement(m_start);
    }
    PublishUserEdit(analysis, std::move(next));
    return true;
}

std::wstring UserFunctionOperation::GetDescription() const
{
    return m_function.flags != 0 ? L"Unforce function start" : L"Force function start";
}

// No place is set here; the function's address is held in m_function instead.
UserAliasVariableOperation::UserAliasVariableOperation(Address function, std::wstring name, std::wstring alias)
    : m_function(function), m_name(std::move(name)), m_alias(std::move(alias))
{
}

bool UserAliasVariableOperation::Do(Analysis& analysis)
{
    if (m_function == kNoAddress || m_name.empty())
        return false;
    auto current = std::dynamic_pointer_cast<UserAliases>(analysis.GetAnnotation(UserAliases::tag));
    auto next = std::make_shared<UserAliases>(analysis);
    // Do also runs on redo, so a name left from the earlier run must not survive.
    m_old.clear();
    if (current) {
        next->CopyAliases(*current);
        if (const UserAlias* set = current->GetAlias(m_function)) {
            // Getting the same name back counts as having no alias, and m_old stays empty. Undo
            // hands m_old to SetVariableName, so empty stands for the original name there, as it
            // does for m_alias in GetDescription.
            const std::wstring was = set->GetNewVariableName(m_name);
            if (was != m_name)
                m_old = was;
        }
    }
    next->SetVariableName(m_function, m_name, m_alias);
    PublishUserEdit(analysis, std::move(next));
    return true;
}

bool UserAliasVariableOperation::Undo(Analysis& analysis)
{
    auto current = std::dynamic_pointer_cast<UserAliases>(analysis.GetAnnotation(UserAliases::tag));
    auto next = std::make_shared<UserAliases>(analysis);
    if (current)
        next->CopyAliases(*current);
    next->SetVariableName(m_function, m_name, m_old);
    PublishUserEdit(analysis, std::move(next));
    return true;
}

std::wstring UserAliasVariableOperation::GetDescription() const
{
    // An alias equal to the variable's own name is described as a restore too, not as a rename.
    return m_alias.empty() || m_alias == m_name ? L"Restore variable name " + m_name
                                                 : L"Rename variable " + m_name + L" to " + m_alias;
}

} // namespace zefra
