// The base of every view, and of the views that show a place in the file.
#pragma once

#include <wx/panel.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <utility>

namespace zefra {
class Analysis;
}
class DisasmApp;
class ProjectPanel;

// A view of one analysis inside its workspace. The commands return true when
// the view handled them; false lets the main window fall back to the
// workspace.
class View : public wxPanel
{
public:
    View(DisasmApp* app, ProjectPanel* panel, std::shared_ptr<zefra::Analysis> analysis, int viewId);

    int GetViewId() const { return m_viewId; }
    ProjectPanel* GetPanel() const { return m_panel; }
    const std::shared_ptr<zefra::Analysis>& GetAnalysis() const { return m_analysis; }

    virtual bool Copy() { return false; }
    virtual bool Paste() { return false; }
    virtual bool Undo() { return false; }
    virtual bool Redo() { return false; }
    virtual bool Find() { return false; }
    virtual bool FindNext() { return false; }
    virtual bool FindPrevious() { return false; }
    virtual bool Save() { return false; }
    virtual bool Transform() { return false; }
    virtual bool SelectAll() { return false; }
    virtual bool Export() { return false; }
    // The path of the view's help page; may be empty.
    virtual wxString GetHelpPath() const { return wxString(); }

protected:
    DisasmApp* m_app;
    ProjectPanel* m_panel;
    std::shared_ptr<zefra::Analysis> m_analysis;
    int m_viewId;
};

// A view that shows a place in the file.
class FileView : public View
{
public:
    using View::View;

    // The file offsets shown: begin inclusive, end exclusive.
    virtual std::pair<std::uint64_t, std::uint64_t> GetDisplayedRange() const { return {0, 0}; }
};
