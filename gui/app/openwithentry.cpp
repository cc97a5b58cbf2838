#include "gui/app/openwithentry.h"

#include "engine/core/environment.h"

#include <wx/artprov.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>
#include <wx/stdpaths.h>
#include <wx/ffile.h>

#include <stdexcept>

namespace {

wxString EntryFileName(const wxString& appName)
{
    wxString base = appName.Lower();
    base.Replace(" ", "-");
    return base + "-open-with.desktop";
}

wxString UserDataHome()
{
    wxString home;
    // Only an absolute XDG_DATA_HOME counts; a relative one is to be ignored.
    if (wxGetEnv("XDG_DATA_HOME", &home) && wxFileName(home).IsAbsolute())
        return home;
    return wxFileName::GetHomeDir() + "/.local/share";
}

bool HasControlCharacter(const wxString& text)
{
    for (const wxUniChar c : text)
        if (c.GetValue() < 0x20 || c.GetValue() == 0x7f)
            return true;
    return false;
}

// The application icon as a PNG beside the user's other icons; empty when
// the icon archive has none.
wxString SaveIcon(const wxString& appName)
{
    const wxBitmap icon = wxArtProvider::GetBitmapBundle("wxART_FILE", "wxART_FRAME_ICON_C").GetBitmap(wxSize(48, 48));
    if (!icon.IsOk())
        return wxString();
    const wxString dir = UserDataHome() + "/icons/hicolor/48x48/apps";
    wxLogNull quiet;
    if (!wxFileName::Mkdir(dir, 0755, wxPATH_MKDIR_FULL))
        throw std::runtime_error("cannot set default value");
    const wxString path = dir + "/" + appName.Lower() + ".png";
    if (!icon.ConvertToImage().SaveFile(path, wxBITMAP_TYPE_PNG))
        throw std::runtime_error("cannot set default value");
    return path;
}

} // namespace

wxString GetUserApplicationsDir()
{
    return UserDataHome() + "/applications";
}

wxString GetOpenWithEntryPath(const wxString& appName)
{
    return GetUserApplicationsDir() + "/" + EntryFileName(appName);
}

wxString QuoteExecArgument(const wxString& argument)
{
    if (HasControlCharacter(argument))
        throw std::runtime_error("cannot set default value");
    // Inside a quoted argument, '"', '`', '$' and '\' take a backslash.
    wxString quoted = "\"";
    for (const wxUniChar c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // The Exec line is also a string value, whose own escape is a backslash,
    // and a literal '%' is written twice so that it is not a field code.
    wxString value;
    for (const wxUniChar c : quoted) {
        if (c == '\\')
            value += "\\\\";
        else if (c == '%')
            value += "%%";
        else
            value += c;
    }
    return value;
}

void WriteOpenWithEntry(const wxString& appName, const wxString& executable, const wxString& iconPath)
{
    const wxString dir = GetUserApplicationsDir();
    {
        wxLogNull quiet;
        if (!wxFileName::DirExists(dir) && !wxFileName::Mkdir(dir, 0755, wxPATH_MKDIR_FULL))
            throw std::runtime_error("cannot create key");
    }
    const wxString exec = QuoteExecArgument(executable) + " %f";
    if (HasControlCharacter(appName) || HasControlCharacter(iconPath))
        throw std::runtime_error("cannot set default value");

    wxString text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Version=1.0\n"
         << "Name=" << wxString::Format("Open with %s", appName) << "\n"
         << "Exec=" << exec << "\n";
    if (!iconPath.empty())
        text << "Icon=" << iconPath << "\n";
    // Offered for every file, never listed among the installed programs.
    text << "MimeType=application/octet-stream;text/plain;\n"
         << "NoDisplay=true\n"
         << "Terminal=false\n";

    // A temporary file renamed over the entry: a failed write never leaves
    // half an entry behind.
    const wxString path = GetOpenWithEntryPath(appName);
    wxLogNull quiet;
    wxTempFFile file;
    if (!file.Open(path))
        throw std::runtime_error("cannot create key");
    if (!file.Write(text, wxConvUTF8) || !file.Commit())
        throw std::runtime_error("cannot set default value");
}

bool RemoveOpenWithEntry(const wxString& appName)
{
    const wxString path = GetOpenWithEntryPath(appName);
    if (!wxFileName::FileExists(path))
        return true;
    wxLogNull quiet;
    return wxRemoveFile(path);
}

void RegisterExplorerMenu(wxWindow* parent)
{
    try {
        wxFileName exe(wxStandardPaths::Get().GetExecutablePath());
        exe.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
        const wxString appName = wxString::FromUTF8(zefra::AnalysisEnvironment::GetApplicationName(false));
        WriteOpenWithEntry(appName, exe.GetFullPath(), SaveIcon(appName));
        wxMessageBox("Entry created successfully", "Success", wxOK | wxCENTRE, parent);
    } catch (const std::exception& e) {
        wxMessageBox("Error while creating entry: " + wxString::FromUTF8(e.what()), "Error", wxOK | wxCENTRE, parent);
    }
}
