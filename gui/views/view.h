// The base of every view, and of the views that show a place in the file.
//
// A view belongs to one workspace (ViewHost) and keeps its own reference
// to the workspace's analysis. File views follow one navigation protocol:
// GoTo moves the view and announces the move on the hub; the other views of
// the same analysis follow it without announcing anything; a hidden view
// only stores where it should stand and renders once when it is shown.
#pragma once

// Complete, so that GetHub() also serves where a wxEvtHandler is wanted.
#include "gui/app/disasmapp.h"
#include "gui/dialogs/highlightoptions.h"

#include <wx/event.h>
#include <wx/string.h>
#include <wx/window.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zefra {
class Analysis;
}
class AnalysisEvent;
class NavigationEvent;
class ViewHost;

/// View ids: the kinds of views of a workspace (also the View menu's command
/// ids minus 2200 and the ids scripts see). 17 to 21 stand for the last used
/// view of a pair; 22 lets the workspace choose from the address.
enum ViewKind : int {
    VIEW_NONE = 0,
    VIEW_SUMMARY = 1,
    VIEW_HEXA = 2,
    VIEW_STRUCTURE = 3,
    VIEW_DISASSEMBLY = 4,
    VIEW_CFG = 5,
    VIEW_SYMBOLS = 6,
    VIEW_STRINGS = 7,
    VIEW_YARA = 8,
    VIEW_SCRIPT = 9,
    VIEW_SOURCE = 10,
    VIEW_DNA = 11,
    VIEW_CORPUS = 12,
    VIEW_INTELLIGENCE = 13,
    VIEW_TILMAREX = 14,
    VIEW_CALLGRAPH = 15,
    VIEW_CAPA = 16,
    VIEW_LAST_DATA = 17,
    VIEW_LAST_CODE = 18,
    VIEW_LAST_SYMBOLS = 19,
    VIEW_LAST_FUNCTION = 20,
    VIEW_LAST_SIGNATURE = 21,
    VIEW_AUTOMATIC = 22,
};

/// A view of one analysis inside its workspace. The commands return true
/// when the view handled them; false lets the main window fall back to its
/// own behaviour (the workspace's copy, the engine's undo, ...).
class View : public wxWindow
{
public:
    /// Creates the view as a child of `parent`; takes the hub and the
    /// analysis from `workspace`.
    View(ViewHost* workspace, wxWindow* parent, int viewId);
    ~View() override;

    /// The view's kind (ViewKind; 17 for the overview scroll bar's windows).
    int GetViewId() const { return m_viewId; }
    /// The workspace that created the view.
    ViewHost* GetPanel() const { return m_panel; }
    /// The application object: event hub, settings, theme and fonts.
    DisasmApp* GetHub() const { return m_hub; }
    const std::shared_ptr<zefra::Analysis>& GetAnalysis() const { return m_analysis; }

    /// The view's page of the user manual ("/ui/views/....html"), from the
    /// descriptor of its kind; empty for a window of no registered kind.
    wxString GetHelpPath() const;
    virtual bool Copy() { return false; }
    virtual bool Paste() { return false; }
    virtual bool Undo() { return false; }
    virtual bool Redo() { return false; }
    virtual bool Find() { return false; }
    virtual bool FindNext() { return false; }
    virtual bool FindPrevious() { return false; }
    /// Saves the view's own document; false when it has none to save.
    virtual bool Save() { return false; }
    virtual bool Transform() { return false; }
    virtual bool SelectAll() { return false; }
    virtual bool Export() { return false; }
    /// Text for the status bar; a non-empty text also names an unsaved
    /// document of the view, which the closing check asks about.
    virtual wxString GetStatusText() const { return wxString(); }
    /// Shows the results the analysis finished before the view was made;
    /// the workspace calls it on every view it makes. A view that reads the
    /// analysis while it is made keeps the default.
    virtual void ShowFinishedResults() {}
    /// Makes one piece of the view that its construction left for the
    /// workspace's idle turns (one piece a turn); false when none waits.
    virtual bool MakeWaitingPiece() { return false; }

protected:
    DisasmApp* m_hub;
    std::shared_ptr<zefra::Analysis> m_analysis;
    ViewHost* m_panel;
    int m_viewId;
};

