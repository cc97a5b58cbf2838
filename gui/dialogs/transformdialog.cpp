/*
 * Runs a chain of byte transforms over an input file and shows the result before it is used. The
 * catalogue tree feeds steps into the chain control, whose change events disable the output
 * buttons, cancel the current run and restart a short timer. The timer, or the Preview button,
 * leads to StartPreview, which hands copies of the chain and the input to a detached thread.
 * RunChain applies the steps there and posts step and done events back through a ticket, so
 * widgets are touched on the GUI thread. One run exists at a time; m_running, m_worker and
 * m_previewDeferred keep that rule.
 */
#include "gui/dialogs/transformdialog.h"

#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/text.h"
#include "engine/transform/sectionmapping.h"
#include "gui/dialogs/pythoneditor.h"
#include "gui/dialogs/transformchain.h"
#include "gui/markup/bmleditor.h"
#include "gui/markup/themelooks.h"
#include "gui/toolkit/host.h"
#include "gui/toolkit/safeopen.h"
#include "gui/toolkit/theme.h"
#include "gui/toolkit/wraptext.h"

#include <wx/artprov.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/config.h>
#include <wx/dataview.h>
#include <wx/dnd.h>
#include <wx/gauge.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/srchctrl.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/stc/stc.h>
#include <wx/timer.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Delay between the last change and the automatic preview, so that a burst of edits costs one run.
constexpr int kDebounceMs = 300;
// A preview's output bound when the opener gives none: the memory guard's
// least.
constexpr std::uint64_t kDefaultOutputLimit = std::uint64_t(1) << 20;
// In DIPs. It sets the chain's scroll rate and also converts its height to scroll units in
// OnTransformActivated, so both uses have to share it.
constexpr int kChainScrollStep = 32;
// Each entry of this group is one template: the entry's name is the template's, its value the
// serialized chain.
const wxString kTemplateGroup = "/Transforms/Templates";
// Looked for as plain text in the user's file and put in front when absent; the skeleton's
// Transform base class depends on it.
const char kImportLine[] = "from transforms.base import *";
// What the info panel says until a transform is chosen.
const char* const kAddTransformsHint =
    "Add your own transforms in Python: the + button opens transforms/my_transforms.py of your user data "
    "folder.";

// Appended to the user's transform file by the '+' button.
const char* const kSkeleton[] = {
    "",
    "class MyCustomTransform(Transform):    # <-- change this",
    "    \"\"\"",
    "    <add a description>",
    "    \"\"\"",
    "    category = \"custom\"              # under which folder it will be displayed",
    "    name = \"my_custom_transform\"     # <-- change this too!",
    "    icon = \"wxART_VIEW_HEXA\"",
    "",
    "    def run(self, data:bytes, binary_option:bytes=b\"\\x00\\x01\", bool_option:bool=True, "
    "choice_option:[\"one\", \"two\"]=\"one\", int_option:int=42):",
    "        # do something useful, return bytes or bytearray",
    "        return data",
};

// A catalogue entry of the tree; folders carry none.
class TransformClientData : public wxClientData
{
public:
    // The item keeps its own copy, because the list it was filled from is a local of
    // FillTransformTree and is gone when that returns.
    explicit TransformClientData(zefra::TransformInfo info) : m_info(std::move(info)) {}
    const zefra::TransformInfo& GetInfo() const { return m_info; }

private:
    zefra::TransformInfo m_info;
};

// Engine texts are UTF-8; a text that is not still shows, byte by byte.
wxString FromEngine(const std::string& text)
{
    // FromUTF8 gives an empty string for invalid input, so an empty result from a non-empty text
    // is the sign of failure. Latin-1 then maps each byte to one character: a lone byte 0xE9 shows
    // as U+00E9.
    wxString converted = wxString::FromUTF8(text);
    if (converted.empty() && !text.empty())
        converted = wxString(text.data(), wxConvISO8859_1, text.size());
    return converted;
}

wxString PathText(const fs::path& path)
{
    // Takes the path's native characters; where those are bytes, the file name conversion decodes
    // them, and where they are wide it is not needed.
    return wxString(path.native().c_str(), *wxConvFileName);
}

bool SameFolder(const fs::path& a, const fs::path& b)
{
    // Serves for files as well as folders. The file system is asked first, which sees through
    // links; when it cannot answer, for instance because a path does not exist, the spelling
    // decides, so that "/a/b/../c" equals "/a/c".
    std::error_code error;
    if (fs::equivalent(a, b, error))
        return true;
    return a.lexically_normal() == b.lexically_normal();
}

void Message(wxWindow* parent, const wxString& text, const wxString& title = "Message")
{
    // Modal: the call returns once the user has closed the box, and the rest of the calling method
    // waits for it.
    wxMessageBox(text, title, wxOK | wxCENTRE, parent);
}

void ErrorMessage(wxWindow* parent, const wxString& text, const wxString& title)
{
    wxMessageBox(text, title, wxOK | wxICON_ERROR, parent);
}

// Whether two parameter lists take the same values: same count, and the
// same name and kind at each position.
bool SamePrototype(const zefra::TransformInfo& a, const zefra::TransformInfo& b)
{
    // Checked before the loop, which indexes both lists with the same i.
    if (a.parameters.size() != b.parameters.size())
        return false;
    for (std::size_t i = 0; i < a.parameters.size(); ++i) {
        const auto& p = a.parameters[i];
        const auto& q = b.parameters[i];
        // A null parameter on either side counts as a difference. Defaults are not compared:
        // changing int_option from 42 to 43 keeps the prototype, renaming it does not.
        if (!p || !q || p->name != q->name || p->kind != q->kind)
            return false;
    }
    return true;
}

} // namespace

// What a preview run shares with its thread. The thread owns nothing of the
// dialog: its events reach the dialog through the run's ticket, on the GUI
// thread, only while the dialog lives and the run is its latest.
struct TransformDialog::Worker {
    // A copy, so that edits made in the chain control during the run cannot reach the thread.
    zefra::TransformChain chain;
    // The whole input. It is released after the first step or moved into the output when no step
    // ran, so nothing may read it after the run has begun.
    std::vector<std::uint8_t> input;
    std::shared_ptr<zefra::Transformer> transformer;
    // Shared by both sides: the GUI sets it to cancel, RunChain tests it between steps, and the
    // limits carry it into the transformer for the time a step takes.
    std::shared_ptr<zefra::TransformCancel> token = std::make_shared<zefra::TransformCancel>();
    std::uint64_t maxOutput = 0;
    // Ties the events to one run; a ticket taken later for a newer run makes this one's deliveries
    // void.
    LatestReplies::Ticket ticket;
    wxEvtHandler* dialog = nullptr; // touched only where the ticket delivers

    // Guards output, which the thread fills and OnPreviewFinished takes.
    std::mutex mutex;
    std::vector<std::uint8_t> output; // the final bytes of a successful run

