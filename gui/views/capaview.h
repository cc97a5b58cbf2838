// The capa view: every capability rule of the last capa scan with its first
// ATT&CK and MBC references, its namespace and its matches, filtered by text
// and by "Only matching"; below the list the YAML editor of one rule file
// (a rule of the read-only standard set shows as its text), the browser of
// the rule files and the rules written from a template. Saving a rule file,
// writing a rule or deleting a file scans again on the job runner; the list
// follows every finished scan. Before the first scan the view holds only a
// "Start Capa scan" button.
//
// The frame, the commands and the browser are the rule views' own
// (rulefileview.h), and so is the way the list follows the filter, the
// selection and the scans (rulelistview.h); this class adds the capa list's
// columns and cells (capaview.cpp), the editor's language, loading and
// saving (capaeditor.cpp) and the rules it writes (caparules.cpp).
#pragma once

#include "gui/views/rulelistview.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zefra {
class CapaScan;
namespace capa {
struct RuleEvaluation;
}
}
class AnalysisEvent;
class AnnotationEvent;
class wxButton;

/// The rule list's rows: the rules of a capa scan, kept and sorted as the
/// view's filter asks.
class CapaModel : public RuleListModel<zefra::CapaScan, zefra::capa::RuleEvaluation>
{
public:
    enum Column : unsigned {
        COLUMN_NAMESPACE,
        COLUMN_ATTACK,
        COLUMN_MBC,
        COLUMN_NAME,
        COLUMN_HIT,
        COLUMN_MATCHES,
        COLUMN_COUNT
    };

    /// The rules of `scan` that pass the filter (UTF-8 text, found without
    /// regard to case in the name, namespace, author, description or an
    /// ATT&CK or MBC entry; empty keeps all) and, with `onlyMatching`, match;
    /// matching rules first, each group by name in byte order. `view` gives
    /// the theme of the palette cells.
    CapaModel(std::shared_ptr<zefra::CapaScan> scan, const View* view, const std::string& filter, bool onlyMatching);

    /// Whether a rule passes the filter of the list (and of the export).
    static bool Keeps(const zefra::capa::RuleEvaluation& rule, const std::string& filter, bool onlyMatching);
    /// The list's order: matching rules first, then by name.
    static bool CompareRules(const zefra::capa::RuleEvaluation* a, const zefra::capa::RuleEvaluation* b);
    /// The namespace up to its first "/" (all of it without one, or when it
    /// starts with one).
    static wxString TopNamespace(const std::string& nameSpace);
    /// The first identifier, and " (+%zu)" with the count of the others;
    /// empty for none.
    static wxString FirstOf(const std::vector<std::string>& identifiers);
    /// The palette entry of a tactic or objective: the low 32 bits of the
    /// 64-bit FNV-1a hash of "C" and the name.
    static std::uint32_t PaletteIndex(const std::string& category);

    // wxDataViewModel
    unsigned int GetColumnCount() const override { return COLUMN_COUNT; }
    wxString GetColumnType(unsigned int column) const override;

private:
    void GetCell(const zefra::capa::RuleEvaluation& rule, unsigned column, wxVariant& value) const override;
    /// The ATT&CK and MBC cells take the palette colours of their first
    /// entry's tactic or objective.
    bool GetCellAttr(const zefra::capa::RuleEvaluation& rule, unsigned column,
                     wxDataViewItemAttr& attr) const override;
};

class CapaView : public RuleListView<CapaModel>
{
public:
    /// The view's own control ids, beside the shared ones.
    enum CapaControlId : int {
        ID_START_SCAN = 12,
        ID_ADD_DIRECTORY = 13,
        ID_ONLY_MATCHING = 14,
    };

    CapaView(ViewHost* workspace, wxWindow* parent);
    ~CapaView() override;

    // --- View ------------------------------------------------------------------
    /// The CSV export of the rules the filter keeps, in the engine's order.
    bool Export() override;

    // --- the list (capaview.cpp) --------------------------------------------------
    /// Writes the CSV export to `path`; false, after telling the user, when
    /// it could not be written.
    bool ExportTo(const wxString& path) override;
    /// Sets the filter box to `text` and rebuilds the list; with a text, the
    /// focus goes to the filter box and the first row to the editor. Nothing
    /// before the first scan.
    void SetFilter(const wxString& text);
    /// Whether the full layout (list and editor) exists; before the first
    /// scan the view holds only the "Start Capa scan" button.
    bool HasList() const { return m_list != nullptr; }
    wxButton* GetStartButton() const { return m_startScan; }
    /// Builds the full layout in place of the "Start Capa scan" button;
    /// nothing when it exists.
    void BuildControls();

