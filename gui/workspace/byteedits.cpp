// Commands that change the file's bytes or the extent of the selection:
// fills with zeros or no-operation instructions (of ranges, strings and
// functions, or of all the others), shifting, removing and inserting bytes,
// resizing the selection and typing in place. Every change to the bytes is
// one edit handed to the workspace (edits.cpp), so it is made only while no
// run reads the file and one Undo reverts the whole command.
#include "gui/workspace/projectpanel.h"

#include "engine/code/assembly.h"
#include "engine/code/cfg.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/undo.h"
#include "engine/core/writeruns.h"
#include "engine/data/components.h"
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/app/settingsread.h"
#include "gui/dialogs/bytecountdialogs.h"
#include "gui/views/view.h"
#include "gui/workspace/clientdata.h"

#include <wx/log.h>
#include <wx/msgdlg.h>

#include <algorithm>
#include <exception>

namespace {

constexpr std::uint64_t kNone = ~std::uint64_t(0);

using FileRange = ProjectPanel::FileRange;
using Run = zefra::FileWriteRunsOperation::Run;

// The bytes a fill covers as disjoint runs (offset, size) in file order:
// overlapping and touching ranges make one run. Empty ranges are passed
// over.
std::vector<Run> MergedRuns(std::vector<FileRange> ranges)
{
    if (!std::is_sorted(ranges.begin(), ranges.end()))
        std::sort(ranges.begin(), ranges.end());
    std::vector<Run> runs;
    for (const auto& [first, end] : ranges) {
        if (first >= end)
            continue;
        if (!runs.empty() && first <= runs.back().first + runs.back().second)
            runs.back().second = std::max(runs.back().second, end - runs.back().first);
        else
            runs.emplace_back(first, end - first);
    }
    return runs;
}

// The new bytes of `runs`, one run after the other: each range of the list
// holds the pattern repeated from its own first byte, and where ranges
// overlap the later one in the list wins, as if they were written in turn.
std::vector<std::uint8_t> FillBytes(const std::vector<FileRange>& ranges, const std::vector<Run>& runs,
                                    std::uint64_t total, const std::vector<std::uint8_t>& pattern)
{
    std::vector<std::uint8_t> bytes(total, pattern.front());
    if (std::all_of(pattern.begin(), pattern.end(), [&](std::uint8_t b) { return b == pattern.front(); }))
        return bytes; // the same in every phase
    // Where each run starts in `bytes`.
    std::vector<std::uint64_t> at(runs.size());
    for (std::size_t i = 1; i < runs.size(); ++i)
        at[i] = at[i - 1] + runs[i - 1].second;
    for (const auto& [first, end] : ranges) {
        if (first >= end)
            continue;
        // The run holding the range: the last one starting at or before it.
        const std::size_t run = std::size_t(
            std::upper_bound(runs.begin(), runs.end(), first, [](std::uint64_t value, const Run& r) { return value < r.first; }) -
            runs.begin() - 1);
        std::uint8_t* out = bytes.data() + at[run] + (first - runs[run].first);
        for (std::uint64_t i = 0; i < end - first; ++i)
            out[i] = pattern[i % pattern.size()];
    }
    return bytes;
}

} // namespace

namespace {

// The file bytes behind [start, start + size) under `mapping`, clipped to a
// file of `fileSize` bytes; none when no file byte lies there.
std::optional<FileRange> MappedFileRange(const zefra::MappingAnnotation& mapping, std::uint64_t fileSize,
                                         std::uint64_t start, std::uint64_t size)
{
    if (size == 0 || start + size < start)
        return std::nullopt;
    const auto [first, end] = mapping.ConvertToPhysicalInterval(start, start + size);
    if (first == zefra::kNoAddress || end == zefra::kNoAddress || first >= end || first >= fileSize)
        return std::nullopt;
    return FileRange{first, std::min<std::uint64_t>(end, fileSize)};
}

} // namespace

std::optional<ProjectPanel::FileRange> ProjectPanel::ToFileRange(std::uint64_t start, std::uint64_t size) const
{
    const auto file = m_analysis->GetFile();
    const auto mapping = m_analysis->GetMapping();
    if (!file || !mapping)
        return std::nullopt;
    return MappedFileRange(*mapping, file->GetSize(), start, size);
}

std::vector<std::uint8_t> ProjectPanel::GetNopPattern() const
{
    const auto assembly = std::dynamic_pointer_cast<zefra::Assembly>(m_analysis->GetAnnotation(zefra::Assembly::tag));
    return assembly ? assembly->GetNopPattern() : std::vector<std::uint8_t>{};
}

