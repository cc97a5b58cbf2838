// The DNA view: every function of the file, in address order, as a compact
// strip of text. Each function starts a line with its name and goes on with
// one DNA element per instruction (gui/listing/dnaprinter.h), wrapped at the
// view's width; loops are outlined, headers coloured by the function's
// danger level. The view scrolls by DNA lines through its index
// (gui/views/dnaindex.h), which a worker thread builds whenever the
// functions are found anew.
#pragma once

#include "gui/views/dnaindex.h"
#include "gui/views/view.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class AnnotationEvent;
class BinaryMarkupEditor;
class BmlEvent;
class DnaPrettyPrinter;
class EntropyScroll;
class wxMenu;
class wxScrollEvent;
class wxThreadEvent;

class DnaView : public FileView
{
public:
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};

    DnaView(ViewHost* workspace, wxWindow* parent);
    ~DnaView() override;

    std::pair<std::uint64_t, std::uint64_t> GetDisplayedRange() const override;
    std::vector<HighlightOption> GetHighlightOptions(bool comparison) const override;
    std::uint64_t ShowOffset(std::uint64_t offset) override;
    void SetFocus() override;
    /// Asks for a file name and saves the page shown as HTML.
    bool Export() override;
    /// Writes the page shown as an HTML document to `path`; false (with a
    /// message box) when the file cannot be written.
    bool ExportTo(const wxString& path);

    /// Renders the page that starts at `address`.
    void Print(std::uint64_t address);
    /// The start of a DNA line: backward, the start of the line before the
    /// first line that begins at or after `address`; forward, the first line
    /// start at or after it (cut at the next function). `starts`, when
    /// given, receives the line starts of the function laid out, up to the
    /// result.
    std::uint64_t LineStart(std::uint64_t address, bool forward, std::vector<std::uint64_t>* starts = nullptr);
    void LineUp();
    void LineDown();
    void PageUp();
    /// Shows the analysis' last selection in the editor.
    void SyncSelection();
    /// The right-click menu of an element (a header: its function's; an
    /// instruction: the instruction's), or null.
    std::unique_ptr<wxMenu> BuildContextMenu(const BmlEvent& event);

    /// Starts building the index of the analysis' functions (or shows the
    /// empty case when there are none).
    void StartIndexBuild();

    // For tests and benchmarks.
    BinaryMarkupEditor* GetEditor() const { return m_editor; }
    EntropyScroll* GetScroll() const { return m_scroll; }
    DnaPrettyPrinter& GetPrinter() const { return *m_printer; }
    const DnaIndex& GetIndex() const { return m_index; }
    bool HasIndex() const { return m_index.IsInstalled(); }
    std::uint64_t GetNextPageOffset() const { return m_nextPageOffset; }
    /// Builds started, and whether one is still running.
    std::uint64_t GetBuildGeneration() const { return m_builds->GetGeneration(); }
    bool IsBuilding() const { return m_builds->GetRunning() > 0; }
    /// The view's own markups: "fn", "danger0".."danger5", "loop".
    std::uint8_t GetHeaderMarkup() const { return m_fn; }
    std::uint8_t GetDangerMarkup(unsigned level) const { return level < 6 ? m_danger[level] : m_fn; }
    std::uint8_t GetLoopMarkup() const { return m_loop; }
    /// The number of whole lines the editor shows (at least 1).
    int GetRows() const;

protected:
    /// Runs `work` on a new thread; throws std::system_error when the thread
    /// cannot be started.
    virtual void StartWorker(std::function<void()> work);

private:
    void OnThemeChanged(wxCommandEvent& event);
    void OnAnnotationFinished(AnnotationEvent& event);
    void InstallIndex(const DnaIndexBuilds::Result& index);
    void OnChar(wxKeyEvent& event);
    void OnScroll(wxScrollEvent& event);
    void OnMouseWheel(wxMouseEvent& event);
    void OnSelection(BmlEvent& event);
    void OnResize(BmlEvent& event);
    void OnElementHover(BmlEvent& event);
    void OnElementDwell(BmlEvent& event);
    void OnLink(BmlEvent& event);
    void OnContextMenu(BmlEvent& event);
    /// The line width in pixels the layout wraps at.
    int LineWidth() const;
    void ShowEmpty();
    /// Gives the printer the highlight options' switches.
    void ApplySwitches();
    /// The start of the last line any page may begin with (the line before
    /// the index's last line), kept while the width and switches stay.
    std::uint64_t LastStart();
    /// The printer's three switches as bits.
    unsigned Switches() const;
    /// Forgets every line start worked out (the index, the names, the fonts
    /// or the switches changed).
    void ForgetLayout();

    BinaryMarkupEditor* m_editor = nullptr;
    EntropyScroll* m_scroll = nullptr;
    std::unique_ptr<DnaPrettyPrinter> m_printer;
    std::uint8_t m_fn = 0, m_loop = 0;
    std::uint8_t m_danger[6] = {};

    DnaIndex m_index;
    std::uint64_t m_nextPageOffset = 0;
    std::uint64_t m_lastStart = kNone;
    int m_lastStartWidth = -1;
    unsigned m_lastStartSwitches = 0;
    /// The line starts of the function laid out last, as far as a question
    /// needed them, and where that layout stopped.
    struct FunctionLines;
    std::unique_ptr<FunctionLines> m_lines;

    std::unique_ptr<DnaIndexBuilds> m_builds;

    wxDECLARE_EVENT_TABLE();
};
