/*
 * Shows one project panel, or a panel and its partner side by side, in a splitter window, and
 * builds the texts that name them. ShowProject moves the splitter between its one-pane and
 * two-pane states and reuses the panes already there. The label, name and breadcrumb start from
 * the panel that Back() returns, so they follow the stack rather than the panes.
 */
#include "gui/window/multiprojectspanel.h"

#include "gui/workspace/projectpanel.h"

#include "engine/core/analysis.h"
#include "engine/core/file.h"

#include <algorithm>

MultiProjectsPanel::MultiProjectsPanel(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                                       long style, const wxString& name)
    : wxSplitterWindow(parent, id, pos, size, style, name)
{
    // Never let a drag of the sash hide one of the compared files.
    SetMinimumPaneSize(FromDIP(20));
}

void MultiProjectsPanel::Pop()
{
    if (!m_stack.empty())
        m_stack.pop_back();
}

void MultiProjectsPanel::ShowProject(ProjectPanel* panel)
{
    if (!panel)
        return;
    Freeze();
    if (ProjectPanel* partner = panel->GetPartner()) {
        partner->Show();
        // An existing split is reused and just the panes that differ are replaced, which avoids
        // the flicker of splitting again. If A and B are shown and B is requested with partner A,
        // the first replacement gives B and B, the second B and A.
        if (IsSplit()) {
            if (GetWindow1() != panel)
                ReplaceWindow(GetWindow1(), panel);
            if (GetWindow2() != partner)
                ReplaceWindow(GetWindow2(), partner);
        } else {
            // Side by side, the sash in the middle (0: the default position).
            SplitVertically(panel, partner, 0);
        }
    } else {
        // Window 1 stays as the single pane. If the requested panel was in window 2, Unsplit hides
        // it, and the Show below brings it back.
        if (IsSplit())
            Unsplit(GetWindow2());
        if (m_initialised && GetWindow1()) {
            if (GetWindow1() != panel)
                ReplaceWindow(GetWindow1(), panel);
        } else {
            Initialize(panel);
        }
    }
    // Focus moves just when the panel is still hidden at this point, so asking again for a visible
    // panel does not take the focus from another control.
    if (!panel->IsShown()) {
        panel->Show();
        panel->SetFocus();
    }
    m_initialised = true;
    Thaw();
}

wxString MultiProjectsPanel::GetFileDisplayName(const ProjectPanel* panel)
{
    if (!panel || !panel->GetAnalysis())
        return wxString();
    std::shared_ptr<zefra::File> file = panel->GetAnalysis()->GetFile();
    return file ? wxString(file->GetName()) : wxString();
}

wxString MultiProjectsPanel::GetLabel() const
{
    return GetFileDisplayName(Back());
}

wxString MultiProjectsPanel::GetName() const
{
    return GetFileDisplayName(Back());
}

wxString MultiProjectsPanel::GetBreadcrumb() const
{
    std::vector<const ProjectPanel*> chain;
    for (const ProjectPanel* panel = Back(); panel; panel = panel->GetParentProject()) {
        // A cycle of parents would be a workspace bug; never loop forever on it.
        if (std::find(chain.begin(), chain.end(), panel) != chain.end())
            break;
        chain.push_back(panel);
    }
    // The chain was collected from the innermost panel outwards and is reversed so that the
    // outermost parent comes first. For b.bin inside a.zip, compared with c.bin, the text is
    // "a.zip ► b.bin ↔ c.bin".
    std::reverse(chain.begin(), chain.end());

    wxString text;
    for (size_t i = 0; i < chain.size(); ++i) {
        if (i > 0)
            text += wxString::FromUTF8(" ► ");
        text += GetFileDisplayName(chain[i]);
        if (const ProjectPanel* partner = chain[i]->GetPartner())
            text += wxString::Format(wxString::FromUTF8(" ↔ %s"), GetFileDisplayName(partner));
    }
    return text;
}

MultiProjectsPanel* MultiProjectsPanel::Of(const ProjectPanel* panel)
{
    // Looks at the direct parent alone: a panel nested deeper, or one whose parent is another kind
    // of window, gives null.
    return panel ? dynamic_cast<MultiProjectsPanel*>(panel->GetParent()) : nullptr;
}
