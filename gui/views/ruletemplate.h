// Rule templates: the data file a new rule is written from, line by line,
// with its placeholders replaced by the new-rule dialog's answers.
#pragma once

#include <wx/string.h>

#include <utility>
#include <vector>

namespace zefra {
class AnalysisEnvironment;
}
class wxTextFile;

namespace ruletemplate {

/// Placeholders ("%NAME%") and their values.
using Placeholders = std::vector<std::pair<wxString, wxString>>;

/// One template line with its placeholders replaced in one pass from left to
/// right: a value is never searched again, so text the user typed cannot
/// become a placeholder; an unknown placeholder stays as it is.
wxString FillLine(const wxString& line, const Placeholders& values);

/// Opens the template `relative` ("signatures/new_yara_rule.tpl") as the
/// environment resolves it, the encoding detected; false when there is none
/// or it cannot be read.
bool Read(const zefra::AnalysisEnvironment* environment, const char* relative, wxTextFile& file);

} // namespace ruletemplate