    // Takes ownership of the event. The closure shares it, so it is freed even if the delivery is
    // dropped, and it copies the dialog pointer without following it, since the dialog may be gone
    // by then.
    void Post(wxThreadEvent* event)
    {
        std::shared_ptr<wxThreadEvent> held(event);
        ticket.Deliver([target = dialog, held] { target->ProcessEvent(*held); });
    }
};

void TransformDialog::RunChain(const std::shared_ptr<Worker>& worker)
{
    // Holds the latest step's result. data and size describe the current bytes: first the worker's
    // input, then this buffer.
    std::string buffer;
    const std::uint8_t* data = worker->input.data();
    std::size_t size = worker->input.size();
    bool stepped = false;
    bool cancelled = false;
    std::string error;
    // The same bound and token apply to each step, so the output limit holds for intermediate
    // results too, not just for the last one.
    const zefra::TransformLimits limits{worker->maxOutput, worker->token};
    try {
        const auto& links = worker->chain.GetLinks();
        for (std::size_t i = 0; i < links.size(); ++i) {
            // Switched-off steps are passed over but still counted in i, which keeps i equal to
            // the step's position in the editor. With the second of three steps off, the posted
            // positions are 0 and 2.
            if (!links[i].IsEnabled())
                continue;
            if (worker->token->IsCancelled())
                throw zefra::TransformCancelled();
            // The result goes to a separate string because data may point into buffer, which has
            // to stay intact until Transform returns.
            std::string out = worker->transformer->Transform(data, size, links[i].name, links[i].values, limits);
            buffer = std::move(out);
            // Taken again after each move: a short string keeps its characters inside the object,
            // so the address of the moved-from string cannot be reused.
            data = reinterpret_cast<const std::uint8_t*>(buffer.data());
            size = buffer.size();
            if (!stepped) {
                // The input is not read again: its memory goes now.
                std::vector<std::uint8_t>().swap(worker->input);
                // From here the final bytes are in buffer. Without this flag a chain that produced
                // empty output would look like one that had no enabled step.
                stepped = true;
            }
            // Tells the dialog which step is complete; OnPreviewStep colours it and moves the
            // gauge.
            auto* step = new wxThreadEvent(wxEVT_THREAD, TransformDialog::ID_PREVIEW_STEP);
            step->SetInt(static_cast<int>(i));
            worker->Post(step);
        }
        // Catches a cancel that arrived during the last step, or during a chain with no enabled
        // step, where the loop does not test for it.
        if (worker->token->IsCancelled())
            throw zefra::TransformCancelled();
        // With no enabled step the preview is the input itself, moved and not copied.
        std::vector<std::uint8_t> output =
            stepped ? std::vector<std::uint8_t>(buffer.begin(), buffer.end()) : std::move(worker->input);
        // Only the finished vector is handed over under the lock; the copying above happens
        // outside it.
        std::lock_guard<std::mutex> lock(worker->mutex);
        worker->output = std::move(output);
    } catch (const zefra::TransformCancelled&) {
        cancelled = true;
    } catch (const std::exception& e) {
        error = e.what();
        // An empty text means success to OnPreviewFinished, so a failure has to carry some words.
        if (error.empty())
            error = "the transform failed without a reason";
    } catch (...) {
        error = "the transform failed without a reason";
    }
    // Posted after success, failure and cancel alike. Its handler clears m_running; without it
    // each later request would be deferred and none would start.
    auto* done = new wxThreadEvent(wxEVT_THREAD, TransformDialog::ID_PREVIEW_DONE);
    done->SetString(FromEngine(error));
    done->SetInt(cancelled ? 1 : 0);
    worker->Post(done);
}

wxBEGIN_EVENT_TABLE(TransformDialog, wxDialog)
    EVT_TEXT(TransformDialog::ID_SEARCH, TransformDialog::OnSearch)
    EVT_DATAVIEW_SELECTION_CHANGED(TransformDialog::ID_TREE, TransformDialog::OnTransformSelected)
    EVT_DATAVIEW_ITEM_ACTIVATED(TransformDialog::ID_TREE, TransformDialog::OnTransformActivated)
    EVT_DATAVIEW_ITEM_BEGIN_DRAG(TransformDialog::ID_TREE, TransformDialog::OnTransformBeginDrag)
    EVT_TIMER(TransformDialog::ID_TIMER, TransformDialog::OnTimer)
    EVT_SIZE(TransformDialog::OnSize)
    EVT_THREAD(TransformDialog::ID_PREVIEW_DONE, TransformDialog::OnPreviewFinished)
    EVT_THREAD(TransformDialog::ID_PREVIEW_STEP, TransformDialog::OnPreviewStep)
    EVT_BUTTON(TransformDialog::ID_PREVIEW, TransformDialog::OnPreview)
    EVT_BUTTON(TransformDialog::ID_HELP, TransformDialog::OnHelp)
    EVT_CHECKBOX(TransformDialog::ID_AUTO_PREVIEW, TransformDialog::OnAutoPreview)
    EVT_RADIOBUTTON(TransformDialog::ID_HEXA, TransformDialog::OnPreviewMode)
    EVT_RADIOBUTTON(TransformDialog::ID_TEXT, TransformDialog::OnPreviewMode)
    EVT_RADIOBUTTON(TransformDialog::ID_DISASSEMBLY, TransformDialog::OnPreviewMode)
    EVT_BUTTON(TransformDialog::ID_REFRESH, TransformDialog::OnRefresh)
    EVT_COMBOBOX(TransformDialog::ID_TEMPLATES, TransformDialog::OnLoadTemplate)
    EVT_BUTTON(TransformDialog::ID_SAVE_TEMPLATE, TransformDialog::OnSaveTemplate)
    EVT_BUTTON(TransformDialog::ID_NEW_TRANSFORM, TransformDialog::CreateUserTransform)
    EVT_KEY_DOWN(TransformDialog::OnKeyboardDown)
wxEND_EVENT_TABLE()

