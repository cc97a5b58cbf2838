/*
 * Evaluates the typed expression in Python on a detached worker thread and shows the result as
 * text, as a hexadecimal number and as a jump target. An input change restarts a short timer,
 * whose end calls Evaluate(), and that calls Start() or, while a worker is running, asks it to
 * stop and marks a new start as pending. The worker fills a CalcOutcome and hands it back through
 * its ticket, so OnEvaluated() and everything that touches the controls run on the GUI thread. The
 * members that track progress therefore need no lock. The ticket tells whether the outcome still
 * belongs to the newest evaluation; an older one only makes room for the next start.
 */
#include "gui/dialogs/calcdialog.h"

#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/mapping.h"
#include "gui/app/pyinterrupt.h"
#include "gui/app/pyrunner.h"
#include "gui/app/settingsread.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/host.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/config.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/textctrl.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>

namespace {

// The goto ids also choose the conversion in ConvertForGoto, so a button's id decides how the
// number is read.
constexpr int ID_GOTO_RVA = 5;
constexpr int ID_GOTO_VA = 6;
constexpr int ID_GOTO_OFFSET = 7;
constexpr int ID_INPUT = 8;
constexpr int ID_OUTPUT = 9;
constexpr int ID_HEXADECIMAL = 10;

constexpr int kDelayMs = 150;     // after the last change of the input
constexpr int kBusyRetryMs = 500; // while a script holds the interpreter

const wxColour kErrorBackground(255, 235, 235);

const char* const kHelp =
    "You can use python syntax. You have additionnaly access to the following variables / methods:\n"
    "* a: the analysis object (see Scripting chapter in Help)\n"
    "* analysis: same\n"
    "* v: physical offset of start of current view\n"
    "* s: physical offset of start of user selection (or None if no sel)\n"
    "* S: physical offset of end (exlusive) of user selection (or None if no sel)\n"
    "* read(offset, size): read bytes at physical offset\n"
    "* uint8(offset): read 8-bits unsigned integer at physical offset\n"
    "* int8(offset): read 8-bits signed integer at physical offset\n"
    "* uint16(offset, msb=False): read 16-bits unsigned integer at physical offset\n"
    "* int16(offset, msb=False): read 16-bits signed integer at physical offset\n"
    "* uint32(offset, msb=False): read 32-bits unsigned integer at physical offset\n"
    "* int32(offset, msb=False): read 32-bits signed integer at physical offset\n"
    "* uint64(offset, msb=False): read 64-bits unsigned integer at physical offset\n"
    "* int64(offset, msb=False): read 64-bits signed integer at physical offset\n"
    "* struct: the python struct module\n";

// The whole text as an unsigned 64-bit number: decimal, hexadecimal after
// "0x" or "0X", octal after a leading "0". No sign, no spaces.
bool ParseNumber(const std::string& text, std::uint64_t& value)
{
    int base = 10;
    std::size_t skip = 0;
    // The length tests keep short texts meaningful: "0" stays decimal zero, "0x1F" is 31 and "017"
    // is 15. A bare "0x" falls to the octal branch, where "x" is no digit, and is refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        skip = 2;
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
        skip = 1;
    }
    const char* first = text.data() + skip;
    const char* last = text.data() + text.size();
    if (first == last)
        return false;
    // For an unsigned type from_chars accepts no minus sign, and it reports numbers beyond 64 bits
    // as an error. It stops at the first foreign character, so the test of `end` is what refuses
    // "12ab"; `value` has already become 12 by then and counts only when true is returned.
    const auto [end, error] = std::from_chars(first, last, value, base);
    return error == std::errc() && end == last;
}

