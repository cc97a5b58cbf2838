/*
 * Resolves what the user types to an internal address of the analysed file and shows whether that
 * worked. Text changes go through OnText to Parse, which picks a reading by the first character,
 * stores the result in `address`, colours the entry and queues EVT_ADDRESS_CHANGED. Plain text
 * that is not a mapped virtual address is looked up by FindSymbol, which either returns an address
 * or proposes a longer name that Parse writes into the entry. Enter does not parse again: it
 * reports the address left by the last parse.
 */
#include "gui/toolkit/addressctrl.h"

#include "engine/core/analysis.h"
#include "engine/components.h"
#include "engine/core/mapping.h"
#include "gui/toolkit/choice.h"
#include "gui/toolkit/entryctrls.h"
#include "gui/toolkit/host.h"

#include <wx/artprov.h>
#include <wx/combo.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/textctrl.h>

wxDEFINE_EVENT(EVT_ADDRESS_CHANGED, AddressEvent);
wxDEFINE_EVENT(EVT_ADDRESS_ENTER, AddressEvent);

namespace {

// The toolkit's unsigned 64-bit conversion of the whole text, hexadecimal
// ("0x" accepted); out-of-range values fail.
bool ParseHex(const wxString& text, std::uint64_t& value)
{
    wxULongLong_t v = 0;
    if (!text.ToULongLong(&v, 16))
        return false;
    value = v;
    return true;
}

wxString FromNarrow(const std::string& text)
{
    // FromUTF8 returns an empty string for malformed input, so an empty result from a non-empty
    // text is the sign of a failed conversion.
    wxString converted = wxString::FromUTF8(text);
    // An entry that is not UTF-8 still shows, byte for byte.
    if (converted.empty() && !text.empty())
        converted = wxString::From8BitData(text.data(), text.size());
    return converted;
}

} // namespace

AddressCtrl::AddressCtrl(wxWindow* parent, std::shared_ptr<zefra::Analysis> analysis, const wxPoint& pos,
                         const wxSize& size, const std::vector<std::string>& history)
    : AddressCtrl(parent, wxID_ANY, std::move(analysis), pos, size, history)
{
}

AddressCtrl::AddressCtrl(wxWindow* parent, wxWindowID id, std::shared_ptr<zefra::Analysis> analysis,
                         const wxPoint& pos, const wxSize& size, const std::vector<std::string>& history)
    : wxPanel(parent, id, pos, size, wxTAB_TRAVERSAL | wxBORDER_NONE, "panel"), m_analysis(std::move(analysis))
{
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    if (history.empty()) {
        auto* text = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                    wxTE_PROCESS_ENTER, wxDefaultValidator, "text");
        entryWindow = text;
        entry = text;
    } else {
        auto* combo = new wxComboCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                      wxTE_PROCESS_ENTER, wxDefaultValidator, "comboBox");
        // GTK shows combo popups without animation, so there is nothing to
        // switch off here.
        auto* popup = new wxListViewComboPopup;
        combo->SetPopupControl(popup);
        for (const std::string& item : history)
            popup->Append(FromNarrow(item));
        // ChangeValue sends no text event; the explicit parse at the end of the constructor covers
        // this first text. Item 0 exists because this branch runs only with a non-empty history.
        combo->ChangeValue(popup->GetString(0));
        combo->SelectAll();
        entryWindow = combo;
        entry = combo;
    }
    entryWindow->Bind(wxEVT_TEXT, &AddressCtrl::OnText, this);
    entryWindow->Bind(wxEVT_TEXT_ENTER, &AddressCtrl::OnEnter, this);
    entryWindow->Bind(wxEVT_KEY_DOWN, &AddressCtrl::OnKeyDown, this);
    sizer->Add(entryWindow, 1, wxEXPAND);

    const int iconSize = GetHostIconSize(16);
    auto* help = new wxStaticBitmap(
        this, wxID_ANY, wxArtProvider::GetBitmapBundle("wxART_HELP", wxART_OTHER).GetBitmap(wxSize(iconSize, iconSize)),
        wxDefaultPosition, wxDefaultSize, 0, "staticBitmap");
    help->SetToolTip("Address can be either:\n- 40125a -> virtual address\n- @125a -> RVA\n- #65a -> file offset\n- "
                     "EntryPoint -> symbol name");
    sizer->Add(help, 0, wxEXPAND | wxLEFT, FromDIP(5));
    SetSizer(sizer);

    // The first parse is run by hand and needs `entry` and `entryWindow`, so it comes after both
    // are set. Its event is queued, not handled at once, so a parent that binds its handler right
    // after construction still receives it.
    address = kNone;
    wxCommandEvent blank;
    OnText(blank);
}

wxString AddressCtrl::GetValue() const
{
    return entry->GetValue();
}

