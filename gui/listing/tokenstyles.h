// Token colour styles of the disassembly and the decompiled source: one
// integer setting per token kind, "GUI/ASM/<kind>" and "GUI/C/<kind>".
//
// A style value is -2 (or any value below -1) for the theme's dimmed text,
// -1 for its normal text, 0..7 for the border colour of that palette entry.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

#include <cstddef>

class wxConfigBase;

struct TokenKind
{
    const char* name; // the last part of the key, spaces and parentheses included
    int def;
};

// The 16 kinds of the disassembly and the 14 of the decompiled source, in
// the order the token printers number them.
inline constexpr std::size_t AsmTokenKindCount = 16;
inline constexpr std::size_t CTokenKindCount = 14;
extern const TokenKind AsmTokenKinds[AsmTokenKindCount];
extern const TokenKind CTokenKinds[CTokenKindCount];

// "GUI/ASM/%s" and "GUI/C/%s" with the kind.
wxString AsmTokenKey(const TokenKind& kind);
wxString CTokenKey(const TokenKind& kind);

// "Dimmed", "Normal", then "Theme (border) color 0" to "... 7": the name of
// value v is item v + 2.
wxArrayString TokenStyleNames();
// The name shown for a stored value: values below -1 read as "Dimmed"; a
// value above 7 has no name and shows as "Theme (border) color %d" with it.
wxString TokenStyleName(int value);

// Reads the style of one kind from the store, with the kind's default.
int ReadTokenStyle(wxConfigBase& store, const wxString& key, int def);
