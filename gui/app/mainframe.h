// The main window as the application object and the layers below the window
// see it. The application object creates it through the factory it was built
// with and drives it at start-up; workspaces and views reach the preview pane
// and the toolbar through it. The main window (DisasmWindow) implements it.
#pragma once

#include <wx/frame.h>

#include <cstdint>
#include <memory>

namespace zefra {
class Analysis;
class File;
class FindPattern;
}
class PreviewPane;
class ProjectPanel;
class wxString;

class MainFrame : public wxFrame
{
public:
    using wxFrame::wxFrame;

    // --- start-up and the application's lists -------------------------------

    /// Shows the start page in place of the workspace area.
    virtual void ShowStartPage() = 0;
    /// The tip-of-the-day dialog.
    virtual void ShowTip() = 0;
    /// Rebuilds the File > Recent Files submenu from the application's list.
    virtual void UpdateRecentMenu() = 0;
    /// Application name, file label and modification mark of the current file.
    virtual void UpdateTitle() = 0;
    /// Opens the file at `path` (in a new tab, or in place of the workspace in
    /// front) and, when `compared` is not empty, the file at `compared` as its
    /// comparison partner.
    virtual void OpenFiles(const wxString& path, const wxString& compared, bool newTab) = 0;
    /// Opens a file by path, or a file object (exactly one of the two), in a
    /// new tab, in place of the workspace in front, above `parent` in its
    /// tab, or as the comparison partner of `compared`. Returns the new
    /// workspace, or null (the user was told why).
    virtual ProjectPanel* StartProject(const wxString& path, std::shared_ptr<zefra::File> file,
                                       ProjectPanel* compared, ProjectPanel* parent, bool newTab,
                                       std::shared_ptr<zefra::FindPattern> search = nullptr) = 0;
    /// The analysis of an open file by its id, or null.
    virtual std::shared_ptr<zefra::Analysis> FindAnalysis(std::uint16_t analysisId) const = 0;
    /// The workspace of an open file by its analysis id, or null.
    virtual ProjectPanel* FindProject(std::uint16_t analysisId) const = 0;
    /// The workspace in front (its comparison partner when that has the
    /// focus, unless `ignorePartner`), or null.
    virtual ProjectPanel* GetCurrentProject(bool ignorePartner = false) const = 0;
    /// The analysis of GetCurrentProject(), for the layers below the
    /// workspace; null when no file is open.
    virtual std::shared_ptr<zefra::Analysis> GetCurrentAnalysis() const = 0;

    // --- for workspaces and views --------------------------------------------

    /// The preview pane, or null before it exists.
    virtual PreviewPane* GetPreviewPane() const = 0;
    /// Sets the caption of a side pane: 0 files, 1 data, 2 code, 3 preview.
    virtual void SetPaneCaption(int index, const wxString& caption) = 0;
    /// Lets the toolbar refresh its back and forth tools.
    virtual void UpdateHistoryButtons() = 0;
    /// Opens a file object (an extracted or a new file, without a path of
    /// its own) as a workspace: in a new tab, or with `parent` in place of
    /// the workspace in front, the parent giving its file dialogs their
    /// folder. Null when it was not opened (the user was told why).
    virtual ProjectPanel* OpenFileObject(std::shared_ptr<zefra::File> file, ProjectPanel* parent, bool newTab) = 0;
    /// Opens a manual page ("/index.html", "/scripting/strings.html") in the
    /// browser; an empty page is the current view's help page.
    virtual void OpenHelpPage(const wxString& page) = 0;
};
