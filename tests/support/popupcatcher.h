// The right-click menus a window pops up, caught as the user meets them:
// described as text and closed again without a choice.
#pragma once

#include <wx/menu.h>
#include <wx/timer.h>
#include <wx/window.h>

#include <dlfcn.h>

#include <vector>

namespace guitest {

// A menu as text: items in order, "-" for a separator, a submenu as its
// label with its own items in braces; "*" marks an item with an icon.
inline wxString Describe(const wxMenu* menu)
{
    if (!menu)
        return "(none)";
    wxString text;
    for (const wxMenuItem* item : menu->GetMenuItems()) {
        if (!text.empty())
            text += " | ";
        if (item->IsSeparator()) {
            text += "-";
            continue;
        }
        text += item->GetItemLabelText();
        if (item->GetBitmap().IsOk())
            text += "*";
        if (item->IsSubMenu())
            text += " {" + Describe(item->GetSubMenu()) + "}";
    }
    return text;
}

// While it lives, a menu the view pops up is described and closed again at
// once, as the user would close it without choosing.
class PopupCatcher
{
public:
    explicit PopupCatcher(wxWindow* window) : m_window(window)
    {
        m_window->Bind(wxEVT_MENU_OPEN, &PopupCatcher::OnOpen, this);
        m_window->Bind(wxEVT_MENU_CLOSE, &PopupCatcher::OnClose, this);
        m_timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Close(); });
    }
    ~PopupCatcher()
    {
        m_window->Unbind(wxEVT_MENU_OPEN, &PopupCatcher::OnOpen, this);
        m_window->Unbind(wxEVT_MENU_CLOSE, &PopupCatcher::OnClose, this);
    }

    std::vector<wxString> shown;

private:
    void OnOpen(wxMenuEvent& event)
    {
        event.Skip();
        wxMenu* menu = event.GetMenu();
        if (!menu || menu->GetParent())
            return;
        shown.push_back(Describe(menu));
        m_open = menu;
        m_timer.StartOnce(20);
    }
    void OnClose(wxMenuEvent& event)
    {
        event.Skip();
        if (event.GetMenu() == m_open)
            m_open = nullptr;
    }
    void Close()
    {
        using Popdown = void (*)(void*);
        static auto popdown = reinterpret_cast<Popdown>(dlsym(RTLD_DEFAULT, "gtk_menu_popdown"));
        if (m_open && popdown)
            popdown(m_open->m_menu);
        m_open = nullptr;
    }

    wxWindow* m_window;
    wxMenu* m_open = nullptr;
    wxTimer m_timer;
};

} // namespace guitest
