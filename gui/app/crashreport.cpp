#include "gui/app/crashreport.h"

#include <wx/datetime.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>

#include <cstdio>

wxString GenerateCrashReport(const wxString& root, wxDebugReport::Context context, bool interactive)
{
    wxDebugReportCompress report;
    if (!report.IsOk())
        return {};
    report.AddAll(context);

    const wxFileName metadata(root, "metadata.txt");
    if (metadata.FileExists())
        report.AddFile(metadata.GetFullPath(), "Build information");

    if (interactive && !wxDebugReportPreviewStd().Show(report))
        return {};
    if (!report.Process())
        return {};

    const wxString target =
        wxFileName(root, wxString::Format("%s.crash.zip", wxDateTime::Now().Format("%Y-%m-%d_%H-%M-%S")))
            .GetFullPath();
    wxString path = report.GetCompressedFileName();
    if (path != target && wxCopyFile(path, target, true)) {
        wxRemoveFile(path);
        path = target;
    }

    const wxString message = wxString::Format(
        "Report generated in \"%s\".\nPlease attach this file when you report the problem to the Quorix team.",
        path);
    if (interactive)
        wxMessageBox(message, "Message", wxOK);
    else
        std::fprintf(stderr, "%s\n", static_cast<const char*>(message.utf8_str()));

    // The uncompressed files stay where they were made, for the curious.
    report.Reset();
    return path;
}
