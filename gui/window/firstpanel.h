// The start page: shown in the main window's central area while no workspace
// is shown. Lists the recent files (a row opens its file in a new tab), the
// changelog and the links into the manual.
#pragma once

#include <wx/datetime.h>
#include <wx/panel.h>
#include <wx/string.h>

#include <cstdint>
#include <vector>

class BinaryMarkupEditor;
class DisasmApp;
class DisasmWindow;
class RoundedTitlePanel;
class wxDataViewCtrl;
class wxDataViewEvent;
class wxDataViewListCtrl;
class wxGenericHyperlinkCtrl;
class wxHyperlinkEvent;
class wxStaticText;
class wxThreadEvent;

class FirstPanel : public wxPanel
{
public:
    /// Command ids its buttons send up to the main window.
    enum { ID_OPEN = 1, ID_DOWNLOAD = 2509, ID_PREFERENCES = 30 };

    /// Built by the main window the first time it shows the page.
    FirstPanel(DisasmWindow* window, wxWindow* parent);
    ~FirstPanel() override;

    /// Rebuilds every row from the application's recent-file list.
    void UpdateRecentFiles();
    /// Applies the theme colours; bound to EVT_THEME_CHANGED.
    void OnThemeChanged(wxCommandEvent& event);

    wxDataViewListCtrl* GetRecentList() const { return m_recent; }
    const std::vector<wxString>& GetRowPaths() const { return m_rowPaths; }
    BinaryMarkupEditor* GetChangelog() const { return m_changelog; }
    const wxString& GetChangelogText() const { return m_changelogText; }

    /// The "Size" cell: "Not available" for 0, else the size in B, KB, MB, GB or TB.
    static wxString FormatRecentSize(std::uint64_t size);
    /// The "Last open" cell: "%H:%M" within one whole day of `now`, else
    /// "%Y/%m/%d %H:%M", local time.
    static wxString FormatLastOpen(const wxDateTime& lastOpen, const wxDateTime& now);
    /// The changelog text of "news.txt" at `path`, or the message saying why not.
    static wxString ReadNews(const wxString& path);
    /// Shows "news.txt" of the application root in the changelog (again when
    /// the news check has stored a new one).
    void LoadChangelog();

private:
    void OnRecentFileActivated(wxDataViewEvent& event);
    void OnRecentListSize(wxSizeEvent& event);
    void OnShow(wxShowEvent& event);
    void OnChar(wxKeyEvent& event);
    void OnNewsUpdated(wxThreadEvent& event);
    void OpenRow(int row);
    void AddManualLink(RoundedTitlePanel* box, const wxString& art, const wxString& label, const wxString& page);
    wxGenericHyperlinkCtrl* AddLink(RoundedTitlePanel* box, const wxString& art, const wxString& label);

    DisasmWindow* m_window;
    DisasmApp* m_app;
    std::vector<wxWindow*> m_plainTexts;
    std::vector<wxWindow*> m_accentTexts;
    std::vector<wxWindow*> m_dimTexts;
    std::vector<RoundedTitlePanel*> m_boxes;
    std::vector<wxWindow*> m_bars;
    std::vector<wxGenericHyperlinkCtrl*> m_links;
    BinaryMarkupEditor* m_changelog = nullptr;
    wxString m_changelogText;
    wxDataViewListCtrl* m_recent = nullptr;
    std::vector<wxString> m_rowPaths;
    int m_sizeWidth = 0;  // width of "44444 GB" plus 10 DIP
    int m_dateWidth = 0;  // width of "2012/08/05 45:44" plus 10 DIP
    int m_rowHeight = 0;
};
