// The decompiled-source view in a real window: the factory makes it for a
// program, it decompiles the function of the location on a worker and keeps
// it while the location moves inside it, drops a result nobody waits for,
// snaps its marker to the nearest code line, follows the user's scrolling,
// re-decompiles after "Hide casts", renames variables as undoable edits,
// tells why a function could not be decompiled, and exports HTML or text.
#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/undo.h"
#include "engine/core/user.h"
#include "gui/app/configstore.h"
#include "gui/listing/cprinter.h"
#include "gui/markup/bmleditor.h"
#include "gui/views/cview.h"
#include "gui/views/viewfactory.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/guitest.h"
#include "tests/support/settingguard.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/ffile.h>
#include <wx/filename.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/textdlg.h>

#include <algorithm>

namespace cview_test {

namespace {

using testsupport::AnalysisBuilder;
using testsupport::SettingGuard;
using zefra::Region;

constexpr std::uint64_t kNone = ~std::uint64_t{0};

// x86-64 code at 0x1000 (virtual 0x401000):
//   main:   push rbp; mov rbp, rsp; mov [rbp-4], edi; mov eax, [rbp-4];
//           add eax, 1; call helper; pop rbp; ret
//   helper (0x1020): mov eax, 0x41; ret
std::vector<std::uint8_t> Code()
{
    std::vector<std::uint8_t> bytes(0x100, 0xCC);
    const std::uint8_t main[] = {0x55, 0x48, 0x89, 0xE5, 0x89, 0x7D, 0xFC, 0x8B, 0x45, 0xFC, 0x83,
                                 0xC0, 0x01, 0xE8, 0x0E, 0x00, 0x00, 0x00, 0x5D, 0xC3};
    const std::uint8_t helper[] = {0xB8, 0x41, 0x00, 0x00, 0x00, 0xC3};
    std::copy(std::begin(main), std::end(main), bytes.begin());
    std::copy(std::begin(helper), std::end(helper), bytes.begin() + 0x20);
    return bytes;
}

AnalysisBuilder Program(int architecture = zefra::ARCH_AMD64)
{
    AnalysisBuilder builder(Code(), L"program.bin");
    builder
        .Mapping(0x400000, {Region(0x1000, 0x100, 0, 0x100, 0x401000, true, L".text",
                                   Region::READABLE | Region::EXECUTABLE)})
        .Functions({{0x1000, 0x14, L"main"}, {0x1020, 0x6, L"helper"}})
        .Decompilable(architecture);
    return builder;
}

// A workspace that records where the view sends the user; with `follow`
// set it also moves that view there, as a workspace showing it does.
class RecordingPanel : public ProjectPanel
{
public:
    RecordingPanel(std::shared_ptr<zefra::Analysis> analysis, wxWindow* parent)
        : ProjectPanel(&GetTestApp(), std::move(analysis), parent, nullptr, wxDefaultSize, false)
    {
    }
    void ViewAs(std::uint64_t address, int viewId, bool record, bool) override
    {
        requests.push_back(wxString::Format("view %d 0x%llx%s", viewId, (unsigned long long)address,
                                            record ? " recorded" : ""));
        if (follow)
            follow->GoTo(address);
    }
    std::vector<wxString> requests;
    CView* follow = nullptr;
};

class CViewTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "decompiled", wxPoint(0, 0), wxSize(900, 600));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_frame->Show();
    }
    void TearDown() override
    {
        m_frame->Destroy();
        guitest::Flush();
    }

    CView* NewView(std::shared_ptr<zefra::Analysis> analysis)
    {
        m_analysis = analysis;
        m_panel = new RecordingPanel(std::move(analysis), m_frame);
        m_panel->Hide();
        View* made = CreateFunctionSourceView(m_panel, m_frame);
        m_view = dynamic_cast<CView*>(made);
        EXPECT_NE(m_view, nullptr) << "the factory makes the decompiled-source view";
        m_frame->GetSizer()->Add(made, 1, wxEXPAND);
        m_frame->Layout();
        made->Show();
        // Above the main window, where the tests that need it made one.
        m_frame->Raise();
        guitest::Flush();
        return m_view;
    }

    // Moves the view and waits for the decompilation it starts.
    void GoTo(std::uint64_t offset)
    {
        m_view->GoTo(offset);
        EXPECT_TRUE(guitest::WaitFor([&] { return !m_view->IsDecompiling(); }));
        guitest::Flush();
    }

    wxString Text() const { return m_view->GetEditor()->GetText(); }

    // The line (index into the line table) whose address is `address`.
    int LineOf(std::uint64_t address) const
    {
        const auto& table = m_view->GetLineTable();
        const auto it = std::find(table.begin(), table.end(), address);
        return it == table.end() ? -1 : int(it - table.begin());
    }

    // The first element showing `text` in `markup`.
    const BmlElement* Element(const wxString& text, int markup) const
    {
        const BinaryMarkupEditor* editor = m_view->GetEditor();
        for (const BmlElement& e : editor->GetElements())
            if (e.markup == markup && wxString(editor->GetElementChars(e), e.textLength) == text)
                return &e;
        return nullptr;
    }

    // Points at `e` until the view takes it as the hovered token.
    bool Hover(const BmlElement* e)
    {
        if (!e)
            return false;
        const wxPoint at(e->x + e->width / 2, e->y + e->height / 2);
        int x = 0, y = 0;
        m_view->GetEditor()->CalcScrolledPosition(at.x, at.y, &x, &y);
        for (int i = 0; i < 4; ++i) {
            m_input.MoveTo(m_view->GetEditor(), wxPoint(x + i % 2, y));
            if (guitest::WaitFor([&] { return m_view->GetHoveredToken() == std::size_t(e->data); },
                                 std::chrono::seconds(2)))
                return true;
        }
        return false;
    }

    wxFrame* m_frame = nullptr;
    RecordingPanel* m_panel = nullptr;
    CView* m_view = nullptr;
    std::shared_ptr<zefra::Analysis> m_analysis;
    guitest::UserInput m_input;
};

