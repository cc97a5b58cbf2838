// The preview pane: shows a preview of whatever lies under the cursor or the
// selection of a view or side panel, below a header with a title, a subtitle
// and a "keep" box that freezes the current preview.
#pragma once

#include "gui/app/events.h"
#include "gui/app/previewpane.h"
#include "gui/previews/preview.h"
#include "gui/previews/previewregistry.h"

#include <wx/panel.h>
#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zefra {
class Constant;
} // namespace zefra

class DisasmApp;
class wxBoxSizer;
class wxCheckBox;
class wxStaticText;

class PreviewPanel : public wxPanel, public PreviewPane
{
public:
    /// Created once by the main window as the window of its "preview" pane.
    PreviewPanel(DisasmApp* app, wxWindow* parent);
    ~PreviewPanel() override;

    /// The preview that suits the element's dynamic type; `address` all ones
    /// for none.
    void PreviewNote(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Annotation> annotation,
                     const zefra::Note* note, std::uint64_t address) override;
    /// The element of the tag's annotation at the address.
    void PreviewAddress(std::shared_ptr<zefra::Analysis> analysis, std::uint32_t tag, std::uint64_t address) override;
    void PreviewTypedData(std::shared_ptr<zefra::Analysis> analysis, std::uint64_t address) override;
    /// The range [start, start + size) with its histogram.
    void PreviewRange(std::shared_ptr<zefra::Analysis> analysis, std::uint64_t start, std::uint64_t size) override;
    void PreviewYaraMatch(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Signatures> signatures,
                          const zefra::ScanRule& rule) override;
    void PreviewCapaRule(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::CapaScan> capa,
                         const zefra::capa::RuleEvaluation& evaluation) override;
    void PreviewStructure(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Annotation> annotation,
                          const zefra::StructAccess& structure, std::uint64_t address) override;
    void PreviewAnomaly(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Anomalies> anomalies,
                        std::shared_ptr<const zefra::AnomalyRecord> record) override;
    void ShowDataPopup(wxWindow* view, std::shared_ptr<zefra::Analysis> analysis, std::uint64_t address, int viewId,
                       const wxRect& screenRect) override;

    /// Shows `preview` (or none) with the texts; an empty title unticks and
    /// hides the keep box.
    void SetPreview(Preview* preview, const wxString& title, const wxString& subtitle);
    /// Destroys every preview; each is made again when it is next shown.
    void DropPreviews();
    /// Destroys and re-creates every preview, all hidden.
    void CreatePreviews();

    Preview* GetCurrentPreview() const { return m_current; }
    bool IsPreviewShown() const override { return m_current != nullptr; }
    /// The pane's preview of a kind, null while not made.
    Preview* GetPreview(const PreviewDescriptor* kind) const;
    template <class Kind>
    Kind* GetPreview() const
    {
        return static_cast<Kind*>(GetPreview(FindPreview<Kind>()));
    }
    std::uint16_t GetPreviewedAnalysisId() const { return m_previewedId; }
    wxStaticText* GetTitle() const { return m_title; }
    wxStaticText* GetSubtitle() const { return m_subtitle; }
    wxCheckBox* GetKeepBox() const { return m_keep; }
    /// The preview kind of an element by its dynamic type alone (constants,
    /// capa notes and dynamic strings are refined by PreviewNote): the first
    /// registered kind that accepts it, else the histogram of its range.
    static const PreviewDescriptor* ChooseKind(const zefra::Note& note);

private:
    void OnThemeChanged(wxCommandEvent& event);
    void OnReset(AnalysisEvent& event);
    void OnAnalysisStarted(AnalysisEvent& event);

    // The pane's preview of one kind and the kind it was made for.
    struct Slot
    {
        const PreviewDescriptor* kind = nullptr;
        Preview* preview = nullptr;
    };

    // The preview of a kind, created on first use; null while that kind of
    // preview is not part of the program.
    Preview* Ensure(const PreviewDescriptor* kind);
    // The index of the kind's slot; the number of slots for none.
    std::size_t FindSlot(const PreviewDescriptor* kind) const;
    void Clear() { SetPreview(nullptr, wxString(), wxString()); }
    // The common frame of the entry points that name their preview kind:
    // shows the preview of class `Kind` after `fill` filled it.
    template <class Kind, class Fill>
    void ShowSimple(const std::shared_ptr<zefra::Analysis>& analysis, const wxString& title,
                    const wxString& subtitle, const Fill& fill);
    // A constant in code shows its instruction, else the cross-references
    // that hold it; false when neither applies.
    bool ShowConstantElsewhere(const std::shared_ptr<zefra::Analysis>& analysis, const zefra::Constant& constant);
    bool Kept() const;
    void ApplyTheme();
    // Narrows the title and the subtitle (cut with an ellipsis) when the
    // header is too narrow for them and the keep box at their sizes.
    void FitHeader();

    wxStaticText* m_title = nullptr;
    wxStaticText* m_subtitle = nullptr;
    wxCheckBox* m_keep = nullptr;
    wxPanel* m_header = nullptr;
    Preview* m_current = nullptr;
    DisasmApp* m_app;
    wxBoxSizer* m_content = nullptr;
    std::uint16_t m_previewedId = 0xFFFF;
    // One a registered kind, in their order.
    std::vector<Slot> m_slots;
};
