// The provider button: its menu from the data module `intelligence_check`,
// the picks and the event they post.
#include "engine/core/environment.h"
#include "gui/app/providerbutton.h"
#include "gui/app/pymodule.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <wx/frame.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/renderer.h>
#include <wx/sizer.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include <unistd.h>

namespace providerbutton_test {

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

// The process id keeps the folders of test programs running at the same time apart. Within one
// process each call gives the same path.
fs::path TestRoot()
{
    return fs::temp_directory_path() / ("quorix-provider-" + std::to_string(getpid()));
}

// What the module returns is chosen by the file "mode" in the data folder it
// is given, so that the test also sees that the folder arrives.
const char* const kModule = R"(import os

last_args = None

class Checker:
    def __init__(self, name, label=None):
        self.name = name
        if label is not None:
            self.tilmarex_menu_name = label

def get_checkers(data, user, flag, service):
    global last_args
    last_args = (data, user, flag, service)
    with open(os.path.join(data, "mode")) as f:
        mode = f.read()
    if mode == "two":
        return [Checker("vt", "VirusTotal"), Checker("hashdb")]
    if mode == "tuple":
        return (c for c in [Checker("one"), Checker("", "Nameless"), Checker("two", "")])
    if mode == "empty":
        return []
    if mode == "none":
        return None
    if mode == "noname":
        return [object()]
    raise RuntimeError("no checkers today")
)";

// Keeps warnings from reaching the GUI log target while a test runs.
class LogCatcher : public wxLog
{
public:
    // SetActiveTarget returns the target it replaces. The destructor puts that one back, so a
    // catcher has to live on the stack around just the calls it watches.
    LogCatcher() : m_previous(wxLog::SetActiveTarget(this)) {}
    ~LogCatcher() override { wxLog::SetActiveTarget(m_previous); }
    std::vector<wxString> warnings;

protected:
    // Messages of other levels are dropped here, neither kept nor passed on to the previous
    // target. The text may carry a time stamp in front, so look for a part of it rather than
    // comparing the whole.
    void DoLogTextAtLevel(wxLogLevel level, const wxString& text) override
    {
        if (level == wxLOG_Warning)
            warnings.push_back(text);
    }

private:
    wxLog* m_previous;
};

