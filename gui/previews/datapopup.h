// A small transient popup beside a hovered element: a private, read-only
// workspace on a copy of the analysis that shows one address in the
// hexadecimal, structure, disassembly or call-graph view. It destroys
// itself when the mouse leaves, a key is typed or a click lands elsewhere.
#pragma once

#include <wx/popupwin.h>

#include <cstdint>
#include <memory>

class DisasmApp;
namespace zefra {
class Analysis;
}

class DataPopup : public wxPopupTransientWindow
{
public:
    /// `viewId`: 2 hexadecimal, 3 structure, 4 disassembly.
    DataPopup(wxWindow* parent, DisasmApp* app, std::shared_ptr<zefra::Analysis> analysis, std::uint64_t address,
              int viewId);
};
