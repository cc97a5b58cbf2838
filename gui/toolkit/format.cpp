/*
 * Turns bytes, numbers and addresses into text for the windows, reads typed characters back into
 * bytes, and fills the clipboard. The glyph tables and their inverse are built on first use and
 * kept in static arrays without a lock, which is why calls have to stay on one thread.
 * CopyBytesAsText chooses a text form and passes it with the raw bytes to CopyBytesToClipboard,
 * while CharsetTextToBytes relies on CharsetByte for each character.
 */
#include "gui/toolkit/format.h"

#include "engine/core/analysis.h"
#include "engine/core/text.h"

#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/textfile.h>
#include <wx/window.h>

#include <array>
#include <unordered_map>
#include <vector>

namespace {

bool IsPrintable(std::uint8_t byte)
{
    // Tab, line feed, carriage return and 0x7F count as printable here.
    return (byte >= 0x20 && byte <= 0x7F) || byte == 0x09 || byte == 0x0A || byte == 0x0D;
}

constexpr unsigned CharsetCount = 5;

} // namespace

wxString FormatHumanSize(std::uint64_t size)
{
    // wxFileName answers a size of zero with its failure text, so zero is handled first.
    if (size == 0)
        return "0";
    return wxFileName::GetHumanReadableSize(wxULongLong(size), "N/A", 1, wxSIZE_CONV_IEC);
}

wxString BytesToUtf16Text(const std::uint8_t* bytes, std::size_t length)
{
    if (!bytes)
        return "error!";
    // An empty block passes this test and gives empty text.
    bool ascii = true;
    for (std::size_t i = 0; i < length && ascii; ++i)
        ascii = IsPrintable(bytes[i]);
    if (ascii)
        return wxString(reinterpret_cast<const char*>(bytes), wxConvISO8859_1, length);

    // Zero is not printable, so UTF-16 text fails the first test and arrives here: 41 00 42 00 has
    // a printable byte at each even place and zero at each odd one, and reads "AB".
    bool utf16 = true;
    for (std::size_t i = 0; i < length && utf16; ++i)
        utf16 = (i % 2 == 0) ? IsPrintable(bytes[i]) : bytes[i] == 0;
    if (utf16)
        return wxString(ConvertFromUtf16(bytes, length, true));

    wxString text = "{ ";
    for (std::size_t i = 0; i < length; ++i)
        text += wxString::Format("%02X ", bytes[i]);
    text += "}";
    return text;
}

wxString FormatAddress(std::uint64_t address, const std::shared_ptr<zefra::Analysis>& analysis, bool flag)
{
    if (!analysis)
        return wxString();
    return wxString(analysis->ppa(address, !flag, false));
}

bool HasFocusWithin(wxWindow* window)
{
    if (!window)
        return false;
    if (window->HasFocus())
        return true;
    for (wxWindow* child : window->GetChildren())
        if (HasFocusWithin(child))
            return true;
    return false;
}

const char* GetIntegerFormat(unsigned hexadecimal, unsigned isUnsigned, unsigned widthClass, unsigned padded)
{
    // Rows: decimal signed, decimal signed padded, decimal unsigned, decimal
    // unsigned padded, then the same four for hexadecimal; columns: width class.
    static const std::array<const char*, 48> table = {
        "%hhd",     "%hd",      "%d",       "%d",       "%lld",      "%lld",
        "%03hhd",   "%05hd",    "%07d",     "%010d",    "%015lld",   "%020lld",
        "%hhu",     "%hu",      "%u",       "%u",       "%llu",      "%llu",
        "%03hhu",   "%05hu",    "%07u",     "%010u",    "%015llu",   "%020llu",
        "0x%hhx",   "0x%hx",    "0x%x",     "0x%x",     "0x%llx",    "0x%llx",
        "0x%02hhx", "0x%04hx",  "0x%06x",   "0x%08x",   "0x%012llx", "0x%016llx",
        "0x%hhx",   "0x%hx",    "0x%x",     "0x%x",     "0x%llx",    "0x%llx",
        "0x%02hhx", "0x%04hx",  "0x%06x",   "0x%08x",   "0x%012llx", "0x%016llx",
    };
    // Each row has six widths. Hexadecimal, signed, padded, class 3 is 24 + 6 + 3 = 33, which is
    // "0x%08x". Classes above 5 use the last column. The argument printed has to match the
    // format's size, a long long from class 4 up.
    const unsigned index = 24 * (hexadecimal ? 1 : 0) + 12 * (isUnsigned ? 1 : 0) + 6 * (padded ? 1 : 0)
                           + (widthClass < 6 ? widthClass : 5);
    return table[index];
}

