// The annotation commands of the right-click menus: labels, comments, types
// and highlights at the menu's address (each asked with its editor), and
// forcing or unforcing a function start there.
#include "gui/workspace/projectpanel.h"

#include "engine/core/analysis.h"
#include "engine/core/debuginfo.h"
#include "engine/core/undo.h"
#include "engine/core/user.h"
#include "gui/workspace/clientdata.h"

void ProjectPanel::OnContextSetComment(wxCommandEvent& event)
{
    if (const auto* data = GetMenuClientData<AddressClientData>(event))
        InteractiveSetComment(data->GetAddress());
}

void ProjectPanel::OnContextSetLabel(wxCommandEvent& event)
{
    if (const auto* data = GetMenuClientData<AddressClientData>(event))
        InteractiveSetLabel(data->GetAddress());
}

void ProjectPanel::OnContextSetType(wxCommandEvent& event)
{
    if (const auto* data = GetMenuClientData<AddressClientData>(event))
        InteractiveSetType(data->GetAddress());
}

void ProjectPanel::OnContextEditType(wxCommandEvent& event)
{
    const auto* data = GetMenuClientData<NoteClientData>(event);
    if (!data)
        return;
    // The type is edited where it starts, wherever inside it the user
    // clicked.
    const auto* type = dynamic_cast<const zefra::LocalizedNote*>(data->GetNote());
    InteractiveSetType(type ? type->GetStart() : data->GetAddress());
}

void ProjectPanel::OnContextSetHighlight(wxCommandEvent& event)
{
    // A range (or an element) is highlighted whole, an address as one byte.
    if (const auto* range = GetMenuClientData<RangeClientData>(event))
        InteractiveSetHighlight(range->GetAddress(), range->GetSize());
    else if (const auto* data = GetMenuClientData<AddressClientData>(event))
        InteractiveSetHighlight(data->GetAddress(), 1);
}

void ProjectPanel::OnContextForceFunctionStart(wxCommandEvent& event)
{
    const auto* data = GetMenuClientData<AddressClientData>(event);
    if (!data)
        return;
    const std::uint64_t address = data->GetAddress();
    const auto forced = m_analysis->GetOrCreate<zefra::UserFunctions>();
    const bool unforce = forced && forced->FindContaining(address);
    // A nameless record of one byte with an empty prototype; its second flag
    // byte set asks the engine to remove the forced start instead.
    zefra::DebugFunction function(address, 1, std::wstring(), zefra::FunctionPrototype());
    function.flags = unforce ? 0x100 : 0;
    ApplyUserEdit(std::make_shared<zefra::UserFunctionOperation>(address, 1, function),
                  wxString::Format("Could not %s the function start at %s", unforce ? "unforce" : "force",
                                   wxString(m_analysis->ppa(address))));
}
