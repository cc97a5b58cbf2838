// The script lister, driven with real keys and clicks over a scripts tree
// of its own (data and user folders in a temporary folder): grouping by
// category, the search filter, the selected script's properties, the codes
// that the buttons, Escape and a double click end it with, results of
// get_scripts that stop the list or fail (said in the dialog), and a
// script holding the interpreter while the dialog fills.
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "gui/app/pymodule.h"
#include "gui/app/pyrunner.h"
#include "gui/dialogs/scriptlister.h"
#include "gui/toolkit/format.h"
#include "tests/support/buildpaths.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"
#include "tests/support/treeoutline.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <wx/dataview.h>
#include <wx/propgrid/propgrid.h>
#include <wx/srchctrl.h>
#include <wx/stattext.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace scriptlister_test {

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

fs::path TestRoot()
{
    return fs::temp_directory_path() / ("quorix-scriptlister-" + std::to_string(getpid()));
}

void Write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string Header(const std::string& items)
{
    return "\"\"\"" + items + "\"\"\"\n";
}

class ScriptListerTest : public testing::Test
{
public:
    static void SetUpTestSuite()
    {
        const fs::path data = TestRoot() / "data", user = TestRoot() / "user";
        fs::create_directories(data);
        for (const char* module : {"scriptscan.py", "userfiles.py"})
            fs::copy_file(fs::path(buildpaths::SourceDir()) / "data" / module, data / module,
                          fs::copy_options::overwrite_existing);
        Write(data / "scripts" / "top.py", Header("Name: Top level\nDescription: At the top."));
        Write(data / "scripts" / "Analysis" / "parse_headers.py",
              Header("Name: Parse headers\nDescription: Reads the headers."));
        Write(data / "scripts" / "Analysis" / "dump_table.py",
              Header("Name: Dump table\nDescription: Will parse the table and dump it."));
        // Matches "PARSE" only by its path and its category.
        Write(data / "scripts" / "Parsers" / "parse_stuff.py", Header("Name: Hidden gem\nDescription: Nothing here."));
        std::string sized = Header("Name: Sized\nAuthor: Someone\nDescription: Exactly 2048 bytes.");
        sized += std::string(2048 - sized.size() - 1, '#') + "\n";
        Write(user / "scripts" / "Analysis" / "sized.py", sized);

        s_env = std::make_shared<zefra::AnalysisEnvironment>("", data, user, "", "", "");
        if (!Py_IsInitialized())
            SetScriptEnvironment(s_env);
        s_env->GetPython()->SetModuleDirectories({data});
        s_analysis = s_env->NewAnalysis(std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>(64, 0x90),
                                                                            L"file.bin", L""));
    }

    static void TearDownTestSuite()
    {
        s_analysis.reset();
        std::error_code ignored;
        fs::remove_all(TestRoot(), ignored);
    }

    void SetUp() override
    {
        // The scan module is read from this suite's data folder, or replaced
        // by a test's own.
        Locks locks;
        py::module_::import("sys").attr("modules").attr("pop")("scriptscan", py::none());
    }

    struct Locks {
        std::lock_guard<std::recursive_mutex> lock{s_env->GetPython()->GetPybindLock()};
        py::gil_scoped_acquire gil;
    };

    // Makes get_scripts `body` (Python code, indented by four blanks).
    static void ReplaceScan(const std::string& body)
    {
        Locks locks;
        py::dict scope;
        py::exec("import types\nmodule = types.ModuleType('scriptscan')\n"
                 "def get_scripts(data_dir, user_dir):\n" + body + "\nmodule.get_scripts = get_scripts\n",
                 scope);
        py::module_::import("sys").attr("modules")["scriptscan"] = scope["module"];
    }

    static std::unique_ptr<ScriptListerDialog> Make()
    {
        return std::make_unique<ScriptListerDialog>(nullptr, GetTestApp(), s_analysis);
    }

    // Shows the dialog modally; `act` runs inside its loop. Answers the code
    // it ended with.
    static int ShowModal(ScriptListerDialog& dialog, const std::function<void(ScriptListerDialog&)>& act)
    {
        guitest::WhenModal hook([&](wxDialog*) { act(dialog); });
        return dialog.ShowModal();
    }

    static wxDataViewItem Find(wxDataViewTreeCtrl* tree, const wxString& text, const wxDataViewItem& parent = {})
    {
        for (int i = 0; i < tree->GetChildCount(parent); ++i) {
            const wxDataViewItem item = tree->GetNthChild(parent, i);
            if (tree->GetItemText(item) == text)
                return item;
            if (const wxDataViewItem found = Find(tree, text, item); found.IsOk())
                return found;
        }
        return {};
    }

    // A click (or double click) on a tree row, as the user aims at it.
    void ClickRow(ScriptListerDialog& dialog, const wxString& text, bool twice = false)
    {
        wxDataViewTreeCtrl* tree = dialog.GetTree();
        const wxDataViewItem item = Find(tree, text);
        ASSERT_TRUE(item.IsOk()) << text;
        tree->EnsureVisible(item);
        guitest::Flush();
        const wxRect rect = tree->GetItemRect(item, tree->GetColumn(0));
        ASSERT_FALSE(rect.IsEmpty()) << text;
        const wxPoint at(rect.x + std::min(rect.width / 2, 60), rect.y + rect.height / 2);
        if (twice) {
            // As a hand does: not within the double-click time of a click
            // just made elsewhere, which the toolkit would count with it.
            wxMilliSleep(800);
            m_input.DoubleClick(tree->GetMainWindow(), at);
        } else {
            m_input.Click(tree->GetMainWindow(), at);
        }
        guitest::Flush();
    }

    static wxString Property(ScriptListerDialog& dialog, const char* name)
    {
        wxPGProperty* property = dialog.GetProperties()->GetProperty(name);
        return property ? property->GetValueAsString() : wxString("<none>");
    }

    // The line under the tree, as one line (the dialog wraps it).
    static wxString Said(ScriptListerDialog& dialog)
    {
        wxString text = dialog.GetMessage()->GetLabel();
        text.Replace("\n", " ");
        return text;
    }

    static fs::path UserScript(const char* relative) { return TestRoot() / "user" / "scripts" / relative; }

    static std::shared_ptr<zefra::AnalysisEnvironment> s_env;
    static std::shared_ptr<zefra::Analysis> s_analysis;
    guitest::UserInput m_input;
};

