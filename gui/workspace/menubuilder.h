// How the workspace's right-click menus are put together: every item gets a
// fresh id, an empty help text and its icon; its command is bound on the top
// menu with the workspace as the handler's object, so that a command chosen
// in any submenu reaches it; a submenu holding commands gets a client object
// of its own (the command reads the client object of the menu that reports
// it, and that is the submenu).
#pragma once

#include "gui/workspace/projectpanel.h"

#include <wx/menu.h>
#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zefra {
class Annotation;
class Note;
} // namespace zefra

class MenuBuilder
{
public:
    using Handler = void (ProjectPanel::*)(wxCommandEvent&);

    MenuBuilder(ProjectPanel& panel, wxMenu& top) : m_panel(panel), m_top(top) {}

    ProjectPanel& GetPanel() const { return m_panel; }
    wxMenu& GetTop() const { return m_top; }

    /// Appends an item to `menu` (the top menu or one of its submenus) whose
    /// command runs `handler` on the workspace.
    wxMenuItem* Add(wxMenu& menu, const wxString& label, const wxString& art, Handler handler, bool enabled = true);
    /// The same for a command that runs `command`, a closure the binding
    /// keeps until the menu is destroyed.
    wxMenuItem* Add(wxMenu& menu, const wxString& label, const wxString& art, std::function<void()> command,
                    bool enabled = true);
    /// An item without a command of this workspace (shown disabled).
    wxMenuItem* AddInert(wxMenu& menu, const wxString& label, const wxString& art);
    /// Appends `submenu` as a submenu item; `art` may be empty (no icon).
    /// A null submenu appends nothing.
    wxMenuItem* AddSubmenu(wxMenu& menu, std::unique_ptr<wxMenu> submenu, const wxString& label,
                           const wxString& art, const wxString& help = wxString());

private:
    ProjectPanel& m_panel;
    wxMenu& m_top;
};

/// The settings of one build of the element and selection menu: the head
/// (the part that depends on the element's kind) sets them, the tail reads
/// them.
struct ContextMenuSettings
{
    wxString previewLabel = "Quick view";
    wxString copyNoun = "Auto";
    wxString yaraNoun;
    wxString allButNoun;
    bool stringPattern = false;
    bool noTextPattern = false;
    bool code = false;
    bool ranged = true;
    bool selectable = true;
    bool nop = false;
    bool dump = false;
    bool stringElement = false;
};

/// What the tail acts on.
struct ContextMenuTarget
{
    std::shared_ptr<const zefra::Annotation> annotation;
    const zefra::Note* note = nullptr;
    std::uint64_t address = 0;
    bool withXrefs = false;
    std::wstring scriptSnippet;
    std::string scriptHelp;
};

/// A new client object describing `target`, for the menu and for each of
/// its submenus.
wxClientData* NewNoteClientData(const ContextMenuTarget& target);

/// Appends the tail shared by every element kind (menutail.cpp).
void AppendContextTail(MenuBuilder& builder, const ContextMenuSettings& settings, const ContextMenuTarget& target);

/// The component of type `T` of the analysis, or null when the analysis
/// has none (preview workspaces, text files); unlike GetAnnotation, a
/// missing one is not logged as an error.
template <class T, class Analysis>
std::shared_ptr<T> FindComponent(const Analysis& analysis)
{
    return std::dynamic_pointer_cast<T>(analysis.GetAnnotation(T::tag));
}

/// Whether a map annotation of type `T` of the analysis holds an element
/// whose range contains `address`; false when there is no such annotation.
template <class T, class Analysis>
bool ComponentHolds(const Analysis& analysis, std::uint64_t address)
{
    const auto component = FindComponent<T>(analysis);
    return component && component->FindContaining(address) != nullptr;
}

/// A text from the file (a string, a name) as part of an item's label: the
/// toolkit reads "&" as a mnemonic and a tab as the start of a shortcut, so
/// "&" is doubled and control characters become blanks; a text longer than
/// 200 characters is cut, with "..." after it, so that no menu grows wider
/// than the screen.
wxString MenuLabelText(const wxString& text);

/// Logs why a menu was left incomplete; the menu keeps what was built.
void ReportMenuFailure(const char* what);
