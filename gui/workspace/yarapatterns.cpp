// Commands that turn strings, bytes and instructions into Yara patterns and
// add them to the rule open in the Yara view's editor (or to a new rule
// written there first), and the magic mask that wildcards the parts of
// instructions that change from one build to the next. The patterns are
// built here (yaratext.h writes their texts); the view inserts them.
#include "gui/workspace/projectpanel.h"

#include "engine/code/assembly.h"
#include "engine/code/cfg.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/data/components.h"
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/app/settingsread.h"
#include "gui/views/sigview.h"
#include "engine/signatures/yaratext.h"
#include "gui/workspace/clientdata.h"

#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/stc/stc.h>

namespace {

// Turns the range, note or strings behind a context-menu event into Yara patterns and puts them in
// a rule through the Yara view. The add handlers forward to commands whose bool result says
// whether the addition worked; the new-rule forms run the same commands and save only on true.
// Opcodes, bytes and ASCII text pass through a Build method, which reports a failure to the user
// and yields nothing, and then AddPatternToYara, while strings go to the view directly. The last
// selection held by zefra::Selected is shared state: MagicSelect masks it and BuildOpcodesPattern
// reads it back, so masking has to come before building.
constexpr std::uint64_t kNone = ~std::uint64_t(0);

// Modal, so the command waits here until the user dismisses the box; outcomes that need no answer
// go to wxLogStatus instead.
void Message(const wxString& text)
{
    wxMessageBox(text, "Message", wxOK);
}

std::vector<wxString> CommentsOf(const zefra::yara::Pattern& pattern)
{
    return std::vector<wxString>(pattern.comments.begin(), pattern.comments.end());
}

} // namespace

// Creates the view on first use. The result can still be null, so callers check it.
SignatureView* ProjectPanel::GetYaraView()
{
    if (!GetView(VIEW_YARA))
        CreateViews({VIEW_YARA});
    return dynamic_cast<SignatureView*>(GetView(VIEW_YARA));
}

// Only looks the view up and never creates it; without a view the rule id is an empty string.
wxString ProjectPanel::GetCurrentYaraRule()
{
    const auto* view = dynamic_cast<const SignatureView*>(GetView(VIEW_YARA));
    return view ? view->GetCurrentRuleId() : wxString();
}

bool ProjectPanel::AddPatternToYara(const zefra::yara::Pattern& pattern, const std::function<wxString(const wxString&)>& done)
{
    // The id is read before GetYaraView may create the view, and this same copy serves the
    // insertion, the failure text and the success text.
    const wxString rule = GetCurrentYaraRule();
    SignatureView* view = GetYaraView();
    if (!view || !view->AddPattern(rule, pattern.value, CommentsOf(pattern))) {
        wxLogStatus("Could not add pattern to Yara rule %s", rule);
        return false;
    }
    // The finished text goes through "%s" so that a percent sign in it is not taken as a format
    // directive.
    wxLogStatus("%s", done(rule));
    ShowYaraEditor();
    return true;
}

void ProjectPanel::ShowYaraEditor()
{
    // Without an app, or with the option unset, the default of true applies and the editor is
    // shown. Turning the option off leaves the user in the current view.
    if (!ReadBool(m_app ? m_app->GetConfig() : nullptr, "GUI/SwitchToYaraEditorAfterStringAdd", true))
        return;
    SwitchView(VIEW_YARA, true, true);
    if (SignatureView* view = GetYaraView())
        view->GetEditor()->SetFocus();
}

// ---------------------------------------------------------------------------
// Magic mask

void ProjectPanel::MagicSelect(std::uint64_t start, std::uint64_t size)
{
    // Rejects a range whose end wraps past 64 bits: start 0xFFFFFFFFFFFFFFF0 with size 0x20 would
    // end at 0x10, below its start.
    if (start + size < start)
        return;
    // MagicMask takes no range of its own and works through zefra::Selected, so the wanted range
    // must be the last selection first. A selection that already has this start and size is not
    // selected again.
    const zefra::SelectedRange last = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    if (last.GetStart() != start || last.GetSize() != size)
        m_analysis->Select(zefra::SelectedRange(start, start + size));
    // What each mode wildcards: offsets, displacements, registers, constants.
    static constexpr bool kModes[5][4] = {
        {true, true, true, true}, {true, true, false, true}, {true, true, true, false},
        {true, true, false, false}, {true, false, false, false},
    };
    // The default, mode 2, wildcards offsets, displacements and registers but keeps constants. A
    // configured value outside 0 to 4, such as 7, picks kNothing, so it never indexes past the
    // table.
    const long mode = ReadLong(m_app ? m_app->GetConfig() : nullptr, "GUI/ASM/MagicMaskMode", 2);
    static constexpr bool kNothing[4] = {false, false, false, false};
    const bool* flags = mode >= 0 && mode < 5 ? kModes[mode] : kNothing;
    m_analysis->GetOrCreate<zefra::Selected>()->MagicMask(*m_analysis, flags[0], flags[1], flags[2], flags[3]);
    wxLogStatus("Magic mask applied");
}

