// The capa view's rule editor: one YAML rule file (or a standard rule's
// text, read-only) with its change marks, the save and the rescan that
// follows it, and the rule files the scan could not load.
#include "gui/views/capaview.h"

#include "engine/capa/capa.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/text.h"
#include "gui/toolkit/changemarks.h"
#include "gui/toolkit/theme.h"
#include "gui/views/viewhost.h"

#include <wx/bmpbuttn.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/stc/stc.h>
#include <wx/wupdlock.h>

#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char* const kSectionKeywords =
    "rule meta name namespace authors scope static dynamic att&ck mbc references examples features";
const char* const kStatementKeywords = "and api number or";

const char* const kYamlQuestion =
    "The current yaml file has not been saved... are you sure you want to open another file ?";
const char* const kRuleQuestion =
    "The current capa file has not been saved... are you sure you want to open another file ?";
// Said after the match counts; the tooltip lists the reasons.
const char* const kLeftOut = " (%zu rule files left out: they could not be read)";

fs::path PathOf(const wxString& path)
{
    return zefra::wstring2path(path.ToStdWstring());
}

// Whether `path` lies inside `folder`: its leading components, once both
// are lexically normal, are the folder's ("/x/capa2/r.yml" is not inside
// "/x/capa").
bool IsInside(const fs::path& path, const fs::path& folder)
{
    const fs::path inner = path.lexically_normal();
    fs::path outer = folder.lexically_normal();
    if (!outer.empty() && !outer.has_filename())
        outer = outer.parent_path();
    if (outer.empty())
        return false;
    auto at = inner.begin();
    for (const fs::path& component : outer) {
        if (at == inner.end() || *at != component)
            return false;
        ++at;
    }
    return at != inner.end();
}

wxString Describe(const zefra::capa::RuleFileError& error)
{
    const wxString message = wxString::FromUTF8(error.message);
    const wxString file(error.file.wstring());
    return error.line ? wxString::Format("%s(%u): %s", file, error.line, message)
                      : wxString::Format("%s: %s", file, message);
}

// The status label without the note of an earlier scan's unreadable files.
wxString WithoutLeftOut(const wxString& label)
{
    const wxString tail = wxString(kLeftOut).AfterFirst(':');
    const size_t start = label.rfind(" (");
    return start != wxString::npos && label.EndsWith(tail) ? label.Left(start) : label;
}

} // namespace

void CapaView::SetUpLanguage()
{
    m_editor->SetLexer(wxSTC_LEX_YAML);
    m_editor->SetKeyWords(0, kSectionKeywords);
    m_editor->SetKeyWords(1, kStatementKeywords);
    // Rule files are indented by two, whatever the other editors use.
    m_editor->SetTabWidth(2);
    m_editor->SetIndent(2);
}

void CapaView::ApplyLanguageTheme(const Theme& theme)
{
    m_editor->SetCaretLineBackground(theme.GetDimBackground());
    m_editor->SetCaretLineVisible(true);
    m_editor->StyleSetForeground(wxSTC_YAML_KEYWORD, theme.GetPaletteBorder(1));
    m_editor->StyleSetForeground(wxSTC_YAML_IDENTIFIER, theme.GetPaletteBorder(3));
    m_editor->StyleSetForeground(wxSTC_YAML_COMMENT, theme.GetDimForeground());
    m_editor->StyleSetBackground(wxSTC_YAML_COMMENT, theme.GetDimBackground());
    m_editor->StyleSetForeground(wxSTC_YAML_NUMBER, theme.GetPaletteBorder(2));
    m_editor->StyleSetForeground(wxSTC_YAML_TEXT, theme.GetPaletteBorder(4));
    // A red disc in the marker margin, readable on light and dark themes.
    m_editor->MarkerDefine(kErrorMarker, wxSTC_MARK_CIRCLE, wxColour(140, 0, 0), wxColour(230, 40, 40));
}

bool CapaView::KeepsEdits(const char* question)
{
    // Edits are never dropped without asking, even when no file holds them.
    return m_editor->IsModified() &&
           wxMessageBox(question, "Please confirm", wxYES_NO | wxICON_QUESTION) != wxYES;
}

void CapaView::EditorLoaded()
{
    changemarks::Clear(m_editor);
    m_save->Disable();
}

bool CapaView::LoadYaml(const wxString& path)
{
    const bool readOnly = m_editor->GetReadOnly();
    m_editor->SetReadOnly(false);
    if (!LoadIntoEditor(path)) {
        m_editor->SetReadOnly(readOnly);
        return false;
    }
    EditorLoaded();
    return true;
}

void CapaView::ShowText(const std::string& text)
{
    m_editor->SetReadOnly(false);
    m_editor->ClearAll();
    m_editor->AppendTextRaw(text.data(), static_cast<int>(text.size()));
    m_editor->EmptyUndoBuffer();
    m_editor->SetSavePoint();
    EditorLoaded();
}

