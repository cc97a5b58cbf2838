/*
 * Shows the state of the workspace in front: its selection or cursor address, file type and
 * processor, the progress or duration of a run, and an icon for its result. Application events
 * drive the bar; a run passes from started through progress to finished, and a switch of workspace
 * repeats the finished display without its message. The handlers look up the workspace by analysis
 * id first and drop events that no longer concern an open one. The two choosers work the other way
 * round: they store or remove a forcing option, invalidate the analysis and run it again, and the
 * events of that run update the bar.
 */
#include "gui/window/statusbar.h"

#include "gui/app/disasmapp.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/choice.h"
#include "gui/views/view.h"
#include "gui/window/disasmwin.h"
#include "gui/workspace/projectpanel.h"

#include "engine/zefra.h"

#include <wx/activityindicator.h>
#include <wx/gauge.h>
#include <wx/log.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <algorithm>
#include <variant>

namespace {

// Marks an end of a physical interval that has no place in the file; the size on disk is then
// shown as 0.
constexpr std::uint64_t kNone = ~std::uint64_t(0);

} // namespace

// The choosers are children of the bar, so their choice events travel up to this table. The
// application's events do not pass through it and are bound in the constructor.
wxBEGIN_EVENT_TABLE(DisasmStatus, wxStatusBar)
    EVT_CHOICE(DisasmStatus::ID_ARCHITECTURE, DisasmStatus::OnForceArchitecture)
    EVT_CHOICE(DisasmStatus::ID_FILETYPE, DisasmStatus::OnForceFileType)
wxEND_EVENT_TABLE()

