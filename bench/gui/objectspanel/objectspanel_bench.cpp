// Speed of the objects panel's structure tree in the main window: the
// rebuild without a filter and with filters keeping a few or all of the
// structures, on a PE with a huge import table (as many structures as the
// parser lists, nested: descriptors, libraries, imported names) and on the
// same workspace given 62,000 nested structures. Each rebuild runs in one
// handler on the GUI thread: its time is a block of the event loop, and the
// longest one is reported. Needs an X display; run by hand
// (build/bin/bench_objectspanel).
#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/core/field.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "gui/app/events.h"
#include "gui/panels/objectsmodel.h"
#include "gui/panels/objectspanel.h"
#include "gui/window/disasmwin.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/testapp.h"
#include "bench/gui/guibench.h"

#include <wx/aui/framemanager.h>
#include <wx/srchctrl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using guibench::Ms;

constexpr zefra::Tag kStructures = zefra::MakeTag("FSTC");

double g_longest = 0;

// The time of one rebuild (one handler), the tree drawn after it.
void Measure(ObjectsPanel* panel, const char* what, const std::function<void()>& act)
{
    const auto start = Clock::now();
    act();
    const double block = Ms(start, Clock::now());
    panel->GetTree()->Update();
    guibench::Pump();
    const double drawn = Ms(start, Clock::now());
    g_longest = std::max(g_longest, block);
    std::printf("  %-44s %9.1f ms (drawn %9.1f ms), %zu nodes\n", what, block, drawn,
                panel->GetRoot(ObjectsPanel::Structures)->CountObjects());
}

void Rebuilds(ObjectsPanel* panel, int id, const char* few)
{
    wxSearchCtrl* box = panel->GetSearchBox();
    Measure(panel, "rebuild, no filter", [&] {
        AnnotationEvent event(EVT_ANNOTATION_FINISHED, id, kStructures);
        panel->BuildTree(event);
    });
    Measure(panel, (std::string("filter \"") + few + "\" (a few)").c_str(), [&] { box->SetValue(few); });
    Measure(panel, "filter \"n\" (nearly all)", [&] { box->SetValue("n"); });
    Measure(panel, "filter cleared", [&] { box->SetValue(wxString()); });
}

// 2,000 tables of 10 libraries of 2 names each: 62,000 one-byte structures
// at consecutive mapped file offsets, nested through their parents.
std::shared_ptr<zefra::FileStructure> NestedStructures(zefra::Analysis& analysis)
{
    auto structures = std::make_shared<zefra::FileStructure>(analysis);
    auto mapping = analysis.GetMapping();
    auto field = std::make_shared<zefra::U8Field>();
    std::uint64_t offset = 0;
    const auto add = [&](const std::wstring& name, std::uint64_t parent) {
        zefra::Address ea = zefra::kNoAddress;
        while (ea == zefra::kNoAddress && offset < analysis.GetFile()->GetSize())
            ea = mapping->Off2Ea(offset++);
        zefra::StructAccess s(zefra::FieldAccess(analysis.GetFile(), field, offset - 1, 0, ""), ea, nullptr);
        s.SetDisplayName(name);
        s.SetParent(parent);
        structures->Add(s);
        return offset - 1;
    };
    for (int t = 0; t < 2000; ++t) {
        const std::uint64_t table = add(L"Table " + std::to_wstring(t), ~std::uint64_t{0});
        for (int l = 0; l < 10; ++l) {
            const std::uint64_t library = add(L"library" + std::to_wstring(t * 10 + l) + L".dll", table);
            for (int n = 0; n < 2; ++n)
                add(L"Function_" + std::to_wstring((t * 10 + l) * 2 + n), library);
        }
    }
    return structures;
}

} // namespace

int main(int argc, char** argv)
{
    const fs::path root = guibench::MakeRoot(buildpaths::BuildRoot());
    const fs::path pe = root / "imports.exe";
    const std::string make = "/usr/bin/python3 '" + std::string(buildpaths::SourceDir()) + "/tests/engine/fixtures/make_large_pe.py' imports '" +
                             pe.string() + "' 2000 30000";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "could not write %s\n", pe.c_str());
        return 1;
    }
    wxFrame* frame = guibench::StartWindows(new TestApp, argv);
    if (!frame)
        return 1;
    frame->Hide();
    GetTestApp().EnsureMainWindow();
    DisasmWindow* window = GetTestApp().GetWindow();
    window->GetAuiManager().GetPane("data").Show();
    window->GetAuiManager().Update();
    auto* panel = dynamic_cast<ObjectsPanel*>(window->GetAuiManager().GetPane("data").window);

    const auto opening = Clock::now();
    ProjectPanel* project = OpenAndWaitForFirstRun(wxString::FromUTF8(pe.string()));
    if (!project || !panel) {
        std::fprintf(stderr, "could not open %s\n", pe.c_str());
        return 1;
    }
    guibench::Pump();
    const auto analysis = project->GetAnalysis();
    std::printf("%s: opened and analysed in %.0f ms\n", pe.c_str(), Ms(opening, Clock::now()));
    std::printf("parsed structures: %zu\n", analysis->GetAnnotation(kStructures)->size());
    Rebuilds(panel, analysis->GetId(), "Function0001_00007");

    auto nested = NestedStructures(*analysis);
    analysis->Annotate(nested, false);
    guibench::Pump();
    std::printf("nested structures: %zu\n", nested->size());
    Rebuilds(panel, analysis->GetId(), "Function_12345");

    std::printf("longest GUI-thread block: %.1f ms\n", g_longest);
    GetTestApp().CloseAllProjects();
    fs::remove_all(root);
    return 0;
}
