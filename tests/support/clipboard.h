// The clipboard as window tests read it: its text and its bytes (the
// "application/octet-stream" block the program puts beside the text), and a
// known text put there before a command that may or may not copy.
#pragma once

#include <wx/clipbrd.h>
#include <wx/dataobj.h>

#include <cstdint>
#include <vector>

namespace testsupport {

struct Clipboard
{
    wxString text;
    std::vector<std::uint8_t> bytes;
    bool hasText = false;
};

// What the clipboard holds now.
inline Clipboard ReadClipboard()
{
    Clipboard out;
    if (!wxTheClipboard->Open())
        return out;
    wxTextDataObject text;
    if (wxTheClipboard->IsSupported(wxDF_UNICODETEXT) && wxTheClipboard->GetData(text)) {
        out.text = text.GetText();
        out.hasText = true;
    }
    wxCustomDataObject raw(wxDataFormat("application/octet-stream"));
    if (wxTheClipboard->IsSupported(raw.GetFormat()) && wxTheClipboard->GetData(raw)) {
        const auto* p = static_cast<const std::uint8_t*>(raw.GetData());
        out.bytes.assign(p, p + raw.GetSize());
    }
    wxTheClipboard->Close();
    return out;
}

// Puts the text "(before)" alone on the clipboard.
inline void ClearClipboard()
{
    if (wxTheClipboard->Open()) {
        wxTheClipboard->SetData(new wxTextDataObject("(before)"));
        wxTheClipboard->Close();
    }
}

} // namespace testsupport
