// One tab of the main window: a splitter holding the stack of workspaces
// opened into the tab. Only the top workspace is shown, alone or beside its
// comparison partner.
#pragma once

#include <wx/splitter.h>
#include <wx/string.h>

#include <vector>

class ProjectPanel;

class MultiProjectsPanel : public wxSplitterWindow
{
public:
    /// Created by the main window as a child of the toolbar, named "splitter", style 0.
    MultiProjectsPanel(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                       const wxSize& size = wxDefaultSize, long style = 0, const wxString& name = "splitter");

    /// Shows the workspace (and its comparison partner beside it) and focuses
    /// it when it was hidden. Null does nothing. The caller hides the previous
    /// top workspace and its partner first: replacing a window hides nothing.
    void ShowProject(ProjectPanel* panel);

    /// The stack, bottom first; the application pushes and pops it. The
    /// workspaces are child windows of the splitter, not owned by the stack.
    std::vector<ProjectPanel*>& GetStack() { return m_stack; }
    const std::vector<ProjectPanel*>& GetStack() const { return m_stack; }
    void Push(ProjectPanel* panel) { m_stack.push_back(panel); }
    /// Removes the top entry (nothing when the stack is empty).
    void Pop();
    bool IsEmpty() const { return m_stack.empty(); }

    /// The top workspace, or null for an empty stack.
    ProjectPanel* Back() const { return m_stack.empty() ? nullptr : m_stack.back(); }

    /// The display name of the top workspace's file, empty for an empty stack.
    wxString GetLabel() const override;
    wxString GetName() const override;

    /// The chain of files from the first one opened down to the top one,
    /// joined by " ► ", each followed by " ↔ " and its partner's name when it
    /// is compared.
    wxString GetBreadcrumb() const;

    /// The display name of a workspace's analysed file (empty for null).
    static wxString GetFileDisplayName(const ProjectPanel* panel);
    /// The tab holding a workspace: its parent window when that is a tab;
    /// null for a preview workspace or null.
    static MultiProjectsPanel* Of(const ProjectPanel* panel);

private:
    std::vector<ProjectPanel*> m_stack;
    bool m_initialised = false;
};
