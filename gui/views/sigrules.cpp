// The rules the Yara view writes: a new rule from the template in the data
// folders, and patterns taken from the file added to a rule of the edited
// text (see sigview.h).
#include "gui/views/sigview.h"

#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/text.h"
#include "engine/data/components.h"
#include "engine/signatures/signatures.h"
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/dialogs/newyaradialog.h"
#include "gui/toolkit/format.h"
#include "gui/views/ruletemplate.h"
#include "engine/signatures/yaratext.h"

#include <wx/datetime.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/srchctrl.h>
#include <wx/stc/stc.h>
#include <wx/textfile.h>

#include <filesystem>
#include <utility>

namespace fs = std::filesystem;

namespace {

// Adds rule text to the Yara file open in the editor, in two ways. NewRuleFromTemplate fills the
// template's placeholders from a dialog and appends the lines to the file chosen there. AddPattern
// finds a rule by its identifier and inserts a pattern ahead of its condition; AddStringPattern
// first turns plain text into such a pattern. Both change the editor's text, which reaches the
// disk only when SaveYaraFile runs, through the save flag or ClearFilterAndSave. AddPattern parses
// the text again on each call, because an earlier insertion moves the lines of the rules below it.
constexpr const char* kTemplatePath = "signatures/new_yara_rule.tpl";

using Placeholders = TemplatePlaceholders;

// Text made fit to stand between the quotes of a metadata value.
wxString Quoted(const wxString& text)
{
    return wxString::FromUTF8(zefra::YaraQuotedText(text.utf8_string()));
}

// The template's placeholders and their values, in the order they are
// tried at each place of a line.
Placeholders TemplateValues(const NewYaraDialog& dialog, const wxString& condition, const std::string& sha256)
{
    // A tag "demo" becomes ": demo " with its trailing blank, and an empty tag becomes nothing, so
    // the colon appears only when a tag follows it.
    const wxString tag = dialog.GetTag();
    // The clock is read once, so that the four date values agree even if midnight passes while the
    // list is built.
    const wxDateTime now = wxDateTime::Now();
    return {
        {"%RULE_NAME%", dialog.GetRuleName()},
        {"%RULE_AUTHOR%", Quoted(dialog.GetAuthor())},
        {"%RULE_CATEGORY%", Quoted(dialog.GetCategory())},
        {"%RULE_DESCRIPTION%", Quoted(dialog.GetDescription())},
        {"%RULE_RELIABILITY%", wxString::Format("%d", dialog.GetReliability())},
        {"%RULE_TAG%", tag.empty() ? wxString() : wxString::Format(": %s ", tag)},
        {"%RULE_TLP_UPPER%", dialog.GetTlp()},
        {"%RULE_TLP%", dialog.GetTlp().Lower()},
        {"%DATE%", now.Format("%Y-%m-%d")},
        {"%DATE_YEAR%", now.Format("%Y")},
        {"%DATE_MONTH%", now.Format("%m")},
        {"%DATE_DAY%", now.Format("%d")},
        {"%SHA256%", wxString::FromUTF8(sha256)},
        {"%SHA256_UPPER%", wxString::FromUTF8(sha256).Upper()},
        {"%RULE_CONDITION%", condition},
    };
}

} // namespace

wxString SignatureView::NewRuleFromTemplate(const wxString& condition, bool save)
{
    const auto environment = m_analysis->GetEnvironment();
    wxTextFile ruleTemplate;
    // Read before the dialog opens, so that an unreadable template costs the user no typing. The
    // empty name returned here tells the caller that no rule was written.
    if (!ruletemplate::Read(environment.get(), kTemplatePath, ruleTemplate)) {
        wxMessageBox("Could not read new_yara_rule.tpl", "Message", wxOK, this);
        return wxString();
    }
    // Without results of a scan the dialog still finds the user's rule files.
    std::shared_ptr<const zefra::Signatures> signatures = m_results;
    if (!signatures)
        signatures = std::make_shared<zefra::Signatures>(*m_analysis);
    NewYaraDialog dialog(this, m_currentFilePath, environment, signatures, m_hub->GetCache());
    // The path is taken only after OK, and the target must be loaded before AppendLines runs, or
    // the rule would land in whatever text the editor held before.
    if (dialog.ShowModal() != wxID_OK || !OpenTargetFile(dialog.GetFilePath()))
        return wxString();

    const Placeholders values =
        TemplateValues(dialog, condition, m_analysis->GetOrCreate<zefra::Entropy>()->GetSha256());
    std::vector<wxString> lines;
    for (std::size_t i = 0; i < ruleTemplate.GetLineCount(); ++i)
        lines.push_back(FillPlaceholders(ruleTemplate[i], values));
    AppendLines(lines, true);
    // Set before the save, because the refresh after the scan looks this identifier up to select
    // and mark the rule.
    m_currentRuleId = dialog.GetRuleName();
    m_editor->SetFocus();
    if (save)
        SaveYaraFile();
    return dialog.GetRuleName();
}

