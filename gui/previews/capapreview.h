// One capability rule as it was evaluated on the file: its metadata, its
// ATT&CK and behaviour-catalogue entries, and each match with the tree of
// statements that made it match. Rows that lead to a place carry it in an
// `AddressClientData`; selecting one moves the current workspace there.
#pragma once

#include "gui/previews/preview.h"

#include <cstdint>
#include <memory>
#include <set>

#include <wx/string.h>

namespace zefra {
class Analysis;
class CapaScan;
namespace capa {
struct RuleEvaluation;
struct StatementResult;
} // namespace capa
} // namespace zefra
class WrapFitText;
class wxPGProperty;
class wxPropertyGrid;
class wxPropertyGridEvent;

class CapaPreview : public Preview
{
public:
    /// Whether the preview shows elements like `note`.
    static bool Accepts(const zefra::Note& note);
    void ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                     const std::shared_ptr<zefra::Annotation>& annotation, const zefra::Note& note,
                     std::uint64_t address) override;
    CapaPreview(wxWindow* parent, DisasmApp* app);
    ~CapaPreview() override;

    /// Rebuilds every row for `evaluation` (not null), which `capa` keeps
    /// alive; both handles are held until the next update.
    void Update(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::CapaScan> capa,
                const zefra::capa::RuleEvaluation* evaluation);
    using wxWindow::Update;

    /// Appends the rows of `result` under `parent` and, below them, those of
    /// its children (`depth` + 1). A result without a statement adds nothing.
    void AddStatement(wxPGProperty* parent, const zefra::capa::StatementResult& result, unsigned depth);

    wxPropertyGrid* GetGrid() const { return m_grid; }
    WrapFitText* GetDescription() const { return m_description; }

private:
    void AppendRuleRows();
    void AppendMatches();
    /// The rows "hit #i" of statement row `number`, cut after as many as
    /// the cross-references list.
    void AppendHits(wxPGProperty* row, std::uint32_t number, const std::set<std::uint64_t>& hits);
    wxString Address(std::uint64_t address) const;

    void OnOpenRule(wxCommandEvent& event);
    void OnPropertySelected(wxPropertyGridEvent& event);

    wxPropertyGrid* m_grid = nullptr;
    WrapFitText* m_description = nullptr;
    std::shared_ptr<zefra::Analysis> m_analysis;
    std::shared_ptr<zefra::CapaScan> m_capa;
    const zefra::capa::RuleEvaluation* m_evaluation = nullptr;

    wxDECLARE_EVENT_TABLE();
};
