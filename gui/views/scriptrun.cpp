// A script run: the launch, the worker, the flush, the stop and the
// completion (see scriptedit.h).
#include "gui/views/scriptedit.h"

#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "gui/app/pyinterrupt.h"
#include "gui/markup/bmleditor.h"
#include "gui/toolkit/art.h"
#include "gui/views/viewhost.h"

#include <pybind11/pybind11.h>
#include <wx/artprov.h>
#include <wx/bmpbuttn.h>
#include <wx/event.h>
#include <wx/file.h>
#include <wx/filename.h>
#include <wx/gauge.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/stc/stc.h>
#include <wx/textbuf.h>
#include <wx/timer.h>

#include <chrono>
#include <thread>

namespace py = pybind11;

namespace {

/// The id of the completion event the worker queues to the view.
constexpr int kScriptFinished = 9;
/// How long a view that goes away waits for its script to stop.
constexpr auto kAbandonWait = std::chrono::seconds(2);

wxTextFileType LineEnds(int eolMode)
{
    switch (eolMode) {
    case wxSTC_EOL_CRLF:
        return wxTextFileType_Dos;
    case wxSTC_EOL_CR:
        return wxTextFileType_Mac;
    case wxSTC_EOL_LF:
        return wxTextFileType_Unix;
    default:
        return wxTextBuffer::typeDefault;
    }
}

void RemoveFile(const wxString& path)
{
    if (!path.empty() && wxFileExists(path))
        wxRemoveFile(path);
}

// The interpreter lock, waited for on the worker while the run goes on: a
// script left running by a closed view may hold it, and a stop must still
// end this run.
std::unique_lock<std::recursive_mutex> LockInterpreter(zefra::ZScript& interpreter, const GuiBindings& bindings)
{
    std::unique_lock<std::recursive_mutex> lock(interpreter.GetPybindLock(), std::try_to_lock);
    while (!lock.owns_lock() && !bindings.IsStopRequested() && !bindings.HasEnded()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lock.try_lock();
    }
    return lock;
}

// The module's script interface, also when the module was made before the
// script views registered it.
void EnsureGuiModule()
{
    py::module_ quorix = py::module_::import("quorix");
    if (!py::hasattr(quorix, "UI"))
        DefineGuiBindings(quorix);
}

// The failure of a run as the output shows it.
std::wstring Describe(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const py::error_already_set& e) {
        return wxString::FromUTF8(e.what()).ToStdWstring();
    } catch (const std::exception& e) {
        return wxString::FromUTF8(e.what()).ToStdWstring();
    } catch (...) {
        return L"Unknown error";
    }
}

// With Python's global lock held: runs the script with `gui` and `analysis`
// and its output streams through `gui`; streams restored afterwards.
void RunInPython(const std::shared_ptr<GuiBindings>& bindings, zefra::ZScript& interpreter,
                 const std::shared_ptr<zefra::Analysis>& analysis, const std::filesystem::path& path,
                 const std::wstring& fileName)
{
    std::exception_ptr failure;
    py::object sys, savedOut, savedErr;
    py::dict globals;
    try {
        sys = py::module_::import("sys");
        savedOut = sys.attr("stdout");
        savedErr = sys.attr("stderr");
        EnsureGuiModule();
        globals["gui"] = py::cast(bindings);
        globals["analysis"] = py::cast(analysis);
        sys.attr("stdout") = globals["gui"];
        sys.attr("stderr") = globals["gui"];
        PythonInterrupt& interrupt = *bindings->GetInterrupt();
        interrupt.Enter();
        try {
            // A stop asked before Enter never reached the interrupt.
            bindings->CheckStop();
            interpreter.RunScript(path, {fileName}, globals, false);
        } catch (...) {
            failure = std::current_exception();
        }
        interrupt.Leave();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        bindings->AppendOutput(L"\n", false, 0);
        bindings->AppendOutput(Describe(failure), false, bindings->GetErrorMarkup());
        failure = nullptr;
    }
    try {
        if (sys) {
            sys.attr("stdout") = savedOut;
            sys.attr("stderr") = savedErr;
        }
        // The script's functions refer to their globals and the globals to
        // them: cleared, the cycle no longer keeps the analysis alive.
        globals.clear();
    } catch (const py::error_already_set&) {
    }
    PyErr_Clear();
}

} // namespace

