/*
 * Builds a tree from path lists, offers it as nested menus and reports the value picked.
 * SetChoices fills the tree, a click reaches OpenMenu, and BuildMenu turns the tree into a menu
 * plus a map from item ids to values. Choose looks the picked id up in that map, shows the value
 * and queues EVT_HIERARCHY_CHANGED. Once AllowTyping has run, typed text leads to the same event
 * through OnTyped. The separator is joined in while choices are added, so it must be set before
 * SetChoices.
 */
#include "gui/toolkit/hierarchypicker.h"

#include <wx/menu.h>
#include <wx/sizer.h>

wxDEFINE_EVENT(EVT_HIERARCHY_CHANGED, HierarchyPickerEvent);

HierarchyPicker::HierarchyPicker(wxWindow* parent, int width, const wxString& placeholder)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE, "panel"),
      m_placeholder(placeholder)
{
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    m_text = new wxTextCtrl(this, wxID_ANY, placeholder, wxDefaultPosition, wxSize(width, -1), wxTE_READONLY,
                            wxDefaultValidator, "text");
    sizer->Add(m_text, 1, wxEXPAND);
    SetSizer(sizer);
    // Mouse events do not travel up to the parent window, so the panel and the text field both
    // need the handler.
    for (wxWindow* window : {static_cast<wxWindow*>(this), static_cast<wxWindow*>(m_text)}) {
        window->SetCursor(wxCursor(wxCURSOR_HAND));
        window->Bind(wxEVT_LEFT_UP, &HierarchyPicker::OnClick, this);
    }
}

void HierarchyPicker::AllowTyping()
{
    if (m_opener)
        return;
    auto* button = new wxButton(this, wxID_ANY, wxString::FromUTF8("\u25BE"), wxDefaultPosition, wxDefaultSize,
                                wxBU_EXACTFIT, wxDefaultValidator, "button");
    button->SetToolTip("Pick one of the known values");
    button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OpenMenu(); });
    GetSizer()->Add(button, 0, wxEXPAND | wxLEFT, FromDIP(2));
    m_opener = button;

    m_text->SetEditable(true);
    m_text->SetCursor(wxNullCursor);
    m_text->Unbind(wxEVT_LEFT_UP, &HierarchyPicker::OnClick, this);
    SetCursor(wxNullCursor);
    Unbind(wxEVT_LEFT_UP, &HierarchyPicker::OnClick, this);
    m_text->SetHint(m_placeholder);
    // The field still holds the placeholder as real text. With m_opener set above, Show replaces
    // it by the value, or by empty text that lets the hint appear.
    Show(m_value);
    m_text->Bind(wxEVT_TEXT, &HierarchyPicker::OnTyped, this);
    Layout();
}

wxWindow* HierarchyPicker::GetMenuOpener() const
{
    return m_opener ? m_opener : m_text;
}

void HierarchyPicker::OnTyped(wxCommandEvent&)
{
    m_value = m_text->GetValue();
    auto* event = new HierarchyPickerEvent(EVT_HIERARCHY_CHANGED, GetId(), m_value);
    event->SetEventObject(this);
    GetEventHandler()->QueueEvent(event);
}

void HierarchyPicker::SetChoices(const std::vector<HierarchyEntry>& choices)
{
    m_choices = choices;
    m_root.children.clear();
    m_root.value.clear();
    for (const HierarchyEntry& choice : m_choices)
        AddChoice(choice);
}

void HierarchyPicker::AddChoice(const HierarchyEntry& choice)
{
    if (choice.path.empty())
        return;
    Node* node = &m_root;
    wxString seen;
    for (const wxString& part : choice.path) {
        // The first part gets no separator. Testing the node as well covers an empty first part:
        // {"", "a"} joins to "/a", not "a".
        if (!seen.empty() || node != &m_root)
            seen += separator;
        seen += part;
        auto& child = node->children[part];
        if (!child) {
            child = std::make_unique<Node>();
            child->name = part;
        }
        // A parent gets its joined path as value, so a/b alone makes "a" pickable too. A value set
        // earlier by a choice for "a" itself stays.
        if (child->value.empty())
            child->value = seen;
        node = child.get();
    }
    node->value = choice.value.empty() ? seen : choice.value;
}

void HierarchyPicker::Reset()
{
    m_value.clear();
    Show(m_value);
}

// ChangeValue sends no text event, so OnTyped does not run for values set here.
void HierarchyPicker::Show(const wxString& value)
{
    // A field open to typing shows its placeholder as a hint.
    m_text->ChangeValue(value.empty() && !m_opener ? m_placeholder : value);
}

namespace {

// An item that opens a submenu cannot be picked itself, so a node with children offers its own
// value as "<this>" at the top of its submenu.
void Fill(wxMenu* menu, const HierarchyPicker::Node& node, std::map<int, wxString>& items)
{
    for (const auto& [name, child] : node.children) {
        if (child->children.empty()) {
            const int id = wxWindow::NewControlId();
            menu->Append(id, name);
            items[id] = child->value;
            continue;
        }
        auto* sub = new wxMenu;
        if (!child->value.empty()) {
            const int id = wxWindow::NewControlId();
            sub->Append(id, "<this>");
            items[id] = child->value;
            sub->AppendSeparator();
        }
        Fill(sub, *child, items);
        menu->AppendSubMenu(sub, name);
    }
}

} // namespace

wxMenu* HierarchyPicker::BuildMenu()
{
    for (const auto& [id, value] : m_items)
        wxWindow::UnreserveControlId(id);
    m_items.clear();
    auto* menu = new wxMenu;
    Fill(menu, m_root, m_items);
    return menu;
}

void HierarchyPicker::OnClick(wxMouseEvent& event)
{
    event.Skip();
    OpenMenu();
}

void HierarchyPicker::OpenMenu()
{
    if (m_root.children.empty())
        return;
    // PopupMenu returns after the menu has closed, so the menu can be freed at the end of this
    // scope.
    std::unique_ptr<wxMenu> menu(BuildMenu());
    menu->Bind(wxEVT_MENU, [this](wxCommandEvent& e) { Choose(e.GetId()); });
    PopupMenu(menu.get());
}

void HierarchyPicker::Choose(int itemId)
{
    const auto it = m_items.find(itemId);
    if (it == m_items.end())
        return;
    m_value = it->second;
    Show(m_value);
    auto* event = new HierarchyPickerEvent(EVT_HIERARCHY_CHANGED, GetId(), m_value);
    event->SetEventObject(this);
    GetEventHandler()->QueueEvent(event);
}