const std::vector<wxString>& GetCharsetGlyphs(unsigned charset)
{
    // The tables are never freed, so a returned reference stays valid while the program runs.
    static std::array<std::vector<wxString>*, CharsetCount> cache{};
    if (charset >= CharsetCount)
        charset = 0;
    if (!cache[charset]) {
        auto* glyphs = new std::vector<wxString>(256);
        for (unsigned b = 0; b < 256; ++b)
            (*glyphs)[b] = wxString(ByteToWcharCustom(std::uint8_t(b), AsciiCharset(charset)));
        cache[charset] = glyphs;
    }
    return *cache[charset];
}

const wxString& GetCharsetGlyphs(std::uint8_t byte, unsigned charset)
{
    return GetCharsetGlyphs(charset)[byte];
}

wxString GetDigitString(unsigned n)
{
    static const std::array<wxString, 10> digits = [] {
        std::array<wxString, 10> result;
        // The zero glyph lies apart from the others in Unicode; 1 to 9 are consecutive, so 3 is
        // 0x2778.
        result[0] = wxString(wxUniChar(0x24FF));
        for (unsigned i = 1; i < 10; ++i)
            result[i] = wxString(wxUniChar(0x2776 + i - 1));
        return result;
    }();
    return n < digits.size() ? digits[n] : wxString();
}

bool CopyBytesToClipboard(const wxString& text, const std::uint8_t* bytes, std::size_t length)
{
    // The locker closes the clipboard again on every return path.
    wxClipboardLocker locker;
    if (!locker)
        return false;
    auto* composite = new wxDataObjectComposite;
    // The text is added as the preferred format, so a program that accepts both forms is offered
    // it first.
    if (!text.empty())
        composite->Add(new wxTextDataObject(text), true);
    if (bytes && length > 0) {
        auto* raw = new wxCustomDataObject(wxDataFormat("application/octet-stream"));
        raw->SetData(length, bytes);
        composite->Add(raw);
    }
    // The clipboard takes ownership of the composite, and the composite owns the objects added to
    // it, so nothing is deleted here.
    return wxTheClipboard->SetData(composite);
}

bool CopyTextToClipboard(const wxString& text)
{
    wxClipboardLocker locker;
    if (!locker)
        return false;
    return wxTheClipboard->SetData(new wxTextDataObject(text));
}

wxString BytesToHexText(const std::uint8_t* bytes, std::size_t length, const std::uint8_t* mask)
{
    static const wchar_t digits[] = L"0123456789ABCDEF";
    // Starting with '?' everywhere means an unknown digit is simply left unwritten.
    std::wstring text(2 * length, L'?');
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t b = bytes[i];
        // Without a mask both digits are known. For the byte 4D, mask 1 gives "?D" and mask 2
        // gives "4?".
        const std::uint8_t known = mask ? mask[i] : 3;
        if (known == 0)
            continue;
        if (known != 1)
            text[2 * i] = digits[b >> 4];
        if (known != 2)
            text[2 * i + 1] = digits[b & 15];
    }
    return wxString(std::move(text));
}

