// The right-click commands that move, select, show, preview and copy, and
// the user's bookmarks and highlights, on the analysed ELF fixture: each
// command's request for every client-data class it accepts, nothing for a
// missing or wrong class, the data found from a submenu; previews that are
// not part of the program yet say so; copies put the text on the clipboard.
#include "engine/code/cfg.h"
#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/selection.h"
#include "engine/core/structaccess.h"
#include "engine/core/structure.h"
#include "engine/core/undo.h"
#include "engine/core/user.h"
#include "engine/data/components.h"
#include "gui/app/pymodule.h"
#include "gui/dialogs/transformdialog.h"
#include "gui/previews/rangepreview.h"
#include "gui/views/view.h"
#include "gui/window/disasmwin.h"
#include "gui/window/previewpanel.h"
#include "tests/gui/workspace/menutesting.h"
#include "tests/support/buildpaths.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <Python.h>
#include <gtest/gtest.h>
#include <wx/clipbrd.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <filesystem>
#include <functional>
#include <set>

namespace menucommands_test {

namespace {

namespace fs = std::filesystem;
using menutest::Handler;
using menutest::RunCommand;

// A workspace that notes the moves its commands ask for.
class RecordingPanel : public ProjectPanel
{
public:
    RecordingPanel(std::shared_ptr<zefra::Analysis> analysis, wxWindow* parent)
        : ProjectPanel(&GetTestApp(), std::move(analysis), parent, nullptr, wxDefaultSize, false)
    {
    }
    // Does not call the base class, so a request leaves the views where they are. A command that
    // moves a view by other means leaves no entry here.
    void ViewAs(std::uint64_t address, int viewId, bool record, bool fallback) override
    {
        // An example is "view 22 0x1000 recorded fallback"; the last two words appear only when
        // their flag is set. The cast matches %llx, since uint64_t is not unsigned long long on
        // every platform.
        requests.push_back(wxString::Format("view %d 0x%llx%s%s", viewId, (unsigned long long)address,
                                            record ? " recorded" : "", fallback ? " fallback" : ""));
    }
    std::vector<wxString> requests;
};

// An empty result can also mean that the clipboard could not be opened or holds no text.
wxString ClipboardText()
{
    wxString text;
    if (wxTheClipboard->Open()) {
        wxTextDataObject data;
        if (wxTheClipboard->GetData(data))
            text = data.GetText();
        // Each successful Open() needs its Close(), or the command tested next could not open the
        // clipboard.
        wxTheClipboard->Close();
    }
    return text;
}

void SetClipboardText(const wxString& text)
{
    if (wxTheClipboard->Open()) {
        // The clipboard takes ownership of the data object, so it must not be deleted here.
        wxTheClipboard->SetData(new wxTextDataObject(text));
        wxTheClipboard->Close();
    }
}

// The first access to a pointer field in the parsed structures, searched
// down through members and elements.
std::optional<zefra::StructAccess> FindAccess(const zefra::StructAccess& access,
                                              const std::function<bool(const zefra::StructAccess&)>& wanted,
                                              int depth = 0)
{
    // The access itself is tested before its children, so an outer match wins over those inside
    // it, and the search goes down one branch before trying the next.
    if (wanted(access))
        return access;
    // The top access has depth 0. One at depth 4 still hands on its children, which are tested at
    // depth 5 but not opened.
    if (depth > 4)
        return std::nullopt;
    std::size_t count = 0;
    // An access whose children cannot be counted is treated as a leaf, so the search goes on with
    // its siblings instead of ending the test.
    try {
        count = access.GetAccess().GetCount();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The cap keeps long arrays from slowing the search; a match that lies only under element 64
    // or later is not found.
    for (std::size_t i = 0; i < count && i < 64; ++i)
        if (auto found = FindAccess(access.Child(i), wanted, depth + 1))
            return found;
    return std::nullopt;
}

// Each test gets its own frame, analysis and recording panel. The main window is needed besides:
// the preview pane and the workspaces the commands open belong to it, not to this frame.
class MenuCommandsTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { GetTestApp().EnsureMainWindow(); }

    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "commands", wxDefaultPosition, wxSize(700, 500));
        m_frame->SetSizer(new wxBoxSizer(wxHORIZONTAL));
        m_frame->Show();
        m_analysis = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(
            std::make_shared<zefra::CFile>(fs::path(buildpaths::FixtureDir()) / "sample-native.elf"));
        ASSERT_NE(m_analysis, nullptr);
        // Run to its end before the panel exists, so the functions, strings and structures the
        // tests ask for come from a finished analysis.
        m_analysis->Run();
        m_panel = new RecordingPanel(m_analysis, m_frame);
        m_frame->GetSizer()->Add(m_panel, 1, wxEXPAND);
        m_frame->Layout();
        guitest::Flush();
    }

