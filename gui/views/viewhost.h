// The workspace as its views see it: the panel that holds them, with the few
// things a view may ask of it. The workspace (ViewHost) implements it;
// views never include the workspace itself, which sits above them. A view
// that needs more of its workspace adds it here.
#pragma once

#include <wx/panel.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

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

    /// The largest range a copy takes, in bytes.
    static constexpr std::uint64_t kCopyLimit = 6000000;
    /// Copies the bytes of [start, start + size) (addresses) to the clipboard
    /// with a text form: format 0 none, 1 hexadecimal digits, 2 characters of
    /// the workspace's charset, 3 a C string, 4 and 5 the disassembly.
    /// `mask`, when given, holds one value per byte of the range: 0 excluded,
    /// 1 low digit only, 2 high digit only, 3 whole byte (hexadecimal form).
    virtual void Copy(std::uint64_t start, std::uint64_t size, int format,
                      const std::vector<std::uint8_t>* mask = nullptr) = 0;
};
