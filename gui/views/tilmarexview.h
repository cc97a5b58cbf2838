// The similarity-hit view: the functions and strings of the file that the
// similarity lookup matched ('TLMX'), in three lists (function hits, string
// hits, every hit), filtered by a search text and by three switches that
// show or hide the clean, unknown and library hits; a text pane beside them
// gives the families the lookup reported and the selected hit. The lookup is
// started elsewhere (the main window, the analysis options); the view follows
// each finished one and exports the filtered hits as CSV.
#pragma once

#include "gui/toolkit/virtuallist.h"
#include "gui/views/view.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zefra {
class Tilmarex;
class TilmarexMatch;
}
class AnnotationEvent;
class TilmarexRows;
class wxCheckBox;
class wxSearchCtrl;
class wxTextCtrl;

class TilmarexView : public View
{
public:
    enum ControlId : int {
        ID_SEARCH = 1,
        ID_SHOW_CLEAN = 2,
        ID_SHOW_UNKNOWN = 3,
        ID_SHOW_LIBRARY = 4,
        ID_FUZZY = 5,
        ID_FUNCTIONS = 6,
        ID_STRINGS = 7,
        ID_ALL_HITS = 8,
        ID_DETAILS = 9,
    };
    /// The three lists, in the notebook's order.
    enum ListIndex : int { LIST_FUNCTIONS, LIST_STRINGS, LIST_ALL, LIST_COUNT };

    TilmarexView(ViewHost* workspace, wxWindow* parent);
    ~TilmarexView() override;

    // --- View ----------------------------------------------------------------
    /// Copies the text pane's selection when it has the focus, else the
    /// copied column of the current list's selected rows.
    bool Copy() override;
    /// The focus goes to the search box.
    bool Find() override;
    /// Opens the transform dialog on each selected hit of the current list.
    bool Transform() override;
    /// Selects every row of the current list.
    bool SelectAll() override;
    /// Asks for a file and writes the hits the filter keeps to it.
    bool Export() override;

    /// Writes the CSV export to `path`; false, after telling the user, when
    /// it could not be written.
    bool ExportTo(const wxString& path);
    /// Refills the lists from the analysis' hits with the filter as it is.
    void Refill();

    /// Whether the lookup started from the main window asks for fuzzy
    /// matches ("Fuzzy matching", kept in cache.ini).
    bool IsFuzzyMatching() const;

    // --- state, for the tests --------------------------------------------------
    VirtualList* GetList(int index) const { return m_lists[index]; }
    /// The list last focused or selected in, or null.
    VirtualList* GetCurrentList() const { return m_current; }
    wxTextCtrl* GetDetails() const { return m_details; }
    wxSearchCtrl* GetSearch() const { return m_search; }

private:
    /// The hits that pass the switches and the search text, in address order.
    std::vector<const zefra::TilmarexMatch*> FilteredHits(const zefra::Tilmarex& hits) const;
    /// The rows a list shows, or null before the first fill.
    TilmarexRows* RowsOf(const VirtualList* list) const;
    /// The hits of a list's selected rows, in row order.
    std::vector<const zefra::TilmarexMatch*> SelectedHits(const VirtualList* list) const;
    /// The list an event's object (a list or its body) is, or null.
    VirtualList* ListOf(const wxObject* object) const;
    /// The copied column of a list: 3 for the list of every hit, else 0.
    unsigned CopiedColumn(const VirtualList* list) const;
    /// The families, and the hit of a list's row (-1 for none).
    void ShowDetails(const VirtualList* list, long row);
    void OnFilterChanged(wxCommandEvent& event);
    void OnSwitch(wxCommandEvent& event);
    void OnSelectionChanged(VirtualListEvent& event);
    void OnItemActivated(VirtualListEvent& event);
    void OnColumnSorted(VirtualListEvent& event);
    void OnListFocus(wxFocusEvent& event);
    void OnAnnotationFinished(AnnotationEvent& event);
    void OnThemeChanged(wxCommandEvent& event);
    void ApplyTheme();
    void BindHub(bool bind);

    std::uint16_t m_analysisId;
    wxSearchCtrl* m_search = nullptr;
    wxCheckBox* m_showClean = nullptr;
    wxCheckBox* m_showUnknown = nullptr;
    wxCheckBox* m_showLibrary = nullptr;
    wxCheckBox* m_fuzzy = nullptr;
    VirtualList* m_lists[LIST_COUNT] = {};
    std::shared_ptr<TilmarexRows> m_rows[LIST_COUNT];
    VirtualList* m_current = nullptr;
    wxTextCtrl* m_details = nullptr;
    /// The families of the hits shown, as the pane lists them.
    wxString m_families;
};
