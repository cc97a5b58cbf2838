#include "gui/previews/previewregistry.h"

#include <map>

namespace {

// Filled by the registrations of the preview files while the program starts:
// a function's static, so that it exists before the first of them.
std::map<int, PreviewDescriptor>& Registry()
{
    static std::map<int, PreviewDescriptor> registry;
    return registry;
}

} // namespace

void RegisterPreview(const PreviewDescriptor& descriptor)
{
    Registry().emplace(descriptor.order, descriptor);
}

std::vector<const PreviewDescriptor*> ListPreviews()
{
    std::vector<const PreviewDescriptor*> kinds;
    for (const auto& [order, descriptor] : Registry())
        kinds.push_back(&descriptor);
    return kinds;
}

const PreviewDescriptor* FindPreview(const std::type_info& type)
{
    for (const auto& [order, descriptor] : Registry())
        if (descriptor.type && *descriptor.type == type)
            return &descriptor;
    return nullptr;
}