// One environment and one data folder serve the whole suite, while each test gets its own frame,
// panel and button. A test writes the mode file, builds the menu, sends picks and then looks at
// `changes` and `clicks`. The Python module is imported once per process, so the mode file is what
// varies its answer.
class ProviderButtonTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        fs::create_directories(TestRoot() / "data");
        fs::create_directories(TestRoot() / "user");
        fs::create_directories(TestRoot() / "modules");
        std::ofstream(TestRoot() / "modules" / "intelligence_check.py") << kModule;
        // The data and user folders given here are the ones get_checkers must receive as its first
        // two arguments, which MenuListsTheCheckers compares.
        s_env = std::make_shared<zefra::AnalysisEnvironment>("", TestRoot() / "data", TestRoot() / "user", "", "", "");
        // Skipped when another suite in the same program has already started the interpreter. The
        // tests use s_env directly, so they don't depend on which environment the scripts see.
        if (!Py_IsInitialized())
            SetScriptEnvironment(s_env);
        // Without this folder the import of `intelligence_check` would not find the module written
        // above.
        s_env->GetPython()->SetModuleDirectories({TestRoot() / "modules"});
    }
    static void TearDownTestSuite()
    {
        // A static member would otherwise keep the environment alive until the program exits.
        s_env.reset();
        std::error_code ignored;
        // With an error code argument a failed removal is ignored instead of throwing out of the
        // teardown.
        fs::remove_all(TestRoot(), ignored);
    }

    void SetUp() override
    {
        // The frame owns the panel, and the panel owns its sizer and the button, so nothing but
        // the frame needs destroying.
        frame = new wxFrame(nullptr, wxID_ANY, "provider", wxPoint(20, 20), wxSize(500, 300));
        panel = new wxPanel(frame);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        panel->SetSizer(sizer);
        // An empty stored name and label mean that nothing was chosen before, which leaves the
        // button on the service.
        button = new ProviderSplitButton(s_env.get(), panel, wxID_ANY, "", "");
        sizer->Add(button, 0, wxALL, 10);
        // The event is copied because the original is gone once its handling ends. Both handlers
        // sit on the panel, so they see what comes up from the button.
        panel->Bind(EVT_PROVIDER_CHANGED, [this](wxCommandEvent& e) { changes.push_back(e); });
        panel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ++clicks; });
        panel->Layout();
        frame->Show();
        // The drop-down test clicks at screen coordinates, which only works once the window is
        // really shown. A failed assertion in SetUp keeps the test body from running.
        ASSERT_TRUE(guitest::WaitFor([&] { return frame->IsShownOnScreen(); }));
        guitest::Flush();
    }
    void TearDown() override
    {
        // Destroy on a top-level window only queues its deletion, so events have to be processed
        // before the next test opens its frame.
        frame->Destroy();
        guitest::Flush();
    }

    // The temporary stream replaces the old content and closes at the end of the statement, so
    // Python reads a complete file. No newline is written, because the module compares the whole
    // content with the mode name.
    static void SetMode(const char* mode) { std::ofstream(TestRoot() / "data" / "mode") << mode; }

    // Sends the menu event straight to the button and handles it before returning, with no popup
    // open. What the button posts in answer is still waiting afterwards, so call guitest::Flush
    // before looking at `changes`.
    void Pick(int id)
    {
        wxCommandEvent event(wxEVT_MENU, id);
        event.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(event);
    }

    static std::shared_ptr<zefra::AnalysisEnvironment> s_env;
    wxFrame* frame = nullptr;
    wxPanel* panel = nullptr;
    ProviderSplitButton* button = nullptr;
    // googletest builds a new fixture object for each test, so this list and the click count start
    // empty each time.
    std::vector<wxCommandEvent> changes;
    int clicks = 0;
};

std::shared_ptr<zefra::AnalysisEnvironment> ProviderButtonTest::s_env;

TEST_F(ProviderButtonTest, StartsOnTheServiceOrTheStoredProvider)
{
    EXPECT_EQ(button->GetProviderName(), "tilmarex");
    EXPECT_EQ(button->GetProviderLabel(), "Tilmarex");
    EXPECT_EQ(button->GetButtonLabel(), "Tilmarex");

    // The extra buttons are children of the panel and go away with the frame.
    auto* stored = new ProviderSplitButton(s_env.get(), panel, wxID_ANY, "vt", "VirusTotal");
    EXPECT_EQ(stored->GetProviderName(), "vt");
    EXPECT_EQ(stored->GetButtonLabel(), "VirusTotal");
    auto* unlabelled = new ProviderSplitButton(s_env.get(), panel, wxID_ANY, "vt", "");
    EXPECT_EQ(unlabelled->GetProviderName(), "vt");
    // A stored name without a label is kept, but the label falls back to that of the service.
    EXPECT_EQ(unlabelled->GetProviderLabel(), "Tilmarex");
}

