// The workspace as its views see it: the panel that holds them, with the few
// things a view may ask of it. The workspace (ViewHost) implements it;
// views never include the workspace itself, which sits above them. A view
// that needs more of its workspace adds it here.
#pragma once

#include <wx/panel.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zefra {
class Analysis;
}
class DisasmApp;

class ViewHost : public wxPanel
{
public:
    /// The application object: event hub, settings, theme and fonts.
    virtual DisasmApp* GetHub() const = 0;
    virtual const std::shared_ptr<zefra::Analysis>& GetAnalysis() const = 0;
    /// The workspace of the comparison partner, or null.
    virtual ViewHost* GetPartner() const = 0;
    /// The id of the view in front (ViewKind), 0 when there is none.
    virtual int GetCurrentViewId() const = 0;
    /// Steps `n` places back in the workspace's history.
    virtual void GoBack(std::size_t n) = 0;
    /// Selects and shows the place of the newest edit that has one.
    virtual void GotoLastModification() = 0;
};
