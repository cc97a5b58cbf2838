// Right-click menus that the views ask for (placeholders until the menu
// builders of the workspace land: each gives its titled, empty menu).
#include "gui/workspace/projectpanel.h"

#include <wx/menu.h>

std::unique_ptr<wxMenu> ProjectPanel::CreateContextMenu(std::shared_ptr<zefra::Annotation>, const zefra::Note*,
                                                        std::uint64_t, bool)
{
    return std::make_unique<wxMenu>("Element");
}

std::unique_ptr<wxMenu> ProjectPanel::CreateAddressMenu(std::uint64_t, bool, int)
{
    return std::make_unique<wxMenu>("Address");
}

std::unique_ptr<wxMenu> ProjectPanel::CreateMultiStringsMenu(std::vector<std::shared_ptr<const zefra::String>> strings)
{
    return std::make_unique<wxMenu>(wxString::Format("%zu strings selected", strings.size()));
}
