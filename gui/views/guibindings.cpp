// GuiBindings, the state one script run shares between its worker and the
// GUI thread, and the Python surface scripts reach it by: quorix.ViewId and
// quorix.UI.
#include "gui/views/scriptedit.h"

#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/selection.h"
#include "gui/app/configstore.h"
#include "gui/app/pyinterrupt.h"
#include "gui/app/pymodule.h"
#include "gui/markup/bmleditor.h"
#include "gui/views/viewhost.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/thread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <poll.h>

namespace py = pybind11;
using namespace py::literals;

namespace {

const char* const kStopped = "Script stopped by user";
/// The output chunks that wait for a flush at most: one flush then holds the
/// GUI thread for some tens of milliseconds. The worker waits while the queue
/// is full.
constexpr std::size_t kQueueLimit = 30000;

/// A value of config.ini as `UI.read_config` takes and answers it; the kind
/// of the default chooses how the entry is read.
struct ConfigValue {
    std::variant<bool, int, double, std::wstring> value;
};

} // namespace

namespace pybind11::detail {

// Python's bool, int (32 bits), float and str. Written out rather than left to
// the variant caster, whose second, converting pass would take an int too
// large for 32 bits as a truth value.
template <>
struct type_caster<ConfigValue> {
    PYBIND11_TYPE_CASTER(ConfigValue, const_name("Union[bool, int, float, str]"));

    bool load(handle source, bool)
    {
        PyObject* object = source.ptr();
        if (PyBool_Check(object)) {
            value.value = object == Py_True;
        } else if (PyLong_Check(object)) {
            int overflow = 0;
            const long long number = PyLong_AsLongLongAndOverflow(object, &overflow);
            if (overflow || number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
                return false;
            value.value = static_cast<int>(number);
        } else if (PyFloat_Check(object)) {
            value.value = PyFloat_AsDouble(object);
        } else if (PyUnicode_Check(object)) {
            make_caster<std::wstring> text;
            if (!text.load(source, false))
                return false;
            value.value = cast_op<std::wstring&&>(std::move(text));
        } else {
            return false;
        }
        return true;
    }

    static handle cast(const ConfigValue& source, return_value_policy, handle)
    {
        return std::visit([](const auto& v) { return pybind11::cast(v).release(); }, source.value);
    }
};

} // namespace pybind11::detail

// --- the run's state -----------------------------------------------------------

GuiBindings::GuiBindings(ScriptEdit* view)
    : m_view(view)
    , m_analysis(view->GetAnalysis())
    , m_interrupt(std::make_shared<PythonInterrupt>())
    , m_normalMarkup(view->GetMarkupId("normal"))
    , m_errorMarkup(view->GetMarkupId("error"))
{
    if (m_analysis)
        for (auto& [tag, annotation] : m_analysis->GetAnnotations())
            m_annotations.emplace(tag, std::move(annotation));
}

GuiBindings::~GuiBindings() = default;

void GuiBindings::AppendOutput(std::wstring text, bool formatted, std::uint8_t markup)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_queue.push_back({std::move(text), markup, formatted});
    if (m_queue.size() < kQueueLimit || wxThread::IsMain())
        return;
    // A script that prints faster than the pane takes it in waits here for
    // the next flush, so that neither the queue nor one flush grows without
    // bound.
    lock.unlock();
    std::optional<py::gil_scoped_release> release;
    if (PyGILState_Check())
        release.emplace();
    lock.lock();
    m_answered.wait(lock, [&] { return m_queue.size() < kQueueLimit || m_stopRequested || m_ended; });
    lock.unlock();
}

void GuiBindings::Idle()
{
    if (!wxThread::IsMain()) {
        CheckStop();
        return;
    }
    ScriptEdit* view = m_view;
    if (!view)
        return;
    // What waits is taken under the lock and applied after it: the worker
    // never waits while the pane draws.
    bool pulse = false;
    bool progressPending = false;
    std::uint32_t progress = 0;
    std::vector<OutputChunk> chunks;
    std::uint64_t gotoAddress = std::uint64_t(-1);
    int gotoView = VIEW_AUTOMATIC;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pulse = !m_progressGiven;
        progressPending = m_progressPending;
        progress = m_progress;
        m_progressPending = false;
        chunks.swap(m_queue);
        std::swap(gotoAddress, m_gotoAddress);
        gotoView = m_gotoView;
    }
    m_answered.notify_all();
    if (wxGauge* gauge = view->GetGauge()) {
        if (pulse)
            gauge->Pulse();
        else if (progressPending)
            gauge->SetValue(static_cast<int>(std::min<std::uint32_t>(progress, gauge->GetRange())));
    }
    BinaryMarkupEditor* output = view->GetOutput();
    if (output && !chunks.empty()) {
        for (const OutputChunk& chunk : chunks) {
            const wxString text(chunk.text);
            if (chunk.formatted)
                output->AppendMarkupText(text, chunk.markup);
            else
                output->AppendPlainText(text, chunk.markup);
        }
        output->Update(true);
    }
    if (gotoAddress != std::uint64_t(-1))
        view->GetPanel()->ViewAs(gotoAddress, gotoView, true, true);
}