TransformDialog::TransformDialog(ToolkitHost& host, TransformDialogInputs inputs,
                                 std::shared_ptr<zefra::Transformer> transformer, std::shared_ptr<zefra::File> input,
                                 bool textMode, zefra::TransformChain chain)
    : wxDialog(inputs.parent, wxID_ANY, "Transform selection", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | wxMINIMIZE_BOX | wxMAXIMIZE_BOX | wxCLOSE_BOX),
      m_host(host), m_inputs(std::move(inputs)), m_replies(this), m_transformer(std::move(transformer)), m_textMode(textMode),
      m_input(std::move(input)), m_output(m_input),
      m_timer(std::make_unique<wxTimer>(this, ID_TIMER))
{
    // Nothing is painted until Thaw at the end, when the controls, the tree and the initial chain
    // are in place.
    Freeze();
    SetIcon(wxArtProvider::GetIcon("wxART_TRANSFORM", "wxART_FRAME_ICON_C"));

    // The columns are added from left to right. They and the buttons have to exist before the tree
    // is filled and the chain set, since those steps and the handlers use their members without
    // null checks.
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    CreateLeftColumn(row);
    CreateChainColumn(row);
    m_gauge = new wxGauge(this, wxID_ANY, 1, wxDefaultPosition, wxSize(FromDIP(10), -1), wxGA_VERTICAL);
    m_gauge->Hide();
    // The gauge keeps its place while hidden, so the columns do not jump sideways at the start and
    // end of each run.
    row->Add(m_gauge, 0, wxEXPAND | wxTOP | wxBOTTOM | wxRESERVE_SPACE_EVEN_IF_HIDDEN, FromDIP(5));
    CreatePreviewColumn(row);

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(row, 1, wxEXPAND);
    sizer->Add(CreateButtons(), 0, wxALIGN_RIGHT | wxALL, FromDIP(10));
    SetSizerAndFit(sizer);

    // Tree labels are names that drag and drop looks up, so editing them in place is refused.
    m_tree->Bind(wxEVT_DATAVIEW_ITEM_START_EDITING, [](wxDataViewEvent& event) { event.Veto(); });
    m_pythonFile->Bind(EVT_PYTHON_FILE_SAVED, &TransformDialog::OnPythonFileSaved, this);
    m_chainControl->Bind(EVT_TRANSFORM_CHAIN_CHANGED, &TransformDialog::OnChainChanged, this);
    // Ctrl+C reaches the dialog before the focused view, which would hand it
    // to a main window that a preview does not have.
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        // With the focus outside both previews CopyFromPreview returns false and the key goes on,
        // so Ctrl+C still works in the search box and the parameter editors.
        if (event.GetKeyCode() == 'C' && event.ControlDown() && CopyFromPreview())
            return;
        event.Skip();
    });
    // Closing stops the timer and the run at once, although the dialog object may live on for a
    // while. Skip lets the normal closing take place.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
        m_timer->Stop();
        if (m_worker)
            m_worker->token->Cancel();
        event.Skip();
    });
    // Emptying the field sends a text event, which brings the full tree back through OnSearch.
    m_search->Bind(wxEVT_SEARCHCTRL_CANCEL_BTN, [this](wxCommandEvent&) { m_search->Clear(); });

    // False means the catalogue could not be read and a close is already queued, so there is no
    // point in reporting single transforms.
    if (FillTransformTree(std::string(), false, std::string()))
        ShowUserErrors();
    RefreshTemplateList();
    if (!chain.IsEmpty()) {
        try {
            // A throw here, for example for an unknown transform name, leaves the steps inserted
            // before it, and the dialog opens with that shorter chain.
            m_chainControl->SetChain(chain);
        } catch (const std::exception& e) {
            Message(this, FromEngine(e.what()));
        }
    }

    ApplyTheme();
    Layout();
    Thaw();
    CentreOnScreen();
    m_search->SetFocus();
}

TransformDialog::~TransformDialog()
{
    // Stopped first, so that no timer event starts another preview during the teardown.
    m_timer->Stop();
    // The thread may still be inside a step: it is told to stop, and what it
    // posts from now on goes nowhere.
    m_replies.Close();
    if (m_worker)
        m_worker->token->Cancel();
    // Gives up the dialog's share only. The detached thread holds its own, so the Worker lives
    // until RunChain returns, and the destructor does not wait for it.
    m_worker.reset();
}

void TransformDialog::CreateLeftColumn(wxSizer* row)
{
    auto* column = new wxBoxSizer(wxVERTICAL);
    const int iconSize = m_host.GetIconSize(16);
    const wxSize icon(iconSize, iconSize);

    // These two buttons and the search field share one row; the field has the stretch factor and
    // takes the width they leave.
    auto* top = new wxBoxSizer(wxHORIZONTAL);
    auto* plus = new wxBitmapButton(this, ID_NEW_TRANSFORM, wxArtProvider::GetBitmap("wxART_PLUS", "wxART_OTHER_C", icon));
    plus->SetToolTip("Write a new transform in Python");
    top->Add(plus, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(3));
    auto* refresh =
        new wxBitmapButton(this, ID_REFRESH, wxArtProvider::GetBitmap("wxART_RUNNING", "wxART_OTHER_C", icon));
    refresh->SetToolTip("Refresh the transforms list (useful if you've added a new transform externally)");
    top->Add(refresh, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(3));
    m_search = new wxSearchCtrl(this, ID_SEARCH, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
    m_search->ShowCancelButton(true);
    top->Add(m_search, 1, wxALIGN_CENTER_VERTICAL);
    column->Add(top, 0, wxEXPAND | wxBOTTOM, FromDIP(5));

    m_tree = new wxDataViewTreeCtrl(this, ID_TREE, wxDefaultPosition, FromDIP(wxSize(250, 530)),
                                    wxDV_NO_HEADER | wxDV_SINGLE);
    m_tree->SetFont(m_host.GetInterfaceFont());
    m_tree->AlwaysShowScrollbars(false, true);
    // Makes the tree a drag source for the text format that OnTransformBeginDrag supplies.
    m_tree->EnableDragSource(wxDF_UNICODETEXT);
    column->Add(m_tree, 1, wxEXPAND | wxBOTTOM, FromDIP(5));

    auto* infoPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_SUNKEN);
    infoPanel->SetBackgroundColour(GetBackgroundColour());
    infoPanel->SetMinSize(wxSize(-1, FromDIP(100)));
    auto* infoSizer = new wxBoxSizer(wxVERTICAL);
    // Starts with the hint, then shows the selected transform's description or the load errors of
    // the user's transforms.
    m_info = new WrapFitText(infoPanel, kAddTransformsHint);
    infoSizer->Add(m_info, 1, wxEXPAND | wxALL, FromDIP(5));
    infoPanel->SetSizer(infoSizer);
    column->Add(infoPanel, 0, wxEXPAND | wxBOTTOM, FromDIP(5));

    auto* bottom = new wxBoxSizer(wxHORIZONTAL);
    // Starts without a file; OnTransformSelected gives it the chosen transform's source.
    m_pythonFile = new PythonFileEditorButton(wxString(), m_host, m_inputs.pythonCheck, this, wxDefaultPosition,
                                              wxDefaultSize, wxString());
    bottom->Add(m_pythonFile, 1, wxEXPAND | wxRIGHT, FromDIP(5));
    bottom->Add(new wxButton(this, ID_HELP, "Help"), 0);
    column->Add(bottom, 0, wxEXPAND);

    // An outer sizer that exists to hold the minimum width: the column is at least 300 DIPs wide
    // even though the tree asks for 250.
    auto* holder = new wxBoxSizer(wxVERTICAL);
    holder->Add(column, 1, wxEXPAND);
    holder->SetMinSize(wxSize(FromDIP(300), -1));
    row->Add(holder, 0, wxEXPAND | wxALL, FromDIP(5));
}

