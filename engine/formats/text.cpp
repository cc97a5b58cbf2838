// Text files and scripts: a file is text when its first 64 KiB are UTF-8
// (ASCII included) or carry a UTF-16 byte-order mark, without NUL bytes and
// with few control characters. Scripts are told apart by their first line.
#include "engine/formats/format.h"

#include <algorithm>
#include <cstring>

namespace zefra {

namespace {

// Recognises text from at most this many leading bytes and fills the builder with a name, an
// encoding, a language and a line count. ParseText picks the encoding, using LooksUtf8 for
// anything without a UTF-16 mark, and copies up to 1024 characters into a head string. Language
// then judges that head alone, so it needs no knowledge of the encoding.
constexpr std::uint64_t kSample = 65536;

// Whether the bytes are UTF-8 text; a character cut at the end of the sample
// does not count against it.
bool LooksUtf8(const std::uint8_t* p, std::size_t n, bool truncated)
{
    std::size_t control = 0;
    for (std::size_t i = 0; i < n;) {
        const std::uint8_t c = p[i];
        if (c < 0x80) {
            if (c == 0)
                return false;
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1B)
                ++control;
            ++i;
            continue;
        }
        std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // Length 0 is a stray continuation byte or no lead byte; 0xC0 and 0xC1 could only start
        // overlong ASCII, and above 0xF4 lies past U+10FFFF.
        if (len == 0 || c == 0xC0 || c == 0xC1 || c > 0xF4)
            return false;
        // With n 65536, a three-byte lead at 65535 would need bytes up to 65538: fine in a cut
        // sample, broken at a real end of file.
        if (i + len > n)
            return truncated;
        for (std::size_t k = 1; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
        i += len;
    }
    // One control character passes in 100 bytes (100 <= 100) but not in 99.
    return control * 100 <= n; // at most 1% control characters
}

// Returns an empty string when nothing matches. The prefix tests need head to start after any
// byte-order mark.
std::string Language(const std::string& head)
{
    auto starts = [&](const char* s) { return head.compare(0, std::strlen(s), s) == 0; };
    std::string lower;
    for (char c : head.substr(0, 256))
        lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (starts("#!")) {
        const std::string line = head.substr(0, head.find('\n'));
        // The first word found in list order wins, wherever it stands in the line.
        for (const auto& [word, name] : std::vector<std::pair<std::string, std::string>>{
                 {"python", "Python"}, {"perl", "Perl"}, {"ruby", "Ruby"}, {"node", "JavaScript"},
                 {"php", "PHP"}, {"pwsh", "PowerShell"}, {"bash", "Shell"}, {"/sh", "Shell"}, {"zsh", "Shell"},
                 {"dash", "Shell"}, {"ksh", "Shell"}})
            if (line.find(word) != std::string::npos)
                return name;
        return "Script";
    }
    if (lower.compare(0, 5, "<?xml") == 0)
        return "XML";
    if (lower.compare(0, 5, "<?php") == 0)
        return "PHP";
    // Searched anywhere in the lowered 256 bytes, but after the XML test, so XHTML with an XML
    // declaration is XML.
    if (lower.find("<!doctype html") != std::string::npos || lower.find("<html") != std::string::npos)
        return "HTML";
    if (lower.compare(0, 9, "@echo off") == 0)
        return "Batch";
    return {};
}

} // namespace

// Every refusal comes before the first setter, so a false return leaves the builder unchanged.
bool ParseText(FormatBuilder& b, bool forced)
{
    const std::uint64_t n = std::min(b.GetSize(), kSample);
    if (n == 0)
        return false;
    const std::uint8_t* p = b.GetFile().Read(0, n);
    if (!p)
        return false;
    std::string encoding;
    std::string head;
    // Tested before plain UTF-8, which would accept the mark too and leave it in head, hiding a
    // "#!".
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF && LooksUtf8(p + 3, n - 3, n < b.GetSize())) {
        encoding = "UTF-8 with byte-order mark";
        head.assign(reinterpret_cast<const char*>(p + 3), std::min<std::uint64_t>(n - 3, 1024));
    } else if (n >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF)) && n % 2 == 0) {
        encoding = p[0] == 0xFF ? "UTF-16LE" : "UTF-16BE";
        const bool le = p[0] == 0xFF;
        for (std::uint64_t i = 2; i + 1 < n && head.size() < 1024; i += 2) {
            const unsigned unit = le ? p[i] | (p[i + 1] << 8) : (p[i] << 8) | p[i + 1];
            if (unit == 0)
                return false;
            // One character per unit keeps ASCII markers intact for Language.
            head.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
        }
    } else if (LooksUtf8(p, n, n < b.GetSize())) {
        bool ascii = std::all_of(p, p + n, [](std::uint8_t c) { return c < 0x80; });
        encoding = ascii ? "ASCII" : "UTF-8";
        head.assign(reinterpret_cast<const char*>(p), std::min<std::uint64_t>(n, 1024));
    } else if (!forced) {
        return false;
    } else {
        // Head stays empty here, so a forced file is named Text.
        encoding = "binary";
    }
    const std::string language = Language(head);
    b.SetName(language.empty() ? "Text" : language);
    b.SetCategory(CATEGORY_DOCUMENT);
    b.SetText(true);
    b.AddMetadata("Text", "Encoding", encoding);
    if (!language.empty())
        b.AddMetadata("Text", "Language", language);
    std::uint64_t lines = 0;
    for (std::uint64_t i = 0; i < n; ++i)
        lines += p[i] == '\n';
    b.AddMetadata("Text", n < b.GetSize() ? "Lines (first 64 KiB)" : "Lines", std::to_string(lines));
    return true;
}

} // namespace zefra