TEST_F(CViewTest, DecompilesOnceAndMovesTheMarkerInsideTheFunction)
{
    NewView(Program().Build(GetTestApp().GetAnalysisEnvironment()));
    GoTo(0x1000);
    ASSERT_EQ(m_view->GetDecompileCount(), 1u);
    EXPECT_EQ(m_view->GetCurrentFunction(), 0x1000u);
    EXPECT_TRUE(m_view->GetTitle().StartsWith("Function: ")) << m_view->GetTitle();
    EXPECT_NE(m_view->GetTitle().Find("main"), wxNOT_FOUND) << m_view->GetTitle();
    const wxString text = Text();
    EXPECT_NE(text.Find("main("), wxNOT_FOUND) << text;
    EXPECT_NE(text.Find("helper("), wxNOT_FOUND) << "the call names its function\n" << text;

    // Lines without code: blanks instead of a marker, all ones in the table.
    const auto& table = m_view->GetLineTable();
    ASSERT_GE(table.size(), 4u);
    EXPECT_EQ(table[0], kNone);
    EXPECT_TRUE(text.StartsWith("  ")) << text;

    // The function's start lies before its first code line (the frame set-up
    // is not shown): the marker goes to the first line with an address.
    const std::uint64_t first = *std::min_element(table.begin(), table.end());
    EXPECT_EQ(m_view->GetCursorLine(), LineOf(first));

    struct Move
    {
        std::uint64_t to;
        std::uint64_t line; // the address of the line the marker snaps to
    };
    // 0x1008 lies inside "mov eax, [rbp-4]" at 0x1007; 0x1013 is the ret.
    for (const Move& move : {Move{0x1007, 0x1007}, Move{0x1008, 0x1007}, Move{0x100B, 0x100A}, Move{0x1013, 0x1013}}) {
        GoTo(move.to);
        EXPECT_EQ(m_view->GetCursorLine(), LineOf(move.line)) << std::hex << move.to;
        ASSERT_GE(m_view->GetCursorLine(), 0);
        // One curline marker, on that line.
        const int curline = m_view->GetEditor()->FindMarkup("curline");
        int markers = 0;
        for (const BmlElement& e : m_view->GetEditor()->GetElements())
            if (e.markup == curline) {
                ++markers;
                EXPECT_EQ(e.y / m_view->GetEditor()->GetLineHeight(), m_view->GetCursorLine());
            }
        EXPECT_EQ(markers, 1);
    }
    EXPECT_EQ(m_view->GetDecompileCount(), 1u) << "moving inside the function decompiles nothing";

    GoTo(0x1022);
    EXPECT_EQ(m_view->GetDecompileCount(), 2u);
    EXPECT_EQ(m_view->GetCurrentFunction(), 0x1020u);
    EXPECT_NE(Text().Find("'A'"), wxNOT_FOUND) << "the character comment\n" << Text();
    // The pointer on the quoted character takes the number it stands for.
    const BmlElement* quoted = Element("'A'", m_view->GetPrinter().GetStyle(CPrettyPrinter::S_STRING));
    ASSERT_NE(quoted, nullptr);
    ASSERT_TRUE(Hover(quoted));
    EXPECT_EQ(m_view->GetTokens()[*m_view->GetHoveredToken()].token.kind, zefra::DecompiledToken::NUMBER);
    EXPECT_EQ(m_view->GetTokens()[*m_view->GetHoveredToken()].token.value, 0x41u);

    GoTo(0x1080);
    EXPECT_TRUE(Text().StartsWith("Cursor not inside function. Press f/F to jump to the next/previous function."))
        << Text();
    EXPECT_EQ(m_view->GetTitle(), wxString());
}

