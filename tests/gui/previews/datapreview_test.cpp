// The typed-data preview on a frame of its own, fed the analysis of a real
// workspace of the main window: its rows, the radio buttons clicked, the
// settings change while hidden, the reference rows, and an edit typed into
// the grid that becomes one undo step of the workspace.
#include "engine/code/components.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/undo.h"
#include "gui/app/events.h"
#include "gui/previews/datapreview.h"
#include "gui/workspace/clientdata.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/propgrid/propgrid.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>

#include <filesystem>
#include <fstream>

namespace datapreview_test {

namespace {

namespace fs = std::filesystem;
using guitest::UserInput;

// 0x11 0x22 0x33 0x44 "AB" 0 ... : the numbers differ in either byte order.
std::vector<std::uint8_t> SampleBytes()
{
    std::vector<std::uint8_t> bytes = {0x11, 0x22, 0x33, 0x44, 'A', 'B', 0};
    bytes.resize(256, 0x01);
    return bytes;
}

class DataPreviewTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { GetTestApp().EnsureMainWindow(); }

    void SetUp() override
    {
        m_path = fs::temp_directory_path() / ("quorix-datapreview-" + std::to_string(::getpid()) + ".bin");
        std::ofstream(m_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(SampleBytes().data()), std::streamsize(SampleBytes().size()));
        m_frame = new wxFrame(nullptr, wxID_ANY, "data preview", wxDefaultPosition, wxSize(500, 700));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_preview = new DataPreview(m_frame, &GetTestApp());
        m_frame->GetSizer()->Add(m_preview, 1, wxEXPAND);
        m_frame->Show();
        m_frame->Layout();
    }

    void TearDown() override
    {
        if (m_panel)
            WaitForRuns();
        m_frame->Destroy();
        GetTestApp().CloseAllProjects();
        guitest::Flush();
        std::error_code ignored;
        fs::remove(m_path, ignored);
    }

    void OpenSample()
    {
        m_panel = OpenAndWaitForFirstRun(wxString(m_path.wstring()));
        ASSERT_NE(m_panel, nullptr);
        // Opening a file brings the main window to the front; the clicks
        // are for the preview's frame.
        m_frame->Raise();
        guitest::Flush();
    }

    void WaitForRuns()
    {
        for (int i = 0; i < 2; ++i) {
            guitest::WaitFor([&] { return !m_panel->GetAnalysis()->IsRunning() && m_panel->GetWaitingEdits() == 0; },
                             std::chrono::seconds(60));
            guitest::Flush();
        }
    }

    wxPGProperty* Row(const wxString& group, const wxString& label) const
    {
        wxPGProperty* g = m_preview->GetGrid()->GetPropertyByName(group);
        for (unsigned i = 0; g && i < g->GetChildCount(); ++i)
            if (g->Item(i)->GetLabel() == label)
                return g->Item(i);
        return nullptr;
    }

    wxString Shown(const wxString& group, const wxString& label) const
    {
        const wxPGProperty* row = Row(group, label);
        return row ? row->GetValueAsString() : wxString("<no row>");
    }

    wxRadioButton* Radio(int id) const { return dynamic_cast<wxRadioButton*>(m_preview->FindWindow(id)); }

    // Types `text` over the row's value in the grid's own editor and presses
    // Enter.
    void TypeInto(wxPGProperty* row, const wxString& text)
    {
        ASSERT_NE(row, nullptr);
        wxPropertyGrid* grid = m_preview->GetGrid();
        UserInput input;
        ASSERT_TRUE(input.Focus(grid));
        grid->SelectProperty(row, true);
        guitest::Flush();
        wxWindow* editor = grid->GetEditorControl();
        ASSERT_NE(editor, nullptr);
        guitest::Retype(input, editor, text);
        input.Key(WXK_RETURN);
        guitest::Flush();
    }