void TransformDialog::CreateChainColumn(wxSizer* row)
{
    auto* panel = new wxPanel(this, wxID_ANY);
    auto* column = new wxBoxSizer(wxVERTICAL);

    auto* header = new wxBoxSizer(wxHORIZONTAL);
    header->Add(new wxStaticText(panel, wxID_ANY, "Transforms chain"), 0, wxALIGN_CENTER_VERTICAL);
    header->AddSpacer(FromDIP(20));
    const int iconSize = m_host.GetIconSize(16);
    auto* save = new wxBitmapButton(panel, ID_SAVE_TEMPLATE,
                                    wxArtProvider::GetBitmap("wxART_FILE_SAVE", "wxART_OTHER_C",
                                                             wxSize(iconSize, iconSize)));
    save->SetToolTip("Save chain as template");
    header->Add(save, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(3));
    // The text serves two purposes: picking an entry loads that template, and whatever stands here
    // is the name under which OnSaveTemplate saves.
    m_templates = new wxComboBox(panel, ID_TEMPLATES, "New template", wxDefaultPosition, wxSize(FromDIP(200), -1));
    header->Add(m_templates, 0, wxALIGN_CENTER_VERTICAL);
    header->AddStretchSpacer();
    m_previewButton = new wxButton(panel, ID_PREVIEW, "Preview");
    // Disabled because auto preview starts checked, and SetValue below sends no event that would
    // bring OnAutoPreview to do it.
    m_previewButton->Disable();
    header->Add(m_previewButton, 0, wxALIGN_CENTER_VERTICAL);
    header->AddSpacer(FromDIP(10));
    m_autoPreview = new wxCheckBox(panel, ID_AUTO_PREVIEW, "Auto preview");
    m_autoPreview->SetValue(true);
    header->Add(m_autoPreview, 0, wxALIGN_CENTER_VERTICAL);
    column->Add(header, 0, wxEXPAND | wxALL, FromDIP(5));

    m_chainControl = new TransformChainControl(m_transformer, m_host, m_inputs.pythonCheck, panel, wxID_ANY, wxDefaultPosition,
                                               wxSize(FromDIP(600), -1));
    // A horizontal rate of 0 leaves vertical scrolling only.
    m_chainControl->SetScrollRate(0, FromDIP(kChainScrollStep));
    column->Add(m_chainControl, 1, wxEXPAND | wxALL, FromDIP(5));
    panel->SetSizer(column);
    row->Add(panel, 0, wxEXPAND | wxTOP | wxBOTTOM, FromDIP(5));
}

void TransformDialog::CreatePreviewColumn(wxSizer* row)
{
    auto* column = new wxBoxSizer(wxVERTICAL);
    auto* radios = new wxBoxSizer(wxHORIZONTAL);
    const std::pair<int, const char*> modes[] = {
        {ID_HEXA, "Hexadecimal"}, {ID_TEXT, "Text"}, {ID_DISASSEMBLY, "Disassembly"}};
    // wxRB_GROUP on the first button opens the group and the next two join it, so exactly one mode
    // is chosen at a time.
    for (std::size_t i = 0; i < std::size(modes); ++i) {
        m_modes[i] = new wxRadioButton(this, modes[i].first, modes[i].second, wxDefaultPosition, wxDefaultSize,
                                       i == 0 ? wxRB_GROUP : 0);
        radios->Add(m_modes[i], 0, wxRIGHT, FromDIP(10));
    }
    m_modes[0]->SetValue(true);
    column->Add(radios, 0, wxEXPAND | wxBOTTOM, FromDIP(5));

    const std::shared_ptr<zefra::AnalysisEnvironment>& environment = m_inputs.environment;
    // Returns null without an environment or a file. If only the mapping fails, the analysis is
    // still returned, just without regions.
    auto makeAnalysis = [&](const std::shared_ptr<zefra::File>& file) -> std::shared_ptr<zefra::Analysis> {
        if (!environment || !file)
            return nullptr;
        std::shared_ptr<zefra::Analysis> analysis = environment->NewAnalysis(file);
        if (!analysis)
            return nullptr;
        try {
            // The analysis is never run: its mapping is laid here, so that
            // the views have regions to show.
            auto mapping = std::make_shared<zefra::SectionMapping>(*analysis);
            // The context is bound to the mapping's own tag, so the mapping has to be created
            // before it.
            zefra::ComputeContext context(*analysis, mapping->GetTag());
            mapping->Compute(context);
            analysis->Annotate(mapping, false);
        } catch (const std::exception& e) {
            wxLogDebug("preview mapping: %s", e.what());
        }
        return analysis;
    };
    // Null when the opener supplies no preview factory or there is no analysis. The dialog then
    // works without views, which is why each use of a preview tests it first.
    auto makePreview = [&](const std::shared_ptr<zefra::Analysis>& analysis) -> std::unique_ptr<TransformPreview> {
        if (!m_inputs.previews || !analysis)
            return nullptr;
        return m_inputs.previews(this, analysis);
    };

    m_inputAnalysis = makeAnalysis(m_input);
    m_inputPreview = makePreview(m_inputAnalysis);
    if (m_inputPreview)
        column->Add(m_inputPreview->GetWindow(), 1, wxEXPAND);

    auto* sizes = new wxBoxSizer(wxHORIZONTAL);
    // Both size labels start with this number, because m_output is the input until the first run.
    const std::size_t inputSize = m_input ? m_input->GetSize() : 0;
    m_inputSize = new wxStaticText(this, wxID_ANY, wxString::Format("Input size: %zu bytes", inputSize));
    sizes->Add(m_inputSize, 1, wxALIGN_CENTER_VERTICAL);
    sizes->Add(new wxStaticBitmap(this, wxID_ANY,
                                  wxArtProvider::GetBitmap("wxART_GO_DOWN", "wxART_OTHER_C", FromDIP(wxSize(32, 32)))),
               0, wxALIGN_CENTER_VERTICAL);
    m_outputSize = new wxStaticText(this, wxID_ANY, wxString::Format("Output size: %zu bytes", inputSize),
                                    wxDefaultPosition, wxDefaultSize, wxALIGN_RIGHT);
    sizes->Add(m_outputSize, 1, wxALIGN_CENTER_VERTICAL);
    column->Add(sizes, 0, wxEXPAND | wxTOP | wxBOTTOM, FromDIP(5));

    // The output analysis has a file of its own from the first successful
    // preview on; until then it shows the input.
    m_outputAnalysis = makeAnalysis(m_input);
    m_outputPreview = makePreview(m_outputAnalysis);
    if (m_outputPreview)
        column->Add(m_outputPreview->GetWindow(), 1, wxEXPAND);

    const Theme& theme = m_host.GetTheme();
    const ThemeLooks looks = MakeThemeLooks(theme);
    // Shares the output preview's place in the column: ShowPreviewError shows this and hides the
    // preview, and StartPreview does the reverse.
    m_errorText = new BinaryMarkupEditor(this, bml::VScroll | bml::WordWrap, looks.normal, looks.label, looks.selection,
                                         looks.excluded, m_host.GetFont(false), m_host.GetFont(true), 0, true);
    UseThemeTextColour(*m_errorText, theme);
    m_errorText->SetMinSize(wxSize(-1, FromDIP(200)));
    m_errorText->Hide();
    column->Add(m_errorText, 1, wxEXPAND);

    row->Add(column, 1, wxEXPAND | wxALL, FromDIP(5));
}

