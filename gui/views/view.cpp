/*
 * Turns moves, finished analyses and highlight changes into redraws of a file view. The state they
 * share is m_currentOffset and m_navigationPending: a visible view renders at once through
 * ShowOffset, a hidden one records the offset and sets the flag, and Show later hands the stored
 * offset to GoTo. GoTo posts to the hub, while OnNavigation listens there and calls ShowOffset
 * directly, so a move does not echo between views. The highlight flags are separate and are read
 * from the settings on first use.
 */
#include "gui/views/view.h"

#include "engine/core/analysis.h"
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/views/viewfactory.h"
#include "gui/views/viewhost.h"

#include <wx/memconf.h>

View::View(ViewHost* workspace, wxWindow* parent, int viewId)
    : wxWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxWANTS_CHARS, "panel")
    , m_hub(workspace->GetHub())
    , m_analysis(workspace->GetAnalysis())
    , m_panel(workspace)
    , m_viewId(viewId)
{
}

View::~View() = default;

wxString View::GetHelpPath() const
{
    const ViewDescriptor* kind = FindView(m_viewId);
    return kind ? wxString::FromUTF8(kind->helpPage) : wxString();
}

// ---------------------------------------------------------------------------

wxBEGIN_EVENT_TABLE(FileView, View)
    EVT_CHAR(FileView::OnKeyboard)
    EVT_KEY_DOWN(FileView::OnHighlightKey)
    EVT_SIZE(FileView::OnSize)
wxEND_EVENT_TABLE()

FileView::FileView(ViewHost* workspace, wxWindow* parent, int viewId)
    : View(workspace, parent, viewId), m_analysisId(m_analysis->GetId())
{
    BindHub(true);
}

FileView::~FileView()
{
    // The toolkit would drop these with the handler object too; unbinding
    // here keeps a half-destroyed view from ever being called.
    BindHub(false);
}

void FileView::BindHub(bool bind)
{
    wxEvtHandler* hub = GetHub();
    if (!hub)
        return;
    // Binding and unbinding run through the same calls, so a handler is released with exactly the
    // type, method and id it was bound with.
    const auto apply = [&](const auto& type, auto method, int id) { BindToHub(hub, bind, type, method, this, id); };
    apply(EVT_LOCATION_CHANGED, &FileView::OnNavigation, m_analysisId);
    apply(EVT_FILE_UPDATED, &FileView::OnAnalysis, m_analysisId);
    // Keyed by view kind, not by analysis: views of this kind in other workspaces load the same
    // settings and must redraw too.
    apply(EVT_HIGHLIGHTING_CHANGED, &FileView::OnHighlightChanged, m_viewId);
}

bool FileView::Show(bool show)
{
    // Must precede GoTo, which tests IsShown and would otherwise only store the offset again.
    const bool changed = View::Show(show);
    if (show && m_navigationPending) {
        m_navigationPending = false;
        GoTo(m_currentOffset);
    }
    return changed;
}

void FileView::ShowFinishedResults()
{
    if (!m_panel || IsShown())
        return;
    m_currentOffset = m_panel->GetCurrentOffset();
    m_navigationPending = true;
}

void FileView::GoTo(std::uint64_t offset)
{
    if (!IsShown()) {
        m_currentOffset = offset;
        m_navigationPending = true;
        return;
    }
    const std::uint64_t shown = ShowOffset(offset);
    m_navigationPending = false;
    // ShowOffset may snap. At 0x1000, GoTo(0x1003) that lands on 0x1000 again redraws but posts
    // nothing; landing on 0x2000 from 0x2002 stores and posts 0x2000.
    if (shown == m_currentOffset)
        return;
    m_currentOffset = shown;
    NavigationEvent event(EVT_LOCATION_CHANGED, m_analysisId, shown, shown);
    event.SetEventObject(this);
    PostToHub(event);
}

std::vector<HighlightOption> FileView::GetHighlightOptions(bool) const
{
    return {};
}

bool FileView::IsComparison() const
{
    return m_panel && m_panel->GetPartner() != nullptr;
}

void FileView::LoadHighlightOptions()
{
    const bool comparison = IsComparison();
    const std::vector<HighlightOption> options = GetHighlightOptions(comparison);
    if (ConfigStore* cache = m_hub ? m_hub->GetCache() : nullptr) {
        m_highlight.Load(*cache, comparison, m_viewId, options);
    } else {
        // No settings store: every option at its default.
        wxMemoryConfig defaults;
        m_highlight.Load(defaults, comparison, m_viewId, options);
    }
}

std::size_t FileView::GetHighlightCount()
{
    // Loading cannot move to the constructor: GetHighlightOptions is virtual, and a call from
    // there would reach FileView's empty list.
    if (!m_highlight.IsLoaded())
        LoadHighlightOptions();
    return m_highlight.GetCount();
}

bool FileView::IsHighlightEnabled(std::size_t number)
{
    if (!m_highlight.IsLoaded())
        LoadHighlightOptions();
    return m_highlight.IsEnabled(number);
}

void FileView::InvertHighlight(std::size_t number)
{
    if (!m_highlight.IsLoaded())
        LoadHighlightOptions();
    m_highlight.Invert(number);
}

void FileView::SetAllHighlights(bool enabled)
{
    if (!m_highlight.IsLoaded())
        LoadHighlightOptions();
    m_highlight.SetAll(enabled);
}

void FileView::SaveHighlightOptions()
{
    // Flags never loaded hold no choice of the user, so the stored ones stay untouched.
    if (!m_highlight.IsLoaded())
        return;
    if (ConfigStore* cache = m_hub ? m_hub->GetCache() : nullptr)
        m_highlight.Save(*cache, IsComparison(), m_viewId, GetHighlightOptions(IsComparison()));
}

void FileView::OnNavigation(NavigationEvent& event)
{
    // Without Skip, the first view to handle the event would keep it from the others bound to the
    // hub.
    event.Skip();
    if (event.GetStart() == m_currentOffset || event.GetEventObject() == this)
        return;
    if (IsShown()) {
        // Following a move never announces one of its own.
        m_currentOffset = ShowOffset(event.GetStart());
        m_navigationPending = false;
    } else {
        m_currentOffset = event.GetStart();
        m_navigationPending = true;
    }
}

void FileView::OnAnalysis(AnalysisEvent& event)
{
    event.Skip();
    // Redraws in place; a move is announced only if the new results make ShowOffset land
    // elsewhere.
    GoTo(m_currentOffset);
}

void FileView::OnHighlightChanged(wxCommandEvent& event)
{
    event.Skip();
    // The sender already holds the new flags; other views reread them, so they must be saved
    // before the event is sent.
    if (event.GetEventObject() != this)
        LoadHighlightOptions();
    GoTo(m_currentOffset);
}

void FileView::OnSize(wxSizeEvent& event)
{
    event.Skip();
    if (!IsShown())
        m_navigationPending = true;
}
