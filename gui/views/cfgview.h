// The control-flow graph view: the function holding the current location as
// boxes of its disassembly listing (one box per basic block, blocks that
// continue into the next one joined), with fall-through, jump and exception
// edges, laid out in the helper process and drawn on the shared canvas
// (graphdraw.h).
#pragma once

#include "gui/listing/asmcomments.h"
#include "gui/views/graphdraw.h"

#include <cstdint>
#include <memory>

class AnnotationEvent;
class AsmPrettyPrinter;
class BmlEvent;
class wxCheckBox;

namespace zefra {
class Function;
}

class CfgView : public GraphView
{
public:
    /// More basic blocks than this are not laid out.
    static constexpr std::uint32_t kMaxBlocks = 1024;

    CfgView(ViewHost* workspace, wxWindow* parent);
    ~CfgView() override;

    std::pair<std::uint64_t, std::uint64_t> GetDisplayedRange() const override;
    std::uint64_t ShowOffset(std::uint64_t offset) override;
    /// Shows the function holding `offset`; with `scroll` the view scrolls
    /// to its box. Returns the start of the block holding the offset.
    std::uint64_t ShowFunction(std::uint64_t offset, bool scroll) override;

    wxCheckBox* GetExceptionBox() const { return m_exceptions; }
    /// The address the token under the pointer names (N labels it), or all
    /// ones.
    std::uint64_t GetHoveredAddress() const { return m_hovered; }
    AsmPrettyPrinter* GetPrinter() const { return m_printer.get(); }
    /// The markups of boxes and edges: block, current block, fall-through,
    /// jump, exception.
    enum Look { BLOCK, CURRENT, FALL_THROUGH, JUMP, EXCEPTION, LOOK_COUNT };
    std::uint8_t GetLook(Look look) const { return m_looks[look]; }

protected:
    wxString GetExportPattern() const override { return "proximity_%s.svg"; }
    wxString GetExportName() const override;
    void DrawNodes(const graph::Placement& placement) override;
    unsigned EdgeMarkup(const std::string& style) const override;
    void SaveOptions() override;

private:
    void ComputeLayout(const zefra::Function& function);
    /// Prints the listing of [start, end) into `editor`; false when the
    /// range has no file bytes.
    bool PrintRange(BinaryMarkupEditor& editor, AsmPrettyPrinter& printer, std::uint64_t start, std::uint64_t end);
    const zefra::Function* FunctionAt(std::uint64_t address) const;

    void OnThemeChanged(wxCommandEvent& event);
    void OnSettingsChanged(wxCommandEvent& event);
    void OnAnnotationFinished(AnnotationEvent& event);
    void OnOptionChanged(wxCommandEvent& event);
    void OnShowCallGraph(wxCommandEvent& event);
    void OnChar(wxKeyEvent& event);
    void OnLinkClicked(BmlEvent& event);
    void OnElementHover(BmlEvent& event);
    void OnElementDwell(BmlEvent& event);
    void OnElementLeave(BmlEvent& event);
    void OnContextMenu(BmlEvent& event);

    wxCheckBox* m_exceptions = nullptr;
    std::unique_ptr<AsmPrettyPrinter> m_printer;
    ListingMarkups m_listingMarkups{};
    std::uint8_t m_looks[LOOK_COUNT] = {};
    std::uint64_t m_location = 0; ///< the location of the last layout
    std::uint64_t m_hovered = ~std::uint64_t{0};
    int m_charset = 1;
    bool m_hexNumbers = true;
    int m_stackDetails = 1;
};
