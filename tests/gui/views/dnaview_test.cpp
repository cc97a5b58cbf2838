// The DNA view in a real window: the factory makes it, its index arrives
// from a worker, and the user moves it with keys, the wheel and the scroll
// bar, clicks and selects its elements, and asks for its menus. Headers,
// danger looks and loop outlines are read from the drawn page; the index's
// builds are replaced, refused and outlived by held workers.
#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/selection.h"
#include "gui/app/disasmapp.h"
#include "gui/listing/dnaprinter.h"
#include "gui/app/events.h"
#include "gui/markup/bmleditor.h"
#include "gui/markup/bmlevent.h"
#include "gui/views/dnaview.h"
#include "gui/views/entropyscroll.h"
#include "gui/views/viewfactory.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/guitest.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/filename.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/sizer.h>

#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace dnaview_test {

namespace {

using testsupport::AnalysisBuilder;
using testsupport::BlockSpec;
using testsupport::FunctionSpec;
using zefra::Region;

constexpr std::uint64_t kNone = ~std::uint64_t{0};

// A workspace that records the jumps asked for and answers menus with one
// item naming the request.
class RecordingPanel : public ProjectPanel
{
public:
    RecordingPanel(std::shared_ptr<zefra::Analysis> analysis, wxWindow* parent)
        : ProjectPanel(&GetTestApp(), std::move(analysis), parent, nullptr, wxDefaultSize, false)
    {
    }
    std::unique_ptr<wxMenu> CreateContextMenu(std::shared_ptr<const zefra::Annotation> annotation,
                                              const zefra::Note*, std::uint64_t address, bool withXrefs) override
    {
        auto menu = std::make_unique<wxMenu>();
        menu->Append(wxID_ANY, wxString::Format("%s 0x%llx%s",
                                                annotation ? zefra::TagToString(annotation->GetTag()) : "?",
                                                (unsigned long long)address, withXrefs ? " xrefs" : ""));
        return menu;
    }
    void ViewAs(std::uint64_t address, int viewId, bool record, bool) override
    {
        requests.push_back(
            wxString::Format("view %d 0x%llx%s", viewId, (unsigned long long)address, record ? " recorded" : ""));
    }
    std::vector<wxString> requests;
};

// A view whose index workers wait until the test runs them (or whose
// threads cannot start).
class HeldDnaView : public DnaView
{
public:
    using DnaView::DnaView;
    std::vector<std::function<void()>> held;
    bool refuseThreads = false;

protected:
    void StartWorker(std::function<void()> work) override
    {
        if (refuseThreads)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        held.push_back(std::move(work));
    }
};

// "inc eax" everywhere (one "+" per byte): alpha 0x1000..0x1100, beta
// 0x1100..0x1180 (danger level 3), gamma 0x1180..0x3000; one sound block
// each. A loop runs from alpha's end into beta, another lies inside gamma.
AnalysisBuilder Builder(std::vector<FunctionSpec> functions = {{0x1000, 0x100, L"alpha"},
                                                               {0x1100, 0x80, L"beta", 3, L"net"},
                                                               {0x1180, 0x1e80, L"gamma"}},
                       bool code = true)
{
    AnalysisBuilder builder(std::vector<std::uint8_t>(0x2000, 0x40), L"dna.bin");
    std::vector<BlockSpec> blocks;
    for (const FunctionSpec& f : functions)
        blocks.push_back({f.start, f.size});
    builder
        .Mapping(0x400000, {Region(0x1000, 0x2000, 0, 0x2000, 0x401000, true, L".text",
                                   Region::READABLE | Region::EXECUTABLE | Region::CODE)})
        .Functions(functions)
        .Blocks(blocks)
        .Loops({{0x10f0, 0x20}, {0x1200, 0x10}});
    if (code)
        builder.Code(zefra::ARCH_X86);
    return builder;
}

class DnaViewTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "dna", wxPoint(0, 0), wxSize(900, 400));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_frame->Show();
    }
    void TearDown() override
    {
        m_frame->Destroy();
        guitest::Flush();
    }

    template <class V = DnaView>
    V* NewView(std::shared_ptr<zefra::Analysis> analysis, bool waitForIndex = true)
    {
        m_analysis = analysis;
        m_panel = new RecordingPanel(std::move(analysis), m_frame);
        m_panel->Hide();
        V* view = nullptr;
        if constexpr (std::is_same_v<V, DnaView>)
            view = dynamic_cast<DnaView*>(CreateView(m_panel, m_frame, VIEW_DNA, true));
        else
            view = new V(m_panel, m_frame);
        EXPECT_NE(view, nullptr) << "the factory makes the DNA view";
        m_frame->GetSizer()->Add(view, 1, wxEXPAND);
        m_frame->Layout();
        view->Show();
        guitest::Flush();
        if (waitForIndex) {
            EXPECT_TRUE(guitest::WaitFor([&] { return view->HasIndex(); }));
        }
        view->GoTo(0x1000);
        guitest::Flush();
        return view;
    }

    void Finished(const char* tag)
    {
        AnnotationEvent event(EVT_ANNOTATION_FINISHED, m_analysis->GetId(), zefra::MakeTag(tag));
        GetTestApp().ProcessEvent(event);
        guitest::Flush();
    }

    void Key(DnaView* view, int key)
    {
        guitest::UserInput input;
        EXPECT_TRUE(input.Focus(view->GetEditor()));
        input.Key(key);
        guitest::Flush();
    }

    // The first element of each drawn line: (its line, its value).
    static std::vector<std::pair<int, std::uint64_t>> LineHeads(const BinaryMarkupEditor& editor)
    {
        std::vector<std::pair<int, std::uint64_t>> heads;
        for (const BmlElement& e : editor.GetElements()) {
            const int line = e.y / std::max(editor.GetLineHeight(), 1);
            if (heads.empty() || heads.back().first != line)
                heads.emplace_back(line, e.data);
        }
        return heads;
    }

    wxFrame* m_frame = nullptr;
    RecordingPanel* m_panel = nullptr;
    std::shared_ptr<zefra::Analysis> m_analysis;
};