    // --- the editor (capaeditor.cpp) ----------------------------------------------
    /// Loads a YAML file into the editor. True at once for an empty path or
    /// the file already loaded; false when the user keeps unsaved edits or
    /// the file cannot be loaded (nothing changes then).
    bool OpenYamlFile(const wxString& path);
    /// Shows the rule's file in the editor, or its text, read-only, for a
    /// rule of the standard set; selects its row. True at once for the rule
    /// shown; false when the user keeps unsaved edits or the file cannot be
    /// loaded.
    bool ShowRuleInEditor(const zefra::capa::RuleEvaluation& rule) override;
    /// Saves the edited file (through a temporary file beside it, renamed
    /// over it; after asking when it lies outside both rule folders) and
    /// scans again; a failed save leaves the file and the editor's text as
    /// they were and says "Could not save to file %s". While the analysis
    /// runs the file is saved at once and the scan waits for the run to
    /// end. True when the file was saved.
    bool OnSaveRule();

    // --- writing rules (caparules.cpp) ------------------------------------------------
    /// Asks for a new rule (NewCapaDialog), appends it from the template
    /// "capa/new_capa_rule.tpl" to the chosen file, with the placeholder
    /// condition for "true" or an empty `condition`, and makes it the current
    /// rule, unsaved. The new rule's name, or empty when none was written.
    wxString NewRuleFromTemplate(const wxString& condition);
    /// Empties the filter box (the list shows every rule again), then saves
    /// and scans again.
    void ClearFilterAndSave();

    // --- state, for the workspace and the tests ------------------------------------------
    const std::shared_ptr<zefra::CapaScan>& GetScan() const { return m_results; }
    const wxString& GetCurrentRuleName() const { return m_currentRuleName; }
    /// The rule of that name in the held results (caparules.cpp); null when
    /// there is none.
    const zefra::capa::RuleEvaluation* FindRule(const std::string& name) const;

private:
    // --- RuleFileView -----------------------------------------------------------
    void CreateColumns() override;
    unsigned GetNameColumn() const override { return CapaModel::COLUMN_NAME; }
    std::wstring GetRowName(const wxDataViewItem& item) const override;
    void SetUpLanguage() override;
    void ApplyLanguageTheme(const Theme& theme) override;
    bool OpenRuleFile(const wxString& path) override { return OpenYamlFile(path); }
    bool ReleaseRuleFile(const wxString& deleted) override;
    bool SaveRuleFile() override { return OnSaveRule(); }
    /// Asks the workspace for a capa scan (on the job runner).
    bool StartScan() override;
    void OnFilterChanged(wxCommandEvent& event) override;
    void OnNewRule(wxCommandEvent& event) override;

    // --- RuleListView (capaview.cpp) ----------------------------------------------
    void ShowInPreview(PreviewPane& pane, const zefra::capa::RuleEvaluation& rule) override;
    /// The rule's matches; none for a rule without any.
    std::shared_ptr<zefra::FindPattern> CreateSearchPattern(const zefra::capa::RuleEvaluation& rule) const override;
    std::unique_ptr<wxMenu> CreateRuleMenu(const zefra::capa::RuleEvaluation& rule) override;

    // capaview.cpp
    /// Takes the analysis' capa results as a finished scan gives them: the
    /// list, the rule picked for the editor, the status; with `preview`,
    /// the picked rule in the preview pane.
    void RefreshFromAnalysis(bool preview);
    void OnAnnotationFinished(AnnotationEvent& event) override;
    void OnAnalysisFinished(AnalysisEvent& event) override;
    /// The palette cells and the alternate rows take the new colours too.
    void OnThemeChanged(wxCommandEvent& event) override;

    // capaeditor.cpp
    /// After a scan: counts in the status label the rule files the engine
    /// could not load, their file, line and message in its tooltip; the
    /// edited file's fault goes to the status line and its line is marked.
    /// True when the edited file has one: the editor then stays on it
    /// instead of following the list.
    bool ShowLoadErrors();
    /// Whether the user keeps the editor's unsaved edits when asked with
    /// `question`; false without edits.
    bool KeepsEdits(const char* question);
    /// Loads a file into the editor, writable; false, changing nothing,
    /// when it cannot.
    bool LoadYaml(const wxString& path);
    /// Puts `text` (UTF-8) into the editor as a loaded text.
    void ShowText(const std::string& text);
    /// After a load: no marks, nothing to save.
    void EditorLoaded();
    /// Whether `path` lies in the "capa" folder of the data or the user
    /// data folder, where the scan reads rules.
    bool IsInRuleFolders(const wxString& path) const;

    wxString m_currentRuleName;
    wxButton* m_startScan = nullptr;
};