// Also moves the view to the start of the range, which the add commands do not do after masking.
void ProjectPanel::OnContextMagicSelect(wxCommandEvent& event)
{
    const auto* range = GetMenuClientData<RangeClientData>(event);
    if (!range)
        return;
    MagicSelect(range->GetAddress(), range->GetSize());
    GotoAddress(range->GetAddress());
}

// ---------------------------------------------------------------------------
// Building the patterns

std::optional<zefra::yara::Pattern> ProjectPanel::BuildOpcodesPattern(std::uint64_t start, std::uint64_t size)
{
    // A copy of the last selection, whatever range it covers; its mask decides which bytes
    // HexTokens writes as wildcards. A caller that wants the magic mask must have run MagicSelect
    // on this same range beforehand.
    const zefra::SelectedRange mask = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    const auto assembly = std::dynamic_pointer_cast<zefra::Assembly>(m_analysis->GetAnnotation(zefra::Assembly::tag));
    const auto file = m_analysis->GetFile();
    const auto mapping = m_analysis->GetMapping();
    const std::uint64_t end = start + size;
    // The last test catches an end that wrapped past 64 bits, which would otherwise stop the loop
    // at once or in the wrong place.
    if (!assembly || !file || size == 0 || end < start) {
        wxLogStatus("No instruction to add");
        return std::nullopt;
    }
    zefra::yara::Pattern pattern;
    std::string tokens;
    // When the lookup at start finds nothing, the walk begins at the next annotation, so the range
    // need not start on an instruction.
    auto it = assembly->find(start);
    if (it.AtEnd())
        it = assembly->find_or_next(start);
    for (; !it.AtEnd(); ++it) {
        // Other kinds of annotation are skipped before the end test, so only an instruction or the
        // end of the assembly stops the loop.
        const auto* insn = dynamic_cast<const zefra::Instruction*>(it.Get());
        if (!insn)
            continue;
        // Up to the instruction that holds the end, that one left out.
        if (insn->GetStart() >= end || insn->Contains(end))
            break;
        // Ea2Off gives kNone for an address with no place in the file. That case becomes an empty
        // read, so it shares the error path with a failed or short read; one such instruction
        // abandons the whole pattern rather than leaving a hole in it.
        const std::uint64_t offset = mapping->Ea2Off(insn->GetStart());
        const std::vector<std::uint8_t> bytes =
            offset == kNone ? std::vector<std::uint8_t>{} : file->ReadCopyVector(offset, insn->GetSize());
        if (bytes.empty() || bytes.size() != insn->GetSize()) {
            Message("Cannot read instruction at address");
            return std::nullopt;
        }
        const std::string text = zefra::yara::HexTokens(bytes.data(), bytes.size(), insn->GetStart(), &mask);
        if (!tokens.empty())
            tokens += ' ';
        tokens += text;
        // Each instruction gets one comment, pairing its tokens as masked with its disassembly, so
        // a reader of the rule can match the hex to the code.
        pattern.comments.push_back(zefra::yara::InstructionComment(text, insn->Disassemble(m_showHexNumbers, true)));
        pattern.bytes += bytes.size();
    }
    // Reached with no tokens when the range is shorter than its first instruction: start 0x100 and
    // size 2 over a 5-byte instruction gives end 0x102, which lies inside it, so it is left out.
    if (tokens.empty()) {
        wxLogStatus("No instruction to add");
        return std::nullopt;
    }
    pattern.value = zefra::yara::HexPattern(tokens);
    return pattern;
}

// Reads the element's bytes straight from the file without regard to instruction borders. A note
// with a name gives the pattern its single comment; other elements give none.
std::optional<zefra::yara::Pattern> ProjectPanel::BuildBytesPattern(const NoteClientData& element)
{
    const auto file = m_analysis->GetFile();
    const std::uint64_t offset = m_analysis->GetMapping()->Ea2Off(element.GetAddress());
    if (!file || offset == kNone) {
        Message("Cannot convert address to file offset");
        return std::nullopt;
    }
    const std::vector<std::uint8_t> bytes = file->ReadCopyVector(offset, element.GetSize());
    if (bytes.empty()) {
        Message("Cannot read file content at address");
        return std::nullopt;
    }
    zefra::yara::Pattern pattern;
    if (const auto* named = dynamic_cast<const zefra::NamedNote*>(element.GetNote()))
        pattern.comments.push_back(named->GetName());
    // The selection's own mask when the element is the selection.
    const auto* selected = dynamic_cast<const zefra::Selected*>(element.GetAnnotation().get());
    // An element that is not the selection gets a null mask, so a mask left on some unrelated
    // selection does not touch its bytes.
    const zefra::SelectedRange mask = selected ? selected->GetLastSelection() : zefra::SelectedRange();
    pattern.value = zefra::yara::HexPattern(
        zefra::yara::HexTokens(bytes.data(), bytes.size(), element.GetAddress(), selected ? &mask : nullptr));
    // Counts the bytes actually read, not the size of the element; the status text reports this
    // number.
    pattern.bytes = bytes.size();
    return pattern;
}

