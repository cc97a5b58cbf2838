// Finding a window's descendant by its class.
#pragma once

#include <wx/window.h>

namespace guitest {

// The first descendant of `window` of class T, depth first; null when none.
template <class T>
T* FindChild(wxWindow* window)
{
    for (wxWindow* child : window->GetChildren()) {
        if (auto* found = dynamic_cast<T*>(child))
            return found;
        if (T* below = FindChild<T>(child))
            return below;
    }
    return nullptr;
}

} // namespace guitest
