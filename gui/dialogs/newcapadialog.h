// "Add new Capa rule": the name, file, namespace, scope, author and
// description of a new capability rule and its optional ATT&CK and MBC
// entries. The opener reads the answers after wxID_OK and writes the rule.
// Until the user picks a file, the file follows the name and the namespace
// inside the user's capa folder; "Create" is enabled only while a name, a
// file and a namespace (picked, or typed new) are set, and a line above it
// says what is still missing.
#pragma once

#include "gui/toolkit/hierarchypicker.h"

#include <wx/dialog.h>

#include <memory>
#include <vector>

namespace zefra {
class AnalysisEnvironment;
class CapaScan;
}
class MyChoice;
class wxButton;
class wxConfigBase;
class wxFileDirPickerEvent;
class wxFilePickerCtrl;
class wxPanel;
class wxSizer;
class wxStaticText;
class wxTextCtrl;

/// The lines of a list file ("Tactic::Technique::Sub [T1234.001]"), each
/// trimmed, as picker entries: the value is the whole line, the path its
/// "::"-separated parts before any "[". Blank lines and lines without a part
/// are left out; a file that cannot be read gives no entries. The encoding
/// is found from a leading signature, else UTF-8, else a single-byte one.
std::vector<HierarchyEntry> ReadTextFileLines(const wxString& path);

/// The namespaces of the scan's rules (null: none), without empty ones and
/// duplicates, in code-unit order, each with its trimmed "/"-separated parts.
std::vector<HierarchyEntry> CollectNamespaces(const zefra::CapaScan* capa);

/// The file name of a rule: the trimmed name with blanks, quotes, slashes and
/// the characters file systems refuse turned into single "_", and ".yml"
/// appended; empty for a blank name.
wxString RuleFileName(const wxString& ruleName);

class NewCapaDialog : public wxDialog
{
public:
    enum ControlId : int {
        ID_NAME = 4,
        ID_CREATE = 5,
        ID_FILE = 6,
    };

    /// `environment` (may be null: no file is proposed) places the user's
    /// capa folder and the ATT&CK and MBC lists; `capa` (may be null) gives
    /// the namespaces offered; `cache` (may be null) keeps the last author.
    NewCapaDialog(wxWindow* parent, std::shared_ptr<const zefra::AnalysisEnvironment> environment,
                  std::shared_ptr<const zefra::CapaScan> capa, wxConfigBase* cache);

    wxString GetRuleName() const;
    wxString GetFilePath() const;
    wxString GetNamespace() const;
    /// "file", "function", "basic block" or "instruction".
    wxString GetScope() const;
    wxString GetAuthor() const;
    wxString GetDescription() const;
    /// The chosen entries, in the order of choice, each once.
    const std::vector<wxString>& GetAttackEntries() const { return m_attackEntries; }
    const std::vector<wxString>& GetMbcEntries() const { return m_mbcEntries; }

    wxTextCtrl* GetNameField() const { return m_name; }
    wxFilePickerCtrl* GetFilePicker() const { return m_file; }
    HierarchyPicker* GetNamespacePicker() const { return m_namespace; }
    MyChoice* GetScopeChoice() const { return m_scope; }
    wxTextCtrl* GetAuthorField() const { return m_author; }
    wxTextCtrl* GetDescriptionField() const { return m_description; }
    HierarchyPicker* GetAttackPicker() const { return m_attack.picker; }
    HierarchyPicker* GetMbcPicker() const { return m_mbc.picker; }
    /// The panels holding a picker above the rows of its chosen entries.
    wxPanel* GetAttackPanel() const { return m_attack.panel; }
    wxPanel* GetMbcPanel() const { return m_mbc.panel; }
    wxButton* GetCreateButton() const { return m_create; }
    /// What "Create" still waits for (empty when nothing).
    wxStaticText* GetMissingText() const { return m_missing; }

private:
    // One list of entries: ATT&CK or MBC.
    struct Side
    {
        wxPanel* panel = nullptr;
        HierarchyPicker* picker = nullptr;
        wxSizer* rows = nullptr;
        std::vector<wxString>* entries = nullptr;
    };

    void CreateRows(wxWindow* panel);
    HierarchyPicker* MakePicker(wxWindow* parent, const wxString& hint);
    void CreateSide(Side& side, wxWindow* parent, std::vector<wxString>& entries, const wxString& listFile);
    void RebuildEntryList(Side& side);
    void RemoveEntry(Side& side, const wxString& entry);
    void OnPicked(Side& side, const wxString& entry);
    void UpdateRuleFilePath();
    void UpdateCreateButton();
    void OnRuleNameChanged(wxCommandEvent& event);
    void OnRuleFileChanged(wxFileDirPickerEvent& event);
    void OnCreate(wxCommandEvent& event);

    std::shared_ptr<const zefra::AnalysisEnvironment> m_environment;
    std::shared_ptr<const zefra::CapaScan> m_capa;
    wxConfigBase* m_cache;
    wxFilePickerCtrl* m_file = nullptr;
    wxTextCtrl* m_name = nullptr;
    wxTextCtrl* m_author = nullptr;
    wxTextCtrl* m_description = nullptr;
    wxButton* m_create = nullptr;
    wxStaticText* m_missing = nullptr;
    bool m_fileChosenByUser = false;
    bool m_updatingPath = false;
    HierarchyPicker* m_namespace = nullptr;
    MyChoice* m_scope = nullptr;
    Side m_attack;
    Side m_mbc;
    std::vector<wxString> m_attackEntries;
    std::vector<wxString> m_mbcEntries;
};
