// The control-flow graph and call graph views in real windows: the boxes and
// edges they send to the layout helper and draw from its answer, their
// options, zoom, drag, links and export, and a helper that dies while a
// view waits for it.
#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "gui/app/disasmapp.h"
#include "gui/listing/asmprinter.h"
#include "gui/app/configstore.h"
#include "gui/app/events.h"
#include "gui/markup/bmleditor.h"
#include "gui/previews/datapopup.h"
#include "gui/previews/preview.h"
#include "gui/toolkit/theme.h"
#include "gui/window/disasmwin.h"
#include "gui/previews/xrefpanel.h"
#include "gui/window/previewpanel.h"
#include "gui/toolkit/choice.h"
#include "gui/views/cfgview.h"
#include "gui/views/icgview.h"
#include "gui/views/viewfactory.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/buildpaths.h"
#include "tests/support/guitest.h"
#include "tests/support/popupcatcher.h"
#include "tests/support/recordingpanel.h"
#include "tests/support/settingguard.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/ffile.h>
#include <wx/filename.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

#include <filesystem>
#include <sstream>
#include <utility>

#include <signal.h>

namespace graphviews_test {

namespace {

using testsupport::AnalysisBuilder;
using zefra::BasicBlock;
using zefra::Region;

constexpr std::uint64_t kEntry = 0x1000;
constexpr std::uint64_t kNone = ~std::uint64_t{0};

// One function of "inc eax" bytes, in blocks of 0x10:
//   1000 continues into 1010 (one box), which jumps to 1030 ("jmp" at 101e)
//   and falls to 1020;
//   1020 loops back to the entry and falls to 1030;
//   1030 has an exception edge to its handler 1050 and falls to 1040;
//   1040 is broken (no box); 1050 is the handler.
// With `references`, the jump is the one reference to 1030.
std::shared_ptr<zefra::Analysis> FlowAnalysis(std::uint32_t blockCount = 6, bool references = false)
{
    std::vector<std::uint8_t> bytes(0x100, 0x40);
    bytes[0x1e] = 0xeb; // jmp 0x401030
    bytes[0x1f] = 0x10;
    AnalysisBuilder builder(bytes, L"flow.bin");
    builder
        .Mapping(0x400000, {Region(0x1000, 0x100, 0, 0x100, 0x401000, true, L".text",
                                   Region::READABLE | Region::EXECUTABLE)})
        .Code(zefra::ARCH_X86)
        .Functions({{0x1000, 0x60, L"flow", 0, L"", blockCount}})
        .Blocks({{0x1000, 0x10, {{0x1010, BasicBlock::FALL_THROUGH}}, {}, false, BasicBlock::CONTINUES},
                 {0x1010, 0x10, {{0x1030, BasicBlock::JUMP}, {0x1020, BasicBlock::FALL_THROUGH}}, {}},
                 {0x1020, 0x10, {{0x1000, BasicBlock::JUMP}, {0x1030, BasicBlock::FALL_THROUGH}}, {}},
                 {0x1030, 0x10, {{0x1050, BasicBlock::EXCEPTION}, {0x1040, BasicBlock::FALL_THROUGH}}, {}},
                 {0x1040, 0x10, {{0x1050, BasicBlock::FALL_THROUGH}}, {}, true},
                 {0x1050, 0x10, {}, {}}});
    if (references) {
        zefra::Reference from;
        from.address = 0x101e;
        from.flags = 4;
        builder.CrossReferences({zefra::References(0x1030, 1, {from})});
    }
    return builder.Build(GetTestApp().GetAnalysisEnvironment());
}

// Four functions of one block each: f calls g and itself, g calls h and f
// (mutual recursion), h calls k. g carries danger level 3.
std::shared_ptr<zefra::Analysis> CallAnalysis()
{
    std::vector<std::uint8_t> bytes(0x100, 0x40);
    auto call = [](zefra::Address to) { return BasicBlock::Edge{to, BasicBlock::CALL}; };
    return AnalysisBuilder(bytes, L"calls.bin")
        .Mapping(0x400000, {Region(0x1000, 0x100, 0, 0x100, 0x401000, true, L".text",
                                   Region::READABLE | Region::EXECUTABLE)})
        .Code(zefra::ARCH_X86)
        .Functions({{0x1000, 0x40, L"f"}, {0x1040, 0x40, L"g", 3, L"net"}, {0x1080, 0x40, L"h"},
                    {0x10c0, 0x40, L"k"}})
        .Blocks({{0x1000, 0x40, {call(0x1040), call(0x1000)}, {{0x1010, BasicBlock::CALL}, {0x1050, BasicBlock::CALL}}},
                 {0x1040, 0x40, {call(0x1080), call(0x1000)}, {{0x1000, BasicBlock::CALL}}},
                 {0x1080, 0x40, {call(0x10c0)}, {{0x1040, BasicBlock::CALL}}},
                 {0x10c0, 0x40, {}, {{0x1080, BasicBlock::CALL}}}})
        .Build(GetTestApp().GetAnalysisEnvironment());
}

using testsupport::RecordingPanel;

class GraphViewTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "graphs", wxDefaultPosition, wxSize(1000, 700));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_frame->Show();
    }
    void TearDown() override
    {
        m_frame->Destroy();
        guitest::Flush();
    }

    template <class V>
    V* NewView(std::shared_ptr<zefra::Analysis> analysis, int viewId, bool inMainWindow = true,
               std::uint64_t at = kEntry)
    {
        m_panel = m_recording ? new RecordingPanel(std::move(analysis), m_frame)
                              : new ProjectPanel(&GetTestApp(), std::move(analysis), m_frame, nullptr, wxDefaultSize,
                                                 false);
        m_panel->Hide();
        View* made = CreateView(m_panel, m_frame, viewId, inMainWindow);
        auto* view = dynamic_cast<V*>(made);
        EXPECT_NE(view, nullptr) << "the factory makes the graph view";
        m_frame->GetSizer()->Add(made, 1, wxEXPAND);
        m_frame->Layout();
        made->Show();
        guitest::Flush();
        if (view) {
            view->GoTo(at);
            WaitForLayout(view);
        }
        return view;
    }

    static void WaitForLayout(GraphView* view)
    {
        EXPECT_TRUE(guitest::WaitFor([view] { return !view->IsLayoutRunning(); }, std::chrono::seconds(30)));
        guitest::Flush();
    }

    // A new layout after an option change (changes coalesce for a moment).
    static void WaitForRelayout(GraphView* view, unsigned startedBefore)
    {
        EXPECT_TRUE(guitest::WaitFor([&] { return view->GetLayoutsStarted() > startedBefore; }));
        WaitForLayout(view);
    }

    static bool Sent(const GraphView* view, const std::string& line)
    {
        return view->GetLastRequest().find("\n" + line + "\n") != std::string::npos;
    }

    static std::vector<std::uint64_t> NodeStarts(const GraphView* view)
    {
        std::vector<std::uint64_t> starts;
        for (const auto& [start, node] : view->GetNodes())
            starts.push_back(start);
        return starts;
    }

    wxFrame* m_frame = nullptr;
    ProjectPanel* m_panel = nullptr;
    bool m_recording = false; ///< NewView makes a RecordingPanel
    // Every option the views store goes back to what it was.
    std::vector<std::unique_ptr<testsupport::SettingGuard>> m_settings = [] {
        std::vector<std::unique_ptr<testsupport::SettingGuard>> guards;
        for (const char* key : {"GUI/CFG/ShowExceptionEdges", "GUI/CFG/EdgeStyle", "GUI/ICFG/ShowCallers",
                                "GUI/ICFG/ShowCallees", "GUI/ICFG/Depth", "GUI/ICFG/EdgeStyle"})
            guards.push_back(std::make_unique<testsupport::SettingGuard>(GetTestApp().GetCache(), key));
        guards.push_back(std::make_unique<testsupport::SettingGuard>(
            GetTestApp().GetCache(), HighlightKey(false, VIEW_CALLGRAPH, "Show danger levels")));
        return guards;
    }();
};