DisasmStatus::DisasmStatus(wxWindow* parent, DisasmApp* app)
    : wxStatusBar(parent, wxID_ANY, wxSTB_SIZEGRIP | wxSTB_SHOW_TIPS | wxSTB_ELLIPSIZE_END | wxFULL_REPAINT_ON_RESIZE)
    , m_hub(app)
{
    SetFont(app->GetInterfaceFont());
    const int iconSize = app->GetIconSize(16);

    // Negative widths are shares of what the fixed fields leave: with 300 pixels left over, the
    // first two fields get 200 and 100. The entries must follow the order of the field constants.
    const int widths[FIELD_COUNT] = {-2, -1, FromDIP(220), FromDIP(5), FromDIP(120), FromDIP(100), iconSize + 5};
    SetFieldsCount(FIELD_COUNT, widths);

    m_selectionPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    m_progressPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    m_resultPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);

    m_gauge = new wxGauge(m_progressPanel, wxID_ANY, 255, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL);
    m_resultArtId = "wxART_OK";
    m_resultIcon = new wxStaticBitmap(m_resultPanel, wxID_ANY, wxArtProvider::GetBitmap(m_resultArtId, "wxART_TOOLBAR_C", wxSize(iconSize, iconSize)));
    m_activity = new wxActivityIndicator(m_resultPanel, wxID_ANY);
    m_duration = new wxStaticText(m_progressPanel, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                  wxALIGN_CENTRE_HORIZONTAL | wxST_NO_AUTORESIZE);

    // Set before the text below is created, because a child window takes over its parent's font at
    // creation.
    m_selectionPanel->SetFont(m_selectionPanel->GetFont().Bold());
    m_selectionText = new wxStaticText(m_selectionPanel, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                       wxST_NO_AUTORESIZE);
    auto* selection = new wxBoxSizer(wxHORIZONTAL);
    selection->Add(new wxStaticBitmap(m_selectionPanel, wxID_ANY,
                                      wxArtProvider::GetBitmap("wxART_SELECT", "wxART_TOOLBAR_C", wxSize(iconSize, iconSize))),
                   0, wxEXPAND | wxLEFT, FromDIP(5));
    selection->Add(m_selectionText, 1, wxALIGN_CENTER_VERTICAL | wxLEFT, FromDIP(10));
    m_selectionPanel->SetSizer(selection);

    auto* progress = new wxBoxSizer(wxHORIZONTAL);
    // The gauge and the duration share one field, and the code shows one at a time; the hidden one
    // takes no room in the sizer. The result icon and the activity indicator share theirs in the
    // same way.
    progress->Add(m_gauge, 1, wxEXPAND | wxALL, FromDIP(1));
    progress->Add(m_duration, 1, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, FromDIP(1));
    m_progressPanel->SetSizer(progress);
    m_gauge->Hide();

    auto* result = new wxBoxSizer(wxHORIZONTAL);
    result->AddStretchSpacer();
    result->Add(m_resultIcon, 0, wxALIGN_CENTER_VERTICAL);
    result->Add(m_activity, 0, wxALIGN_CENTER_VERTICAL);
    result->AddStretchSpacer();
    m_resultPanel->SetSizer(result);
    m_activity->Hide();

    // The list stays empty here; UpdateChoosers fills it when a file type is first known.
    m_fileTypeChooser = new MyChoice(this, ID_FILETYPE);
    wxArrayString architectures;
    // The order counts: the position is the number stored as "architecture_force", and the
    // detected architecture selects an entry by the same number. So 0 is automatic, 1 is x86 and 2
    // is amd64.
    architectures.Add("auto CPU");
    architectures.Add("x86");
    architectures.Add("amd64");
    m_architectureChooser = new MyChoice(this, ID_ARCHITECTURE, wxDefaultPosition, wxDefaultSize, architectures);
    m_architectureChooser->SetSelection(0);

    SetMinSize(FromDIP(wxSize(16, 16)));
    // The bar must be tall enough for a chooser, since OnSize forces the choosers into the height
    // of their fields.
    SetMinHeight(std::max(m_architectureChooser->GetBestSize().y, FromDIP(16)));

    m_resultIcon->Bind(wxEVT_LEFT_DOWN, &DisasmStatus::OnStatusIconClick, this);
    Bind(wxEVT_SIZE, &DisasmStatus::OnSize, this);
    m_hub->Bind(EVT_ANALYSIS_STARTED, &DisasmStatus::OnAnalysisStarted, this);
    m_hub->Bind(EVT_ANALYSIS_PROGRESS, &DisasmStatus::OnAnalysisProgress, this);
    m_hub->Bind(EVT_ANALYSIS_FINISHED, &DisasmStatus::OnAnalysisFinished, this);
    m_hub->Bind(EVT_PROJECT_SWITCHED, &DisasmStatus::OnProjectSwitched, this);
    m_hub->Bind(EVT_PROJECT_CLOSED, &DisasmStatus::OnProjectClosed, this);
    m_hub->Bind(EVT_ANNOTATION_FINISHED, &DisasmStatus::UpdateChoosers, this);
    m_hub->Bind(EVT_LOCATION_CHANGED, &DisasmStatus::OnLocationChanged, this);
}

DisasmStatus::~DisasmStatus()
{
    // Each binding made on the application has its counterpart here and must keep it. The two made
    // on the icon and on the bar itself end with those windows.
    m_hub->Unbind(EVT_ANALYSIS_STARTED, &DisasmStatus::OnAnalysisStarted, this);
    m_hub->Unbind(EVT_ANALYSIS_PROGRESS, &DisasmStatus::OnAnalysisProgress, this);
    m_hub->Unbind(EVT_ANALYSIS_FINISHED, &DisasmStatus::OnAnalysisFinished, this);
    m_hub->Unbind(EVT_PROJECT_SWITCHED, &DisasmStatus::OnProjectSwitched, this);
    m_hub->Unbind(EVT_PROJECT_CLOSED, &DisasmStatus::OnProjectClosed, this);
    m_hub->Unbind(EVT_ANNOTATION_FINISHED, &DisasmStatus::UpdateChoosers, this);
    m_hub->Unbind(EVT_LOCATION_CHANGED, &DisasmStatus::OnLocationChanged, this);
}

