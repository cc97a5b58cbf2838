// How a view opens the data popup of the previews (a layer above the views)
// when the pointer rests on an address: it picks the view the popup shows
// the place in, and asks the main window's preview pane to open it.
#pragma once

#include <wx/gdicmn.h>

#include <cstdint>

namespace zefra {
class Analysis;
}
class BinaryMarkupEditor;
class View;
class wxWindow;

/// The view a data popup shows `address` in: the structure view (3) for a
/// field of the file structure, the disassembly (4) for the code of a sound
/// block, else the hexadecimal view (2). `codeFirst` asks about code before
/// structures.
int ChooseDataPopupView(zefra::Analysis& analysis, std::uint64_t address, bool codeFirst);

/// Opens the data popup on `parent` (the view, or the window whose children
/// include `editor`) beside `element`, a rectangle in `editor`'s document:
/// `address` of the view's analysis in view `viewId`. A view that is not in
/// the main window (one inside a popup, say) opens none.
void OpenDataPopup(const View& view, wxWindow* parent, const BinaryMarkupEditor& editor, const wxRect& element,
                   std::uint64_t address, int viewId);
