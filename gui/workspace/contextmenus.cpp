// The workspace's right-click menus. Each builder makes its menu without
// showing it: views pop it up and destroy it, tests look at it.
#include "gui/workspace/projectpanel.h"

#include "engine/core/analysis.h"
#include "engine/core/annotation.h"
#include "engine/core/selection.h"
#include "engine/core/structaccess.h"
#include "gui/toolkit/format.h"

#include <wx/menu.h>

namespace {

// The menu title of an element: a structure's name, another named element's
// name, else none.
wxString NoteTitle(const zefra::Note* note)
{
    if (const auto* access = dynamic_cast<const zefra::StructAccess*>(note))
        return wxString(access->GetName());
    if (const auto* named = dynamic_cast<const zefra::NamedNote*>(note))
        return wxString(named->GetName());
    return wxString();
}

} // namespace

std::unique_ptr<wxMenu> ProjectPanel::CreateContextMenu(std::shared_ptr<const zefra::Annotation> annotation,
                                                        const zefra::Note* note, std::uint64_t address,
                                                        bool withXrefs)
{
    (void)annotation;
    (void)address;
    (void)withXrefs;
    return std::make_unique<wxMenu>(NoteTitle(note));
}

std::unique_ptr<wxMenu> ProjectPanel::CreateSelectionMenu()
{
    const zefra::SelectedRange range = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    return std::make_unique<wxMenu>(wxString::Format("SELECTION: [%s-%s[",
                                                     FormatAddress(range.GetStart(), m_analysis, true),
                                                     FormatAddress(range.GetStart() + range.GetSize(), m_analysis,
                                                                   true)));
}

std::unique_ptr<wxMenu> ProjectPanel::CreateAddressMenu(std::uint64_t address, bool withAnnotations, int depth)
{
    (void)withAnnotations;
    (void)depth;
    return std::make_unique<wxMenu>(wxString(m_analysis->ppa(address, false, false)));
}

std::unique_ptr<wxMenu> ProjectPanel::CreateMultiStringsMenu(std::vector<std::shared_ptr<const zefra::String>> strings)
{
    return std::make_unique<wxMenu>(wxString::Format("%zu strings selected", strings.size()));
}

std::unique_ptr<wxMenu> ProjectPanel::CreateStringMenu(const wxString& text)
{
    auto menu = std::make_unique<wxMenu>("string menu");
    menu->SetClientObject(new wxStringClientData(text));
    return menu;
}
