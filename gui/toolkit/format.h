// Formatting and clipboard helpers shared by the main window, the workspace,
// the views, the previews and the dialogs. GUI thread only.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class wxWindow;
namespace zefra { class Analysis; }

// "0" for 0, else a size such as "1023 B", "1.5 KiB" or "1024.0 TiB".
wxString FormatHumanSize(std::uint64_t size);

// A short byte string as text: printable ASCII as itself, ASCII in UTF-16LE
// decoded, anything else as "{ 4D 5A 90 }"; "error!" without a buffer.
wxString BytesToUtf16Text(const std::uint8_t* bytes, std::size_t length);

// The engine's printed form of an address of the analysis.
wxString FormatAddress(std::uint64_t address, const std::shared_ptr<zefra::Analysis>& analysis, bool flag);

// Whether the window or one of its descendants has the keyboard focus.
bool HasFocusWithin(wxWindow* window);

// printf format of an integer field: width class 0..5 for fields of 1, 2, 3,
// 4, 6 and 8 bytes; hexadecimal formats ignore the unsigned flag.
const char* GetIntegerFormat(unsigned hexadecimal, unsigned isUnsigned, unsigned widthClass, unsigned padded);

// The one-character glyph of a byte in character set 0..4 ("GUI/Charset").
const wxString& GetCharsetGlyphs(std::uint8_t byte, unsigned charset);

// The 256 glyphs of character set 0..4, built on first use.
const std::vector<wxString>& GetCharsetGlyphs(unsigned charset);

// The glyph of bookmark digit n (0..9); empty from 10 up.
wxString GetDigitString(unsigned n);

// Puts the text (when not empty) and the bytes (as "application/octet-stream",
// when any) on the clipboard as one object. False, with nothing changed,
// when the clipboard cannot be opened or refuses the data.
bool CopyBytesToClipboard(const wxString& text, const std::uint8_t* bytes, std::size_t length);
bool CopyTextToClipboard(const wxString& text);
// Copies the bytes with a text form: mode 1 hexadecimal digits, 2 characters
// (CP437 glyphs above 0x7F), 3 C-string escapes; other modes copy bytes only.
void CopyBytesAsText(const std::uint8_t* bytes, std::size_t length, int mode);

// Text forms of a byte block, built at memory speed (one pass, no
// formatting per byte).
// "%02X" per byte, no separator; with `mask` (one value per byte: 0 both
// digits unknown, 1 only the low digit known, 2 only the high one, other
// values the whole byte) unknown digits are written '?'.
wxString BytesToHexText(const std::uint8_t* bytes, std::size_t length, const std::uint8_t* mask = nullptr);
// One character per byte: bytes below 0x80 as themselves, the others as
// their glyph in character set 0..4 ("GUI/Charset").
wxString BytesToCharsetText(const std::uint8_t* bytes, std::size_t length, unsigned charset);

// The byte a typed or pasted character stands for in character set 0..4 (the
// inverse of the glyphs shown, and of BytesToCharsetText): characters below
// 0x80 are their own byte; any other character is the byte whose glyph it
// is, or -1 when no byte of the set shows it.
int CharsetByte(wxUniChar character, unsigned charset);
// The bytes of a whole text through CharsetByte; false, with the first
// character that has no byte in `bad`, when one has none.
bool CharsetTextToBytes(const wxString& text, unsigned charset, std::vector<std::uint8_t>& bytes,
                        wxString* bad = nullptr);

// A whole text file with "\n" line ends, the last line ended too; empty when
// the file cannot be read.
wxString ReadTextFile(const wxString& path);

// Template placeholders ("%NAME%") and their values, in the order they are
// tried at each place of a line.
using TemplatePlaceholders = std::vector<std::pair<wxString, wxString>>;
// The line with its placeholders replaced in one pass from left to right:
// an inserted value is never searched again, so text the user typed cannot
// become a placeholder; text that is no placeholder stays as it is.
wxString FillPlaceholders(const wxString& line, const TemplatePlaceholders& placeholders);
