/*
 * Checks names and links before they reach the file system or the browser. WriteUserFile tests an
 * existing target's permissions and then leaves the replacement to WriteFileAtomically.
 * OpenWebAddress passes accepted links on through a replaceable function pointer, while IsMailLink
 * just judges a link and opens nothing.
 */
#include "gui/toolkit/safeopen.h"

#include "engine/core/atomicfile.h"
#include "engine/core/text.h"

#include <wx/string.h>
#include <wx/utils.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include <unistd.h>

namespace fs = std::filesystem;

bool WriteUserFile(const wxString& path, const std::string& bytes)
{
    if (path.empty())
        return false;
    const fs::path target = zefra::wstring2path(path.ToStdWstring());
    std::error_code error;
    const fs::file_status status = fs::status(target, error);
    if (fs::exists(status)) {
        constexpr fs::perms writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
        // Renaming over a file needs rights on its directory, not on the file, so the file's own
        // permissions are tested here. With mode 0444, access still succeeds for the superuser,
        // but the second test refuses.
        if (::access(target.c_str(), W_OK) != 0 || (status.permissions() & writable) == fs::perms::none)
            return false;
    }
    try {
        zefra::WriteFileAtomically(target, bytes);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool IsWebAddress(const wxString& url)
{
    const wxString lower = url.Lower();
    return lower.StartsWith("http://") || lower.StartsWith("https://");
}

namespace {

bool LaunchBrowser(const wxString& url)
{
    return wxLaunchDefaultBrowser(url);
}

// Not null at any time: SetBrowserLauncher turns a null argument into LaunchBrowser, so
// OpenWebAddress calls it unchecked.
BrowserLauncher g_launcher = &LaunchBrowser;

} // namespace

bool OpenWebAddress(const wxString& url)
{
    if (!IsWebAddress(url))
        return false;
    wxBusyCursor busy;
    return g_launcher(url);
}

BrowserLauncher SetBrowserLauncher(BrowserLauncher launcher)
{
    return std::exchange(g_launcher, launcher ? launcher : &LaunchBrowser);
}

bool IsMailLink(const wxString& url)
{
    static const wxString scheme = "mailto:";
    if (!url.Lower().StartsWith(scheme))
        return false;
    const wxString rest = url.Mid(scheme.length());
    const wxString address = rest.BeforeFirst('?');
    const size_t at = address.find('@');
    // Wants exactly one "@" with text on both sides: "a@b" passes, while "@b", "a@" and "a@b@c"
    // fail.
    if (at == wxString::npos || at == 0 || at + 1 >= address.length() || address.find('@', at + 1) != wxString::npos)
        return false;
    for (const wxUniChar c : rest) {
        const auto code = c.GetValue();
        if (code <= 0x20 || code == 0x7F || code == '\\' || code == '<' || code == '>' || code == '"')
            return false;
    }
    // Checked in the address alone, since header fields after "?" may contain these characters.
    for (const wxUniChar c : address)
        if (c == ':' || c == '/')
            return false;
    return true;
}
