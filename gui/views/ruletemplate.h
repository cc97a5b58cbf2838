// Rule templates: the data file a new rule is written from, line by line,
// with its placeholders replaced by the new-rule dialog's answers
// (FillPlaceholders, gui/toolkit/format.h).
#pragma once

#include <wx/string.h>

namespace zefra {
class AnalysisEnvironment;
}
class wxTextFile;

namespace ruletemplate {

/// Opens the template `relative` ("signatures/new_yara_rule.tpl") as the
/// environment resolves it, the encoding detected; false when there is none
/// or it cannot be read.
bool Read(const zefra::AnalysisEnvironment* environment, const char* relative, wxTextFile& file);

} // namespace ruletemplate
