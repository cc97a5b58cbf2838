// Lists the references the engine recorded for one place, by kind, each
// referring address a link (code references with their instruction).
#pragma once

#include "gui/previews/preview.h"

#include <cstdint>
#include <memory>

namespace zefra {
class Analysis;
class Annotation;
class References;
} // namespace zefra
class AsmPrettyPrinter;
class BinaryMarkupEditor;
class BmlEvent;

class XRefPanel : public Preview
{
public:
    /// Whether the preview shows elements like `note`.
    static bool Accepts(const zefra::Note& note);
    void ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                     const std::shared_ptr<zefra::Annotation>& annotation, const zefra::Note& note,
                     std::uint64_t address) override;
    /// Groups of more addresses than this end with "... and N more".
    static constexpr std::size_t kMaxListed = 257;

    XRefPanel(wxWindow* parent, DisasmApp* app);
    ~XRefPanel() override;

    /// Rebuilds the list from `references` (read, not kept); the analysis is
    /// kept for the clicks until the next update.
    void Update(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Annotation> annotation,
                const zefra::References& references);
    using wxWindow::Update;

    BinaryMarkupEditor* GetEditor() const { return m_editor; }

private:
    /// A click on an address or an instruction's token shows its place in the
    /// current workspace.
    void OnLinkClicked(BmlEvent& event);

    std::unique_ptr<AsmPrettyPrinter> m_printer;
    BinaryMarkupEditor* m_editor = nullptr;
    std::uint8_t m_linkMarkup = 0;
    std::uint8_t m_headerMarkup = 0;
    std::shared_ptr<zefra::Analysis> m_analysis;
};
