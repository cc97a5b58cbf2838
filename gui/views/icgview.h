// The call graph view: the function holding the current location in the
// middle, the functions it calls on one side and those that call it on the
// other, followed level by level to a chosen depth, laid out in the helper
// process and drawn on the shared canvas (graphdraw.h).
#pragma once

#include "gui/views/graphdraw.h"

#include <cstdint>
#include <memory>

class AnnotationEvent;
class BmlEvent;
class wxCheckBox;

namespace zefra {
class Function;
class Functions;
}

class IcgView : public GraphView
{
public:
    /// A call graph with more functions than this is not laid out.
    static constexpr std::size_t kMaxNodes = 1024;

    /// `withBar`: the workspace of an opened file; popups and transform
    /// results show the graph without it.
    IcgView(ViewHost* workspace, wxWindow* parent, bool withBar);
    ~IcgView() override;

    std::pair<std::uint64_t, std::uint64_t> GetDisplayedRange() const override { return {0, 0}; }
    std::vector<HighlightOption> GetHighlightOptions(bool comparison) const override;
    std::uint64_t ShowOffset(std::uint64_t offset) override;
    std::uint64_t ShowFunction(std::uint64_t offset, bool scroll) override;

    wxCheckBox* GetCallersBox() const { return m_callers; }
    wxCheckBox* GetCalleesBox() const { return m_callees; }
    wxSpinCtrl* GetDepthControl() const { return m_depth; }

protected:
    wxString GetExportPattern() const override { return "callgraph_%s.svg"; }
    wxString GetExportName() const override;
    void DrawNodes(const graph::Placement& placement) override;
    unsigned EdgeMarkup(const std::string& style) const override;
    void SaveOptions() override;

private:
    void ComputeLayout(const zefra::Function& function, int depth, bool callers, bool callees);
    /// The node of `function`, created in `subgraph` (empty: the root
    /// graph) when it is new; null past the node limit.
    GraphNode* GetNode(const zefra::Function& function, const std::string& subgraph, graph::RequestWriter& request);
    wxString MakeLabel(const zefra::Function& function);
    bool ShowsDanger(const zefra::Function& function);

    void OnThemeChanged(wxCommandEvent& event);
    void OnAnnotationFinished(AnnotationEvent& event);
    void OnHighlightingChanged(wxCommandEvent& event);
    void OnOptionChanged(wxCommandEvent& event);
    void OnShowDisassembly(wxCommandEvent& event);
    void OnChar(wxKeyEvent& event);
    void OnLinkClicked(BmlEvent& event);
    void OnElementDwell(BmlEvent& event);

    wxCheckBox* m_callers = nullptr;
    wxCheckBox* m_callees = nullptr;
    wxSpinCtrl* m_depth = nullptr;
    std::shared_ptr<const zefra::Functions> m_functions;
    std::uint8_t m_normal = 0, m_block = 0, m_blockSelected = 0, m_caller = 0, m_callee = 0;
    std::uint8_t m_danger[6] = {}, m_dangerSelected[6] = {};
    std::uint64_t m_root = ~std::uint64_t{0}; ///< the function in the middle of the last layout
    bool m_tooMany = false;
};