TEST_F(GraphViewTest, ControlFlowBoxesAndEdges)
{
    auto* view = NewView<CfgView>(FlowAnalysis(), VIEW_CFG, true, 0x1024);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->GetTitle()->GetLabel(), "Function: flow (" + wxString(view->GetAnalysis()->ppa(0x1000, false, false)) + ")");
    // A location inside a block is reported as the block's start.
    EXPECT_EQ(view->GetCurrentOffset(), 0x1020u);

    // 1000 and 1010 share one box; the broken block has none.
    EXPECT_EQ(NodeStarts(view), (std::vector<std::uint64_t>{0x1000, 0x1020, 0x1030, 0x1050}));
    EXPECT_EQ(view->GetNodes().at(0x1000).end, 0x1020u);
    EXPECT_TRUE(Sent(view, "n 1000 - width " + graph::Inches(view->GetNodes().at(0x1000).width) + " height " +
                               graph::Inches(view->GetNodes().at(0x1000).height) + " root true"));

    // Edges point from the successor to its block; the loop back to the
    // entry does not constrain the ranks; the exception edge is left out.
    EXPECT_TRUE(Sent(view, "e 1030 1000 style jump"));
    EXPECT_TRUE(Sent(view, "e 1020 1000"));
    EXPECT_TRUE(Sent(view, "e 1000 1020 style jump constraint false"));
    EXPECT_TRUE(Sent(view, "e 1030 1020"));
    EXPECT_EQ(view->GetLastRequest().find("e 1050"), std::string::npos);
    EXPECT_EQ(view->GetLastRequest().find("1040"), std::string::npos);
    EXPECT_TRUE(Sent(view, "graph splines polyline"));

    // Drawn: one group a box, the location's box with the current border,
    // the entry above the blocks it reaches, and one line an edge in the
    // look of its kind.
    BinaryMarkupEditor* canvas = view->GetCanvas();
    ASSERT_EQ(canvas->GetGroups().size(), 4u);
    for (const BmlGroup& g : canvas->GetGroups())
        EXPECT_EQ(g.markup, view->GetLook(g.value == 0x1020 ? CfgView::CURRENT : CfgView::BLOCK)) << g.value;
    EXPECT_LT(view->GetNodes().at(0x1000).y, view->GetNodes().at(0x1030).y);
    std::map<unsigned, int> lines;
    for (const BmlPolyline& p : canvas->GetPolylines())
        ++lines[p.markup];
    EXPECT_EQ(lines[view->GetLook(CfgView::JUMP)], 2);
    EXPECT_EQ(lines[view->GetLook(CfgView::FALL_THROUGH)], 2);
    EXPECT_EQ(lines[view->GetLook(CfgView::EXCEPTION)], 0);
    EXPECT_TRUE(canvas->GetText().Contains("inc"));

    // Ticking "Show exception flow" (a real click) adds the dotted edge.
    const unsigned started = view->GetLayoutsStarted();
    guitest::UserInput input;
    wxCheckBox* box = view->GetExceptionBox();
    input.Click(box, wxPoint(8, box->GetSize().y / 2));
    WaitForRelayout(view, started);
    EXPECT_TRUE(box->GetValue());
    EXPECT_TRUE(Sent(view, "e 1050 1030 style exception"));
    lines.clear();
    for (const BmlPolyline& p : canvas->GetPolylines())
        ++lines[p.markup];
    EXPECT_EQ(lines[view->GetLook(CfgView::EXCEPTION)], 1);
    EXPECT_TRUE(GetTestApp().GetCacheStore()->ReadBool("GUI/CFG/ShowExceptionEdges", false));
}