void TransformDialog::ApplyTheme()
{
    const Theme& theme = m_host.GetTheme();
    ApplyGuiColours(this, theme);
    // Set after the general colours, so that these two have the last word on the tree.
    m_tree->SetBackgroundColour(theme.GetNormalBackground());
    m_tree->SetForegroundColour(theme.GetNormalForeground());
    Refresh();
}

wxSizer* TransformDialog::CreateButtons()
{
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    const int iconSize = m_host.GetIconSize(16);
    // Adds a button to the row and returns it, so that the three output buttons can be kept as
    // members. A null art name gives a button without a picture.
    auto add = [&](int id, const wxString& label, const char* art) {
        auto* button = new wxButton(this, id, label);
        if (art)
            button->SetBitmap(wxArtProvider::GetBitmap(art, "wxART_OTHER_C", wxSize(iconSize, iconSize)), wxLEFT);
        buttons->Add(button, 0, wxLEFT, FromDIP(10));
        return button;
    };
    m_clipboard = add(ID_CLIPBOARD, "To clipboard", "wxART_COPY");
    m_newFile = add(ID_NEW_FILE, "New File", "wxART_FILE_OPEN_NEW");
    m_inPlace = add(ID_IN_PLACE, "In Place", "wxART_TRANSFORM");
    add(wxID_CANCEL, "Cancel", nullptr);
    // Called once the three buttons exist, because it uses their pointers unchecked.
    SetOutputButtons(false);
    return buttons;
}

zefra::TransformChain TransformDialog::GetEditedChain() const
{
    // The steps as they stand now, which may be ahead of m_chain, the copy StartPreview took for
    // its latest run.
    return m_chainControl->GetChain();
}

// --- the catalogue ---------------------------------------------------------------

bool TransformDialog::FillTransformTree(const std::string& filter, bool reload, const std::string& select)
{
    // Rebuilds the tree from nothing, so the selection and the open folders are lost. The item
    // data is freed with the items, and no pointer to it may be kept across a call.
    m_tree->DeleteAllItems();
    std::vector<zefra::TransformInfo> transforms;
    try {
        // With reload the transformer is asked to read its transforms again; a search passes false
        // and works with the list as it is.
        transforms = m_transformer->GetAvailableTransforms(reload);
    } catch (const std::exception& e) {
        Message(this, FromEngine(e.what()));
        // Queued and not called directly, because the constructor also comes through here, before
        // the dialog is on screen.
        CallAfter([this] { Close(); });
        return false;
    }

    const wxBitmapBundle opened = wxArtProvider::GetBitmapBundle("wxART_FOLDER_OPEN", "wxART_OTHER_C");
    const wxBitmapBundle closed = wxArtProvider::GetBitmapBundle("wxART_FOLDER_CLOSED", "wxART_OTHER_C");
    // One container per category, made when its first matching transform appears, so a filter
    // leaves no empty folders.
    std::map<std::string, wxDataViewItem> folders;
    // Each icon name is looked up once and its bundle reused for further items.
    std::map<std::string, wxBitmapBundle> icons;
    std::vector<wxDataViewItem> expand;
    wxDataViewItem selected;
    for (const zefra::TransformInfo& info : transforms) {
        // A transform stays if its name or its description contains the filter, whatever the case.
        if (!filter.empty() && !zefra::ContainsNoCase(info.name, filter) &&
            !zefra::ContainsNoCase(info.description, filter))
            continue;
        // Left invalid for a transform without a category, which puts it at the top level.
        wxDataViewItem parent;
        if (!info.category.empty()) {
            auto [folder, added] = folders.try_emplace(info.category);
            if (added) {
                folder->second = m_tree->AppendContainer(wxDataViewItem(), FromEngine(info.category));
                m_tree->SetItemIcon(folder->second, closed);
                m_tree->SetItemExpandedIcon(folder->second, opened);
                // Without a filter, text mode opens the "text / scripts" folder and binary mode
                // opens the others: the comparison holds for true with true and for false with
                // false. With a filter each folder opens, so that the hits can be seen.
                const bool scripts = info.category == "text / scripts";
                if (!filter.empty() || scripts == m_textMode || info.name == select)
                    expand.push_back(folder->second);
            }
            parent = folder->second;
        }
        auto [icon, added] = icons.try_emplace(info.icon);
        if (added)
            icon->second = wxArtProvider::GetBitmapBundle(wxString::FromUTF8(info.icon), "wxART_OTHER_C");
        // The new item takes ownership of the client data.
        const wxDataViewItem item =
            m_tree->AppendItem(parent, FromEngine(info.name), -1, new TransformClientData(info));
        m_tree->SetItemIcon(item, icon->second);
        if (!select.empty() && info.name == select)
            selected = item;
    }
    // Expanded once they hold their items: an empty folder does not open.
    for (const wxDataViewItem& folder : expand)
        m_tree->Expand(folder);
    // Not set when nothing was to be selected or the filter hid the transform.
    if (selected.IsOk()) {
        m_tree->Select(selected);
        m_tree->EnsureVisible(selected);
    }
    return true;
}

void TransformDialog::OnSearch(wxCommandEvent&)
{
    // Runs at each change of the text. The filter is UTF-8, like the engine's names it is compared
    // with.
    FillTransformTree(m_search->GetValue().utf8_string(), false, std::string());
}

void TransformDialog::OnRefresh(wxCommandEvent&)
{
    // Keeps the current filter while the transforms are read again.
    if (FillTransformTree(m_search->GetValue().utf8_string(), true, std::string()))
        ShowUserErrors();
}

void TransformDialog::ShowUserErrors()
{
    // Returns without touching the panel when there are no problems, so the hint or description
    // stays.
    const std::vector<std::string> problems = m_transformer->GetUserErrors();
    if (problems.empty())
        return;
    wxString text = "Some of your transforms could not be loaded:";
    for (const std::string& problem : problems)
        text += "\n" + FromEngine(problem);
    m_info->SetLabel(text);
    Layout();
}

void TransformDialog::OnTransformSelected(wxDataViewEvent& event)
{
    const wxDataViewItem item = event.GetItem();
    // Null for a folder or when nothing is selected; the panel and the file button then keep what
    // they showed.
    const auto* data = item.IsOk() ? dynamic_cast<const TransformClientData*>(m_tree->GetItemData(item)) : nullptr;
    if (!data)
        return;
    const zefra::TransformInfo& info = data->GetInfo();
    m_info->SetLabel(FromEngine(info.description));
    const auto& environment = m_inputs.environment;
    // Built-in transforms are shown, the user's edited.
    const bool builtIn = environment && !info.source.empty() &&
                         SameFolder(info.source.parent_path(), environment->GetDataPath() / "transforms");
    // False without an environment or a source file: a transform counts as built in only if its
    // file lies directly in the data path's "transforms" folder.
    m_pythonFile->SetReadOnly(builtIn);
    m_pythonFile->SetSearchText("class " + FromEngine(info.className));
    // A transform without a source clears the file, so the button does not go on showing the
    // previous one's.
    m_pythonFile->SetFile(info.source.empty() ? wxString() : PathText(info.source));
    Layout();
}

