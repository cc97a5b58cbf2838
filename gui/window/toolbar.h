// The panel of the main window's "main" pane: the file tools, the project
// chooser, the navigation history tools and the view chooser above the area
// of open tabs. The toolbar keeps the ordered list of tabs and the one shown.
#pragma once

#include "gui/app/events.h"
#include "gui/workspace/projectpanel.h"

#include <wx/bitmap.h>
#include <wx/font.h>
#include <wx/panel.h>
#include <wx/popupwin.h>
#include <wx/timer.h>

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

class DisasmApp;
class MultiProjectsPanel;
class ProjectCombo;
class WrapFitText;
class wxBitmapComboBox;
class wxBoxSizer;
class wxMenu;
class wxRadioButton;
class wxScrolledWindow;
class wxSizerItem;
class wxStaticBitmap;
class wxStaticText;
class wxToolBar;

namespace zefra {
class Analysis;
}

// One row of the open-projects list: the tab's file chain, size, SHA-256 and type.
class ProjectComboPopupItem : public wxPanel
{
public:
    ProjectComboPopupItem(DisasmApp* hub, wxWindow* parent, MultiProjectsPanel* tab);

    /// Fills the row from the tab's top workspace (an empty tab: the plain
    /// file icon alone). A new row is filled before the list first shows.
    void UpdateContent();
    /// Marks the row to be filled again before the list is next shown.
    void MarkStale() { m_stale = true; }
    bool IsStale() const { return m_stale; }

    /// Sets the row's and every child's background.
    bool SetBackgroundColour(const wxColour& colour) override;
    /// Sets every child's foreground.
    bool SetForegroundColour(const wxColour& colour) override;

    MultiProjectsPanel* GetTab() const { return m_tab; }
    wxRadioButton* GetRadio() const { return m_radio; }
    /// The row's icon and texts: null until the row is first filled.
    wxStaticBitmap* GetIcon() const { return m_icon; }
    WrapFitText* GetTitle() const { return m_title; }
    wxStaticText* GetSizeText() const { return m_size; }
    wxStaticText* GetShaText() const { return m_sha; }
    wxStaticText* GetTypeText() const { return m_type; }

private:
    void OnMouse(wxMouseEvent& event);
    void BuildContent();

    DisasmApp* m_hub;
    MultiProjectsPanel* m_tab;
    wxRadioButton* m_radio;
    // Made with the row's first filling (null before).
    wxStaticBitmap* m_icon = nullptr;
    WrapFitText* m_title = nullptr;
    wxStaticText* m_size = nullptr;
    wxStaticText* m_sha = nullptr;
    wxStaticText* m_type = nullptr;
    wxColour m_foreground;
    bool m_stale = true;

    wxDECLARE_EVENT_TABLE();
};

// The list of open tabs that drops down below the project chooser. Its rows
// are in the order of the toolbar's list of tabs.
class ProjectComboPopup : public wxPopupTransientWindow
{
public:
    ProjectComboPopup(DisasmApp* hub, ProjectCombo* control);
    ~ProjectComboPopup() override;

    /// Appends a row for a new tab, makes it current; returns the current index.
    int AddProject(MultiProjectsPanel* tab);
    /// Removes the tab's row; returns the current index afterwards (-1 when
    /// no row is left): the position of the tab to show next.
    int RemoveProject(MultiProjectsPanel* tab);
    /// Refreshes the chooser's title when the tab's row is current; the row
    /// itself is filled at once while the list is shown, otherwise before
    /// it is next shown.
    void UpdateProject(MultiProjectsPanel* tab);
    /// Makes a row current (-1: none); with `post`, sends the switch event
    /// (wxEVT_CHOICE, id 2) to the chooser.
    void Select(int index, bool post);
    /// The chooser's title for the current row: first file, " ...  ► ", last file.
    wxString BuildTitle() const;
    /// Fills the rows that changed while hidden, resets hover colours and
    /// scrolls to the current row before showing.
    void PrepareShow();

    int GetCurrentIndex() const { return m_current; }
    int GetHoveredIndex() const { return m_hovered; }
    size_t GetCount() const { return m_rows.size(); }
    ProjectComboPopupItem* GetRow(size_t index) const { return m_rows[index]; }
    wxScrolledWindow* GetList() const { return m_list; }

    void PropagateMouseEvent(wxMouseEvent& event);

private:
    void OnMotion(wxMouseEvent& event);
    void OnMouseLeave(wxMouseEvent& event);
    void OnLeftDown(wxMouseEvent& event);
    void OnThemeChanged(wxCommandEvent& event);
    void OnProjectOpened(AnalysisEvent& event);
    void OnProjectClosed(AnalysisEvent& event);
    void OnProjectChanged(AnalysisEvent& event);
    void OnAnnotationChanged(AnnotationEvent& event);

    int RowAtPointer() const;
    void SetHovered(int index);
    void ApplyNormalColours(ProjectComboPopupItem* row);
    void ProjectChanged(int id);

    DisasmApp* m_hub;
    ProjectCombo* m_control;
    wxScrolledWindow* m_list;
    std::vector<ProjectComboPopupItem*> m_rows;
    int m_current = -1;
    int m_hovered = -1;
    std::unordered_map<std::uint16_t, MultiProjectsPanel*> m_tabIndex;

    wxDECLARE_EVENT_TABLE();
};

// The project chooser: names the tab in front, counts the open tabs and
// opens their list on a click.
class ProjectCombo : public wxWindow
{
public:
    enum { ID = 2, ID_FLASH_TIMER = 1 };

