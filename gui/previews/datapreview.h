// The bytes at one address read as every common data type, with the references
// to the place.
#pragma once

#include "gui/previews/preview.h"

#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class AnalysisEvent;
class wxCommandEvent;
class wxPGProperty;
class wxPropertyGrid;
class wxPropertyGridEvent;
class wxRadioButton;
class wxSizeEvent;
namespace zefra {
class Analysis;
class Field;
class FieldAccess;
class FileType;
} // namespace zefra

class DataPreview : public Preview
{
public:
    /// Whether the preview shows elements like `note`.
    static bool Accepts(const zefra::Note& note);
    void ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                     const std::shared_ptr<zefra::Annotation>& annotation, const zefra::Note& note,
                     std::uint64_t address) override;
    DataPreview(wxWindow* parent, DisasmApp* app);
    ~DataPreview() override;

    void Update(std::shared_ptr<zefra::Analysis> analysis, std::uint64_t address);

    /// The grid, for the tests.
    wxPropertyGrid* GetGrid() const { return m_grid; }

private:
    void OnRefresh(wxCommandEvent& event);
    void OnPropertySelected(wxPropertyGridEvent& event);
    void OnPropertyChanged(wxPropertyGridEvent& event);
    void OnFileUpdated(AnalysisEvent& event);
    void OnGridSize(wxSizeEvent& event);

    void ApplyColours();
    void Rebuild();
    void AddFieldRows(std::uint64_t offset);
    void AddReferenceRows();
    void AddRow(wxPGProperty* group, const wxString& label, std::shared_ptr<const zefra::Field> field,
                std::uint64_t offset, bool readOnly);
    /// Builds the rows again from the file and selects the edited row again.
    void RebuildAndReselect();

    std::shared_ptr<zefra::Analysis> m_analysis;
    std::shared_ptr<zefra::FileType> m_fileType;
    std::uint64_t m_address = 0;
    bool m_byteOrderSet = false;
    wxPropertyGrid* m_grid = nullptr;
    std::vector<std::shared_ptr<const zefra::Field>> m_fields;
    /// The row edited last, by (group name, row label): row names change at
    /// every rebuild, these do not.
    std::optional<std::pair<wxString, wxString>> m_edited;
    wxRadioButton* m_littleEndian = nullptr;
    wxRadioButton* m_bigEndian = nullptr;
    wxRadioButton* m_hexadecimal = nullptr;
    wxRadioButton* m_decimal = nullptr;
    // Read by the rows built during one rebuild.
    bool m_hex = true;
    bool m_little = true;
    int m_charset = 1;
};