void TransformDialog::OnTransformActivated(wxDataViewEvent& event)
{
    const wxDataViewItem item = event.GetItem();
    const auto* data = item.IsOk() ? dynamic_cast<const TransformClientData*>(m_tree->GetItemData(item)) : nullptr;
    if (!data)
        return;
    try {
        // The number of steps is the position after the last, and the empty value list gives each
        // parameter its default.
        m_chainControl->InsertTransform(data->GetInfo(), m_chainControl->GetControls().size(), {});
    } catch (const std::exception& e) {
        Message(this, FromEngine(e.what()));
        return;
    }
    // Scroll counts in units, not pixels: a client height of 640 with a step of 32 gives 20. The
    // -1 leaves the horizontal position alone.
    m_chainControl->Scroll(-1, m_chainControl->GetClientSize().y / FromDIP(kChainScrollStep));
}

void TransformDialog::OnTransformBeginDrag(wxDataViewEvent& event)
{
    const wxDataViewItem item = event.GetItem();
    const auto* data = item.IsOk() ? dynamic_cast<const TransformClientData*>(m_tree->GetItemData(item)) : nullptr;
    if (!data) {
        event.Veto();
        return;
    }
    // The transform's name is all that travels; the chain control looks it up again on the drop.
    event.SetDataObject(new wxTextDataObject(FromEngine(data->GetInfo().name)));
    event.SetDragFlags(wxDrag_CopyOnly);
}

void TransformDialog::OnPythonFileSaved(wxCommandEvent&)
{
    const fs::path saved(m_pythonFile->GetFile().fn_str().data());
    // Positions are collected first and removed later, because removing inside the loop would
    // shift the controls being walked.
    std::vector<std::size_t> stale;
    const auto& controls = m_chainControl->GetControls();
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const zefra::TransformInfo& info = controls[i]->GetInfo();
        if (info.source.empty() || !SameFolder(info.source, saved))
            continue;
        try {
            // Compares the transformer's present answer with the copy the step was built from. The
            // step's editors were made for the old parameters, so a changed prototype makes it
            // unusable.
            if (!SamePrototype(m_transformer->GetTransform(info.name), info))
                stale.push_back(i);
        } catch (const std::exception&) {
            // A lookup that throws counts as a change too, for instance when the class was renamed
            // or removed.
            stale.push_back(i);
        }
    }
    if (!stale.empty()) {
        Message(this, "The prototype of at least one element of your chain has changed, it/they will be deleted "
                      "from the current chain");
        // From the highest position down, so the remaining ones stay right. For 1 and 3, removing
        // 1 first would move the other to 2, and 3 would then name a different step or none.
        for (auto it = stale.rbegin(); it != stale.rend(); ++it)
            m_chainControl->RemoveTransform(*it);
        FillTransformTree(m_search->GetValue().utf8_string(), true, std::string());
    }
    // Done even if no prototype changed: the saved code may turn the same input into other bytes,
    // so the shown output is out of date.
    SetOutputButtons(false);
    if (m_autoPreview->GetValue())
        m_timer->StartOnce(kDebounceMs);
}

void TransformDialog::OnHelp(wxCommandEvent&)
{
    if (m_inputs.openHelp)
        m_inputs.openHelp("/ui/transforms.html");
}

void TransformDialog::OnSize(wxSizeEvent& event)
{
    event.Skip();
    Layout();
}

// --- previews ---------------------------------------------------------------------

void TransformDialog::OnChainChanged(wxCommandEvent&)
{
    // The output on show belongs to the earlier chain and must not be handed out for this one.
    SetOutputButtons(false);
    // What runs now previews a chain that is gone.
    if (m_worker)
        m_worker->token->Cancel();
    // StartOnce restarts a running timer: changes at 0, 100 and 200 ms give one preview at about
    // 500 ms. If the cancelled run has not ended by then, StartPreview defers the new one.
    if (m_autoPreview->GetValue())
        m_timer->StartOnce(kDebounceMs);
}

void TransformDialog::OnAutoPreview(wxCommandEvent& event)
{
    // The button is for manual mode; with auto preview on, the timer does its work.
    m_previewButton->Enable(!m_autoPreview->GetValue());
    // Switching it on counts as a change, so a preview of the current chain follows without
    // further edits.
    if (m_autoPreview->GetValue())
        OnChainChanged(event);
}

void TransformDialog::OnPreview(wxCommandEvent&)
{
    StartPreview();
}

void TransformDialog::OnTimer(wxTimerEvent&)
{
    StartPreview();
}

void TransformDialog::OnPreviewMode(wxCommandEvent& event)
{
    // The number is passed on to SwitchView, and both previews get the same one so that input and
    // output can be compared.
    int view = 0;
    switch (event.GetId()) {
    case ID_HEXA:
        view = 2;
        break;
    case ID_TEXT:
        view = 3;
        break;
    case ID_DISASSEMBLY:
        view = 4;
        break;
    }
    for (TransformPreview* preview : {m_inputPreview.get(), m_outputPreview.get()})
        if (preview)
            preview->SwitchView(view);
}

void TransformDialog::StartPreview()
{
    // One thread at a time: a request during a run starts when it ends.
    if (m_running) {
        // A flag and not a count: several requests during one run lead to a single new run, which
        // reads the chain as it is at that moment.
        m_previewDeferred = true;
        return;
    }
    m_previewDeferred = false;
    m_previewButton->Disable();
    // Kept beside the output, so that m_chain is the chain the output was made with, even if the
    // editor changes later.
    m_chain = m_chainControl->GetChain();
    // No output exists from here until ShowOutput sets a new one; a failed or cancelled run leaves
    // it null.
    m_output.reset();
    SetOutputButtons(false);
    m_errorText->Hide();
    if (m_outputPreview)
        m_outputPreview->GetWindow()->Show();

    auto worker = std::make_shared<Worker>();
    worker->chain = m_chain;
    worker->transformer = m_transformer;
    // Asked anew for each run, so the bound can follow what the opener allows at the time.
    worker->maxOutput = m_inputs.outputLimit ? m_inputs.outputLimit() : kDefaultOutputLimit;
    // Taking the next ticket makes this run the latest, and events still on their way from an
    // earlier one are dropped.
    worker->ticket = m_replies.Next();
    worker->dialog = this;
    try {
        // Read here and not on the thread, so that the thread has no need of the File. Without an
        // input the vector stays empty and the chain runs on zero bytes.
        if (m_input)
            worker->input = m_input->ReadCopyVector(0, m_input->GetSize());
    } catch (const std::exception& e) {
        // m_running is not yet set, so restoring the button is all this early return needs.
        ShowPreviewError(FromEngine(e.what()));
        m_previewButton->Enable(!m_autoPreview->GetValue());
        return;
    }

    Freeze();
    m_nextStep = 0;
    const auto& controls = m_chainControl->GetControls();
    // At least 1, so that an empty chain still gives a valid range. Switched-off steps count as
    // well, since the gauge is set from positions.
    m_gauge->SetRange(std::max<int>(1, static_cast<int>(controls.size())));
    m_gauge->SetValue(0);
    m_gauge->Show();
    for (TransformControl* control : controls) {
        // Clears the Done and Failed colours of the previous run.
        control->SetState(TransformControl::State::Waiting);
        control->Refresh();
    }
    Layout();
    Thaw();
    Update();

    // Set before the thread starts and cleared when its done event is handled, so that a second
    // thread cannot overlap it.
    m_running = true;
    m_worker = worker;
    try {
        // The closure's own shared pointer keeps the Worker alive, and the thread is detached so
        // that closing the dialog need not wait for a long step.
        std::thread([worker] { RunChain(worker); }).detach();
    } catch (const std::exception& e) {
        // If the thread could not be started no done event will come, so the state that
        // OnPreviewFinished would reset is reset here.
        m_running = false;
        m_worker.reset();
        m_gauge->Hide();
        ShowPreviewError(FromEngine(e.what()));
        m_previewButton->Enable(!m_autoPreview->GetValue());
    }
}