void ProjectPanel::FillRanges(std::vector<FileRange> ranges, std::vector<std::uint8_t> pattern)
{
    if (pattern.empty() || ranges.empty())
        return;
    const std::uint64_t firstOffset = ranges.front().first;
    bool rerun = false;
    try {
        std::vector<Run> runs = MergedRuns(ranges);
        std::uint64_t total = 0;
        for (const auto& run : runs)
            total += run.second;
        // The edit keeps the new bytes and the old ones (for Undo).
        if (runs.empty() || (m_app && !m_app->ConfirmMemoryUsage(2 * total)))
            return;
        std::vector<std::uint8_t> bytes = FillBytes(ranges, runs, total, pattern);
        ranges = {};
        // One edit for the whole fill, one undo step, made in one go when no
        // run reads the file.
        const wxString refusal = "Could not write the fill into the file";
        const EditResult result =
            ApplyEdit(std::make_shared<zefra::FileWriteRunsOperation>(std::move(runs), std::move(bytes)), refusal);
        if (result == EditResult::Refused)
            wxMessageBox(refusal, "Error while writing file", wxOK);
    } catch (const std::exception& error) {
        wxMessageBox(error.what(), "Error while writing file", wxOK);
        rerun = true;
    }
    if (rerun && m_app)
        m_app->RunAnalysis(m_analysis, false);
    const zefra::Address address = m_analysis->GetMapping()->Off2Ea(firstOffset);
    if (address != zefra::kNoAddress)
        GotoAddress(address);
}

