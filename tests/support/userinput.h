// Real input for window tests: key presses and clicks sent through the X
// server (the XTest extension, which Xvfb has), so that they reach whatever
// window has the keyboard focus or lies under the pointer, exactly as the
// user's would: native controls see them first, then the toolkit's key
// hooks, then the handlers. Every call waits until the server has delivered
// the input and the toolkit has dispatched it.
//
// Without a window manager the X keyboard focus is not given to a window
// when it is shown, so Focus() gives it the way a user's click would: it
// raises the top-level window, moves the pointer over it and focuses the
// control.
#pragma once

#include "tests/support/guitest.h"

#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>
#include <wx/window.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>

namespace guitest {

// Waits until the X server has handled every request sent so far, and with
// it the input that the requests generated; then lets the toolkit dispatch.
inline void Settle()
{
    using GetDefault = void* (*)();
    using Sync = void (*)(void*);
    static auto getDefault = reinterpret_cast<GetDefault>(dlsym(RTLD_DEFAULT, "gdk_display_get_default"));
    static auto sync = reinterpret_cast<Sync>(dlsym(RTLD_DEFAULT, "gdk_display_sync"));
    for (int round = 0; round < 3; ++round) {
        if (getDefault && sync)
            if (void* display = getDefault())
                sync(display);
        Flush();
        wxMilliSleep(2);
    }
    Flush();
}

class UserInput
{
public:
    // Gives `window` the keyboard focus as a click on its top-level window
    // would (a window that hands the focus on to a child counts when the
    // child has it); false when the focus did not arrive within `timeout`.
    bool Focus(wxWindow* window, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        if (!window)
            return false;
        wxWindow* top = wxGetTopLevelParent(window);
        if (top) {
            top->Raise();
            const wxRect area = window->GetScreenRect();
            if (!area.Contains(wxGetMousePosition()))
                m_sim.MouseMove(area.GetLeft() + std::min(area.GetWidth() / 2, 8),
                                area.GetTop() + std::min(area.GetHeight() / 2, 8));
        }
        Settle();
        window->SetFocus();
        return WaitFor(
            [&] {
                const wxWindow* focus = wxWindow::FindFocus();
                return focus && (focus == window || window->IsDescendant(const_cast<wxWindow*>(focus)));
            },
            timeout);
    }

    // A key pressed and released, with modifiers (wxMOD_CONTROL, wxMOD_SHIFT,
    // wxMOD_ALT) held around it.
    void Key(int keycode, int modifiers = wxMOD_NONE)
    {
        m_sim.Char(keycode, modifiers);
        Settle();
    }
    void KeyDown(int keycode, int modifiers = wxMOD_NONE)
    {
        m_sim.KeyDown(keycode, modifiers);
        Settle();
    }
    void KeyUp(int keycode, int modifiers = wxMOD_NONE)
    {
        m_sim.KeyUp(keycode, modifiers);
        Settle();
    }
    // Characters typed one after the other.
    void Type(const wxString& text)
    {
        m_sim.Text(text.utf8_str());
        Settle();
    }

    // A click at `at` (client coordinates of `window`).
    void Click(wxWindow* window, const wxPoint& at, int button = wxMOUSE_BTN_LEFT)
    {
        MoveTo(window, at);
        m_sim.MouseClick(button);
        Settle();
    }
    void DoubleClick(wxWindow* window, const wxPoint& at)
    {
        MoveTo(window, at);
        m_sim.MouseDblClick();
        Settle();
    }
    // A drag with the left button from `from` to `to` (client coordinates).
    void Drag(wxWindow* window, const wxPoint& from, const wxPoint& to)
    {
        MoveTo(window, from);
        m_sim.MouseDown();
        Settle();
        // Through the middle, as a hand moves: a loaded server may drop a
        // single jump's motion while the button is down.
        MoveTo(window, from + (to - from) / 2);
        MoveTo(window, to);
        m_sim.MouseUp();
        Settle();
    }
    // The left button pressed at `at`, and released at `at` (client
    // coordinates): a drag whose test looks at the window in between.
    void Press(wxWindow* window, const wxPoint& at)
    {
        MoveTo(window, at);
        m_sim.MouseDown();
        Settle();
    }
    void Release(wxWindow* window, const wxPoint& at)
    {
        MoveTo(window, at);
        m_sim.MouseUp();
        Settle();
    }
    void MoveTo(wxWindow* window, const wxPoint& at)
    {
        const wxPoint screen = window->ClientToScreen(at);
        m_sim.MouseMove(screen);
        Settle();
    }

