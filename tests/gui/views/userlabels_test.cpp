// The user's labels in the views of a real workspace, set as the user sets
// them (the pointer on a name, N, the name typed, Enter): the listing, the
// symbols list, the decompiled source and the graphs show the label where
// the address was named before, l and L jump to it, and the undo takes it
// out of every view again. N on a block's label renames that place, not the
// function around it.
#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/user.h"
#include "gui/app/asmlisting.h"
#include "gui/app/asmprinter.h"
#include "gui/markup/bmleditor.h"
#include "gui/views/asmview.h"
#include "gui/views/cfgview.h"
#include "gui/views/cview.h"
#include "gui/views/icgview.h"
#include "gui/views/symbolview.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/runwatcher.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr std::uint64_t kNone = ~std::uint64_t{0};

wxString TextOf(const BinaryMarkupEditor* editor)
{
    return editor ? editor->GetText() : wxString();
}

// Every leaf of the symbols tree under the category, by short name.
bool ListedUnder(const SymbolModel* model, std::size_t category, const std::wstring& name)
{
    if (!model)
        return false;
    std::vector<const SymbolBaseNode*> pending{model->GetCategories()[category].get()};
    while (!pending.empty()) {
        const SymbolBaseNode* node = pending.back();
        pending.pop_back();
        if (const auto* leaf = dynamic_cast<const SymbolNode*>(node)) {
            if (leaf->GetShortName() == name)
                return true;
        } else if (const auto* folder = dynamic_cast<const SymbolFolderNode*>(node)) {
            for (const auto& child : folder->children)
                pending.push_back(child.get());
        }
    }
    return false;
}

class UserLabelsTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { GetTestApp().EnsureMainWindow(); }

    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "labels", wxPoint(0, 0), wxSize(1200, 900));
        m_frame->SetSizer(new wxBoxSizer(wxHORIZONTAL));
        m_frame->Show();
        m_analysis = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(
            std::make_shared<zefra::CFile>(fs::path(QUORIX_FIXTURE_DIR) / "decompile-native.elf"));
        ASSERT_NE(m_analysis, nullptr);
        m_analysis->Run();
        m_panel = new ProjectPanel(&GetTestApp(), m_analysis, m_frame, nullptr, wxDefaultSize, false);
        m_frame->GetSizer()->Add(m_panel, 1, wxEXPAND);
        m_frame->Layout();
        m_panel->CreateViews({VIEW_DISASSEMBLY, VIEW_CFG, VIEW_SYMBOLS, VIEW_SOURCE, VIEW_CALLGRAPH});
        m_runs = std::make_unique<RunWatcher>(m_panel->GetAnalysisId());
        guitest::Flush();
    }

    void TearDown() override
    {
        WaitForRuns();
        m_runs.reset();
        m_frame->Destroy();
        guitest::Flush();
    }

    void WaitForRuns()
    {
        for (int i = 0; i < 2; ++i) {
            guitest::WaitFor([&] { return !m_analysis->IsRunning(); }, 60s);
            guitest::Flush();
        }
    }

    zefra::Address FunctionNamed(const wchar_t* name) const
    {
        for (const auto& [start, function] : m_analysis->GetAnnotation<zefra::Functions>()->GetElements())
            if (function.GetName() == name)
                return start;
        return zefra::kNoAddress;
    }

    std::uint64_t Va(zefra::Address a) const { return m_analysis->GetMapping()->Ea2Va(a); }

    template <class V>
    V* Show(int id)
    {
        auto* view = dynamic_cast<V*>(m_panel->SwitchView(id, true, true));
        guitest::Flush();
        return view;
    }

    AsmView* Listing(zefra::Address at)
    {
        auto* view = Show<AsmView>(VIEW_DISASSEMBLY);
        if (view) {
            view->GoTo(at);
            guitest::Flush();
        }
        return view;
    }

    // The first element of the listing that `match` accepts.
    const BmlElement* Element(AsmView* view, const std::function<bool(const BmlElement&)>& match) const
    {
        for (const BmlElement& e : view->GetListing()->GetElements())
            if (match(e))
                return &e;
        return nullptr;
    }

    wxString ElementText(AsmView* view, const BmlElement& e) const
    {
        return wxString(view->GetListing()->GetElementChars(e), e.textLength);
    }

    // Puts the pointer on the element until the listing takes it as the
    // hovered address.
    bool Hover(AsmView* view, const BmlElement* e, std::uint64_t address)
    {
        if (!e)
            return false;
        int x = 0, y = 0;
        view->GetListing()->CalcScrolledPosition(e->x + e->width / 2, e->y + e->height / 2, &x, &y);
        for (int i = 0; i < 4; ++i) {
            m_input.MoveTo(view->GetListing(), wxPoint(x + i % 2, y));
            if (guitest::WaitFor([&] { return view->GetHoveredAddress() == address; }, 2s))
                return true;
        }
        return false;
    }

    void Key(wxWindow* window, int key)
    {
        EXPECT_TRUE(m_input.Focus(window));
        m_input.Type(wxString(wxUniChar(key)));
        guitest::Flush();
    }

    // N on the hovered place, the name typed and Enter; the offered name is
    // returned. The analysis has run again when this returns.
    wxString Rename(AsmView* view, const char* name)
    {
        wxString offered = "(no dialog)";
        const int runs = m_runs->finished;
        {
            guitest::WhenModal act([&](wxDialog* dialog) {
                auto* entry = dynamic_cast<wxTextEntryDialog*>(dialog);
                if (!entry)
                    return;
                offered = entry->GetValue();
                guitest::Retype(m_input, guitest::FindTextEntry(dialog), name);
                m_input.Key(WXK_RETURN);
            });
            Key(view->GetListing(), 'n');
        }
        if (offered != "(no dialog)") {
            EXPECT_TRUE(guitest::WaitFor([&] { return m_runs->finished > runs; }, 60s));
        }
        WaitForRuns();
        return offered;
    }

    wxFrame* m_frame = nullptr;
    std::shared_ptr<zefra::Analysis> m_analysis;
    ProjectPanel* m_panel = nullptr;
    std::unique_ptr<RunWatcher> m_runs;
    guitest::UserInput m_input;
};

