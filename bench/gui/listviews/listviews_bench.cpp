// Speed of the strings list and the symbols tree on a large program (by
// default /usr/bin/node, else the largest program of the system; or the
// file given): from the finished annotation to the first screen, one filter
// keystroke, sorting by each column, a page of scrolling and "Expand all".
// Needs an X display; run by hand (build/bin/bench_listviews [FILE]).
// With --screenshots=DIR it also saves the screen with each view in the
// light and the dark theme (ImageMagick's import).
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/data/components.h"
#include "engine/code/components.h"
#include "gui/app/configstore.h"
#include "gui/app/events.h"
#include "gui/views/stringview.h"
#include "gui/views/symbolview.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/testapp.h"
#include "bench/gui/guibench.h"

#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/srchctrl.h>
#include <wx/uiaction.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using guibench::LargestProgram;
using guibench::Ms;

// Everything queued, native events and painting included.
void Pump()
{
    // One round often leads to another, as idle handlers may queue events or ask for more idle
    // time. The loop ends when they ask for none, and after 20 rounds at the latest, so a handler
    // that keeps asking cannot hang the benchmark.
    for (int i = 0; i < 20; ++i) {
        guibench::Pump();
        if (!wxTheApp->ProcessIdle())
            break;
    }
}

// The time of `act` with the window updated and drawn after it.
double Timed(wxWindow* window, const std::function<void()>& act)
{
    const auto start = Clock::now();
    act();
    // Paints the invalidated area at once; the pump after it runs what the action queued, so
    // deferred work counts in the time too.
    window->Update();
    Pump();
    return Ms(start, Clock::now());
}

void Report(const char* what, double ms)
{
    std::printf("  %-48s %9.1f ms\n", what, ms);
    // Flushed line by line, so that the results show during a long run even when the output goes
    // to a pipe or a file.
    std::fflush(stdout);
}

// Clicks on each column's header: the first sorts ascending, the second
// descending. Each is timed from the click to the drawn rows.
void SortEach(VirtualList* list)
{
    wxWindow* header = list->GetHeader();
    wxUIActionSimulator sim;
    // Left edge of the current column, summed from the widths before it: with columns 80 and 120
    // wide the clicks land at x = 40 and x = 80 + 60 = 140.
    int left = 0;
    for (unsigned i = 0; i < list->GetColumnCount(); ++i) {
        const VirtualListColumn& column = list->GetColumn(i);
        const wxPoint centre = header->ClientToScreen(wxPoint(left + column.width / 2, header->GetSize().y / 2));
        left += column.width;
        for (bool ascending : {true, false}) {
            const double ms = Timed(list, [&] {
                sim.MouseMove(centre);
                sim.MouseClick();
                // The simulated click returns through the X server at some later moment, so the
                // loop is pumped until the list reports the wanted column and direction. The wait
                // is part of the measured time and ends after ten seconds.
                const auto start = Clock::now();
                while ((list->GetSortColumn() != static_cast<int>(column.id) || list->IsSortAscending() != ascending) &&
                       Ms(start, Clock::now()) < 10000)
                    Pump();
            });
            // Asked again because the wait may have ended by its time limit; the printed line then
            // says so, and its time is no sorting time.
            const bool sorted = list->GetSortColumn() == static_cast<int>(column.id) && list->IsSortAscending() == ascending;
            Report(wxString::Format("sort by %s, %s%s", column.title, ascending ? "ascending" : "descending",
                                    sorted ? "" : " (the click did not sort)")
                       .utf8_str(),
                   ms);
        }
    }
    // Done outside the timing, so that the steps after this one do not start with the last column
    // sorted in descending order.
    list->SetSortColumn(-1, true);
}