// Same path as BuildBytesPattern, but the bytes become a text string and no mask is applied, even
// for a selection.
std::optional<zefra::yara::Pattern> ProjectPanel::BuildAsciiPattern(const RangeClientData& range)
{
    const auto file = m_analysis->GetFile();
    const std::uint64_t offset = m_analysis->GetMapping()->Ea2Off(range.GetAddress());
    if (!file || offset == kNone) {
        Message("Cannot convert address to file offset");
        return std::nullopt;
    }
    const std::vector<std::uint8_t> bytes = file->ReadCopyVector(offset, range.GetSize());
    if (bytes.empty()) {
        Message("Cannot read file content at address");
        return std::nullopt;
    }
    zefra::yara::Pattern pattern;
    // The menu data may be a plain range with no note behind it, so the name is looked for in two
    // steps and the comment is left out if either fails.
    if (const auto* note = dynamic_cast<const NoteClientData*>(&range))
        if (const auto* named = dynamic_cast<const zefra::NamedNote*>(note->GetNote()))
            pattern.comments.push_back(named->GetName());
    pattern.value = zefra::yara::TextString(bytes.data(), bytes.size());
    pattern.bytes = bytes.size();
    return pattern;
}

// ---------------------------------------------------------------------------
// Commands

bool ProjectPanel::AddOpcodesToYara(std::uint64_t start, std::uint64_t size)
{
    // AddPatternToYara calls the lambda before it returns, and only on success, so capturing the
    // local pattern by reference holds.
    const auto pattern = BuildOpcodesPattern(start, size);
    return pattern && AddPatternToYara(*pattern, [&](const wxString& rule) {
               return wxString::Format("Hex pattern of %zu bytes added to Yara rule %s",
                                       static_cast<std::size_t>(pattern->bytes), rule);
           });
}

// Handles one range or a list of functions, and returns true only if each pattern went in. A menu
// event with neither kind of data returns false.
bool ProjectPanel::AddOpcodesCommand(wxCommandEvent& event, bool magic)
{
    if (const auto* range = GetMenuClientData<RangeClientData>(event)) {
        if (magic)
            MagicSelect(range->GetAddress(), range->GetSize());
        return AddOpcodesToYara(range->GetAddress(), range->GetSize());
    }
    const auto* functions = GetMenuClientData<MultiFunctionsClientData>(event);
    if (!functions)
        return false;
    bool added = true;
    for (const auto& function : functions->GetElements()) {
        // Masking and building alternate per function, because each MagicSelect replaces the last
        // selection that the next build reads.
        if (magic)
            MagicSelect(function->GetStart(), function->GetSize());
        // The call stands before "&& added" so that a failure does not short-circuit the functions
        // after it: they are still tried, and the result stays false.
        added = AddOpcodesToYara(function->GetStart(), function->GetSize()) && added;
    }
    wxLogStatus("%zu functions added to Yara", functions->GetElements().size());
    return added;
}

void ProjectPanel::OnContextAddOpcodesToYara(wxCommandEvent& event)
{
    AddOpcodesCommand(event, false);
}

void ProjectPanel::OnContextAddOpcodesMagicToYara(wxCommandEvent& event)
{
    AddOpcodesCommand(event, true);
}

bool ProjectPanel::AddBytesCommand(wxCommandEvent& event)
{
    const auto* element = GetMenuClientData<NoteClientData>(event);
    // An event without note data gives an empty pattern, which ends the command quietly with
    // false.
    const auto pattern = element ? BuildBytesPattern(*element) : std::nullopt;
    return pattern && AddPatternToYara(*pattern, [&](const wxString& rule) {
               return wxString::Format("Hex pattern of %zd bytes added to Yara rule %s",
                                       static_cast<std::ptrdiff_t>(pattern->bytes), rule);
           });
}

void ProjectPanel::OnContextAddBytesToYara(wxCommandEvent& event)
{
    AddBytesCommand(event);
}