void DisasmStatus::UpdateSelection()
{
    ProjectPanel* panel = GetCurrentProject(m_hub);
    // The old text stays in this case; ShowNoFile is what empties it.
    if (!panel || !panel->GetAnalysis())
        return;
    zefra::Analysis& analysis = *panel->GetAnalysis();

    wxString text;
    std::shared_ptr<zefra::Selected> selected;
    if (analysis.HasAnnotation(zefra::Selected::tag))
        selected = analysis.GetAnnotation<zefra::Selected>();
    // A missing or null selection annotation becomes an empty range, which leads to the cursor
    // address below.
    const zefra::SelectedRange range = selected ? selected->GetLastSelection() : zefra::SelectedRange();
    if (!range.IsEmpty()) {
        const std::uint64_t start = range.GetStart();
        const std::uint64_t length = range.GetSize();
        // The end passed in is exclusive. A selection of 0x10 bytes that maps to 0x400 up to 0x410
        // in the file gives 0x10; if either end is unmapped or the ends are reversed, the result
        // is 0.
        const auto [first, last] = analysis.GetMapping()->ConvertToPhysicalInterval(start, start + length);
        const std::uint64_t onDisk = (first == kNone || last == kNone || last < first) ? 0 : last - first;
        // A single byte shows one address. A longer range shows its last byte, not its end: start
        // 0x1000 with length 4 names 0x1000 and 0x1003.
        if (length == 1)
            text = wxString::Format("%s (%zd/0x%zx on-disk)", wxString(analysis.ppa(start, true, false)),
                                    size_t(onDisk), size_t(onDisk));
        else
            text = wxString::Format("[%s-%s] (%zd/0x%zx on-disk)", wxString(analysis.ppa(start, false, false)),
                                    wxString(analysis.ppa(start + length - 1, false, false)), size_t(onDisk),
                                    size_t(onDisk));
    } else {
        text = wxString::Format("%s", wxString(analysis.ppa(panel->GetCursorAddress(), true, false)));
    }
    m_selectionText->SetLabel(text);
}

void DisasmStatus::OnAnalysisStarted(AnalysisEvent& event)
{
    event.Skip();
    // A run of a file closed meanwhile (its analysis still ending on the
    // janitor) shows nothing.
    if (!FindProject(m_hub, std::uint16_t(event.GetId())))
        return;
    // The gauge takes the place of the duration and the activity indicator that of the icon, until
    // ShowFinished or ShowNoFile swaps them back.
    m_gauge->SetRange(255);
    m_gauge->SetValue(0);
    m_gauge->Show();
    m_duration->Hide();
    // Showing and hiding windows does not move their neighbours; the sizer has to be run again
    // each time.
    m_progressPanel->Layout();
    m_resultIcon->Hide();
    m_activity->Show();
    m_activity->Start();
    m_resultPanel->Layout();
}

void DisasmStatus::OnAnalysisProgress(AnalysisEvent& event)
{
    event.Skip();
    if (!FindProject(m_hub, std::uint16_t(event.GetId())))
        return;
    // The range was set to 255 at the start of the run, so the event's progress has to lie between
    // 0 and 255.
    m_gauge->SetValue(event.GetProgress());
}

void DisasmStatus::OnAnalysisFinished(AnalysisEvent& event)
{
    event.Skip();
    ShowFinished(event, false);
}

