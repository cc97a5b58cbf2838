#include "gui/app/approot.h"

#include <wx/filename.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

wxString FindApplicationRoot()
{
    wxString overridden;
    wxFileName root;
    if (wxGetEnv("QUORIX_ROOT", &overridden) && !overridden.empty()) {
        root.AssignDir(overridden);
    } else {
        const wxFileName exe(wxStandardPaths::Get().GetExecutablePath());
        root.AssignDir(exe.GetPath(wxPATH_GET_VOLUME));
        root.AppendDir("..");
    }
    root.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE | wxPATH_NORM_TILDE);
    return root.GetPath(wxPATH_GET_VOLUME | wxPATH_GET_SEPARATOR);
}
