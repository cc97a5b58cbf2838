// Right-click commands that reach scripts: the snippet and help page of an
// element scripts can reach, the data scripts that wrap bytes into a new
// program or download the URL the bytes name, and the calculator.
//
// The data scripts (data/scripts/) run in the script view, which shows only
// their output: their progress, their errors and what they made, which
// opens as a new workspace when the script ends. A download runs there on
// the view's worker, so the window goes on meanwhile; the URL is shown and
// agreed to first.
#include "gui/workspace/projectpanel.h"

#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/selection.h"
#include "engine/data/components.h"
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/app/mainframe.h"
#include "gui/app/pyrunner.h"
#include "gui/dialogs/calcdialog.h"
#include "gui/dialogs/downloaddialog.h"
#include "gui/views/scriptedit.h"
#include "gui/workspace/clientdata.h"

#include <pybind11/pybind11.h>

#include <wx/clipbrd.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include <chrono>
#include <stdexcept>
#include <typeinfo>

namespace py = pybind11;

namespace {

// The download script, as a module (the URL it reads, for the question) and
// as the script file that downloads (below the "scripts" data folder).
const char* const kDownloadModule = "scripts.utils.download_selected_string";
const char* const kDownloadScript = "utils/download_selected_string.py";

// The element of a menu's NoteClientData, when it is one scripts reach.
const zefra::ScriptableNote* MenuScriptable(const wxCommandEvent& event)
{
    const auto* data = GetMenuClientData<NoteClientData>(event);
    return data ? dynamic_cast<const zefra::ScriptableNote*>(data->GetNote()) : nullptr;
}

// The first line of a script's failure ("ValueError: ..."), without the
// runner's prefix and the traceback.
wxString ScriptError(const std::exception& e)
{
    std::string text = e.what();
    const std::string prefix = "Python failed running ";
    if (text.compare(0, prefix.size(), prefix) == 0) {
        const std::size_t colon = text.find(": ");
        if (colon != std::string::npos)
            text.erase(0, colon + 2);
    }
    if (const std::size_t end = text.find('\n'); end != std::string::npos)
        text.erase(end);
    return wxString::FromUTF8(text);
}

// module.function(arguments...) of a data script, its result a text (a
// str), while both interpreter locks are held. Throws std::runtime_error
// when the script fails or answers another type.
template <class... Args>
wxString CallDataScript(zefra::ZScript& python, const char* module, const char* function, const Args&... arguments)
{
    // A running script holds the interpreter for its whole run: the command
    // is refused instead of freezing the window until the script ends.
    const auto lock = TryLockInterpreter(python, std::chrono::seconds(2));
    if (!lock.owns_lock())
        throw std::runtime_error(kInterpreterBusy);
    py::gil_scoped_acquire gil;
    const DiscardedOutput discarded(python);
    // The engine's classes exist in Python once the module is made.
    try {
        py::module_::import("quorix");
    } catch (const py::error_already_set& e) {
        throw std::runtime_error(std::string("Python failed running quorix: ") + e.what());
    }
    const py::object result = RunPythonFunction(python, module, function, arguments...);
    if (!py::isinstance<py::str>(result))
        throw std::runtime_error(std::string(module) + "." + function + " did not answer a text");
    return wxString::FromUTF8(result.cast<std::string>());
}

std::shared_ptr<zefra::ZScript> Interpreter(const zefra::Analysis& analysis)
{
    const auto environment = analysis.GetEnvironment();
    auto python = environment ? environment->GetPython() : nullptr;
    if (!python || !Py_IsInitialized())
        throw std::runtime_error("the Python interpreter is not running");
    return python;
}

// Whether the menu's element is the selection itself: the 'SEL' element
// over exactly the last selection (its mask lives in the selection).
bool IsSelectionElement(const NoteClientData& data, const zefra::SelectedRange& selection)
{
    return data.GetAnnotation() && data.GetAnnotation()->GetTag() == zefra::Selected::tag && data.GetNote() &&
           typeid(*data.GetNote()) == typeid(zefra::LocalizedNote) && selection.GetStart() == data.GetAddress() &&
           selection.GetSize() == data.GetSize();
}

} // namespace

// ---------------------------------------------------------------------------
// Snippets and help pages of the elements scripts reach

void ProjectPanel::OnContextScriptToEditor(wxCommandEvent& event)
{
    const auto* element = MenuScriptable(event);
    if (!element)
        return;
    auto* editor = dynamic_cast<ScriptEdit*>(SwitchView(VIEW_SCRIPT, true, true));
    if (editor)
        editor->InsertSnippet(wxString(element->GetScriptSnippet(m_analysis)));
}

void ProjectPanel::OnContextScriptCopy(wxCommandEvent& event)
{
    const auto* element = MenuScriptable(event);
    if (!element)
        return;
    const wxString snippet(element->GetScriptSnippet(m_analysis));
    wxClipboardLocker locker;
    if (!locker || !wxTheClipboard->SetData(new wxTextDataObject(snippet))) {
        wxLogStatus("Could not open the clipboard: %s was not copied", snippet);
        return;
    }
    wxLogStatus("%s copied to clipboard", snippet);
}