// The runtime of the MinGW fixture guards its start-up call with a __try
// whose __except block follows it: the engine's exception edge, drawn.
TEST_F(GraphViewTest, ExceptionEdgesOfARealTryBlock)
{
    const std::filesystem::path path = std::filesystem::path(buildpaths::FixtureDir()) / "sample-x86_64.exe";
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << "no MinGW fixture";
    auto analysis = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(std::make_shared<zefra::CFile>(path.string()));
    ASSERT_TRUE(analysis);
    analysis->Run();
    auto functions = analysis->GetOrCreate<zefra::Functions>();
    auto exceptions = analysis->GetOrCreate<zefra::Exceptions>();
    const zefra::TryBlock::ExceptionHandler* handler = nullptr;
    for (const zefra::TryBlock& block : exceptions->GetElements())
        for (const auto& h : block.handlers)
            if (const zefra::Function* f = functions->FindContaining(h.tryStart); f && f->Contains(h.target))
                handler = &h;
    ASSERT_NE(handler, nullptr) << "a __try with its __except block in its function";
    const std::string target = graph::NodeName(handler->target);

    auto* view = NewView<CfgView>(analysis, VIEW_CFG, true, handler->tryStart);
    ASSERT_NE(view, nullptr);
    auto exceptionLines = [&] {
        int n = 0;
        for (const BmlPolyline& p : view->GetCanvas()->GetPolylines())
            n += p.markup == view->GetLook(CfgView::EXCEPTION);
        return n;
    };
    EXPECT_EQ(view->GetLastRequest().find("style exception"), std::string::npos);
    EXPECT_EQ(exceptionLines(), 0);

    const unsigned started = view->GetLayoutsStarted();
    guitest::UserInput input;
    wxCheckBox* box = view->GetExceptionBox();
    input.Click(box, wxPoint(8, box->GetSize().y / 2));
    WaitForRelayout(view, started);
    ASSERT_TRUE(box->GetValue());
    // The __except block has a box of its own, and an edge from the box of
    // the try block's end.
    EXPECT_TRUE(view->GetNodes().count(handler->target)) << view->GetLastRequest();
    std::istringstream request(view->GetLastRequest());
    std::vector<std::string> edges;
    for (std::string line; std::getline(request, line);)
        if (line.rfind("e " + target + " ", 0) == 0 && line.find("style exception") != std::string::npos)
            edges.push_back(line);
    ASSERT_FALSE(edges.empty()) << view->GetLastRequest();
    for (const std::string& edge : edges) {
        const std::uint64_t from = std::stoull(edge.substr(3 + target.size()), nullptr, 16);
        ASSERT_TRUE(view->GetNodes().count(from)) << edge;
        const GraphNode& node = view->GetNodes().at(from);
        EXPECT_LT(node.start, handler->tryStart + handler->trySize) << edge;
        EXPECT_GT(node.end, handler->tryStart) << edge;
    }
    EXPECT_EQ(exceptionLines(), int(edges.size()));
}

// A box's outline runs below its last line of text by more than the
// outline's width, so that it never crosses that line's underscores; its
// outline is the rectangle laid out for it.
TEST_F(GraphViewTest, BoxOutlinesLeaveTheirLastLineWhole)
{
    auto* cfg = NewView<CfgView>(FlowAnalysis(), VIEW_CFG, true, 0x1024);
    ASSERT_NE(cfg, nullptr);
    std::vector<const GraphView*> views{cfg};
    m_frame->GetSizer()->Detach(cfg);
    cfg->Hide();
    auto* icg = NewView<IcgView>(CallAnalysis(), VIEW_CALLGRAPH);
    ASSERT_NE(icg, nullptr);
    views.push_back(icg);
    for (const GraphView* view : views) {
        const BinaryMarkupEditor* canvas = view->GetCanvas();
        const auto& groups = canvas->GetGroups();
        ASSERT_FALSE(groups.empty());
        std::vector<int> textBottom(groups.size(), 0);
        for (std::uint32_t i = 0; i < canvas->GetElementCount(); ++i) {
            const BmlElement& e = canvas->GetElements()[i];
            if (e.group < groups.size() && !canvas->GetElementText(i).Strip(wxString::both).empty())
                textBottom[e.group] = std::max(textBottom[e.group], e.Bottom());
        }
        for (std::size_t g = 0; g < groups.size(); ++g) {
            const BmlGroup& group = groups[g];
            const wxPen* pen = canvas->GetMarkup(group.markup).normal.pen;
            ASSERT_NE(pen, nullptr);
            EXPECT_GE(group.y + group.height - textBottom[g], pen->GetWidth()) << group.value;
            const GraphNode& node = view->GetNodes().at(std::uint64_t(group.value));
            EXPECT_EQ(group.Rect(), wxRect(node.x, node.y, node.width, node.height)) << group.value;
        }
    }
}

TEST_F(GraphViewTest, ControlFlowLinksNavigate)
{
    auto* view = NewView<CfgView>(FlowAnalysis(), VIEW_CFG);
    ASSERT_NE(view, nullptr);
    BinaryMarkupEditor* canvas = view->GetCanvas();
    AsmPrettyPrinter* printer = view->GetPrinter();
    // The jump's target in the first box: an address or label token.
    const BmlElement* target = nullptr;
    for (const BmlElement& e : canvas->GetElements())
        if (e.markup == printer->GetStyle(AsmPrettyPrinter::S_ADDRESS) ||
            e.markup == printer->GetStyle(AsmPrettyPrinter::S_LABEL))
            target = &e;
    ASSERT_NE(target, nullptr) << canvas->GetText();
    canvas->Scroll(0, 0);
    guitest::Flush();
    const wxPoint at = canvas->CalcScrolledPosition(wxPoint(target->x + target->width / 2, target->y + target->height / 2));
    guitest::UserInput input;
    input.Click(canvas, at);
    guitest::Flush();
    ASSERT_FALSE(m_panel->GetHistory().empty());
    EXPECT_EQ(m_panel->GetHistory().back().address, 0x1030u);
}