// --- launch -----------------------------------------------------------------------

bool ScriptEdit::RunScriptFile(const wxString& path)
{
    if (!wxFileExists(path)) {
        wxMessageBox("File does not exist", "Message", wxOK, this);
        return false;
    }
    // The running script's text stays in the editor while it runs.
    if (m_running) {
        wxMessageBox("Another script is still running", "Message", wxOK, this);
        return false;
    }
    if (!ConfirmReplaceScript())
        return false;
    if (!LoadFile(path))
        return false;
    m_scriptPath = path;
    return LaunchScript(true);
}

bool ScriptEdit::WriteTemporaryFile()
{
    const wxString prefix = wxFileName(GetHub()->GetUserDataDir(), "scripts").GetFullPath();
    wxFile file;
    const wxString path = wxFileName::CreateTempFileName(prefix, &file);
    if (path.empty()) {
        wxMessageBox("Cannot save buffer", "Message", wxOK, this);
        return false;
    }
    m_runPath = path;
    m_tempPath = path;
    const wxString text = wxTextBuffer::Translate(m_editor->GetText(), LineEnds(m_editor->GetEOLMode()));
    const wxScopedCharBuffer bytes = text.utf8_str();
    if (!file.IsOpened() || file.Write(bytes.data(), bytes.length()) != bytes.length() || !file.Close()) {
        wxMessageBox("Cannot save file", "Message", wxOK, this);
        RemoveFile(path);
        m_runPath.clear();
        m_tempPath.clear();
        return false;
    }
    return true;
}

bool ScriptEdit::LaunchScript(bool fromFile)
{
    if (m_running) {
        wxMessageBox("Another script is still running", "Message", wxOK, this);
        return false;
    }
    if (m_analysis->IsRunning()) {
        wxMessageBox("Please wait for analysis to finish", "Error", wxOK | wxICON_WARNING, this);
        return false;
    }
    const std::shared_ptr<zefra::ZScript> interpreter = m_analysis->GetPyEnv();
    if (!interpreter || !Py_IsInitialized()) {
        wxMessageBox("Python is not available", "Error", wxOK | wxICON_WARNING, this);
        return false;
    }
    interpreter->TakeOutput();
    m_runPath = m_scriptPath;
    m_tempPath.clear();
    // A save that fails stops the launch: the user would otherwise run the
    // file's old text, not the one shown.
    if (!m_runPath.empty() && m_editor->IsModified() && !SaveScript())
        return false;
    if (m_runPath.empty() && !WriteTemporaryFile())
        return false;

    m_bindings = std::make_shared<GuiBindings>(this);
    m_running = true;
    m_runButton->SetBitmap(GetArtBitmap("wxART_STOP", GetHub()->GetIconSize(16)));
    m_gauge->Show();
    m_gauge->SetValue(0);
    m_gauge->Pulse();
    Layout();
    m_flushTimer = std::make_unique<wxTimer>(this);
    m_flushTimer->Start(100);
    m_stopwatch.Start();
    m_output->ClearSelection(false);
    m_output->Clear();
    m_output->Update(false);

    RunRecord record;
    record.bindings = m_bindings;
    record.interpreter = interpreter;
    record.analysis = m_analysis;
    record.scriptPath = std::filesystem::path(m_runPath.ToStdWstring());
    if (const std::shared_ptr<zefra::File> file = m_analysis->GetFile())
        record.fileName = file->GetName();
    record.fromFile = fromFile;
    record.done = std::make_shared<std::atomic<bool>>(false);
    m_workerDone = record.done;
    m_worker = std::thread(&ScriptEdit::RunScriptThread, std::move(record));
    return true;
}