std::shared_ptr<zefra::AnalysisEnvironment> ScriptListerTest::s_env;
std::shared_ptr<zefra::Analysis> ScriptListerTest::s_analysis;

// Categories in the order of their first script, expanded; a script without
// one at the top. "PARSE" typed in the search box keeps a script whose name
// holds "Parse" and one whose description holds "parse", and hides one that
// has it only in its path and category; a filter that hides every script
// leaves an empty tree, and Load still answers the script selected before.
TEST_F(ScriptListerTest, GroupsByCategoryAndFiltersByNameOrDescriptionAsTyped)
{
    auto dialog = Make();
    std::vector<std::string> all, filtered, none;
    const int code = ShowModal(*dialog, [&](ScriptListerDialog& d) {
        all = guitest::Outline(d.GetTree());
        ClickRow(d, "Sized");
        ASSERT_TRUE(m_input.Focus(d.GetSearch()));
        m_input.Type("PARSE");
        filtered = guitest::Outline(d.GetTree());
        m_input.Type("zzz");
        none = guitest::Outline(d.GetTree());
        guitest::ClickMiddle(m_input, d.FindWindow(8));
    });
    EXPECT_EQ(all, (std::vector<std::string>{"Top level", "Analysis/", "  Dump table", "  Parse headers", "  Sized",
                                             "Parsers/", "  Hidden gem"}));
    EXPECT_EQ(filtered, (std::vector<std::string>{"Analysis/", "  Dump table", "  Parse headers"}));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(code, 8);
    EXPECT_EQ(dialog->GetSelectedScript().path, UserScript("Analysis/sized.py"));
    EXPECT_FALSE(dialog->GetMessage()->IsShown());
}