TEST_F(DnaViewTest, HeadersTakeTheFunctionsDangerLooks)
{
    DnaView* view = NewView(Builder().Build(GetTestApp().GetAnalysisEnvironment()));
    ASSERT_NE(view, nullptr);
    view->GoTo(0x10f8);
    guitest::Flush();
    const BinaryMarkupEditor& editor = *view->GetEditor();
    std::map<wxString, std::uint8_t> headers;
    for (std::uint32_t i = 0; i < editor.GetElementCount(); ++i)
        if (editor.GetElementText(i).EndsWith(":"))
            headers[editor.GetElementText(i)] = editor.GetElements()[i].markup;
    // The page starts inside alpha: no header for it.
    EXPECT_EQ(headers.count(" alpha:"), 0u);
    ASSERT_EQ(headers.count(" beta:"), 1u);
    EXPECT_EQ(headers[" beta:"], view->GetDangerMarkup(3));
    ASSERT_EQ(headers.count(" gamma:"), 1u);
    EXPECT_EQ(headers[" gamma:"], view->GetHeaderMarkup());
    EXPECT_EQ(editor.FindMarkup("danger3"), view->GetDangerMarkup(3));
    EXPECT_EQ(editor.GetElements().front().data, 0x10f8u);
    EXPECT_EQ(editor.GetElementText(0), "+");
}

TEST_F(DnaViewTest, LoopsAreOutlinedAcrossFunctionsOnlyWithTheirOption)
{
    DnaView* view = NewView(Builder().Build(GetTestApp().GetAnalysisEnvironment()));
    ASSERT_NE(view, nullptr);
    if (!view->IsHighlightEnabled(0))
        view->InvertHighlight(0);
    view->GoTo(0x10e0);
    guitest::Flush();
    auto loopGroups = [&] {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
        const BinaryMarkupEditor& editor = *view->GetEditor();
        for (const BmlGroup& g : editor.GetGroups())
            if (g.markup == view->GetLoopMarkup() && g.first != bml::None)
                spans.emplace_back(editor.GetElements()[g.first].data, editor.GetElements()[g.last].data);
        return spans;
    };
    // The outline opens at the loop's first instruction and closes at its
    // last, past beta's header.
    const auto on = loopGroups();
    ASSERT_FALSE(on.empty());
    EXPECT_EQ(on.front(), std::make_pair(std::uint64_t(0x10f0), std::uint64_t(0x110f)));

    view->InvertHighlight(0);
    view->GoTo(0x10e0);
    guitest::Flush();
    EXPECT_TRUE(loopGroups().empty());
    view->InvertHighlight(0);
}

