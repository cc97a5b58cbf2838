// What the two rule views (Yara and capa) have in common: the tool strip
// with the match counts, "Only matching", the filter box and the CSV export
// button; the rule list; below it the editor of one rule file with its
// change marks and the strip that saves it and writes new rules; and, beside
// the editor, a browser of the rule files that opens, creates and deletes
// them. The views add their list's model and columns, the editor's language
// and what a rule file means to their scan.
//
// The frame lives in rulefileview.cpp, the browser in rulebrowser.cpp.
#pragma once

#include "gui/views/listexport.h"
#include "gui/views/view.h"

#include <wx/dataview.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zefra {
class FindPattern;
}
class AnalysisEvent;
class AnnotationEvent;
class PreviewPane;
class Theme;
class wxBitmapButton;
class wxBoxSizer;
class wxCheckBox;
class wxGenericDirCtrl;
class wxMenu;
class wxPanel;
class wxSearchCtrl;
class wxStaticText;
class wxStyledTextCtrl;
class wxStyledTextEvent;
class wxTreeEvent;

/// The words and settings that tell one rule view from the other.
struct RuleFileViewTexts
{
    /// The scan's name in the counts and the status line ("Yara", "Capa").
    const char* kind;
    /// The cache key that keeps "Only matching".
    const char* onlyMatchingKey;
    /// The status line after copying rule names ("%zu ... copied").
    const char* copied;
    const char* saveTip;
    const char* newRuleTip;
    const char* browserLabel;
    const char* userDirectoryTip;
    const char* addFileTip;
    const char* deleteFileTip;
    /// The caption and the name first offered when creating a file.
    const char* newFileCaption;
    const char* newFileName;
    /// The rule folder under the data and user data folders.
    const char* dataFolder;
    /// The browser's file filter.
    const char* browserFilter;
    /// The marker shape of the change marks (a wxSTC_MARK_... value).
    int changeMarkSymbol;
    /// Control ids that differ between the views.
    int addDirectoryId;
    int onlyMatchingId;
};

class RuleFileView : public View
{
public:
    /// The control ids the views share.
    enum ControlId : int {
        ID_FILTER = 1,
        ID_LIST = 2,
        ID_TREE = 3,
        ID_EDITOR = 4,
        ID_SAVE = 5,
        ID_TOGGLE_BROWSER = 6,
        ID_NEW_RULE = 7,
        ID_ADD_FILE = 8,
        ID_DELETE_FILE = 9,
        ID_SHOW_HIDDEN = 10,
        ID_USER_DIRECTORY = 11,
    };

    ~RuleFileView() override;

    // --- View ------------------------------------------------------------------
    /// The editor's selection when it has the focus; else the names of the
    /// selected rules, one per line.
    bool Copy() override;
    bool Paste() override;
    bool Undo() override;
    bool Redo() override;
    /// Puts the focus in the filter box.
    bool Find() override;
    bool FindNext() override { return true; }
    bool FindPrevious() override { return true; }
    /// Saves the rule file when the editor has the focus and holds edits;
    /// false without the focus, so that the main window saves its project.
    bool Save() override;
    bool SelectAll() override;
    /// The edited file's path while it holds unsaved edits, else empty.
    wxString GetStatusText() const override;
    /// Writes the rules the list keeps to a CSV file at `path`; false, after
    /// telling the user, when it could not be written.
    virtual bool ExportTo(const wxString& path) = 0;

    // --- the browser (rulebrowser.cpp) ----------------------------------------------
    /// Shows the browser (built on its first showing) or hides it.
    void ToggleBrowser();
    bool IsBrowserShown() const { return m_browserShown; }
    /// Reads the browser's tree from disk again; nothing before it exists.
    void RebuildBrowser();
    /// Expands the browser's tree to `path` and selects it; nothing before
    /// the browser exists.
    void RevealInBrowser(const wxString& path);

    /// Scans again with the rule files as they are now. While the analysis
    /// runs the scan waits for the run to end and starts then (the status
    /// line says so); true when it started or waits.
    bool Rescan();
    /// Whether a rescan waits for the running analysis to end.
    bool IsRescanWaiting() const { return m_rescanWaiting; }

    /// The editor's marker of a line that does not compile or load (a red
    /// disc in the marker margin).
    static constexpr int kErrorMarker = 2;
    /// Why the line of the editor (0-based) holds an error marker, as the
    /// pointer over the marker shows it; empty for a line without one.
    wxString GetErrorReason(int line) const;