// A function renamed through the call that names it: the label is the name
// in the listing (the call and the function's own lines), the symbols
// list's labels, the decompiled source, the control-flow graph and the call
// graph; l and L reach it from before and after; the undo removes it from
// every one of them.
TEST_F(UserLabelsTest, ALabelNamesItsAddressInEveryViewUntilUndone)
{
    const zefra::Address twice = FunctionNamed(L"twice");
    const zefra::Address passOn = FunctionNamed(L"pass_on");
    ASSERT_NE(twice, zefra::kNoAddress);
    ASSERT_NE(passOn, zefra::kNoAddress);

    AsmView* listing = Listing(passOn);
    ASSERT_NE(listing, nullptr);
    const int label = listing->GetPrinter().GetStyle(AsmPrettyPrinter::S_LABEL);
    const BmlElement* call = Element(listing, [&](const BmlElement& e) {
        return e.markup == label && e.data == Va(twice) && ElementText(listing, e) == "twice";
    });
    ASSERT_NE(call, nullptr) << TextOf(listing->GetListing());
    ASSERT_TRUE(Hover(listing, call, twice));
    EXPECT_EQ(Rename(listing, "doubler"), "twice");
    const zefra::UserLabel* added = m_analysis->GetOrCreate<zefra::UserLabels>()->FindAt(twice);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->GetName(), L"doubler");

    // What each view shows of the two functions.
    auto listingOf = [&](zefra::Address at) { return TextOf(Listing(at)->GetListing()); };
    auto sourceOf = [&](zefra::Address at) -> wxString {
        auto* source = Show<CView>(VIEW_SOURCE);
        if (!source)
            return "(no source view)";
        source->GoTo(at);
        guitest::WaitFor([&] { return source->GetCurrentFunction() == at && !TextOf(source->GetEditor()).Contains("Decompiling"); }, 30s);
        guitest::Flush();
        return TextOf(source->GetEditor());
    };
    auto cfgOf = [&](zefra::Address at) -> wxString {
        auto* cfg = Show<CfgView>(VIEW_CFG);
        if (!cfg)
            return "(no graph)";
        cfg->GoTo(at);
        guitest::WaitFor([&] { return !cfg->IsLayoutRunning() && cfg->GetLayoutsDrawn() > 0; }, 30s);
        guitest::Flush();
        return TextOf(cfg->GetCanvas());
    };
    auto callGraphOf = [&](zefra::Address at) -> wxString {
        auto* graph = Show<IcgView>(VIEW_CALLGRAPH);
        if (!graph)
            return "(no graph)";
        graph->GoTo(at);
        guitest::WaitFor([&] { return !graph->IsLayoutRunning() && graph->GetLayoutsDrawn() > 0; }, 30s);
        guitest::Flush();
        return TextOf(graph->GetCanvas()) + "\n" + graph->GetTitle()->GetLabel();
    };
    auto symbols = [&] {
        auto* view = Show<SymbolsView>(VIEW_SYMBOLS);
        return view ? view->GetModel() : nullptr;
    };

    struct Shown
    {
        const char* where;
        std::function<wxString()> text;
    };
    const Shown shown[] = {
        {"the call in the listing", [&] { return listingOf(passOn); }},
        {"the function in the listing", [&] { return listingOf(twice); }},
        {"the decompiled call", [&] { return sourceOf(passOn); }},
        {"the decompiled function", [&] { return sourceOf(twice); }},
        {"the control-flow graph", [&] { return cfgOf(passOn); }},
        {"the call graph", [&] { return callGraphOf(passOn); }},
    };
    for (const Shown& s : shown) {
        const wxString text = s.text();
        EXPECT_TRUE(text.Contains("doubler")) << s.where << "\n" << text;
        EXPECT_FALSE(text.Contains("twice")) << s.where << "\n" << text;
    }
    EXPECT_TRUE(ListedUnder(symbols(), 0, L"doubler")) << "among the labels";

    // l from before the label reaches it, L from after it.
    for (const auto& [key, from] : {std::pair<int, zefra::Address>{'l', twice - 1}, {'L', twice + 8}}) {
        listing = Listing(from);
        Key(listing->GetListing(), key);
        EXPECT_EQ(listing->GetCurrentOffset(), twice) << char(key);
    }

    // Undone, every view names the function as the file does.
    m_panel->StepHistory(ViewHost::HistoryStep::Undo);
    WaitForRuns();
    EXPECT_EQ(m_analysis->GetOrCreate<zefra::UserLabels>()->FindAt(twice), nullptr);
    for (const Shown& s : shown) {
        const wxString text = s.text();
        EXPECT_FALSE(text.Contains("doubler")) << s.where << "\n" << text;
        EXPECT_TRUE(text.Contains("twice")) << s.where << "\n" << text;
    }
    EXPECT_FALSE(ListedUnder(symbols(), 0, L"doubler"));
}