TEST_F(ProviderButtonTest, MenuListsTheCheckers)
{
    SetMode("two");
    // The caller owns the menu that CreateMenu returns.
    std::unique_ptr<wxMenu> menu(button->CreateMenu());
    // Service item, separator and two checkers make four.
    ASSERT_EQ(menu->GetMenuItemCount(), 4u);
    const auto items = menu->GetMenuItems();
    EXPECT_EQ(items[0]->GetId(), ProviderSplitButton::kServiceItem);
    EXPECT_EQ(items[0]->GetItemLabelText(), "Tilmarex");
    EXPECT_TRUE(items[1]->IsSeparator());
    // Checker ids count up from 5001 in list order: index 0 is "vt" with 5001, index 1 is "hashdb"
    // with 5002.
    EXPECT_EQ(items[2]->GetId(), 5001);
    EXPECT_EQ(items[2]->GetItemLabelText(), "VirusTotal");
    EXPECT_EQ(items[3]->GetId(), 5002);
    EXPECT_EQ(items[3]->GetItemLabelText(), "hashdb"); // no menu name: listed under its name

    {
        // Take the pybind lock first and the interpreter lock second, the order used wherever both
        // are needed. The block ends before the picks, and `args`, declared last, is released
        // while the interpreter lock is still held.
        std::lock_guard<std::recursive_mutex> lock(s_env->GetPython()->GetPybindLock());
        py::gil_scoped_acquire gil;
        const py::tuple args = py::module_::import("intelligence_check").attr("last_args");
        EXPECT_EQ(args[0].cast<std::string>(), (TestRoot() / "data").string());
        EXPECT_EQ(args[1].cast<std::string>(), (TestRoot() / "user").string());
        // Compares the object itself, so an integer 1 would not pass as True.
        EXPECT_EQ(py::object(args[2]).ptr(), Py_True);
        EXPECT_EQ(args[3].cast<std::string>(), "tilmarex");
    }

    Pick(5002);
    EXPECT_EQ(button->GetProviderName(), "hashdb");
    EXPECT_EQ(button->GetProviderLabel(), "hashdb");
    EXPECT_EQ(button->GetButtonLabel(), "hashdb");
    EXPECT_TRUE(changes.empty()) << "the event is posted, not sent";
    guitest::Flush();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].GetId(), button->GetId());
    // The event names no sender object; a handler can tell the button only by its id.
    EXPECT_EQ(changes[0].GetEventObject(), nullptr);

    Pick(5001);
    EXPECT_EQ(button->GetProviderName(), "vt");
    EXPECT_EQ(button->GetButtonLabel(), "VirusTotal");
    // The minimum width follows the new label and leaves room beyond the bare text, so the longer
    // name is not cut off.
    EXPECT_GT(button->GetMinSize().x, button->GetTextExtent("VirusTotal").x);

    // Past the end of the list that built the menu: nothing changes.
    Pick(5003);
    guitest::Flush();
    EXPECT_EQ(button->GetProviderName(), "vt");
    // Still the two events of the picks of 5002 and 5001; the unknown id posted none.
    EXPECT_EQ(changes.size(), 2u);

    Pick(ProviderSplitButton::kServiceItem);
    guitest::Flush();
    EXPECT_EQ(button->GetProviderName(), "tilmarex");
    EXPECT_EQ(button->GetButtonLabel(), "Tilmarex");
    EXPECT_EQ(changes.size(), 3u);
    EXPECT_EQ(clicks, 0);
}

TEST_F(ProviderButtonTest, AnySequenceIsTakenAsAList)
{
    // This mode hands back a generator, which has no length and can be walked only once. It yields
    // "one", a checker with an empty name, and "two" with an empty menu name.
    SetMode("tuple");
    std::unique_ptr<wxMenu> menu(button->CreateMenu());
    ASSERT_EQ(button->GetCheckers().size(), 2u); // the nameless checker cannot be stored, so it is left out
    EXPECT_EQ(button->GetCheckers()[0].name, "one");
    EXPECT_EQ(button->GetCheckers()[0].label, "one");
    EXPECT_EQ(button->GetCheckers()[1].name, "two");
    EXPECT_EQ(button->GetCheckers()[1].label, "two"); // an empty menu name falls back to the name
    ASSERT_EQ(menu->GetMenuItemCount(), 4u);
    // Ids count the checkers that were kept. "two" came third from Python but is second in the
    // list, so it has 5002 and not 5003.
    EXPECT_EQ(menu->FindItem(5002)->GetItemLabelText(), "two");
}

