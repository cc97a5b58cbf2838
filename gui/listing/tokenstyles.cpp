/*
 * Maps token kinds to config keys, and style values to their shown names and stored numbers. A
 * kind's table name ends its key, so renaming an entry leaves the setting stored under the old key
 * unread. ReadTokenStyle takes such a key with the table's default and returns that default when
 * the store has no entry.
 */
#include "gui/listing/tokenstyles.h"

#include <wx/confbase.h>

const TokenKind AsmTokenKinds[AsmTokenKindCount] = {
    {"Prefix", 1},  {"Mnemonic", -1}, {"Separator", -2}, {"Operator", -1},
    {"Comment", -2}, {"Symbol", 6},   {"Register", 0},   {"Label", 7},
    {"Number", 1},  {"Address", 5},   {"Address (pure virtual)", 5},
    {"String", 3},  {"Bracket", 4},   {"Cast", 2},       {"Field", 5},
    {"Error", -2},
};

const TokenKind CTokenKinds[CTokenKindCount] = {
    {"Keyword", -1}, {"Separator", -2}, {"Operator", -1}, {"Comment", -2},
    {"Symbol", 0},   {"Variable", -1},  {"Address", 5},   {"Address (pure virtual)", 5},
    {"Label", 7},    {"Number", 1},     {"Bracket", -1},  {"String", 3},
    {"Type", 2},     {"Error", -2},
};

wxString AsmTokenKey(const TokenKind& kind)
{
    return wxString::Format("GUI/ASM/%s", kind.name);
}

wxString CTokenKey(const TokenKind& kind)
{
    return wxString::Format("GUI/C/%s", kind.name);
}

wxArrayString TokenStyleNames()
{
    wxArrayString names;
    names.Add("Dimmed");
    names.Add("Normal");
    for (int n = 0; n < 8; ++n)
        names.Add(wxString::Format("Theme (border) color %d", n));
    return names;
}

wxString TokenStyleName(int value)
{
    if (value < -1)
        return "Dimmed";
    if (value == -1)
        return "Normal";
    return wxString::Format("Theme (border) color %d", value);
}

int ReadTokenStyle(wxConfigBase& store, const wxString& key, int def)
{
    // The number is not clamped: a stored 9 comes back as 9.
    return int(store.ReadLong(key, def));
}
