// One Yara rule as evaluated on the analysed file: its data and metadata,
// how many of its patterns matched and every place each one matched, each
// place a row that selects its bytes and moves the current workspace there.
#pragma once

#include "gui/previews/preview.h"

#include <wx/clntdata.h>

#include <cstdint>
#include <memory>

namespace zefra {
class Analysis;
class ScanRule;
class Signatures;
} // namespace zefra
class WrapFitText;
class wxPropertyGrid;
class wxPropertyGridEvent;
class wxPGProperty;

/// Marks a row as one place where a pattern matched: the file offset and
/// the number of bytes matched.
class MatchClientData : public wxClientData
{
public:
    MatchClientData(std::uint64_t offset, std::uint64_t size) : m_offset(offset), m_size(size) {}
    std::uint64_t GetOffset() const { return m_offset; }
    std::uint64_t GetSize() const { return m_size; }

private:
    std::uint64_t m_offset;
    std::uint64_t m_size;
};

class YaraPreview : public Preview
{
public:
    /// Whether the preview shows elements like `note`.
    static bool Accepts(const zefra::Note& note);
    void ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                     const std::shared_ptr<zefra::Annotation>& annotation, const zefra::Note& note,
                     std::uint64_t address) override;
    YaraPreview(wxWindow* parent, DisasmApp* app);

    /// Rebuilds the rows for `rule`, which the preview holds until the next
    /// update (so a re-run of the scan never leaves it dangling); a null
    /// rule clears the preview. `signatures` may be empty.
    void Update(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Signatures> signatures,
                std::shared_ptr<const zefra::ScanRule> rule);
    using wxWindow::Update;

    wxPropertyGrid* GetGrid() const { return m_grid; }
    WrapFitText* GetDescription() const { return m_description; }

    /// "Open rule": shows the Yara signature view of the current workspace.
    void OnOpenRule(wxCommandEvent& event);
    /// A row of a match selects its bytes and moves the current workspace.
    void OnPropertySelected(wxPropertyGridEvent& event);

private:
    void AppendRuleRows(const zefra::ScanRule& rule);
    void ColourTags(wxPGProperty* tags, int level);
    void AppendPatternRows(const zefra::ScanRule& rule);
    /// The matched bytes as text; "error!" when the file cannot give them.
    wxString MatchText(std::uint64_t offset, std::uint64_t size) const;

    wxPropertyGrid* m_grid = nullptr;
    WrapFitText* m_description = nullptr;
    std::shared_ptr<zefra::Analysis> m_analysis;
    std::shared_ptr<zefra::Signatures> m_signatures;
    std::shared_ptr<const zefra::ScanRule> m_rule;

    wxDECLARE_EVENT_TABLE();
};
