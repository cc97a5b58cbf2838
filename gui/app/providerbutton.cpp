#include "gui/app/providerbutton.h"

#include "engine/components.h"
#include "engine/core/environment.h"
#include "engine/python/python.h"
#include "gui/app/pyrunner.h"

#include <wx/log.h>
#include <wx/menu.h>

#include <mutex>
#include <stdexcept>

wxDEFINE_EVENT(EVT_PROVIDER_CHANGED, wxCommandEvent);

namespace py = pybind11;

namespace {

wxString ServiceName()
{
    return wxString::FromUTF8(zefra::Tilmarex::GetTilmarexProviderName());
}

wxString ServiceLabel()
{
    return wxString::FromUTF8(zefra::Tilmarex::GetTilmarexProviderLabel());
}

} // namespace

ProviderSplitButton::ProviderSplitButton(zefra::AnalysisEnvironment* environment, wxWindow* parent, wxWindowID id,
                                         const wxString& providerName, const wxString& providerLabel,
                                         const wxBitmap& bitmap)
    : SplitButton(parent, id, providerLabel.empty() ? ServiceLabel() : providerLabel, bitmap),
      m_environment(environment),
      m_providerName(providerName.empty() ? ServiceName() : providerName),
      m_providerLabel(providerLabel.empty() ? ServiceLabel() : providerLabel)
{
    Bind(wxEVT_MENU, &ProviderSplitButton::OnPick, this);
}

wxMenu* ProviderSplitButton::CreateMenu()
{
    auto* menu = new wxMenu;
    menu->Append(kServiceItem, ServiceLabel());
    m_checkers.clear();
    try {
        m_checkers = ListCheckers();
    } catch (const std::exception& e) {
        wxLogWarning("The intelligence checkers cannot be listed: %s", wxString::FromUTF8(e.what()));
    }
    for (std::size_t j = 0; j < m_checkers.size(); ++j) {
        if (j == 0)
            menu->AppendSeparator();
        menu->Append(kFirstChecker + static_cast<int>(j), wxString::FromUTF8(m_checkers[j].label));
    }
    return menu;
}

std::vector<ProviderSplitButton::Checker> ProviderSplitButton::ListCheckers() const
{
    if (!m_environment)
        return {};
    const std::shared_ptr<zefra::ZScript> python = m_environment->GetPython();
    if (!python || !Py_IsInitialized())
        throw std::runtime_error("the Python interpreter is not running");

    // Both locks stay held while the result is read; the Python objects
    // below are released before them. A running script holds the
    // interpreter: the menu is asked again at the next click.
    const auto lock = TryLockInterpreter(*python);
    if (!lock.owns_lock())
        throw std::runtime_error(kInterpreterBusy);
    py::gil_scoped_acquire gil;
    const DiscardedOutput discarded(*python);
    std::vector<Checker> checkers;
    try {
        const py::object data = zefra::PathToPython(m_environment->GetDataPath());
        const py::object userData = zefra::PathToPython(m_environment->GetUserDataPath());
        const py::object result = RunPythonFunction(*python, "intelligence_check", "get_checkers",
                                                    py::handle(data), py::handle(userData), true, "tilmarex");
        const py::list list(result); // a list is taken as it is
        // Indexed with the length read anew each time: reading an attribute
        // runs Python code, which could shorten the list under the loop.
        for (std::size_t j = 0; j < py::len(list); ++j) {
            const py::object element = list[j];
            Checker checker;
            checker.name = py::str(element.attr("name"));
            if (py::hasattr(element, "tilmarex_menu_name"))
                checker.label = py::str(element.attr("tilmarex_menu_name"));
            // A checker without a name could not be stored as the provider:
            // an empty stored name means the service itself.
            if (checker.name.empty())
                continue;
            if (checker.label.empty())
                checker.label = checker.name;
            checkers.push_back(std::move(checker));
        }
    } catch (const py::error_already_set& e) {
        const std::string text = e.what();
        throw std::runtime_error("Python failed running intelligence_check: " + text);
    } catch (const py::cast_error& e) {
        throw std::runtime_error(std::string("Python failed running intelligence_check: TypeError: ") + e.what());
    }
    return checkers;
}

void ProviderSplitButton::OnPick(wxCommandEvent& event)
{
    const int id = event.GetId();
    if (id == kServiceItem) {
        m_providerName = ServiceName();
        m_providerLabel = ServiceLabel();
    } else if (id >= kFirstChecker && static_cast<std::size_t>(id - kFirstChecker) < m_checkers.size()) {
        const Checker& checker = m_checkers[static_cast<std::size_t>(id - kFirstChecker)];
        m_providerName = wxString::FromUTF8(checker.name);
        m_providerLabel = wxString::FromUTF8(checker.label);
    } else {
        // Not one of ours, or past the checkers list: nothing changes.
        if (id < kServiceItem)
            event.Skip();
        return;
    }
    ChangeLabel(m_providerLabel);
    if (GetParent())
        GetParent()->Layout();
    wxQueueEvent(GetEventHandler(), new wxCommandEvent(EVT_PROVIDER_CHANGED, GetId()));
}