void DisasmStatus::ShowFinished(AnalysisEvent& event, bool fromSwitch)
{
    ProjectPanel* eventPanel = FindProject(m_hub, std::uint16_t(event.GetId()));
    // Without an open workspace the whole display is left as it is. For a file closed during its
    // run, ShowNoFile has to do the resetting.
    if (!eventPanel || !eventPanel->GetAnalysis())
        return;
    // A shared pointer of its own keeps the analysis alive to the end of this method, where its
    // file name is still needed.
    const std::shared_ptr<zefra::Analysis> analysis = eventPanel->GetAnalysis();
    const std::vector<zefra::AnalysisError> log = analysis->GetLog();

    size_t errors = 0;
    size_t warnings = 0;
    size_t outOfMemory = 0;
    wxString logText;
    for (const zefra::AnalysisError& entry : log) {
        // Entries that only inform (a scan's summary) are listed, not counted.
        warnings += entry.IsWarning();
        errors += entry.IsError();
        outOfMemory += entry.IsOutOfMemory();
        logText += wxString::FromUTF8(entry.message) + "\n";
    }

    Freeze();
    const int iconSize = m_hub->GetIconSize(16);
    // The error icon depends on the event's value alone. Errors that are only in the log give the
    // warning icon, just as warnings do.
    if (event.GetValue() == 1)
        m_resultArtId = "wxART_ERROR";
    else if (errors || warnings)
        m_resultArtId = "wxART_WARNING";
    else
        m_resultArtId = "wxART_OK";
    m_resultIcon->SetBitmap(GetArtBitmap(m_resultArtId, iconSize));
    m_resultIcon->Show();
    m_activity->Stop();
    m_activity->Hide();
    m_resultPanel->Layout();

    m_gauge->SetValue(255);
    m_gauge->Hide();
    m_duration->Show();
    m_progressPanel->Layout();

    m_resultIcon->SetToolTip(logText);

    // The duration shown is the current workspace's, whichever analysis sent
    // the event (a comparison partner may finish on its own).
    std::map<std::uint32_t, std::uint32_t> timings;
    std::shared_ptr<zefra::Analysis> currentAnalysis;
    if (ProjectPanel* current = GetCurrentProject(m_hub)) {
        timings = current->GetTimings();
        currentAnalysis = current->GetAnalysis();
    }
    wxString timingText;
    // Tag 0 holds the time of the whole run and goes into the label instead. Other tags are listed
    // only while their annotation exists, since the name shown comes from it.
    for (const auto& [tag, ms] : timings) {
        if (tag == 0 || !currentAnalysis || !currentAnalysis->HasAnnotation(tag))
            continue;
        std::shared_ptr<zefra::Annotation> annotation = currentAnalysis->GetAnnotation(tag);
        if (annotation)
            timingText += wxString::Format("%s -> %d ms \n", wxString::FromUTF8(annotation->GetNiceID()), int(ms));
    }
    m_duration->SetToolTip(timingText);
    // Looked up with find because a workspace may have no total yet; the label then reads "0 ms".
    const auto total = timings.find(0);
    const int totalMs = total == timings.end() ? 0 : int(total->second);
    m_duration->SetLabel(wxString::Format("%d ms", totalMs));
    Thaw();

    // A switch only shows an earlier result again, so its message is not repeated in the status
    // line.
    if (!fromSwitch) {
        // Running out of memory is said whatever the run took: the results
        // are incomplete, and only more memory helps.
        const auto file = analysis->GetFile();
        // The lack of memory takes precedence over the usual summary, but its text needs a file
        // name; without a file the summary is used. That one may be empty, and then nothing is
        // logged.
        const wxString message = outOfMemory && file
                                     ? FormatOutOfMemoryMessage(wxString(file->GetName()), outOfMemory)
                                     : FormatFinishedMessage(totalMs, errors, warnings);
        if (!message.empty())
            wxLogStatus("%s", message);
    }
}

wxString DisasmStatus::FormatOutOfMemoryMessage(const wxString& fileName, size_t failed)
{
    return wxString::Format("%s needs more memory than is available: %zu part(s) of its analysis could not be computed "
                            "(Press F8 for more details)",
                            fileName, failed);
}

wxString DisasmStatus::FormatFinishedMessage(int totalMs, size_t errors, size_t warnings)
{
    // Runs of 10 ms or less return an empty text even with errors, and so do longer runs without
    // errors or warnings.
    if (totalMs <= 10 || (!errors && !warnings))
        return wxString();
    wxString message = wxString::Format("Analysis finished in %d ms", totalMs) + " with ";
    // With 250 ms, 2 errors and 1 warning the text reads "Analysis finished in 250 ms with 2
    // error(s) and 1 warning(s)", followed by the hint. The "and" appears only when both counts
    // are above zero.
    if (errors) {
        message += wxString::Format("%zu error(s)", errors);
        if (warnings)
            message += " and ";
    }
    if (warnings)
        message += wxString::Format("%zu warning(s)", warnings);
    return message + " (Press F8 for more details)";
}

