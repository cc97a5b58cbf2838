// Helpers for window tests: let the toolkit process what is queued, and wait
// for a condition while events keep flowing.
#pragma once

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/evtloop.h>
#include <wx/timer.h>
#include <wx/utils.h>
#include <wx/window.h>

#include <chrono>
#include <functional>
#include <vector>

namespace guitest {

// Processes pending events, idle handlers included, until nothing is queued.
inline void Flush()
{
    for (int i = 0; i < 50; ++i) {
        wxYield();
        if (!wxTheApp->HasPendingEvents())
            break;
    }
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();
}

// Keeps processing events until `done` returns true or `timeout` passes.
// Returns whether the condition was met.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        Flush();
        wxMilliSleep(5);
    }
    return true;
}

// Waits until the keyboard focus is in `window` or one of its children.
inline bool WaitForFocusIn(wxWindow* window, std::chrono::milliseconds timeout = std::chrono::seconds(3))
{
    return WaitFor(
        [window] {
            wxWindow* focus = wxWindow::FindFocus();
            return focus && (focus == window || window->IsDescendant(focus));
        },
        timeout);
}

// Answers every modal dialog shown while it lives, without showing it: with
// `answer`, or with what `decide` returns for the dialog. Message boxes are
// recorded (title and text) so that tests can check what the user was told.
class ModalAnswerer : public wxModalDialogHook
{
public:
    struct Message
    {
        wxString title;
        wxString text;
    };

    explicit ModalAnswerer(int answer = wxID_OK) : m_answer(answer) { Register(); }
    explicit ModalAnswerer(std::function<int(wxDialog*)> decide) : m_decide(std::move(decide)) { Register(); }
    ~ModalAnswerer() override { Unregister(); }

    const std::vector<Message>& GetMessages() const { return m_messages; }
    int GetDialogCount() const { return m_dialogs; }

protected:
    int Enter(wxDialog* dialog) override
    {
        ++m_dialogs;
        auto* box = dynamic_cast<wxMessageDialogBase*>(dialog);
        if (box)
            m_messages.push_back({box->GetTitle(), box->GetMessage()});
        if (m_decide)
            return m_decide(dialog);
        // A message box answers with the button ids it has.
        if (box && (m_answer == wxID_OK || m_answer == wxID_YES))
            return (box->GetMessageDialogStyle() & wxYES_NO) ? wxID_YES : wxID_OK;
        return m_answer;
    }
    void Exit(wxDialog*) override {}

private:
    int m_answer = wxID_OK;
    std::function<int(wxDialog*)> m_decide;
    std::vector<Message> m_messages;
    int m_dialogs = 0;
};

} // namespace guitest