TEST_F(DnaViewTest, LineStepsFollowTheDrawnLines)
{
    DnaView* view = NewView(Builder().Build(GetTestApp().GetAnalysisEnvironment()));
    ASSERT_NE(view, nullptr);
    const auto heads = LineHeads(*view->GetEditor());
    ASSERT_GT(heads.size(), 6u);
    // Each Down lands on the next drawn line's start, across beta's header.
    for (std::size_t i = 1; i + 2 < heads.size(); ++i) {
        EXPECT_EQ(view->LineStart(heads[i - 1].second + 1, true), heads[i].second) << i;
        Key(view, WXK_DOWN);
        EXPECT_EQ(view->GetCurrentOffset(), heads[i].second) << i;
    }
    // Up walks back the same lines.
    for (std::size_t i = heads.size() - 3; i > 0; --i) {
        Key(view, WXK_UP);
        EXPECT_EQ(view->GetCurrentOffset(), heads[i - 1].second) << i;
    }
    Key(view, WXK_UP);
    EXPECT_EQ(view->GetCurrentOffset(), 0x1000u) << "the first line stays";

    // Up from beta's start goes to alpha's last line.
    view->GoTo(0x1100);
    guitest::Flush();
    Key(view, WXK_UP);
    const std::uint64_t last = view->GetCurrentOffset();
    EXPECT_GT(last, 0x1000u);
    EXPECT_LT(last, 0x1100u);
    EXPECT_EQ(view->LineStart(last + 1, true), 0x1100u) << "alpha's last line ends at beta";
}

// The view keeps the line starts of the function it laid out last: after a
// narrower window they are laid out anew, so steps still land on the lines
// drawn at the new width.
TEST_F(DnaViewTest, LineStepsFollowANewWidth)
{
    DnaView* view = NewView(Builder().Build(GetTestApp().GetAnalysisEnvironment()));
    ASSERT_NE(view, nullptr);
    const auto wide = LineHeads(*view->GetEditor());
    ASSERT_GT(wide.size(), 3u);
    ASSERT_EQ(view->LineStart(wide[1].second + 1, true), wide[2].second);

    m_frame->SetSize(wxSize(450, 400));
    m_frame->Layout();
    guitest::Flush();
    view->GoTo(0x1000);
    guitest::Flush();
    const auto narrow = LineHeads(*view->GetEditor());
    ASSERT_GT(narrow.size(), 3u);
    ASSERT_NE(narrow[1].second, wide[1].second) << "the lines break elsewhere";
    for (std::size_t i = 1; i + 2 < narrow.size(); ++i)
        EXPECT_EQ(view->LineStart(narrow[i - 1].second + 1, true), narrow[i].second) << i;
}

TEST_F(DnaViewTest, ADownInAGapBetweenFunctionsGoesToTheNextOne)
{
    DnaView* view =
        NewView(Builder({{0x1000, 0x100, L"alpha"}, {0x1200, 0x100, L"beta"}}).Build(GetTestApp().GetAnalysisEnvironment()));
    ASSERT_NE(view, nullptr);
    view->GoTo(0x1150);
    guitest::Flush();
    EXPECT_EQ(view->GetCurrentOffset(), 0x1150u);
    EXPECT_EQ(view->LineStart(0x1151, true), 0x1200u);
    Key(view, WXK_DOWN);
    EXPECT_EQ(view->GetCurrentOffset(), 0x1200u);
}