// The result arrives in an event after the view was shown: the editor must
// be repainted with it, not only filled (it stayed on "Decompiling ..." until
// the view was shown again).
TEST_F(CViewTest, RepaintsWhenTheResultArrives)
{
    NewView(Program().Build(GetTestApp().GetAnalysisEnvironment()));
    BinaryMarkupEditor* editor = m_view->GetEditor();
    // The document's size at each paint of more than a few lines (moving
    // the marker repaints only the marker).
    std::vector<std::size_t> painted;
    editor->Bind(wxEVT_PAINT, [&](wxPaintEvent& event) {
        if (editor->GetUpdateRegion().GetBox().height >= 3 * editor->GetLineHeight())
            painted.push_back(editor->GetElementCount());
        event.Skip();
    });
    for (std::uint64_t place : {std::uint64_t(0x1000), std::uint64_t(0x1022)}) {
        m_view->GoTo(place);
        painted.clear(); // the result comes in an event, not before
        ASSERT_TRUE(guitest::WaitFor([&] { return !m_view->IsDecompiling(); }));
        const std::size_t shown = editor->GetElementCount();
        ASSERT_GT(shown, 2u) << Text();
        EXPECT_TRUE(guitest::WaitFor(
            [&] { return std::find(painted.begin(), painted.end(), shown) != painted.end(); },
            std::chrono::seconds(3)))
            << std::hex << place;
    }
}

TEST_F(CViewTest, DropsAResultNobodyWaitsFor)
{
    NewView(Program().Build(GetTestApp().GetAnalysisEnvironment()));
    // The user moves on before the first function is decompiled.
    m_view->GoTo(0x1000);
    EXPECT_TRUE(Text().StartsWith("Decompiling")) << Text();
    m_view->GoTo(0x1020);
    ASSERT_TRUE(guitest::WaitFor([&] { return !m_view->IsDecompiling(); }));
    guitest::Flush();
    EXPECT_EQ(m_view->GetDecompileCount(), 2u);
    EXPECT_EQ(m_view->GetCurrentFunction(), 0x1020u);
    EXPECT_EQ(Text().Find("main("), wxNOT_FOUND) << Text();
    EXPECT_NE(Text().Find("helper("), wxNOT_FOUND) << Text();

    // ... or leaves every function.
    m_view->GoTo(0x1000);
    m_view->GoTo(0x1080);
    wxMilliSleep(200);
    guitest::Flush();
    EXPECT_TRUE(Text().StartsWith("Cursor not inside function")) << Text();
}