std::optional<std::string> SignatureView::StringPatternValue(const wxString& text, bool wide)
{
    // Yara refuses an empty text string: the rule would no longer compile.
    if (text.empty())
        return std::nullopt;
    std::string bytes;
    bytes.reserve(text.length());
    for (const wxUniChar c : text) {
        // Each character becomes one byte: U+00E9 turns into the byte E9, not into its two UTF-8
        // bytes. A character such as U+20AC has no single byte, and the whole text is then refused
        // rather than shortened.
        if (c.GetValue() > 0xFF)
            return std::nullopt;
        bytes += static_cast<char>(c.GetValue());
    }
    std::string value = CstringEscape(bytes);
    if (wide)
        value += " wide";
    return value;
}

bool SignatureView::AddStringPattern(const wxString& ruleId, const wxString& text, bool wide,
                                     const std::vector<wxString>& comments)
{
    const auto value = StringPatternValue(text, wide);
    return value && AddPattern(ruleId, *value, comments);
}

bool SignatureView::AddPattern(const wxString& ruleId, const std::string& value, const std::vector<wxString>& comments)
{
    // The edited text is parsed rather than the scan's results, so a rule not yet saved can take
    // patterns too. The lookup precedes any edit, which leaves the text untouched when the rule is
    // missing.
    const auto rules = ParseCurrentRuleFile();
    const auto found = rules.find(ruleId.utf8_string());
    if (found == rules.end())
        return false;
    const RulePosition& rule = found->second;
    std::vector<std::wstring> notes;
    for (const wxString& comment : comments)
        notes.push_back(comment.ToStdWstring());
    const std::string indent(static_cast<std::size_t>(rule.patternIndent), ' ');
    const std::vector<std::string> lines = zefra::yara::PatternLines(value, notes, indent);
    const wxString eol = LineBreak();

    // Insertion starts at the line after the last header line, so blank lines that stood before
    // the condition end up below the new pattern.
    m_editor->GotoPos(m_editor->PositionFromLine(rule.lastHeaderLine + 1));
    // One undo step takes back the section heading, the comments and the pattern together.
    m_editor->BeginUndoAction();
    if (!rule.hasStrings)
        m_editor->AddText(eol + wxString(' ', static_cast<std::size_t>(rule.conditionIndent)) + "strings:" + eol);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        m_editor->AddText(wxString::FromUTF8(lines[i]) + eol);
    // The caret stays right after the value, before a trailing comment.
    const std::string& last = lines.back();
    // Counted in bytes, since the line is UTF-8: an indent of 8, 4 for "$ = " and 5 for "abc" with
    // its quotes give 17. The line is therefore cut before it is converted to wxString.
    const std::size_t valueEnd = indent.size() + std::string("$ = ").size() + value.size();
    m_editor->AddText(wxString::FromUTF8(last.substr(0, valueEnd)));
    const int caret = m_editor->GetCurrentPos();
    m_editor->AddText(wxString::FromUTF8(last.substr(valueEnd)) + eol);
    m_editor->GotoPos(caret);
    m_editor->EndUndoAction();
    return true;
}

void SignatureView::ClearFilterAndSave()
{
    m_filter->SetValue(wxString());
    if (m_editor->IsModified())
        SaveYaraFile();
}

void SignatureView::OnNewRule(wxCommandEvent&)
{
    // Passing false leaves the save to ClearFilterAndSave, so the file is saved and scanned once,
    // after the filter that could hide the new rule is gone.
    if (!NewRuleFromTemplate("true", false).empty())
        ClearFilterAndSave();
}
