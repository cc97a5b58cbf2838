#include "gui/views/viewfactory.h"

#include "gui/app/settingsread.h"

#include <algorithm>
#include <map>

namespace {

// Filled by the registrations of the view files while the program starts:
// a function's static, so that it exists before the first of them.
std::map<int, ViewDescriptor>& Registry()
{
    static std::map<int, ViewDescriptor> registry;
    return registry;
}

} // namespace

wxString ViewDescriptor::GetKeyText() const
{
    if (functionKey <= 0)
        return wxString();
    return wxString::Format(secondOfPair ? "F%d x2" : "F%d", functionKey);
}

bool ViewDescriptor::IsEnabled(wxConfigBase* config) const
{
    return !enableSetting || ReadBool(config, enableSetting, true);
}

ViewRegistration::ViewRegistration(const ViewDescriptor& descriptor)
{
    // Two files claiming one id is a fault of the program, caught by the
    // tests that list the views; the first registration stays.
    Registry().emplace(descriptor.id, descriptor);
}

const ViewDescriptor* FindView(int viewId)
{
    const auto& registry = Registry();
    const auto it = registry.find(viewId);
    return it == registry.end() ? nullptr : &it->second;
}

std::vector<const ViewDescriptor*> ListViews()
{
    std::vector<const ViewDescriptor*> views;
    for (const auto& [id, descriptor] : Registry())
        views.push_back(&descriptor);
    // A view without a key comes last; ties keep the order of the ids.
    const auto order = [](const ViewDescriptor* view) {
        return std::make_pair(view->functionKey > 0 ? view->functionKey : 1000, view->secondOfPair);
    };
    std::stable_sort(views.begin(), views.end(),
                     [&](const ViewDescriptor* a, const ViewDescriptor* b) { return order(a) < order(b); });
    return views;
}

View* CreateView(ViewHost* workspace, wxWindow* parent, int viewId, bool inMainWindow)
{
    const ViewDescriptor* view = FindView(viewId);
    return view && view->create ? view->create(workspace, parent, inMainWindow) : nullptr;
}

wxString GetViewName(int viewId)
{
    const ViewDescriptor* view = FindView(viewId);
    return view ? wxString::FromUTF8(view->name) : wxString();
}
