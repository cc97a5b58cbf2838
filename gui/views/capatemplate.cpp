/*
 * Fills template lines with a new rule's answers, replacing placeholders by their text. Free text
 * and list entries pass through a YAML emitter, so that characters with a meaning in YAML do not
 * change the rule's structure; scope, dates, hash and condition go in raw. The default condition
 * depends on the scope, so the caller builds it first and then hands it over as one of the values.
 */
#include "gui/views/capatemplate.h"

#include "gui/toolkit/format.h"

#include <yaml-cpp/yaml.h>

wxString YamlScalar(const wxString& value)
{
    YAML::Emitter out;
    out << value.utf8_string();
    return wxString::FromUTF8(out.c_str(), out.size());
}

wxString FormatYamlList(const std::vector<wxString>& entries)
{
    if (entries.empty())
        return "[]";
    wxString text;
    // The still empty text marks the first entry: "A" and "B" give "- A", a line break, six blanks
    // and "- B".
    for (const wxString& entry : entries)
        text += (text.empty() ? "- " : "\n      - ") + YamlScalar(entry);
    return text;
}

namespace {

wxString BuildDummyCondition(const wxString& feature, const wxString& value)
{
    // "X or not X" holds whatever X is, so the feature need not occur in the scanned file.
    return wxString::Format("# dummy condition to make the rule always match. replace it\n"
                            "      or:\n        - %s: %s\n        - not:\n            - %s: %s",
                            feature, value, feature, value);
}

wxString OperatingSystem(const wxString& fileTypeName)
{
    const wxString name = fileTypeName.Lower();
    if (name.Contains("elf"))
        return "linux";
    if (name.Contains("macho"))
        return "macos";
    return "windows";
}

} // namespace

wxString BuildDefaultCondition(const wxString& fileTypeName, const wxString& scope)
{
    if (scope == "file")
        return BuildDummyCondition("os", OperatingSystem(fileTypeName));
    if (scope == "instruction")
        return BuildDummyCondition("mnemonic", "mov");
    return BuildDummyCondition("characteristic", "nzxor");
}

wxString FillCapaTemplateLine(const wxString& line, const CapaTemplateValues& values)
{
    // Read once per call, so that the date placeholders of one line agree.
    const wxDateTime date = values.date.IsValid() ? values.date : wxDateTime::Now();
    return FillPlaceholders(line, {
        {"%RULE_NAME%", YamlScalar(values.name)},
        {"%RULE_AUTHOR%", YamlScalar(values.author)},
        {"%RULE_CATEGORY%", YamlScalar(values.nameSpace)},
        {"%RULE_DESCRIPTION%", YamlScalar(values.description)},
        {"%RULE_SCOPE%", values.scope},
        {"%RULE_ATT&CK_LIST%", FormatYamlList(values.attack)},
        {"%RULE_MBC_LIST%", FormatYamlList(values.mbc)},
        {"%DATE%", date.Format("%Y-%m-%d")},
        {"%DATE_YEAR%", date.Format("%Y")},
        {"%DATE_MONTH%", date.Format("%m")},
        {"%DATE_DAY%", date.Format("%d")},
        {"%SHA256%", values.sha256},
        {"%SHA256_UPPER%", values.sha256.Upper()},
        {"%RULE_CONDITION%", values.condition},
    });
}
