// The Yara view's rule editor: one rule file with its change marks, the
// parser that finds the rules of the edited text, the save and the rescan
// that follows it, and the scan's compile errors shown on their line.
#include "gui/views/sigview.h"

#include "engine/core/analysis.h"
#include "engine/core/atomicfile.h"
#include "engine/core/text.h"
#include "engine/signatures/signatures.h"
#include "gui/app/settingsread.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/changemarks.h"
#include "gui/toolkit/theme.h"

#include <wx/bmpbuttn.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/stc/stc.h>
#include <wx/wupdlock.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <filesystem>
#include <system_error>

#include <unistd.h>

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

// Whether two paths name the same file (the same text when neither exists).
bool SameFile(const fs::path& a, const fs::path& b)
{
    std::error_code error;
    return fs::equivalent(a, b, error) || a.lexically_normal() == b.lexically_normal();
}

// Writes `text` over `path` in one step; false when the user may not write
// the file or it cannot be written (the file then stays as it was).
bool WriteRuleFile(const wxString& path, const std::string& text)
{
    if (path.empty())
        return false;
    const fs::path target = zefra::wstring2path(path.ToStdWstring());
    std::error_code error;
    // The rename would replace a file the user may not write: refuse it. A
    // file without any write permission counts as read-only for the
    // superuser too, whom access() lets write anything.
    const fs::file_status status = fs::status(target, error);
    if (fs::exists(status)) {
        constexpr fs::perms writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
        if (::access(target.c_str(), W_OK) != 0 || (status.permissions() & writable) == fs::perms::none)
            return false;
    }
    try {
        zefra::WriteFileAtomically(target, text);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// The settings made once: font, wrapping, the lexer and its keywords, the
// margins, indentation and the changes that notify.
void SetUpEditor(wxStyledTextCtrl* editor, DisasmApp& hub)
{
    editor->StyleSetFont(wxSTC_STYLE_DEFAULT, hub.GetFont());
    editor->SetWrapMode(wxSTC_WRAP_WORD);
    editor->SetLexer(wxSTC_LEX_CPP);
    editor->SetMarginType(0, wxSTC_MARGIN_NUMBER);
    editor->SetMarginWidth(0, 0);
    editor->SetMarginType(1, wxSTC_MARGIN_SYMBOL);
    editor->SetMarginWidth(1, editor->FromDIP(10));
    editor->SetKeyWords(0, kValueKeywords);
    editor->SetKeyWords(1, kSectionKeywords);

    wxConfigBase* config = hub.GetConfigStore();
    const int tabs = static_cast<int>(ReadLong(config, "GUI/TabsWidth", 4));
    editor->SetTabWidth(tabs);
    editor->SetIndent(tabs);
    editor->SetUseTabs(!ReadBool(config, "GUI/TabsAreSpace", false));
    editor->SetTabIndents(true);
    editor->SetBackSpaceUnIndents(true);
    editor->SetModEventMask(wxSTC_MOD_INSERTTEXT | wxSTC_MOD_DELETETEXT);
}

} // namespace

void SignatureView::CreateEditorColumn(wxWindow* parent, wxBoxSizer* column)
{
    m_editorStrip = new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    auto* strip = new wxBoxSizer(wxHORIZONTAL);
    const int iconSize = m_hub->GetIconSize(16);
    const auto addButton = [&](int id, const char* icon, const wxString& tip) {
        auto* button = new wxBitmapButton(m_editorStrip, id, GetArtBitmap(icon, iconSize));
        button->SetToolTip(tip);
        strip->Add(button, 0, wxRIGHT, FromDIP(2));
        return button;
    };
    m_toggleBrowser = addButton(ID_TOGGLE_BROWSER, "wxART_PANE_LEFT", "Show/hide file browser");
    m_save = addButton(ID_SAVE, "wxART_FILE_SAVE", "Save current yara file");
    m_save->Disable();
    m_newRule = addButton(ID_NEW_RULE, "wxART_SIG_ADD", "Create a new yara rule at the end of the current file");

    m_pathStrip = new wxPanel(m_editorStrip, wxID_ANY, wxDefaultPosition,
                              wxSize(-1, GetTextExtent("yt").GetHeight()), wxBORDER_NONE);
    auto* pathSizer = new wxBoxSizer(wxHORIZONTAL);
    m_pathLabel = new wxStaticText(m_pathStrip, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                   wxST_NO_AUTORESIZE);
    pathSizer->Add(m_pathLabel, 1, wxALL | wxALIGN_CENTER_VERTICAL, FromDIP(2));
    m_pathStrip->SetSizer(pathSizer);
    strip->Add(m_pathStrip, 1, wxEXPAND);
    m_editorStrip->SetSizer(strip);
    column->Add(m_editorStrip, 0, wxEXPAND);

    m_editor = new wxStyledTextCtrl(parent, ID_EDITOR, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
    m_editor->SetMinSize(wxSize(-1, 300));
    SetUpEditor(m_editor, *m_hub);
    column->Add(m_editor, 1, wxEXPAND | wxTOP, 1);

    m_toggleBrowser->Bind(wxEVT_BUTTON, &SignatureView::OnToggleBrowser, this);
    m_save->Bind(wxEVT_BUTTON, &SignatureView::OnSaveYara, this);
    m_newRule->Bind(wxEVT_BUTTON, &SignatureView::OnNewRule, this);
    m_editor->Bind(wxEVT_STC_MODIFIED, &SignatureView::OnEditorModified, this);
}

void SignatureView::ApplyEditorTheme()
{
    const Theme& theme = m_hub->GetTheme();
    m_editor->StyleSetForeground(wxSTC_STYLE_DEFAULT, theme.GetNormalForeground());
    m_editor->StyleSetBackground(wxSTC_STYLE_DEFAULT, theme.GetNormalBackground());
    m_editor->StyleClearAll();
    m_editor->SetCaretForeground(theme.GetNormalForeground());
    m_editor->StyleSetForeground(wxSTC_STYLE_LINENUMBER, theme.GetNormalForeground());
    m_editor->StyleSetBackground(wxSTC_STYLE_LINENUMBER, theme.GetNormalBackgroundAlt());
    m_editor->StyleSetForeground(wxSTC_C_WORD, theme.GetPaletteBorder(1));
    m_editor->StyleSetForeground(wxSTC_C_WORD2, theme.GetPaletteBorder(6));
    m_editor->StyleSetForeground(wxSTC_C_COMMENT, theme.GetDimForeground());
    m_editor->StyleSetBackground(wxSTC_C_COMMENT, theme.GetDimBackground());
    m_editor->StyleSetForeground(wxSTC_C_COMMENTLINE, theme.GetDimForeground());
    m_editor->StyleSetBackground(wxSTC_C_COMMENTLINE, theme.GetNormalBackground());
    m_editor->StyleSetForeground(wxSTC_C_NUMBER, theme.GetPaletteBorder(2));
    m_editor->StyleSetForeground(wxSTC_C_STRING, theme.GetPaletteBorder(4));
    m_editor->StyleSetForeground(wxSTC_C_STRINGRAW, theme.GetPaletteBorder(4));

    changemarks::Define(m_editor, wxSTC_MARK_BACKGROUND);
    m_editor->MarkerDefine(kRuleMarker, wxSTC_MARK_ARROW, theme.GetNormalForeground(), theme.GetNormalForeground());
    // A red disc in the marker margin, readable on light and dark themes.
    m_editor->MarkerDefine(kErrorMarker, wxSTC_MARK_CIRCLE, wxColour(140, 0, 0), wxColour(230, 40, 40));

    m_pathStrip->SetBackgroundColour(theme.GetNormalBackground());
    m_pathLabel->SetBackgroundColour(theme.GetNormalBackground());
    m_pathLabel->SetForegroundColour(theme.GetNormalForeground());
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
    } else {
        // Only a regular file is read (a folder or a device never is); the
        // load's own error report is replaced by the caller's.
        std::error_code error;
        if (!fs::is_regular_file(zefra::wstring2path(path.ToStdWstring()), error))
            return false;
        wxLogNull quiet;
        if (!m_editor->LoadFile(path))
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
    if (RefuseWhileRunning())
        return false;
    const wxCharBuffer text = m_editor->GetTextRaw();
    if (!WriteRuleFile(m_currentFilePath, std::string(text.data(), text.length()))) {
        wxMessageBox(wxString::Format("Could not save to file %s", m_currentFilePath), "Error", wxOK | wxICON_ERROR);
        return false;
    }
    m_editor->SetSavePoint();
    m_save->Disable();
    changemarks::Commit(m_editor);
    wxLogStatus("Yara rule file saved to %s", m_currentFilePath);
    Rescan();
    return true;
}

bool SignatureView::Rescan()
{
    if (RefuseWhileRunning())
        return false;
    m_analysis->Invalidate(zefra::Signatures::tag);
    m_hub->RunAnalysis(m_analysis, false);
    return true;
}

bool SignatureView::RefuseWhileRunning() const
{
    if (!m_analysis->IsRunning())
        return false;
    wxMessageBox("Please wait till analysis is done.", "Message", wxOK | wxCENTRE);
    return true;
}

bool SignatureView::ShowCompileErrors()
{
    m_editor->MarkerDeleteAll(kErrorMarker);
    if (!m_signatures || m_currentFilePath.empty())
        return false;
    const fs::path edited = zefra::wstring2path(m_currentFilePath.ToStdWstring());
    const zefra::RuleFileError* first = nullptr;
    for (const zefra::RuleFileError& error : m_signatures->GetCompileErrors()) {
        const bool here = SameFile(error.where, edited);
        if (!here && !SameFile(error.file, edited))
            continue;
        if (!first)
            first = &error;
        if (here && error.line > 0 && error.line <= static_cast<std::uint64_t>(m_editor->GetLineCount()))
            m_editor->MarkerAdd(static_cast<int>(error.line - 1), kErrorMarker);
    }
    if (!first)
        return false;
    wxLogStatus("%s", wxString::FromUTF8(first->ToString()));
    return true;
}

void SignatureView::OnSaveYara(wxCommandEvent&)
{
    SaveYaraFile();
}

void SignatureView::OnEditorModified(wxStyledTextEvent& event)
{
    changemarks::FitLineNumbers(m_editor, m_lineCount);
    m_save->Enable(m_editor->IsModified());
    changemarks::Mark(m_editor, event);
}