void GuiBindings::RequestStop()
{
    m_stopRequested = true;
    // Taken once, so that a worker waiting for room cannot miss the request.
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_answered.notify_all();
    PythonInterrupt::Request(m_interrupt, kStopped);
}

void GuiBindings::CheckStop() const
{
    if (m_stopRequested)
        throw std::runtime_error(kStopped);
}

void GuiBindings::SetProgress(std::uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_progressGiven && value <= m_progress)
        return;
    m_progress = value;
    m_progressGiven = true;
    m_progressPending = true;
}

void GuiBindings::SetPendingGoto(std::uint64_t address, int viewId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gotoAddress = address;
    m_gotoView = viewId;
}

void GuiBindings::SetFileToOpen(std::shared_ptr<zefra::File> file)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fileToOpen = std::move(file);
}

std::shared_ptr<zefra::File> GuiBindings::GetFileToOpen() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fileToOpen;
}

std::shared_ptr<zefra::Analysis> GuiBindings::GetAnalysis() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_analysis;
}

void GuiBindings::CallOnGuiThread(const std::function<void()>& request)
{
    CheckAlive();
    // The GUI thread may still be inside the request when the run ends and
    // this thread returns: what it needs is held by the call itself.
    struct Call {
        std::function<void()> request;
        bool finished = false;
    };
    auto call = std::make_shared<Call>();
    call->request = request;
    wxTheApp->CallAfter([self = shared_from_this(), call] {
        if (!self->m_ended)
            call->request();
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            call->finished = true;
        }
        self->m_answered.notify_all();
    });
    bool finished = false;
    {
        py::gil_scoped_release release;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_answered.wait(lock, [&] { return call->finished || m_ended; });
        finished = call->finished;
    }
    if (!finished)
        throw std::runtime_error("The script's window is gone");
}

void GuiBindings::QueueToView(wxEvent* event)
{
    std::lock_guard<std::mutex> lock(m_viewMutex);
    if (m_view)
        m_view->GetEventHandler()->QueueEvent(event);
    else
        delete event;
}

void GuiBindings::End()
{
    {
        std::lock_guard<std::mutex> lock(m_viewMutex);
        m_view = nullptr;
    }
    std::shared_ptr<zefra::Analysis> analysis;
    std::unordered_map<std::uint32_t, std::shared_ptr<zefra::Annotation>> annotations;
    std::shared_ptr<zefra::File> file;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
        analysis.swap(m_analysis);
        annotations.swap(m_annotations);
        file.swap(m_fileToOpen);
        m_queue.clear();
    }
    m_answered.notify_all();
}

void GuiBindings::CheckAlive() const
{
    if (m_ended)
        throw std::runtime_error("The script run this object belonged to has ended");
}

void GuiBindings::AttachInterpreterLock(std::unique_lock<std::recursive_mutex>* lock)
{
    m_worker = lock ? std::this_thread::get_id() : std::thread::id();
    m_interpreterLock = lock;
}

GuiBindings::InterpreterPause::InterpreterPause(GuiBindings& bindings)
{
    if (bindings.m_interpreterLock && bindings.m_worker == std::this_thread::get_id() &&
        bindings.m_interpreterLock->owns_lock()) {
        m_lock = bindings.m_interpreterLock;
        // Held once more by the same thread (a Python computation of an
        // analysis the script runs, calling back into it), the lock stays
        // taken: nothing waits for it here, so that only delays the others.
        m_lock->unlock();
    }
}

GuiBindings::InterpreterPause::~InterpreterPause()
{
    if (m_lock)
        m_lock->lock();
}

// --- the Python surface ----------------------------------------------------------

