/*
 * Parses the text of two entry panels on each change, colours the entry by the result and queues
 * an event for listeners. InlineDataCtrl takes its bytes from the text alone, so SetData writes
 * text and lets OnText parse it back. IntegerCtrl sends both typing and a change of number base
 * through Parse, the one place that updates its value after construction. Because the events are
 * queued, handlers run after the fields are settled.
 */
#include "gui/toolkit/entryctrls.h"

#include "gui/toolkit/host.h"

#include <wx/artprov.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>

#include <cerrno>
#include <cstdlib>

wxDEFINE_EVENT(EVT_INLINEDATA_CHANGED, wxCommandEvent);
wxDEFINE_EVENT(EVT_INTEGER_CHANGED, wxCommandEvent);

const wxColour InvalidEntryBackground(255, 235, 235);

namespace {

// A null colour gives the entry its default look back. The invalid look sets black text as well,
// so it stays readable on the pale background under a dark theme.
void MarkValid(wxWindow* entry, bool valid)
{
    if (valid) {
        entry->SetBackgroundColour(wxNullColour);
        entry->SetForegroundColour(wxNullColour);
    } else {
        entry->SetBackgroundColour(InvalidEntryBackground);
        entry->SetForegroundColour(*wxBLACK);
    }
}

// Unsigned 64-bit conversion of the whole text; a leading sign wraps like
// strtoull does.
bool ToU64(const wxString& text, int base, std::uint64_t& out)
{
    if (text.empty())
        return false;
    const std::string s = text.utf8_string();
    // strtoull skips leading white space by itself, so it is refused here.
    if (isspace(static_cast<unsigned char>(s[0])))
        return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it, so an old ERANGE would reject a good
    // number.
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, base);
    // The text fails when it overflows, has no digits or has anything after them: "12a" stops at
    // the 'a'.
    if (errno == ERANGE || end == s.c_str() || *end != '\0')
        return false;
    out = v;
    return true;
}

wxStaticBitmap* HelpIcon(wxWindow* parent, const wxString& tip)
{
    const int size = GetHostIconSize(16);
    auto* icon = new wxStaticBitmap(parent, wxID_ANY, wxArtProvider::GetBitmapBundle("wxART_HELP", wxART_OTHER)
                                                          .GetBitmap(wxSize(size, size)),
                                    wxDefaultPosition, wxDefaultSize, 0, "staticBitmap");
    icon->SetToolTip(tip);
    return icon;
}

} // namespace

InlineDataCtrl::InlineDataCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size)
    : wxPanel(parent, id, pos, size, wxTAB_TRAVERSAL | wxBORDER_NONE, "panel")
{
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    m_text = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER,
                            wxDefaultValidator, "text");
    sizer->Add(m_text, 1, wxEXPAND);
    sizer->Add(HelpIcon(this, "Data stream, it can accept:\n"
                              " - a decimal integer (1869374824), number of bytes will be 1, 2 or 4 depending on "
                              "value, stored in lsb mode\n"
                              " - an hexadecimal integer (0x6F6C6568), number of bytes will be 1, 2 or 4 depending "
                              "number of digits, stored in lsb mode. Note the '0x' prefix\n"
                              " - an ascii string (\"helo\"), note the quotes\n"
                              " - a byte sequence ({ 68 65 6C 6F })"),
               0, wxEXPAND | wxLEFT, FromDIP(5));
    SetSizer(sizer);
    // One parse of the empty text settles `data` and the colours before the handler is bound. It
    // queues a change event too, which a handler bound right after construction still receives.
    wxCommandEvent blank;
    OnText(blank);
    m_text->Bind(wxEVT_TEXT, &InlineDataCtrl::OnText, this);
}