TEST_F(CViewTest, TellsWhyAFunctionCouldNotBeDecompiled)
{
    // The decompiler reads x86 code only.
    NewView(Program(zefra::ARCH_ARM).Build(GetTestApp().GetAnalysisEnvironment()));
    GoTo(0x1000);
    const wxString text = Text();
    EXPECT_TRUE(text.StartsWith("Could not decompile function\n")) << text;
    EXPECT_NE(text.Find("cannot be decompiled"), wxNOT_FOUND) << text;
    // The messages are those of this function only, each once.
    auto reasons = [&] {
        const wxString shown = Text();
        int count = 0;
        for (std::size_t at = shown.find("cannot be decompiled"); at != wxString::npos;
             at = shown.find("cannot be decompiled", at + 1))
            ++count;
        return count;
    };
    EXPECT_EQ(reasons(), 1) << text;
    const int error = m_view->GetPrinter().GetStyle(CPrettyPrinter::S_ERROR);
    for (const BmlElement& e : m_view->GetEditor()->GetElements())
        EXPECT_EQ(e.markup, error);
    EXPECT_TRUE(m_view->GetTokens().empty());
    // The next showing tries again.
    GoTo(0x1004);
    EXPECT_EQ(m_view->GetDecompileCount(), 2u);
    EXPECT_EQ(reasons(), 1) << Text();
}

TEST_F(CViewTest, ScrollingMovesTheLocation)
{
    m_frame->SetSize(wxSize(700, 140));
    NewView(Program().Build(GetTestApp().GetAnalysisEnvironment()));
    GoTo(0x1000);
    BinaryMarkupEditor* editor = m_view->GetEditor();
    ASSERT_GT(m_view->GetLineTable().size(), std::size_t(editor->GetVisibleRows() + 1))
        << "the function is longer than the window";

    // The user steps the scroll bar down until a line with code comes to
    // the top (the events its arrow sends).
    int x = 0, top = 0;
    std::uint64_t expected = kNone;
    for (int step = 0; step < 8 && expected == kNone; ++step) {
        wxScrollWinEvent down(wxEVT_SCROLLWIN_LINEDOWN, 0, wxVERTICAL);
        down.SetEventObject(editor);
        editor->GetEventHandler()->ProcessEvent(down);
        guitest::Flush();
        editor->GetViewStart(&x, &top);
        if (top > 0 && std::size_t(top) < m_view->GetLineTable().size())
            expected = m_view->GetLineTable()[std::size_t(top)];
    }
    ASSERT_NE(expected, kNone) << "top line " << top;
    // The location follows the first visible line, and the view stays where
    // the user put it.
    EXPECT_TRUE(guitest::WaitFor([&] { return m_view->GetCurrentOffset() == expected; }))
        << std::hex << m_view->GetCurrentOffset() << " " << expected;
    guitest::Flush();
    int after = 0;
    editor->GetViewStart(&x, &after);
    EXPECT_EQ(after, top);
    EXPECT_EQ(m_view->GetDecompileCount(), 1u);
}

TEST_F(CViewTest, LinksAndMarkersNavigate)
{
    NewView(Program().Build(GetTestApp().GetAnalysisEnvironment()));
    GoTo(0x1000);
    BinaryMarkupEditor* editor = m_view->GetEditor();
    // Every element value of a token markup is an index of the token list;
    // the markers of other lines carry the token of their address.
    const int chgline = editor->FindMarkup("chgline");
    std::size_t markers = 0;
    for (const BmlElement& e : editor->GetElements()) {
        if (e.markup == chgline) {
            ++markers;
            ASSERT_LT(e.data, m_view->GetTokens().size());
            EXPECT_NE(m_view->GetTokens()[e.data].token.address, zefra::kNoAddress);
        }
    }
    ASSERT_GT(markers, 0u);

    // A click on the call's target goes to the function in this view; a
    // marker goes to the code view.
    const int label = m_view->GetPrinter().GetStyle(CPrettyPrinter::S_LABEL);
    const int address = m_view->GetPrinter().GetStyle(CPrettyPrinter::S_ADDRESS);
    const BmlElement* call = Element("helper", label);
    if (!call)
        call = Element("helper", address);
    ASSERT_NE(call, nullptr) << Text();
    int x = 0, y = 0;
    editor->CalcScrolledPosition(call->x + call->width / 2, call->y + call->height / 2, &x, &y);
    m_input.Click(editor, wxPoint(x, y));
    guitest::Flush();
    const BmlElement* marker = nullptr;
    for (const BmlElement& e : editor->GetElements())
        if (e.markup == chgline)
            marker = &e;
    ASSERT_NE(marker, nullptr);
    const std::uint64_t markerAddress = m_view->GetTokens()[marker->data].token.address;
    editor->CalcScrolledPosition(marker->x + marker->width / 2, marker->y + marker->height / 2, &x, &y);
    m_input.MoveTo(editor, wxPoint(x, y));
    guitest::Flush();
    m_input.Click(editor, wxPoint(x, y));
    guitest::Flush();
    ASSERT_EQ(m_panel->requests.size(), 2u);
    // The function's entry is no code block of this analysis (it has no
    // control flow): a data view shows it.
    EXPECT_EQ(m_panel->requests[0], wxString::Format("view %d 0x1020 recorded", int(VIEW_LAST_DATA)));
    EXPECT_EQ(m_panel->requests[1],
              wxString::Format("view %d 0x%llx recorded", int(VIEW_LAST_CODE), (unsigned long long)markerAddress));
}