bool ProjectPanel::AddAsciiCommand(wxCommandEvent& event)
{
    const auto* range = GetMenuClientData<RangeClientData>(event);
    const auto pattern = range ? BuildAsciiPattern(*range) : std::nullopt;
    return pattern && AddPatternToYara(*pattern, [&](const wxString& rule) {
               // BuildAsciiPattern has already refused addresses without a file offset, so this
               // one is real. The range shown excludes its end: 16 bytes at offset 0x200 read as
               // [#200-#210[.
               const std::uint64_t offset = m_analysis->GetMapping()->Ea2Off(range->GetAddress());
               return wxString::Format("String pattern at [#%llx-#%llx[ added to Yara rule %s",
                                       static_cast<unsigned long long>(offset),
                                       static_cast<unsigned long long>(offset + pattern->bytes), rule);
           });
}

void ProjectPanel::OnContextAddAsciiToYara(wxCommandEvent& event)
{
    AddAsciiCommand(event);
}

bool ProjectPanel::AddStringsCommand(wxCommandEvent& event)
{
    // Read once, so that all strings of a multiple selection go to the same rule.
    const wxString rule = GetCurrentYaraRule();
    SignatureView* view = GetYaraView();
    // A UTF-8 string goes in as the bytes the file holds, which the Latin-1
    // text of a string pattern would not match past ASCII.
    const auto add = [&](const std::wstring& text, zefra::String::Codec codec) {
        if (!view)
            return false;
        if (codec == zefra::String::UTF8) {
            // StringPattern may give no value for the text; that counts as a failed addition and
            // leads to the encoding message below.
            const auto value = zefra::yara::StringPattern(text, codec);
            return value && view->AddPattern(rule, *value, {});
        }
        return view->AddStringPattern(rule, wxString(text), codec == zefra::String::UTF16, {});
    };
    bool added = false;
    if (const auto* note = GetMenuClientData<NoteClientData>(event)) {
        const auto* string = dynamic_cast<const zefra::String*>(note->GetNote());
        added = string && add(std::wstring(string->GetText()), string->GetCodec());
    } else if (const auto* text = GetMenuClientData<wxStringClientData>(event)) {
        // Bare text carries no codec, so it is added as ASCII, that is, without the UTF-16 flag.
        added = add(text->GetData().ToStdWstring(), zefra::String::ASCII);
    } else if (const auto* strings = GetMenuClientData<MultiStringsClientData>(event)) {
        // Starts as true and stops at the first string that fails, unlike the function list, which
        // goes on. Strings added before the failure stay in the rule.
        added = true;
        for (const auto& string : strings->GetElements())
            if (!(added = add(std::wstring(string->GetText()), string->GetCodec())))
                break;
    }
    if (!added) {
        wxLogStatus("Could not add string(s) to Yara rule %s (encoding)", rule);
        return false;
    }
    wxLogStatus("String(s) added to Yara rule %s", rule);
    ShowYaraEditor();
    return true;
}

void ProjectPanel::OnContextAddStringToYara(wxCommandEvent& event)
{
    AddStringsCommand(event);
}

// The new-rule forms write a rule to receive the patterns first; the rule
// and its patterns are saved together, once they are in, so that one rescan
// follows. When nothing could be added, the new rule stays unsaved in the
// editor: its "any of them" needs a pattern to compile.
void ProjectPanel::AddToNewYaraRule(const std::function<bool()>& add)
{
    // The view is brought up and the rule written before add runs, because the commands ask
    // GetCurrentYaraRule for their target. The switch happens here whatever the
    // SwitchToYaraEditorAfterStringAdd option says.
    SwitchView(VIEW_YARA, true, true);
    Update();
    SignatureView* view = GetYaraView();
    // An empty result means no rule was written, so nothing is added; otherwise the patterns would
    // land in whichever rule was current before.
    if (!view || view->NewRuleFromTemplate("any of them", false).empty())
        return;
    // With several functions or strings, one failure makes add return false, and the rule stays
    // unsaved even if others went in.
    if (add())
        view->ClearFilterAndSave();
}

void ProjectPanel::OnContextAddAsciiToNewYara(wxCommandEvent& event)
{
    // The event is captured by reference, which holds because AddToNewYaraRule runs the lambda
    // before returning and does not store it.
    AddToNewYaraRule([&] { return AddAsciiCommand(event); });
}

void ProjectPanel::OnContextAddBytesToNewYara(wxCommandEvent& event)
{
    AddToNewYaraRule([&] { return AddBytesCommand(event); });
}

void ProjectPanel::OnContextAddOpcodesMagicToNewYara(wxCommandEvent& event)
{
    // The selection is masked only inside the lambda, so it stays untouched when no new rule could
    // be written.
    AddToNewYaraRule([&] { return AddOpcodesCommand(event, true); });
}

void ProjectPanel::OnContextAddOpcodesToNewYara(wxCommandEvent& event)
{
    AddToNewYaraRule([&] { return AddOpcodesCommand(event, false); });
}

void ProjectPanel::OnContextAddStringToNewYara(wxCommandEvent& event)
{
    AddToNewYaraRule([&] { return AddStringsCommand(event); });
}
