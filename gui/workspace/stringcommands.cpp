// Commands on strings and names: a string's text opened as a new file, saved
// to a file or copied; several strings or several function names copied.
#include "engine/code/cfg.h"
#include "engine/core/analysis.h"
#include "engine/data/components.h"
#include "gui/app/disasmapp.h"
#include "gui/views/stringview.h"
#include "gui/workspace/clientdata.h"
#include "gui/workspace/dumpfiles.h"
#include "gui/workspace/projectpanel.h"

#include <wx/log.h>
#include <wx/msgdlg.h>

#include <optional>

namespace {

// The text of a string command: its name and its bytes (UTF-8).
struct StringContent
{
    wxString name;
    std::vector<std::uint8_t> bytes;
};

std::vector<std::uint8_t> Utf8Bytes(const wxString& text)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return std::vector<std::uint8_t>(utf8.data(), utf8.data() + utf8.length());
}

// The string of the menu: the string menu's text ("selected string"), else
// a string element ("string at <address>", or "string_at_<address>" for a
// file name). None when the menu carries neither, or when the user declined
// the memory it takes.
std::optional<StringContent> MenuString(const wxCommandEvent& event, zefra::Analysis& analysis,
                                               DisasmApp* app, bool forSaving)
{
    if (const auto* text = GetMenuClientData<wxStringClientData>(event))
        return StringContent{"selected string", Utf8Bytes(text->GetData())};
    const auto* note = GetMenuClientData<NoteClientData>(event);
    const auto* string = note ? dynamic_cast<const zefra::String*>(note->GetNote()) : nullptr;
    if (!string)
        return std::nullopt;
    if (app && !app->ConfirmMemoryUsage(2 * string->GetSize()))
        return std::nullopt;
    const wxString where(analysis.ppa(string->GetStart(), false, false));
    return StringContent{wxString::Format(forSaving ? "string_at_%s" : "string at %s", where),
                         Utf8Bytes(wxString(string->GetText()))};
}

} // namespace

void ProjectPanel::OnContextOpenStringNewTab(wxCommandEvent& event)
{
    // Read by the open command; cleared whatever became of it.
    m_openInNewTab = true;
    OnContextOpenString(event);
    m_openInNewTab = false;
}

void ProjectPanel::OnContextOpenString(wxCommandEvent& event)
{
    std::optional<StringContent> content = MenuString(event, *m_analysis, m_app, false);
    if (!content)
        return;
    try {
        OpenInMemory(std::move(content->bytes), content->name);
    } catch (const std::exception& e) {
        wxMessageBox(wxString::Format("Could not open %s: %s", content->name, wxString::FromUTF8(e.what())),
                     "Message", wxOK);
    }
}

void ProjectPanel::OnContextDumpString(wxCommandEvent& event)
{
    const std::optional<StringContent> content = MenuString(event, *m_analysis, m_app, true);
    if (!content)
        return;
    try {
        const wxString path = AskSaveFile(content->name);
        if (path.empty())
            return;
        WriteWholeFile(path, content->bytes.data(), content->bytes.size());
    } catch (const std::exception& e) {
        wxMessageBox(wxString::Format("Could not save string %s (%zu bytes): %s", content->name,
                                      content->bytes.size(), wxString::FromUTF8(e.what())),
                     "Error", wxOK | wxICON_ERROR);
    }
}

void ProjectPanel::OnContextStringToClipboard(wxCommandEvent& event)
{
    const auto* text = GetMenuClientData<wxStringClientData>(event);
    if (!text)
        return;
    if (PutOnClipboard(text->GetData()))
        wxLogStatus("String copied");
    else
        wxLogStatus("Could not open the clipboard");
}

void ProjectPanel::OnContextCopyMultiStrings(wxCommandEvent& event)
{
    const auto* list = GetMenuClientData<MultiStringsClientData>(event);
    if (!list)
        return;
    std::vector<const zefra::String*> strings;
    strings.reserve(list->GetElements().size());
    for (const auto& string : list->GetElements())
        strings.push_back(string.get());
    StringView::CopyStrings(strings, AsciiCharset(m_charset));
}

void ProjectPanel::OnContextCopyMultiFunctionsNamesToClipboard(wxCommandEvent& event)
{
    const auto* list = GetMenuClientData<MultiFunctionsClientData>(event);
    if (!list)
        return;
    wxString names;
    for (const auto& function : list->GetElements())
        if (function)
            names += wxString(function->GetName()) + "\n";
    if (PutOnClipboard(names))
        wxLogStatus("Function names copied");
    else
        wxLogStatus("Could not open the clipboard");
}
