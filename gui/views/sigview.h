// The Yara view: every Yara rule of the last scan with its match state,
// level, category, pattern counts and reliability, filtered by text and by
// "Only matching"; below the list an editor for one rule file, a browser of
// the user's rule files, and the rules written from a template or from the
// file's bytes. Saving a rule file, writing a rule or deleting a file scans
// the file again on the job runner; the list follows every finished scan.
//
// The frame, the commands and the browser are the rule views' own
// (rulefileview.h), and so is the way the list follows the filter, the
// selection and the scans (rulelistview.h); this class adds the Yara list's
// columns and cells (sigview.cpp), the editor's language, parser and saves
// (sigeditor.cpp) and the rules it writes (sigrules.cpp).
#pragma once

#include "gui/views/rulelistview.h"

#include <wx/dataview.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zefra {
class ScanRule;
class Signatures;
}
class AnalysisEvent;
class AnnotationEvent;

/// Where one rule of the edited text lies; lines count from 0, widths in
/// bytes.
struct RulePosition
{
    /// The line of the keyword `rule`.
    int ruleLine = 0;
    /// The line of the rule's closing brace.
    int endLine = 0;
    /// The last non-blank line before the line that holds `condition`.
    int lastHeaderLine = 0;
    /// The blanks before `condition` on its line.
    int conditionIndent = 0;
    /// The indentation of inserted pattern lines: twice conditionIndent, or
    /// 4 when that is 0.
    int patternIndent = 4;
    /// A strings section exists inside the rule.
    bool hasStrings = false;
};

/// The rule list's rows: the rules of a Yara scan, kept and sorted as the
/// view's filter asks.
class SignatureModel : public RuleListModel<zefra::Signatures, zefra::ScanRule>
{
public:
    enum Column : unsigned {
        COLUMN_NAME,
        COLUMN_CATEGORY,
        COLUMN_LEVEL,
        COLUMN_HIT,
        COLUMN_PATTERNS,
        COLUMN_RELIABILITY,
        COLUMN_COUNT
    };

    /// The rules of `signatures` that pass the filter (UTF-8 text, found
    /// without regard to case in the name, identifier, description or
    /// category; empty keeps all) and, with `onlyMatching`, match; matching
    /// rules first, then higher levels, then more patterns hit. `view`
    /// gives the theme of the level cells.
    SignatureModel(std::shared_ptr<zefra::Signatures> signatures, const View* view, const std::string& filter,
                   bool onlyMatching);

    /// Whether a rule passes the filter of the list (and of the export).
    static bool Keeps(const zefra::ScanRule& rule, const std::string& filter, bool onlyMatching);
    /// The list's order: matching rules first, then higher levels, then
    /// more patterns hit.
    static bool CompareRules(const zefra::ScanRule* a, const zefra::ScanRule* b);
    /// The number of the rule's patterns that matched at least once.
    static unsigned PatternsHit(const zefra::ScanRule& rule);
    /// The name column's text: the name, and " (identifier)" when they differ.
    static wxString NameText(const zefra::ScanRule& rule);

    // wxDataViewModel
    unsigned int GetColumnCount() const override { return COLUMN_COUNT; }
    wxString GetColumnType(unsigned int column) const override;

private:
    void GetCell(const zefra::ScanRule& rule, unsigned column, wxVariant& value) const override;
    /// The level cell takes the colours of the level; the check of a
    /// matching rule is bold.
    bool GetCellAttr(const zefra::ScanRule& rule, unsigned column, wxDataViewItemAttr& attr) const override;
};

class SignatureView : public RuleListView<SignatureModel>
{
public:
    /// The view's own control ids, beside the shared ones.
    enum YaraControlId : int {
        ID_ADD_DIRECTORY = 12,
        ID_ONLY_MATCHING = 13,
    };
    /// Editor markers beside the change marks (changemarks.h, 0 and 1): the
    /// line of the scan's compile error in this file, and the current rule.
    static constexpr int kRuleMarker = 4;

    SignatureView(ViewHost* workspace, wxWindow* parent);
    ~SignatureView() override;

    // --- View ------------------------------------------------------------------
    /// The CSV export of the rules the filter keeps, in the engine's order.
    bool Export() override;

    // --- the list (sigview.cpp) ---------------------------------------------------
    /// Writes the CSV export to `path`; false, after telling the user, when
    /// it could not be written.
    bool ExportTo(const wxString& path) override;

    // --- the editor (sigeditor.cpp) -----------------------------------------------
    /// Loads a Yara file into the editor (an empty path empties it). True at
    /// once for the file already loaded; false when the user keeps unsaved
    /// edits of the current file or the file cannot be loaded (nothing
    /// changes then).
    bool OpenYaraFile(const wxString& path);
    /// Opens the rule's file and points the editor at the rule. `rule` is a
    /// rule of the held results or of the analysis' current 'SIGN' results
    /// (the view then takes those). False when the file was not opened or
    /// the rule is not found in it (the file stays loaded then).
    bool ShowRuleInEditor(const zefra::ScanRule& rule) override;
    /// The rules of the edited text by identifier; a later rule of the same
    /// identifier replaces an earlier one.
    std::map<std::string, RulePosition> ParseCurrentRuleFile() const;
    /// Saves the edited file (through a temporary file beside it, renamed
    /// over it) and scans again; a failed save leaves the file and the
    /// editor's text as they were and says "Could not save to file %s".
    /// While the analysis runs the file is saved at once and the scan waits
    /// for the run to end. True when the file was saved.
    bool SaveYaraFile();