/// A view that shows a place in the file. Offsets here are addresses of the
/// analysis' address space, not file offsets.
class FileView : public View, public HighlightTarget
{
public:
    FileView(ViewHost* workspace, wxWindow* parent, int viewId);
    ~FileView() override;

    /// Shows or hides the view; showing a view with a stored move renders it
    /// at the stored offset (GoTo).
    bool Show(bool show = true) override;
    /// Made after the other views moved, the view starts where its
    /// workspace is.
    void ShowFinishedResults() override;

    /// Moves the view to `offset`. Hidden: only stores it. Shown: renders it
    /// and, when the offset shown changed, posts EVT_LOCATION_CHANGED (object:
    /// this view) to the hub.
    void GoTo(std::uint64_t offset);

    /// The offset the view shows, or will show once it is visible.
    std::uint64_t GetCurrentOffset() const { return m_currentOffset; }
    /// Whether a move waits for the view to be shown.
    bool IsNavigationPending() const { return m_navigationPending; }

    /// The address range the view shows now: begin inclusive, end exclusive.
    virtual std::pair<std::uint64_t, std::uint64_t> GetDisplayedRange() const = 0;
    /// Starts typing over the bytes in place at the first byte of the
    /// engine's selection, as the Insert key does in the view's byte
    /// column (an edit going on elsewhere ends first). False when the view
    /// has no such column or the byte is not on its page.
    virtual bool StartEditing() { return false; }
    /// The view's highlight options; `comparison` is true in a workspace that
    /// has a comparison partner. None by default.
    std::vector<HighlightOption> GetHighlightOptions(bool comparison) const override;
    /// Renders the view at `offset`; returns the offset actually shown (a view
    /// may snap to a line or instruction start). Called only while shown.
    virtual std::uint64_t ShowOffset(std::uint64_t offset) = 0;

    /// The highlight pop-up of this view, centred on the workspace and
    /// modal, for the workspace's kind (with or without a partner).
    void ShowHighlightDialog();
    /// Reads the flags of every option from the volatile settings (cache.ini).
    void LoadHighlightOptions();
    // HighlightTarget; the flags are loaded on first use.
    std::size_t GetHighlightCount() override;
    bool IsHighlightEnabled(std::size_t number) override;
    void InvertHighlight(std::size_t number) override;
    /// Sets every flag; the caller saves and announces the change.
    void SetAllHighlights(bool enabled);
    /// Writes the flags back; does nothing before they were loaded.
    void SaveHighlightOptions() override;
    int GetHighlightKind() const override { return m_viewId; }
    wxObject* GetHighlightSource() override { return this; }

protected:
    /// Whether the workspace has a comparison partner.
    bool IsComparison() const;

    void OnNavigation(NavigationEvent& event);
    void OnAnalysis(AnalysisEvent& event);
    void OnHighlightChanged(wxCommandEvent& event);
    void OnSize(wxSizeEvent& event);
    /// Key-down keys of every file view: Tab opens the highlight dialog,
    /// Shift+Tab switches every option off when one is on, else all on.
    /// Other keys are skipped.
    void OnHighlightKey(wxKeyEvent& event);
    /// Characters a view's own handler passed on: Backspace goes back in the
    /// workspace's history, "." to the last modification, and the letters of
    /// the jump table to the next or previous element of their kind.
    /// Characters with Ctrl or Alt, and characters of no command, are skipped.
    void OnKeyboard(wxKeyEvent& event);
    /// Alt+Left and Alt+Right step back and forth through the workspace's
    /// history, as the main window's Previous and Next Location do (a view's
    /// text control would otherwise take the arrows for itself); true when
    /// the key was one of them.
    bool HandleHistoryKey(const wxKeyEvent& event);

    HighlightFlags m_highlight;
    std::uint64_t m_currentOffset = 0;
    bool m_navigationPending = true;

private:
    void BindHub(bool bind);

    std::uint16_t m_analysisId;

    wxDECLARE_EVENT_TABLE();
};