// Null or zero bytes empty the entry. SetValue raises a text event, so OnText refills `data` from
// the text written here.
void InlineDataCtrl::SetData(const std::uint8_t* bytes, size_t length)
{
    wxString text;
    if (bytes && length > 0) {
        bool printable = true;
        // One byte outside 0x20 to 0x7D switches the whole text to the brace form: 00 FF becomes
        // "{00FF}". A quote among the bytes needs no escape, since the parser strips just the
        // outer pair.
        for (size_t i = 0; i < length && printable; ++i)
            printable = bytes[i] >= 0x20 && bytes[i] <= 0x7D;
        if (printable) {
            text = wxString::Format("\"%s\"", wxString(reinterpret_cast<const char*>(bytes), wxConvISO8859_1, length));
        } else {
            text = "{";
            for (size_t i = 0; i < length; ++i)
                text += wxString::Format("%02X", bytes[i]);
            text += "}";
        }
    }
    m_text->SetValue(text);
}

void InlineDataCtrl::OnText(wxCommandEvent&)
{
    wxString text = m_text->GetValue();
    text.Trim(true).Trim(false);
    data.clear();
    wxString error;

    // A bare "0x" is too short for this branch and ends up as an unrecognized format.
    if (text.length() >= 3 && text.StartsWith("0x")) {
        std::uint64_t ignored;
        // Only the check matters here. The byte count follows the digits typed, so "0x0001" gives
        // two bytes, and leading zeros can make more than eight.
        if (!ToU64(text, 16, ignored)) {
            error = "Invalid hexadecimal value";
        } else {
            wxString digits = text.Mid(2);
            if (digits.length() % 2)
                digits.Prepend("0");
            // Pairs are taken from the right to store the lowest byte first: "0x123" is padded to
            // "0123" and gives 23 01. The even length makes i end at exactly 0.
            for (size_t i = digits.length(); i >= 2; i -= 2) {
                unsigned long byte = 0;
                digits.Mid(i - 2, 2).ToULong(&byte, 16);
                data.push_back(std::uint8_t(byte));
            }
        }
    } else if (text.length() >= 2 && text[0] == '"' && text.Last() == '"') {
        // The bounds leave out both quotes, so "" gives no bytes and no error. There are no
        // escapes: a backslash is a byte of its own.
        for (size_t i = 1; i + 1 < text.length(); ++i) {
            const wxUniChar c = text[i];
            if (c.GetValue() < 128) {
                data.push_back(std::uint8_t(c.GetValue()));
                continue;
            }
            // The single-byte code page of this program: Latin-1.
            if (c.GetValue() > 0xFF) {
                error = wxString::Format("Invalid character: %lc", wchar_t(c.GetValue()));
                break;
            }
            data.push_back(std::uint8_t(c.GetValue()));
        }
    } else if (text.length() >= 2 && text[0] == '{' && text.Last() == '}') {
        wxString digits = text;
        // Spaces go before the digits are paired, so "{ 6 8 }" reads as the single byte 68.
        digits.Replace(" ", "");
        digits = digits.Mid(1, digits.length() - 2);
        if (digits.length() % 2) {
            error = wxString::Format("Odd number of digits in byte sequence:%s", digits);
        } else {
            for (size_t i = 0; i < digits.length(); i += 2) {
                const wxString pair = digits.Mid(i, 2);
                unsigned long byte = 0;
                // ToULong alone would accept a sign, as in "+5", so both characters have to be
                // hexadecimal digits first.
                if (!wxIsxdigit(pair[0]) || !wxIsxdigit(pair[1]) || !pair.ToULong(&byte, 16)) {
                    error = wxString::Format("Invalid byte: %s", pair);
                    break;
                }
                data.push_back(std::uint8_t(byte));
            }
        }
    } else if (!text.empty()) {
        const size_t digitsStart = (text[0] == '-' || text[0] == '+') ? 1 : 0;
        const bool signedDigits = text.length() > digitsStart
                                  && text.find_first_not_of("0123456789", digitsStart) == wxString::npos;
        std::uint64_t value = 0;
        // A single character skips the format error and is left to ToU64, so a lone "-" is
        // reported as an invalid number.
        if (text.length() != 1 && !signedDigits) {
            error = "Unrecognized data format";
        } else if (!ToU64(text, 10, value)) {
            error = "Invalid number";
        } else {
            // The smallest of 1, 2, 4 or 8 bytes that holds the value: 300 gives 2C 01, 65536
            // gives 00 00 01 00, and -1 wraps to eight FF bytes.
            const size_t count = value < 0x100 ? 1 : value < 0x10000 ? 2 : value <= 0xFFFFFFFFull ? 4 : 8;
            for (size_t i = 0; i < count; ++i)
                data.push_back(std::uint8_t(value >> (8 * i)));
        }
    }

    // Drops the bytes stored before the error was met. Empty text is valid as well, so an empty
    // `data` does not by itself mean an error.
    if (!error.empty())
        data.clear();
    MarkValid(m_text, error.empty());
    m_text->SetToolTip(error);
    Refresh();
    wxCommandEvent* changed = new wxCommandEvent(EVT_INLINEDATA_CHANGED, GetId());
    changed->SetEventObject(this);
    GetEventHandler()->QueueEvent(changed);
}

