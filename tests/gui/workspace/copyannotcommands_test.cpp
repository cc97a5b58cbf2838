// The copy and annotation commands of the right-click menus, chosen from a
// menu that carries their client data as the workspace's menus do: the
// address in its three notations and the value there in four widths (and
// nothing where the notation or the bytes are missing), elements and ranges
// in the copy formats with the selection's mask, labels, comments,
// highlights, types and forced function starts at the menu's address, each
// undone by one Undo, refusals of the engine reported, and menus whose data
// is of another class doing nothing.
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/undo.h"
#include "engine/core/user.h"
#include "engine/data/components.h"
#include "gui/app/events.h"
#include "gui/dialogs/commentdialog.h"
#include "gui/workspace/clientdata.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/buildpaths.h"
#include "tests/support/clipboard.h"
#include "tests/support/dialoginput.h"
#include "tests/support/findchild.h"
#include "tests/support/guitest.h"
#include "tests/support/runwatcher.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/stc/stc.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace copyannotcommands_test {

namespace {

namespace fs = std::filesystem;
using guitest::UserInput;
using testsupport::AnalysisBuilder;
using testsupport::ClearClipboard;
using testsupport::Clipboard;
using testsupport::ReadClipboard;
using Handler = void (ProjectPanel::*)(wxCommandEvent&);

// Chooses a command from a menu that carries `data` (owned by the menu), the
// way a chosen item reaches its handler: the menu sends the command to the
// handler bound on it, with itself as the event's object.
void Choose(ProjectPanel* panel, Handler handler, wxClientData* data)
{
    wxMenu menu;
    if (data)
        menu.SetClientObject(data);
    const int id = menu.Append(wxID_ANY, "command")->GetId();
    menu.Bind(wxEVT_MENU, handler, panel, id);
    menu.SendEvent(id);
}

// A workspace that records the ranges it is asked to copy, and copies them
// when asked to.
class RecordingPanel : public ProjectPanel
{
public:
    RecordingPanel(std::shared_ptr<zefra::Analysis> analysis, wxWindow* parent)
        : ProjectPanel(&GetTestApp(), std::move(analysis), parent, nullptr, wxDefaultSize, false)
    {
    }
    void Copy(std::uint64_t start, std::uint64_t size, int format, const std::vector<std::uint8_t>* mask) override
    {
        wxString text = wxString::Format("0x%llx %llu format %d", (unsigned long long)start,
                                         (unsigned long long)size, format);
        if (mask) {
            text += " mask";
            for (std::uint8_t m : *mask)
                text += wxString::Format(" %u", unsigned(m));
        }
        copies.push_back(text);
        if (forward)
            ProjectPanel::Copy(start, size, format, mask);
    }
    using ProjectPanel::Copy;

    std::vector<wxString> copies;
    bool forward = false;
};

// ---------------------------------------------------------------------------
// Copies, on a small mapped file

// 0xC0 file bytes. ".text": addresses 0x1000-0x10FF at virtual address
// 0x401000 (image base 0x400000), of which only 0x1000-0x107F have file
// bytes (offsets 0-0x7F); "overlay": addresses 0x2000-0x203F, file offsets
// 0x80-0xBF, without a virtual address. The bytes at 0x1000: FF, 00,
// 34 12, 78 56 34 12, then 88 77 66 55 44 33 22 11.
class CopyCommandsTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { GetTestApp().EnsureMainWindow(); }