void AddressCtrl::OnText(wxCommandEvent& event)
{
    event.Skip();
    Parse();
}

void AddressCtrl::Parse()
{
    wxString text = entry->GetValue();
    // wxString::Trim removes ASCII white space only.
    text.Trim(true).Trim(false);
    address = kNone;

    // Without an analysis or a mapping no text resolves, not even a symbol name. FindSymbol relies
    // on this check and uses m_analysis without testing it.
    const std::shared_ptr<zefra::MappingAnnotation> mapping = m_analysis ? m_analysis->GetMapping() : nullptr;
    std::uint64_t value = 0;
    if (text.empty() || !mapping) {
        // nothing resolves
    } else if (text[0] == '#') {
        if (ParseHex(text.Mid(1), value))
            address = mapping->Off2Ea(value);
    } else if (text[0] == '@') {
        // A relative address is 32 bits wide: a larger value must not wrap
        // around onto an address it does not name.
        if (ParseHex(text.Mid(1), value) && value <= 0xFFFFFFFFull)
            address = mapping->Rva2Ea(static_cast<std::uint32_t>(value));
    } else if (ParseHex(text, value) && mapping->ContainsVa(value)) {
        // A hexadecimal number wins over a symbol of the same spelling only when it is mapped:
        // "add" is taken as 0xADD if that address exists, and is otherwise looked up as a name.
        address = mapping->Va2Ea(value);
    } else {
        wxString candidate;
        address = FindSymbol(text, candidate);
        if (address == kNone && !candidate.empty()) {
            // The new value parses again (nested) and resolves to the
            // symbol; the completed tail is selected so that the next typed
            // character replaces it.
            m_completing = true;
            entry->SetValue(candidate);
            m_completing = false;
            // Positions count in the new value, which starts with the trimmed text: typing "Ent"
            // with the candidate "EntryPoint" selects 3 to 10, the part "ryPoint".
            entry->SetSelection(static_cast<long>(text.length()), static_cast<long>(candidate.length()));
        }
    }

    if (address == kNone) {
        entryWindow->SetBackgroundColour(InvalidEntryBackground);
        entryWindow->SetForegroundColour(*wxBLACK);
    } else {
        entryWindow->SetBackgroundColour(wxNullColour);
        entryWindow->SetForegroundColour(wxNullColour);
    }
    Refresh();
    // A completion gets here twice, first in the nested parse and then in the outer one, so
    // listeners receive two events with the same address.
    Post(EVT_ADDRESS_CHANGED);
}

// An exact, case-sensitive match returns its address at once and leaves `candidate` empty.
// Otherwise the shortest longer name that begins with the text becomes the candidate and kNone is
// returned; on equal length the first one met stays. Typing "Get" with "GetValue" and "GetName" in
// the index proposes "GetName", 7 characters against 8.
std::uint64_t AddressCtrl::FindSymbol(const wxString& text, wxString& candidate) const
{
    if (!m_analysis->HasAnnotation(zefra::Symbols::tag))
        return kNone;
    const std::shared_ptr<zefra::Symbols> symbols = m_analysis->GetAnnotation<zefra::Symbols>();
    if (!symbols)
        return kNone;
    const std::wstring typed = text.ToStdWstring();
    // The two flags stop only the proposal. An exact name still resolves, which is how the nested
    // parse finds the symbol just written.
    const bool complete = !m_completionSuppressed && !m_completing;
    std::wstring best;
    bool haveBest = false;
    // Ascending address order, and the symbols of one address in stored order.
    for (const auto& [start, note] : symbols->GetIndex()) {
        const auto* symbol = dynamic_cast<const zefra::Symbol*>(note);
        if (!symbol)
            continue;
        std::wstring name = symbol->GetName();
        if (name == typed)
            return start;
        if (complete && name.size() > typed.size() && name.compare(0, typed.size(), typed) == 0 &&
            (!haveBest || name.size() < best.size())) {
            best = std::move(name);
            haveBest = true;
        }
    }
    if (haveBest)
        candidate = wxString(best);
    return kNone;
}

void AddressCtrl::OnKeyDown(wxKeyEvent& event)
{
    // The key event comes before the text change it causes, so the flag is already set when Parse
    // runs. Without Skip the key would not reach the entry.
    m_completionSuppressed = event.GetKeyCode() == WXK_BACK;
    event.Skip();
}

void AddressCtrl::OnEnter(wxCommandEvent&)
{
    if (address != kNone)
        Post(EVT_ADDRESS_ENTER);
}

void AddressCtrl::Post(wxEventType type)
{
    // wxQueueEvent takes ownership of the event and delivers it later from the event loop. The
    // address is therefore copied in now, since `address` may belong to newer text by then.
    auto* event = new AddressEvent(type, GetId(), address);
    event->SetEventObject(this);
    wxQueueEvent(GetEventHandler(), event);
}