TEST_F(GraphViewTest, ControlFlowMessagesAndTheBlockLimit)
{
    struct Case
    {
        std::uint32_t blocks;
        bool laidOut;
    } cases[] = {{1024, true}, {1025, false}};
    for (const Case& c : cases) {
        auto* view = NewView<CfgView>(FlowAnalysis(c.blocks), VIEW_CFG);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->GetLayoutsDrawn(), c.laidOut ? 1u : 0u) << c.blocks;
        EXPECT_EQ(view->GetCanvas()->GetText() == wxString::Format("Too many basic blocks: %u", c.blocks), !c.laidOut);
        m_frame->GetSizer()->Clear(true);
    }
    auto* view = NewView<CfgView>(FlowAnalysis(), VIEW_CFG, true, 0x10f0);
    EXPECT_EQ(view->GetCanvas()->GetText(),
              "Cursor not inside function. Press f/F to jump to the next/previous function.");
    EXPECT_EQ(view->GetDisplayedRange(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    const wxString base = wxFileName::CreateTempFileName("graph");
    EXPECT_FALSE(view->ExportTo(base + ".svg")) << "nothing to export";
    wxRemoveFile(base + ".svg");
    wxRemoveFile(base);
    m_frame->GetSizer()->Clear(true);
    view = NewView<CfgView>(testsupport::MakeMappedAnalysis(), VIEW_CFG, true, 0x1000);
    EXPECT_EQ(view->GetCanvas()->GetText(), "Analysis still running ...");
}

TEST_F(GraphViewTest, AStoredEdgeStyleOutsideTheListIsClamped)
{
    GetTestApp().GetCacheStore()->Write("GUI/CFG/EdgeStyle", 7L);
    auto* view = NewView<CfgView>(FlowAnalysis(), VIEW_CFG);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->GetEdgeChoice()->GetSelection(), 0);
    EXPECT_TRUE(Sent(view, "graph splines polyline"));
    GetTestApp().GetCacheStore()->Write("GUI/CFG/EdgeStyle", -3L);
    m_frame->GetSizer()->Clear(true);
    view = NewView<CfgView>(FlowAnalysis(), VIEW_CFG);
    EXPECT_EQ(view->GetEdgeChoice()->GetSelection(), 0);
}

TEST_F(GraphViewTest, AHelperThatDiesLeavesAMessageAndTheProgramRunning)
{
    graph::LayoutProcess::SetHelperArguments({"--test-fault=abort"});
    auto* view = NewView<CfgView>(FlowAnalysis(), VIEW_CFG);
    graph::LayoutProcess::SetHelperArguments({});
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->GetLayoutFailures(), 1u);
    EXPECT_TRUE(view->GetCanvas()->GetText().StartsWith("The graph layout failed: the layout process ended with signal"))
        << view->GetCanvas()->GetText();
    // The next layout works again.
    const unsigned started = view->GetLayoutsStarted();
    view->GetSizeControl()->SetValue(11);
    wxCommandEvent text(wxEVT_TEXT, view->GetSizeControl()->GetId());
    text.SetEventObject(view->GetSizeControl());
    view->GetSizeControl()->GetEventHandler()->ProcessEvent(text);
    WaitForRelayout(view, started);
    EXPECT_EQ(view->GetLayoutsDrawn(), 1u);
    EXPECT_EQ(view->GetCanvas()->GetGroups().size(), 4u);
}

TEST_F(GraphViewTest, ClosingTheWorkspaceDuringALayoutLeavesNoHelper)
{
    graph::LayoutProcess::SetHelperArguments({"--test-fault=hang"});
    m_panel = new ProjectPanel(&GetTestApp(), FlowAnalysis(), m_frame, nullptr, wxDefaultSize, false);
    m_frame->GetSizer()->Add(m_panel, 1, wxEXPAND);
    m_frame->Layout();
    // The view lives inside the workspace window, as the workspace's own do.
    auto* view = dynamic_cast<CfgView*>(CreateView(m_panel, m_panel, VIEW_CFG, true));
    ASSERT_NE(view, nullptr);
    view->SetSize(m_panel->GetClientSize());
    view->Show();
    view->GoTo(kEntry);
    ASSERT_TRUE(guitest::WaitFor([&] { return view->GetLayoutProcess().GetHelperPid() != 0; }));
    const int pid = view->GetLayoutProcess().GetHelperPid();
    EXPECT_TRUE(view->GetCanvas()->GetText().StartsWith("Computing layout for 4 nodes"));
    graph::LayoutProcess::SetHelperArguments({});
    m_panel->Destroy();
    guitest::Flush();
    EXPECT_NE(::kill(pid, 0), 0) << "the helper is gone with its view";
}

