#include "gui/toolkit/treeview.h"

#include "gui/toolkit/popupkeys.h"

#include <wx/dataview.h>

#ifdef __WXGTK__
#include <dlfcn.h>
#endif

namespace {

// GTK's calls are looked up at run time to keep its headers out of the build.
#ifdef __WXGTK__
template <class Function>
Function GtkCall(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}
#endif

} // namespace

void DisableTypeAhead(wxDataViewCtrl* tree)
{
#ifdef __WXGTK__
    static const auto setEnableSearch = GtkCall<void (*)(void*, int)>("gtk_tree_view_set_enable_search");
    if (setEnableSearch && tree->GtkGetTreeView())
        setEnableSearch(tree->GtkGetTreeView(), 0);
#else
    (void)tree;
#endif
}

void KeepMenuShortcuts(wxDataViewCtrl* tree)
{
    DisableTypeAhead(tree);
    tree->Bind(wxEVT_KEY_DOWN, [tree](wxKeyEvent& event) {
        // Keys with Ctrl or Alt and the function keys go to the menus first;
        // the rest (arrows, Home, typing) move in the list as before.
        const int key = event.GetKeyCode();
        const bool command = event.RawControlDown() || event.AltDown() || (key >= WXK_F1 && key <= WXK_F24);
        if (command && RunMenuShortcut(event, tree))
            return;
        event.Skip();
    });
}

bool ShowsVerticalScrollBar(const wxDataViewCtrl* tree)
{
#ifdef __WXGTK__
    static const auto getBar = GtkCall<void* (*)(void*)>("gtk_scrolled_window_get_vscrollbar");
    static const auto visible = GtkCall<int (*)(void*)>("gtk_widget_get_visible");
    static const auto childVisible = GtkCall<int (*)(void*)>("gtk_widget_get_child_visible");
    void* bar = getBar && tree->GetHandle() ? getBar(tree->GetHandle()) : nullptr;
    return bar && visible && childVisible && visible(bar) && childVisible(bar);
#else
    return tree->GetClientSize().GetWidth() < tree->GetSize().GetWidth();
#endif
}
