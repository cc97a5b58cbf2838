// String scanning of the 'STR' component, open to tests and benchmarks.
#pragma once

#include "engine/data/stringchars.h"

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
    StringChars text;           // in the buffers of the FoundStrings that holds it
};

// The runs ScanStrings found, in offset order, with their characters in
// buffers of their own (the narrowest width that holds each run's text).
// The texts are views into those buffers: the set moves but is not copied.
class FoundStrings {
public:
    FoundStrings() = default;
    FoundStrings(FoundStrings&&) = default;
    FoundStrings& operator=(FoundStrings&&) = default;
    FoundStrings(const FoundStrings&) = delete;
    FoundStrings& operator=(const FoundStrings&) = delete;

    std::size_t size() const { return m_strings.size(); }
    bool empty() const { return m_strings.empty(); }
    const FoundString& operator[](std::size_t i) const { return m_strings[i]; }
    std::vector<FoundString>::const_iterator begin() const { return m_strings.begin(); }
    std::vector<FoundString>::const_iterator end() const { return m_strings.end(); }

private:
    friend FoundStrings ScanStrings(const std::uint8_t* data, std::size_t size, std::size_t minChars, int threads);
    std::vector<FoundString> m_strings;
    std::vector<std::vector<std::uint8_t>> m_chars; // one buffer a range of runs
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
FoundStrings ScanStrings(const std::uint8_t* data, std::size_t size, std::size_t minChars, int threads);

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

} // namespace zefra