// A named pipe among the user's scripts (which would block its reader for
// ever) is left out; the dialog opens with the other scripts.
TEST_F(ScriptListerTest, ANamedPipeAmongTheUserScriptsIsLeftOut)
{
    const fs::path pipe = UserScript("Analysis/evil.py");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct Removed {
        fs::path path;
        ~Removed() { fs::remove(path); }
    } const removed{pipe};
    auto dialog = Make();
    std::vector<std::string> all;
    ShowModal(*dialog, [&](ScriptListerDialog& d) {
        all = guitest::Outline(d.GetTree());
        d.EndModal(wxID_CANCEL);
    });
    EXPECT_EQ(all, (std::vector<std::string>{"Top level", "Analysis/", "  Dump table", "  Parse headers", "  Sized",
                                             "Parsers/", "  Hidden gem"}));
}

// A click on a script shows its heading and properties; a click on a
// category leaves them as they were.
TEST_F(ScriptListerTest, ClickedScriptShowsItsPropertiesAndCategoriesChangeNothing)
{
    auto dialog = Make();
    std::vector<std::pair<std::string, wxString>> shown;
    ShowModal(*dialog, [&](ScriptListerDialog& d) {
        EXPECT_FALSE(d.GetProperties()->IsShown());
        ClickRow(d, "Sized");
        ClickRow(d, "Analysis");
        for (const char* name : {"name", "path", "size", "category", "author"})
            shown.emplace_back(name, Property(d, name));
        EXPECT_TRUE(d.GetProperties()->IsShownOnScreen());
    });
    const std::vector<std::pair<std::string, wxString>> expected = {
        {"name", "Sized"},
        {"path", wxString(UserScript("Analysis/sized.py").string())},
        {"size", FormatHumanSize(2048)},
        {"category", "Analysis"},
        {"author", "Someone"},
    };
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(dialog->GetSelectedScript().description, "Exactly 2048 bytes.");
    EXPECT_EQ(dialog->GetSelectedScript().extra, "user");
}

