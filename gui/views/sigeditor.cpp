// The Yara view's rule editor: one rule file with its change marks, the
// parser that finds the rules of the edited text, the save and the rescan
// that follows it, and the scan's compile errors shown on their line.
#include "gui/views/sigview.h"

#include "engine/core/analysis.h"
#include "engine/core/text.h"
#include "engine/signatures/signatures.h"
#include "gui/app/settingsread.h"
#include "gui/toolkit/changemarks.h"
#include "gui/toolkit/theme.h"

#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/stc/stc.h>
#include <wx/wupdlock.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

const char* const kValueKeywords =
    "all and any ascii at contains entrypoint false filesize fullword for global in int8 int16 int32 int8be "
    "int16be int32be matches nocase not or of them true uint8 uint16 uint32 uint8be uint16be uint32be wide";
const char* const kSectionKeywords =
    "private rule condition meta strings import include malware adware appl tool suspicious uncommon suspect odd";

// A rule from its `rule` keyword to the closing brace after its condition.
// Groups: 1 the keyword, 2 the identifier, 3 the end of the last non-blank
// line before the condition line, 4 the blanks before `condition`.
const char* const kRulePattern =
    R"(^\s*+(?:private)?\s*+(rule)\s*+(\w++)\s*+[:{].*?($)\s*^([ \t]*)condition\s*:.*?\})";
// A strings section: a line that starts with blanks and "strings:".
const char* const kStringsPattern = R"(^([ \t]*)strings\s*:)";

using Code = std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)>;
using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

Code Compile(const char* pattern, std::uint32_t options)
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, options, &error,
                              &offset, nullptr),
                pcre2_code_free);
}

// The two patterns, compiled once; null when the rule pattern did not
// compile.
const std::pair<Code, Code>* Patterns()
{
    static const std::pair<Code, Code> patterns(Compile(kRulePattern, PCRE2_MULTILINE | PCRE2_DOTALL),
                                                Compile(kStringsPattern, PCRE2_MULTILINE));
    return patterns.first && patterns.second ? &patterns : nullptr;
}

// The rules of `text` by identifier, found by the rule pattern one after the
// other; line numbers count the line breaks passed on the way.
std::map<std::string, RulePosition> ParseRules(const std::string& text)
{
    std::map<std::string, RulePosition> rules;
    const auto* patterns = Patterns();
    if (!patterns) {
        wxLogError("error while compiling regex");
        return rules;
    }
    const MatchData match(pcre2_match_data_create_from_pattern(patterns->first.get(), nullptr),
                          pcre2_match_data_free);
    const MatchData strings(pcre2_match_data_create_from_pattern(patterns->second.get(), nullptr),
                            pcre2_match_data_free);
    if (!match || !strings)
        return rules;
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::size_t position = 0;
    int line = 0;
    const auto advance = [&](std::size_t to) {
        for (; position < to; ++position)
            line += text[position] == '\n';
        return line;
    };
    while (position < text.size()) {
        if (pcre2_match(patterns->first.get(), subject, text.size(), position, 0, match.get(), nullptr) < 0)
            break;
        const PCRE2_SIZE* groups = pcre2_get_ovector_pointer(match.get());
        const std::size_t start = groups[0];
        const std::size_t end = groups[1];
        RulePosition rule;
        rule.ruleLine = advance(groups[2]);
        rule.lastHeaderLine = advance(groups[6]);
        rule.endLine = advance(end);
        rule.conditionIndent = static_cast<int>(groups[9] - groups[8]);
        rule.patternIndent = rule.conditionIndent ? 2 * rule.conditionIndent : 4;
        rule.hasStrings =
            pcre2_match(patterns->second.get(), subject, end, start, 0, strings.get(), nullptr) >= 0;
        rules[text.substr(groups[4], groups[5] - groups[4])] = rule;
    }
    return rules;
}

} // namespace

void SignatureView::SetUpLanguage()
{
    m_editor->SetLexer(wxSTC_LEX_CPP);
    m_editor->SetKeyWords(0, kValueKeywords);
    m_editor->SetKeyWords(1, kSectionKeywords);
    const int tabs = static_cast<int>(ReadLong(m_hub->GetConfigStore(), "GUI/TabsWidth", 4));
    m_editor->SetTabWidth(tabs);
    m_editor->SetIndent(tabs);
}