TEST_F(GraphViewTest, ZoomWithControlAndTheWheel)
{
    auto* view = NewView<CfgView>(FlowAnalysis(), VIEW_CFG);
    ASSERT_NE(view, nullptr);
    struct Case
    {
        int size;
        int rotation;
        bool control;
        int expected;
        bool relayout;
    } cases[] = {
        {10, 120, true, 11, true},    // in
        {10, -120, true, 9, true},    // out
        {10, 0, true, 11, true},      // no rotation counts as in
        {30, 120, true, 30, false},   // at the top
        {1, -120, true, 1, false},    // at the bottom
        {10, 120, false, 10, false},  // without Control the canvas scrolls
    };
    for (const Case& c : cases) {
        view->GetSizeControl()->SetValue(c.size);
        WaitForLayout(view);
        const unsigned started = view->GetLayoutsStarted();
        wxMouseEvent wheel(wxEVT_MOUSEWHEEL);
        wheel.m_wheelRotation = c.rotation;
        wheel.m_wheelDelta = 120;
        wheel.m_linesPerAction = 3;
        wheel.SetControlDown(c.control);
        view->GetCanvas()->GetEventHandler()->ProcessEvent(wheel);
        EXPECT_EQ(view->GetSizeControl()->GetValue(), c.expected) << c.size << " " << c.rotation;
        if (c.relayout) {
            WaitForRelayout(view, started);
            EXPECT_EQ(view->GetCanvas()->GetNormalFont().GetPointSize(), c.expected);
        } else {
            guitest::WaitFor([] { return false; }, std::chrono::milliseconds(300));
            EXPECT_EQ(view->GetLayoutsStarted(), started) << c.size << " " << c.rotation;
        }
    }
    // A burst of steps gives one new layout.
    view->GetSizeControl()->SetValue(10);
    WaitForLayout(view);
    const unsigned started = view->GetLayoutsStarted();
    for (int i = 0; i < 5; ++i) {
        wxMouseEvent wheel(wxEVT_MOUSEWHEEL);
        wheel.m_wheelRotation = 120;
        wheel.SetControlDown(true);
        view->GetCanvas()->GetEventHandler()->ProcessEvent(wheel);
    }
    WaitForRelayout(view, started);
    guitest::WaitFor([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(view->GetLayoutsStarted(), started + 1);
    EXPECT_EQ(view->GetSizeControl()->GetValue(), 15);
}

TEST_F(GraphViewTest, DraggingMovesTheDrawing)
{
    auto* view = NewView<CfgView>(FlowAnalysis(), VIEW_CFG);
    ASSERT_NE(view, nullptr);
    // A large font makes the drawing larger than the window.
    view->GetSizeControl()->SetValue(30);
    const unsigned started = view->GetLayoutsStarted();
    wxCommandEvent text(wxEVT_TEXT, view->GetSizeControl()->GetId());
    view->GetSizeControl()->GetEventHandler()->ProcessEvent(text);
    WaitForRelayout(view, started);
    BinaryMarkupEditor* canvas = view->GetCanvas();
    ASSERT_GT(canvas->GetDocumentHeight(), canvas->GetClientSize().y);
    canvas->Scroll(0, 0);
    guitest::Flush();
    int ppuX = 1, ppuY = 1;
    canvas->GetScrollPixelsPerUnit(&ppuX, &ppuY);
    guitest::UserInput input;
    input.Drag(canvas, wxPoint(300, 400), wxPoint(300, 100));
    guitest::Flush();
    EXPECT_EQ(canvas->GetViewStart().y, 300 / std::max(ppuY, 1)) << "the drawing follows the pointer up";
}

TEST_F(GraphViewTest, ExportFormatFollowsTheExtensionInAnyCase)
{
    auto* view = NewView<CfgView>(FlowAnalysis(), VIEW_CFG);
    ASSERT_NE(view, nullptr);
    const wxString base = wxFileName::CreateTempFileName("graph");
    struct Case
    {
        const char* extension;
        const char* starts;
    } cases[] = {{".svg", "<?xml"}, {".SVG", "<?xml"}, {".png", "\x89PNG"}, {".PNG", "\x89PNG"}};
    for (const Case& c : cases) {
        const wxString path = base + c.extension;
        ASSERT_TRUE(view->ExportTo(path)) << c.extension;
        wxFFile file(path, "rb");
        char head[8] = {};
        file.Read(head, 5);
        EXPECT_EQ(std::string(head, std::strlen(c.starts)), c.starts) << c.extension;
        file.Close();
        wxRemoveFile(path);
    }
    wxRemoveFile(base);
}

// --- the call graph -----------------------------------------------------------------

TEST_F(GraphViewTest, CallGraphWalks)
{
    auto* view = NewView<IcgView>(CallAnalysis(), VIEW_CALLGRAPH);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->GetTitle()->GetLabel(), "Function: f");
    struct Case
    {
        const char* what;
        int depth;
        bool callers, callees;
        std::vector<std::uint64_t> nodes;
        std::vector<std::string> edges;
    } cases[] = {
        // The default: depth 2, callees. f calls itself (no edge) and g;
        // g calls h and, back, f: that edge does not constrain the ranks.
        {"depth 2", 2, false, true, {0x1000, 0x1040, 0x1080},
         {"e 1040 1000", "e 1080 1040", "e 1000 1040 constraint false"}},
        {"depth 1", 1, false, true, {0x1000, 0x1040}, {"e 1040 1000"}},
        {"callers", 2, true, false, {0x1000, 0x1040}, {"e 1000 1040", "e 1040 1000 constraint false"}},
        {"neither", 3, false, false, {0x1000}, {}},
        {"depth 3", 3, false, true, {0x1000, 0x1040, 0x1080, 0x10c0}, {"e 10c0 1080"}},
    };
    for (const Case& c : cases) {
        const unsigned started = view->GetLayoutsStarted();
        view->GetDepthControl()->SetValue(c.depth);
        view->GetCallersBox()->SetValue(c.callers);
        view->GetCalleesBox()->SetValue(c.callees);
        wxCommandEvent changed(wxEVT_CHECKBOX, view->GetCallersBox()->GetId());
        view->GetCallersBox()->GetEventHandler()->ProcessEvent(changed);
        WaitForRelayout(view, started);
        EXPECT_EQ(NodeStarts(view), c.nodes) << c.what;
        for (const std::string& edge : c.edges)
            EXPECT_TRUE(Sent(view, edge)) << c.what << ": " << edge << "\n" << view->GetLastRequest();
        EXPECT_EQ(view->GetCanvas()->GetGroups().size(), c.nodes.size()) << c.what;
    }
    EXPECT_EQ(GetTestApp().GetCacheStore()->ReadLong("GUI/ICFG/Depth", 0), 3);
    EXPECT_TRUE(Sent(view, "n 1000 - width " + graph::Inches(view->GetNodes().at(0x1000).width) + " height " +
                               graph::Inches(view->GetNodes().at(0x1000).height) + " root true"));
}

TEST_F(GraphViewTest, CallGraphInAPopupHasNoBarAndFixedOptions)
{
    auto* view = NewView<IcgView>(CallAnalysis(), VIEW_CALLGRAPH, false);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->GetTitle(), nullptr);
    EXPECT_EQ(view->GetSizeControl(), nullptr);
    EXPECT_TRUE(Sent(view, "graph splines ortho"));
    EXPECT_EQ(NodeStarts(view), (std::vector<std::uint64_t>{0x1000, 0x1040, 0x1080}));
}