void ProjectPanel::OnContextScriptHelp(wxCommandEvent& event)
{
    const auto* element = MenuScriptable(event);
    if (!element)
        return;
    if (MainFrame* window = m_app ? m_app->GetWindow() : nullptr)
        window->OpenHelpPage(wxString::FromUTF8(element->GetScriptHelp()));
}

// ---------------------------------------------------------------------------
// Calculator

void ProjectPanel::OnContextCalculator(wxCommandEvent& event)
{
    const auto* data = GetMenuClientData<AddressClientData>(event);
    if (!data)
        return;
    // File offsets ("#") and relative addresses ("@") as hexadecimal numbers.
    wxString text(m_analysis->ppa(data->GetAddress(), false, false));
    text.Replace("#", "0x");
    text.Replace("@", "0x");
    if (ConfigStore* cache = m_app ? m_app->GetCache() : nullptr)
        cache->Write("GUI/LastCalcInput", text);
    ShowCalculator(m_app, this);
}

void ProjectPanel::ShowCalculator(DisasmApp* app, ProjectPanel* parent)
{
    if (!app || !parent)
        return;
    // Each evaluation and jump asks for the workspace in front anew.
    CalcContext context;
    context.current = [app]() -> std::pair<std::shared_ptr<zefra::Analysis>, std::uint64_t> {
        MainFrame* window = app->GetWindow();
        ProjectPanel* panel = window ? window->GetCurrentProject() : nullptr;
        if (!panel)
            return {nullptr, std::uint64_t(-1)};
        return {panel->GetAnalysis(), panel->GetCurrentOffset()};
    };
    context.show = [app](std::uint16_t id, std::uint64_t address) {
        MainFrame* window = app->GetWindow();
        if (ProjectPanel* panel = window ? window->FindProject(id) : nullptr)
            panel->ViewAs(address, panel->GetCurrentViewId(), true, true);
    };
    (new CalcDialog(*app, parent, std::move(context)))->Show();
}

// ---------------------------------------------------------------------------
// Data scripts

void ProjectPanel::EncapsulateInNewFile(wxCommandEvent& event, const char* script)
{
    const auto* data = GetMenuClientData<NoteClientData>(event);
    if (!data)
        return;
    const zefra::SelectedRange selection = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    if (!IsSelectionElement(*data, selection))
        m_analysis->Select(zefra::SelectedRange(data->GetAddress(), data->GetAddress() + data->GetSize()));
    RunScript(script);
}

void ProjectPanel::OnContextSaveAsNewPe(wxCommandEvent& event)
{
    EncapsulateInNewFile(event, "PE/save_as_new_pe.py");
}

void ProjectPanel::OnContextSaveAsNewElf(wxCommandEvent& event)
{
    EncapsulateInNewFile(event, "ELF/save_as_new_elf.py");
}

void ProjectPanel::DownloadSelectedUrl()
{
    // The question would be asked in vain: the script view runs one script
    // at a time.
    if (WarnIfScriptRunning())
        return;
    wxWindow* top = wxGetTopLevelParent(this);
    wxString shown;
    try {
        const std::shared_ptr<zefra::ZScript> python = Interpreter(*m_analysis);
        const wxString url = CallDataScript(*python, kDownloadModule, "selected_url", m_analysis);
        // A user name and password in the URL are used, never shown.
        shown = CallDataScript(*python, kDownloadModule, "public_url", url);
    } catch (const std::exception& e) {
        wxMessageBox(wxString::Format("Cannot download the selected string: %s", ScriptError(e)), "Message", wxOK,
                     top);
        return;
    }
    // The address comes from the file: the user sees it before anything is
    // fetched.
    if (wxMessageBox(wxString::Format("Download %s and analyze it?", shown), "Download and Analyze",
                     wxYES_NO | wxICON_QUESTION, top) != wxYES)
        return;
    // The script fetches on the script view's worker, showing its progress
    // there; the view's stop button ends it, and what it fetched opens in a
    // new tab when it ends.
    RunScript(kDownloadScript);
}

void ProjectPanel::OnContextDownloadString(wxCommandEvent& event)
{
    if (const auto* data = GetMenuClientData<NoteClientData>(event)) {
        if (!dynamic_cast<const zefra::String*>(data->GetNote()))
            return;
        m_analysis->Select(zefra::SelectedRange(data->GetAddress(), data->GetAddress() + data->GetSize()));
        DownloadSelectedUrl();
        return;
    }
    if (const auto* text = GetMenuClientData<wxStringClientData>(event)) {
        std::shared_ptr<zefra::File> file;
        wxString path;
        {
            DownloadDialog dialog(this, *m_app, [app = m_app] { return app->GetServiceRequestSettings(); },
                                  text->GetData());
            if (dialog.ShowModal() != wxID_OK)
                return;
            file = dialog.GetFile();
            path = dialog.GetPath();
        }
        if (MainFrame* window = m_app ? m_app->GetWindow() : nullptr; window && file)
            window->StartProject(path, file, nullptr, nullptr, true);
    }
}

void ProjectPanel::OnContextDownloadSelection(wxCommandEvent& event)
{
    if (GetMenuClientData<NoteClientData>(event))
        DownloadSelectedUrl();
}