    // --- writing rules (sigrules.cpp) ------------------------------------------------
    /// Asks for a new rule (NewYaraDialog), appends it from the template
    /// "signatures/new_yara_rule.tpl" to the chosen file with `condition`
    /// and makes it the current rule; with `save`, saves and scans again,
    /// else leaves the edit unsaved for the caller to save. The new rule's
    /// name, or empty when none was written.
    wxString NewRuleFromTemplate(const wxString& condition, bool save = true);
    /// Adds `text` as a text pattern (" wide" when `wide`) before the
    /// condition of rule `ruleId`; false, changing nothing, when a character
    /// is above U+00FF or the rule is not in the edited text.
    bool AddStringPattern(const wxString& ruleId, const wxString& text, bool wide,
                          const std::vector<wxString>& comments);
    /// Adds an anonymous pattern of `value` (UTF-8 rule text) with its
    /// comment lines before the condition of rule `ruleId`; false, changing
    /// nothing, when the rule is not in the edited text. The edit is left
    /// unsaved.
    bool AddPattern(const wxString& ruleId, const std::string& value, const std::vector<wxString>& comments);
    /// Empties the filter box (the list shows every rule again), then saves
    /// and scans again.
    void ClearFilterAndSave();
    /// The value that `AddStringPattern` inserts for `text`, quotes included
    /// (and " wide"); none when a character is above U+00FF.
    static std::optional<std::string> StringPatternValue(const wxString& text, bool wide);

    // --- state, for the workspace and the tests ------------------------------------------
    const std::shared_ptr<zefra::Signatures>& GetSignatures() const { return m_results; }
    const wxString& GetCurrentRuleId() const { return m_currentRuleId; }

private:
    // --- RuleFileView -----------------------------------------------------------
    void CreateColumns() override;
    unsigned GetNameColumn() const override { return SignatureModel::COLUMN_NAME; }
    std::wstring GetRowName(const wxDataViewItem& item) const override;
    void SetUpLanguage() override;
    void ApplyLanguageTheme(const Theme& theme) override;
    bool OpenRuleFile(const wxString& path) override { return OpenYaraFile(path); }
    bool ReleaseRuleFile(const wxString&) override { return OpenYaraFile(wxString()); }
    bool SaveRuleFile() override { return SaveYaraFile(); }
    /// Invalidates 'SIGN' and asks the job runner to run the analysis again.
    bool StartScan() override;
    void OnNewRule(wxCommandEvent& event) override;

    // --- RuleListView (sigview.cpp) -----------------------------------------------
    void ShowInPreview(PreviewPane& pane, const zefra::ScanRule& rule) override;
    /// The rule's matches, by name.
    std::shared_ptr<zefra::FindPattern> CreateSearchPattern(const zefra::ScanRule& rule) const override;
    std::unique_ptr<wxMenu> CreateRuleMenu(const zefra::ScanRule& rule) override;

    // sigview.cpp
    /// The rule of the held results that stands for `rule` (itself, or the
    /// one of the same file and identifier), after taking the analysis'
    /// current results when `rule` is theirs; null when there is none.
    const zefra::ScanRule* AdoptRule(const zefra::ScanRule& rule);
    void OnAnnotationFinished(AnnotationEvent& event) override;
    void OnAnalysisFinished(AnalysisEvent& event) override;
    /// Holds `signatures` from now on: a new model for the list and the
    /// counts in the status label.
    void TakeSignatures(std::shared_ptr<zefra::Signatures> signatures);
    /// Takes the analysis' 'SIGN' results as a finished scan hands them
    /// over: the list, the rule the editor was on (or the first row), the
    /// scan's compile error, and with `preview` the preview pane.
    void RefreshFromAnalysis(bool preview);
    /// The held rule of `identifier`, the one of `file` when there are
    /// several; null when none.
    const zefra::ScanRule* FindRule(const std::string& identifier, const std::filesystem::path& file) const;

    // sigeditor.cpp
    /// Puts the current-rule marker on `identifier`'s rule and scrolls to it;
    /// false when the text has no such rule.
    bool PointAtRule(const std::string& identifier);
    /// After a scan: names in the status line, and marks in the editor, the
    /// compile error the scan reports for the edited file (the file left
    /// out, or an included file holding the fault); clears the mark when
    /// there is none. True when there is one: the editor then stays on the
    /// file instead of following the list.
    bool ShowCompileErrors();

    wxString m_currentRuleId;
};
