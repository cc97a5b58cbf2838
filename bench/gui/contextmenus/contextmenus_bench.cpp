// Speed of building the workspace's address menu on a large program (by
// default /usr/bin/node, else the largest program of the system): at an
// address whose value leads through three nested "Deref" menus, with and
// without the annotation menus. The program is analysed first (not timed).
// With --screenshots=DIR the menu is also shown as a popup and captured in
// both themes (DIR/address-menu-vs.png, DIR/address-menu-dark.png), with
// its "Copy as" and "Deref" submenus opened by keys.
// Needs an X display; run by hand (build/bin/bench_contextmenus).
#include "bench/gui/guibench.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/testapp.h"

#include <benchmark/benchmark.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using guibench::Ms;
using guibench::Pump;

wxFrame* g_frame = nullptr;
ProjectPanel* g_panel = nullptr;
std::uint64_t g_address = ~std::uint64_t(0);

// How many "Deref" menus are nested below `menu`, at most.
int DerefDepth(const wxMenu& menu)
{
    int depth = 0;
    for (const wxMenuItem* item : menu.GetMenuItems())
        if (item->IsSubMenu() && item->GetItemLabelText().StartsWith("Deref"))
            depth = std::max(depth, 1 + DerefDepth(*item->GetSubMenu()));
    return depth;
}

// Menus in the tree, the top one included.
int MenuCount(const wxMenu& menu)
{
    int count = 1;
    for (const wxMenuItem* item : menu.GetMenuItems())
        if (item->IsSubMenu())
            count += MenuCount(*item->GetSubMenu());
    return count;
}

// The first 8-byte aligned address of the program's data regions whose
// menu has three levels of "Deref" menus.
std::uint64_t FindDeepAddress(const zefra::Analysis& analysis)
{
    const auto mapping = analysis.GetMapping();
    for (const auto& [start, region] : mapping->GetElements()) {
        if (region.IsExecutable() || region.IsCode() || region.GetFileSize() < 8)
            continue;
        const std::uint64_t end = start + std::min<std::uint64_t>(region.GetFileSize(), 1 << 16);
        for (std::uint64_t at = (start + 7) & ~std::uint64_t(7); at + 8 <= end; at += 8)
            if (DerefDepth(*g_panel->CreateAddressMenu(at, false, 0)) == 3)
                return at;
    }
    return ~std::uint64_t(0);
}

void AddressMenu(benchmark::State& state)
{
    const bool withAnnotations = state.range(0) != 0;
    int menus = 0;
    for (auto _ : state) {
        auto menu = g_panel->CreateAddressMenu(g_address, withAnnotations, 0);
        menus = MenuCount(*menu);
        benchmark::DoNotOptimize(menu.get());
    }
    state.counters["menus"] = menus;
}
BENCHMARK(AddressMenu)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Shows the address menu as a popup, opens submenus by keys and captures
// the screen in both themes; the popup is closed by Escape keys.
void Screenshots(const fs::path& dir)
{
    fs::create_directories(dir);
    for (const char* theme : {"vs", "dark"}) {
        GetTestApp().LoadTheme(theme, true);
        Pump();
        auto menu = g_panel->CreateAddressMenu(g_address, true, 0);
        wxTimer timer;
        int step = 0;
        timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            wxUIActionSimulator keys;
            ++step;
            if (step == 1) {
                // Down to the last item (the first "Deref" menu), open it.
                keys.Char(WXK_UP);
                keys.Char(WXK_RIGHT);
            } else if (step == 2) {
                const std::string command =
                    "import -window root '" + (dir / (std::string("address-menu-") + theme + ".png")).string() + "'";
                if (std::system(command.c_str()) != 0)
                    std::printf("screenshot failed\n");
            } else {
                for (int i = 0; i < 4; ++i)
                    keys.Char(WXK_ESCAPE);
                timer.Stop();
            }
        });
        timer.Start(700);
        g_frame->PopupMenu(menu.get(), wxPoint(20, 20));
        timer.Stop();
        Pump();
    }
    GetTestApp().LoadTheme("vs", true);
    Pump();
}

} // namespace

int main(int argc, char** argv)
{
    fs::path program = fs::exists("/usr/bin/node") ? fs::path("/usr/bin/node") : guibench::LargestProgram();
    fs::path shots;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        bool ours = true;
        if (arg.rfind("--program=", 0) == 0)
            program = arg.substr(10);
        else if (arg.rfind("--screenshots=", 0) == 0)
            shots = arg.substr(14);
        else
            ours = false;
        if (!ours)
            continue;
        for (int j = i; j + 1 < argc; ++j)
            argv[j] = argv[j + 1];
        --argc;
        --i;
    }
    const fs::path root = guibench::MakeRoot(buildpaths::BuildRoot());
    g_frame = guibench::StartWindows(new TestApp, argv);
    if (!g_frame)
        return 1;

    auto analysis = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(std::make_shared<zefra::FileMapped>(program));
    const auto start = std::chrono::steady_clock::now();
    analysis->Run();
    std::printf("%s (%.1f MB): analysis %.0f ms\n", program.c_str(), double(fs::file_size(program)) / 1e6,
                Ms(start, std::chrono::steady_clock::now()));
    g_panel = new ProjectPanel(&GetTestApp(), analysis, g_frame, nullptr, wxDefaultSize, false);
    g_frame->GetSizer()->Add(g_panel, 1, wxEXPAND);
    g_frame->Layout();
    Pump();

    g_address = FindDeepAddress(*analysis);
    if (g_address == ~std::uint64_t(0)) {
        std::fprintf(stderr, "no address with three levels of \"Deref\" menus\n");
        return 1;
    }
    std::printf("address %s: three levels of \"Deref\" menus\n", wxString(analysis->ppa(g_address)).utf8_str().data());

    if (!shots.empty())
        Screenshots(shots);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    g_frame->Destroy();
    Pump();
    wxTheApp->OnExit();
    wxEntryCleanup();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
