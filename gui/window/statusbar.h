// The main window's status bar: the status line, the selection of the file in
// front, the forced file type and architecture, the progress of a running
// analysis with the duration of the last one, and an icon summing up the
// engine's log.
#pragma once

#include "gui/app/events.h"

#include <wx/statusbr.h>
#include <wx/string.h>

class DisasmApp;
class MyChoice;
class ProjectPanel;
class wxActivityIndicator;
class wxGauge;
class wxPanel;
class wxStaticBitmap;
class wxStaticText;

namespace zefra {
class Analysis;
}

class DisasmStatus : public wxStatusBar
{
public:
    /// Window ids of the two choosers.
    enum { ID_ARCHITECTURE = 2, ID_FILETYPE = 3 };
    /// Field indexes.
    enum { FIELD_STATUS = 0, FIELD_SELECTION = 1, FIELD_FILETYPE = 2, FIELD_GAP = 3, FIELD_ARCHITECTURE = 4,
           FIELD_PROGRESS = 5, FIELD_RESULT = 6, FIELD_COUNT = 7 };

    /// Created once by the main window; binds its handlers on the hub (`app`).
    DisasmStatus(wxWindow* parent, DisasmApp* app);
    ~DisasmStatus() override;

    /// Shows the selection (or the cursor) of the current workspace.
    void UpdateSelection();

    /// The status-line message of a finished run of `totalMs` milliseconds:
    /// empty (nothing to say) for 10 ms or less or without errors and warnings.
    static wxString FormatFinishedMessage(int totalMs, size_t errors, size_t warnings);
    /// The status-line message of a run in which `failed` components of the
    /// file `fileName` could not be computed for want of memory.
    static wxString FormatOutOfMemoryMessage(const wxString& fileName, size_t failed);

    // Read by the main window and the tests.
    wxGauge* GetGauge() const { return m_gauge; }
    wxStaticBitmap* GetResultIcon() const { return m_resultIcon; }
    /// Art id the result icon shows ("wxART_OK", "wxART_WARNING", "wxART_ERROR").
    const wxString& GetResultArtId() const { return m_resultArtId; }
    wxActivityIndicator* GetActivityIndicator() const { return m_activity; }
    wxStaticText* GetDurationLabel() const { return m_duration; }
    wxStaticText* GetSelectionText() const { return m_selectionText; }
    MyChoice* GetFileTypeChooser() const { return m_fileTypeChooser; }
    MyChoice* GetArchitectureChooser() const { return m_architectureChooser; }

private:
    void OnStatusIconClick(wxMouseEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnAnalysisStarted(AnalysisEvent& event);
    void OnAnalysisProgress(AnalysisEvent& event);
    void OnAnalysisFinished(AnalysisEvent& event);
    void OnProjectSwitched(AnalysisEvent& event);
    void OnProjectClosed(AnalysisEvent& event);
    void UpdateChoosers(AnnotationEvent& event);
    void OnLocationChanged(NavigationEvent& event);
    void OnForceArchitecture(wxCommandEvent& event);
    void OnForceFileType(wxCommandEvent& event);

    // Shared end of the two forcing handlers: drop every result, re-run,
    // give the workspace the focus back.
    void Rerun(ProjectPanel* panel);
    void ShowFinished(AnalysisEvent& event, bool fromSwitch);
    // The file type and architecture choosers as they are before any file
    // type is known.
    void ClearChoosers();
    // The bar as it is without an open file: nothing left of the last one.
    void ShowNoFile();

    wxGauge* m_gauge = nullptr;
    wxStaticBitmap* m_resultIcon = nullptr;
    wxActivityIndicator* m_activity = nullptr;
    wxStaticText* m_duration = nullptr;
    wxPanel* m_selectionPanel = nullptr;
    wxPanel* m_progressPanel = nullptr;
    wxPanel* m_resultPanel = nullptr;
    wxStaticText* m_selectionText = nullptr;
    MyChoice* m_fileTypeChooser = nullptr;
    MyChoice* m_architectureChooser = nullptr;
    DisasmApp* m_hub;
    wxString m_resultArtId;

    wxDECLARE_EVENT_TABLE();
};
