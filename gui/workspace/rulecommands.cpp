// Right-click commands on rules and searches: a Yara or capa rule's matches
// searched in the file, and the find dialog opened on a string's text or on
// a range's bytes (with the selection's nibble mask).
#include "gui/workspace/projectpanel.h"

#include "engine/capa/capa.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/data/components.h"
#include "engine/data/search.h"
#include "engine/signatures/signatures.h"
#include "gui/app/disasmapp.h"
#include "gui/workspace/clientdata.h"

#include <wx/msgdlg.h>

#include <typeinfo>

namespace {

// The find dialog's pages.
constexpr int kRawBytesPage = 0;
constexpr int kTextPage = 2;

} // namespace

void ProjectPanel::OnContextOpenYaraRule(wxCommandEvent& event)
{
    if (GetMenuClientData<wxStringClientData>(event))
        NotAvailable("The Yara rule editor");
}

void ProjectPanel::OnContextOpenCapaRule(wxCommandEvent& event)
{
    if (GetMenuClientData<wxStringClientData>(event))
        NotAvailable("The capa rule editor");
}

void ProjectPanel::SearchRuleMatches(const std::function<std::shared_ptr<zefra::FindPattern>()>& makePattern)
{
    try {
        m_analysis->SearchInFile(makePattern());
    } catch (const zefra::InvalidPatternSyntax& e) {
        wxMessageBox(wxString::FromUTF8(e.what()), "Message", wxOK, wxGetTopLevelParent(this));
        return;
    }
    if (m_app)
        m_app->RunAnalysis(m_analysis, false);
}

void ProjectPanel::OnContextFindYaraMatches(wxCommandEvent& event)
{
    const auto* data = GetMenuClientData<wxStringClientData>(event);
    if (!data)
        return;
    const std::string identifier = data->GetData().utf8_string();
    SearchRuleMatches([&] { return std::make_shared<zefra::YaraPattern>(identifier, true); });
}

void ProjectPanel::OnContextFindCapaMatches(wxCommandEvent& event)
{
    const auto* data = GetMenuClientData<wxStringClientData>(event);
    if (!data)
        return;
    const std::string name = data->GetData().utf8_string();
    SearchRuleMatches([&] { return std::make_shared<zefra::CapaPattern>(name); });
}

void ProjectPanel::OnContextSearchString(wxCommandEvent& event)
{
    if (const auto* data = GetMenuClientData<NoteClientData>(event)) {
        if (const auto* string = dynamic_cast<const zefra::String*>(data->GetNote()))
            Find(wxString(string->GetText()), kTextPage);
        return;
    }
    if (const auto* data = GetMenuClientData<wxStringClientData>(event))
        Find(data->GetData(), kTextPage);
}

void ProjectPanel::OnContextSearchSelection(wxCommandEvent& event)
{
    const auto* data = GetMenuClientData<RangeClientData>(event);
    if (!data)
        return;
    // Every byte whole, unless the element is the selection: then its own
    // bounds and nibble mask.
    zefra::SelectedRange range(data->GetAddress(), data->GetAddress() + data->GetSize());
    const auto* note = dynamic_cast<const NoteClientData*>(data);
    if (note && note->GetAnnotation() && note->GetAnnotation()->GetTag() == zefra::Selected::tag && note->GetNote() &&
        typeid(*note->GetNote()) == typeid(zefra::LocalizedNote))
        range = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    const std::uint64_t size = range.GetSize();
    const std::uint64_t offset = m_analysis->GetMapping()->Ea2Off(range.GetStart());
    if (offset == zefra::kNoAddress) {
        wxMessageBox("Cannot convert address to file offset", "Message", wxOK, wxGetTopLevelParent(this));
        return;
    }
    const auto file = m_analysis->GetFile();
    const std::uint8_t* bytes = file && size ? file->Read(offset, size) : nullptr;
    if (!bytes) {
        wxMessageBox("Cannot read file content at address", "Message", wxOK, wxGetTopLevelParent(this));
        return;
    }
    static const char digits[] = "0123456789ABCDEF";
    std::string pattern;
    pattern.reserve(std::size_t(size) * 2);
    for (std::uint64_t i = 0; i < size; ++i) {
        const std::uint8_t byte = bytes[i];
        switch (range.GetMask(range.GetStart() + i)) {
        case zefra::MASK_EXCLUDED:
            pattern += "??";
            break;
        case zefra::MASK_LOW:
            pattern += '?';
            pattern += digits[byte & 0xF];
            break;
        case zefra::MASK_HIGH:
            pattern += digits[byte >> 4];
            pattern += '?';
            break;
        default:
            pattern += digits[byte >> 4];
            pattern += digits[byte & 0xF];
            break;
        }
    }
    Find(wxString::FromAscii(pattern.c_str()), kRawBytesPage);
}
