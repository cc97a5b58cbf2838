// The base of the views that show one list under a bar: a count on the
// left, the view's own filters, then a search box and a CSV export button.
// It builds the bar's shared parts and the list, follows the hub's events
// for its analysis, and answers the commands every such view answers alike
// (find, focus, export through the save dialog), so that a view keeps only
// its own rows, filters and menus.
#pragma once

#include "gui/toolkit/virtuallist.h"
#include "gui/views/view.h"

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

class AnnotationEvent;
class wxBitmapButton;
class wxBoxSizer;
class wxPanel;
class wxSearchCtrl;
class wxStaticText;

class SearchListView : public View
{
public:
    /// Puts the focus in the search box.
    bool Find() override;
    /// Asks where to save the CSV export (starting in the last folder used)
    /// and writes it there; nothing when the user cancels.
    bool Export() override;
    /// Puts the focus on the list.
    void SetFocus() override;

    /// Writes the view's CSV export to `path`; false, after telling the
    /// user, when it could not be written.
    virtual bool ExportTo(const wxString& path) = 0;

    VirtualList* GetList() const { return m_list; }
    wxStaticText* GetCountLabel() const { return m_count; }
    wxSearchCtrl* GetSearch() const { return m_search; }
    wxBitmapButton* GetExportButton() const { return m_export; }

protected:
    /// `exportTitle` and `exportName`: the save dialog's title and the file
    /// name it proposes.
    SearchListView(ViewHost* workspace, wxWindow* parent, int viewId, const wxString& exportTitle,
                   const wxString& exportName);

    /// Makes the bar with the count label (showing `count`) at its left and
    /// room after it; the view adds its own controls to the returned sizer,
    /// then calls FinishBar.
    wxBoxSizer* CreateBar(const wxString& count);
    /// Adds the search box (`searchWidth` wide, in pixels) and the export
    /// button at the bar's right.
    void FinishBar(wxBoxSizer* bar, int searchId, int searchWidth);
    /// Makes the list below the bar, taking the rest of the view; Tab,
    /// Return and Down in the search box move to it.
    void CreateList(int listId);
    /// Binds (or unbinds) the handlers below to the hub: the end of this
    /// analysis and of its annotations, and theme changes. The view calls it
    /// last in its constructor and first in its destructor, so that no
    /// event reaches it half made.
    void BindListHub(bool bind);
    /// Colours the bar and the list from the theme; `stripes`: alternate
    /// rows take the theme's second background.
    void ApplyListTheme(bool stripes);
    /// Shows `text` in the count label and lays the bar out again.
    void SetCount(const wxString& text);

    /// The items of the selected rows, in row order; `at(row)` is a row's
    /// item, or null for none.
    template <class At>
    auto GetSelectedItems(At at) const
    {
        std::vector<decltype(at(std::size_t()))> items;
        for (std::size_t row : m_list->GetSelectedRows())
            if (const auto item = at(row))
                items.push_back(item);
        return items;
    }
    /// The rows, in order, of these items among the `count` rows that
    /// `at(row)` names: one pass, ending when every item is found.
    template <class Item, class At>
    static std::vector<std::size_t> FindRows(const std::vector<Item>& items, std::size_t count, At at)
    {
        const std::unordered_set<Item> wanted(items.begin(), items.end());
        std::vector<std::size_t> rows;
        for (std::size_t row = 0; row < count && rows.size() < wanted.size(); ++row)
            if (wanted.count(at(row)))
                rows.push_back(row);
        return rows;
    }
    /// Orders `model` by the list's sorted column; false, leaving it as it
    /// is, when no column is sorted.
    template <class Model>
    bool SortAsList(Model& model) const
    {
        if (m_list->GetSortColumn() < 0)
            return false;
        model.Sort(static_cast<unsigned>(m_list->GetSortColumn()), m_list->IsSortAscending());
        return true;
    }

    virtual void OnAnalysisFinished(AnalysisEvent& event) = 0;
    virtual void OnAnnotationFinished(AnnotationEvent& event) = 0;
    virtual void OnThemeChanged(wxCommandEvent& event) = 0;

    wxPanel* m_bar = nullptr;
    wxStaticText* m_count = nullptr;
    wxSearchCtrl* m_search = nullptr;
    wxBitmapButton* m_export = nullptr;
    VirtualList* m_list = nullptr;
    const std::uint16_t m_analysisId;

private:
    void OnSearchKey(wxKeyEvent& event);
    void OnExportButton(wxCommandEvent& event);

    wxString m_exportTitle;
    wxString m_exportName;
};