void DisasmStatus::UpdateChoosers(AnnotationEvent& event)
{
    event.Skip();
    ProjectPanel* current = GetCurrentProject(m_hub);
    // Annotations finish for analyses in the background too; only those of the workspace in front
    // may change the bar.
    if (!current || !current->GetAnalysis() || current->GetAnalysis()->GetId() != event.GetId())
        return;
    zefra::Analysis& analysis = *current->GetAnalysis();

    if (event.GetTag() == zefra::Selected::tag) {
        UpdateSelection();
        return;
    }
    if (event.GetTag() != zefra::FileType::tag || !analysis.HasAnnotation(zefra::FileType::tag))
        return;
    std::shared_ptr<zefra::FileType> fileType = analysis.GetAnnotation<zefra::FileType>();
    if (!fileType)
        return;

    // Scripts may store these options with any kind; a kind the bar cannot
    // read shows the detected value instead.
    std::int64_t architecture = fileType->GetArchitecture();
    try {
        architecture = analysis.GetOptionInt("architecture_force", fileType->GetArchitecture());
    } catch (const std::bad_variant_access&) {
    }
    // The number may come from a stored option, so it is checked against the list: with three
    // entries 0 to 2 select one, while -1 or 3 leaves the field blank.
    if (architecture >= 0 && architecture < std::int64_t(m_architectureChooser->GetCount()))
        m_architectureChooser->SetSelection(int(architecture));
    else
        m_architectureChooser->SetValue(wxString());

    const std::vector<std::string> names = zefra::FileType::GetKnownFiletypes();
    bool rebuilt = false;
    // The extra entry is "auto". Comparing counts fills the list on first use and again when the
    // number of known types changes, so other updates leave the popup alone.
    if (m_fileTypeChooser->GetCount() != names.size() + 1) {
        wxListViewComboPopup* popup = m_fileTypeChooser->GetPopup();
        popup->Clear();
        popup->Append("auto");
        for (const std::string& name : names)
            popup->Append(wxString::FromUTF8(name));
        m_fileTypeChooser->SetPopupMaxHeight(popup->GetBestSize().y);
        rebuilt = true;
    }
    std::string shown = fileType->GetFiletypeName();
    try {
        shown = analysis.GetOptionString("filetype_force", fileType->GetFiletypeName());
    } catch (const std::bad_variant_access&) {
    }
    // Set by its text, so the type appears even if the list does not contain it.
    m_fileTypeChooser->SetValue(wxString::FromUTF8(shown));

    // Places the controls in their fields again right after the popup was rebuilt, without waiting
    // for a real resize.
    if (rebuilt) {
        wxSizeEvent size(GetSize(), GetId());
        OnSize(size);
    }
}

void DisasmStatus::OnProjectSwitched(AnalysisEvent& event)
{
    event.Skip();
    if (!FindProject(m_hub, std::uint16_t(event.GetId())))
        return;
    UpdateSelection();
    // A file whose type is not known yet shows none, not the type of the
    // file shown before it.
    ProjectPanel* current = GetCurrentProject(m_hub);
    // UpdateChoosers returns early when the type is missing and would leave the previous file's
    // values in place.
    if (current && current->GetAnalysis() && !current->GetAnalysis()->HasAnnotation(zefra::FileType::tag))
        ClearChoosers();
    // This event is never sent: it is handed straight to UpdateChoosers to reuse its code, so no
    // other listener sees an annotation finish.
    AnnotationEvent fileType(EVT_ANNOTATION_FINISHED, event.GetId(), zefra::FileType::tag);
    UpdateChoosers(fileType);
    ShowFinished(event, true);
}

void DisasmStatus::OnProjectClosed(AnalysisEvent& event)
{
    event.Skip();
    // With another file in front, its switch event has shown that file.
    if (!GetCurrentProject(m_hub))
        ShowNoFile();
}

void DisasmStatus::ClearChoosers()
{
    // Position 0 is "auto CPU". The file type is blanked by text because its list may not be
    // filled yet.
    m_architectureChooser->SetSelection(0);
    m_fileTypeChooser->SetValue(wxString());
}

