// What the workspaces, views and side panels may ask of the main window's
// preview pane: each call shows the preview of one element, range or match
// (or nothing, when that kind of preview is not part of the program). The
// pane itself lives in the main window, which implements this.
#pragma once

#include <cstdint>
#include <memory>

namespace zefra {
class Analysis;
class Annotation;
class Anomalies;
class CapaScan;
class Note;
class ScanRule;
class Signatures;
class StructAccess;
struct AnomalyRecord;
namespace capa {
struct RuleEvaluation;
}
} // namespace zefra
class wxRect;
class wxWindow;

class PreviewPane
{
public:
    /// The preview that suits the element's dynamic type; `address` all ones
    /// for none.
    virtual void PreviewNote(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Annotation> annotation,
                             const zefra::Note* note, std::uint64_t address) = 0;
    /// The element of the tag's annotation at the address.
    virtual void PreviewAddress(std::shared_ptr<zefra::Analysis> analysis, std::uint32_t tag,
                                std::uint64_t address) = 0;
    virtual void PreviewTypedData(std::shared_ptr<zefra::Analysis> analysis, std::uint64_t address) = 0;
    /// The range [start, start + size) with its histogram.
    virtual void PreviewRange(std::shared_ptr<zefra::Analysis> analysis, std::uint64_t start, std::uint64_t size) = 0;
    virtual void PreviewYaraMatch(std::shared_ptr<zefra::Analysis> analysis,
                                  std::shared_ptr<zefra::Signatures> signatures, const zefra::ScanRule& rule) = 0;
    virtual void PreviewCapaRule(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::CapaScan> capa,
                                 const zefra::capa::RuleEvaluation& evaluation) = 0;
    virtual void PreviewStructure(std::shared_ptr<zefra::Analysis> analysis,
                                  std::shared_ptr<zefra::Annotation> annotation, const zefra::StructAccess& structure,
                                  std::uint64_t address) = 0;
    virtual void PreviewAnomaly(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Anomalies> anomalies,
                                std::shared_ptr<const zefra::AnomalyRecord> record) = 0;
    /// Opens the data popup on `view`, beside `screenRect` (screen
    /// coordinates): `address` of a copy of the analysis in view `viewId`
    /// (2 hexadecimal, 3 structure, 4 disassembly). The popup closes itself.
    virtual void ShowDataPopup(wxWindow* view, std::shared_ptr<zefra::Analysis> analysis, std::uint64_t address,
                               int viewId, const wxRect& screenRect) = 0;
    /// Whether the pane shows a preview now: false after a call above whose
    /// kind of preview is not part of the program yet.
    virtual bool IsPreviewShown() const = 0;

protected:
    ~PreviewPane() = default;
};
