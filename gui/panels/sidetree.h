// The frame the three side panels share: a search box, hidden until the user
// types, above a tree of what the shown workspace's analysis found; the
// theme's colours, the keys, the Size column's width, and following the
// current workspace through the hub. Each panel derives from it, gives its
// row of parameters and fills the tree itself.
#pragma once

#include "gui/app/events.h"

#include <wx/dataview.h>
#include <wx/panel.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace zefra {
class Analysis;
}
class DisasmApp;
class PreviewPane;
class ProjectPanel;
class wxBoxSizer;
class wxMenu;
class wxSearchCtrl;

class SideTreePanel : public wxPanel
{
public:
    /// The tree control's window id, the same in every panel.
    static constexpr int TreeId = 5;
    /// The width of the Size column: the width of this text.
    static constexpr const char* SizeSample = "125.12MB";

    /// What sets one panel apart from the others.
    struct Frame
    {
        int searchId;
        const char* hint;
        bool multiple;       // several rows may be selected
        bool rowLines;       // alternate rows drawn in the alternate colour
        const char* sizeType; // value type of the Size column; null for none
        bool sizeInDip;      // the Size column's first width is converted from DIP
        int pane;            // the pane whose caption the panel sets
        bool selectAll;      // Ctrl+A selects every row
        bool treeFont;       // the tree takes the interface font too
    };

    ~SideTreePanel() override;

    wxDataViewCtrl* GetTree() const { return m_tree; }
    wxSearchCtrl* GetSearchBox() const { return m_search; }
    /// The analysis whose findings the panel shows; empty for none.
    const std::shared_ptr<zefra::Analysis>& GetShownAnalysis() const { return m_analysis; }
    /// The search box's whole text.
    wxString GetFilter() const;
    /// Whether the tree shows its vertical scroll bar now.
    bool ShowsVerticalScrollBar() const;

    void OnThemeChanged(wxCommandEvent& event);
    void OnChar(wxKeyEvent& event);
    void OnSearchText(wxCommandEvent& event);
    void ClearSearch(wxCommandEvent& event);
    void OnSize(wxSizeEvent& event);

protected:
    /// Builds the search box and the tree (no column yet); the derived
    /// constructor then associates its model and calls FinishFrame.
    SideTreePanel(DisasmApp* app, wxWindow* parent, const Frame& frame);
    /// Appends the columns, applies the theme and binds the hub's events.
    void FinishFrame();

    // --- what each panel does on the frame's events --------------------------
    virtual void OnProjectSwitched(AnalysisEvent& event) = 0;
    virtual void OnProjectClosed(AnalysisEvent& event) = 0;
    /// EVT_ANNOTATION_FINISHED of any workspace.
    virtual void Rebuild(AnnotationEvent& event) = 0;
    /// The search text changed while an analysis is shown.
    virtual void RebuildFiltered() = 0;
    /// Runs a change of the tree's rows (a filtered rebuild, a new model)
    /// so that the selection moves only where the user moves it: the tree's
    /// own moves of its cursor while rows go select nothing and preview
    /// nothing, and rows it selected of its own accord are unselected.
    void ChangeRowsQuietly(const std::function<void()>& change);
    /// The tree scrolls to a row asked for (EnsureVisible) in its next idle
    /// turn, asking the model for the row's parents then: call this before
    /// rows are freed or the model replaced, so that it scrolls now, while
    /// the row is still there.
    void SettleRows();
    virtual void OnSelectionChanged(wxDataViewEvent& event) = 0;
    virtual void OnItemActivated(wxDataViewEvent& event) = 0;
    virtual void OnContextMenu(wxDataViewEvent& event) = 0;

    // --- shared pieces -------------------------------------------------------
    /// Whether the panel shows an analysis and `id` is that analysis' id.
    bool ShowsAnalysis(int id) const;
    /// The shown analysis becomes that of the workspace with the id, or none.
    void ShowAnalysisOf(int id);
    /// Whether the shown analysis has the annotation of the tag.
    bool ShownHas(std::uint32_t tag) const;
    /// A synthesized EVT_ANNOTATION_FINISHED of the shown analysis for a tag.
    void RebuildTag(std::uint32_t tag);
    /// The workspace of the shown analysis, or null.
    ProjectPanel* FindShownProject() const;
    /// The workspace in front, or null.
    ProjectPanel* GetCurrentProject() const;
    PreviewPane* GetPreviewPane() const;
    /// Sets the caption of the panel's pane.
    void SetCaption(const wxString& caption);
    /// Collapses an expanded container, expands a collapsed one.
    void ToggleItem(const wxDataViewItem& item);
    /// Pops the menu up at the event's position (in the tree's coordinates)
    /// and deletes it when it closes.
    void PopupMenuAt(wxMenu* menu, const wxDataViewEvent& event);

    DisasmApp* m_app;
    wxBoxSizer* m_sizer = nullptr;
    wxSearchCtrl* m_search = nullptr;
    wxDataViewCtrl* m_tree = nullptr;
    wxDataViewColumn* m_nameColumn = nullptr;
    wxDataViewColumn* m_sizeColumn = nullptr;
    std::shared_ptr<zefra::Analysis> m_analysis;
    Frame m_frame;

private:
    void OnProjectSwitchedHub(AnalysisEvent& event) { OnProjectSwitched(event); }
    void OnProjectClosedHub(AnalysisEvent& event) { OnProjectClosed(event); }
    void OnAnnotationFinishedHub(AnnotationEvent& event) { Rebuild(event); }
    void OnSelectionChangedTree(wxDataViewEvent& event)
    {
        if (m_quietSelection == 0)
            OnSelectionChanged(event);
    }
    void OnItemActivatedTree(wxDataViewEvent& event) { OnItemActivated(event); }
    void OnContextMenuTree(wxDataViewEvent& event) { OnContextMenu(event); }
    int SampleWidth() const;
    /// The Size column as wide as the sample, the Name column the rest of
    /// the tree's width less a shown vertical scroll bar, at least 220.
    void FitColumns();
    void OnTreeIdle(wxIdleEvent& event);

    bool m_hubBound = false;
    int m_quietSelection = 0; // inside ChangeRowsQuietly
    bool m_fittedWithBar = false; // the scroll bar was shown at the last fit
};

/// A new menu, owned by the caller, with one item "Expand All" that opens
/// `item` and everything below it.
wxMenu* CreateExpandAllMenu(wxDataViewCtrl* tree, const wxDataViewItem& item);