namespace {

using Bindings = std::shared_ptr<GuiBindings>;

std::wstring Text(const py::handle& object)
{
    return py::str(object).cast<std::wstring>();
}

void Print(GuiBindings& ui, const py::args& args, const py::kwargs& kwargs)
{
    ui.CheckAlive();
    const bool formatted = kwargs.contains("format") ? kwargs["format"].cast<bool>() : ui.GetDefaultFormat();
    bool first = true;
    for (const py::handle argument : args) {
        if (!first)
            ui.AppendOutput(L" ", false, 0);
        first = false;
        ui.AppendOutput(Text(argument), formatted, ui.GetNormalMarkup());
    }
    if (kwargs.contains("end")) {
        std::wstring end = Text(kwargs["end"]);
        if (!end.empty())
            ui.AppendOutput(std::move(end), false, ui.GetNormalMarkup());
    } else {
        ui.AppendOutput(L"\n", false, 0);
    }
    ui.CheckStop();
}

void Select(GuiBindings& ui, std::uint64_t start, std::uint64_t size)
{
    ui.CheckAlive();
    const auto analysis = ui.GetAnalysis();
    if (!analysis)
        return;
    // A size that runs past the end of the address space stops there.
    const std::uint64_t end = size > std::numeric_limits<std::uint64_t>::max() - start
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : start + size;
    py::gil_scoped_release release;
    analysis->Select(zefra::SelectedRange(start, end));
}

// GUI thread: the selection's start when the view in front shows it, else
// the place the workspace last showed.
std::uint64_t CursorOf(ScriptEdit* view)
{
    ViewHost* workspace = view->GetPanel();
    const auto* shown = dynamic_cast<const FileView*>(workspace->GetCurrentView());
    const auto& analysis = view->GetAnalysis();
    if (shown && analysis) {
        const auto selected = std::dynamic_pointer_cast<zefra::Selected>(analysis->GetAnnotation(zefra::Selected::tag));
        if (selected) {
            const std::uint64_t start = selected->GetLastSelection().start;
            const auto [begin, end] = shown->GetDisplayedRange();
            if (start >= begin && start < end)
                return start;
        }
    }
    return workspace->GetCurrentOffset();
}

std::uint64_t Cursor(GuiBindings& ui)
{
    auto result = std::make_shared<std::uint64_t>(0);
    ui.CallOnGuiThread([self = ui.shared_from_this(), result] {
        if (ScriptEdit* view = self->GetView())
            *result = CursorOf(view);
    });
    return *result;
}

// GUI thread. A missing entry is not read at all: the settings store would
// record the default, and a script would write keys of its choosing.
ConfigValue ReadConfig(ConfigStore* config, const wxString& key, const ConfigValue& fallback)
{
    if (!config || key.empty() || !config->HasEntry(key))
        return fallback;
    return std::visit(
        [&](const auto& preset) -> ConfigValue {
            using T = std::decay_t<decltype(preset)>;
            if constexpr (std::is_same_v<T, bool>) {
                bool value = preset;
                return {config->Read(key, &value, preset) ? value : preset};
            } else if constexpr (std::is_same_v<T, int>) {
                long value = preset;
                if (!config->Read(key, &value, long(preset)) || value < std::numeric_limits<int>::min() ||
                    value > std::numeric_limits<int>::max())
                    return {preset};
                return {static_cast<int>(value)};
            } else if constexpr (std::is_same_v<T, double>) {
                double value = preset;
                return {config->Read(key, &value, preset) ? value : preset};
            } else {
                wxString value;
                return {config->Read(key, &value) ? value.ToStdWstring() : preset};
            }
        },
        fallback.value);
}

ConfigValue ReadConfigForScript(GuiBindings& ui, const std::string& key, const ConfigValue& fallback)
{
    auto result = std::make_shared<ConfigValue>(fallback);
    ui.CallOnGuiThread([self = ui.shared_from_this(), key = wxString::FromUTF8(key), fallback, result] {
        if (ScriptEdit* view = self->GetView())
            *result = ReadConfig(view->GetHub()->GetConfig(), key, fallback);
    });
    return *result;
}

void OpenAfter(GuiBindings& ui, const std::string& bytes, const std::wstring& name, const std::string&)
{
    ui.CheckAlive();
    // The engine's file objects carry no file-type text: the type is the one
    // the new workspace's analysis detects.
    ui.SetFileToOpen(MakeFileBuffer(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), name));
}

// A socket (anything with fileno()) or a file descriptor.
int DescriptorOf(const py::handle& object)
{
    const int fd = PyObject_AsFileDescriptor(object.ptr());
    if (fd < 0)
        throw py::error_already_set();
    return fd;
}