void TransformDialog::OnPreviewStep(wxThreadEvent& event)
{
    // After a cancel the editor may already hold other steps, and the position would colour the
    // wrong one.
    if (!m_worker || m_worker->token->IsCancelled())
        return;
    const auto& controls = m_chainControl->GetControls();
    // Link and control positions agree, because GetChain keeps a switched-off step as a link with
    // an empty name.
    const std::size_t index = static_cast<std::size_t>(event.GetInt());
    if (index >= controls.size())
        return;
    controls[index]->SetState(TransformControl::State::Done);
    controls[index]->Refresh();
    // The first position not known to be done; after an error, the search for the failed step
    // starts here.
    m_nextStep = index + 1;
    m_gauge->SetValue(static_cast<int>(index + 1));
    m_gauge->Refresh();
    Update();
}

void TransformDialog::OnPreviewFinished(wxThreadEvent& event)
{
    if (!m_worker)
        return;
    // Moved out so that m_worker is null before a deferred run sets it again; this copy keeps the
    // output alive until the method ends.
    const std::shared_ptr<Worker> worker = std::move(m_worker);
    m_running = false;
    Freeze();
    m_gauge->Hide();
    // The token is tested as well as the event's flag, because a change may cancel the run after
    // the thread has posted its success.
    if (event.GetInt() == 0 && !worker->token->IsCancelled()) {
        const wxString error = event.GetString();
        if (!error.empty()) {
            const auto& controls = m_chainControl->GetControls();
            // The failed step is the first enabled one from m_nextStep on. If step 0 was done, 1
            // is off and 2 failed, the search starts at 1, skips it and marks 2.
            for (std::size_t i = m_nextStep; i < controls.size(); ++i)
                if (controls[i]->IsEnabledStep()) {
                    controls[i]->SetState(TransformControl::State::Failed);
                    controls[i]->Refresh();
                    break;
                }
            ShowPreviewError(error);
        } else {
            std::vector<std::uint8_t> bytes;
            {
                std::lock_guard<std::mutex> lock(worker->mutex);
                bytes = std::move(worker->output);
            }
            ShowOutput(std::move(bytes));
        }
    }
    Layout();
    Thaw();
    // Comes last, when the finished run's state is cleared. In that case the new run's own end
    // restores the Preview button.
    if (m_previewDeferred)
        StartPreview();
    else
        m_previewButton->Enable(!m_autoPreview->GetValue());
}

void TransformDialog::ShowPreviewError(const wxString& text)
{
    // Earlier messages are removed, so only the latest failure is shown.
    m_errorText->Clear();
    m_errorText->AppendPlainText(text, 0);
    m_errorText->Commit(true);
    m_errorText->Show();
    // Error text and output preview share one place; StartPreview swaps them back.
    if (m_outputPreview)
        m_outputPreview->GetWindow()->Hide();
    Layout();
}

void TransformDialog::ShowOutput(std::vector<std::uint8_t> bytes)
{
    m_outputSize->SetLabel(wxString::Format("Output size: %zu bytes", bytes.size()));
    // The new number may be wider than the old, so the row is laid out again.
    m_outputSize->GetContainingSizer()->Layout();
    // The buffer takes over the bytes, and the dialog and the output analysis then use the same
    // file object.
    m_output = std::make_shared<zefra::FileBuffer>(std::move(bytes), L"transformed", L"");
    if (m_outputAnalysis) {
        m_outputAnalysis->SetFile(m_output);
        try {
            // Made anew for each output: the earlier mapping describes the regions of the file
            // just replaced, whose size may differ.
            auto mapping = std::make_shared<zefra::SectionMapping>(*m_outputAnalysis);
            zefra::ComputeContext context(*m_outputAnalysis, mapping->GetTag());
            mapping->Compute(context);
            m_outputAnalysis->Annotate(mapping, false);
        } catch (const std::exception& e) {
            wxLogDebug("preview mapping: %s", e.what());
        }
        // Told last, after the file and its mapping have been changed, so that the view finds both
        // in their new state. It is told even if the mapping failed.
        if (m_outputPreview)
            m_outputPreview->FileReplaced();
    }
    // Has to follow the assignment of m_output, whose size decides about the In Place button.
    SetOutputButtons(true);
}

void TransformDialog::SetOutputButtons(bool enable)
{
    m_clipboard->Enable(enable);
    m_newFile->Enable(enable);
    // In binary mode the output may replace the input only if it is no longer: 20 bytes over 16
    // leave In Place off, 12 over 16 allow it. Text mode drops that condition.
    const bool fits = m_output && m_input && m_output->GetSize() <= m_input->GetSize();
    m_inPlace->Enable(enable && (m_textMode || fits));
}

// --- keys -------------------------------------------------------------------------

bool TransformDialog::CopyFromPreview()
{
    // The focus is usually on a child of the preview, so each preview's window is tested for being
    // it or containing it.
    wxWindow* focus = wxWindow::FindFocus();
    auto within = [focus](TransformPreview* preview) {
        wxWindow* window = preview ? preview->GetWindow() : nullptr;
        return window && focus && (focus == window || window->IsDescendant(focus));
    };
    TransformPreview* preview = within(m_outputPreview.get()) ? m_outputPreview.get()
                                : within(m_inputPreview.get()) ? m_inputPreview.get()
                                                               : nullptr;
    if (!preview)
        return false;
    if (preview->CopySelection())
        wxLogStatus("Selection copied");
    // True even if there was nothing to copy: the focus is in a preview, so the key is used up and
    // goes no further.
    return true;
}

void TransformDialog::OnKeyboardDown(wxKeyEvent& event)
{
    // Removes the last status message, so that "Selection copied" appears only after a copy that
    // worked.
    wxLogStatus(wxString());
    if (event.GetKeyCode() == 'C' && event.ControlDown())
        CopyFromPreview();
}

// --- templates --------------------------------------------------------------------

