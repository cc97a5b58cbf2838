/*
 * Builds a small workspace on a copy of an analysis inside a popup and steers it through events of
 * the window that opened it. The constructor creates the views, moves them to the address and
 * calls Watch, which binds handlers on the opener and its present children. The wheel and the
 * space bar act on the popup's view, while leaving, clicking or typing another key ends in
 * CloseOnce. The destructor calls Unwatch, since the watched windows can outlive the popup.
 */
#include "gui/previews/datapopup.h"

#include "gui/markup/bmlevent.h"
#include "gui/views/view.h"
#include "gui/workspace/projectpanel.h"

#include "engine/core/analysis.h"

#include <wx/sizer.h>

#include <iterator>
#include <set>

namespace {

// The views a popup offers, and the view that space flips each to.
constexpr int kDataViews[] = {VIEW_HEXA, VIEW_STRUCTURE, VIEW_DISASSEMBLY, VIEW_CALLGRAPH};

// Hexadecimal and structure flip to each other, as do disassembly and call graph, so pressing
// space twice returns to the first view. An id outside these pairs is returned unchanged.
int FlippedView(int viewId)
{
    switch (viewId) {
    case VIEW_HEXA:
        return VIEW_STRUCTURE;
    case VIEW_STRUCTURE:
        return VIEW_HEXA;
    case VIEW_DISASSEMBLY:
        return VIEW_CALLGRAPH;
    case VIEW_CALLGRAPH:
        return VIEW_DISASSEMBLY;
    default:
        return viewId;
    }
}

} // namespace

DataPopup::DataPopup(wxWindow* parent, DisasmApp* app, std::shared_ptr<zefra::Analysis> analysis,
                     std::uint64_t address, int viewId)
    : m_opener(parent)
    , m_app(app)
    , m_analysis(std::move(analysis))
{
    // The copy shares the analysis' immutable results; anything that fails
    // here fails before a window exists.
    auto copy = std::make_shared<zefra::Analysis>(*m_analysis);
    // The base was default-constructed, so the native window comes into being only here. It must
    // exist before it can be the workspace's parent.
    Create(parent, wxBORDER_SIMPLE);
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    const wxSize most = FromDIP(wxSize(800, 500));
    m_workspace = new ProjectPanel(m_app, std::move(copy), this, nullptr, most, false, false);
    m_workspace->SetMinClientSize(wxSize(-1, FromDIP(400)));
    m_workspace->SetMaxClientSize(most);
    m_workspace->CreateViews(std::set<int>(std::begin(kDataViews), std::end(kDataViews)));
    // Sized now, so that the popup opens at its size and place at once.
    for (int id : {VIEW_HEXA, VIEW_STRUCTURE, VIEW_DISASSEMBLY})
        if (View* view = m_workspace->GetView(id))
            view->SetClientSize(m_workspace->GetClientSize());
    // The views have to exist and have their size before one of them is moved to the address.
    m_workspace->ViewAs(address, viewId, false, true);

    Bind(wxEVT_LEAVE_WINDOW, &DataPopup::OnCloseEvent, this);
    Watch(parent);
    sizer->Add(m_workspace, 1, wxEXPAND);
    SetSizerAndFit(sizer);
}

DataPopup::~DataPopup()
{
    // A view inside the popup may still hold the mouse, for example during a drag. wxWidgets
    // requires the capture to be released before its window is destroyed.
    wxWindow* capture = GetCapture();
    if (capture && (capture == m_workspace || m_workspace->IsDescendant(capture)))
        capture->ReleaseMouse();
    Unwatch();
}

