// Commands that turn strings, bytes and instructions into Yara patterns, and
// the magic mask that wildcards the parts of instructions that change from
// one build to the next. The patterns are built here (yaratext.h writes
// their texts); the rule they go into belongs to the Yara rule view, which
// is not part of the program yet: until it is, each command builds its
// pattern, reports what stops it on the way (unreadable bytes, characters a
// pattern cannot hold) and then says that adding it is not available yet.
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
#include "gui/workspace/clientdata.h"
#include "gui/views/yaratext.h"

#include <wx/log.h>
#include <wx/msgdlg.h>

namespace {

constexpr std::uint64_t kNone = ~std::uint64_t(0);

void Message(const wxString& text)
{
    wxMessageBox(text, "Message", wxOK);
}

// The rule the patterns go into: the Yara rule view's current one, none
// while that view is not built.
wxString CurrentRule()
{
    return wxString();
}

// Hands built patterns to the current rule.
void OfferPatterns(ProjectPanel&, const std::vector<yara::Pattern>&)
{
    wxLogStatus("Adding patterns to Yara rules is not available yet");
}

void OfferPattern(ProjectPanel& panel, const yara::Pattern& pattern)
{
    OfferPatterns(panel, {pattern});
}

void NewRuleNotAvailable()
{
    wxLogStatus("New Yara rules are not available yet");
}

} // namespace

// ---------------------------------------------------------------------------
// Magic mask

void ProjectPanel::MagicSelect(std::uint64_t start, std::uint64_t size)
{
    if (start + size < start)
        return;
    const zefra::SelectedRange last = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    if (last.GetStart() != start || last.GetSize() != size)
        m_analysis->Select(zefra::SelectedRange(start, start + size));
    // What each mode wildcards: offsets, displacements, registers, constants.
    static constexpr bool kModes[5][4] = {
        {true, true, true, true}, {true, true, false, true}, {true, true, true, false},
        {true, true, false, false}, {true, false, false, false},
    };
    const long mode = ReadLong(m_app ? m_app->GetConfig() : nullptr, "GUI/ASM/MagicMaskMode", 2);
    static constexpr bool kNothing[4] = {false, false, false, false};
    const bool* flags = mode >= 0 && mode < 5 ? kModes[mode] : kNothing;
    m_analysis->GetOrCreate<zefra::Selected>()->MagicMask(*m_analysis, flags[0], flags[1], flags[2], flags[3]);
    wxLogStatus("Magic mask applied");
}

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

std::optional<yara::Pattern> ProjectPanel::BuildOpcodesPattern(std::uint64_t start, std::uint64_t size)
{
    const zefra::SelectedRange mask = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    const auto assembly = std::dynamic_pointer_cast<zefra::Assembly>(m_analysis->GetAnnotation(zefra::Assembly::tag));
    const auto file = m_analysis->GetFile();
    const auto mapping = m_analysis->GetMapping();
    const std::uint64_t end = start + size;
    if (!assembly || !file || size == 0 || end < start) {
        wxLogStatus("No instruction to add");
        return std::nullopt;
    }
    yara::Pattern pattern;
    std::string tokens;
    auto it = assembly->find(start);
    if (it.AtEnd())
        it = assembly->find_or_next(start);
    for (; !it.AtEnd(); ++it) {
        const auto* insn = dynamic_cast<const zefra::Instruction*>(it.Get());
        if (!insn)
            continue;
        // Up to the instruction that holds the end, that one left out.
        if (insn->GetStart() >= end || insn->Contains(end))
            break;
        const std::uint64_t offset = mapping->Ea2Off(insn->GetStart());
        const std::vector<std::uint8_t> bytes =
            offset == kNone ? std::vector<std::uint8_t>{} : file->ReadCopyVector(offset, insn->GetSize());
        if (bytes.empty() || bytes.size() != insn->GetSize()) {
            Message("Cannot read instruction at address");
            return std::nullopt;
        }
        const std::string text = yara::HexTokens(bytes.data(), bytes.size(), insn->GetStart(), &mask);
        if (!tokens.empty())
            tokens += ' ';
        tokens += text;
        pattern.comments.push_back(yara::InstructionComment(text, insn->Disassemble(m_showHexNumbers, true)));
        pattern.bytes += bytes.size();
    }
    if (tokens.empty()) {
        wxLogStatus("No instruction to add");
        return std::nullopt;
    }
    pattern.value = yara::HexPattern(tokens);
    return pattern;
}

