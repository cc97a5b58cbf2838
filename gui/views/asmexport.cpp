/*
 * Writes the shown disassembly to a file in the format its extension selects. ExportDisassembly
 * asks for a path and hands it to WriteDisassemblyExport, which builds an HTML page, has the
 * listing draw an SVG that is then read back and cleaned, or has it save an image. WriteUtf8 does
 * the writing for the page and for a cleaned drawing. A failure travels back as message text in
 * `error`, and the box is shown by ExportDisassembly alone.
 */
#include "gui/views/asmexport.h"

#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/markup/bmleditor.h"
#include "gui/toolkit/theme.h"

#include <wx/colour.h>
#include <wx/ffile.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include <string>

namespace {

wxString Failure(const wxString& path) { return "Cannot save current content in file " + path; }

// Whether XML 1.0 allows the character in a document.
bool XmlAllows(wchar_t c)
{
    // Below 0x20 only tab, line feed and carriage return pass. The gaps between the ranges refuse
    // surrogates and U+FFFE.
    return c == L'\t' || c == L'\n' || c == L'\r' || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (sizeof(wchar_t) > 2 && c >= 0x10000 && c <= 0x10FFFF);
}

// The drawing writes the listing's texts as they are; control characters
// from the file would leave a document that XML readers refuse. They are
// replaced by U+FFFD (the markup around them never holds one).
bool CleanSvg(const wxString& path)
{
    wxLogNull quiet;
    wxFFile file;
    wxString text;
    if (!file.Open(path, "rb") || !file.ReadAll(&text, wxConvUTF8))
        return false;
    // The same path is opened again for writing below, so the reader has to let go of it first.
    file.Close();
    std::wstring chars = text.ToStdWstring();
    bool changed = false;
    for (wchar_t& c : chars)
        if (!XmlAllows(c)) {
            c = 0xFFFD;
            changed = true;
        }
    // An unchanged drawing is not written a second time.
    return !changed || WriteUtf8(path, wxString(chars));
}

} // namespace

bool WriteUtf8(const wxString& path, const wxString& text)
{
    wxLogNull quiet;
    wxFFile file;
    if (!file.Open(path, "wb"))
        return false;
    // The length is in bytes, the unit Write reports, so a short write shows up as a difference.
    const wxScopedCharBuffer utf8 = text.utf8_str();
    const bool written = file.Write(utf8.data(), utf8.length()) == utf8.length();
    // Close stands first so that it runs after a short write too; buffered data may fail to reach
    // the disk only here.
    return file.Close() && written;
}

bool WriteDisassemblyExport(const wxString& path, BinaryMarkupEditor& gutter, BinaryMarkupEditor& listing,
                            const wxColour& background, wxString& error)
{
    error.clear();
    const wxString extension = wxFileName(path).GetExt().Lower();
    if (extension == "html") {
        const wxString page = ExportHtmlPage("Quorix disassembly view", background.GetAsString(wxC2S_HTML_SYNTAX),
                                             {{&gutter, "adr"}, {&listing, "asm"}});
        if (!WriteUtf8(path, page)) {
            error = Failure(path);
            return false;
        }
        return true;
    }
    if (extension == "svg") {
        // The order matters: CleanSvg reads the file that ExportSvg has just written.
        if (!listing.ExportSvg(path) || !CleanSvg(path)) {
            error = Failure(path);
            return false;
        }
        return true;
    }
    if (!listing.ExportBitmap(path)) {
        error = Failure(path) + " (" + listing.GetExportError() + ")";
        return false;
    }
    return true;
}

bool ExportDisassembly(wxWindow* parent, BinaryMarkupEditor& gutter, BinaryMarkupEditor& listing, DisasmApp* hub,
                       const wxString& defaultFolder)
{
    ConfigStore* cache = hub ? hub->GetCache() : nullptr;
    const wxString folder = cache ? cache->Read("LastCwd", defaultFolder) : defaultFolder;
    wxFileDialog dialog(parent, "Save disassembly as", folder, "disassembly_view.html",
                        "HTML document (*.html)|*.html|Vector image (*.svg)|*.svg|"
                        "Pixel image (*.png;*.bmp;*.jpg)|*.png;*.bmp;*.jpg",
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK)
        return true;
    const wxColour background = hub ? hub->GetTheme().GetNormalBackground() : listing.GetBackgroundColour();
    wxString error;
    if (!WriteDisassemblyExport(dialog.GetPath(), gutter, listing, background, error))
        wxMessageBox(error, "Error", wxOK | wxICON_ERROR, parent);
    return true;
}