TEST_F(GraphViewTest, CallGraphDangerLevelsFollowTheHighlightOption)
{
    auto* view = NewView<IcgView>(CallAnalysis(), VIEW_CALLGRAPH);
    ASSERT_NE(view, nullptr);
    // The option is stored; the workspace's announcement makes views reload it.
    if (!view->IsHighlightEnabled(0)) {
        view->InvertHighlight(0);
        view->SaveHighlightOptions();
    }
    BinaryMarkupEditor* canvas = view->GetCanvas();
    auto groupOf = [&](std::int64_t start) {
        for (const BmlGroup& g : canvas->GetGroups())
            if (g.value == start)
                return g.markup;
        return std::uint8_t(0xff);
    };
    auto relayout = [&] {
        const unsigned started = view->GetLayoutsStarted();
        wxCommandEvent event(EVT_HIGHLIGHTING_CHANGED, VIEW_CALLGRAPH);
        GetTestApp().ProcessEvent(event);
        WaitForRelayout(view, started);
    };
    relayout();
    EXPECT_EQ(view->GetNodes().at(0x1040).label, "g  [net]");
    EXPECT_EQ(groupOf(0x1040), canvas->FindMarkup("danger3"));
    EXPECT_EQ(groupOf(0x1000), canvas->FindMarkup("bblock-selected"));
    EXPECT_EQ(groupOf(0x1080), canvas->FindMarkup("bblock"));

    view->InvertHighlight(0);
    view->SaveHighlightOptions();
    relayout();
    EXPECT_EQ(view->GetNodes().at(0x1040).label, "g");
    EXPECT_EQ(groupOf(0x1040), canvas->FindMarkup("bblock"));
}

TEST_F(GraphViewTest, CallGraphLinksOpenTheFunction)
{
    auto* view = NewView<IcgView>(CallAnalysis(), VIEW_CALLGRAPH);
    ASSERT_NE(view, nullptr);
    BinaryMarkupEditor* canvas = view->GetCanvas();
    // Click g's name: the only links are the other functions' labels.
    const GraphNode& g = view->GetNodes().at(0x1040);
    canvas->Scroll(0, 0);
    guitest::Flush();
    guitest::UserInput input;
    input.Click(canvas, wxPoint(g.x + g.width / 2, g.y + g.height / 2));
    guitest::Flush();
    ASSERT_FALSE(m_panel->GetHistory().empty());
    EXPECT_EQ(m_panel->GetHistory().back().address, 0x1040u);
}

TEST_F(GraphViewTest, TheSvgExportEscapesFunctionNames)
{
    std::vector<std::uint8_t> bytes(0x100, 0x40);
    auto analysis = AnalysisBuilder(bytes, L"names.bin")
                        .Mapping(0x400000, {Region(0x1000, 0x100, 0, 0x100, 0x401000, true, L".text",
                                                   Region::READABLE | Region::EXECUTABLE)})
                        .Functions({{0x1000, 0x40, L"main"}, {0x1040, 0x40, L"op<T&>\"x\"</text><script>"}})
                        .Blocks({{0x1000, 0x40, {{0x1040, BasicBlock::CALL}}, {}},
                                 {0x1040, 0x40, {}, {{0x1000, BasicBlock::CALL}}}})
                        .Build(GetTestApp().GetAnalysisEnvironment());
    auto* view = NewView<IcgView>(analysis, VIEW_CALLGRAPH);
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->GetNodes().size(), 2u);
    const wxString base = wxFileName::CreateTempFileName("graph");
    const wxString path = base + ".svg";
    wxRemoveFile(base);
    ASSERT_TRUE(view->ExportTo(path));
    wxString svg;
    wxFFile(path, "rb").ReadAll(&svg);
    wxRemoveFile(path);
    EXPECT_TRUE(svg.Contains("op&lt;T&amp;&gt;")) << svg;
    EXPECT_FALSE(svg.Contains("<script>"));
    EXPECT_FALSE(svg.Contains("</text><script>"));
}

TEST_F(GraphViewTest, ACallGraphTooLargeIsNotLaidOut)
{
    // 1,100 functions that all call the first one.
    constexpr int n = 1100;
    std::vector<std::uint8_t> bytes(n * 4 + 0x10, 0x40);
    std::vector<testsupport::FunctionSpec> functions{{0x1000, 4, L"target"}};
    std::vector<testsupport::BlockSpec> blocks;
    testsupport::BlockSpec target{0x1000, 4, {}, {}};
    for (int i = 1; i <= n; ++i) {
        const zefra::Address at = 0x1000 + 4 * i;
        functions.push_back({at, 4, L"caller" + std::to_wstring(i)});
        blocks.push_back({at, 4, {{0x1000, BasicBlock::CALL}}, {}});
        target.predecessors.push_back({at, BasicBlock::CALL});
    }
    blocks.push_back(target);
    auto analysis = AnalysisBuilder(bytes, L"many.bin")
                        .Mapping(0x400000, {Region(0x1000, bytes.size(), 0, bytes.size(), 0x401000, true, L".text",
                                                   Region::READABLE | Region::EXECUTABLE)})
                        .Functions(functions)
                        .Blocks(blocks)
                        .Build(GetTestApp().GetAnalysisEnvironment());
    GetTestApp().GetCacheStore()->Write("GUI/ICFG/ShowCallers", true);
    auto* view = NewView<IcgView>(analysis, VIEW_CALLGRAPH);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->GetLayoutsStarted(), 0u);
    EXPECT_EQ(view->GetCanvas()->GetText(),
              "Too many functions: the call graph at depth 2 has more than 1024. Choose a smaller depth.");
}

// --- the pointer and the keys on the control-flow graph -----------------------------