    void TearDown() override
    {
        // A command may have started another run, which has to end before the panel and its frame
        // go away.
        guitest::WaitFor([&] { return !m_analysis->IsRunning(); }, std::chrono::seconds(60));
        menutest::CloseAllTopDown();
        m_frame->Destroy();
        guitest::Flush();
    }

    // The requests of one command.
    std::vector<wxString> Requests(Handler handler, wxClientData* data, bool fromSubmenu = false)
    {
        // The list only grows, so it is emptied to leave the requests of this command alone.
        m_panel->requests.clear();
        // For a submenu, the top menu gets a string, a class the moving commands do not accept. A
        // command that looked at the wrong menu would therefore ask for nothing and fail the
        // comparison.
        RunCommand(m_panel, handler, data, fromSubmenu, fromSubmenu ? new wxStringClientData("top menu") : nullptr);
        return m_panel->requests;
    }

    // Returns a reference into the component. The component is kept in m_functions because the
    // local pointer ends with the call; the reference is good while that member is unchanged.
    const zefra::Function& SomeFunction() const
    {
        const auto functions = m_analysis->GetOrCreate<zefra::Functions>();
        EXPECT_FALSE(functions->GetElements().empty());
        m_functions = functions;
        return functions->GetElements().begin()->second;
    }

    wxFrame* m_frame = nullptr;
    std::shared_ptr<zefra::Analysis> m_analysis;
    RecordingPanel* m_panel = nullptr;
    // Mutable because SomeFunction() is const and still has to store it.
    mutable std::shared_ptr<zefra::Functions> m_functions;
};