void DisasmStatus::ShowNoFile()
{
    Freeze();
    SetStatusText(wxString(), FIELD_STATUS);
    m_selectionText->SetLabel(wxString());
    ClearChoosers();
    m_gauge->Hide();
    m_duration->SetLabel(wxString());
    m_duration->SetToolTip(wxString());
    // The file may have been closed in the middle of a run, with the duration hidden behind the
    // gauge. Showing it, though empty, restores the arrangement a finished run leaves.
    m_duration->Show();
    m_progressPanel->Layout();
    // Nothing else would stop the indicator for a file closed during its run, because ShowFinished
    // ignores events without an open workspace.
    m_activity->Stop();
    m_activity->Hide();
    m_resultArtId = "wxART_OK";
    m_resultIcon->SetBitmap(GetArtBitmap(m_resultArtId, m_hub->GetIconSize(16)));
    m_resultIcon->SetToolTip(wxString());
    m_resultIcon->Show();
    m_resultPanel->Layout();
    Thaw();
}

void DisasmStatus::OnLocationChanged(NavigationEvent& event)
{
    event.Skip();
    ProjectPanel* current = GetCurrentProject(m_hub);
    // Moves in another analysis, such as that of a comparison partner, do not touch the text.
    if (current && current->GetAnalysis() && current->GetAnalysis()->GetId() == event.GetId())
        UpdateSelection();
}

void DisasmStatus::Rerun(ProjectPanel* panel)
{
    // The callers have checked that the workspace has an analysis and have changed its option
    // before this point, so the new run already sees it.
    const std::shared_ptr<zefra::Analysis>& analysis = panel->GetAnalysis();
    analysis->Invalidate();
    m_hub->RunAnalysis(analysis, false);
    // Takes the focus from the chooser back to the workspace, so that the keyboard acts on the
    // file again.
    panel->SetFocus();
}

void DisasmStatus::OnForceArchitecture(wxCommandEvent& event)
{
    ProjectPanel* panel = GetCurrentProject(m_hub);
    if (!panel || !panel->GetAnalysis())
        return;
    const int position = event.GetInt();
    // Position 0, and a negative one for no selection, lift the forcing so that detection decides
    // again. Choosing "amd64" stores 2, the number UpdateChoosers later reads back as a position.
    if (position <= 0)
        panel->GetAnalysis()->RemoveOption("architecture_force");
    else
        panel->GetAnalysis()->SetOptionInt("architecture_force", position, true);
    Rerun(panel);
}

void DisasmStatus::OnForceFileType(wxCommandEvent& event)
{
    ProjectPanel* panel = GetCurrentProject(m_hub);
    if (!panel || !panel->GetAnalysis())
        return;
    const wxString text = event.GetString();
    // The type is stored by name, since its position depends on the list of known types. An empty
    // text counts as "auto" and removes the option.
    if (text.empty() || text == "auto")
        panel->GetAnalysis()->RemoveOption("filetype_force");
    else
        panel->GetAnalysis()->SetOptionString("filetype_force", std::string(text.mb_str()));
    Rerun(panel);
}

void DisasmStatus::OnSize(wxSizeEvent& event)
{
    event.Skip();
    // A bar narrower than its fixed fields gives the stretching ones a
    // negative width, which the toolkit refuses: those fields get none.
    const auto place = [this](int field, wxWindow* control) {
        wxRect rect;
        // A field without a rectangle leaves its control where it was.
        if (!GetFieldRect(field, rect))
            return;
        rect.width = std::max(rect.width, 0);
        rect.height = std::max(rect.height, 0);
        control->SetSize(rect);
    };
    // A status bar does not lay out child windows by itself, so each control is fitted to its
    // field by hand. A control added to the bar needs its own call here.
    place(FIELD_SELECTION, m_selectionPanel);
    place(FIELD_FILETYPE, m_fileTypeChooser);
    place(FIELD_ARCHITECTURE, m_architectureChooser);
    place(FIELD_PROGRESS, m_progressPanel);
    place(FIELD_RESULT, m_resultPanel);
    m_resultPanel->Layout();
}

void DisasmStatus::OnStatusIconClick(wxMouseEvent& event)
{
    event.Skip();
    // The console of the script view lists the log the icon sums up; it
    // takes the focus once the click is over.
    CallAfter([this] {
        // Looked up only when the deferred call runs, because the workspace may have been closed
        // or switched since the click.
        if (ProjectPanel* panel = GetCurrentProject(m_hub))
            panel->SwitchView(VIEW_SCRIPT, true, true);
    });
}