// The click on a function name was a click on the old text: neither its
// selection nor its hovered token may carry into the function it shows.
TEST_F(CViewTest, FollowingALinkLeavesTheNewTextUnselected)
{
    NewView(Program().Build(GetTestApp().GetAnalysisEnvironment()));
    GoTo(0x1000);
    m_panel->follow = m_view;
    BinaryMarkupEditor* editor = m_view->GetEditor();
    const int label = m_view->GetPrinter().GetStyle(CPrettyPrinter::S_LABEL);
    const BmlElement* call = Element("helper", label);
    if (!call)
        call = Element("helper", m_view->GetPrinter().GetStyle(CPrettyPrinter::S_ADDRESS));
    ASSERT_NE(call, nullptr) << Text();
    // Hovered first, as a user's pointer is before the click.
    ASSERT_TRUE(Hover(call));
    int x = 0, y = 0;
    editor->CalcScrolledPosition(call->x + call->width / 2, call->y + call->height / 2, &x, &y);
    m_input.Click(editor, wxPoint(x, y));
    ASSERT_TRUE(guitest::WaitFor([&] {
        return m_view->GetCurrentFunction() == 0x1020 && !m_view->IsDecompiling() && !m_view->IsPrinting();
    }));
    guitest::Flush();
    ASSERT_EQ(m_panel->requests.size(), 1u);
    EXPECT_NE(Text().Find("helper("), wxNOT_FOUND) << Text();
    EXPECT_FALSE(editor->HasSelection()) << editor->GetSelection().First();
    // A token still taken as hovered is one of the new text under the pointer.
    if (const std::optional<std::size_t> hovered = m_view->GetHoveredToken()) {
        const uint32_t under = editor->HitTest(editor->CalcUnscrolledPosition(wxPoint(x, y)));
        ASSERT_LT(under, editor->GetElementCount()) << *hovered;
        EXPECT_EQ(editor->GetElements()[under].data, *hovered);
    }
}

TEST_F(CViewTest, HideCastsTwiceReturnsToTheFirstRendering)
{
    GetTestApp().EnsureMainWindow();
    ConfigStore* cache = GetTestApp().GetCache();
    SettingGuard guard(cache, "GUI/DecompilerView/HideCast");
    cache->Write("GUI/DecompilerView/HideCast", false);
    NewView(Program().Build(GetTestApp().GetAnalysisEnvironment()));
    ASSERT_FALSE(m_view->GetHideCasts()->GetValue());
    GoTo(0x1004);
    const wxString first = Text();
    ASSERT_NE(first.Find("(uint32_t)"), wxNOT_FOUND) << first;

    auto toggle = [&] {
        const unsigned before = m_view->GetDecompileCount();
        m_frame->Raise();
        guitest::Flush();
        wxCheckBox* box = m_view->GetHideCasts();
        m_input.Click(box, wxPoint(box->GetSize().x / 2, box->GetSize().y / 2));
        EXPECT_TRUE(guitest::WaitFor([&] {
            return m_view->GetDecompileCount() > before && !m_view->IsDecompiling() && !m_view->GetTokens().empty();
        }));
        guitest::Flush();
    };
    toggle();
    EXPECT_TRUE(m_view->GetHideCasts()->GetValue());
    EXPECT_TRUE(cache->ReadBool("GUI/DecompilerView/HideCast", false));
    const wxString hidden = Text();
    EXPECT_EQ(hidden.Find("(uint32_t)"), wxNOT_FOUND) << hidden;
    toggle();
    EXPECT_FALSE(cache->ReadBool("GUI/DecompilerView/HideCast", true));
    EXPECT_NE(Text().Find("(uint32_t)"), wxNOT_FOUND) << Text();
    // The first run replaced the hand-made functions by the engine's (other
    // names), so the renderings compare from there on.
    toggle();
    EXPECT_EQ(Text(), hidden);
}

