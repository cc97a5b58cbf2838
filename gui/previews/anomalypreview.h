// One anomaly that the scanners found: its level, category and name, its
// description, every place it occurs (a click selects the place and moves the
// workspace there) and the Python file of the scanner that reports it.
#pragma once

#include "gui/previews/preview.h"

#include <wx/clntdata.h>

#include <cstdint>
#include <memory>

namespace zefra {
class Analysis;
class Anomalies;
struct AnomalyRecord;
} // namespace zefra
class PythonFileEditorButton;
class WrapFitText;
class wxPropertyGrid;
class wxPropertyGridEvent;

/// Marks a grid row as one place of the anomaly (an analysis address, all
/// ones for none, and a size in bytes).
class AnomalyClientData : public wxClientData
{
public:
    AnomalyClientData(std::uint64_t address_, std::uint64_t size_) : address(address_), size(size_) {}

    std::uint64_t address;
    std::uint64_t size;
};

class AnomalyPreview : public Preview
{
public:
    /// Whether the preview shows elements like `note`.
    static bool Accepts(const zefra::Note& note);
    void ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                     const std::shared_ptr<zefra::Annotation>& annotation, const zefra::Note& note,
                     std::uint64_t address) override;
    AnomalyPreview(wxWindow* parent, DisasmApp* app);

    /// Rebuilds every row from `record` (read here, not kept); `anomalies`
    /// may be empty.
    void Update(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Anomalies> anomalies,
                const zefra::AnomalyRecord* record);
    using wxWindow::Update;

    wxPropertyGrid* GetGrid() const { return m_grid; }
    WrapFitText* GetDescription() const { return m_description; }
    PythonFileEditorButton* GetFileButton() const { return m_fileButton; }

private:
    void AppendTypeRow(int level);
    void OnPropertySelected(wxPropertyGridEvent& event);
    /// The structure view for a place inside a parsed structure, else the
    /// view chosen automatically.
    int ViewFor(std::uint64_t address) const;

    WrapFitText* m_description = nullptr;
    wxPropertyGrid* m_grid = nullptr;
    PythonFileEditorButton* m_fileButton = nullptr;
    std::shared_ptr<zefra::Analysis> m_analysis;
    std::shared_ptr<zefra::Anomalies> m_anomalies;

    wxDECLARE_EVENT_TABLE();
};