std::map<wxString, std::string> TransformDialog::GetTemplates() const
{
    // An ordered map, so the combo box lists the templates by name. It stays empty without a store
    // or a saved template.
    std::map<wxString, std::string> templates;
    wxConfigBase* config = m_host.GetConfigStore();
    if (!config || !config->HasGroup(kTemplateGroup))
        return templates;
    // The current path is state of the shared store, so it is put back afterwards; other users'
    // relative keys would otherwise end up in this group.
    const wxString previous = config->GetPath();
    config->SetPath(kTemplateGroup);
    wxString name;
    long cookie = 0;
    // Walks the group's entries and not its subgroups.
    for (bool more = config->GetFirstEntry(name, cookie); more; more = config->GetNextEntry(name, cookie))
        templates[name] = config->Read(name, wxString()).utf8_string();
    // An empty path means the root and is set back as "/".
    config->SetPath(previous.empty() ? wxString("/") : previous);
    return templates;
}

void TransformDialog::RefreshTemplateList()
{
    // Kept across Clear, which would also wipe a name the user has typed.
    const wxString text = m_templates->GetValue();
    m_templates->Clear();
    for (const auto& [name, chain] : GetTemplates())
        m_templates->Append(name);
    m_templates->SetValue(text);
}

void TransformDialog::OnSaveTemplate(wxCommandEvent&)
{
    std::string text;
    try {
        // GetTemplateChain and not GetChain, which blanks the names of switched-off steps, so they
        // could not be restored on loading. It runs before the questions, so a chain that cannot
        // be saved fails first.
        text = m_chainControl->GetTemplateChain().Serialize();
    } catch (const std::exception& e) {
        ErrorMessage(this, FromEngine(e.what()), "Could not serialize chain");
        return;
    }
    const wxString name = m_templates->GetValue();
    if (name.empty()) {
        Message(this, "Please give a template name in the combo box");
        return;
    }
    // The store would take the slash for a group.
    if (name.Find('/') != wxNOT_FOUND) {
        Message(this, "Template names cannot contain '/'");
        return;
    }
    // The question is put only if the name is taken; No and Cancel both leave the stored template
    // as it was.
    if (GetTemplates().count(name) != 0 &&
        wxMessageBox(wxString::Format("The transform chain template '%s' is already defined, overwrite?", name),
                     "Overwrite template", wxYES_NO | wxCANCEL | wxICON_QUESTION, this) != wxYES)
        return;
    wxConfigBase* config = m_host.GetConfigStore();
    if (!config)
        return;
    config->Write(kTemplateGroup + "/" + name, wxString::FromUTF8(text));
    // Written out now, so the template does not depend on the store being saved later.
    config->Flush();
    RefreshTemplateList();
    Message(this, wxString::Format("Transform chain successfully saved as template '%s'", name));
}

void TransformDialog::OnLoadTemplate(wxCommandEvent& event)
{
    // Falls back to the text in the box when the event carries no name.
    const wxString name = event.GetString().empty() ? m_templates->GetValue() : event.GetString();
    const std::map<wxString, std::string> templates = GetTemplates();
    const auto found = templates.find(name);
    if (found == templates.end()) {
        Message(this, "Template not found");
        return;
    }
    try {
        // Deserialize finishes before SetChain starts, so text that cannot be parsed leaves the
        // present chain alone. An unknown transform name fails later, inside SetChain, with the
        // steps before it already in place.
        m_chainControl->SetChain(zefra::TransformChain::Deserialize(found->second));
    } catch (const std::exception& e) {
        const wxString text = FromEngine(e.what());
        ErrorMessage(this, text, wxString::Format("Could not deserialize chain: %s", text));
    }
}

// --- the user's transforms ------------------------------------------------------------

void TransformDialog::CreateUserTransform(wxCommandEvent&)
{
    // Edits a copy of the user's file in a modal editor, writes it, reads the catalogue again and
    // puts the old text back if that reports problems.
    const fs::path file = m_transformer->GetUserTransformFile();
    if (file.empty()) {
        ErrorMessage(this, "Please setup a user data directory first", "Error");
        return;
    }
    const wxString path = PathText(file);

    std::error_code error;
    // The overload with an error code does not throw; a path that cannot be examined counts as
    // absent.
    const bool exists = fs::exists(file, error);
    std::string backup;
    if (exists) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        // Catches a file that did not open. An empty file passes, because inserting nothing marks
        // bytes as failed and not in.
        if (!in && !in.eof()) {
            ErrorMessage(this, wxString::Format("Cannot read file: %s", path), "Error");
            return;
        }
        // The exact bytes as read, before the import line and the skeleton are added; this is what
        // a failed load restores.
        backup = bytes.str();
    }
    wxString text = wxString::FromUTF8(backup);
    // What cannot be shown as text would be lost by the editor's save.
    if (text.empty() && !backup.empty()) {
        ErrorMessage(this, wxString::Format("Cannot read file: %s is not UTF-8 text", path), "Error");
        return;
    }
    // A file that already has the line is not given a second one; a new or empty file gets it as
    // its first line.
    if (!text.Contains(kImportLine))
        text.Prepend(wxString(kImportLine) + "\n");
    text += "\n";
    for (const char* line : kSkeleton)
        text += wxString(line) + "\n";

    ScintillaEditorDialog editor(m_host, m_inputs.pythonCheck, this, wxDefaultPosition, FromDIP(wxSize(1024, 768)),
                                 wxString::Format("Edit python file %s", path), text, false);
    editor.GetEditor()->SetReadOnly(false);
    // The skeleton stands at the end, so the editor opens where the user has to fill it in.
    editor.GetEditor()->DocumentEnd();
    // Nothing has been written so far, so leaving the editor without OK changes nothing on disk.
    if (editor.ShowModal() != wxID_OK)
        return;
    for (int marker = 0; marker <= 9; ++marker)
        editor.GetEditor()->MarkerDeleteAll(marker);

    // The error is not tested here: if the folder could not be made, the write that follows fails
    // and is reported.
    fs::create_directories(file.parent_path(), error);
    if (!WriteUserFile(path, editor.GetEditor()->GetText().utf8_string())) {
        ErrorMessage(this, wxString::Format("Cannot save file: %s", path), "Error");
        return;
    }

    // Without a filter, so that the new transform shows whatever the search box holds.
    const bool filled = FillTransformTree(std::string(), true, std::string());
    const std::vector<std::string> problems = m_transformer->GetUserErrors();
    // Both are needed: filled is false if the catalogue as a whole threw, while problems lists
    // transforms that did not load by themselves.
    if (filled && problems.empty())
        return;
    wxString reasons;
    for (const std::string& problem : problems)
        reasons += (reasons.empty() ? "" : "\n") + FromEngine(problem);
    ErrorMessage(this, wxString::Format("Error when parsing file: %s .. restoring backup", reasons), "Error");
    // If there was no file before, backup is empty and an empty file stays behind.
    if (!WriteUserFile(path, backup))
        ErrorMessage(this, wxString::Format("Cannot save file: %s", path), "Error");
    // Read once more, so that the tree and the transformer match the restored file and not the
    // rejected one.
    FillTransformTree(std::string(), true, std::string());
}