    void SetUp() override
    {
        std::vector<std::uint8_t> bytes = testsupport::SteppedBytes(0xC0, 3);
        const std::uint8_t head[] = {0xFF, 0x00, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12,
                                     0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
        std::copy(std::begin(head), std::end(head), bytes.begin());
        using zefra::Region;
        m_analysis = AnalysisBuilder(bytes, L"copies.bin")
                         .Mapping(0x400000, {Region(0x1000, 0x100, 0, 0x80, 0x401000, true, L".text"),
                                             Region(0x2000, 0x40, 0x80, 0x40, 0, false, L"overlay")})
                         .Build();
        m_frame = new wxFrame(nullptr, wxID_ANY, "copies", wxDefaultPosition, wxSize(600, 400));
        m_frame->SetSizer(new wxBoxSizer(wxHORIZONTAL));
        m_panel = new RecordingPanel(m_analysis, m_frame);
        m_frame->GetSizer()->Add(m_panel, 1, wxEXPAND);
        m_frame->Show();
        guitest::Flush();
    }
    void TearDown() override
    {
        m_frame->Destroy();
        guitest::Flush();
    }

    std::shared_ptr<zefra::Analysis> m_analysis;
    wxFrame* m_frame = nullptr;
    RecordingPanel* m_panel = nullptr;
};

// Each notation of an address where it has one, as "0x" and lower-case
// digits; where it has none, nothing is copied or said.
TEST_F(CopyCommandsTest, AddressesAreCopiedInTheirThreeNotations)
{
    struct Case
    {
        const char* what;
        zefra::Address address;
        const char* va;  // null: nothing copied
        const char* rva;
        const char* offset;
    };
    const Case cases[] = {
        {"bytes in the file at a virtual address", 0x100A, "0x40100a", "0x100a", "0xa"},
        {"memory without file bytes", 0x1090, "0x401090", "0x1090", nullptr},
        {"file bytes without a virtual address", 0x2010, nullptr, nullptr, "0x90"},
        {"outside every region", 0x5000, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::pair<Handler, const char*> commands[] = {
            {&ProjectPanel::OnContextCopyAddressVa, c.va},
            {&ProjectPanel::OnContextCopyAddressRva, c.rva},
            {&ProjectPanel::OnContextCopyAddressOff, c.offset},
        };
        for (const auto& [handler, expected] : commands) {
            ClearClipboard();
            StatusLog log;
            Choose(m_panel, handler, new AddressClientData(c.address));
            const Clipboard copied = ReadClipboard();
            EXPECT_EQ(copied.text, expected ? expected : "(before)");
            EXPECT_TRUE(copied.bytes.empty());
            EXPECT_EQ(log.messages, expected ? std::vector<wxString>{"Address copied"} : std::vector<wxString>{});
        }
    }
}

// The value of 1, 2, 4 or 8 bytes: its digits and its bytes, least
// significant first. Without file bytes, or past the file's end, nothing.
TEST_F(CopyCommandsTest, ValuesAreCopiedAsTextAndBytes)
{
    struct Case
    {
        Handler handler;
        zefra::Address address;
        const char* text; // null: nothing copied
        std::vector<std::uint8_t> bytes;
        const char* status;
    };
    const Case cases[] = {
        {&ProjectPanel::OnContextCopyContentByte, 0x1000, "0xff", {0xFF}, "Byte copied"},
        {&ProjectPanel::OnContextCopyContentByte, 0x1001, "0x0", {0x00}, "Byte copied"},
        {&ProjectPanel::OnContextCopyContentWord, 0x1002, "0x1234", {0x34, 0x12}, "Word copied"},
        {&ProjectPanel::OnContextCopyContentDword, 0x1004, "0x12345678", {0x78, 0x56, 0x34, 0x12}, "Dword copied"},
        {&ProjectPanel::OnContextCopyContentQword, 0x1008, "0x1122334455667788",
         {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, "Qword copied"},
        // The word at 0x1001 takes the 00 and the 34 after it.
        {&ProjectPanel::OnContextCopyContentWord, 0x1001, "0x3400", {0x00, 0x34}, "Word copied"},
        // No file bytes behind the address.
        {&ProjectPanel::OnContextCopyContentByte, 0x1090, nullptr, {}, nullptr},
        {&ProjectPanel::OnContextCopyContentDword, 0x5000, nullptr, {}, nullptr},
        // The last four bytes of the file: a qword would read past its end.
        {&ProjectPanel::OnContextCopyContentQword, 0x203C, nullptr, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(wxString::Format("%#llx %s", (unsigned long long)c.address, c.status ? c.status : "nothing"));
        ClearClipboard();
        StatusLog log;
        Choose(m_panel, c.handler, new AddressClientData(c.address));
        const Clipboard copied = ReadClipboard();
        EXPECT_EQ(copied.text, c.text ? c.text : "(before)");
        EXPECT_EQ(copied.bytes, c.bytes);
        EXPECT_EQ(log.messages, c.status ? std::vector<wxString>{c.status} : std::vector<wxString>{});
    }
}

// The copy formats: the selection's element copies the selection with its
// half-byte mask in the three bytes formats and without it in the others;
// another element or a range copies its range whole.
TEST_F(CopyCommandsTest, CopyFormatsTakeTheRangeAndTheSelectionsMask)
{
    zefra::SelectedRange selection(0x1002, 0x1006);
    selection.SetMask(0x1002, 0x1003, zefra::MASK_LOW);
    selection.SetMask(0x1005, 0x1006, zefra::MASK_HIGH);
    m_analysis->Select(selection);
    const auto sel = m_analysis->GetOrCreate<zefra::Selected>();
    const zefra::Note* selected = sel->begin().Get();
    ASSERT_NE(selected, nullptr);
    auto strings = std::make_shared<zefra::Strings>();
    const zefra::String text(0x1010, 4, zefra::String::SCAN, zefra::String::ASCII, L"abcd");

    // The selection changes after the menu was built: the menu's one counts.
    auto selectionData = [&] { return new NoteClientData(sel, selected, 0x1002, 4); };
    struct Case
    {
        Handler handler;
        std::function<wxClientData*()> data;
        const char* copy;
    };
    const Case cases[] = {
        {&ProjectPanel::OnContextCopyAsBinary, selectionData, "0x1002 4 format 0 mask 1 3 3 2"},
        {&ProjectPanel::OnContextCopyAsHexString, selectionData, "0x1002 4 format 1 mask 1 3 3 2"},
        {&ProjectPanel::OnContextCopyAsAscii, selectionData, "0x1002 4 format 2 mask 1 3 3 2"},
        {&ProjectPanel::OnContextCopyAsCString, selectionData, "0x1002 4 format 3"},
        {&ProjectPanel::OnContextCopyAsDisassembly, selectionData, "0x1002 4 format 4"},
        {&ProjectPanel::OnContextCopyAsHexDisassembly, selectionData, "0x1002 4 format 5"},
        {&ProjectPanel::OnContextCopyAsHexString, [&] { return new NoteClientData(strings, &text, 0x1010, 4); },
         "0x1010 4 format 1"},
        {&ProjectPanel::OnContextCopyAsCString, [] { return new RangeClientData(0x1008, 3); }, "0x1008 3 format 3"},
        {&ProjectPanel::OnContextCopyAsBinary, [] { return new RangeClientData(0x1008, 3); }, "0x1008 3 format 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.copy);
        wxClientData* data = c.data();
        m_analysis->Select(zefra::SelectedRange(0x1000, 0x1001));
        m_panel->copies.clear();
        Choose(m_panel, c.handler, data);
        m_analysis->Select(selection);
        EXPECT_EQ(m_panel->copies, std::vector<wxString>{c.copy});
    }

    // Through to the clipboard: the masked selection as digits.
    m_panel->forward = true;
    ClearClipboard();
    Choose(m_panel, &ProjectPanel::OnContextCopyAsHexString, selectionData());
    EXPECT_EQ(ReadClipboard().text, "?412785?");
}

// "Copy <kind>" copies the element in the form of its kind.
TEST_F(CopyCommandsTest, CopyObjectCopiesTheElementByItsKind)
{
    auto strings = std::make_shared<zefra::Strings>();
    const zefra::String text(0x1004, 2, zefra::String::SCAN, zefra::String::ASCII, L"xV");
    ClearClipboard();
    StatusLog log;
    Choose(m_panel, &ProjectPanel::OnContextCopyObject, new NoteClientData(strings, &text, 0x1004, 2));
    const Clipboard copied = ReadClipboard();
    EXPECT_EQ(copied.text, "xV");
    EXPECT_EQ(copied.bytes, (std::vector<std::uint8_t>{0x78, 0x56}));
    ASSERT_FALSE(log.messages.empty());
    EXPECT_EQ(log.messages.back(), "string copied");
}

// ---------------------------------------------------------------------------
// Annotations, on a real executable whose analysis runs again after each
// edit

class AnnotationCommandsTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { GetTestApp().EnsureMainWindow(); }

    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "annotation commands", wxDefaultPosition, wxSize(700, 500));
        m_frame->SetSizer(new wxBoxSizer(wxHORIZONTAL));
        m_frame->Show();
        m_analysis = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(
            std::make_shared<zefra::CFile>(fs::path(buildpaths::FixtureDir()) / "sample-native.elf"));
        ASSERT_NE(m_analysis, nullptr);
        m_analysis->Run();
        m_panel = new ProjectPanel(&GetTestApp(), m_analysis, m_frame, nullptr, wxDefaultSize, false);
        m_frame->GetSizer()->Add(m_panel, 1, wxEXPAND);
        m_frame->Layout();
        guitest::Flush();
        m_runs = std::make_unique<RunWatcher>(m_panel->GetAnalysisId());
        m_code = m_analysis->GetMapping()->Va2Ea(EntryVa());
        ASSERT_NE(m_code, zefra::kNoAddress);
        ASSERT_NE(m_analysis->GetMapping()->Ea2Off(m_code), zefra::kNoAddress);
    }

    void TearDown() override
    {
        WaitForRuns();
        m_runs.reset();
        m_frame->Destroy();
        guitest::Flush();
    }

    // The ELF header's entry point, which lies in the file's code.
    zefra::Address EntryVa() const
    {
        const std::uint8_t* header = m_analysis->GetFile()->Read(0x18, 8);
        zefra::Address va = 0;
        for (int i = 7; i >= 0; --i)
            va = va << 8 | header[i];
        return va;
    }

    void WaitForRuns()
    {
        for (int round = 0; round < 2; ++round) {
            guitest::WaitFor([&] { return !m_analysis->IsRunning(); }, std::chrono::seconds(60));
            guitest::Flush();
        }
    }

    // The steps applied (undone ones wait for a redo until the next edit).
    std::size_t HistorySize() const { return m_analysis->GetUndoRedoManager().GetAppliedCount(); }

    wxFrame* m_frame = nullptr;
    std::shared_ptr<zefra::Analysis> m_analysis;
    ProjectPanel* m_panel = nullptr;
    std::unique_ptr<RunWatcher> m_runs;
    zefra::Address m_code = 0;
};

// Each command, chosen from its menu, edits the user's annotations at the
// menu's place through one entry of the history, runs the analysis again,
// and one Undo takes the change back.
TEST_F(AnnotationCommandsTest, EachCommandIsOneEditThatOneUndoReverts)
{
    UserInput input;
    const zefra::Address a = m_code + 4;
    auto label = [&] {
        const zefra::UserLabel* found = m_analysis->GetOrCreate<zefra::UserLabels>()->FindContaining(a);
        return found ? wxString(found->GetName()) + wxString::Format(" %#llx", (unsigned long long)found->GetStart())
                     : wxString("none");
    };
    auto comment = [&] {
        const zefra::UserComment* found = m_analysis->GetOrCreate<zefra::UserComments>()->FindContaining(a);
        return found ? wxString(found->GetText()) + wxString::Format(" %#llx", (unsigned long long)found->GetStart())
                     : wxString("none");
    };
    auto highlight = [&] {
        const zefra::UserHighlight* found = m_analysis->GetOrCreate<zefra::UserHighlights>()->FindContaining(a);
        return found ? wxString(found->GetName()) + wxString::Format(" %#llx+%llu", (unsigned long long)found->GetStart(),
                                                                     (unsigned long long)found->GetSize())
                     : wxString("none");
    };
    auto forced = [&] {
        const zefra::DebugFunction* found = m_analysis->GetOrCreate<zefra::UserFunctions>()->FindContaining(a);
        return found ? wxString::Format("forced %#llx+%llu", (unsigned long long)found->GetStart(),
                                        (unsigned long long)found->GetSize())
                     : wxString("none");
    };
    auto typeText = [&](const char* text) {
        return [&input, text](wxDialog* dialog) {
            wxWindow* entry = dynamic_cast<CommentDialog*>(dialog)
                                  ? static_cast<wxWindow*>(dynamic_cast<CommentDialog*>(dialog)->GetEditor())
                              : dynamic_cast<UserHighlightDialog*>(dialog)
                                  ? static_cast<wxWindow*>(dynamic_cast<UserHighlightDialog*>(dialog)->GetTitleField())
                                  : static_cast<wxWindow*>(guitest::FindChild<wxTextCtrl>(dialog));
            guitest::Retype(input, entry, text);
            guitest::ClickOk(input, dialog);
        };
    };
    struct Case
    {
        const char* what;
        Handler handler;
        std::function<wxClientData*()> data;
        std::function<void(wxDialog*)> dialog; // null: no dialog
        std::function<wxString()> state;
        wxString after;
    };
    const Case cases[] = {
        {"label", &ProjectPanel::OnContextSetLabel, [&] { return new AddressClientData(a); }, typeText("menu_label"),
         label, wxString::Format("menu_label %#llx", (unsigned long long)a)},
        {"comment", &ProjectPanel::OnContextSetComment, [&] { return new AddressClientData(a); },
         typeText("from the menu"), comment, wxString::Format("from the menu %#llx", (unsigned long long)a)},
        {"highlight of an address", &ProjectPanel::OnContextSetHighlight, [&] { return new AddressClientData(a); },
         typeText("one byte"), highlight, wxString::Format("one byte %#llx+1", (unsigned long long)a)},
        {"highlight of a range", &ProjectPanel::OnContextSetHighlight, [&] { return new RangeClientData(a - 2, 9); },
         typeText("nine bytes"), highlight, wxString::Format("nine bytes %#llx+9", (unsigned long long)(a - 2))},
        {"forced function start", &ProjectPanel::OnContextForceFunctionStart,
         [&] { return new AddressClientData(a); }, nullptr, forced,
         wxString::Format("forced %#llx+1", (unsigned long long)a)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const wxString before = c.state();
        ASSERT_EQ(before, "none");
        const std::size_t history = HistorySize();
        const int runs = m_runs->finished;
        {
            // Message boxes are answered and recorded: none is expected.
            guitest::WhenModal act(c.dialog ? c.dialog : [](wxDialog*) {});
            Choose(m_panel, c.handler, c.data());
            EXPECT_EQ(act.GetTitles().size(), c.dialog ? 1u : 0u);
            EXPECT_TRUE(act.GetMessages().empty());
        }
        EXPECT_EQ(c.state(), c.after);
        EXPECT_EQ(HistorySize(), history + 1);
        EXPECT_TRUE(guitest::WaitFor([&] { return m_runs->finished > runs; })) << "the analysis runs again";
        WaitForRuns();
        EXPECT_EQ(m_panel->StepHistory(ViewHost::HistoryStep::Undo), ViewHost::EditResult::Done);
        WaitForRuns();
        EXPECT_EQ(c.state(), before);
    }
}

// Forcing and then unforcing the start at one address: the second command
// removes what the first made; Undo brings back each state in turn. A start
// the engine refuses (no address) is reported, and nothing enters the
// history.
TEST_F(AnnotationCommandsTest, ForcedFunctionStartsToggleAndRefusalsAreReported)
{
    const zefra::Address a = m_code + 8;
    auto forced = [&] { return m_analysis->GetOrCreate<zefra::UserFunctions>()->FindContaining(a) != nullptr; };
    ASSERT_FALSE(forced());
    Choose(m_panel, &ProjectPanel::OnContextForceFunctionStart, new AddressClientData(a));
    WaitForRuns();
    const auto functions = m_analysis->GetOrCreate<zefra::UserFunctions>();
    const zefra::DebugFunction* start = functions->FindContaining(a);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->GetStart(), a);
    EXPECT_EQ(start->GetSize(), 1u);
    EXPECT_EQ(start->GetName(), L"");
    Choose(m_panel, &ProjectPanel::OnContextForceFunctionStart, new AddressClientData(a));
    WaitForRuns();
    EXPECT_FALSE(forced());
    const auto operations = m_analysis->GetUndoRedoManager().GetOperations();
    ASSERT_EQ(operations.size(), 2u);
    EXPECT_EQ(operations[0]->GetDescription(), L"Force function start");
    EXPECT_EQ(operations[1]->GetDescription(), L"Unforce function start");

    for (const bool expected : {true, false}) {
        m_panel->StepHistory(ViewHost::HistoryStep::Undo);
        WaitForRuns();
        EXPECT_EQ(forced(), expected);
    }

    guitest::ModalAnswerer answerer(wxID_OK);
    Choose(m_panel, &ProjectPanel::OnContextForceFunctionStart, new AddressClientData(zefra::kNoAddress));
    ASSERT_EQ(answerer.GetMessages().size(), 1u);
    EXPECT_TRUE(answerer.GetMessages()[0].text.StartsWith("Could not force the function start at"))
        << answerer.GetMessages()[0].text;
    EXPECT_EQ(HistorySize(), 0u);
}

// Types: the menu's address is checked for file bytes before the types
// dialog opens; "Edit/delete user data type" opens it at the start of the
// type, not at the clicked byte inside it. Cancelled, nothing is applied.
TEST_F(AnnotationCommandsTest, TypesAreAskedAtTheAddressOrAtTheStartOfTheType)
{
    const auto mapping = m_analysis->GetMapping();
    zefra::Address virtualOnly = zefra::kNoAddress;
    for (const zefra::Region& region : mapping->GetRegions())
        if (region.GetFileSize() < region.GetSize()) {
            virtualOnly = region.GetStart() + region.GetFileSize();
            break;
        }
    ASSERT_NE(virtualOnly, zefra::kNoAddress) << "the fixture has a section without file bytes";
    const char* refused = "Could not type non-physical memory";
    // The types dialog opens at the file offset of the place to type.
    const wxString asked = wxString::Format("Set type at offset #%llx",
                                            static_cast<unsigned long long>(m_analysis->GetMapping()->Ea2Off(m_code)));

    auto types = std::make_shared<zefra::UserTypes>(*m_analysis);
    const zefra::UserType type(m_code, 8, "uint64");
    struct Case
    {
        const char* what;
        Handler handler;
        std::function<wxClientData*()> data;
        wxString shown; // a message box's text or the dialog's title
    };
    const Case cases[] = {
        {"set, in the file", &ProjectPanel::OnContextSetType, [&] { return new AddressClientData(m_code); }, asked},
        {"set, without file bytes", &ProjectPanel::OnContextSetType,
         [&] { return new AddressClientData(virtualOnly); }, refused},
        // The element starts in the file; the clicked place does not matter.
        {"edit", &ProjectPanel::OnContextEditType,
         [&] { return new NoteClientData(types, &type, virtualOnly, 8); }, asked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<wxString> shown;
        // Message boxes are acknowledged, the types dialog cancelled.
        guitest::ModalAnswerer answerer([&](wxDialog* dialog) {
            if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
                shown.push_back(box->GetMessage());
                return int(wxID_OK);
            }
            shown.push_back(dialog->GetTitle());
            return int(wxID_CANCEL);
        });
        StatusLog log;
        Choose(m_panel, c.handler, c.data());
        shown.insert(shown.begin(), log.messages.begin(), log.messages.end());
        EXPECT_EQ(shown, std::vector<wxString>{c.shown});
    }
    EXPECT_EQ(HistorySize(), 0u);
}

// A menu whose client data is of another class, or that has none, leaves
// every command without effect: no clipboard change, no dialog, no message,
// no edit.
TEST_F(AnnotationCommandsTest, MenusWithoutTheirClientDataDoNothing)
{
    const Handler addressCommands[] = {
        &ProjectPanel::OnContextCopyAddressVa,      &ProjectPanel::OnContextCopyAddressRva,
        &ProjectPanel::OnContextCopyAddressOff,     &ProjectPanel::OnContextCopyContentByte,
        &ProjectPanel::OnContextCopyContentWord,    &ProjectPanel::OnContextCopyContentDword,
        &ProjectPanel::OnContextCopyContentQword,   &ProjectPanel::OnContextSetComment,
        &ProjectPanel::OnContextSetLabel,           &ProjectPanel::OnContextSetType,
        &ProjectPanel::OnContextSetHighlight,       &ProjectPanel::OnContextForceFunctionStart,
    };
    const Handler rangeCommands[] = {
        &ProjectPanel::OnContextCopyAsAscii,       &ProjectPanel::OnContextCopyAsBinary,
        &ProjectPanel::OnContextCopyAsCString,     &ProjectPanel::OnContextCopyAsDisassembly,
        &ProjectPanel::OnContextCopyAsHexDisassembly, &ProjectPanel::OnContextCopyAsHexString,
    };
    const Handler elementCommands[] = {&ProjectPanel::OnContextCopyObject, &ProjectPanel::OnContextEditType};

    const std::function<wxClientData*()> strangers[] = {
        [] { return nullptr; },
        [] { return new wxStringClientData("0x401000"); },
        [] { return new MultiFilesClientData(std::vector<std::shared_ptr<const zefra::Note>>{}); },
    };
    // An address where a range is wanted, a range where an element is.
    auto check = [&](Handler handler, const std::function<wxClientData*()>& data, int row) {
        SCOPED_TRACE(row);
        ClearClipboard();
        guitest::ModalAnswerer answerer(wxID_CANCEL);
        StatusLog log;
        Choose(m_panel, handler, data());
        EXPECT_EQ(ReadClipboard().text, "(before)");
        EXPECT_EQ(answerer.GetDialogCount(), 0);
        EXPECT_TRUE(log.messages.empty()) << log.messages.front();
    };
    int row = 0;
    for (const auto& stranger : strangers) {
        for (Handler handler : addressCommands)
            check(handler, stranger, row++);
        for (Handler handler : rangeCommands)
            check(handler, stranger, row++);
        for (Handler handler : elementCommands)
            check(handler, stranger, row++);
    }
    for (Handler handler : rangeCommands)
        check(handler, [&] { return new AddressClientData(m_code); }, row++);
    for (Handler handler : elementCommands)
        check(handler, [&] { return new RangeClientData(m_code, 4); }, row++);
    EXPECT_EQ(HistorySize(), 0u);
}

} // namespace

} // namespace copyannotcommands_test