// --- worker -----------------------------------------------------------------------

void ScriptEdit::RunScriptThread(RunRecord record)
{
    const std::shared_ptr<GuiBindings> bindings = std::move(record.bindings);
    const std::shared_ptr<std::atomic<bool>> done = std::move(record.done);
    {
        std::unique_lock<std::recursive_mutex> lock = LockInterpreter(*record.interpreter, *bindings);
        if (lock.owns_lock()) {
            bindings->AttachInterpreterLock(&lock);
            {
                py::gil_scoped_acquire gil;
                RunInPython(bindings, *record.interpreter, record.analysis, record.scriptPath, record.fileName);
            }
            bindings->AttachInterpreterLock(nullptr);
        } else {
            bindings->AppendOutput(L"\n", false, 0);
            bindings->AppendOutput(L"Script stopped by user", false, bindings->GetErrorMarkup());
        }
    }
    record.analysis.reset();
    record.interpreter.reset();
    auto* finished = new wxThreadEvent(wxEVT_THREAD, kScriptFinished);
    finished->SetInt(record.fromFile ? 1 : 0);
    bindings->QueueToView(finished);
    done->store(true);
}

// --- flush, stop, completion ---------------------------------------------------------

void ScriptEdit::OnFlushTimer(wxTimerEvent&)
{
    if (m_running && m_bindings)
        m_bindings->Idle();
}

void ScriptEdit::OnRunScript(wxCommandEvent&)
{
    if (!m_running) {
        LaunchScript(false);
        return;
    }
    if (m_bindings) {
        wxLogStatus("Asking script to finish ...");
        m_bindings->RequestStop();
    }
}

void ScriptEdit::OnScriptFinished(wxThreadEvent& event)
{
    if (event.GetId() != kScriptFinished || !m_running)
        return;
    const bool fromFile = event.GetInt() != 0;
    m_flushTimer.reset();
    GetHub()->RunAnalysis(m_analysis, true);
    if (m_bindings)
        m_bindings->Idle();
    m_output->Commit(true);
    if (fromFile)
        m_output->Scroll(0, 0);
    else
        m_output->Update(true);
    RemoveFile(m_tempPath);
    if (m_worker.joinable())
        m_worker.join();
    m_tempPath.clear();
    m_runButton->SetBitmap(wxArtProvider::GetBitmapBundle("wxART_GO_FORWARD", "wxART_BUTTON_C",
                                                          wxSize(GetHub()->GetIconSize(16), GetHub()->GetIconSize(16))));
    m_gauge->Hide();
    Layout();
    if (m_bindings) {
        const std::shared_ptr<zefra::File> file = m_bindings->GetFileToOpen();
        const bool stopped = m_bindings->IsStopRequested();
        m_bindings->End();
        m_bindings.reset();
        if (file && !stopped)
            m_panel->OpenNewFile(file);
    }
    wxLogStatus("script '%s' finished in %.2f seconds", m_runPath, m_stopwatch.Time() / 1000.0);
    m_running = false;
}

// --- the view going away ---------------------------------------------------------------

void ScriptEdit::AbandonRun()
{
    m_flushTimer.reset();
    if (m_bindings) {
        m_bindings->RequestStop();
        m_bindings->End();
    }
    if (m_worker.joinable()) {
        // A script inside a long native call stops only when the call
        // returns: the window waits a little, then lets it finish alone.
        const auto until = std::chrono::steady_clock::now() + kAbandonWait;
        while (m_workerDone && !*m_workerDone && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!m_workerDone || *m_workerDone)
            m_worker.join();
        else
            m_worker.detach();
    }
    RemoveFile(m_tempPath);
    m_tempPath.clear();
    m_bindings.reset();
    m_running = false;
}

ScriptEdit::~ScriptEdit()
{
    AbandonRun();
}