// How the dialog ends: each button, Escape, a double click on a script and
// on a category node (the script selected before, or none).
TEST_F(ScriptListerTest, EndsWithTheCodeOfWhatTheUserDid)
{
    const struct {
        const char* what;
        const char* select; // clicked first, or null
        std::function<void(ScriptListerTest&, ScriptListerDialog&)> act;
        int code;
        const char* path; // the selected script, under the user or data folder; null for none
    } cases[] = {
        {"Load", "Top level", [](auto& t, auto& d) { guitest::ClickMiddle(t.m_input, d.FindWindow(8)); }, 8,
         "data/scripts/top.py"},
        {"Load and Run", "Top level", [](auto& t, auto& d) { guitest::ClickMiddle(t.m_input, d.FindWindow(9)); },
         9, "data/scripts/top.py"},
        {"Cancel", "Top level",
         [](auto& t, auto& d) { guitest::ClickMiddle(t.m_input, d.FindWindow(wxID_CANCEL)); }, wxID_CANCEL,
         "data/scripts/top.py"},
        {"Escape", nullptr,
         [](auto& t, auto& d) {
             ASSERT_TRUE(t.m_input.Focus(d.GetSearch()));
             t.m_input.Key(WXK_ESCAPE);
         },
         wxID_CANCEL, nullptr},
        {"double click on a script", nullptr, [](auto& t, auto& d) { t.ClickRow(d, "Parse headers", true); }, 9,
         "data/scripts/Analysis/parse_headers.py"},
        {"double click on a category after a script", "Hidden gem",
         [](auto& t, auto& d) { t.ClickRow(d, "Analysis", true); }, 9, "data/scripts/Parsers/parse_stuff.py"},
        {"double click on a category first", nullptr, [](auto& t, auto& d) { t.ClickRow(d, "Parsers", true); }, 9,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto dialog = Make();
        const int code = ShowModal(*dialog, [&](ScriptListerDialog& d) {
            if (c.select)
                ClickRow(d, c.select);
            c.act(*this, d);
        });
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(dialog->GetSelectedScript().path, c.path ? TestRoot() / c.path : fs::path());
    }
}

// What get_scripts answers that does not convert stops the list there and
// is said under the tree; what it prints does not pile up in the
// interpreter's output text.
TEST_F(ScriptListerTest, ResultsThatDoNotConvertStopTheListAndAreSaid)
{
    const struct {
        const char* body;
        std::vector<std::string> listed;
        const char* said;
    } cases[] = {
        {"    print('noise')\n"
         "    return [('/a.py', 'A', 1, '', '', '', '', 'wxART_CRYPT'), ('/b.py', 'B', 2, 'c', '', '', '', ''),\n"
         "            ('/c.py', 'C', 3, 'c', '', '', ''), ('/d.py', 'D', 4, '', '', '', '', '')]",
         {"A", "c/", "  B"}, "entry 3: a tuple of 7 items, not 8"},
        {"    return [('/a.py', 'A', -1, '', '', '', '', '')]", {}, "entry 1: item 2 is not a size in bytes"},
        {"    return [('/a.py', 'A', 1, '', '', b'author', '', '')]", {}, "entry 1: item 5 is not a str"},
        {"    return 'not a list'", {}, "did not return a sequence"},
        {"    print('noise')\n    raise ValueError('broken scan')", {},
         "Python failed running scriptscan: ValueError: broken scan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        ReplaceScan(c.body);
        s_env->GetPython()->AppendOutput("earlier\n");
        auto dialog = Make();
        dialog->Show();
        guitest::Flush();
        EXPECT_EQ(guitest::Outline(dialog->GetTree()), c.listed);
        EXPECT_TRUE(dialog->GetMessage()->IsShown());
        EXPECT_NE(Said(*dialog).Find(c.said), wxNOT_FOUND) << Said(*dialog);
        EXPECT_EQ(s_env->GetPython()->GetOutput(), "");
        dialog->Destroy();
        dialog.release();
    }
}

// A script holding the interpreter while the dialog opens: the dialog says
// so, stays responsive, and fills once the script lets go.
TEST_F(ScriptListerTest, BusyInterpreterIsSaidAndTheListFillsOnceReleased)
{
    std::promise<void> held, release;
    std::thread script([&] {
        std::lock_guard<std::recursive_mutex> lock(s_env->GetPython()->GetPybindLock());
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();

    auto dialog = Make();
    dialog->Show();
    guitest::Flush();
    EXPECT_TRUE(guitest::Outline(dialog->GetTree()).empty());
    EXPECT_TRUE(dialog->GetMessage()->IsShown());
    EXPECT_EQ(Said(*dialog), kInterpreterBusy);
    // Typing meanwhile is not lost: the fill that follows uses the box's text.
    ASSERT_TRUE(m_input.Focus(dialog->GetSearch()));
    m_input.Type("dump");
    EXPECT_EQ(dialog->GetSearch()->GetValue(), "dump");

    release.set_value();
    script.join();
    EXPECT_TRUE(guitest::WaitFor([&] { return !guitest::Outline(dialog->GetTree()).empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(guitest::Outline(dialog->GetTree()), (std::vector<std::string>{"Analysis/", "  Dump table"}));
    EXPECT_FALSE(dialog->GetMessage()->IsShown());
    dialog->Destroy();
    dialog.release();
}

} // namespace

} // namespace scriptlister_test