// UI.wait: poll() on the sockets with the interpreter given up, in slices
// short enough for a stop to end the wait at once.
py::tuple Wait(GuiBindings& ui, std::optional<double> timeout, const py::iterable& read, const py::iterable& write)
{
    ui.CheckAlive();
    ui.CheckStop();
    std::vector<py::object> objects;
    std::vector<pollfd> fds;
    const auto add = [&](const py::iterable& list, short events) {
        for (const py::handle object : list) {
            fds.push_back({DescriptorOf(object), events, 0});
            objects.push_back(py::reinterpret_borrow<py::object>(object));
        }
    };
    add(read, POLLIN);
    const std::size_t readCount = fds.size();
    add(write, POLLOUT);

    using Clock = std::chrono::steady_clock;
    constexpr double kLongest = 86400.0 * 365;
    const double seconds = !timeout ? kLongest : *timeout > 0 ? std::min(*timeout, kLongest) : 0.0; // NaN: 0
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    int ready = 0;
    int failure = 0;
    {
        py::gil_scoped_release release;
        GuiBindings::InterpreterPause pause(ui);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            const int slice = static_cast<int>(std::clamp<long long>(left, 0, 50));
            ready = poll(fds.data(), fds.size(), slice);
            if (ready < 0 && errno != EINTR) {
                failure = errno;
                break;
            }
            if (ready > 0 || left <= 0 || ui.IsStopRequested() || ui.HasEnded())
                break;
        }
    }
    ui.CheckAlive();
    ui.CheckStop();
    if (failure) {
        errno = failure;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    py::list readable, writable;
    for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
        // A closed or failed socket counts as ready: reading or writing it
        // tells the script what happened.
        const short happened = fds[i].revents & (fds[i].events | POLLERR | POLLHUP | POLLNVAL);
        if (happened)
            (i < readCount ? readable : writable).append(objects[i]);
    }
    return py::make_tuple(readable, writable);
}

void DefineViewIds(py::module_& module)
{
    py::enum_<ViewKind>(module, "ViewId")
        .value("AUTO", VIEW_AUTOMATIC)
        .value("HEXADECIMAL", VIEW_HEXA)
        .value("STRUCTURE", VIEW_STRUCTURE)
        .value("DISASSEMBLY", VIEW_DISASSEMBLY)
        .value("SOURCE_CODE", VIEW_SOURCE)
        .export_values();
}

// The module defines the script interface whenever it is made.
const bool kRegistered = (SetScriptModuleExtension(&DefineGuiBindings), true);

} // namespace

void DefineGuiBindings(py::module_& module)
{
    (void)kRegistered;
    if (py::detail::get_type_info(typeid(GuiBindings))) {
        // A module made again: the types exist once per process.
        const py::object viewIds = py::type::of<ViewKind>();
        module.attr("ViewId") = viewIds;
        for (const auto& [name, value] : py::dict(viewIds.attr("__members__")))
            module.attr(name) = value;
        module.attr("UI") = py::type::of<GuiBindings>();
        return;
    }
    DefineViewIds(module);
    py::class_<GuiBindings, Bindings>(module, "UI")
        .def(
            "msgbox",
            [](GuiBindings& ui, const std::wstring& message) {
                ui.CallOnGuiThread([message] { wxMessageBox(message, "Message", wxOK, nullptr); });
            },
            "Display a simple message box dialog", "message"_a)
        .def("print", &Print, "print something in the script output window")
        .def("write",
             [](GuiBindings& ui, const std::wstring& text) {
                 ui.CheckAlive();
                 ui.AppendOutput(text, false, ui.GetNormalMarkup());
                 ui.CheckStop();
             })
        .def(
            "goto",
            [](GuiBindings& ui, std::uint64_t address, ViewKind view) {
                ui.CheckAlive();
                ui.SetPendingGoto(address, view);
            },
            "Show the given address in the GUI", "ea"_a, "view"_a = VIEW_AUTOMATIC)
        .def("select", &Select)
        .def_property_readonly("cursor", &Cursor)
        .def(
            "idle",
            [](GuiBindings& ui) {
                ui.CheckAlive();
                ui.Idle();
            },
            "Give control back to the UI (the UI can then update progress or check for termination)")
        .def(
            "progress",
            [](GuiBindings& ui, std::uint32_t value) {
                ui.CheckAlive();
                ui.SetProgress(value);
                ui.CheckStop();
            },
            "Tell the UI the progress of the script (a value between 0 and 255)", "progress_value"_a)
        .def("open_after", &OpenAfter, "Tag a file to be opened after the script has finished", "bytes"_a,
             "name"_a = std::wstring(L"from_script"), "filetype"_a = std::string())
        .def("read_config", &ReadConfigForScript, "Read an option from Quorix's config file", "config_key"_a,
             "default_value"_a)
        .def("wait", &Wait,
             "Wait up to timeout seconds (None: no limit) until a socket of read can be read or one of write "
             "written, giving the interpreter up meanwhile, so that analyses and the program's other Python work "
             "go on; answers the ready sockets as two lists (empty when the time ran out)",
             "timeout"_a, "read"_a = py::tuple(), "write"_a = py::tuple());
}
