/*
 * Turns bytes, strings and instructions of a file into pieces of Yara rule text. The digits from
 * HexTokens serve both as the body for HexPattern and as the left column of InstructionComment,
 * while StringPattern chooses the bytes and leaves quoting to TextString. PatternLines joins a
 * finished value with its comments and passes each one through CommentText. The functions share no
 * state.
 */
#include "engine/signatures/yaratext.h"

#include "engine/core/selection.h"
#include "engine/core/text.h"

namespace zefra::yara {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::size_t kCommentTokenWidth = 24;

bool IsControl(wchar_t c)
{
    return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029 || c == 0xFEFF;
}

// Code points UTF-8 cannot hold (surrogates, beyond U+10FFFF).
bool IsScalarValue(wchar_t c)
{
    const auto v = static_cast<std::uint32_t>(c);
    return v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF);
}

} // namespace

std::string HexTokens(const std::uint8_t* bytes, std::size_t count, std::uint64_t address,
                      const zefra::SelectedRange* mask)
{
    std::string out;
    out.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        const zefra::Mask keep = mask ? mask->GetMask(address + i) : zefra::MASK_BYTE;
        // Each half is masked by itself: 0x4A with only MASK_HIGH kept gives "4?".
        out += (keep & zefra::MASK_HIGH) ? kHexDigits[b >> 4] : '?';
        out += (keep & zefra::MASK_LOW) ? kHexDigits[b & 0x0F] : '?';
    }
    return out;
}

std::string HexPattern(std::string_view tokens)
{
    return "{ " + std::string(tokens) + " }";
}

std::string TextString(const std::uint8_t* bytes, std::size_t count)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (b >= 0x20 && b < 0x7F) {
                out += static_cast<char>(b);
            } else {
                // Both digits are written even for small values, so 0x07 becomes \x07.
                out += "\\x";
                out += kHexDigits[b >> 4];
                out += kHexDigits[b & 0x0F];
            }
        }
    }
    return out + "\"";
}

std::optional<std::string> StringPattern(std::wstring_view text, String::Codec codec)
{
    std::string bytes;
    if (codec == String::UTF8) {
        if (!TryConvertToUtf8(text, bytes))
            return std::nullopt;
    } else {
        // UTF-16 text comes here too, one byte per character: "wide" makes Yara put a zero after
        // each, so U+00E9 matches E9 00.
        bytes.reserve(text.size());
        for (const wchar_t c : text) {
            // The unsigned cast also refuses a negative wchar_t.
            if (static_cast<std::uint32_t>(c) > 0xFF)
                return std::nullopt;
            bytes += static_cast<char>(c);
        }
    }
    std::string value = TextString(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (codec == String::UTF16)
        value += " wide";
    return value;
}

std::wstring CommentText(std::wstring_view name)
{
    std::wstring out;
    out.reserve(name.size());
    for (const wchar_t c : name) {
        if (IsControl(c))
            continue;
        // A slash after a star would close a block comment.
        if (c == L'/' && !out.empty() && out.back() == L'*')
            out += L' ';
        out += IsScalarValue(c) ? c : L'\uFFFD';
    }
    return out;
}

std::wstring InstructionComment(std::string_view tokens, std::wstring_view disassembly)
{
    std::wstring line(tokens.begin(), tokens.end());
    if (line.size() < kCommentTokenWidth)
        line.append(kCommentTokenWidth - line.size(), L' ');
    line += L" | ";
    line += disassembly;
    // PatternLines filters this line again, which changes nothing: the inserted space already
    // parts star and slash.
    return CommentText(line);
}

std::vector<std::string> PatternLines(std::string_view value, const std::vector<std::wstring>& comments,
                                      std::string_view indent)
{
    std::vector<std::string> lines;
    const std::string pattern = std::string(indent) + "$ = " + std::string(value);
    // A line comment ends at a line break, and CommentText has removed those, so the text stays
    // behind the slashes.
    if (comments.size() == 1) {
        lines.push_back(pattern + "    // " + zefra::ConvertToUtf8(CommentText(comments[0])));
        return lines;
    }
    if (!comments.empty()) {
        lines.push_back(std::string(indent) + "/*");
        // The space after the star keeps a comment that begins with a slash from closing the
        // block.
        for (const std::wstring& comment : comments)
            lines.push_back(std::string(indent) + " * " + zefra::ConvertToUtf8(CommentText(comment)));
        lines.push_back(std::string(indent) + "*/");
    }
    lines.push_back(pattern);
    return lines;
}

} // namespace zefra::yara