void SignatureView::ApplyLanguageTheme(const Theme& theme)
{
    m_editor->StyleSetForeground(wxSTC_C_WORD, theme.GetPaletteBorder(1));
    m_editor->StyleSetForeground(wxSTC_C_WORD2, theme.GetPaletteBorder(6));
    m_editor->StyleSetForeground(wxSTC_C_COMMENT, theme.GetDimForeground());
    m_editor->StyleSetBackground(wxSTC_C_COMMENT, theme.GetDimBackground());
    m_editor->StyleSetForeground(wxSTC_C_COMMENTLINE, theme.GetDimForeground());
    m_editor->StyleSetBackground(wxSTC_C_COMMENTLINE, theme.GetNormalBackground());
    m_editor->StyleSetForeground(wxSTC_C_NUMBER, theme.GetPaletteBorder(2));
    m_editor->StyleSetForeground(wxSTC_C_STRING, theme.GetPaletteBorder(4));
    m_editor->StyleSetForeground(wxSTC_C_STRINGRAW, theme.GetPaletteBorder(4));
    m_editor->MarkerDefine(kRuleMarker, wxSTC_MARK_ARROW, theme.GetNormalForeground(), theme.GetNormalForeground());
    // A red disc in the marker margin, readable on light and dark themes.
    m_editor->MarkerDefine(kErrorMarker, wxSTC_MARK_CIRCLE, wxColour(140, 0, 0), wxColour(230, 40, 40));
}

bool SignatureView::OpenYaraFile(const wxString& path)
{
    if (path == m_currentFilePath)
        return true;
    wxWindowUpdateLocker freeze(this);
    // Edits are never dropped without asking, even when no file holds them
    // (typed into an emptied editor, or the file was forgotten).
    if (m_editor->IsModified() &&
        wxMessageBox("The current yara file has not been saved... are you sure you want to open another file ?",
                     "Please confirm", wxYES_NO | wxICON_QUESTION) != wxYES)
        return false;
    if (path.empty()) {
        m_editor->ClearAll();
        m_editor->EmptyUndoBuffer();
        m_editor->SetSavePoint();
    } else if (!LoadIntoEditor(path)) {
        return false;
    }
    changemarks::Clear(m_editor);
    m_currentFilePath = path;
    m_currentRuleId.clear();
    m_pathLabel->SetLabel(path);
    m_save->Disable();
    RevealInBrowser(path);
    return true;
}

bool SignatureView::ShowRuleInEditor(const zefra::ScanRule& rule)
{
    // Copies: taking newer results may release the ones `rule` belongs to.
    const wxString file = zefra::path2wstring(rule.file);
    const std::string identifier = rule.id;
    const zefra::ScanRule* adopted = AdoptRule(rule);
    if (!adopted)
        return false;
    wxWindowUpdateLocker freeze(m_editor);
    if (!OpenYaraFile(file))
        return false;
    m_editor->MarkerDeleteAll(kRuleMarker);
    m_selectedRule = adopted;
    m_currentRuleId = wxString::FromUTF8(identifier);
    SelectRule(adopted);
    return PointAtRule(identifier);
}

std::map<std::string, RulePosition> SignatureView::ParseCurrentRuleFile() const
{
    const wxCharBuffer text = m_editor->GetTextRaw();
    return ParseRules(std::string(text.data(), text.length()));
}

bool SignatureView::PointAtRule(const std::string& identifier)
{
    m_editor->MarkerDeleteAll(kRuleMarker);
    const auto rules = ParseCurrentRuleFile();
    const auto found = rules.find(identifier);
    if (found == rules.end())
        return false;
    const int line = found->second.ruleLine;
    m_editor->SetFirstVisibleLine(m_editor->VisibleFromDocLine(std::max(line - 1, 0)));
    m_editor->MarkerAdd(line, kRuleMarker);
    return true;
}

bool SignatureView::SaveYaraFile()
{
    return WriteEditorTo(m_currentFilePath);
}

bool SignatureView::StartScan()
{
    m_analysis->Invalidate(zefra::Signatures::tag);
    m_hub->RunAnalysis(m_analysis, false);
    return true;
}

bool SignatureView::ShowCompileErrors()
{
    ClearErrorMarks();
    if (!m_results || m_currentFilePath.empty())
        return false;
    const fs::path edited = zefra::wstring2path(m_currentFilePath.ToStdWstring());
    const zefra::RuleFileError* first = nullptr;
    for (const zefra::RuleFileError& error : m_results->GetCompileErrors()) {
        const bool here = SameFile(error.where, edited);
        if (!here && !SameFile(error.file, edited))
            continue;
        if (!first)
            first = &error;
        if (here && error.line > 0 && error.line <= static_cast<std::uint64_t>(m_editor->GetLineCount()))
            MarkError(static_cast<int>(error.line - 1), wxString::FromUTF8(error.ToString()));
    }
    if (!first)
        return false;
    wxLogStatus("%s", wxString::FromUTF8(first->ToString()));
    return true;
}