    ProjectCombo(DisasmApp* hub, wxWindow* parent);

    /// Sizes, places and opens the list of open tabs below the chooser.
    void ShowPopup();
    void SetTitle(const wxString& title);
    wxString GetTitle() const { return m_title; }

    ProjectComboPopup* GetPopup() const { return m_popup; }
    /// Asks for a short flash at the next idle time (a tab was added or removed).
    void RequestFlash() { m_flashRequest = true; }
    bool IsFlashRequested() const { return m_flashRequest; }
    int GetFlashCounter() const { return m_flashCounter; }
    bool IsHovered() const { return m_hover; }

private:
    void OnLeftDown(wxMouseEvent& event);
    void OnMouseEnter(wxMouseEvent& event);
    void OnMouseLeave(wxMouseEvent& event);
    void OnEraseBackground(wxEraseEvent& event);
    void OnPaint(wxPaintEvent& event);
    void OnTimer(wxTimerEvent& event);
    void OnIdle(wxIdleEvent& event);

    DisasmApp* m_hub;
    ProjectComboPopup* m_popup = nullptr;
    wxString m_title;
    wxSize m_titleSize;
    wxSizerItem* m_cloneSlot = nullptr;
    wxSizerItem* m_titleSlot = nullptr;
    wxSizerItem* m_switchSlot = nullptr;
    wxColour m_highlight;
    wxColour m_highlightText;
    wxColour m_border;
    bool m_hover = false;
    bool m_flashRequest = false;
    int m_flashCounter = 0;
    wxTimer m_timer;
    wxBitmap m_buffer;
    wxBitmap m_cloneBitmap;
    wxBitmap m_switchBitmap;
    wxFont m_smallFont;

    wxDECLARE_EVENT_TABLE();
};

class DisasmToolbar : public wxPanel
{
public:
    /// Command ids of the tools and the view chooser.
    enum {
        ID_TOGGLE_PANES = 2361, ID_OPEN = 1, ID_CLOSE = 18, ID_BACK = 32, ID_FORTH = 33,
        ID_SHOW_PROJECTS = 19, ID_VIEW_CHOOSER = 1300,
        ID_BACK_ITEM = 1100, ID_FORTH_ITEM = 1200, HISTORY_ITEMS = 16
    };

    /// Created once by the main window, with the application as hub.
    DisasmToolbar(wxWindow* parent, DisasmApp* app);
    ~DisasmToolbar() override;

    /// Makes a tab (or none) the shown one.
    void SetCurrentTab(MultiProjectsPanel* tab);
    MultiProjectsPanel* GetCurrentTab() const { return m_currentTab; }
    /// Every open tab in the order it was added; the main window appends and
    /// erases. The tabs are child windows of the toolbar.
    std::vector<MultiProjectsPanel*>& GetTabs() { return m_tabs; }
    const std::vector<MultiProjectsPanel*>& GetTabs() const { return m_tabs; }
    wxBoxSizer* GetTabSizer() const { return m_tabSizer; }
    ProjectCombo* GetProjectCombo() const { return m_projectChooser; }

    /// Enables "Go back" and "Go forth" from the current workspace's history.
    void UpdateHistoryButtons();

    wxToolBar* GetFileToolBar() const { return m_fileToolbar; }
    wxToolBar* GetHistoryToolBar() const { return m_historyToolbar; }
    wxBitmapComboBox* GetViewChooser() const { return m_viewChooser; }
    /// The chooser position of a view id, or -1 when the chooser lists none.
    int GetViewPosition(int viewId) const;

    /// One item of a history menu: command id and text ("3: 0x401000").
    struct HistoryItem
    {
        int id;
        wxString text;
    };
    /// The items of the back (`forth` false) or forth menu of a history whose
    /// present position has index `present`, nearest first, at most 16; a
    /// last item of id wxID_ANY and text "..." when more positions exist.
    static std::vector<HistoryItem> HistoryMenuItems(const std::vector<ProjectPanel::HistoryEntry>& history,
                                                     size_t present, bool forth, const zefra::Analysis& analysis);

private:
    void OnShowProjects(wxCommandEvent& event);
    void OnProjectChoice(wxCommandEvent& event);
    void OnViewChoice(wxCommandEvent& event);
    void OnBackMenu(wxCommandEvent& event);
    void OnForthMenu(wxCommandEvent& event);
    void OnBackItem(wxCommandEvent& event);
    void OnForthItem(wxCommandEvent& event);
    void UpdateCloseButton(AnalysisEvent& event);
    void OnProjectClosed(AnalysisEvent& event);
    void OnViewChanged(wxCommandEvent& event);
    void OnThemeChanged(wxCommandEvent& event);

    ProjectPanel* GetCurrentPanel() const;
    void ApplyTheme();
    // The drop-down menu of the back (`forth` false) or forth tool.
    wxMenu* BuildHistoryMenu(bool forth) const;

    DisasmApp* m_app;
    wxToolBar* m_historyToolbar = nullptr;
    wxToolBar* m_fileToolbar = nullptr;
    wxBoxSizer* m_tabSizer = nullptr;
    ProjectCombo* m_projectChooser = nullptr;
    MultiProjectsPanel* m_currentTab = nullptr;
    std::vector<MultiProjectsPanel*> m_tabs;
    wxBitmapComboBox* m_viewChooser = nullptr;
    std::map<int, int> m_viewPositions;

    wxDECLARE_EVENT_TABLE();
};