    // --- state and controls, for the workspace and the tests ----------------------------
    const wxString& GetCurrentFilePath() const { return m_currentFilePath; }
    /// Null before the frame is built.
    wxDataViewCtrl* GetList() const { return m_list; }
    wxSearchCtrl* GetFilter() const { return m_filter; }
    wxCheckBox* GetOnlyMatching() const { return m_onlyMatching; }
    wxStaticText* GetStatusLabel() const { return m_status; }
    wxBitmapButton* GetExportButton() const { return m_export; }
    wxStyledTextCtrl* GetEditor() const { return m_editor; }
    wxBitmapButton* GetSaveButton() const { return m_save; }
    wxBitmapButton* GetNewRuleButton() const { return m_newRule; }
    wxBitmapButton* GetToggleBrowserButton() const { return m_toggleBrowser; }
    wxStaticText* GetPathLabel() const { return m_pathLabel; }
    /// The browser's tree and controls; null before its first showing.
    wxGenericDirCtrl* GetBrowser() const { return m_tree; }
    wxCheckBox* GetShowHidden() const { return m_showHidden; }
    wxBitmapButton* GetBrowserButton(int id) const;

protected:
    RuleFileView(ViewHost* workspace, wxWindow* parent, int viewId, const RuleFileViewTexts& texts);

    // --- what the views add ------------------------------------------------------------------
    /// Appends the list's columns (AddListColumn).
    virtual void CreateColumns() = 0;
    /// The model column of the rule names, which takes the width left over.
    virtual unsigned GetNameColumn() const = 0;
    /// The rule name of a row, for Copy.
    virtual std::wstring GetRowName(const wxDataViewItem& item) const = 0;
    /// The editor's language: lexer, keywords, tabs.
    virtual void SetUpLanguage() = 0;
    /// The colours of the language's styles and the view's own markers,
    /// after the default styles were set.
    virtual void ApplyLanguageTheme(const Theme& theme) = 0;
    /// Loads a rule file into the editor; see the views.
    virtual bool OpenRuleFile(const wxString& path) = 0;
    /// Lets go of the editor's file before `deleted` is deleted; false keeps
    /// the file (the user keeps unsaved edits).
    virtual bool ReleaseRuleFile(const wxString& deleted) = 0;
    /// Saves the editor's text to its file and scans again.
    virtual bool SaveRuleFile() = 0;
    /// Starts the view's scan with the rule files as they are now; called
    /// while the analysis does not run.
    virtual bool StartScan() = 0;
    virtual void OnFilterChanged(wxCommandEvent& event) = 0;
    virtual void OnRuleSelected(wxDataViewEvent& event) = 0;
    virtual void OnRuleActivated(wxDataViewEvent& event) = 0;
    virtual void OnRuleContextMenu(wxDataViewEvent& event) = 0;
    virtual void OnNewRule(wxCommandEvent& event) = 0;
    /// The hub's events (see BindHub).
    virtual void OnAnnotationFinished(AnnotationEvent& event) = 0;
    virtual void OnAnalysisFinished(AnalysisEvent& event) = 0;
    /// Takes the new theme's colours, once the frame is built.
    virtual void OnThemeChanged(wxCommandEvent& event);

