// The texts that the Yara pattern commands put into a rule: pattern values
// built from the file's bytes, instructions and strings, and the comment
// lines that name where they came from. All of it comes from a hostile file,
// so every text here is either escaped or stripped until it can add nothing
// to the rule but the one pattern it stands for.
#pragma once

#include "engine/data/components.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zefra {

class SelectedRange;

namespace yara {

/// A pattern value ready for a rule, the comment lines that go with it and
/// the number of file bytes it stands for.
struct Pattern {
    std::string value;
    std::vector<std::wstring> comments;
    std::uint64_t bytes = 0;
};

/// The hexadecimal tokens of `count` bytes that lie at `address` onwards,
/// without separator: "%02X" for a kept byte, the high digit then "?" for a
/// byte whose high half alone is kept, "?" then the low digit for the low
/// half, "??" for a byte kept not at all. `mask` (the selection, with its
/// mask table) decides for the bytes inside its mask's bounds; null keeps
/// every byte.
std::string HexTokens(const std::uint8_t* bytes, std::size_t count, std::uint64_t address,
                      const SelectedRange* mask);

/// "{ " + tokens + " }".
std::string HexPattern(std::string_view tokens);

/// A complete Yara text string, quotes included: printable ASCII as it is,
/// `\"`, `\\`, `\n`, `\r`, `\t`, and `\xNN` for every other byte.
std::string TextString(const std::uint8_t* bytes, std::size_t count);

/// The text pattern of a string of the file: its text as the bytes the file
/// holds (UTF-8 strings in UTF-8, the others one byte per character) and
/// escaped, followed by " wide" for a UTF-16 string. None when a character
/// cannot be written as one byte (above 255) in a string that needs that.
/// `codec` is the string's encoding.
std::optional<std::string> StringPattern(std::wstring_view text, String::Codec codec);

/// A name from the file made fit for a comment line: control characters
/// (line breaks among them) are dropped and every "*/" is broken up, so the
/// text can neither end the comment nor start a line of rule text.
std::wstring CommentText(std::wstring_view name);

/// The comment line of one instruction: its tokens padded with spaces to 24
/// characters (longer tokens kept whole), " | ", its disassembly (made fit
/// for a comment).
std::wstring InstructionComment(std::string_view tokens, std::wstring_view disassembly);

/// The lines that add an anonymous pattern to a rule's "strings:" section,
/// each starting with `indent`: "$ = " and the value; one comment follows it
/// as "// text" on its line; several come before it as a block comment.
/// The comments are made fit with CommentText. UTF-8 text.
std::vector<std::string> PatternLines(std::string_view value, const std::vector<std::wstring>& comments,
                                      std::string_view indent);

} // namespace yara

} // namespace zefra
