// A small transient popup beside a hovered element: a private, read-only
// workspace on a copy of the analysis that shows one address in the
// hexadecimal, structure, disassembly or call-graph view. It destroys
// itself when the mouse leaves, a key is typed or a click lands elsewhere.
#pragma once

#include <wx/popupwin.h>
#include <wx/weakref.h>

#include <cstdint>
#include <memory>
#include <vector>

class BmlEvent;
class DisasmApp;
class ProjectPanel;
namespace zefra {
class Analysis;
}

class DataPopup : public wxPopupTransientWindow
{
public:
    /// `viewId`: 2 hexadecimal, 3 structure, 4 disassembly. The popup works
    /// on its own copy of `analysis` and never runs it. The caller positions
    /// it and shows it with Popup(); it destroys itself.
    DataPopup(wxWindow* parent, DisasmApp* app, std::shared_ptr<zefra::Analysis> analysis, std::uint64_t address,
              int viewId);
    ~DataPopup() override;

    /// Leaves the keyboard with the opening view: the popup is for looking
    /// only, and the keys typed in that view flip or close it (GTK would
    /// otherwise send them to the popup's own view).
    void SetFocus() override {}
    /// Shows or hides the popup as a plain popup window: the transient
    /// window's own Show would grab the pointer and the keyboard (GTK), and
    /// the opening view must go on seeing them.
    bool Show(bool show = true) override;

    ProjectPanel* GetWorkspace() const { return m_workspace; }
    /// Whether the popup has started to close (its destruction is pending).
    bool IsClosing() const { return m_closing; }

protected:
    void OnDismiss() override;

private:
    // Destroys the popup the first time; later calls do nothing.
    void CloseOnce();
    void Watch(wxWindow* opener);
    void Unwatch();

    void OnCloseEvent(wxMouseEvent& event);
    void OnMouseWheel(wxMouseEvent& event);
    void OnChar(wxKeyEvent& event);
    void OnElementLeave(BmlEvent& event);

    wxWeakRef<wxWindow> m_opener;
    bool m_closing = false;
    ProjectPanel* m_workspace = nullptr;
    DisasmApp* m_app;
    std::shared_ptr<zefra::Analysis> m_analysis;
    // The opener's children when the popup opened: the only ones watched.
    std::vector<wxWeakRef<wxWindow>> m_watched;
};