IntegerCtrl::IntegerCtrl(wxWindow* parent, wxWindowID id, std::int64_t initial, const wxPoint& pos,
                         const wxSize& size, bool hexadecimal)
    : wxPanel(parent, id, pos, size, wxTAB_TRAVERSAL | wxBORDER_NONE, "panel"), value(initial)
{
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    m_text = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                            "text");
    sizer->Add(m_text, 1, wxEXPAND);
    m_decimal = new wxRadioButton(this, wxID_ANY, "decimal", wxDefaultPosition, wxDefaultSize, wxRB_GROUP,
                                  wxDefaultValidator, "radioButton");
    sizer->Add(m_decimal, 0, wxEXPAND | wxLEFT, FromDIP(10));
    m_hexa = new wxRadioButton(this, wxID_ANY, "hexa", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                               "radioButton");
    sizer->Add(m_hexa, 0, wxEXPAND);
    SetSizer(sizer);
    (hexadecimal ? m_hexa : m_decimal)->SetValue(true);

    m_text->Bind(wxEVT_TEXT, &IntegerCtrl::OnText, this);
    Bind(wxEVT_RADIOBUTTON, &IntegerCtrl::OnFormat, this);
    // Writes the initial value in the chosen base. Parse then reads the same number back, so no
    // change event is posted.
    wxCommandEvent blank;
    OnFormat(blank);
}

void IntegerCtrl::SetFocus()
{
    m_text->SetFocus();
    m_text->SelectAll();
}

// Rewrites the text from `value`, so switching the base while the text is invalid brings back the
// last good number.
void IntegerCtrl::OnFormat(wxCommandEvent&)
{
    const bool hexadecimal = m_hexa->GetValue();
    // Negating as unsigned also works for the smallest 64-bit value, whose magnitude does not fit
    // the signed type. In hexadecimal, -255 becomes "-0xff".
    const std::uint64_t magnitude = value < 0 ? 0 - std::uint64_t(value) : std::uint64_t(value);
    wxString text = value < 0 ? "-" : "";
    text += wxString::Format(hexadecimal ? "0x%llx" : "%llu", (unsigned long long)magnitude);
    m_text->SetValue(text);
    Parse();
}

void IntegerCtrl::OnText(wxCommandEvent&)
{
    Parse();
}

void IntegerCtrl::Parse()
{
    wxString text = m_text->GetValue();
    text.Trim(true);
    const std::string s = text.utf8_string();
    char* end = nullptr;
    errno = 0;
    // Base 16 takes "10" and "0x10" alike as 16; base 10 stops at the 'x' and so rejects the
    // second. For empty text `end` stays null, which is why `ok` tests for that first.
    const long long parsed = s.empty() ? 0 : std::strtoll(s.c_str(), &end, m_hexa->GetValue() ? 16 : 10);
    const bool ok = !s.empty() && errno != ERANGE && end != s.c_str() && *end == '\0';
    m_valid = ok;
    MarkValid(m_text, ok);
    // Invalid text keeps the old value and posts nothing, and neither does going back from invalid
    // text to that same value. Listeners learn of validity through IsValid.
    if (ok && parsed != value) {
        value = parsed;
        auto* changed = new wxCommandEvent(EVT_INTEGER_CHANGED, GetId());
        changed->SetEventObject(this);
        GetEventHandler()->QueueEvent(changed);
    }
    m_text->Refresh();
}