TEST_F(DnaViewTest, PagesHomeEndWheelAndThumb)
{
    DnaView* view = NewView(Builder().Build(GetTestApp().GetAnalysisEnvironment()));
    ASSERT_NE(view, nullptr);
    const std::uint64_t next = view->GetNextPageOffset();
    ASSERT_GT(next, 0x1000u);
    Key(view, WXK_PAGEDOWN);
    EXPECT_EQ(view->GetCurrentOffset(), next);
    // The line the page ended on is the first of the next page.
    Key(view, WXK_PAGEUP);
    EXPECT_EQ(view->GetCurrentOffset(), 0x1000u);

    // Page Up crosses back into earlier functions, by whole lines.
    view->GoTo(0x1190);
    guitest::Flush();
    Key(view, WXK_PAGEUP);
    const std::uint64_t up = view->GetCurrentOffset();
    EXPECT_LT(up, 0x1100u);
    EXPECT_EQ(view->LineStart(up + 1, false), up) << "Page Up lands on a line start";

    Key(view, WXK_END);
    const std::uint64_t end = view->GetCurrentOffset();
    EXPECT_EQ(end, view->LineStart(0x2fff, false));
    EXPECT_GT(end, 0x1180u);
    bool lastShown = false;
    for (const BmlElement& e : view->GetEditor()->GetElements())
        lastShown = lastShown || e.data == 0x2fff;
    EXPECT_TRUE(lastShown) << "End shows gamma's last instruction";
    Key(view, WXK_HOME);
    EXPECT_EQ(view->GetCurrentOffset(), 0x1000u);

    // Three lines down a notch, three up.
    const std::uint64_t third = view->LineStart(view->LineStart(view->LineStart(0x1001, true) + 1, true) + 1, true);
    wxMouseEvent wheel(wxEVT_MOUSEWHEEL);
    wheel.m_wheelRotation = -120;
    wheel.m_wheelDelta = 120;
    wheel.m_linesPerAction = 3;
    view->GetEditor()->GetEventHandler()->ProcessEvent(wheel);
    EXPECT_EQ(view->GetCurrentOffset(), third);
    wheel.m_wheelRotation = 0;
    view->GetEditor()->GetEventHandler()->ProcessEvent(wheel);
    EXPECT_EQ(view->GetCurrentOffset(), 0x1000u) << "a zero rotation moves up";

    // The thumb at instruction i starts the page at the line holding it.
    const DnaIndex& index = view->GetIndex();
    for (std::uint64_t i : {std::uint64_t(0x150), std::uint64_t(0x100)}) {
        wxScrollEvent thumb(wxEVT_SCROLL_THUMBTRACK, view->GetScroll()->GetId(),
                            int(i / view->GetScroll()->GetScale()), wxVERTICAL);
        view->GetEventHandler()->ProcessEvent(thumb);
        EXPECT_EQ(view->GetCurrentOffset(), view->LineStart(index.instructions[i], false)) << i;
    }
}

TEST_F(DnaViewTest, SelectionGoesBothWays)
{
    DnaView* view = NewView(Builder().Build(GetTestApp().GetAnalysisEnvironment()));
    ASSERT_NE(view, nullptr);
    // A selection made elsewhere shows in the editor.
    zefra::SelectedRange range(0x1010, 0x1020);
    range.SetMask(0x1014, 0x1016, zefra::MASK_EXCLUDED);
    m_analysis->Select(range);
    Finished("SEL");
    IntervalMap expected(0x1010, 0x1020);
    expected.Set(0x1014, 0x1016, false);
    const IntervalMap& shown = view->GetEditor()->GetSelection();
    EXPECT_EQ(shown.First(), 0x1010);
    EXPECT_EQ(shown.End(), 0x1020);
    EXPECT_EQ(shown.Segments(), expected.Segments()) << "with the excluded part";

    // A click on an element opens it in the code view and selects it;
    // Shift+click extends the selection without a jump.
    const BinaryMarkupEditor& editor = *view->GetEditor();
    auto centre = [&](std::uint64_t address) {
        for (const BmlElement& e : editor.GetElements())
            if (e.data == address)
                return wxPoint(e.x + e.width / 2, e.y + e.height / 2);
        return wxPoint(-1, -1);
    };
    guitest::UserInput input;
    input.Click(view->GetEditor(), centre(0x1005));
    ASSERT_FALSE(m_panel->requests.empty());
    EXPECT_EQ(m_panel->requests.back(), "view 18 0x1005 recorded");
    zefra::SelectedRange selected = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    EXPECT_EQ(selected.GetStart(), 0x1005u);
    EXPECT_EQ(selected.GetEnd(), 0x1006u);
    const std::size_t jumps = m_panel->requests.size();
    wxUIActionSimulator sim;
    input.MoveTo(view->GetEditor(), centre(0x1009));
    sim.KeyDown(WXK_SHIFT);
    sim.MouseClick();
    sim.KeyUp(WXK_SHIFT);
    guitest::Settle();
    selected = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    EXPECT_EQ(selected.GetStart(), 0x1005u);
    EXPECT_EQ(selected.GetEnd(), 0x100au);
    EXPECT_EQ(m_panel->requests.size(), jumps) << "Shift+click only selects";

    // A click on a header opens the function's start.
    input.Click(view->GetEditor(), centre(0x1000));
    EXPECT_EQ(m_panel->requests.back(), "view 18 0x1000 recorded");
}

