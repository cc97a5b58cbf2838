/*
 * Puts together the items of the workspace's right-click menus and the values that go with them.
 * Both forms of Add start from AddInert, which appends a disabled item, then bind the item's id on
 * the top menu and set the enabled state last. AddSubmenu hangs a finished menu under another one.
 * The free functions make the client object a command later reads and turn text from a file into a
 * label.
 */
#include "gui/workspace/menubuilder.h"

#include "gui/workspace/clientdata.h"

#include <wx/artprov.h>
#include <wx/log.h>

#include <utility>

namespace {

void SetIcon(wxMenuItem& item, const wxString& art)
{
    if (!art.empty())
        item.SetBitmap(wxArtProvider::GetBitmapBundle(art, "wxART_MENU_C"));
}

} // namespace

wxMenuItem* MenuBuilder::AddInert(wxMenu& menu, const wxString& label, const wxString& art)
{
    auto* item = new wxMenuItem(&menu, wxID_ANY, label, wxString(), wxITEM_NORMAL);
    SetIcon(*item, art);
    menu.Append(item);
    // An item is disabled until a command is bound to its id: Add overrides this with its own
    // `enabled`, while an item taken straight from AddInert stays greyed.
    item->Enable(false);
    return item;
}

wxMenuItem* MenuBuilder::Add(wxMenu& menu, const wxString& label, const wxString& art, Handler handler, bool enabled)
{
    wxMenuItem* item = AddInert(menu, label, art);
    m_top.Bind(wxEVT_MENU, handler, &m_panel, item->GetId());
    item->Enable(enabled);
    return item;
}

wxMenuItem* MenuBuilder::Add(wxMenu& menu, const wxString& label, const wxString& art, std::function<void()> command,
                             bool enabled)
{
    wxMenuItem* item = AddInert(menu, label, art);
    // The closure is moved into the lambda, so the binding owns it, and what it captured by value
    // lives as long as the binding does.
    m_top.Bind(wxEVT_MENU, [command = std::move(command)](wxCommandEvent&) { command(); }, item->GetId());
    item->Enable(enabled);
    return item;
}

wxMenuItem* MenuBuilder::AddSubmenu(wxMenu& menu, std::unique_ptr<wxMenu> submenu, const wxString& label,
                                    const wxString& art, const wxString& help)
{
    if (!submenu)
        return nullptr;
    // The new item takes ownership of the submenu, hence release(): keeping the unique_ptr as
    // owner would delete the menu twice.
    auto* item = new wxMenuItem(&menu, wxID_ANY, label, help, wxITEM_NORMAL, submenu.release());
    SetIcon(*item, art);
    menu.Append(item);
    return item;
}

wxClientData* NewNoteClientData(const ContextMenuTarget& target)
{
    // An element made when asked (an instruction): the menu keeps its own.
    std::shared_ptr<const zefra::Note> kept = target.note ? target.note->KeepCopy() : nullptr;
    // Without a note the size is 0 and the kept copy is null, so the object then describes an
    // address only.
    return new NoteClientData(target.annotation, target.note, target.address,
                              target.note ? target.note->GetSize() : 0, std::move(kept));
}

void ReportMenuFailure(const char* what)
{
    wxLogStatus("Part of the menu could not be built: %s", wxString::FromUTF8(what));
}

wxString MenuLabelText(const wxString& text)
{
    constexpr std::size_t kMaxChars = 200;
    wxString label;
    std::size_t count = 0;
    for (wxUniChar c : text) {
        // Counts characters read, not written: a text of 200 is kept whole, the 201st is replaced
        // by "..." and ends the loop, and 200 times "&" still passes, as a label of 400
        // characters.
        if (count++ == kMaxChars) {
            label += "...";
            break;
        }
        if (c == '&')
            label += "&&";
        else if (c < 0x20 || c == 0x7F)
            label += ' ';
        else
            label += c;
    }
    return label;
}