// The engine address behind `value` read the way the goto button `id` reads
// it; all ones when the mapping has none.
std::uint64_t ConvertForGoto(const zefra::Analysis& analysis, int id, std::uint64_t value)
{
    const auto mapping = analysis.GetMapping();
    if (!mapping)
        return zefra::kNoAddress;
    switch (id) {
    case ID_GOTO_RVA:
        // A relative address has 32 bits here. The range test must come before the cast, which
        // would turn 0x100000010 into 0x10 and lead to a wrong place; 0xFFFFFFFF itself is refused
        // too.
        return value < 0xFFFFFFFFull ? mapping->Rva2Ea(static_cast<std::uint32_t>(value)) : zefra::kNoAddress;
    case ID_GOTO_VA:
        return mapping->Va2Ea(value);
    case ID_GOTO_OFFSET:
        return mapping->Offset2Ea(value);
    default:
        return zefra::kNoAddress;
    }
}

} // namespace

/// What one evaluation hands back to the GUI thread.
struct CalcOutcome {
    enum Kind { VALUE, FAILED, BUSY };
    // FAILED is the default, so an outcome that only receives a text, as in the early exits of
    // Start(), is shown as an error.
    Kind kind = FAILED;
    wxString input;                           // the expression evaluated
    wxString text;                            // the value's text, or the failure's
    std::shared_ptr<zefra::Analysis> analysis; // whose mapping the goto buttons read
};

namespace {

// Brackets the Python call so that a newer evaluation can stop it.
class EnteredInterrupt
{
public:
    explicit EnteredInterrupt(PythonInterrupt& interrupt) : m_interrupt(interrupt) { m_interrupt.Enter(); }
    // Runs on exceptions too, so each Enter() has its Leave(). Copying is deleted because a copy
    // would call Leave() a second time.
    ~EnteredInterrupt() { m_interrupt.Leave(); }
    EnteredInterrupt(const EnteredInterrupt&) = delete;
    EnteredInterrupt& operator=(const EnteredInterrupt&) = delete;

private:
    PythonInterrupt& m_interrupt;
};

// On the worker: calc.run with both locks held. A script holds the
// interpreter lock for its whole run: the worker does not wait for it either
// but says so, and the dialog tries again later.
void RunCalc(CalcOutcome& outcome, std::uint64_t location, PythonInterrupt& interrupt,
             const LatestReplies::Ticket& ticket)
{
    const std::shared_ptr<zefra::ZScript> python = outcome.analysis->GetPyEnv();
    if (!python || !Py_IsInitialized())
        throw std::runtime_error("the Python interpreter is not running");
    // Taken before the GIL, and only tried: BUSY returns at once without touching Python. Locals
    // are destroyed in reverse order, so the GIL is released before this lock, and `python`
    // outlives both.
    const auto lock = TryLockInterpreter(*python);
    if (!lock.owns_lock()) {
        outcome.kind = CalcOutcome::BUSY;
        outcome.text = kInterpreterBusy;
        return;
    }
    pybind11::gil_scoped_acquire gil;
    const DiscardedOutput discarded(*python); // what the expression printed is not shown
    // The result and any Python error end inside both locks.
    try {
        EnteredInterrupt entered(interrupt);
        // A replacement asked for before this worker entered could not
        // interrupt it.
        if (!ticket.IsLatest())
            throw std::runtime_error("replaced by a newer evaluation");
        const pybind11::object result =
            RunPythonFunction(*python, "calc", "run", outcome.input, outcome.analysis, location);
        if (!pybind11::isinstance<pybind11::str>(result))
            throw std::runtime_error("Python failed running calc: run did not return a str");
        outcome.text = wxString::FromUTF8(result.cast<std::string>());
        outcome.kind = CalcOutcome::VALUE;
    } catch (const std::exception& e) {
        // Caught here rather than in EvaluateOnWorker because a Python exception holds references
        // to Python objects, which may be released only with the GIL held. Only the text leaves
        // this function.
        outcome.kind = CalcOutcome::FAILED;
        outcome.text = wxString::FromUTF8(e.what());
    }
}

// The dialog learns of every evaluation's end, a replaced one's too: the
// next one starts then.
void EvaluateOnWorker(const std::shared_ptr<CalcOutcome>& outcome, std::uint64_t location,
                      const std::shared_ptr<PythonInterrupt>& interrupt, const LatestReplies::Ticket& ticket,
                      const std::function<void(const CalcOutcome&, bool latest)>& ended)
{
    try {
        // An exception that left the thread's function would end the whole program, so failures
        // raised before the inner try block are turned into an outcome here.
        RunCalc(*outcome, location, *interrupt, ticket);
    } catch (const std::exception& e) {
        outcome->kind = CalcOutcome::FAILED;
        outcome->text = wxString::FromUTF8(e.what());
    }
    // The closure shares ownership of the outcome, which therefore lives on after the worker's
    // function has returned.
    ticket.Finish([outcome, ended](bool latest) { ended(*outcome, latest); });
}

} // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(CalcDialog, wxDialog)
    EVT_BUTTON(ID_GOTO_RVA, CalcDialog::OnGoto)
    EVT_BUTTON(ID_GOTO_VA, CalcDialog::OnGoto)
    EVT_BUTTON(ID_GOTO_OFFSET, CalcDialog::OnGoto)