    // The wheel turned by `notches` where the pointer is: positive away from
    // the user (up), negative towards the user. The toolkit's simulator has
    // no wheel; X reports a notch as a click of button 4 (up) or 5 (down).
    // False when the X server cannot be reached.
    bool Wheel(int notches)
    {
        using GetDefault = void* (*)();
        using XDisplay = void* (*)(void*);
        using FakeButton = int (*)(void*, unsigned, int, unsigned long);
        using XFlushFn = int (*)(void*);
        static auto getDefault = reinterpret_cast<GetDefault>(dlsym(RTLD_DEFAULT, "gdk_display_get_default"));
        static auto xdisplay = reinterpret_cast<XDisplay>(dlsym(RTLD_DEFAULT, "gdk_x11_display_get_xdisplay"));
        static auto fake = reinterpret_cast<FakeButton>(dlsym(RTLD_DEFAULT, "XTestFakeButtonEvent"));
        static auto flush = reinterpret_cast<XFlushFn>(dlsym(RTLD_DEFAULT, "XFlush"));
        void* display = getDefault && xdisplay ? xdisplay(getDefault()) : nullptr;
        if (!display || !fake || !flush)
            return false;
        const unsigned button = notches > 0 ? 4 : 5;
        for (int i = 0; i < std::abs(notches); ++i) {
            fake(display, button, 1, 0);
            fake(display, button, 0, 0);
            flush(display);
            Settle();
        }
        return true;
    }

private:
    wxUIActionSimulator m_sim;
};

// While it lives, every modal dialog but the message boxes is shown for
// real, and `act` runs inside its modal loop once it is up (the user looking
// at it): there the test sends input to it. When the dialog is still open
// after `act`, it is ended with wxID_ABORT so that a test that failed never
// hangs the run. Message boxes are answered at once (Yes, or OK) and their
// texts recorded.
class WhenModal : public wxModalDialogHook
{
public:
    explicit WhenModal(std::function<void(wxDialog*)> act) : m_act(std::move(act)) { Register(); }
    ~WhenModal() override { Unregister(); }

    // The titles of the dialogs shown, in order.
    const std::vector<wxString>& GetTitles() const { return m_titles; }
    // The texts of the message boxes answered, in order.
    const std::vector<wxString>& GetMessages() const { return m_messages; }

protected:
    int Enter(wxDialog* dialog) override
    {
        if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
            m_messages.push_back(box->GetMessage());
            return (box->GetMessageDialogStyle() & wxYES_NO) ? wxID_YES : wxID_OK;
        }
        m_titles.push_back(dialog->GetTitle());
        dialog->CallAfter([this, dialog] {
            WaitFor([dialog] { return dialog->IsShownOnScreen(); }, std::chrono::seconds(5));
            Settle();
            // Without a window manager the keyboard follows the pointer: the
            // user's pointer is over the dialog they look at.
            const wxRect area = dialog->GetScreenRect();
            if (!area.Contains(wxGetMousePosition())) {
                wxUIActionSimulator().MouseMove(area.GetLeft() + area.GetWidth() / 2, area.GetTop() + 8);
                Settle();
            }
            m_act(dialog);
            if (dialog->IsModal())
                dialog->EndModal(wxID_ABORT);
        });
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}

private:
    std::function<void(wxDialog*)> m_act;
    std::vector<wxString> m_titles;
    std::vector<wxString> m_messages;
};

// Types `path` over the name in the native file dialog `chooser` and presses
// Return, as the user does, then waits for the dialog to close. A Return that
// only took the entry's completion leaves the chooser open: the user presses
// it again.
inline void TypeFileDialogPath(UserInput& input, wxFileDialog* chooser, const wxString& path)
{
    input.Key('A', wxMOD_CONTROL);
    input.Type(path);
    input.Key(WXK_RETURN);
    if (!WaitFor([&] { return !chooser->IsModal(); }, std::chrono::seconds(2)))
        input.Key(WXK_RETURN);
    WaitFor([&] { return !chooser->IsModal(); }, std::chrono::seconds(5));
}

// Answers the native file dialog shown while it lives, as the user does:
// `look` sees the dialog first, then `path` is typed over the name and Return
// pressed, or Escape for an empty path. The native dialog reports itself
// modal twice: it is answered once (a second answer's keys would land in the
// window behind it).
class FileDialogAnswer
{
public:
    FileDialogAnswer(UserInput& input, const wxString& path, std::function<void(wxFileDialog*)> look = {})
        : m_hook([this, &input, path, look](wxDialog* dialog) {
              auto* chooser = dynamic_cast<wxFileDialog*>(dialog);
              if (!chooser || m_answered)
                  return;
              m_answered = true;
              if (look)
                  look(chooser);
              if (path.empty()) {
                  input.Key(WXK_ESCAPE);
                  WaitFor([&] { return !chooser->IsModal(); }, std::chrono::seconds(5));
              } else {
                  TypeFileDialogPath(input, chooser, path);
              }
          })
    {
    }

    // The message boxes answered meanwhile (an overwrite question).
    const std::vector<wxString>& GetMessages() const { return m_hook.GetMessages(); }

private:
    bool m_answered = false;
    WhenModal m_hook;
};

} // namespace guitest
