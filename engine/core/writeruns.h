// A byte edit of the undo history (undo.h) for fills of many places at once.
#pragma once

#include "engine/core/undo.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zefra {

class File;

// Overwrites many runs of bytes as one edit: `runs` are (offset, size) pairs
// in increasing order, none empty, none overlapping another, and `bytes`
// holds the new bytes of each run one after the other. A fill of a million
// places is then one record holding two buffers (the new bytes and the old
// ones), not a million writes. Refused, with nothing written, when the runs
// do not have that shape or one does not lie inside the file.
class FileWriteRunsOperation : public UndoableOperation {
public:
    using Run = std::pair<std::uint64_t, std::uint64_t>;
    FileWriteRunsOperation(std::vector<Run>&& runs, std::vector<std::uint8_t>&& bytes);
    bool Do(Analysis& analysis) override;
    bool Undo(Analysis& analysis) override;
    std::wstring GetDescription() const override;
    bool ChangesFile() const override { return true; }
    const std::vector<Run>& GetRuns() const { return m_runs; }

private:
    // Writes the runs [0, count) from `source` (the new or the old bytes);
    // on a refused write the runs before it get `undo` back, and false.
    bool WriteRuns(File& file, const std::vector<std::uint8_t>& source, const std::vector<std::uint8_t>& undo) const;

    std::vector<Run> m_runs;
    std::vector<std::uint8_t> m_bytes;
    std::vector<std::uint8_t> m_old;
};

} // namespace zefra
