// A workspace for the window tests of views: its menu builders return a
// menu of one item naming the request, and it records the comments and
// labels the view asks for instead of asking the user (each also in
// `requests`, which keeps every request in order; a test's own workspace
// derived from this one adds what it records there).
#pragma once

#include "engine/core/analysis.h"
#include "engine/core/tag.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/testapp.h"

#include <wx/menu.h>

#include <memory>
#include <vector>

namespace testsupport {

class RecordingPanel : public ProjectPanel
{
public:
    RecordingPanel(std::shared_ptr<zefra::Analysis> analysis, wxWindow* parent)
        : ProjectPanel(&GetTestApp(), std::move(analysis), parent, nullptr, wxDefaultSize, false)
    {
    }
    static std::unique_ptr<wxMenu> Menu(const wxString& what)
    {
        auto menu = std::make_unique<wxMenu>();
        menu->Append(wxID_ANY, what);
        return menu;
    }
    std::unique_ptr<wxMenu> CreateContextMenu(std::shared_ptr<const zefra::Annotation> annotation,
                                              const zefra::Note*, std::uint64_t address, bool withXrefs) override
    {
        return Menu(wxString::Format("element %s 0x%llx%s",
                                     annotation ? zefra::TagToString(annotation->GetTag()) : std::string("?"),
                                     (unsigned long long)address, withXrefs ? " with references" : ""));
    }
    std::unique_ptr<wxMenu> CreateSelectionMenu() override { return Menu("selection"); }
    std::unique_ptr<wxMenu> CreateAddressMenu(std::uint64_t address, bool withAnnotations, int depth) override
    {
        return Menu(wxString::Format("address 0x%llx%s%s", (unsigned long long)address,
                                     withAnnotations ? " with annotations" : "", depth ? " deeper" : ""));
    }
    void InteractiveSetComment(std::uint64_t address) override
    {
        comments.push_back(wxString::Format("comment 0x%llx", (unsigned long long)address));
        requests.push_back(comments.back());
    }
    bool InteractiveSetLabel(std::uint64_t address) override
    {
        labels.push_back(address);
        requests.push_back(wxString::Format("label 0x%llx", (unsigned long long)address));
        return false;
    }

    std::vector<wxString> comments;
    std::vector<std::uint64_t> labels;
    std::vector<wxString> requests;
};

} // namespace testsupport
