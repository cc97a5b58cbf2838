// Picks one value out of a set of slash-separated paths through nested menus.
#pragma once

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/textctrl.h>

#include <map>
#include <memory>
#include <vector>

class wxMenu;

// One choice: its value (empty: the joined path) and its path components.
struct HierarchyEntry
{
    wxString value;
    std::vector<wxString> path;
};

class HierarchyPickerEvent : public wxCommandEvent
{
public:
    HierarchyPickerEvent(wxEventType type = wxEVT_NULL, int id = 0, const wxString& value = wxString())
        : wxCommandEvent(type, id), m_value(value)
    {
    }
    const wxString& GetValue() const { return m_value; }
    wxEvent* Clone() const override { return new HierarchyPickerEvent(*this); }

private:
    wxString m_value;
};

wxDECLARE_EVENT(EVT_HIERARCHY_CHANGED, HierarchyPickerEvent);

class HierarchyPicker : public wxPanel
{
public:
    struct Node
    {
        wxString name;
        wxString value;
        std::map<wxString, std::unique_ptr<Node>> children;
    };

    HierarchyPicker(wxWindow* parent, int width, const wxString& placeholder);

    void SetChoices(const std::vector<HierarchyEntry>& choices);
    // Lets the user type a value of their own besides picking one: the field
    // becomes editable (the placeholder turns into its hint) and a button
    // beside it opens the menu. Each typed change posts the event.
    void AllowTyping();
    // The window whose click opens the menu.
    wxWindow* GetMenuOpener() const;
    // Empties the value and shows the placeholder; posts nothing.
    void Reset();
    const wxString& GetValue() const { return m_value; }
    const Node& GetRoot() const { return m_root; }

    // Builds the pop-up menu afresh (and the map of its item ids); the caller
    // owns the menu.
    wxMenu* BuildMenu();
    // What choosing a menu item does.
    void Choose(int itemId);

    wxString separator = "/";

private:
    void OnClick(wxMouseEvent& event);
    void OnTyped(wxCommandEvent& event);
    void OpenMenu();
    void AddChoice(const HierarchyEntry& choice);
    void Show(const wxString& value);

    wxTextCtrl* m_text;
    wxWindow* m_opener = nullptr; // the menu button of a field open to typing
    std::vector<HierarchyEntry> m_choices;
    Node m_root;
    std::map<int, wxString> m_items;
    wxString m_value;
    wxString m_placeholder;
};
