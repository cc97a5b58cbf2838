// Edits a user makes to an analysis, and their undo history.
//
// Every change to the bytes or to the user's annotations is an operation
// applied through the analysis' UndoRedoManager, which keeps the operations
// in order (oldest first) with the count of those applied. Undo reverts the
// last applied one, Redo applies the next one again; a new operation drops
// whatever could have been redone.
//
// Bytes are changed in memory only (the file's writer); the disk copy changes
// when the file is saved. Insert and delete change the file's size: the
// analysis then gets a new in-memory file with the same path and name (the
// old object stays valid for whoever still holds it), and every component is
// invalidated. The user's annotations are replaced by edited copies, never
// changed in place, so readers on other threads keep a consistent view.
//
// Threads: the manager's calls may come from any thread and are serialised
// by its own mutex. An operation runs under that mutex and takes the
// analysis' own locks one at a time inside it; the engine never takes the
// manager's mutex while it holds one of those, so the order is fixed.
#pragma once

#include "engine/core/annotation.h"
#include "engine/core/debuginfo.h"
#include "engine/core/user.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zefra {

class Analysis;

// One edit. Its place (GetStart, GetSize) is the analysis address range it
// touched: kNoAddress as start when it has none (a file offset outside the
// mapping, a variable rename).
class UndoableOperation : public LocalizedNote {
public:
    UndoableOperation() : LocalizedNote(kNoAddress, 0) {}
    // Applies the edit; false (and nothing changed) when it cannot be made.
    virtual bool Do(Analysis& analysis) = 0;
    // Reverts what Do made; false (and nothing changed) when it cannot.
    virtual bool Undo(Analysis& analysis) = 0;
    // A short text for the history ("Write 16 bytes", "Set label main").
    virtual std::wstring GetDescription() const = 0;
    // Whether the edit changes the bytes of the file.
    virtual bool ChangesFile() const { return false; }

protected:
    void SetPlace(Address start, std::uint64_t size)
    {
        m_start = start;
        m_size = size;
    }
};

class UndoRedoManager {
public:
    // Closes the group it opened when destroyed, also during stack unwinding:
    // the operations applied within it become one undo step.
    class GroupGuard {
    public:
        explicit GroupGuard(UndoRedoManager* manager) : m_manager(manager) {}
        GroupGuard(GroupGuard&& other) noexcept : m_manager(other.m_manager) { other.m_manager = nullptr; }
        GroupGuard& operator=(GroupGuard&&) = delete;
        GroupGuard(const GroupGuard&) = delete;
        GroupGuard& operator=(const GroupGuard&) = delete;
        ~GroupGuard();

    private:
        UndoRedoManager* m_manager;
    };

    explicit UndoRedoManager(Analysis& analysis) : m_analysis(analysis) {}
    UndoRedoManager(const UndoRedoManager&) = delete;
    UndoRedoManager& operator=(const UndoRedoManager&) = delete;

    // Applies the operation and records it; false, with nothing recorded,
    // when it is null or refused. Exceptions of the operation pass through
    // (nothing is recorded then either).
    bool Do(std::shared_ptr<UndoableOperation> operation);
    // Opens a group (groups nest; the outermost one makes the step).
    [[nodiscard]] GroupGuard Group();
    // Reverts the last applied step; false when there is none, a group is
    // open, or the operation refused.
    bool Undo();
    bool Redo();
    // Undoes every applied step; false when one refused (the others stay
    // undone).
    bool UndoAll();
    // Remembers the current position as the saved state.
    void SetSavePoint();
    // Undoes or redoes back to the save point; false when it no longer
    // exists (the steps after it were replaced) or a step refused.
    bool RestoreSavePoint();

    // The step Undo would revert / Redo would apply, or null.
    std::shared_ptr<UndoableOperation> GetUndoeableOperation() const;
    std::shared_ptr<UndoableOperation> GetRedoeableOperation() const;
    // Every step, oldest first, and how many of them are applied.
    std::vector<std::shared_ptr<UndoableOperation>> GetOperations() const;
    std::size_t GetAppliedCount() const;
    // Forgets every step (the edits stay).
    void Clear();

private:
    bool UndoLocked();
    bool RedoLocked();
    void CloseGroup();

    Analysis& m_analysis;
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<UndoableOperation>> m_operations;
    std::size_t m_applied = 0;
    // -1: no save point (the saved state was dropped from the history).
    long long m_savePoint = 0;
    int m_groupDepth = 0;
    std::vector<std::shared_ptr<UndoableOperation>> m_group;
};

// Operations applied together, undone in reverse order.
class OperationGroup : public UndoableOperation {
public:
    explicit OperationGroup(std::vector<std::shared_ptr<UndoableOperation>> operations);
    bool Do(Analysis& analysis) override;
    bool Undo(Analysis& analysis) override;
    std::wstring GetDescription() const override;
    bool ChangesFile() const override;
    const std::vector<std::shared_ptr<UndoableOperation>>& GetOperations() const { return m_operations; }

private:
    std::vector<std::shared_ptr<UndoableOperation>> m_operations;
};

// ---- bytes ------------------------------------------------------------------

