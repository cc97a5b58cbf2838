// The kinds of previews of the preview pane. Each preview kind describes
// itself once, in a PreviewRegistration beside its class (in the preview's
// own source file): its place among the kinds, its caption, which elements it
// shows and how it is made. The pane reads the descriptors here and keeps no
// list of preview kinds of its own.
#pragma once

#include "gui/previews/preview.h"

#include <typeinfo>
#include <vector>

struct PreviewDescriptor
{
    /// The kind's place among the kinds, unique: the pane asks the kinds'
    /// Accepts in this order and lays their previews out in it.
    int order = 0;
    /// What the preview shows, as the pane's caption names it ("Preview:
    /// Data"); also the title of an element without a name of its own.
    const char* caption = "";
    /// Whether an element chooses the kind by its type; null when none does
    /// and only the pane's own entry points (a range, a rule) show it.
    PreviewAccepts accepts = nullptr;
    /// Makes the preview; filled by PreviewRegistration.
    PreviewFactory create = nullptr;
    /// The preview's class; filled by PreviewRegistration.
    const std::type_info* type = nullptr;
};

/// Adds a preview kind; two kinds claiming one order is a fault of the
/// program, caught by the tests that list the previews: the first stays.
void RegisterPreview(const PreviewDescriptor& descriptor);

/// Registers the preview class `Kind` at start-up, made with `new Kind(parent,
/// app)`; a preview's source file holds one, at namespace scope, beside the
/// class.
template <class Kind>
class PreviewRegistration
{
public:
    explicit PreviewRegistration(PreviewDescriptor descriptor)
    {
        descriptor.create = [](wxWindow* parent, DisasmApp* app) -> Preview* { return new Kind(parent, app); };
        descriptor.type = &typeid(Kind);
        RegisterPreview(descriptor);
    }
};

/// Every registered preview kind, in their order.
std::vector<const PreviewDescriptor*> ListPreviews();
/// The kind registered for the class `type`, or null when it is not part of
/// the program.
const PreviewDescriptor* FindPreview(const std::type_info& type);
template <class Kind>
const PreviewDescriptor* FindPreview()
{
    return FindPreview(typeid(Kind));
}