// Each moving command with the classes it accepts, a subclass, a wrong
// class and none; a command from a submenu finds the submenu's data.
TEST_F(MenuCommandsTest, MovesAskForTheirViewsWithTheMenusData)
{
    const zefra::Function& function = SomeFunction();
    // One byte past the start where the function has more than one byte, so that the call graph
    // command has to find the function around an address and not just one that starts there.
    const std::uint64_t inside = function.GetStart() + (function.GetSize() > 1 ? 1 : 0);
    const auto structures = m_analysis->GetOrCreate<zefra::FileStructure>();
    ASSERT_FALSE(structures->GetElements().empty());
    std::optional<zefra::StructAccess> pointer, plain;
    // Goes through the top structures until both kinds of field are found; once found, an access
    // is kept and not searched for again.
    for (const auto& [start, top] : structures->GetElements()) {
        if (!pointer)
            pointer = FindAccess(top, [&](const zefra::StructAccess& a) {
                // A pointer field that leads nowhere is passed over, as the expected request needs
                // a real target address.
                return dynamic_cast<const zefra::PointerField*>(a.GetField()) &&
                       a.GetTarget(*m_analysis) != zefra::kNoAddress;
            });
        if (!plain)
            plain = FindAccess(top, [](const zefra::StructAccess& a) {
                // Accesses without a field are left out, so this one fails the pointer command for
                // being of another kind and not for having no field.
                return a.GetField() && !dynamic_cast<const zefra::PointerField*>(a.GetField());
            });
    }
    // The cases below dereference both, so the fixture has to contain a resolvable pointer and an
    // ordinary field.
    ASSERT_TRUE(pointer && plain);
    const std::uint64_t target = pointer->GetTarget(*m_analysis);
    const wxString pointerRequest = wxString::Format("view 22 0x%llx recorded fallback", (unsigned long long)target);
    const wxString functionRequest =
        wxString::Format("view 15 0x%llx recorded fallback", (unsigned long long)function.GetStart());

    using D = std::function<wxClientData*()>;
    // The data are made by functions because every case runs twice and each run needs an object of
    // its own.
    const D none = [] { return nullptr; };
    const D address = [] { return new AddressClientData(0x1000); };
    const D range = [] { return new RangeClientData(0x1000, 0x10); };
    // The range given here is not the one of the field itself. The expected 0x1000 and 0x1010 thus
    // show that the commands use the range in the menu data.
    const D note = [&] { return new NoteClientData(structures, &*plain, 0x1000, 0x10); };
    // Reads like an address on purpose: the class of the data decides, and a text is not parsed as
    // an address.
    const D text = [] { return new wxStringClientData("0x1000"); };
    struct Case
    {
        const char* what;
        Handler handler;
        D data;
        std::vector<wxString> requests;
    };
    const std::vector<wxString> nothing;
    // The number after "view" is the view id passed to ViewAs(). "Goto end" asks for the first
    // address after the range, so 0x1000 with size 0x10 gives 0x1010.
    const Case cases[] = {
        {"goto", &ProjectPanel::OnContextGoto, address, {"view 22 0x1000 recorded fallback"}},
        {"goto an element", &ProjectPanel::OnContextGoto, note, {"view 22 0x1000 recorded fallback"}},
        {"goto text", &ProjectPanel::OnContextGoto, text, nothing},
        {"goto none", &ProjectPanel::OnContextGoto, none, nothing},
        {"goto end", &ProjectPanel::OnContextGotoEnd, range, {"view 22 0x1010 recorded fallback"}},
        {"goto end of an element", &ProjectPanel::OnContextGotoEnd, note, {"view 22 0x1010 recorded fallback"}},
        {"goto end of an address", &ProjectPanel::OnContextGotoEnd, address, nothing},
        {"disassemble", &ProjectPanel::OnContextDisassembleAt, address, {"view 18 0x1000 recorded fallback"}},
        {"disassemble text", &ProjectPanel::OnContextDisassembleAt, text, nothing},
        {"decompile", &ProjectPanel::OnContextDecompileAt, range, {"view 10 0x1000 recorded fallback"}},
        {"decompile none", &ProjectPanel::OnContextDecompileAt, none, nothing},
        {"call graph inside a function", &ProjectPanel::OnContextShowCallGraph,
         [&] { return new AddressClientData(inside); }, {functionRequest}},
        {"call graph outside every function", &ProjectPanel::OnContextShowCallGraph,
         [] { return new AddressClientData(0); }, nothing},
        {"pointer", &ProjectPanel::OnContextGotoPointer,
         [&] { return new NoteClientData(structures, &*pointer, pointer->GetStart(), pointer->GetSize()); },
         {pointerRequest}},
        {"a field that is no pointer", &ProjectPanel::OnContextGotoPointer, note, nothing},
        {"pointer of a range", &ProjectPanel::OnContextGotoPointer, range, nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Comparing whole lists also catches a command that asks twice, or that asks at all when
        // it should stay still.
        EXPECT_EQ(Requests(c.handler, c.data()), c.requests);
        EXPECT_EQ(Requests(c.handler, c.data(), true), c.requests) << "from a submenu";
    }
}

// "Select" makes the range the selection; another class selects nothing.
TEST_F(MenuCommandsTest, SelectMakesTheRangeTheSelection)
{
    // Tried first, while nothing is selected: an empty selection afterwards proves that the
    // command did nothing. After the valid one, a leftover selection would blur that.
    RunCommand(m_panel, &ProjectPanel::OnContextSelect, new AddressClientData(0x40));
    EXPECT_TRUE(m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection().IsEmpty());
    RunCommand(m_panel, &ProjectPanel::OnContextSelect, new RangeClientData(0x40, 0x20));
    // The selection is read only after any run the command started has ended.
    guitest::WaitFor([&] { return !m_analysis->IsRunning(); });
    const zefra::SelectedRange selection = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    EXPECT_EQ(selection.GetStart(), 0x40u);
    EXPECT_EQ(selection.GetSize(), 0x20u);
}

// "Display in structure view" switches to the structure view and scrolls
// only to an address it does not show already.
TEST_F(MenuCommandsTest, DisplayInStructureViewScrollsOnlyWhenNeeded)
{
    m_panel->CreateViews({VIEW_STRUCTURE});
    auto* view = dynamic_cast<FileView*>(m_panel->GetView(VIEW_STRUCTURE));
    ASSERT_NE(view, nullptr);
    RunCommand(m_panel, &ProjectPanel::OnContextDisplayInStructureView, new AddressClientData(0));
    EXPECT_EQ(m_panel->GetCurrentViewId(), VIEW_STRUCTURE);
    const auto [begin, end] = view->GetDisplayedRange();
    // At least two bytes must be in view, so that the last one, used next, is not the one the view
    // starts at.
    ASSERT_LT(begin + 1, end);
    const std::uint64_t shown = view->GetCurrentOffset();
    // The end is exclusive, so this is the last address still shown and the closest one to a
    // needless scroll.
    RunCommand(m_panel, &ProjectPanel::OnContextDisplayInStructureView, new AddressClientData(end - 1));
    EXPECT_EQ(view->GetCurrentOffset(), shown) << "an address in view does not scroll it";
    const std::uint64_t far = m_analysis->GetFile()->GetSize() - 1;
    // The panel's ViewAs() only takes notes, so the view can reach this address only if the
    // command scrolls it directly.
    RunCommand(m_panel, &ProjectPanel::OnContextDisplayInStructureView, new AddressClientData(far));
    const auto [begin2, end2] = view->GetDisplayedRange();
    EXPECT_TRUE(far >= begin2 && far < end2) << std::hex << begin2 << "-" << end2;
}

// The preview commands show their preview in the pane and say nothing;
// the transform commands open their dialog, or say there is nothing to do.
TEST_F(MenuCommandsTest, PreviewCommandsShowThePaneAndTransformsOpenTheirDialog)
{
    const zefra::Function& function = SomeFunction();
    // Set by the call to SomeFunction() just before, so the two statements cannot change places.
    const auto functions = m_functions;
    struct Case
    {
        const char* what;
        Handler handler;
        std::function<wxClientData*()> data;
        // Null means that the status line must stay silent, which holds both for commands that
        // show something and for those given a class they ignore.
        const char* said;
    };
    // "Nothing to do" depends on the fresh panel having applied no transform yet, so that row has
    // to run before any transform is made.
    const Case cases[] = {
        {"statistics", &ProjectPanel::OnContextStatistics, [] { return new RangeClientData(0, 0x40); }, nullptr},
        {"data", &ProjectPanel::OnContextPreviewData, [] { return new AddressClientData(0x10); }, nullptr},
        {"element", &ProjectPanel::OnContextPreviewNote,
         [&] { return new NoteClientData(functions, &function, function.GetStart(), function.GetSize()); },
         nullptr},
        {"structure", &ProjectPanel::OnContextPreviewStructure,
         [] { return new NoteClientData(nullptr, nullptr, 0, 4); }, nullptr},
        {"last transform before any", &ProjectPanel::OnContextApplyLastTransform,
         [] { return new RangeClientData(0, 4); }, "Nothing to do"},
        {"statistics of an address", &ProjectPanel::OnContextStatistics, [] { return new AddressClientData(0); },
         nullptr},
        {"element of a range", &ProjectPanel::OnContextPreviewNote, [] { return new RangeClientData(0, 4); },
         nullptr},
        {"transform of text", &ProjectPanel::OnContextTransform, [] { return new wxStringClientData("x"); },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StatusLog log;
        RunCommand(m_panel, c.handler, c.data());
        // The text streamed after the second check is evaluated only when the check fails, so
        // front() is not called on an empty list.
        if (c.said)
            EXPECT_EQ(log.messages, std::vector<wxString>{c.said});
        else
            EXPECT_TRUE(log.messages.empty()) << log.messages.front();
    }

    // The transform of a range opens the dialog on its bytes.
    if (!Py_IsInitialized())
        SetScriptEnvironment(GetTestApp().GetAnalysisEnvironment());
    RunCommand(m_panel, &ProjectPanel::OnContextTransform, new RangeClientData(0, 4));
    // The dialog is not modal: the command has returned while it is still open, and the panel
    // hands it out until it is closed.
    TransformDialog* dialog = m_panel->GetTransformDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->IsShown());
    // One output byte for each of the four in the range, before any transform is chosen.
    EXPECT_EQ(dialog->GetOutput()->GetSize(), 4u);
    guitest::UserInput input;
    guitest::ClickMiddle(input, dialog->FindWindow(wxID_CANCEL));
    // The panel has to forget the dialog once it closes; `dialog` must not be used after this
    // point.
    EXPECT_TRUE(guitest::WaitFor([&] { return m_panel->GetTransformDialog() == nullptr; }));

    PreviewPanel* pane = GetTestApp().GetWindow()->GetPreviewPanel();
    ASSERT_NE(pane, nullptr);
    StatusLog log;
    // Run once more because the cases above may have left another preview in front.
    RunCommand(m_panel, &ProjectPanel::OnContextStatistics, new RangeClientData(0, 0x40));
    EXPECT_TRUE(log.messages.empty());
    EXPECT_EQ(pane->GetCurrentPreview(), pane->GetPreview<RangePreview>());
    EXPECT_EQ(pane->GetTitle()->GetLabel(), "Histogram");
    // The subtitle names the last address and not the end: 0x40 bytes from 0 run to 0x3f.
    EXPECT_EQ(pane->GetSubtitle()->GetLabel(), wxString::Format(" [%s -- %s]", m_analysis->ppa(0, false, false),
                                                                m_analysis->ppa(0x3f, false, false)));
}

// Copies: a string's text, several strings, several function names (each
// followed by a line break); another class leaves the clipboard alone.
TEST_F(MenuCommandsTest, CopiesPutTheTextsOnTheClipboard)
{
    // Holds a two-byte and a three-byte UTF-8 character, so a copy that keeps only ASCII or
    // Latin-1 text would be noticed.
    const wxString text = wxString::FromUTF8("caf\xc3\xa9 \xe2\x82\xac");
    {
        StatusLog log;
        RunCommand(m_panel, &ProjectPanel::OnContextStringToClipboard, new wxStringClientData(text));
        EXPECT_EQ(ClipboardText(), text);
        EXPECT_EQ(log.messages, std::vector<wxString>{"String copied"});
    }

    const auto functions = m_analysis->GetOrCreate<zefra::Functions>();
    ASSERT_GE(functions->GetElements().size(), 2u);
    std::vector<std::shared_ptr<const zefra::Function>> two;
    for (const auto& [start, function] : functions->GetElements()) {
        // Each pointer refers to one function but shares ownership of the whole component, so the
        // functions stay alive as long as the menu data does, without being copied.
        two.emplace_back(functions, &function);
        if (two.size() == 2)
            break;
    }
    {
        StatusLog log;
        // Both menus get the same two functions, each in its own data object, unlike the submenu
        // runs of Requests(), where the top menu holds a foreign class.
        RunCommand(m_panel, &ProjectPanel::OnContextCopyMultiFunctionsNamesToClipboard, new MultiFunctionsClientData(two),
            true, new MultiFunctionsClientData(two));
        EXPECT_EQ(ClipboardText(), wxString(two[0]->GetName()) + "\n" + wxString(two[1]->GetName()) + "\n");
        EXPECT_EQ(log.messages, std::vector<wxString>{"Function names copied"});
    }

    const auto strings = m_analysis->GetOrCreate<zefra::Strings>();
    ASSERT_GE(strings->GetStrings().size(), 2u);
    const std::vector<std::shared_ptr<const zefra::String>> pair = {strings->GetStrings()[0],
                                                                     strings->GetStrings()[1]};
    RunCommand(m_panel, &ProjectPanel::OnContextCopyMultiStrings, new MultiStringsClientData(pair));
    // Strings are separated by a line break with none after the last, unlike the function names
    // above. Their bytes are decoded with the panel's charset, so the expected text uses it as
    // well.
    EXPECT_EQ(ClipboardText(), wxString(pair[0]->GetText(AsciiCharset(m_panel->GetCharset()))) + "\n" +
                                   wxString(pair[1]->GetText(AsciiCharset(m_panel->GetCharset()))));

    // A known text shows whether a refused command wrote to the clipboard. The commands below get
    // lists of each other's class, a range or nothing, and the log has to stay empty as well.
    SetClipboardText("untouched");
    StatusLog log;
    RunCommand(m_panel, &ProjectPanel::OnContextStringToClipboard, new RangeClientData(0, 4));
    RunCommand(m_panel, &ProjectPanel::OnContextCopyMultiFunctionsNamesToClipboard, new MultiStringsClientData(pair));
    RunCommand(m_panel, &ProjectPanel::OnContextCopyMultiStrings, new MultiFunctionsClientData(two));
    RunCommand(m_panel, &ProjectPanel::OnContextCopyMultiStrings, nullptr);
    EXPECT_EQ(ClipboardText(), "untouched");
    EXPECT_TRUE(log.messages.empty());
}

// "Open in new tab as utf8" opens the string menu's text as a file of its
// UTF-8 bytes named "selected string"; a string element is named after its
// address.
TEST_F(MenuCommandsTest, StringsOpenAsUtf8Files)
{
    const wxString text = wxString::FromUTF8("h\xc3\xa9llo");
    // The workspaces live in the shared main window, which may hold others already; only ids not
    // in this set were opened here.
    std::set<std::uint16_t> before;
    for (const auto& [id, panel] : GetTestApp().GetWindow()->GetProjects())
        before.insert(id);
    const auto strings = m_analysis->GetOrCreate<zefra::Strings>();
    ASSERT_FALSE(strings->GetStrings().empty());
    const auto string = strings->GetStrings()[0];
    RunCommand(m_panel, &ProjectPanel::OnContextOpenStringNewTab, new wxStringClientData(text));
    RunCommand(m_panel, &ProjectPanel::OnContextOpenStringNewTab,
        new NoteClientData(strings, string.get(), string->GetStart(), string->GetSize()));
    RunCommand(m_panel, &ProjectPanel::OnContextOpenStringNewTab, new RangeClientData(0, 4));
    std::vector<ProjectPanel*> opened;
    for (const auto& [id, panel] : GetTestApp().GetWindow()->GetProjects())
        if (!before.count(id))
            opened.push_back(panel);
    // Three commands ran, but the one given a range must open nothing.
    ASSERT_EQ(opened.size(), 2u);
    // Keyed by label, so the checks do not depend on the order in which the window lists the two
    // workspaces.
    std::map<wxString, std::string> files;
    for (ProjectPanel* panel : opened) {
        const auto file = panel->GetAnalysis()->GetFile();
        files[panel->GetLabel()] = file->ReadCopy(0, file->GetSize());
        EXPECT_EQ(panel->GetParentProject(), nullptr);
    }
    // Six bytes for five characters, as the accented letter takes two in UTF-8. A missing label
    // would give an empty string here and fail as well.
    EXPECT_EQ(files["selected string"], "h\xc3\xa9llo");
    const wxString name = "string at " + wxString(m_analysis->ppa(string->GetStart(), false, false));
    // Checked before the lookup below, because operator[] would quietly add an empty entry for a
    // wrong name.
    ASSERT_TRUE(files.count(name)) << name;
    EXPECT_EQ(files[name], wxString(string->GetText()).utf8_string());
}

// A bookmark toggled at the address it holds is removed; at another address
// it moves there.
TEST_F(MenuCommandsTest, BookmarksToggleAndMove)
{
    // Asks the analysis for the component on each call, so every check sees the state after the
    // latest toggle.
    const auto bookmark = [&](unsigned n) { return m_analysis->GetOrCreate<zefra::UserBookmarks>()->GetBookmark(n); };
    StatusLog log;
    m_panel->ToggleBookmark(0x40, 3);
    EXPECT_EQ(bookmark(3), 0x40u);
    // The same number at another address: the bookmark moves in one step, with no removal and no
    // extra message in between.
    m_panel->ToggleBookmark(0x80, 3);
    EXPECT_EQ(bookmark(3), 0x80u);
    m_panel->ToggleBookmark(0x80, 3);
    // A bookmark that is not set reads as kNoAddress, not as 0, which is a valid place for one.
    EXPECT_EQ(bookmark(3), zefra::kNoAddress);
    ASSERT_EQ(log.messages.size(), 3u);
    EXPECT_TRUE(log.messages[0].StartsWith("Bookmark #3 set to ")) << log.messages[0];
    EXPECT_TRUE(log.messages[1].StartsWith("Bookmark #3 set to ")) << log.messages[1];
    // Both texts start alike, so the difference must lie in the place they name.
    EXPECT_NE(log.messages[0], log.messages[1]);
    EXPECT_EQ(log.messages[2], "Bookmark #3 removed");
}

// "Delete user annotation" removes the highlight as one undoable edit;
// "Edit user annotation" asks with the highlight dialog; other elements do
// nothing.
TEST_F(MenuCommandsTest, UserHighlightsAreEditedAndDeleted)
{
    // The highlight is made through the panel's edit path, so it becomes an operation in the undo
    // list like one made by the user. It covers 0x20 to 0x2f.
    ASSERT_EQ(m_panel->ApplyEdit(std::make_shared<zefra::UserHighlightOperation>(0x20, 0x10, zefra::NoteCategory::DATA,
                                                                                 L"mine", L"comment"),
                                 "refused"),
              ViewHost::EditResult::Done);
    guitest::WaitFor([&] { return !m_analysis->IsRunning(); }, std::chrono::seconds(60));
    // Held on to because `highlight` points into this component and the menu data below refers to
    // both.
    auto highlights = m_analysis->GetOrCreate<zefra::UserHighlights>();
    const zefra::UserHighlight* highlight = highlights->FindContaining(0x20);
    ASSERT_NE(highlight, nullptr);

    {
        guitest::ModalAnswerer cancel(wxID_CANCEL);
        RunCommand(m_panel, &ProjectPanel::OnContextEditUserHighlight, new NoteClientData(highlights, highlight, 0x20, 0x10));
        EXPECT_EQ(cancel.GetDialogCount(), 1);
        RunCommand(m_panel, &ProjectPanel::OnContextEditUserHighlight, new RangeClientData(0x20, 0x10));
        // Still the one dialog from before: a plain range is no annotation and must not bring up a
        // second.
        EXPECT_EQ(cancel.GetDialogCount(), 1);
    }
    // Counted after the highlight was made, so the comparison further down sees only what the two
    // delete commands add.
    const std::size_t steps = m_analysis->GetUndoRedoManager().GetOperations().size();
    // The range covers the very bytes of the highlight but has the wrong class. One added step
    // after both commands shows that only the second was an edit.
    RunCommand(m_panel, &ProjectPanel::OnContextDeleteUserHighlight, new RangeClientData(0x20, 0x10));
    RunCommand(m_panel, &ProjectPanel::OnContextDeleteUserHighlight, new NoteClientData(highlights, highlight, 0x20, 0x10));
    guitest::WaitFor([&] { return !m_analysis->IsRunning(); }, std::chrono::seconds(60));
    // Fetched again, as the pointer held above may belong to the state before the run that
    // followed the deletion.
    EXPECT_EQ(m_analysis->GetOrCreate<zefra::UserHighlights>()->FindContaining(0x20), nullptr);
    EXPECT_EQ(m_analysis->GetUndoRedoManager().GetOperations().size(), steps + 1);
    m_panel->StepHistory(ViewHost::HistoryStep::Undo);
    guitest::WaitFor([&] { return !m_analysis->IsRunning(); }, std::chrono::seconds(60));
    const zefra::UserHighlight* back = m_analysis->GetOrCreate<zefra::UserHighlights>()->FindContaining(0x20);
    ASSERT_NE(back, nullptr);
    // The name shows that undo brought back the same highlight and not just some highlight at this
    // address.
    EXPECT_EQ(back->GetName(), L"mine");
}

} // namespace

} // namespace menucommands_test
