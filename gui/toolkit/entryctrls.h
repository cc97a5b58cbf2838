// One-line entries that check their text on every change: a byte string
// entry and a signed 64-bit integer entry.
#pragma once

#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include <cstdint>
#include <vector>

// Posted after every parse of an InlineDataCtrl.
wxDECLARE_EVENT(EVT_INLINEDATA_CHANGED, wxCommandEvent);
// Posted when an IntegerCtrl's value changes.
wxDECLARE_EVENT(EVT_INTEGER_CHANGED, wxCommandEvent);

// Background of an entry whose text is not valid.
extern const wxColour InvalidEntryBackground;

// A short byte string typed as a decimal or "0x" hexadecimal integer (stored
// least significant byte first), a quoted string or a "{ 68 65 }" sequence.
class InlineDataCtrl : public wxPanel
{
public:
    InlineDataCtrl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                   const wxSize& size = wxDefaultSize);

    // Shows the bytes (as a quoted string when all are printable).
    void SetData(const std::uint8_t* bytes, size_t length);
    wxTextCtrl* GetTextCtrl() const { return m_text; }

    // Bytes of the last successful parse; empty after an error.
    std::vector<std::uint8_t> data;

private:
    void OnText(wxCommandEvent& event);

    wxTextCtrl* m_text;
};

class IntegerCtrl : public wxPanel
{
public:
    IntegerCtrl(wxWindow* parent, wxWindowID id, std::int64_t value, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, bool hexadecimal = false);

    void SetFocus() override;
    wxTextCtrl* GetTextCtrl() const { return m_text; }
    wxRadioButton* GetDecimalButton() const { return m_decimal; }
    wxRadioButton* GetHexaButton() const { return m_hexa; }

    // The last value that parsed.
    std::int64_t value;
    // Whether the text as it stands parses (`value` is then its value).
    bool IsValid() const { return m_valid; }

private:
    void OnFormat(wxCommandEvent& event);
    void OnText(wxCommandEvent& event);
    void Parse();

    wxTextCtrl* m_text;
    wxRadioButton* m_decimal;
    wxRadioButton* m_hexa;
    bool m_valid = true;
};