// Overwrites bytes at a file offset (the range must lie inside the file).
// With `keep`, the bits set in it keep their old value in every byte: 0x0F
// writes only the high half-byte, 0xF0 only the low one. The old bytes are
// read when the write is made, so writes waiting in turn for one byte each
// change their own half of it.
class FileWriteOperation : public UndoableOperation {
public:
    FileWriteOperation(std::uint64_t offset, std::vector<std::uint8_t>&& bytes, std::uint8_t keep = 0);
    bool Do(Analysis& analysis) override;
    bool Undo(Analysis& analysis) override;
    std::wstring GetDescription() const override;
    bool ChangesFile() const override { return true; }

private:
    std::uint64_t m_offset;
    std::vector<std::uint8_t> m_bytes;
    std::vector<std::uint8_t> m_old;
    std::uint8_t m_keep;
};

// Moves the `size` bytes at a file offset by `amount` bytes (negative: to the
// start of the file); the bytes passed over take the place they left. The
// file keeps its size.
class FileMoveOperation : public UndoableOperation {
public:
    FileMoveOperation(std::uint64_t offset, std::uint64_t size, std::int64_t amount);
    bool Do(Analysis& analysis) override;
    bool Undo(Analysis& analysis) override;
    std::wstring GetDescription() const override;
    bool ChangesFile() const override { return true; }

private:
    std::uint64_t m_offset;
    std::uint64_t m_size;
    std::int64_t m_amount;
};

// Removes `size` bytes at a file offset. `reanalyse`: every component is
// computed again (they are invalidated in any case, the offsets moved).
class FileDeleteOperation : public UndoableOperation {
public:
    FileDeleteOperation(std::uint64_t offset, std::uint64_t size, bool reanalyse);
    bool Do(Analysis& analysis) override;
    bool Undo(Analysis& analysis) override;
    std::wstring GetDescription() const override;
    bool ChangesFile() const override { return true; }

private:
    std::uint64_t m_offset;
    std::uint64_t m_count;
    bool m_reanalyse;
    std::vector<std::uint8_t> m_removed;
};

// Inserts `count` zero bytes at a file offset (at most the file's size).
class FileInsertOperation : public UndoableOperation {
public:
    FileInsertOperation(std::uint64_t offset, std::uint64_t count, bool reanalyse);
    bool Do(Analysis& analysis) override;
    bool Undo(Analysis& analysis) override;
    std::wstring GetDescription() const override;
    bool ChangesFile() const override { return true; }

private:
    std::uint64_t m_offset;
    std::uint64_t m_count;
    bool m_reanalyse;
};

// ---- user annotations ---------------------------------------------------------

// Names an address; an empty name removes the label there.
class UserLabelOperation : public UndoableOperation {
public:
    UserLabelOperation(Address address, std::wstring name);
    bool Do(Analysis& analysis) override;
    bool Undo(Analysis& analysis) override;
    std::wstring GetDescription() const override;

private:
    std::wstring m_name;
    std::optional<UserLabel> m_old;
};

// Comments an address; an empty text removes the comment there.
class UserCommentOperation : public UndoableOperation {
public:
    UserCommentOperation(Address address, std::wstring text);
    bool Do(Analysis& analysis) override;
    bool Undo(Analysis& analysis) override;
    std::wstring GetDescription() const override;

private:
    std::wstring m_text;
    std::optional<UserComment> m_old;
};

// Applies a type at an address; a type with an empty name removes the one
// there.
class UserTypeOperation : public UndoableOperation {
public:
    UserTypeOperation(Address address, const UserType& type);
    bool Do(Analysis& analysis) override;
    bool Undo(Analysis& analysis) override;
    std::wstring GetDescription() const override;

private:
    UserType m_type;
    std::optional<UserType> m_old;
};

// Highlights [start, start + size): the highlights it covers are trimmed away
// first. With an empty name and comment it only removes them.
class UserHighlightOperation : public UndoableOperation {
public:
    UserHighlightOperation(Address start, std::uint64_t size, NoteCategory category, std::wstring name,
                           std::wstring comment);
    bool Do(Analysis& analysis) override;
    bool Undo(Analysis& analysis) override;
    std::wstring GetDescription() const override;

private:
    NoteCategory m_category;
    std::wstring m_name;
    std::wstring m_comment;
    std::shared_ptr<const Annotation> m_old; // the whole component before
};

// Forces a function start at [start, start + size) with the given record,
// or, when the record's flags are not zero, removes the forced start there.
class UserFunctionOperation : public UndoableOperation {
public:
    UserFunctionOperation(Address start, std::uint64_t size, const DebugFunction& function);
    bool Do(Analysis& analysis) override;
    bool Undo(Analysis& analysis) override;
    std::wstring GetDescription() const override;

private:
    DebugFunction m_function;
    std::optional<DebugFunction> m_old;
};

// Renames a variable of the function starting at an address; an empty new
// name (or the old name itself) removes the rename.
class UserAliasVariableOperation : public UndoableOperation {
public:
    UserAliasVariableOperation(Address function, std::wstring name, std::wstring alias);
    UserAliasVariableOperation(const LocalizedNote& function, std::wstring name, std::wstring alias)
        : UserAliasVariableOperation(function.GetStart(), std::move(name), std::move(alias)) {}
    bool Do(Analysis& analysis) override;
    bool Undo(Analysis& analysis) override;
    std::wstring GetDescription() const override;

private:
    Address m_function;
    std::wstring m_name;
    std::wstring m_alias;
    std::wstring m_old; // empty: no rename before
};

} // namespace zefra
