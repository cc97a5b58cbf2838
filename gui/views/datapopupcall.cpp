/*
 * Tests an address against the control flow and the file structure to pick a view, then separately
 * turns an element's document rectangle into screen coordinates for the preview pane.
 */
#include "gui/views/datapopupcall.h"

#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/structure.h"
#include "gui/app/previewpane.h"
#include "gui/markup/bmleditor.h"
#include "gui/views/view.h"
#include "gui/views/viewhost.h"

int ChooseDataPopupView(zefra::Analysis& analysis, std::uint64_t address, bool codeFirst)
{
    const auto isCode = [&] {
        // Without a control flow graph, or in a block that fails IsValid, the address does not
        // count as code.
        auto cfg = analysis.GetOrCreate<zefra::CFG>();
        const zefra::BasicBlock* block = cfg ? cfg->FindContaining(address) : nullptr;
        return block && zefra::BasicBlock::IsValid(*block);
    };
    const auto isStructure = [&] {
        auto structures = analysis.GetOrCreate<zefra::FileStructure>();
        return structures && structures->FindContaining(address);
    };
    if (codeFirst && isCode())
        return VIEW_DISASSEMBLY;
    if (isStructure())
        return VIEW_STRUCTURE;
    if (!codeFirst && isCode())
        return VIEW_DISASSEMBLY;
    return VIEW_HEXA;
}

void OpenDataPopup(const View& view, wxWindow* parent, const BinaryMarkupEditor& editor, const wxRect& element,
                   std::uint64_t address, int viewId)
{
    ViewHost* host = view.GetPanel();
    PreviewPane* pane = host && host->IsInMainWindow() ? host->GetPreviewPane() : nullptr;
    if (!pane)
        return;
    // The element's corner is in document coordinates: CalcScrolledPosition takes off the scroll
    // offset first, because ClientToScreen expects window coordinates.
    const wxPoint origin = editor.ClientToScreen(editor.CalcScrolledPosition(element.GetTopLeft()));
    pane->ShowDataPopup(parent, view.GetAnalysis(), address, viewId, wxRect(origin, element.GetSize()));
}