bool CapaView::OpenYamlFile(const wxString& path)
{
    if (path.empty() || path == m_currentFilePath)
        return true;
    // A caller may come before the first scan: the editor is made then.
    BuildControls();
    wxWindowUpdateLocker freeze(m_editor);
    if (KeepsEdits(kYamlQuestion) || !LoadYaml(path))
        return false;
    m_currentFilePath = path;
    m_currentRuleName.clear();
    m_pathLabel->SetLabel(path);
    RevealInBrowser(path);
    return true;
}

bool CapaView::ShowRuleInEditor(const zefra::capa::RuleEvaluation& entry)
{
    if (!entry.rule)
        return false;
    // Copies: the question below lets events through, and newer results
    // may release the entry meanwhile.
    const zefra::capa::RuleDefinition& rule = *entry.rule;
    const std::string name = rule.GetName();
    const wxString ruleName = wxString::FromUTF8(name);
    if (ruleName == m_currentRuleName) {
        // The rule shown: only the list's entry of it may be new.
        m_selectedRule = m_results ? m_results->GetRule(name) : nullptr;
        SelectRule(m_selectedRule);
        return true;
    }
    const bool readOnly = rule.IsReadOnly();
    const wxString path = readOnly ? wxString() : wxString(rule.GetRuleFilePath().wstring());
    const std::string text = readOnly ? rule.GetRuleText() : std::string();

    // A caller may come before the first scan: the editor is made then.
    BuildControls();
    wxWindowUpdateLocker freeze(m_editor);
    // Another rule of the file in the editor keeps the file and its edits.
    if (readOnly || path != m_currentFilePath) {
        if (KeepsEdits(kRuleQuestion))
            return false;
        if (readOnly)
            ShowText(text);
        else if (!LoadYaml(path))
            return false;
    }
    m_editor->SetReadOnly(readOnly);
    m_currentFilePath = path;
    m_currentRuleName = ruleName;
    m_pathLabel->SetLabel(readOnly ? wxString("Standard Capa ruleset (READ-ONLY)") : path);
    RevealInBrowser(path);
    // The list's entry of that rule: the caller's may belong to other results.
    m_selectedRule = m_results ? m_results->GetRule(name) : nullptr;
    SelectRule(m_selectedRule);
    m_editor->Refresh();
    return true;
}

bool CapaView::IsInRuleFolders(const wxString& path) const
{
    const auto environment = m_analysis->GetEnvironment();
    if (!environment)
        return false;
    std::error_code error;
    const fs::path file = fs::absolute(PathOf(path), error);
    for (const fs::path& root : {environment->GetDataPath(), environment->GetUserDataPath()})
        if (!root.empty() && IsInside(file, fs::absolute(root, error) / "capa"))
            return true;
    return false;
}

bool CapaView::OnSaveRule()
{
    const wxString path = m_currentFilePath;
    // No file (a standard rule shown, or the file was deleted): nothing is
    // written anywhere.
    if (!path.empty() && !IsInRuleFolders(path) &&
        wxMessageBox("The current yaml is not saved in data/capa dir and will be ignored, continue saving?",
                     "Please confirm", wxYES_NO | wxICON_QUESTION) != wxYES)
        return false;
    return WriteEditorTo(path);
}

bool CapaView::StartScan()
{
    return m_panel->RunCapa();
}

bool CapaView::ReleaseRuleFile(const wxString& deleted)
{
    if (m_currentFilePath.empty() || !SameFile(PathOf(deleted), PathOf(m_currentFilePath)))
        return true;
    if (KeepsEdits(kYamlQuestion))
        return false;
    // The text of a file that is gone would invite edits that no Save could
    // keep: the editor empties, as before its first file.
    wxWindowUpdateLocker freeze(m_editor);
    ShowText(std::string());
    m_currentFilePath.clear();
    m_currentRuleName.clear();
    m_pathLabel->SetLabel(wxString());
    return true;
}

bool CapaView::ShowLoadErrors()
{
    if (!m_editor)
        return false;
    ClearErrorMarks();
    if (!m_results)
        return false;
    const auto& errors = m_results->GetLoadErrors();
    std::set<fs::path> files;
    wxString reasons;
    for (const zefra::capa::RuleFileError& error : errors) {
        files.insert(error.file);
        reasons += Describe(error) + "\n";
    }
    wxString label = WithoutLeftOut(m_status->GetLabel());
    if (!files.empty())
        label += wxString::Format(kLeftOut, files.size());
    m_status->SetLabel(label);
    m_status->SetToolTip(reasons.Trim());
    m_toolStrip->Layout();

    if (m_currentFilePath.empty())
        return false;
    const fs::path edited = PathOf(m_currentFilePath);
    for (const zefra::capa::RuleFileError& error : errors) {
        if (!SameFile(error.file, edited))
            continue;
        wxLogStatus("%s", Describe(error));
        if (error.line > 0 && error.line <= static_cast<std::uint32_t>(m_editor->GetLineCount()))
            MarkError(static_cast<int>(error.line - 1), Describe(error));
        return true;
    }
    return false;
}