// The views with the workspace's menus and labels recorded, and the real
// previews the pointer asks for.
class GraphInputTest : public GraphViewTest
{
protected:
    void SetUp() override
    {
        GetTestApp().EnsureMainWindow();
        m_pane = GetTestApp().GetWindow()->GetPreviewPanel();
        m_pane->CreatePreviews();
        GraphViewTest::SetUp();
        m_recording = true;
    }
    void TearDown() override
    {
        GraphViewTest::TearDown();
        m_pane->CreatePreviews();
    }

    CfgView* NewCfg(std::uint64_t at = kEntry)
    {
        auto* view = NewView<CfgView>(FlowAnalysis(6, true), VIEW_CFG, true, at);
        if (view) {
            view->GetCanvas()->Scroll(0, 0);
            guitest::Flush();
        }
        return view;
    }
    RecordingPanel* Panel() const { return static_cast<RecordingPanel*>(m_panel); }

    // The first element of the canvas in printer style `style` (and with
    // `text`, when given).
    static const BmlElement* Token(GraphView* view, unsigned style, const wxString& text = wxString())
    {
        const BinaryMarkupEditor* canvas = view->GetCanvas();
        for (std::uint32_t i = 0; i < canvas->GetElementCount(); ++i)
            if (canvas->GetElements()[i].markup == style && (text.empty() || canvas->GetElementText(i) == text))
                return &canvas->GetElements()[i];
        ADD_FAILURE() << "no token of style " << style << " " << text;
        return nullptr;
    }
    static wxPoint Centre(GraphView* view, const BmlElement* e)
    {
        return view->GetCanvas()->CalcScrolledPosition(wxPoint(e->x + e->width / 2, e->y + e->height / 2));
    }
    // A point of the canvas outside every box.
    static wxPoint Empty(GraphView* view)
    {
        const wxSize size = view->GetCanvas()->GetClientSize();
        for (int y = 4; y < size.y; y += 8)
            for (int x = 4; x < size.x; x += 8) {
                const wxPoint at = view->GetCanvas()->CalcUnscrolledPosition(wxPoint(x, y));
                bool inside = false;
                for (const BmlGroup& g : view->GetCanvas()->GetGroups())
                    inside = inside || g.Rect().Inflate(4).Contains(at);
                if (!inside)
                    return wxPoint(x, y);
            }
        ADD_FAILURE() << "no empty place";
        return wxPoint(1, 1);
    }
    // Moves the pointer onto `at` until `done`, nudging it by a pixel when
    // the first motion brought nothing (under a loaded server a motion into
    // a freshly drawn window is sometimes not reported).
    bool PointAt(GraphView* view, const wxPoint& at, const std::function<bool()>& done)
    {
        for (int i = 0; i < 4; ++i) {
            m_input.MoveTo(view->GetCanvas(), at + wxPoint(i % 2, 0));
            if (guitest::WaitFor(done, std::chrono::seconds(2)))
                return true;
        }
        return false;
    }
    wxString PreviewTitle() const { return m_pane->GetTitle()->GetLabel(); }
    // The view and the address shown by the data popup open on `view`
    // ({0, all ones}: none).
    static std::pair<int, unsigned long long> PopupPlace(wxWindow* view)
    {
        for (wxWindow* child : view->GetChildren())
            if (auto* popup = dynamic_cast<DataPopup*>(child); popup && !popup->IsClosing())
                if (auto* shown = dynamic_cast<FileView*>(popup->GetWorkspace()->GetCurrentView()))
                    return {shown->GetViewId(), shown->GetCurrentOffset()};
        return {0, ~0ull};
    }
    // The jump's operand naming 1030 (an address or a label token).
    static const BmlElement* JumpTarget(CfgView* view)
    {
        AsmPrettyPrinter* printer = view->GetPrinter();
        for (const BmlElement& e : view->GetCanvas()->GetElements())
            if ((e.markup == printer->GetStyle(AsmPrettyPrinter::S_LABEL) ||
                 e.markup == printer->GetStyle(AsmPrettyPrinter::S_ADDRESS)) &&
                e.data == 0x401030)
                return &e;
        ADD_FAILURE() << "no operand naming 1030 in " << view->GetCanvas()->GetText();
        return nullptr;
    }

    PreviewPanel* m_pane = nullptr;
    guitest::UserInput m_input;
};