// N on the label line of a block inside a function names that block: the
// function keeps its name, the block's line and the jumps to it show the
// label.
TEST_F(UserLabelsTest, NOnABlockLabelRenamesTheBlockNotItsFunction)
{
    const zefra::Address classify = FunctionNamed(L"classify");
    ASSERT_NE(classify, zefra::kNoAddress);
    AsmView* listing = Listing(classify);
    ASSERT_NE(listing, nullptr);
    const int internal = listing->GetListing()->FindMarkup(ListingMarkupName(LM_INTERNAL_LABEL));
    const BmlElement* block = Element(listing, [&](const BmlElement& e) {
        return int(e.markup) == internal && ElementText(listing, e).StartsWith("loc_");
    });
    ASSERT_NE(block, nullptr) << TextOf(listing->GetListing());
    const wxString old = ElementText(listing, *block);
    const zefra::Address place = block->data;
    ASSERT_NE(place, classify);
    ASSERT_TRUE(Hover(listing, block, place)) << old;
    EXPECT_EQ(Rename(listing, "small_case"), "") << "the function's name is not offered for the block";

    auto labels = m_analysis->GetOrCreate<zefra::UserLabels>();
    ASSERT_NE(labels->FindAt(place), nullptr);
    EXPECT_EQ(labels->FindAt(place)->GetName(), L"small_case");
    EXPECT_EQ(labels->FindAt(classify), nullptr);
    EXPECT_EQ(m_analysis->GetAnnotation<zefra::Functions>()->FindAt(classify)->GetName(), L"classify");
    wxString text = TextOf(Listing(classify)->GetListing());
    EXPECT_TRUE(text.Contains("small_case:")) << text;
    EXPECT_FALSE(text.Contains(old + ":")) << text;
    EXPECT_TRUE(text.Contains("classify")) << text;

    // With nothing under the pointer, the clicked line of another block.
    listing = Listing(classify);
    const BmlElement* other = Element(listing, [&](const BmlElement& e) {
        return int(e.markup) == internal && ElementText(listing, e).StartsWith("loc_");
    });
    ASSERT_NE(other, nullptr) << TextOf(listing->GetListing());
    const zefra::Address second = other->data;
    wxPoint line(-1, -1);
    for (const ListingLineGroup& group : listing->GetLineGroups())
        if (group.start == second) {
            const wxRect r = listing->GetListing()->GetGroups()[group.group].Rect();
            line = wxPoint(r.GetRight() - 3 * listing->GetListing()->GetCellWidth(), r.y + r.height / 2);
        }
    ASSERT_GE(line.x, 0);
    m_input.Click(listing->GetListing(), line);
    guitest::Flush();
    ASSERT_TRUE(guitest::WaitFor([&] { return listing->GetHoveredAddress() == kNone; }, 2s));
    EXPECT_EQ(Rename(listing, "big_case"), "");
    labels = m_analysis->GetOrCreate<zefra::UserLabels>();
    ASSERT_NE(labels->FindAt(second), nullptr);
    EXPECT_EQ(labels->FindAt(second)->GetName(), L"big_case");
    text = TextOf(Listing(classify)->GetListing());
    EXPECT_TRUE(text.Contains("big_case:")) << text;
    EXPECT_TRUE(text.Contains("small_case:")) << text;
}

} // namespace