std::optional<yara::Pattern> ProjectPanel::BuildBytesPattern(const NoteClientData& element)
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
    yara::Pattern pattern;
    if (const auto* named = dynamic_cast<const zefra::NamedNote*>(element.GetNote()))
        pattern.comments.push_back(named->GetName());
    // The selection's own mask when the element is the selection.
    const auto* selected = dynamic_cast<const zefra::Selected*>(element.GetAnnotation().get());
    const zefra::SelectedRange mask = selected ? selected->GetLastSelection() : zefra::SelectedRange();
    pattern.value = yara::HexPattern(
        yara::HexTokens(bytes.data(), bytes.size(), element.GetAddress(), selected ? &mask : nullptr));
    pattern.bytes = bytes.size();
    return pattern;
}

std::optional<yara::Pattern> ProjectPanel::BuildAsciiPattern(const RangeClientData& range)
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
    yara::Pattern pattern;
    if (const auto* note = dynamic_cast<const NoteClientData*>(&range))
        if (const auto* named = dynamic_cast<const zefra::NamedNote*>(note->GetNote()))
            pattern.comments.push_back(named->GetName());
    pattern.value = yara::TextString(bytes.data(), bytes.size());
    pattern.bytes = bytes.size();
    return pattern;
}

// ---------------------------------------------------------------------------
// Commands

void ProjectPanel::AddOpcodesToYara(std::uint64_t start, std::uint64_t size)
{
    if (const auto pattern = BuildOpcodesPattern(start, size))
        OfferPattern(*this, *pattern);
}

void ProjectPanel::AddOpcodesCommand(wxCommandEvent& event, bool magic)
{
    if (const auto* range = GetMenuClientData<RangeClientData>(event)) {
        if (magic)
            MagicSelect(range->GetAddress(), range->GetSize());
        AddOpcodesToYara(range->GetAddress(), range->GetSize());
    } else if (const auto* functions = GetMenuClientData<MultiFunctionsClientData>(event)) {
        for (const auto& function : functions->GetElements()) {
            if (magic)
                MagicSelect(function->GetStart(), function->GetSize());
            AddOpcodesToYara(function->GetStart(), function->GetSize());
        }
    }
}

void ProjectPanel::OnContextAddOpcodesToYara(wxCommandEvent& event)
{
    AddOpcodesCommand(event, false);
}

void ProjectPanel::OnContextAddOpcodesMagicToYara(wxCommandEvent& event)
{
    AddOpcodesCommand(event, true);
}

void ProjectPanel::OnContextAddBytesToYara(wxCommandEvent& event)
{
    if (const auto* element = GetMenuClientData<NoteClientData>(event))
        if (const auto pattern = BuildBytesPattern(*element))
            OfferPattern(*this, *pattern);
}

void ProjectPanel::OnContextAddAsciiToYara(wxCommandEvent& event)
{
    if (const auto* range = GetMenuClientData<RangeClientData>(event))
        if (const auto pattern = BuildAsciiPattern(*range))
            OfferPattern(*this, *pattern);
}

void ProjectPanel::OnContextAddStringToYara(wxCommandEvent& event)
{
    std::vector<yara::Pattern> patterns;
    const auto add = [&](std::wstring_view text, int codec) {
        auto value = yara::StringPattern(text, codec);
        if (value)
            patterns.push_back({std::move(*value), {}, 0});
        return value.has_value();
    };
    bool ok = false;
    if (const auto* note = GetMenuClientData<NoteClientData>(event)) {
        const auto* string = dynamic_cast<const zefra::String*>(note->GetNote());
        ok = string && add(string->GetText(), string->GetSubKind());
    } else if (const auto* text = GetMenuClientData<wxStringClientData>(event)) {
        ok = add(text->GetData().ToStdWstring(), zefra::String::ASCII);
    } else if (const auto* strings = GetMenuClientData<MultiStringsClientData>(event)) {
        ok = true;
        for (const auto& string : strings->GetElements())
            if (!(ok = add(string->GetText(), string->GetSubKind())))
                break;
    }
    if (!ok) {
        wxLogStatus("Could not add string(s) to Yara rule %s (encoding)", CurrentRule());
        return;
    }
    OfferPatterns(*this, patterns);
}

// The new-rule forms create the rule first, with the Yara rule view.
void ProjectPanel::OnContextAddAsciiToNewYara(wxCommandEvent&)
{
    NewRuleNotAvailable();
}

void ProjectPanel::OnContextAddBytesToNewYara(wxCommandEvent&)
{
    NewRuleNotAvailable();
}

void ProjectPanel::OnContextAddOpcodesMagicToNewYara(wxCommandEvent&)
{
    NewRuleNotAvailable();
}

void ProjectPanel::OnContextAddOpcodesToNewYara(wxCommandEvent&)
{
    NewRuleNotAvailable();
}

void ProjectPanel::OnContextAddStringToNewYara(wxCommandEvent&)
{
    NewRuleNotAvailable();
}