TEST_F(DnaViewTest, MenusOfHeadersAndInstructions)
{
    DnaView* view = NewView(Builder().Build(GetTestApp().GetAnalysisEnvironment()));
    ASSERT_NE(view, nullptr);
    struct Case
    {
        const char* what;
        std::uint8_t markup;
        std::int64_t position;
        const char* menu; // empty: none
    };
    const std::uint8_t base = view->GetPrinter().GetMarkup(DnaPrettyPrinter::M_BASE);
    const Case cases[] = {
        {"header", view->GetHeaderMarkup(), 0x1000, "FUNC 0x1000 xrefs"},
        {"danger header", view->GetDangerMarkup(3), 0x1100, "FUNC 0x1100 xrefs"},
        {"instruction", base, 0x1005, "ASMB 0x1005 xrefs"},
        {"no address", base, -1, ""},
        {"header of no function", view->GetHeaderMarkup(), 0x5000, ""},
        {"no instruction there", base, 0x5000, ""},
    };
    for (const Case& c : cases) {
        BmlEvent event(EVT_BML_CONTEXT_MENU);
        event.m_markup = c.markup;
        event.m_value = c.position;
        event.m_data = std::uint64_t(c.position);
        std::unique_ptr<wxMenu> menu = view->BuildContextMenu(event);
        const wxString text = menu && menu->GetMenuItemCount() ? menu->FindItemByPosition(0)->GetItemLabelText() : "";
        EXPECT_EQ(text, c.menu) << c.what;
    }
}

TEST_F(DnaViewTest, TheIndexArrivesAfterFunctionsAndTlmxRendersAgain)
{
    auto analysis = Builder().Build(GetTestApp().GetAnalysisEnvironment());
    DnaView* view = NewView(analysis);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->GetEditor()->GetText().Contains(" alpha:"));

    // Renamed functions at the same places: only a new render shows them.
    auto renamed = Builder({{0x1000, 0x100, L"omega"}, {0x1100, 0x80, L"beta"}, {0x1180, 0x1e80, L"gamma"}})
                       .Build();
    {
        auto functions = std::make_shared<testsupport::TestFunctions>(*analysis);
        for (const auto& [start, f] : renamed->GetOrCreate<zefra::Functions>()->GetElements())
            functions->Put(f);
        analysis->Annotate(functions, false);
    }
    EXPECT_TRUE(view->GetEditor()->GetText().Contains(" alpha:"));
    Finished("TLMX");
    EXPECT_TRUE(view->GetEditor()->GetText().Contains(" omega:")) << "'TLMX' renders the page again";
}

TEST_F(DnaViewTest, NoFunctionAndNoIndexShowNothingToScroll)
{
    // Functions without instructions ('ASMB' missing): no index, and
    // neither 'TLMX' nor keys draw anything.
    DnaView* bare = NewView(Builder({{0x1000, 0x100, L"alpha"}}, false).Build(), false);
    ASSERT_NE(bare, nullptr);
    Finished("FUNC");
    EXPECT_FALSE(bare->HasIndex());
    Finished("TLMX");
    Key(bare, WXK_PAGEDOWN);
    EXPECT_EQ(bare->GetEditor()->GetElementCount(), 0u);
    bare->Destroy();
    guitest::Flush();

    // No function: the message, which neither 'TLMX' nor a move replaces.
    auto analysis = Builder({}).Build(GetTestApp().GetAnalysisEnvironment());
    DnaView* view = NewView(analysis, false);
    ASSERT_NE(view, nullptr);
    EXPECT_FALSE(view->HasIndex());
    EXPECT_EQ(view->GetEditor()->GetText(), "No function could be found in binary");
    EXPECT_EQ(view->ShowOffset(0x1234), 0x1234u);
    Finished("TLMX");
    Finished("FUNC");
    EXPECT_EQ(view->GetEditor()->GetText(), "No function could be found in binary");
    EXPECT_EQ(view->GetEditor()->GetElementCount(), 1u);
    Key(view, WXK_PAGEDOWN);
    Key(view, WXK_END);
    EXPECT_EQ(view->GetCurrentOffset(), 0x1000u);
}

