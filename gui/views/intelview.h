// The intelligence view: the answer of every threat-intelligence service
// asked about the file's digests ('INTL'), one row per service with the
// state of its query and, under it, one row per detection the service
// returned. The lookup is the main window's command; the view shows what the
// engine publishes, copies detections as text and exports the whole result
// as CSV. "Hide unknown" leaves detections of level 1 out of the tree (not
// out of the export).
#pragma once

#include "gui/views/view.h"

#include <wx/dataview.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zefra {
class Intelligence;
struct Detection;
}
class AnnotationEvent;
class wxCheckBox;
class wxPanel;
class wxStaticText;

/// The tree's rows, copied from one result set: the services in the result
/// set's order, each with the detections the "Hide unknown" switch keeps.
/// Items carry their position, never a pointer: the root is 0, service i
/// (from 1) is i, detection j (from 1) of service i is i + (j << 32). An
/// identifier that names no row is answered with nothing.
class IntelModel : public wxDataViewModel
{
public:
    enum Column : unsigned { COLUMN_SOURCE, COLUMN_LEVEL, COLUMN_SIGNATURE, COLUMN_COUNT };

    /// One service as the model keeps it.
    struct Row
    {
        std::string service;
        std::uint8_t status = 0;
        std::wstring error;
        std::wstring link;
        std::vector<zefra::Detection> detections;
    };

    /// Copies the results of `intelligence`; with `hideUnknown`, detections
    /// of level 1 are left out. `analysis` is not kept.
    IntelModel(const std::shared_ptr<zefra::Analysis>& analysis, std::shared_ptr<const zefra::Intelligence> intelligence,
               DisasmApp* app, bool hideUnknown);
    ~IntelModel() override;

    /// The tree text of a service row: the name with its query state.
    static wxString StatusText(const std::string& service, std::uint8_t status, const std::wstring& error);
    /// The CSV text of a query state ("OK", "DEACTIVATED", ...; empty for an
    /// unknown value).
    static const char* StatusCsvText(std::uint8_t status);
    /// The icon id (toolkit art) of a query state, or empty when it has none.
    static wxString StatusIcon(std::uint8_t status);

    static wxDataViewItem ServiceItem(std::size_t service);
    static wxDataViewItem DetectionItem(std::size_t service, std::size_t detection);
    /// The row of a service item (1-based position), or null.
    const Row* ServiceOf(const wxDataViewItem& item) const;
    /// The detection an item names, or null (service rows, the root and
    /// identifiers that name nothing); `row` receives its service.
    const zefra::Detection* DetectionOf(const wxDataViewItem& item, const Row** row = nullptr) const;
    const std::vector<Row>& GetRows() const { return m_rows; }

    // wxDataViewModel
    unsigned int GetColumnCount() const override { return COLUMN_COUNT; }
    wxString GetColumnType(unsigned int column) const override;
    void GetValue(wxVariant& value, const wxDataViewItem& item, unsigned int column) const override;
    bool SetValue(const wxVariant&, const wxDataViewItem&, unsigned int) override { return false; }
    bool GetAttr(const wxDataViewItem& item, unsigned int column, wxDataViewItemAttr& attr) const override;
    wxDataViewItem GetParent(const wxDataViewItem& item) const override;
    bool IsContainer(const wxDataViewItem& item) const override;
    unsigned int GetChildren(const wxDataViewItem& parent, wxDataViewItemArray& children) const override;

private:
    std::shared_ptr<const zefra::Intelligence> m_intelligence;
    DisasmApp* m_app;
    std::vector<Row> m_rows;
};

class IntelView : public View
{
public:
    enum ControlId : int {
        ID_LOOKUP = 1,
        ID_TREE = 2,
        ID_HIDE_UNKNOWN = 3,
    };

    IntelView(ViewHost* workspace, wxWindow* parent);
    ~IntelView() override;

    // --- View ----------------------------------------------------------------
    /// Copies the selected detections, one line each.
    bool Copy() override;
    /// Opens every service and selects every detection row.
    bool SelectAll() override;
    /// Asks for a file and writes every detection of every service to it.
    bool Export() override;
    /// The focus goes to the tree.
    void SetFocus() override;

    /// Writes the CSV export to `path`; false, after telling the user, when
    /// it could not be written.
    bool ExportTo(const wxString& path);
    /// A new model from the shown results and the "Hide unknown" switch
    /// (stored in cache.ini), with every service opened.
    void RebuildModel();

    // --- state, for the workspace and the tests ----------------------------
    /// The results shown; never null.
    const std::shared_ptr<const zefra::Intelligence>& GetIntelligence() const { return m_intelligence; }
    IntelModel* GetModel() const;
    wxDataViewCtrl* GetTree() const { return m_tree; }

private:
    void OnAnnotationFinished(AnnotationEvent& event);
    void OnThemeChanged(wxCommandEvent& event);
    void OnItemActivated(wxDataViewEvent& event);
    /// The row under the pointer tells a failed lookup's reason whole as
    /// the tree's tooltip: the row is often too narrow for it.
    void OnTreeMotion(wxMouseEvent& event);
    void OnLookup(wxCommandEvent& event);
    void ExpandServices();
    void BindHub(bool bind);

    std::shared_ptr<const zefra::Intelligence> m_intelligence;
    std::uint16_t m_analysisId;
    wxPanel* m_header = nullptr;
    wxStaticText* m_title = nullptr;
    wxString m_treeTip;
    wxCheckBox* m_hideUnknown = nullptr;
    wxDataViewCtrl* m_tree = nullptr;
};