void ProjectPanel::FillAllBut(std::vector<FileRange> kept, std::vector<std::uint8_t> pattern,
                              std::shared_ptr<const zefra::Annotation> annotation)
{
    if (!annotation)
        return;
    // The kept ranges, sorted and merged: an element is spared when its
    // first byte lies inside one.
    std::sort(kept.begin(), kept.end());
    std::vector<FileRange> merged;
    for (const FileRange& range : kept) {
        if (!merged.empty() && range.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }
    const auto isKept = [&](std::uint64_t offset) {
        auto it = std::upper_bound(merged.begin(), merged.end(), offset,
                                   [](std::uint64_t value, const FileRange& range) { return value < range.first; });
        return it != merged.begin() && offset < std::prev(it)->second;
    };
    // The file and its mapping once, not once per element: a list of a
    // million strings takes their locks a million times otherwise.
    const auto file = m_analysis->GetFile();
    const auto mapping = m_analysis->GetMapping();
    if (!file || !mapping)
        return;
    const std::uint64_t fileSize = file->GetSize();
    std::vector<FileRange> fill;
    for (auto it = annotation->begin(); !it.AtEnd(); ++it) {
        const auto* element = dynamic_cast<const zefra::LocalizedNote*>(it.Get());
        if (!element)
            continue;
        // Elements without file bytes have nothing to fill.
        const auto range = MappedFileRange(*mapping, fileSize, element->GetStart(), element->GetSize());
        if (range && !isKept(range->first))
            fill.push_back(*range);
    }
    FillRanges(std::move(fill), std::move(pattern));
}

void ProjectPanel::FillCommand(wxCommandEvent& event, bool nop, bool allowStrings)
{
    std::vector<FileRange> ranges;
    if (const auto* range = GetMenuClientData<RangeClientData>(event)) {
        if (const auto file = ToFileRange(range->GetAddress(), range->GetSize()))
            ranges.push_back(*file);
    } else if (const auto* functions = GetMenuClientData<MultiFunctionsClientData>(event)) {
        for (const auto& function : functions->GetElements())
            if (const auto file = ToFileRange(function->GetStart(), function->GetSize()))
                ranges.push_back(*file);
    } else if (const auto* strings = GetMenuClientData<MultiStringsClientData>(event); strings && allowStrings) {
        for (const auto& string : strings->GetElements())
            if (const auto file = ToFileRange(string->GetStart(), string->GetSize()))
                ranges.push_back(*file);
    } else {
        return;
    }
    FillRanges(std::move(ranges), nop ? GetNopPattern() : std::vector<std::uint8_t>{0});
}

void ProjectPanel::FillAllButCommand(wxCommandEvent& event, bool nop)
{
    std::vector<FileRange> kept;
    std::shared_ptr<const zefra::Annotation> annotation;
    if (const auto* note = GetMenuClientData<NoteClientData>(event)) {
        annotation = note->GetAnnotation();
        if (const auto file = ToFileRange(note->GetAddress(), note->GetSize()))
            kept.push_back(*file);
    } else if (const auto* functions = GetMenuClientData<MultiFunctionsClientData>(event)) {
        annotation = m_analysis->GetOrCreate<zefra::Functions>();
        for (const auto& function : functions->GetElements())
            if (const auto file = ToFileRange(function->GetStart(), function->GetSize()))
                kept.push_back(*file);
    } else if (const auto* strings = GetMenuClientData<MultiStringsClientData>(event)) {
        annotation = m_analysis->GetOrCreate<zefra::Strings>();
        for (const auto& string : strings->GetElements())
            if (const auto file = ToFileRange(string->GetStart(), string->GetSize()))
                kept.push_back(*file);
    } else {
        return;
    }
    FillAllBut(std::move(kept), nop ? GetNopPattern() : std::vector<std::uint8_t>{0}, std::move(annotation));
}

void ProjectPanel::OnContextZeroOut(wxCommandEvent& event)
{
    FillCommand(event, false, true);
}

void ProjectPanel::OnContextFillNop(wxCommandEvent& event)
{
    FillCommand(event, true, false);
}

void ProjectPanel::OnContextZeroOutAllBut(wxCommandEvent& event)
{
    FillAllButCommand(event, false);
}

void ProjectPanel::OnContextFillNopAllBut(wxCommandEvent& event)
{
    FillAllButCommand(event, true);
}

void ProjectPanel::OnContextResizeSelection(wxCommandEvent&)
{
    const zefra::SelectedRange selection = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    const auto file = m_analysis->GetFile();
    const auto range = ToFileRange(selection.GetStart(), selection.GetSize());
    if (!file)
        return;
    // An empty selection grows from the file byte at its start.
    const std::uint64_t first = range ? range->first : m_analysis->GetMapping()->Ea2Off(selection.GetStart());
    if (first == kNone)
        return;
    std::int64_t size = 0;
    {
        IntegerDialog dialog(this, "Enter new selection size:",
                             range ? std::int64_t(range->second - range->first) : 0, m_showHexNumbers);
        if (dialog.ShowModal() != wxID_OK)
            return;
        size = dialog.GetValue();
    }
    if (size < 0) {
        wxMessageBox("The selection size cannot be negative", "Error", wxOK | wxICON_WARNING);
        return;
    }
    const std::uint64_t endOffset = std::min<std::uint64_t>(first + std::uint64_t(size), file->GetSize());
    std::uint64_t end = 0;
    if (endOffset != 0) {
        const zefra::Address last = m_analysis->GetMapping()->Off2Ea(endOffset - 1);
        if (last == zefra::kNoAddress) {
            wxLogStatus("Cannot convert selection end");
            return;
        }
        end = last + 1;
    }
    m_analysis->Select(zefra::SelectedRange(selection.GetStart(), end));
}

void ProjectPanel::OnContextMoveSelection(wxCommandEvent&)
{
    const zefra::SelectedRange selection = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    const auto range = ToFileRange(selection.GetStart(), selection.GetSize());
    if (!range)
        return;
    std::int64_t amount = 0;
    {
        MoveDialog dialog(this, m_analysis, range->first, range->second);
        if (dialog.ShowModal() != wxID_OK)
            return;
        amount = dialog.GetMoveAmount();
    }
    if (amount == 0)
        return;
    const auto move = std::make_shared<zefra::FileMoveOperation>(range->first, range->second - range->first, amount);
    const wxString refusal = "Could not move selection";
    const EditResult result = ApplyEdit(move, refusal);
    if (result == EditResult::Refused) {
        wxMessageBox(refusal, "Error", wxOK | wxICON_ERROR);
        return;
    }
    if (result == EditResult::Done)
        wxLogStatus("%zu bytes shifted successfully", std::size_t(selection.GetSize()));
}

void ProjectPanel::OnContextDeleteSelection(wxCommandEvent&)
{
    const zefra::SelectedRange selection = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    const auto file = m_analysis->GetFile();
    if (!file)
        return;
    const auto range = ToFileRange(selection.GetStart(), selection.GetSize());
    const std::uint64_t removed = range ? range->second - range->first : 0;
    if (removed >= file->GetSize()) {
        wxMessageBox("Cannot delete whole file", "Error", wxOK | wxICON_WARNING);
        return;
    }
    if (m_analysis->IsRunning() || !m_waitingEdits.empty()) {
        wxMessageBox("Please wait for analysis to finish", "Error", wxOK | wxICON_WARNING);
        return;
    }
    if (!range)
        return;
    if (m_app && !m_app->ConfirmMemoryUsage(file->GetSize() - removed))
        return;
    const bool reanalyse = ReadBool(m_app ? m_app->GetConfig() : nullptr, "Analysis/ReanalyseAfterInsertOrDelete", true);
    const wxString refusal = "Could not delete selection";
    const EditResult result =
        ApplyEdit(std::make_shared<zefra::FileDeleteOperation>(range->first, removed, reanalyse), refusal);
    if (result == EditResult::Refused) {
        wxMessageBox(refusal, "Error", wxOK | wxICON_ERROR);
        return;
    }
    m_analysis->Select(zefra::SelectedRange(0, 0));
    if (result == EditResult::Done)
        wxLogStatus("%zu bytes deleted successfully", std::size_t(removed));
}

void ProjectPanel::OnContextInsert(wxCommandEvent& event)
{
    const auto* data = GetMenuClientData<AddressClientData>(event);
    const auto file = m_analysis->GetFile();
    if (!data || !file)
        return;
    const std::uint64_t address = data->GetAddress();
    const std::uint64_t offset = m_analysis->GetMapping()->Ea2Off(address);
    if (offset == kNone || offset > file->GetSize()) {
        wxMessageBox("Address is not a physical offset", "Error", wxOK | wxICON_ERROR);
        return;
    }
    if (m_analysis->IsRunning() || !m_waitingEdits.empty()) {
        wxMessageBox("Please wait for analysis to finish", "Error", wxOK | wxICON_WARNING);
        return;
    }
    std::int64_t count = 0;
    {
        IntegerDialog dialog(this, "How many bytes to insert?", 16, m_showHexNumbers);
        if (dialog.ShowModal() != wxID_OK)
            return;
        count = dialog.GetValue();
    }
    if (count == 0)
        return;
    if (count < 0) {
        wxMessageBox("The number of bytes to insert cannot be negative", "Error", wxOK | wxICON_WARNING);
        return;
    }
    // The file is copied with its new bytes.
    if (m_app && !m_app->ConfirmMemoryUsage(file->GetSize() + std::uint64_t(count)))
        return;
    const bool reanalyse = ReadBool(m_app ? m_app->GetConfig() : nullptr, "Analysis/ReanalyseAfterInsertOrDelete", true);
    const wxString refusal = "Could not insert bytes";
    EditResult result = EditResult::Refused;
    try {
        result = ApplyEdit(std::make_shared<zefra::FileInsertOperation>(offset, std::uint64_t(count), reanalyse),
                           refusal);
    } catch (const std::exception& error) {
        // Out of memory for the grown file: nothing was changed.
        wxMessageBox(refusal + ": " + error.what(), "Error", wxOK | wxICON_ERROR);
        return;
    }
    if (result == EditResult::Refused) {
        wxMessageBox(refusal, "Error", wxOK | wxICON_ERROR);
        return;
    }
    m_analysis->Select(zefra::SelectedRange(address, address + std::uint64_t(count)));
    if (result == EditResult::Done)
        wxLogStatus("%zu bytes inserted successfully", std::size_t(count));
}

void ProjectPanel::OnContextEdit(wxCommandEvent& event)
{
    const auto* data = GetMenuClientData<AddressClientData>(event);
    if (!data)
        return;
    const std::uint64_t address = data->GetAddress();
    m_analysis->Select(zefra::SelectedRange(address, address + 1));
    if (m_analysis->GetMapping()->Ea2Off(address) == kNone) {
        wxLogStatus("Not a physical address");
        return;
    }
    const int current = GetCurrentViewId();
    if (!m_currentView || (current != VIEW_HEXA && current != VIEW_STRUCTURE && current != VIEW_DISASSEMBLY))
        SwitchView(VIEW_LAST_DATA, true, true);
    auto* view = dynamic_cast<FileView*>(m_currentView);
    if (!view)
        return;
    const auto [begin, end] = view->GetDisplayedRange();
    if (address < begin || address >= end)
        view->GoTo(address);
    // Straight to the view's byte column, instead of a simulated Insert key
    // that would race for the focus.
    view->StartEditing();
}