// Two series of ten pages. The second goes on from where the first left the list, so the two time
// different pages.
void PageDown(VirtualList* list)
{
    // A simulated key goes to the window that has the focus, so the focus must be set and its
    // events handled before the first key.
    list->SetFocus();
    Pump();
    wxUIActionSimulator sim;
    double slowest = 0, total = 0;
    for (int i = 0; i < 10; ++i) {
        const double ms = Timed(list, [&] {
            sim.Char(WXK_PAGEDOWN);
            wxYield();
        });
        slowest = std::max(slowest, ms);
        total += ms;
    }
    Report("page down (mean of 10, key to drawn page)", total / 10);
    Report("page down (slowest of 10)", slowest);
    // The program's own part: the key handled and the page drawn, without
    // the round trip of a simulated key through the X server.
    wxWindow* body = list->GetBody();
    double own = 0, ownSlowest = 0;
    for (int i = 0; i < 10; ++i) {
        wxKeyEvent key(wxEVT_KEY_DOWN);
        key.m_keyCode = WXK_PAGEDOWN;
        key.SetEventObject(body);
        const auto start = Clock::now();
        // The handler runs inside this call, without the queue, and Update paints before the clock
        // is read. Unlike Timed, nothing is pumped, so idle work stays out of this figure.
        body->GetEventHandler()->ProcessEvent(key);
        body->Update();
        const double ms = Ms(start, Clock::now());
        own += ms;
        ownSlowest = std::max(ownSlowest, ms);
    }
    Report("page down (key handled and page drawn, mean of 10)", own / 10);
    Report("page down (same, slowest of 10)", ownSlowest);
}

// The screen as PNG files DIR/<name>-vs.png and DIR/<name>-dark.png.
void Screenshots(const fs::path& dir, const std::string& name)
{
    // Without a folder the function returns before it touches the theme, so an ordinary run is
    // measured without any theme change.
    if (dir.empty())
        return;
    for (const char* theme : {"vs", "dark"}) {
        GetTestApp().LoadTheme(theme, true);
        // Drawn again before the picture: a loaded machine paints late.
        for (wxWindow* top : wxTopLevelWindows) {
            top->Refresh();
            top->Update();
        }
        for (int i = 0; i < 5; ++i) {
            Pump();
            wxMilliSleep(200);
        }
        Pump();
        // The root window is the entire screen: whatever lies over the frame is in the picture
        // too.
        const std::string command = "import -window root '" + (dir / (name + "-" + theme + ".png")).string() + "'";
        if (std::system(command.c_str()) != 0)
            std::printf("screenshot %s failed\n", name.c_str());
    }
    // Back to the light theme, so that the measurements after a picture run under the same theme
    // as those before it.
    GetTestApp().LoadTheme("vs", true);
    Pump();
}

} // namespace