void DataPopup::Watch(wxWindow* opener)
{
    opener->Bind(wxEVT_LEAVE_WINDOW, &DataPopup::OnCloseEvent, this);
    opener->Bind(wxEVT_LEFT_UP, &DataPopup::OnCloseEvent, this);
    opener->Bind(wxEVT_RIGHT_UP, &DataPopup::OnCloseEvent, this);
    opener->Bind(wxEVT_MOUSEWHEEL, &DataPopup::OnMouseWheel, this);
    opener->Bind(wxEVT_CHAR, &DataPopup::OnChar, this);
    for (wxWindow* child : opener->GetChildren()) {
        // Create() has already made the popup a child of the opener, so it turns up in this list
        // and would otherwise watch itself.
        if (child == this)
            continue;
        // The right button's release opens the view's context menu: the
        // popup closes before it, rather than staying over the menu.
        child->Bind(wxEVT_LEFT_UP, &DataPopup::OnCloseEvent, this);
        child->Bind(wxEVT_RIGHT_UP, &DataPopup::OnCloseEvent, this);
        child->Bind(wxEVT_MOUSEWHEEL, &DataPopup::OnMouseWheel, this);
        child->Bind(wxEVT_CHAR, &DataPopup::OnChar, this);
        child->Bind(EVT_BML_ELEMENT_LEAVE, &DataPopup::OnElementLeave, this);
        // Held weakly, because a child may be destroyed while the popup is still open.
        m_watched.emplace_back(child);
    }
}

void DataPopup::Unwatch()
{
    // A window destroyed before the popup (with the opener, say) has
    // dropped its bindings itself: its weak reference is empty.
    if (wxWindow* opener = m_opener.get()) {
        // Each Unbind repeats the arguments of its Bind in Watch; an event added there has to be
        // added here too.
        opener->Unbind(wxEVT_LEAVE_WINDOW, &DataPopup::OnCloseEvent, this);
        opener->Unbind(wxEVT_LEFT_UP, &DataPopup::OnCloseEvent, this);
        opener->Unbind(wxEVT_RIGHT_UP, &DataPopup::OnCloseEvent, this);
        opener->Unbind(wxEVT_MOUSEWHEEL, &DataPopup::OnMouseWheel, this);
        opener->Unbind(wxEVT_CHAR, &DataPopup::OnChar, this);
    }
    for (const wxWeakRef<wxWindow>& ref : m_watched)
        if (wxWindow* child = ref.get()) {
            child->Unbind(wxEVT_LEFT_UP, &DataPopup::OnCloseEvent, this);
            child->Unbind(wxEVT_RIGHT_UP, &DataPopup::OnCloseEvent, this);
            child->Unbind(wxEVT_MOUSEWHEEL, &DataPopup::OnMouseWheel, this);
            child->Unbind(wxEVT_CHAR, &DataPopup::OnChar, this);
            child->Unbind(EVT_BML_ELEMENT_LEAVE, &DataPopup::OnElementLeave, this);
        }
    m_watched.clear();
}

bool DataPopup::Show(bool show)
{
    return wxPopupWindow::Show(show);
}

void DataPopup::OnDismiss()
{
    CloseOnce();
}

void DataPopup::CloseOnce()
{
    // One gesture can raise several closing events, such as a click and the leaving of an element,
    // and Destroy() may only schedule the deletion.
    if (m_closing)
        return;
    m_closing = true;
    Destroy();
}

void DataPopup::OnCloseEvent(wxMouseEvent& event)
{
    CloseOnce();
    // Skipped so that the opener's own handler still gets the click.
    event.Skip();
}

void DataPopup::OnMouseWheel(wxMouseEvent& event)
{
    // Not skipped, so the wheel scrolls the popup's view and leaves the opener's view in place.
    if (View* view = m_workspace->GetCurrentView())
        view->GetEventHandler()->ProcessEvent(event);
}

void DataPopup::OnChar(wxKeyEvent& event)
{
    // Space is used up here and does not reach the opener's view; another key closes the popup and
    // then goes on to that view.
    if (event.GetKeyCode() == WXK_SPACE) {
        m_workspace->SwitchView(FlippedView(m_workspace->GetCurrentViewId()), false, true);
        return;
    }
    CloseOnce();
    event.Skip();
}

void DataPopup::OnElementLeave(BmlEvent& event)
{
    event.Skip();
    CloseOnce();
}
