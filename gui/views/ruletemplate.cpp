/*
 * Finds a rule template through the environment's data path lookup and opens it in the caller's
 * wxTextFile, answering false when that fails.
 */
#include "gui/views/ruletemplate.h"

#include "engine/core/environment.h"
#include "engine/core/text.h"

#include <wx/convauto.h>
#include <wx/log.h>
#include <wx/textfile.h>

#include <filesystem>
#include <system_error>

namespace ruletemplate {

bool Read(const zefra::AnalysisEnvironment* environment, const char* relative, wxTextFile& file)
{
    if (!environment)
        return false;
    const std::filesystem::path path = environment->ResolveDataPath(relative);
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_regular_file(path, ec))
        return false;
    // Holds back wxWidgets' own error message, so false is the only report.
    wxLogNull quiet;
    return file.Open(wxString(zefra::path2wstring(path)), wxConvAuto());
}

} // namespace ruletemplate
