// String scanning of the 'STR' component, open to tests and benchmarks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zefra {

// One printable run found in the bytes.
struct FoundString {
    std::uint64_t offset = 0;   // of its first byte
    std::uint64_t size = 0;     // in bytes
    std::uint8_t codec = 0;     // String::ASCII, String::UTF16, String::UTF8
    std::wstring text;
};

// Longest run kept as one string; longer runs are cut into strings of this
// many characters.
constexpr std::size_t kMaxStringChars = 8192;

// The bytes are scanned in slices of this size, side by side; a run belongs
// to the slice it starts in and is followed past the slice's end.
constexpr std::size_t kScanSliceSize = std::size_t{1} << 20;

// The runs of at least minChars printable characters in the bytes (tabs,
// line feeds and carriage returns are part of a run but not of that count),
// in offset order (several codecs may interleave). `threads` splits the work.
std::vector<FoundString> ScanStrings(const std::uint8_t* data, std::size_t size, std::size_t minChars, int threads);

// Whether a non-ASCII character cp may extend a run: code and data are full
// of byte pairs that are valid UTF-8, and tables of 16-bit values below
// 0x100 read as Latin-1 UTF-16, so a character counts only where it reads
// as text (a run already holding non-ASCII text says so with runIsText).
// `before` is the character before it in the run (0 at the run's start),
// `after` the two that follow it (0 where there is none).
bool ReadsAsText(char32_t cp, bool runIsText, char32_t before, const std::array<char32_t, 2>& after);

// ReadsAsText for a UTF-8 character (cp, len bytes at p) of a run that began
// at runStart; end bounds what may be read after the character.
bool IsTextCharacter(const std::uint8_t* p, std::size_t len, char32_t cp, bool runIsText,
                     const std::uint8_t* runStart, const std::uint8_t* end);

// Classification of a string's text: "URL", "EMAIL", "REGISTRY", "PATH",
// "IP", "GUID", "HEXA", "BASE64", or none.
std::optional<std::string> ClassifyString(const std::wstring& text);

// How much the text looks like something a person wrote or a program reads
// (0 noise .. 255 certainly meaningful), given its classification.
std::uint8_t ScoreString(const std::wstring& text, const std::optional<std::string>& tag);

// A short text naming what the string suggests a file does (a process
// injection call, an autostart key, a shell command...), or empty.
std::wstring StringDanger(const std::wstring& text);

// How a string's characters are stored: in the narrowest width (1, 2 or 4
// bytes a character) that holds every character of the text, appended to
// `out` by AppendChars.
std::uint8_t NarrowestWidth(std::wstring_view text);
void AppendChars(std::wstring_view text, std::uint8_t width, std::vector<std::uint8_t>& out);

} // namespace zefra