    fs::path m_path;
    wxFrame* m_frame = nullptr;
    DataPreview* m_preview = nullptr;
    ProjectPanel* m_panel = nullptr;
};

// An "Unsigned byte" typed into the grid writes that one byte as one step of
// the workspace's history; the rebuilt grid shows it, and shows the old value
// again after Undo.
TEST_F(DataPreviewTest, UnsignedByteEditIsOneUndoStep)
{
    OpenSample();
    auto analysis = m_panel->GetAnalysis();
    zefra::UndoRedoManager& history = analysis->GetUndoRedoManager();
    const std::size_t before = history.GetAppliedCount();
    m_preview->Update(analysis, 0);
    Radio(3)->SetValue(true); // hexadecimal, whatever the cache says
    m_preview->Update(analysis, 0);
    ASSERT_EQ(Shown("Numbers", "Unsigned byte"), "0x11");

    TypeInto(Row("Numbers", "Unsigned byte"), "0x7F");
    WaitForRuns();
    EXPECT_EQ(history.GetAppliedCount(), before + 1);
    EXPECT_EQ(analysis->GetFile()->ReadCopyVector(0, 4), (std::vector<std::uint8_t>{0x7F, 0x22, 0x33, 0x44}));
    EXPECT_TRUE(analysis->GetFile()->IsDirty());
    EXPECT_TRUE(guitest::WaitFor([&] { return Shown("Numbers", "Unsigned byte") == "0x7F"; }));
    // The edited row is selected again in the rebuilt grid.
    EXPECT_EQ(m_preview->GetGrid()->GetSelection(), Row("Numbers", "Unsigned byte"));

    m_panel->StepHistory(ViewHost::HistoryStep::Undo);
    WaitForRuns();
    EXPECT_EQ(history.GetAppliedCount(), before);
    EXPECT_EQ(analysis->GetFile()->ReadCopyVector(0, 1), (std::vector<std::uint8_t>{0x11}));
    EXPECT_TRUE(guitest::WaitFor([&] { return Shown("Numbers", "Unsigned byte") == "0x11"; }));
}

// A value the grid takes but the field cannot hold (a date after 2106) and a
// write that no workspace can make are both refused with a message; the grid
// shows the file's value again and nothing is written.
TEST_F(DataPreviewTest, RefusedEditsRebuildFromTheFile)
{
    OpenSample();
    auto analysis = m_panel->GetAnalysis();
    m_preview->Update(analysis, 0);
    const wxString unix = Shown("Time", "Unix timestamp");
    {
        guitest::ModalAnswerer answerer;
        TypeInto(Row("Time", "Unix timestamp"), "2200-01-01 00:00:00");
        ASSERT_TRUE(guitest::WaitFor([&] { return Shown("Time", "Unix timestamp") == unix; }));
        ASSERT_EQ(answerer.GetMessages().size(), 1u);
        EXPECT_EQ(answerer.GetMessages()[0].text, "This field cannot hold the date 2200-01-01 00:00:00");
    }

    // The same bytes in an analysis that no workspace shows.
    auto orphan = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(
        std::make_shared<zefra::FileBuffer>(SampleBytes(), L"orphan", L""));
    orphan->Run();
    m_preview->Update(orphan, 0);
    guitest::ModalAnswerer answerer;
    TypeInto(Row("Numbers", "Signed byte"), "5");
    EXPECT_TRUE(guitest::WaitFor([&] { return Shown("Numbers", "Signed byte") != "5"; }));
    ASSERT_EQ(answerer.GetMessages().size(), 1u);
    EXPECT_EQ(answerer.GetMessages()[0].text, "could not write field ");
    EXPECT_EQ(answerer.GetMessages()[0].title, "Message");
    EXPECT_EQ(orphan->GetFile()->ReadCopyVector(0, 1), (std::vector<std::uint8_t>{0x11}));
    EXPECT_EQ(orphan->GetUndoRedoManager().GetAppliedCount(), 0u);
}

// The rows at an address: strings measured, numbers in the chosen byte order
// and base, the time rows that stay little-endian, and a click on a radio
// button that re-renders at once.
TEST_F(DataPreviewTest, RowsFollowTheRadioButtons)
{
    OpenSample();
    auto analysis = m_panel->GetAnalysis();
    m_preview->Update(analysis, 4);
    EXPECT_TRUE(Radio(1)->GetValue()); // no big-endian file type
    Radio(4)->SetValue(true);
    m_preview->Update(analysis, 4);
    EXPECT_EQ(Shown("Strings", "Ascii string"), "AB");
    EXPECT_EQ(Shown("Strings", "Ascii character"), "A");
    EXPECT_EQ(Shown("Numbers", "Unsigned short"), wxString::Format("%d", 0x4241));

    m_preview->Update(analysis, 0);
    const wxString fileTime = Shown("Time", "Windows FileTime");
    const wxString dos = Shown("Time", "DOS DateTime");
    UserInput input;
    input.Click(Radio(2), wxPoint(5, Radio(2)->GetClientSize().y / 2));
    ASSERT_TRUE(guitest::WaitFor([&] { return Radio(2)->GetValue(); }));
    EXPECT_EQ(Shown("Numbers", "Unsigned short"), wxString::Format("%d", 0x1122));
    EXPECT_EQ(Shown("Numbers", "Unsigned int"), wxString::Format("%d", 0x11223344));
    EXPECT_EQ(Shown("Time", "Windows FileTime"), fileTime);
    EXPECT_EQ(Shown("Time", "DOS DateTime"), dos);
    EXPECT_TRUE(Row("Strings", "UTF16-le character") != nullptr);

    input.Click(Radio(3), wxPoint(5, Radio(3)->GetClientSize().y / 2));
    ASSERT_TRUE(guitest::WaitFor([&] { return Shown("Numbers", "Unsigned short") == "0x1122"; }));
    // Later addresses keep the user's choice.
    m_preview->Update(analysis, 1);
    EXPECT_EQ(Shown("Numbers", "Unsigned short"), "0x2233");

    // Two zero bytes: the three strings are empty. Past the end: error rows.
    m_preview->Update(analysis, 6);
    EXPECT_EQ(Shown("Strings", "Ascii string"), "");
    m_preview->Update(analysis, 254);
    EXPECT_TRUE(Shown("Numbers", "Unsigned int").StartsWith("<Error>: invalid read at "));
    EXPECT_EQ(Shown("Numbers", "Unsigned byte"), "0x1");
}

// A settings change re-renders the shown preview (new row names) and leaves a
// hidden one alone.
TEST_F(DataPreviewTest, SettingsChangeOnlyWhileShown)
{
    OpenSample();
    m_preview->Update(m_panel->GetAnalysis(), 0);
    const wxString name = Row("Numbers", "Unsigned byte")->GetName();
    m_preview->Hide();
    GetTestApp().ProcessEvent(*wxCommandEvent(EVT_SETTINGS_CHANGED).Clone());
    EXPECT_EQ(Row("Numbers", "Unsigned byte")->GetName(), name);
    m_preview->Show();
    wxCommandEvent settings(EVT_SETTINGS_CHANGED);
    GetTestApp().ProcessEvent(settings);
    EXPECT_NE(Row("Numbers", "Unsigned byte")->GetName(), name);
}

// A big-endian file type selects "Big Endian" at the first update only:
// the multi-byte rows read big-endian, and the user's choice then stays for
// later addresses.
TEST_F(DataPreviewTest, ABigEndianFileStartsOnBigEndian)
{
    m_panel = OpenAndWaitForFirstRun(std::string(buildpaths::FixtureDir()) + "/sample-sparc-v8plus.elf");
    ASSERT_NE(m_panel, nullptr);
    m_frame->Raise();
    guitest::Flush();
    auto analysis = m_panel->GetAnalysis();
    const std::uint64_t header = analysis->GetMapping()->Offset2Ea(0);
    ASSERT_NE(header, zefra::kNoAddress) << "the ELF header is mapped";
    m_preview->Update(analysis, header);
    EXPECT_TRUE(Radio(2)->GetValue());
    EXPECT_EQ(Shown("Numbers", "Unsigned short"), "0x7F45"); // "\x7F" "E"

    UserInput input;
    input.Click(Radio(1), wxPoint(5, Radio(1)->GetClientSize().y / 2));
    ASSERT_TRUE(guitest::WaitFor([&] { return Shown("Numbers", "Unsigned short") == "0x457F"; }));
    m_preview->Update(analysis, header + 2);
    EXPECT_TRUE(Radio(1)->GetValue()) << "the user's choice outlives the first update";
    EXPECT_EQ(Shown("Numbers", "Unsigned short"), "0x464C"); // "LF"
}

// An address inside an element of the cross-references lists its references
// as "xref.N" rows, each leading to its referring address; outside every
// element there is no reference group.
TEST_F(DataPreviewTest, IncomingReferences)
{
    m_panel = OpenAndWaitForFirstRun(std::string(buildpaths::FixtureDir()) + "/sample-native.elf");
    ASSERT_NE(m_panel, nullptr);
    auto analysis = m_panel->GetAnalysis();
    auto xrefs = analysis->GetOrCreate<zefra::CrossReference>();
    const zefra::References* chosen = nullptr;
    for (const auto& [start, references] : xrefs->GetElements())
        if (references.GetList().size() >= 3) {
            chosen = &references;
            break;
        }
    ASSERT_NE(chosen, nullptr) << "the sample has an address referred to three times";
    m_preview->Update(analysis, chosen->GetStart());
    const wxPGProperty* group = m_preview->GetGrid()->GetProperty("xrefs");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->GetLabel(), "Incoming references");
    ASSERT_EQ(group->GetChildCount(), chosen->GetList().size());
    static const char* const kinds[] = {"CODE", "DATA", "SYMBOL", "STRUCTURE"};
    for (unsigned i = 0; i < group->GetChildCount(); ++i) {
        const zefra::Reference& reference = chosen->GetList()[i];
        const wxPGProperty* row = group->Item(i);
        EXPECT_EQ(row->GetName(), wxString::Format("xref.%u", i));
        EXPECT_EQ(row->GetLabel(), reference.kind < 4 ? kinds[reference.kind] : "");
        const auto* data = dynamic_cast<const AddressClientData*>(row->GetClientObject());
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->GetAddress(), reference.address);
    }
    // Past the last element lies in none.
    const zefra::References& last = std::prev(xrefs->GetElements().end())->second;
    const std::uint64_t outside = last.GetStart() + last.GetSize();
    ASSERT_EQ(xrefs->FindContaining(outside), nullptr);
    m_preview->Update(analysis, outside);
    EXPECT_EQ(m_preview->GetGrid()->GetProperty("xrefs"), nullptr);
}

} // namespace

} // namespace datapreview_test