wxEND_EVENT_TABLE()
// clang-format on

CalcDialog::CalcDialog(ToolkitHost& host, wxWindow* parent, CalcContext context)
    : wxDialog(parent, wxID_ANY, "Calc", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE),
      m_host(host), m_context(std::move(context)), m_delay(this), m_replies(this)
{
    wxConfigBase* cache = m_host.GetCacheStore();
    SetFont(m_host.GetInterfaceFont());
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(CreateInputRow(), 0, wxEXPAND | wxALL, FromDIP(10));
    // Has to follow CreateInputRow(), which creates m_input. ChangeValue() sends no text event, so
    // restoring the last input does not start the timer.
    m_input->ChangeValue(ReadText(cache, "GUI/LastCalcInput", wxString()));
    sizer->AddSpacer(FromDIP(5));
    m_output = new wxTextCtrl(this, ID_OUTPUT, wxString(), wxDefaultPosition, FromDIP(wxSize(600, 200)),
                              wxTE_MULTILINE | wxTE_READONLY);
    sizer->Add(m_output, 1, wxEXPAND | wxALL, FromDIP(10));
    m_hexadecimal = new wxCheckBox(this, ID_HEXADECIMAL, "Hexadecimal output");
    m_hexadecimal->SetValue(ReadBool(cache, "GUI/ShowHexadecimalNumbers", true));
    sizer->Add(m_hexadecimal, 0, wxALL, FromDIP(10));
    sizer->Add(CreateGotoRow(), 0, wxEXPAND | wxALL, FromDIP(10));
    sizer->AddSpacer(FromDIP(5));
    sizer->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxALIGN_RIGHT | wxALL, FromDIP(10));
    SetSizerAndFit(sizer);
    SetIcons(wxArtProvider::GetIconBundle("wxART_CALC", "wxART_FRAME_ICON_C"));
    CentreOnParent();
    m_input->SetFocus();

    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Evaluate(); }, m_delay.GetId());
    // OK, Cancel, Escape and the close box end a window that no modal loop
    // waits for: it goes, rather than staying hidden.
    Bind(wxEVT_BUTTON, &CalcDialog::OnDismiss, this, wxID_OK);
    Bind(wxEVT_BUTTON, &CalcDialog::OnDismiss, this, wxID_CANCEL);
    Bind(wxEVT_CLOSE_WINDOW, &CalcDialog::OnClose, this);
    // Comes after all controls exist: with no analysis, Start() calls ShowOutcome() directly, and
    // that uses the output, the check box and the goto buttons.
    Evaluate();
    // Starting a running timer restarts it, so a burst of typing leads to one evaluation after the
    // last key.
    m_input->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { m_delay.StartOnce(kDelayMs); });
    // Evaluates again instead of reformatting, because the hexadecimal form replaces the returned
    // text in the output and that text is not kept.
    m_hexadecimal->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { Evaluate(); });
}

