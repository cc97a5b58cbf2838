// The text of a new capability rule: the template's placeholders filled with
// the answers of the new-rule dialog, each value written as YAML so that
// whatever the user typed reads back as typed, and the condition that holds
// everywhere, which the user replaces. No windows; GUI thread or any other.
#pragma once

#include <wx/datetime.h>
#include <wx/string.h>

#include <vector>

/// `value` as one YAML scalar on one line, as yaml-cpp's emitter writes it:
/// plain where a reader takes it back unchanged, else double-quoted with
/// escapes (line breaks among them). UTF-8 in and out.
wxString YamlScalar(const wxString& value);

/// A YAML list in a template line's place: "[]" for none; else
/// "- " + YamlScalar(entry) per entry, joined by a line break and six
/// spaces (the first entry takes the placeholder's column).
wxString FormatYamlList(const std::vector<wxString>& entries);

/// The condition that always holds at `scope` ("file", "function",
/// "basic block", "instruction"): a feature of that scope or its negation,
/// after a comment line telling the user to replace it. The file scope names
/// the file type's operating system: "linux" for a name holding "elf",
/// "macos" for one holding "macho" (any case), "windows" otherwise, an empty
/// name (no file type) included. Its first line takes the placeholder's
/// column; the others sit at 6, 8 and 12 blanks, under a "features:" list
/// item at 4.
wxString BuildDefaultCondition(const wxString& fileTypeName, const wxString& scope);

/// The answers that fill a new rule's template.
struct CapaTemplateValues {
    wxString name, author, nameSpace, description, scope;
    std::vector<wxString> attack, mbc;
    wxString sha256, condition;
    wxDateTime date;
};

/// One template line with its placeholders ("%RULE_NAME%", "%DATE%", ...)
/// replaced in one pass from left to right: a value is never searched again
/// and text that is no placeholder stays. Name, author, namespace and
/// description go in as YamlScalar, the ATT&CK and MBC lists as
/// FormatYamlList, the rest as they are (dates local; today when `date`
/// is not set).
wxString FillCapaTemplateLine(const wxString& line, const CapaTemplateValues& values);
