#include "gui/toolkit/splitbutton.h"

#include "engine/components.h"
#include "engine/environment.h"
#include "engine/python.h"
#include "gui/app/pyrunner.h"

#include <wx/button.h>
#include <wx/dcbuffer.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/renderer.h>

#include <mutex>
#include <stdexcept>

wxDEFINE_EVENT(EVT_PROVIDER_CHANGED, wxCommandEvent);

SplitButton::SplitButton(wxWindow* parent, wxWindowID, const wxString& label, const wxBitmap& bitmap,
                         const wxPoint&, const wxSize&)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE, "panel"),
      m_label(label), m_bitmap(bitmap)
{
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    m_normalColour = GetForegroundColour();
    m_disabledColour = m_normalColour.ChangeLightness(120);
    m_arrowWidth = FromDIP(20);
    UpdateMinSize();
    Bind(wxEVT_PAINT, &SplitButton::OnPaint, this);
    Bind(wxEVT_LEFT_UP, &SplitButton::OnLeftUp, this);
    Bind(wxEVT_LEFT_DOWN, &SplitButton::OnLeftDown, this);
    Bind(wxEVT_KILL_FOCUS, &SplitButton::OnFocusLost, this);
    Bind(wxEVT_LEAVE_WINDOW, &SplitButton::OnLeave, this);
    Bind(wxEVT_ENTER_WINDOW, &SplitButton::OnEnter, this);
}

void SplitButton::UpdateMinSize()
{
    const int bitmapWidth = m_bitmap.IsOk() ? m_bitmap.GetWidth() : 0;
    SetMinSize(wxSize(GetTextExtent(m_label).x + bitmapWidth + m_arrowWidth + FromDIP(30),
                      wxButton::GetDefaultSize(this).y));
}

void SplitButton::ChangeLabel(const wxString& label)
{
    m_label = label;
    UpdateMinSize();
    Refresh();
}

bool SplitButton::Enable(bool enable)
{
    m_enabled = enable;
    wxPanel::Enable(enable);
    m_buttonState = m_menuState = enable ? 0 : int(wxCONTROL_DISABLED);
    Refresh();
    Update();
    return enable;
}

wxMenu* SplitButton::CreateMenu()
{
    return new wxMenu;
}

void SplitButton::OnPaint(wxPaintEvent&)
{
    wxAutoBufferedPaintDC dc(this);
    dc.SetBackground(wxBrush(GetParent()->GetBackgroundColour()));
    dc.Clear();
    const wxSize size = GetSize();
    const int H = size.y, M = size.x - m_arrowWidth;
    wxRendererNative& renderer = wxRendererNative::Get();
    renderer.DrawPushButton(this, dc, wxRect(0, 0, M + FromDIP(2), H), m_buttonState);

    wxRect label(0, 0, M, H);
    if (m_bitmap.IsOk()) {
        const int w = m_bitmap.GetWidth(), h = m_bitmap.GetHeight();
        label.x += w;
        label.width -= w;
        dc.DrawBitmap(m_bitmap, FromDIP(2), H > h ? (H - h) / 2 : 0, true);
    }
    SetForegroundColour(m_enabled ? m_normalColour : m_disabledColour);
    dc.SetTextForeground(GetForegroundColour());
    dc.SetFont(GetFont());
    label.y += (H - GetCharHeight()) / 2;
    dc.DrawLabel(m_label, label, wxALIGN_CENTER_HORIZONTAL);

    const wxRect arrow(M - FromDIP(2), 0, m_arrowWidth, H);
    renderer.DrawPushButton(this, dc, arrow, m_menuState);
    renderer.DrawDropArrow(this, dc, arrow, m_menuState);
}

void SplitButton::OnLeftDown(wxMouseEvent& event)
{
    event.Skip();
    if (!m_enabled)
        return;
    m_leftDown = true;
    m_menuState = wxCONTROL_PRESSED;
    if (event.GetX() < GetSize().x - m_arrowWidth) {
        m_buttonState = wxCONTROL_PRESSED;
        Refresh();
        return;
    }
    m_buttonState = 0;
    Refresh();
    std::unique_ptr<wxMenu> menu(CreateMenu());
    PopupMenu(menu.get(), 0, GetSize().y);
    m_menuState = 0;
    Refresh();
}

void SplitButton::OnLeftUp(wxMouseEvent& event)
{
    event.Skip();
    if (!m_enabled)
        return;
    m_buttonState = m_menuState = 0;
    Refresh();
    if (event.GetX() < GetSize().x - m_arrowWidth) {
        CallAfter([this] {
            wxCommandEvent click(wxEVT_BUTTON, GetId());
            click.SetEventObject(this);
            GetEventHandler()->ProcessEvent(click);
        });
    }
    m_leftDown = false;
}

void SplitButton::OnFocusLost(wxFocusEvent& event)
{
    event.Skip();
    if (!m_enabled)
        return;
    m_buttonState = m_menuState = wxCONTROL_CURRENT;
    Refresh();
}

void SplitButton::OnEnter(wxMouseEvent& event)
{
    event.Skip();
    if (!m_enabled)
        return;
    m_buttonState = m_menuState = wxCONTROL_CURRENT;
    Refresh();
}

void SplitButton::OnLeave(wxMouseEvent& event)
{
    event.Skip();
    if (!m_enabled)
        return;
    m_buttonState = m_menuState = 0;
    Refresh();
}

// ---- provider button ----------------------------------------------------------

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
    // below are released before them.
    std::lock_guard<std::recursive_mutex> lock(python->GetPybindLock());
    py::gil_scoped_acquire gil;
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