wxString BytesToCharsetText(const std::uint8_t* bytes, std::size_t length, unsigned charset)
{
    // The glyphs are worked out once per call, which leaves one table lookup per byte. Control
    // bytes stay control characters here, unlike in GetCharsetGlyphs, which converts all 256 bytes
    // through the set.
    std::array<wchar_t, 256> glyphs{};
    for (unsigned b = 0; b < 256; ++b)
        glyphs[b] = b < 0x80 ? wchar_t(b) : ByteToWcharCustom(std::uint8_t(b), AsciiCharset(charset));
    std::wstring text(length, L'\0');
    for (std::size_t i = 0; i < length; ++i)
        text[i] = glyphs[bytes[i]];
    return wxString(std::move(text));
}

int CharsetByte(wxUniChar character, unsigned charset)
{
    const wxUint32 c = character.GetValue();
    if (c < 0x80)
        return int(c);
    if (charset >= CharsetCount)
        charset = 0;
    // Built on first use: each non-ASCII glyph to its byte, the bytes above
    // 0x7F first so that they win over a control code of the same glyph.
    static std::array<std::unique_ptr<std::unordered_map<wxUint32, std::uint8_t>>, CharsetCount> inverse;
    if (!inverse[charset]) {
        auto map = std::make_unique<std::unordered_map<wxUint32, std::uint8_t>>();
        for (unsigned b : {0x80u, 0u})
            for (unsigned i = b; i < b + 0x80; ++i) {
                const wxUint32 glyph = wxUint32(ByteToWcharCustom(std::uint8_t(i), AsciiCharset(charset)));
                // Characters below 0x80 have returned before the lookup, so their glyphs need no
                // entry.
                if (glyph >= 0x80)
                    map->emplace(glyph, std::uint8_t(i));
            }
        inverse[charset] = std::move(map);
    }
    const auto found = inverse[charset]->find(c);
    return found == inverse[charset]->end() ? -1 : int(found->second);
}

bool CharsetTextToBytes(const wxString& text, unsigned charset, std::vector<std::uint8_t>& bytes, wxString* bad)
{
    // Old contents are dropped even if the conversion then fails. When the third character has no
    // byte, `bytes` is left holding the first two.
    bytes.clear();
    bytes.reserve(text.length());
    for (const wxUniChar character : text) {
        const int byte = CharsetByte(character, charset);
        if (byte < 0) {
            if (bad)
                *bad = wxString(character);
            return false;
        }
        bytes.push_back(std::uint8_t(byte));
    }
    return true;
}

void CopyBytesAsText(const std::uint8_t* bytes, std::size_t length, int mode)
{
    wxString text;
    // A null buffer leaves the text empty, and CopyBytesToClipboard then adds no raw bytes either.
    if (bytes) {
        switch (mode) {
        case 1:
            text = BytesToHexText(bytes, length);
            break;
        case 2:
            text = BytesToCharsetText(bytes, length, ASCII_CHARSET_CP437);
            break;
        case 3:
            text = wxString::FromUTF8(CstringEscape(bytes, length, 0));
            break;
        default:
            break;
        }
    }
    CopyBytesToClipboard(text, bytes, length);
}

wxString ReadTextFile(const wxString& path)
{
    // Keeps wxWidgets from reporting a failed open to the user while it is in scope, so it has to
    // come before Open.
    wxLogNull quiet;
    wxTextFile file;
    if (!wxFileName::FileExists(path) || !file.Open(path, wxConvAuto()))
        return wxString();
    wxString text;
    for (size_t i = 0; i < file.GetLineCount(); ++i) {
        text += file.GetLine(i);
        // GetLine returns a line without its end, so each one gets "\n" whatever the file used.
        text += '\n';
    }
    return text;
}

wxString FillPlaceholders(const wxString& line, const TemplatePlaceholders& placeholders)
{
    wxString out;
    for (std::size_t i = 0; i < line.length();) {
        bool replaced = false;
        // Names are tried only at a '%', so one that starts with another character never matches.
        if (line[i] == '%') {
            for (const auto& [name, value] : placeholders) {
                // The first match wins, so a name that begins with another name has to come before
                // it in the list. A name must not be empty: it would match without moving i, and
                // the loop would never end.
                if (line.compare(i, name.length(), name) == 0) {
                    out += value;
                    i += name.length();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced)
            out += line[i++];
    }
    return out;
}