TEST_F(CViewTest, RenamesAVariableThroughTheHistory)
{
    GetTestApp().EnsureMainWindow();
    NewView(Program().Build(GetTestApp().GetAnalysisEnvironment()));
    GoTo(0x1004);
    const int variable = m_view->GetPrinter().GetStyle(CPrettyPrinter::S_VARIABLE);
    ASSERT_TRUE(Hover(Element("local_C", variable))) << Text();

    auto rename = [&](const wxString& answer) {
        guitest::ModalAnswerer answerer([&](wxDialog* dialog) {
            auto* entry = dynamic_cast<wxTextEntryDialog*>(dialog);
            EXPECT_NE(entry, nullptr);
            if (!entry)
                return int(wxID_CANCEL);
            EXPECT_EQ(entry->GetTitle(), "Rename variable local_C");
            entry->SetValue(answer);
            return int(wxID_OK);
        });
        ASSERT_TRUE(m_input.Focus(m_view->GetEditor()));
        m_input.Type("n");
        guitest::Flush();
        EXPECT_EQ(answerer.GetDialogCount(), 1);
    };
    rename("counter");
    ASSERT_TRUE(guitest::WaitFor([&] { return Text().Find("counter") != wxNOT_FOUND; })) << Text();
    EXPECT_EQ(Text().Find("local_C"), wxNOT_FOUND) << "every place is renamed\n" << Text();
    const auto step = m_analysis->GetUndoRedoManager().GetUndoeableOperation();
    ASSERT_NE(std::dynamic_pointer_cast<zefra::UserAliasVariableOperation>(step), nullptr);

    // Undo brings the decompiler's name back.
    EXPECT_NE(m_panel->StepHistory(ViewHost::HistoryStep::Undo), ViewHost::EditResult::Refused);
    ASSERT_TRUE(guitest::WaitFor([&] { return Text().Find("local_C") != wxNOT_FOUND; })) << Text();
    EXPECT_EQ(Text().Find("counter"), wxNOT_FOUND) << Text();
}

TEST_F(CViewTest, ExportsHtmlForAnHtmlNameInAnyCase)
{
    NewView(Program().Build(GetTestApp().GetAnalysisEnvironment()));
    GoTo(0x1000);
    const wxString folder = wxFileName::CreateTempFileName("cview");
    wxRemoveFile(folder);
    ASSERT_TRUE(wxFileName::Mkdir(folder));
    auto read = [](const wxString& path) {
        wxFFile file(path, "rb");
        wxString text;
        file.ReadAll(&text, wxConvUTF8);
        return text;
    };
    struct Case
    {
        const char* name;
        bool html;
    };
    for (const Case& c : {Case{"out.html", true}, Case{"out.HTML", true}, Case{"out.txt", false},
                          Case{"out", false}, Case{"out.html.txt", false}}) {
        const wxString path = folder + "/" + c.name;
        ASSERT_TRUE(m_view->ExportTo(path)) << c.name;
        const wxString text = read(path);
        EXPECT_EQ(text.StartsWith("<html>\n\t<head>\n\t\t<title>Quorix decompiled view</title>"), c.html) << c.name;
        EXPECT_NE(text.Find("main"), wxNOT_FOUND) << c.name;
        if (c.html)
            EXPECT_NE(text.Find("<body style='background-color: #"), wxNOT_FOUND) << text;
        else
            EXPECT_EQ(text, Text()) << c.name;
        wxRemoveFile(path);
    }
    // A file that cannot be written is told and fails.
    guitest::ModalAnswerer answerer;
    EXPECT_FALSE(m_view->ExportTo(folder + "/missing/out.txt"));
    ASSERT_EQ(answerer.GetMessages().size(), 1u);
    EXPECT_EQ(answerer.GetMessages()[0].text, "Cannot save current content in file " + folder + "/missing/out.txt");
    EXPECT_EQ(answerer.GetMessages()[0].title, "Error");
    wxFileName::Rmdir(folder);
}

} // namespace

} // namespace cview_test