    // --- for the views ------------------------------------------------------------------------
    /// Binds the hub's events to the handlers above, or unbinds them: the
    /// end of a component and of a run of the view's analysis, and a new
    /// theme. The views bind last in their constructor and unbind first in
    /// their destructor.
    void BindHub(bool bind);
    /// Appends the tool strip, the list (2 parts of the height) and the
    /// editor area (3 parts) to `sizer`, then applies the theme.
    void BuildFrame(wxBoxSizer* sizer);
    /// Appends a column whose minimum width is its width.
    void AddListColumn(wxDataViewColumn* column, int width);
    int ListTextWidth(const wxString& text) const;
    /// Colours of the strips, the list, the editor and the browser.
    void ApplyTheme();
    bool EditorHasFocus() const;
    /// Loads a regular file into the editor (its undo history emptied, the
    /// text unmodified); false, changing nothing, when it cannot.
    bool LoadIntoEditor(const wxString& path);
    /// Writes `text` over `path` in one step (a temporary file renamed over
    /// it); false when the user may not write the file or it cannot be
    /// written, which leaves it as it was.
    static bool WriteRuleFile(const wxString& path, const std::string& text);
    /// The end of a save: writes the editor's text over `path` (telling the
    /// user when it cannot), marks the text saved, says "<kind> rule file
    /// saved to <path>" and scans again. False when nothing was written.
    bool WriteEditorTo(const wxString& path);
    /// The Export command: asks for the CSV file (`title`; `name` offered in
    /// the last folder) and writes it with ExportTo.
    bool AskAndExport(const wxString& title, const wxString& name);
    /// The CSV export of the rules of `scan` (none when null), in the
    /// engine's order whatever order the list shows: `header`, then
    /// `line(rule)` for each rule that `keeps(rule, filter, onlyMatching)`
    /// with the list's filter and "Only matching"; it stops at the first line
    /// that cannot be written.
    template <class Scan, class Keeps, class Line>
    bool WriteRulesCsv(const wxString& path, std::string_view header, const Scan& scan, Keeps keeps, Line line)
    {
        return WriteCsvExport(this, path, header, [&](CsvWriter& csv) {
            if (!scan)
                return;
            const std::string filter = GetFilterText();
            const bool onlyMatching = IsOnlyMatching();
            for (const auto& rule : scan->GetRules()) {
                if (!keeps(*rule, filter, onlyMatching))
                    continue;
                if (!csv.Write(line(*rule)))
                    break;
            }
        });
    }
    /// The filter box's text (UTF-8) and "Only matching", as the list
    /// applies them.
    std::string GetFilterText() const;
    bool IsOnlyMatching() const;
    /// Keeps "Only matching" in the cache for the next view.
    void RememberOnlyMatching();
    /// The workspace's preview pane while the view is shown; else null.
    PreviewPane* GetShownPreviewPane() const;
    /// Searches the file for the pattern `create` makes (nothing for null)
    /// and runs the analysis; a pattern it cannot make is told to the user.
    void SearchInFile(const std::function<std::shared_ptr<zefra::FindPattern>()>& create);
    /// Whether two paths name the same file (the same text when neither
    /// exists).
    static bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);
    /// Pops up a rule's menu at a list event's place.
    void PopupRuleMenu(std::unique_ptr<wxMenu> menu, const wxDataViewEvent& event);
    /// Creates the rule file `path` (and its folders) when it does not exist
    /// and opens it in the editor unless it is there already; false after
    /// telling the user why not, or when the user keeps unsaved edits.
    bool OpenTargetFile(const wxString& path);
    /// Appends `lines` at the end of the editor's text as one undo step,
    /// each followed by a line break; a line break goes first when the text
    /// is not empty, or always with `separate`.
    void AppendLines(const std::vector<wxString>& lines, bool separate);
    /// A line break of the editor's end-of-line mode.
    wxString LineBreak() const;
    /// Makes `item` the list's only selection and brings it into view; none
    /// for an item that is not ok.
    void SelectOnly(const wxDataViewItem& item);
    /// Starts the rescan that waited for the run that has just ended; the
    /// views call it last when their analysis finished.
    void StartWaitingRescan();
    /// Puts an error marker on the editor's line (0-based) that tells
    /// `reason` when the pointer rests on it (the status line may be too
    /// narrow for it); reasons of one line add up.
    void MarkError(int line, const wxString& reason);
    /// Removes every error marker and its reason.
    void ClearErrorMarks();

    const RuleFileViewTexts m_texts;
    const std::uint16_t m_analysisId;
    wxString m_currentFilePath;
    int m_lineCount = 0;
    bool m_browserShown = false;
    bool m_rescanWaiting = false;
    // The reasons of the error markers by marker handle (a handle follows
    // its line through edits).
    std::map<int, wxString> m_errorReasons;

    // tool strip and list
    wxPanel* m_toolStrip = nullptr;
    wxStaticText* m_status = nullptr;
    wxCheckBox* m_onlyMatching = nullptr;
    wxSearchCtrl* m_filter = nullptr;
    wxBitmapButton* m_export = nullptr;
    wxDataViewCtrl* m_list = nullptr;
    // editor area: the browser column beside the editor column
    wxBoxSizer* m_editorArea = nullptr;
    wxBoxSizer* m_browserColumn = nullptr;
    wxPanel* m_editorStrip = nullptr;
    wxBitmapButton* m_toggleBrowser = nullptr;
    wxBitmapButton* m_save = nullptr;
    wxBitmapButton* m_newRule = nullptr;
    wxPanel* m_pathStrip = nullptr;
    wxStaticText* m_pathLabel = nullptr;
    wxStyledTextCtrl* m_editor = nullptr;
    // browser (null until its first showing)
    wxPanel* m_browserStrip = nullptr;
    wxCheckBox* m_showHidden = nullptr;
    wxGenericDirCtrl* m_tree = nullptr;

private:
    void CreateToolStrip(wxBoxSizer* sizer);
    void CreateList(wxBoxSizer* sizer);
    void CreateEditorArea(wxBoxSizer* sizer);
    void ApplyEditorTheme();
    void OnFilterChar(wxKeyEvent& event);
    void OnListSize(wxSizeEvent& event);
    void OnEditorModified(wxStyledTextEvent& event);
    /// The reason of the error marker under the pointer as the editor's
    /// tooltip, while the pointer is in the marker margin.
    void OnEditorMotion(wxMouseEvent& event);

    // rulebrowser.cpp
    void CreateBrowser();
    void ApplyBrowserTheme();
    /// The folder the add commands create in: the selected file's folder,
    /// else the selected path; empty when nothing is selected.
    wxString GetTargetFolder() const;
    void OnBrowserFileActivated(wxTreeEvent& event);
    void OnUserDirectory(wxCommandEvent& event);
    void OnAddFile(wxCommandEvent& event);
    void OnAddDirectory(wxCommandEvent& event);
    void OnDeleteFile(wxCommandEvent& event);
};
