// The corpus view: the samples of the collections that matched the corpus
// search ('CORP'): local sample folders, the other open projects and the
// external sources, in that order, filtered by a search text on the path.
// Double-clicking a local or project hit opens it in a new tab; an external
// hit opens in the browser when it is a web address.
#pragma once

#include "gui/views/view.h"

#include <wx/dataview.h>

#include <cstdint>
#include <memory>
#include <string>

namespace zefra {
class CorpusMatches;
}
class AnnotationEvent;
class wxSearchCtrl;

class CorpusView : public View
{
public:
    enum ControlId : int {
        ID_SEARCH = 1,
        ID_LIST = 2,
    };
    /// The kinds of hits, in the list's order.
    enum HitKind : int { HIT_LOCAL, HIT_PROJECT, HIT_EXTERNAL };

    CorpusView(ViewHost* workspace, wxWindow* parent);
    ~CorpusView() override;

    // --- View ----------------------------------------------------------------
    bool Copy() override { return true; }
    bool Find() override { return true; }
    bool FindNext() override { return true; }
    bool FindPrevious() override { return true; }
    bool SelectAll() override { return true; }
    /// Asks for a file and writes the hits the search text keeps to it.
    bool Export() override;

    /// Writes the CSV export to `path`; false, after telling the user, when
    /// it could not be written.
    bool ExportTo(const wxString& path);
    /// Refills the list from the shown hits and the search text.
    void Refill();
    /// "Local file", "Open project" or "External".
    static const char* TypeText(int kind);

    // --- state, for the tests --------------------------------------------------
    /// The hits shown, or null before a corpus search finished.
    const std::shared_ptr<const zefra::CorpusMatches>& GetCorpus() const { return m_corpus; }
    wxDataViewListCtrl* GetList() const { return m_list; }
    wxSearchCtrl* GetSearch() const { return m_search; }

private:
    /// Fetches the analysis' 'CORP' annotation, when it has one.
    void FetchCorpus();
    void OnItemActivated(wxDataViewEvent& event);
    void OnAnnotationFinished(AnnotationEvent& event);
    void OnThemeChanged(wxCommandEvent& event);
    void ApplyTheme();
    void BindHub(bool bind);

    std::shared_ptr<const zefra::CorpusMatches> m_corpus;
    std::uint16_t m_analysisId;
    wxSearchCtrl* m_search = nullptr;
    wxDataViewListCtrl* m_list = nullptr;
};