// Right clicks on each kind of token: an operand naming an address inside
// the function, the mnemonic (with the function's menu appended), and a
// register, which names no address and offers no menu.
TEST_F(GraphInputTest, RightClickMenusOfTheControlFlowGraph)
{
    CfgView* view = NewCfg();
    ASSERT_NE(view, nullptr);
    AsmPrettyPrinter* printer = view->GetPrinter();
    using P = AsmPrettyPrinter;
    const BmlElement* target = JumpTarget(view);
    ASSERT_NE(target, nullptr);
    struct Case
    {
        const char* what;
        const BmlElement* token;
        std::vector<wxString> menus;
    } cases[] = {
        {"jump target", target, {"address 0x1030 with annotations"}},
        {"mnemonic", Token(view, printer->GetStyle(P::S_MNEMONIC)),
         {"element ASMB 0x1000 with references | - | flow* {element FUNC 0x1000}"}},
        {"register", Token(view, printer->GetStyle(P::S_REGISTER), "eax"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.token, nullptr);
        guitest::PopupCatcher catcher(view);
        m_input.Click(view->GetCanvas(), Centre(view, c.token), wxMOUSE_BTN_RIGHT);
        guitest::Flush();
        EXPECT_EQ(catcher.shown, c.menus);
    }
    // A right click beside the boxes asks for nothing.
    guitest::PopupCatcher catcher(view);
    m_input.Click(view->GetCanvas(), Empty(view), wxMOUSE_BTN_RIGHT);
    EXPECT_TRUE(catcher.shown.empty());
}

// Hovering an operand remembers its address and previews its references
// unless "GUI/ASM/ShowXrefOnHover" is off; N then asks for a label there,
// and asks nothing once the pointer has left. Resting on an operand shows
// the data popup of its address; resting on a register marks its other
// places until the pointer leaves.
TEST_F(GraphInputTest, HoverDwellAndTheLabelKey)
{
    ConfigStore* config = GetTestApp().GetConfig();
    ASSERT_NE(config, nullptr);
    testsupport::SettingGuard guard(config, "GUI/ASM/ShowXrefOnHover");
    CfgView* view = NewCfg();
    ASSERT_NE(view, nullptr);
    AsmPrettyPrinter* printer = view->GetPrinter();
    using P = AsmPrettyPrinter;
    const BmlElement* target = JumpTarget(view);
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(m_input.Focus(view->GetCanvas()));
    const wxPoint empty = Empty(view);

    for (bool show : {false, true}) {
        SCOPED_TRACE(show ? "previews on" : "previews off");
        config->Write("GUI/ASM/ShowXrefOnHover", show);
        m_pane->SetPreview(nullptr, "", "");
        EXPECT_TRUE(PointAt(view, empty, [&] { return view->GetHoveredAddress() == kNone; }));
        EXPECT_TRUE(PointAt(view, Centre(view, target), [&] { return view->GetHoveredAddress() == 0x1030; }))
            << view->GetHoveredAddress();
        EXPECT_EQ(m_pane->GetCurrentPreview() == m_pane->GetPreview<XRefPanel>(), show);
        if (auto* xrefs = dynamic_cast<XRefPanel*>(m_pane->GetCurrentPreview()); show && xrefs) {
            EXPECT_NE(xrefs->GetEditor()->GetText().Find("references ("), wxNOT_FOUND)
                << xrefs->GetEditor()->GetText();
        }
    }
    // Resting there: the data popup of the address, in the listing.
    EXPECT_TRUE(guitest::WaitFor([&] { return PopupPlace(view) == std::make_pair(int(VIEW_DISASSEMBLY), 0x1030ull); }));

    // N labels the hovered address; with the pointer away it asks nothing.
    m_input.Type("n");
    EXPECT_EQ(Panel()->labels, std::vector<std::uint64_t>{0x1030});
    EXPECT_TRUE(PointAt(view, empty, [&] { return view->GetHoveredAddress() == kNone; }));
    m_input.Type("n");
    EXPECT_EQ(Panel()->labels, std::vector<std::uint64_t>{0x1030});

    // A register rested on marks its other places, until the pointer leaves.
    const BmlElement* eax = Token(view, printer->GetStyle(P::S_REGISTER), "eax");
    ASSERT_NE(eax, nullptr);
    auto marked = [&] {
        std::size_t n = 0;
        for (const BmlElement& e : view->GetCanvas()->GetElements())
            n += e.markup == printer->GetStyle(P::S_REGISTER) && e.highlighted;
        return n;
    };
    EXPECT_TRUE(PointAt(view, Centre(view, eax), [&] { return marked() > 1; }));
    EXPECT_TRUE(PointAt(view, empty, [&] { return marked() == 0; }));

}

// The box holding the location has the current-block border. A move to
// another block of the same function scrolls there but leaves the border
// until the next layout (here a font size typed into the bar).
TEST_F(GraphInputTest, TheCurrentBlockBorderFollowsTheNextLayout)
{
    CfgView* view = NewCfg(0x1024);
    ASSERT_NE(view, nullptr);
    auto current = [&] {
        std::vector<std::int64_t> boxes;
        for (const BmlGroup& g : view->GetCanvas()->GetGroups())
            if (g.markup == view->GetLook(CfgView::CURRENT))
                boxes.push_back(g.value);
        return boxes;
    };
    EXPECT_EQ(current(), std::vector<std::int64_t>{0x1020});
    const unsigned started = view->GetLayoutsStarted();
    view->GoTo(0x1034);
    guitest::Flush();
    EXPECT_EQ(view->GetLayoutsStarted(), started) << "no new layout within the function";
    EXPECT_EQ(view->GetCurrentOffset(), 0x1030u);
    EXPECT_EQ(current(), std::vector<std::int64_t>{0x1020});

    wxSpinCtrl* size = view->GetSizeControl();
    ASSERT_TRUE(m_input.Focus(size));
    m_input.Key(WXK_UP);
    WaitForRelayout(view, started);
    EXPECT_EQ(size->GetValue(), 11);
    EXPECT_EQ(current(), std::vector<std::int64_t>{0x1030});
    // The current border is the theme's selection colour, two pixels wide;
    // the others are one pixel of the text colour.
    const MarkupStyle& border = view->GetCanvas()->GetMarkup(view->GetLook(CfgView::CURRENT)).normal;
    const MarkupStyle& plain = view->GetCanvas()->GetMarkup(view->GetLook(CfgView::BLOCK)).normal;
    ASSERT_TRUE(border.pen && plain.pen);
    EXPECT_EQ(border.pen->GetColour(), GetTestApp().GetTheme().GetSelectedBackground());
    EXPECT_EQ(plain.pen->GetColour(), GetTestApp().GetTheme().GetNormalForeground());
    EXPECT_GT(border.pen->GetWidth(), plain.pen->GetWidth());
}

// Resting on a function's box of the call graph opens the data popup of
// its start.
TEST_F(GraphInputTest, CallGraphDwellOpensTheDataPopup)
{
    auto* view = NewView<IcgView>(CallAnalysis(), VIEW_CALLGRAPH);
    ASSERT_NE(view, nullptr);
    view->GetCanvas()->Scroll(0, 0);
    guitest::Flush();
    m_pane->SetPreview(nullptr, "", "");
    const GraphNode& g = view->GetNodes().at(0x1040);
    ASSERT_TRUE(m_input.Focus(view->GetCanvas()));
    EXPECT_TRUE(PointAt(view, view->GetCanvas()->CalcScrolledPosition(wxPoint(g.x + g.width / 2, g.y + g.height / 2)),
                        [&] { return PopupPlace(view).second == 0x1040; }))
        << PopupPlace(view).second;
}

} // namespace

} // namespace graphviews_test
