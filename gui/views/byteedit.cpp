/*
 * Turns pasted data into bytes and writes them as an edit. The clipboard yields either raw bytes
 * or text; such text can then be parsed as hex digit pairs, and bytes to write are wrapped in a
 * FileWriteOperation that the host applies.
 */
#include "gui/views/byteedit.h"

#include "engine/core/text.h"
#include "engine/core/undo.h"

#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/msgdlg.h>

#include <memory>

ViewHost::EditResult WriteFileBytes(ViewHost& host, std::uint64_t offset, std::vector<std::uint8_t> bytes,
                                    std::uint8_t keep, const wxString& refusal)
{
    auto write = std::make_shared<zefra::FileWriteOperation>(offset, std::move(bytes), keep);
    const ViewHost::EditResult result = host.ApplyEdit(write, refusal);
    if (result == ViewHost::EditResult::Refused)
        wxMessageBox(refusal, "Message", wxOK);
    return result;
}

bool ParseHexText(const wxString& text, std::vector<std::uint8_t>& bytes, wxString& digits)
{
    digits = text;
    digits.Replace(" ", "");
    // An odd count leaves `bytes` as it was; a bad pair below leaves the pairs read before it.
    // Empty text succeeds with no bytes.
    if (digits.length() % 2 != 0)
        return false;
    bytes.clear();
    bytes.reserve(digits.length() / 2);
    for (std::size_t i = 0; i < digits.length(); i += 2) {
        const wxUniChar hi = digits[i], lo = digits[i + 1];
        // Without the ASCII test, narrowing to char could turn U+0141 into 0x41, a valid digit
        // 'A'.
        const int h = hi.IsAscii() ? zefra::HexDigitValue(char(hi.GetValue())) : -1;
        const int l = lo.IsAscii() ? zefra::HexDigitValue(char(lo.GetValue())) : -1;
        if (h < 0 || l < 0)
            return false;
        // "4D" gives 4 << 4 | 13 = 0x4D.
        bytes.push_back(std::uint8_t(h << 4 | l));
    }
    return true;
}

bool ReadClipboardBytes(std::vector<std::uint8_t>& bytes, wxString& text)
{
    text.clear();
    const wxDataFormat octets("application/octet-stream");
    // Raw data wins when both formats are offered, and `text` then stays empty.
    if (wxTheClipboard->IsSupported(octets)) {
        wxCustomDataObject raw(octets);
        if (wxTheClipboard->GetData(raw)) {
            const auto* data = static_cast<const std::uint8_t*>(raw.GetData());
            bytes.assign(data, data + raw.GetSize());
        }
        return true;
    }
    if (wxTheClipboard->IsSupported(wxDF_UNICODETEXT) || wxTheClipboard->IsSupported(wxDF_TEXT)) {
        wxTextDataObject data;
        if (wxTheClipboard->GetData(data))
            text = data.GetText();
    }
    return false;
}