// The analysis is complete before either view exists. Each view is therefore created first and
// then told by a hand-made "finished" event, which makes its filling a step that can be timed
// alone.
int main(int argc, char** argv)
{
    fs::path target = "/usr/bin/node", shots;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // True only where the argument begins with the option; its 14 characters are cut off, so
        // "--screenshots=/tmp/a" leaves "/tmp/a". Of several file arguments the last one counts.
        if (arg.rfind("--screenshots=", 0) == 0)
            shots = arg.substr(14);
        else
            target = arg;
    }
    if (!shots.empty())
        fs::create_directories(shots);
    // A given file that does not exist also ends up here; the path printed below tells which
    // program was measured.
    if (!fs::exists(target))
        target = LargestProgram();

    const fs::path root = guibench::MakeRoot(buildpaths::BuildRoot());
    wxFrame* frame = guibench::StartWindows(new TestApp, argv);
    if (!frame)
        return 1;
    Pump();

    std::printf("%s (%.1f MB)\n", target.c_str(), double(fs::file_size(target)) / 1e6);
    auto analysis = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(std::make_shared<zefra::FileMapped>(target));
    const auto analysing = Clock::now();
    analysis->Run();
    std::printf("analysis: %.0f ms\n", Ms(analysing, Clock::now()));
    // Either annotation may be null, in which case its count is printed as 0.
    auto strings = analysis->GetAnnotation<zefra::Strings>();
    auto symbols = analysis->GetAnnotation<zefra::Symbols>();
    std::printf("%zu strings, %zu symbols\n", strings ? strings->GetStrings().size() : 0,
                symbols ? symbols->size() : std::size_t(0));

    auto* panel = new ProjectPanel(&GetTestApp(), analysis, frame, nullptr, wxDefaultSize, false);
    // The views need the panel as their project but are placed straight in the frame's sizer, so
    // the panel itself stays out of sight.
    panel->Hide();

    // ---- strings
    std::printf("strings list:\n");
    auto* strView = new StringView(panel, frame);
    frame->GetSizer()->Add(strView, 1, wxEXPAND);
    frame->Layout();
    Pump();
    Report("finished 'STR' to first screen", Timed(strView, [&] {
               AnnotationEvent event(EVT_ANNOTATION_FINISHED, analysis->GetId(), zefra::Strings::tag);
               GetTestApp().ProcessEvent(event);
           }));
    Screenshots(shots, "strings-" + target.filename().string());
    PageDown(strView->GetList());
    // Each text replaces the one before. The last is written as UTF-8 bytes, hence the explicit
    // conversion.
    for (const char* text : {"e", "http", "\xd0\xbf"}) {
        Report(wxString::Format("filter keystroke \"%s\"", wxString::FromUTF8(text)).utf8_str(),
               Timed(strView, [&] { strView->GetSearch()->SetValue(wxString::FromUTF8(text)); }));
        std::printf("    (%zu rows)\n", strView->GetModel() ? strView->GetModel()->GetRowCount() : std::size_t(0));
    }
    Report("filter cleared", Timed(strView, [&] { strView->GetSearch()->SetValue(wxString()); }));
    SortEach(strView->GetList());
    Report("min score 100", Timed(strView, [&] {
               strView->GetMinScore()->SetValue(100);
               // The event is sent by hand under the view's own identifier, so that its handler
               // runs within the timed action.
               wxCommandEvent e(wxEVT_TEXT, StringView::ID_MIN_SCORE);
               strView->GetMinScore()->GetEventHandler()->ProcessEvent(e);
           }));
    // Destroys the strings view along with its sizer item: strView must not be used below.
    frame->GetSizer()->Clear(true);

    // ---- symbols
    std::printf("symbols tree:\n");
    auto* symView = new SymbolsView(panel, frame);
    frame->GetSizer()->Add(symView, 1, wxEXPAND);
    frame->Layout();
    Pump();
    Report("finished 'SYMS' to first screen", Timed(symView, [&] {
               AnnotationEvent event(EVT_ANNOTATION_FINISHED, analysis->GetId(), zefra::Symbols::tag);
               GetTestApp().ProcessEvent(event);
           }));
    PageDown(symView->GetTree());
    Screenshots(shots, "symbols-" + target.filename().string());
    // Setting a wxCheckBox from code sends no event, so one is made here. Its integer is the
    // checked state: 1 here, and left at 0 for the collapse below.
    Report("expand all", Timed(symView, [&] {
               symView->GetExpandAll()->SetValue(true);
               wxCommandEvent e(wxEVT_CHECKBOX, SymbolsView::ID_EXPAND_ALL);
               e.SetInt(1);
               symView->GetExpandAll()->GetEventHandler()->ProcessEvent(e);
           }));
    // Sorted while the tree is expanded, and collapsed only afterwards, so that the filters below
    // start from a collapsed tree.
    SortEach(symView->GetTree());
    Report("collapse all (expand all off)", Timed(symView, [&] {
               symView->GetExpandAll()->SetValue(false);
               wxCommandEvent e(wxEVT_CHECKBOX, SymbolsView::ID_EXPAND_ALL);
               symView->GetExpandAll()->GetEventHandler()->ProcessEvent(e);
           }));
    for (const char* text : {"e", "init"})
        Report(wxString::Format("filter keystroke \"%s\" (expands all)", text).utf8_str(),
               Timed(symView, [&] { symView->GetSearch()->SetValue(text); }));
    // The filter "init" is still set at this point, so the selection is made in the filtered tree.
    Report("select all", Timed(symView, [&] { symView->SelectAll(); }));
    symView->GetSearch()->SetValue(wxString());
    Pump();
    Screenshots(shots, "symbols-expanded-" + target.filename().string());

    frame->Destroy();
    // Destroy only marks a top-level window for deletion, which happens in idle time; this pump
    // gives it that time while the toolkit is still up.
    Pump();
    GetTestApp().GetCache()->Flush();
    wxEntryCleanup();
    std::error_code ec;
    // With an error code the removal does not throw, and a folder that cannot be removed leaves
    // the exit status at 0.
    fs::remove_all(root, ec);
    return 0;
}
