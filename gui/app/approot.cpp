/*
 * Picks the program's root folder and a folder for settings. QUORIX_ROOT, if set and not empty,
 * wins over the parent of the executable's folder; settings stay in the root when it is writable,
 * else go under the user's configuration folder.
 */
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
    // Collapses the "..": /opt/q/bin/.. becomes /opt/q.
    root.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE | wxPATH_NORM_TILDE);
    return root.GetPath(wxPATH_GET_VOLUME | wxPATH_GET_SEPARATOR);
}

wxString FindSettingsFolder(const wxString& root)
{
    if (wxFileName::IsDirWritable(root))
        return root;
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG base
    // directory rules say.
    wxString base;
    if (!wxGetEnv("XDG_CONFIG_HOME", &base) || !wxIsAbsolutePath(base))
        base = wxGetHomeDir() + "/.config";
    wxFileName folder = wxFileName::DirName(base);
    folder.AppendDir("quorix");
    folder.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE);
    // Full mode also creates missing parents, such as ~/.config itself.
    if (!folder.DirExists())
        folder.Mkdir(wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
    return folder.GetPath(wxPATH_GET_VOLUME | wxPATH_GET_SEPARATOR);
}