TEST_F(ProviderButtonTest, FailuresLeaveTheServiceAlone)
{
    SetMode("two");
    // The menu is built only for its side effect of filling the checker list, so that the first
    // case below has an old list to clear.
    delete button->CreateMenu();
    ASSERT_EQ(button->GetCheckers().size(), 2u);

    struct Case
    {
        const char* mode;
        // Part of the expected warning, or null where no warning may appear.
        const char* error;
    };
    // An empty list is a valid answer and stays silent. None cannot be iterated, a plain object
    // has no `name`, and "raise" matches no branch of the module and so reaches its final raise.
    const Case cases[] = {
        {"empty", nullptr},
        {"none", "TypeError"},
        {"noname", "AttributeError"},
        {"raise", "no checkers today"},
    };
    for (const Case& c : cases) {
        SetMode(c.mode);
        // A new catcher for each case, so the count of one warning is per case and not a running
        // total.
        LogCatcher log;
        std::unique_ptr<wxMenu> menu(button->CreateMenu());
        ASSERT_EQ(menu->GetMenuItemCount(), 1u) << c.mode; // no separator either
        EXPECT_EQ(menu->FindItemByPosition(0)->GetId(), ProviderSplitButton::kServiceItem);
        // The list of the earlier opening is gone: its items are not picked.
        EXPECT_TRUE(button->GetCheckers().empty());
        // Hands over messages wx may still hold back, such as those logged on another thread,
        // before they are counted.
        wxLog::FlushActive();
        if (c.error) {
            ASSERT_EQ(log.warnings.size(), 1u) << c.mode;
            EXPECT_TRUE(log.warnings[0].Contains("Python failed running intelligence_check")) << log.warnings[0];
            EXPECT_TRUE(log.warnings[0].Contains(c.error)) << log.warnings[0];
        } else {
            EXPECT_TRUE(log.warnings.empty()) << c.mode;
        }
        // 5001 was valid while the list had two entries. With the list empty the pick must neither
        // change the provider nor post an event.
        Pick(5001);
        guitest::Flush();
        EXPECT_EQ(button->GetProviderName(), "tilmarex");
        EXPECT_TRUE(changes.empty());
    }
}

TEST_F(ProviderButtonTest, WithoutAnEnvironmentOnlyTheService)
{
    // With a null environment there is no Python to ask, and CreateMenu must still give a usable
    // menu.
    auto* bare = new ProviderSplitButton(nullptr, panel, wxID_ANY, "", "");
    std::unique_ptr<wxMenu> menu(bare->CreateMenu());
    EXPECT_EQ(menu->GetMenuItemCount(), 1u);
}

// The real menu: a click on the drop-down part opens it, a key pick chooses a
// checker, and the main part's button event is never sent.
TEST_F(ProviderButtonTest, DropDownPickChoosesAChecker)
{
    SetMode("two");
    wxUIActionSimulator sim;
    // The popup runs its own loop: the keys are sent from a timer once it is
    // open. Down moves to the service item, the next Down skips the separator.
    wxTimer keys;
    int fired = 0;
    // Return lands on the first checker, 5001, which is "vt". The handler refers to locals of the
    // test, so the timer must not outlive them.
    keys.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        ++fired;
        wxUIActionSimulator inner;
        inner.Char(WXK_DOWN);
        inner.Char(WXK_DOWN);
        inner.Char(WXK_RETURN);
    });
    // Started before the click, because the click may not return until the menu closes. It fires
    // once, 400 ms later.
    keys.StartOnce(400);
    const wxSize size = button->GetSize();
    // Aims at the middle of the arrow part: with a width of 120 and an arrow of 20, x is 110.
    sim.MouseMove(button->GetScreenPosition() + wxPoint(size.x - button->GetArrowWidth() / 2, size.y / 2));
    guitest::Flush();
    sim.MouseClick();
    // The count in the message tells a timer that never fired from keys that had no effect.
    ASSERT_TRUE(guitest::WaitFor([&] { return !changes.empty(); })) << "timer fired " << fired;
    // Lets a second event arrive if there is one, so that the count of exactly one below means
    // something.
    guitest::Flush();
    EXPECT_EQ(button->GetProviderName(), "vt");
    EXPECT_EQ(button->GetButtonLabel(), "VirusTotal");
    EXPECT_EQ(changes.size(), 1u);
    EXPECT_EQ(clicks, 0);
    EXPECT_FALSE(button->GetMenuState() & wxCONTROL_PRESSED); // the pointer may still be over it
}

} // namespace

} // namespace providerbutton_test