CalcDialog::~CalcDialog()
{
    // The timer and the replies are shut first, since both lead to callbacks that use this dialog.
    m_delay.Stop();
    m_replies.Close();
    // The worker keeps what it uses; it is told to stop, not waited for.
    PythonInterrupt::Request(m_running, "Calculator closed");
}

wxSizer* CalcDialog::CreateInputRow()
{
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_input = new wxTextCtrl(this, ID_INPUT, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
    row->Add(m_input, 1, wxEXPAND | wxRIGHT, FromDIP(5));
    auto* help = new wxStaticBitmap(this, wxID_ANY, GetArtBitmap("wxART_HELP", GetHostIconSize(16)));
    help->SetToolTip(kHelp);
    row->Add(help, 0, wxALIGN_CENTER_VERTICAL);
    return row;
}

wxSizer* CalcDialog::CreateGotoRow()
{
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto add = [&](int id, const wxString& label) {
        auto* button = new wxButton(this, id, label);
        button->Disable();
        row->Add(button, 1, wxEXPAND);
        return button;
    };
    m_gotoVa = add(ID_GOTO_VA, "Goto VA");
    m_gotoRva = add(ID_GOTO_RVA, "Goto RVA");
    m_gotoOffset = add(ID_GOTO_OFFSET, "Goto Offset");
    return row;
}

void CalcDialog::Evaluate()
{
    // Evaluate() can be called while the delay is still running; left alone, the timer would then
    // evaluate the same input a second time.
    m_delay.Stop();
    // The new ticket makes the older one stale before the interrupt is requested. A worker that
    // has not entered Python yet cannot be interrupted, but it finds its ticket outdated and gives
    // up by itself.
    m_ticket = m_replies.Next();
    if (m_running) {
        // One worker at a time: the newest starts when this one ends.
        PythonInterrupt::Request(m_running, "Replaced by a newer evaluation");
        // A flag is enough, not a queue: Start() reads the input and the newest ticket when it
        // runs. Three changes during one evaluation lead to a single further start, with the last
        // text.
        m_pending = true;
        return;
    }
    Start();
}

bool CalcDialog::IsEvaluating() const
{
    // The delay also runs between retries while the interpreter is busy, so that state counts as
    // evaluating.
    return m_running || m_pending || m_delay.IsRunning();
}

void CalcDialog::Start()
{
    m_pending = false;
    auto outcome = std::make_shared<CalcOutcome>();
    outcome->input = m_input->GetValue();
    std::uint64_t location = ~std::uint64_t(0);
    if (m_context.current)
        std::tie(outcome->analysis, location) = m_context.current();
    if (!outcome->analysis) {
        outcome->text = "not analysis avilable";
        ShowOutcome(*outcome);
        return;
    }
    // A fresh object for each evaluation, so a late request to stop the previous one cannot hit
    // this one.
    auto interrupt = std::make_shared<PythonInterrupt>();
    try {
        // The dialog is reached on the GUI thread only while it lives.
        auto ended = [this](const CalcOutcome& done, bool latest) { OnEvaluated(done, latest); };
        // The thread gets its own copies of the shared pointers and the ticket, so nothing it
        // works on depends on the dialog's members.
        std::thread(EvaluateOnWorker, outcome, location, interrupt, m_ticket, std::move(ended)).detach();
    } catch (const std::system_error& e) {
        outcome->text = wxString::FromUTF8(e.what());
        ShowOutcome(*outcome);
        return;
    }
    // Set only once the thread exists; after a failed start it stays null and the next Evaluate()
    // does not wait for an end that never comes. OnEvaluated() cannot run before this line, as
    // both run on the GUI thread.
    m_running = std::move(interrupt);
}

void CalcDialog::OnEvaluated(const CalcOutcome& outcome, bool latest)
{
    // Cleared before Start(), which sets it again for the next worker. When a start was pending,
    // Evaluate() had already drawn a newer ticket, so `latest` is false and the old result is not
    // shown.
    m_running.reset();
    if (m_pending)
        Start();
    if (latest)
        ShowOutcome(outcome);
}

void CalcDialog::ShowOutcome(const CalcOutcome& outcome)
{
    // Takes the colours back from the input, because an earlier failure may have left the error
    // colours. The goto buttons go off as well, and ShowNumber() alone enables them again.
    m_output->SetBackgroundColour(m_input->GetBackgroundColour());
    m_output->SetForegroundColour(m_input->GetForegroundColour());
    m_gotoVa->Disable();
    m_gotoRva->Disable();
    m_gotoOffset->Disable();
    switch (outcome.kind) {
    case CalcOutcome::BUSY:
        m_output->ChangeValue(outcome.text);
        // Uses the same timer as typing, so the retry goes through Evaluate() and reads the input
        // as it is by then.
        m_delay.StartOnce(kBusyRetryMs);
        break;
    case CalcOutcome::FAILED:
        ShowFailure(outcome.text);
        break;
    case CalcOutcome::VALUE:
        // Stored only after a success, so the next calculator starts with an expression that has
        // worked.
        if (wxConfigBase* cache = m_host.GetCacheStore())
            cache->Write("GUI/LastCalcInput", outcome.input);
        ShowNumber(outcome);
        break;
    }
    m_output->Refresh();
}

void CalcDialog::ShowFailure(const wxString& text)
{
    m_output->SetBackgroundColour(kErrorBackground);
    // The text colour is fixed along with the pale background; the theme's own could be light and
    // unreadable on it.
    m_output->SetForegroundColour(*wxBLACK);
    m_output->ChangeValue(text);
    m_hexadecimal->Disable(); // an error text is not a number
}

void CalcDialog::ShowNumber(const CalcOutcome& outcome)
{
    m_output->ChangeValue(outcome.text);
    // Text that is no number, such as a list, stays as returned and leaves the goto buttons off,
    // so m_value is not used for a jump. With the box ticked, 255 is shown as 0xff.
    if (!ParseNumber(outcome.text.utf8_string(), m_value)) {
        m_hexadecimal->Disable();
        return;
    }
    m_hexadecimal->Enable();
    if (m_hexadecimal->GetValue())
        m_output->ChangeValue(wxString::Format("0x%llx", static_cast<unsigned long long>(m_value)));
    const std::pair<wxButton*, int> buttons[] = {
        {m_gotoVa, ID_GOTO_VA}, {m_gotoRva, ID_GOTO_RVA}, {m_gotoOffset, ID_GOTO_OFFSET}};
    for (const auto& [button, id] : buttons)
        button->Enable(ConvertForGoto(*outcome.analysis, id, m_value) != zefra::kNoAddress);
}

void CalcDialog::OnGoto(wxCommandEvent& event)
{
    // Asks for the analysis in front again, which may differ from the one evaluated. The number is
    // therefore converted anew and the result checked, even though the button was enabled.
    const auto analysis = m_context.current ? m_context.current().first : nullptr;
    if (analysis) {
        const std::uint64_t address = ConvertForGoto(*analysis, event.GetId(), m_value);
        if (address != zefra::kNoAddress && m_context.show)
            m_context.show(analysis->GetId(), address);
    }
    Close();
}

void CalcDialog::OnDismiss(wxCommandEvent& event)
{
    if (IsModal()) {
        // Skip() passes the click on to wxDialog, which ends the modal loop; the code that called
        // ShowModal() then still has its window.
        event.Skip();
        return;
    }
    Destroy();
}

void CalcDialog::OnClose(wxCloseEvent& event)
{
    if (IsModal()) {
        event.Skip();
        return;
    }
    // Also reached from OnGoto() through Close(). For a top-level window Destroy() postpones the
    // deletion until pending events are handled, so the handlers still on the stack can return.
    Destroy();
}
