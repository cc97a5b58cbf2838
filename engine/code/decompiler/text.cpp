// The text form of 'DCMP': decoding a text file and naming its language, and
// the 'DCMP' computation that chooses between the text and function forms.
#include "engine/code/decompiler.h"

#include "engine/core/analysis.h"
#include "engine/core/builtins.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/text.h"

#include <algorithm>
#include <stdexcept>

namespace zefra {

std::vector<Tag> Decompiler::GetDependencies() const
{
    return {MakeTag("FTYP"), MakeTag("MAPP"), MakeTag("FUNC")};
}

const std::vector<std::string>& TextDecompiler::GetLanguageNames()
{
    // The detectors below return names spelled as they are here, but report an unknown language as
    // an empty string, not as "<None>".
    static const std::vector<std::string> names = {"<None>", "AutoIT",     "Batch", "Bash",       "C++",
                                                   "Excel",  "Html",       "Javascript", "Json", "Powershell",
                                                   "Python", "VBA",        "Xml"};
    return names;
}

namespace {

bool ValidUtf8(const std::uint8_t* p, std::size_t n)
{
    for (std::size_t i = 0; i < n;) {
        const std::uint8_t c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte gives the sequence length: 0xE2 & 0xF0 is 0xE0, so E2 82 AC is taken as
        // three bytes. A stray continuation byte such as 0x82 matches no pattern and gives 0.
        const std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // C0 and C1 could only start overlong forms, and leads above F4 lie past U+10FFFF. The
        // length test must come before the loop below, which reads p[i + k] without a bound of its
        // own.
        if (len == 0 || c == 0xC0 || c == 0xC1 || c > 0xF4 || i + len > n)
            return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
        i += len;
    }
    return true;
}

std::wstring Lower(std::wstring_view text)
{
    std::wstring out(text);
    for (auto& c : out)
        c = UnicodeLower(c);
    return out;
}

bool StartsWith(std::wstring_view text, std::wstring_view prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::size_t Count(std::wstring_view text, std::wstring_view needle)
{
    std::size_t n = 0;
    // Advancing by one character, not by the needle's length, counts overlapping matches:
    // "\nfi\nfi\n" holds "\nfi\n" twice, because the middle line break serves both.
    for (std::size_t pos = text.find(needle); pos != std::wstring_view::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

std::string FromShebang(std::wstring_view line)
{
    const std::wstring l = Lower(line);
    if (l.find(L"python") != std::wstring::npos)
        return "Python";
    if (l.find(L"pwsh") != std::wstring::npos || l.find(L"powershell") != std::wstring::npos)
        return "Powershell";
    if (l.find(L"node") != std::wstring::npos)
        return "Javascript";
    // "/sh" catches "#!/bin/sh" and " sh" catches "#!/usr/bin/env sh"; a bare "sh" would also
    // match inside unrelated words.
    for (const wchar_t* shell : {L"bash", L"/sh", L" sh", L"zsh", L"dash", L"ksh"})
        if (l.find(shell) != std::wstring::npos)
            return "Bash";
    return {};
}

std::string FromExtension(const std::wstring& fileName)
{
    const auto dot = fileName.find_last_of(L'.');
    if (dot == std::wstring::npos)
        return {};
    const std::wstring ext = Lower(std::wstring_view(fileName).substr(dot + 1));
    // Entries must be lower case, since the extension is lowered before the comparison:
    // "run.old.PS1" is looked up as "ps1". A name ending in a dot gives an empty extension, which
    // matches no entry.
    static const std::vector<std::pair<std::vector<const wchar_t*>, const char*>> table = {
        {{L"py", L"pyw"}, "Python"},
        {{L"vbs", L"vbe", L"vba", L"bas", L"cls", L"frm"}, "VBA"},
        {{L"au3"}, "AutoIT"},
        {{L"sh", L"bash", L"zsh", L"ksh"}, "Bash"},
        {{L"bat", L"cmd"}, "Batch"},
        {{L"js", L"jse", L"mjs", L"cjs"}, "Javascript"},
        {{L"json"}, "Json"},
        {{L"ps1", L"psm1", L"psd1"}, "Powershell"},
        {{L"xml", L"xsl", L"xslt", L"xaml", L"svg", L"manifest", L"wsf", L"plist"}, "Xml"},
        {{L"html", L"htm", L"hta", L"xhtml"}, "Html"},
        {{L"c", L"cc", L"cpp", L"cxx", L"h", L"hh", L"hpp", L"hxx"}, "C++"},
    };
    for (const auto& [extensions, language] : table)
        for (const wchar_t* e : extensions)
            if (ext == e)
                return language;
    return {};
}

// A JSON document opens with { or [ and closes with the matching bracket.
bool LooksJson(std::wstring_view t)
{
    const auto first = t.find_first_not_of(L" \t\r\n");
    const auto last = t.find_last_not_of(L" \t\r\n");
    // Blank text is rejected here, and so is a single character, which cannot be both the opening
    // and the closing bracket.
    if (first == std::wstring_view::npos || last <= first)
        return false;
    const wchar_t open = t[first], close = t[last];
    if (!((open == L'{' && close == L'}') || (open == L'[' && close == L']')))
        return false;
    // This search always succeeds: last is past first and is not blank, so next is at most last
    // and t[next] stays in range.
    const auto next = t.find_first_not_of(L" \t\r\n", first + 1);
    // "{" followed by a quoted key or "}"; "[" by a value.
    if (open == L'{')
        return t[next] == L'"' || t[next] == L'}';
    // The character after "[" must be able to start a JSON value or close the array, so text
    // opening with "[section]" is refused at the "s".
    return std::wstring_view(L"\"{[-0123456789tfn]").find(t[next]) != std::wstring_view::npos;
}

// Content scores: the language with the most distinctive marks wins; a tie
// or no mark gives no language.
std::string FromContent(std::wstring_view sample)
{
    const std::wstring lower = Lower(sample);
    const auto trimmedStart = lower.find_first_not_of(L" \t\r\n");
    // The view points into lower, which must outlive it. Blank text needs its own case because
    // substr throws when given npos as its position.
    const std::wstring_view head =
        trimmedStart == std::wstring::npos ? std::wstring_view() : std::wstring_view(lower).substr(trimmedStart);
    // An XML declaration followed by an <html tag is XHTML, so it counts as Html.
    if (StartsWith(head, L"<?xml"))
        return StartsWith(head, L"<?xml") && head.find(L"<html") != std::wstring_view::npos ? "Html" : "Xml";
    // When the tag is absent, find returns npos, the largest value, so the comparison with 512 is
    // false too.
    if (StartsWith(head, L"<!doctype html") || StartsWith(head, L"<html") || head.find(L"<html") < 512)
        return "Html";
    if (LooksJson(sample))
        return "Json";
    if (StartsWith(head, L"@echo off") || StartsWith(head, L"@echo on"))
        return "Batch";

    struct Score {
        const char* language;
        std::size_t points;
    };
    const std::wstring_view t = lower;
    const std::wstring_view cased = sample;
    // Each mark adds its count times its weight: "x\nimport os\ndef f():" gives Python 2 + 2 = 4
    // and the others 0. Marks looked up in t ignore case and must be written in lower case; those
    // looked up in cased must match exactly.
    Score scores[] = {
        {"Python", Count(cased, L"\ndef ") * 2 + Count(cased, L"\nimport ") * 2 + Count(cased, L"\nfrom ") +
                       Count(cased, L"self.") + Count(cased, L"__name__") * 2 + Count(cased, L"elif ") * 2},
        {"VBA", Count(t, L"end sub") * 2 + Count(t, L"end function") + Count(t, L"\ndim ") * 2 +
                    Count(t, L"attribute vb_") * 3 + Count(t, L"createobject(") * 2 + Count(t, L" then\n") +
                    Count(t, L"end if")},
        {"Powershell", Count(t, L"write-host") * 2 + Count(t, L"$env:") * 2 + Count(t, L"invoke-") * 2 +
                           Count(t, L"param(") + Count(t, L"-eq ") + Count(t, L"new-object ") * 2 +
                           Count(t, L"[system.") * 2 + Count(t, L"get-")},
        {"AutoIT", Count(t, L"endfunc") * 3 + Count(t, L"#include <") + Count(t, L"endif") * 2 + Count(t, L"wend") +
                       Count(t, L"local $") * 2 + Count(t, L"global $") * 2},
        {"Bash", Count(t, L"\nfi\n") * 2 + Count(t, L"; then") * 2 + Count(t, L"\ndone") + Count(t, L"\nexport ") * 2 +
                     Count(t, L"esac") * 2 + Count(t, L"echo \"")},
        {"Batch", Count(t, L"\nset ") + Count(t, L"goto ") + Count(t, L"%~") * 2 + Count(t, L"errorlevel") * 2 +
                      Count(t, L"\nrem ") * 2 + Count(t, L"\n:: ")},
        {"Javascript", Count(cased, L"function ") + Count(cased, L"var ") + Count(cased, L"let ") +
                           Count(cased, L"const ") + Count(cased, L"=== ") * 2 + Count(cased, L"WScript.") * 2 +
                           Count(cased, L"document.") * 2 + Count(cased, L"=> ") + Count(cased, L"console.log") * 2},
        {"C++", Count(cased, L"#include <") * 2 + Count(cased, L"#define ") * 2 + Count(cased, L"int main(") * 3 +
                    Count(cased, L"std::") * 2 + Count(cased, L"->") + Count(cased, L"nullptr") * 2},
    };
    const Score* best = nullptr;
    bool tie = false;
    for (const auto& s : scores) {
        if (s.points == 0)
            continue;
        if (!best || s.points > best->points) {
            best = &s;
            // A new leader clears an earlier tie: 3, 3, 5 has a winner, while 5, 3, 5 has none.
            tie = false;
        } else if (s.points == best->points) {
            tie = true;
        }
    }
    // AutoIt includes look like C ones: its own keywords decide.
    if (!best || tie || best->points < 2)
        return {};
    return best->language;
}

} // namespace

std::wstring TextDecompiler::DecodeText(const std::uint8_t* p, std::size_t n)
{
    if (!p || n == 0)
        return {};
    // The byte count is rounded down to whole 16-bit units: with n = 7, five bytes follow the mark
    // and four are converted. The last argument is true for the little-endian mark FF FE.
    if (n >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF)))
        return ConvertFromUtf16(p + 2, (n - 2) & ~std::size_t{1}, p[0] == 0xFF);
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        p += 3;
        n -= 3;
    }
    if (ValidUtf8(p, n))
        return ConvertFromUtf8(std::string_view(reinterpret_cast<const char*>(p), n));
    // Bytes that fail the UTF-8 check are read as Latin-1, each becoming the character of the same
    // value (0xE9 is é), so this path accepts any input.
    std::wstring out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(static_cast<wchar_t>(p[i]));
    return out;
}

std::string TextDecompiler::DetectLanguage(const std::wstring& text, const std::wstring& fileName)
{
    // Detection looks at the first 65536 characters at most, which bounds the cost of the repeated
    // searches.
    const std::wstring_view t = std::wstring_view(text).substr(0, 65536);
    const auto start = t.find_first_not_of(L"\uFEFF");
    const std::wstring_view body = start == std::wstring_view::npos ? std::wstring_view() : t.substr(start);
    if (StartsWith(body, L"#!")) {
        // Without a line break, find returns npos and substr takes the whole body. An interpreter
        // that is not recognised leaves the decision to the extension.
        std::string language = FromShebang(body.substr(0, body.find(L'\n')));
        if (!language.empty())
            return language;
    }
    std::string language = FromExtension(fileName);
    if (!language.empty())
        return language;
    return FromContent(body);
}

namespace {

std::shared_ptr<Annotation> ComputeDecompiler(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    auto typeNote = analysis.GetAnnotation(FileType::tag);
    // The cast gives null for a missing annotation as well as for one of another type, so the
    // single test below covers both.
    auto type = std::dynamic_pointer_cast<FileType>(typeNote);
    if (!type)
        throw std::runtime_error("no file type");
    if (type->IsText()) {
        auto file = analysis.GetFile();
        const std::uint64_t size = file->GetSize();
        // The minimum is taken in 64 bits before narrowing, so a huge file size cannot wrap where
        // size_t is 32 bits.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, TextDecompiler::kMaxTextBytes));
        std::vector<std::uint8_t> bytes = file->ReadCopyVector(0, n);
        if (size > n)
            analysis.Error(1, "text longer than " + std::to_string(n >> 20) + " MiB: the source view shows its start only",
                           Decompiler::tag, 0);
        std::wstring text = TextDecompiler::DecodeText(bytes.data(), bytes.size());
        // Must run before the next statement, which moves text away.
        std::string language = TextDecompiler::DetectLanguage(text, file->GetName());
        return std::make_shared<TextDecompiler>(analysis, std::move(text), std::move(language));
    }
    if (type->GetArchitecture() != ARCH_NONE)
        return std::make_shared<FunctionDecompiler>(analysis);
    return nullptr;
}

} // namespace

void RegisterDecompilerComputation()
{
    Computation c;
    c.tag = Decompiler::tag;
    c.dependencies = {MakeTag("FTYP"), MakeTag("MAPP"), MakeTag("FUNC")};
    c.compute = ComputeDecompiler;
    AddBuiltinComputation(std::move(c));
}

} // namespace zefra
