// One parsed structure of the file as an editable tree of its fields.
#pragma once

#include "gui/previews/preview.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace zefra {
class Analysis;
class Annotation;
class Field;
class FieldAccess;
class FileStructure;
class FileType;
class StructAccess;
} // namespace zefra
class AnalysisEvent;
class wxCommandEvent;
class wxIdleEvent;
class wxPGProperty;
class wxPropertyGrid;
class wxPropertyGridEvent;

class PropPreview : public Preview
{
public:
    /// Whether the preview shows elements like `note`.
    static bool Accepts(const zefra::Note& note);
    void ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                     const std::shared_ptr<zefra::Annotation>& annotation, const zefra::Note& note,
                     std::uint64_t address) override;
    PropPreview(wxWindow* parent, DisasmApp* app);
    ~PropPreview() override;

    /// Shows `structure` (copied) as rows of its fields, the window of a long
    /// aggregate placed around the selection or `address`. An address without
    /// file bytes leaves the preview as it was. `focus`: the row the preview
    /// then selects by itself takes the keyboard focus.
    virtual void View(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Annotation> annotation,
                      const zefra::StructAccess& structure, std::uint64_t address, bool focus);

private:
    // The rows of one field under `parent` (null: the top level); `cursor` is
    // the file offset that long aggregates keep in their window.
    void AddFieldProperties(const zefra::FieldAccess& access, wxPGProperty* parent, const wxString& label,
                            bool readOnly, std::uint64_t cursor);
    wxPGProperty* AddBitField(const zefra::FieldAccess& access, wxPGProperty* parent, const wxString& label,
                              const wxString& name, bool readOnly, std::uint64_t cursor);
    wxPGProperty* AddAggregate(const zefra::FieldAccess& access, wxPGProperty* parent, const wxString& label,
                               const wxString& name, bool readOnly, std::uint64_t cursor);
    wxPGProperty* AddScalar(const zefra::FieldAccess& access, wxPGProperty* parent, const wxString& label,
                            bool readOnly);
    void AddTruncation(wxPGProperty* category, const wxString& name, std::size_t hidden, bool structure);
    void MarkAnomalies(wxPGProperty* row, const zefra::Field& field, std::uint64_t address);
    void AddPointerTarget(const zefra::FieldAccess& access, wxPGProperty* parent, std::uint64_t cursor);
    std::shared_ptr<const zefra::Field> StringTarget(const std::shared_ptr<const zefra::Field>& target,
                                                     std::uint64_t offset);
    wxPGProperty* Append(wxPGProperty* parent, wxPGProperty* row);

    // Builds the kept structure again (refresh, refused write).
    void Rebuild();
    void SelectCursorRows();
    std::pair<std::uint64_t, std::uint64_t> MatchInterval(const zefra::FieldAccess& access) const;

    void OnFileUpdated(AnalysisEvent& event);
    void OnSettingsChanged(wxCommandEvent& event);
    void OnPropertyChanged(wxPropertyGridEvent& event);
    void OnPropertyDoubleClick(wxPropertyGridEvent& event);
    void OnPropertyRightClick(wxPropertyGridEvent& event);
    void OnIdle(wxIdleEvent& event);

    wxPropertyGrid* m_grid = nullptr;
    bool m_skipNextFileUpdate = false;
    bool m_skipNextDoubleClick = false;
    bool m_focus = false;
    std::uint32_t m_syncPending = 0;
    std::shared_ptr<zefra::Analysis> m_analysis;
    std::shared_ptr<zefra::FileType> m_fileType;
    std::shared_ptr<zefra::FileStructure> m_structures;
    std::unique_ptr<zefra::StructAccess> m_shown;
    std::uint64_t m_address = 0;
    int m_charset = 1;
    // Definitions of the strings that pointers lead to; rows refer to them.
    std::vector<std::shared_ptr<const zefra::Field>> m_madeFields;
};
