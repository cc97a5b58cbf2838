/*
 * Fills in a user data directory: first the sub-folders, then the rule file, which needs its
 * "signatures" folder to exist.
 */
#include "gui/app/userfolders.h"

#include <wx/dir.h>
#include <wx/file.h>
#include <wx/filename.h>

bool EnsureDefaultYaraFile(const wxString& dir)
{
    static const char* const folders[] = {
        "anomalies", "capa",      "constants", "filetypes", "flirt",      "intelligence", "tilmarex",
        "scripts",   "signatures", "strings",  "templates", "themes",     "transforms",   "usertypes",
    };
    for (const char* name : folders) {
        const wxFileName folder(dir, "");
        const wxString path = folder.GetPathWithSep() + name;
        if (!wxDirExists(path)) {
            // Silences the wxWidgets error log for this attempt only; the loop then goes on to the
            // next folder.
            wxLogNull quiet;
            // The full flag also creates missing parents, `dir` included.
            wxFileName::Mkdir(path, 0777, wxPATH_MKDIR_FULL);
        }
    }

    const wxFileName rules(wxFileName(dir, "").GetPathWithSep() + "signatures", "my_rules.yar");
    if (!rules.Exists()) {
        wxLogNull quiet;
        // Exclusive creation: a file that appears meanwhile is left alone.
        wxFile file;
        file.Create(rules.GetFullPath(), false, wxS_IRUSR | wxS_IWUSR | wxS_IRGRP | wxS_IWGRP | wxS_IROTH | wxS_IWOTH);
    }
    return true;
}