TEST_F(DnaViewTest, ANewerBuildWinsAndAFailedThreadKeepsTheIndex)
{
    auto analysis = Builder().Build(GetTestApp().GetAnalysisEnvironment());
    auto* view = NewView<HeldDnaView>(analysis);
    ASSERT_NE(view, nullptr);
    const DnaIndex before = view->GetIndex();

    // A build of the old functions, then, while it still runs, one of
    // alpha alone (whose block runs to 0x1100: 0x100 instructions). The
    // newest result is installed; the older one, arriving late, changes
    // nothing.
    view->StartIndexBuild();
    ASSERT_EQ(view->held.size(), 1u);
    auto fewer = Builder({{0x1000, 0x80, L"alpha"}}).Build();
    auto functions = std::make_shared<testsupport::TestFunctions>(*analysis);
    for (const auto& [start, f] : fewer->GetOrCreate<zefra::Functions>()->GetElements())
        functions->Put(f);
    analysis->Annotate(functions, false);
    guitest::Flush();
    view->StartIndexBuild();
    ASSERT_GE(view->held.size(), 2u);
    ASSERT_EQ(before.count, 0x2000u);
    EXPECT_EQ(view->GetIndex().count, before.count) << "the old index stays while builds run";
    std::thread(view->held.back()).join();
    EXPECT_TRUE(guitest::WaitFor([&] { return view->GetIndex().count == 0x100; }));
    for (std::size_t i = 0; i + 1 < view->held.size(); ++i)
        std::thread(view->held[i]).join();
    guitest::Flush();
    EXPECT_EQ(view->GetIndex().count, 0x100u);
    EXPECT_FALSE(view->IsBuilding());

    // A thread that cannot start is reported and leaves the index as it was.
    StatusLog status;
    view->refuseThreads = true;
    view->StartIndexBuild();
    ASSERT_FALSE(status.messages.empty());
    EXPECT_TRUE(status.messages.back().StartsWith("The DNA index could not be built: ")) << status.messages.back();
    EXPECT_EQ(view->GetIndex().count, 0x100u);
    EXPECT_FALSE(view->IsBuilding());
}

// Workers that end after their view is gone (the newest one while it goes,
// the cancelled one after) end on their own, touch nothing of the view (a
// delivery to the destroyed view is a use after free, which the sanitizer
// builds stop at) and say nothing on the status line.
TEST_F(DnaViewTest, ClosingTheViewDuringABuildLeavesTheWorkerHarmless)
{
    auto analysis = Builder().Build(GetTestApp().GetAnalysisEnvironment());
    auto* view = NewView<HeldDnaView>(analysis);
    ASSERT_NE(view, nullptr);
    view->StartIndexBuild();
    view->StartIndexBuild();
    std::vector<std::function<void()>> work = view->held;
    ASSERT_EQ(work.size(), 2u);
    StatusLog status;
    // The newest build's worker runs on while the view goes.
    std::thread worker([w = work[1]] { w(); });
    view->Destroy();
    guitest::Flush();
    worker.join();
    std::thread(work[0]).join();
    guitest::Flush();
    EXPECT_TRUE(status.messages.empty()) << status.messages.front();
}

TEST_F(DnaViewTest, ExportWritesThePageAsHtml)
{
    DnaView* view = NewView(Builder().Build(GetTestApp().GetAnalysisEnvironment()));
    ASSERT_NE(view, nullptr);
    const wxString temp = wxFileName::CreateTempFileName("dna");
    wxRemoveFile(temp);
    const wxString path = temp + ".html";
    ASSERT_TRUE(view->ExportTo(path));
    std::ifstream in(path.ToStdString());
    std::stringstream text;
    text << in.rdbuf();
    wxRemoveFile(path);
    EXPECT_NE(text.str().find("<title>Quorix DNA view</title>"), std::string::npos);
    EXPECT_NE(text.str().find("alpha:"), std::string::npos);
    EXPECT_NE(text.str().find("background-color: rgb("), std::string::npos);

    guitest::ModalAnswerer answer;
    EXPECT_FALSE(view->ExportTo("/nonexistent-folder/dna_view.html"));
    ASSERT_EQ(answer.GetMessages().size(), 1u);
    EXPECT_EQ(answer.GetMessages()[0].text, "Cannot save current contents in file /nonexistent-folder/dna_view.html");
}

} // namespace

} // namespace dnaview_test
