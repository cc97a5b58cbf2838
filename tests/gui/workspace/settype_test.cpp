// Setting a user data type through the workspace, as the user does: the
// types dialog opens on the type applied at the address, OK applies the
// chosen type as one undoable edit after which the run places it among the
// file's structures, "<no type>" removes it, Cancel and a type that cannot
// be laid there change nothing. The types come from a reader of ".wstypes"
// files registered here, over a data folder of the test's own.
#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/structure.h"
#include "engine/core/undo.h"
#include "engine/core/user.h"
#include "engine/core/usertype.h"
#include "gui/dialogs/typesdialog.h"
#include "gui/views/view.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/runwatcher.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/dataview.h>
#include <wx/frame.h>
#include <wx/sizer.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace settype_test {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kOffset = 0x40;

fs::path TestRoot()
{
    return fs::temp_directory_path() / ("quorix-settype-" + std::to_string(getpid()));
}

void ReadTypes(const zefra::AnalysisEnvironment&, const fs::path& file, const std::string& prefix,
               zefra::UserTypeDefinitions& types)
{
    auto header = std::make_shared<zefra::Structure>("Header");
    header->Add("magic", zefra::U32());
    header->Add("count", zefra::U16());
    const zefra::FieldPtr field = header;
    types[prefix + "Header"] = zefra::UserTypeDefinition(
        prefix + "Header", file, false, [field](const zefra::File&, std::uint64_t) { return field; });
    types[prefix + "Broken"] = zefra::UserTypeDefinition(
        prefix + "Broken", file, false,
        [](const zefra::File&, std::uint64_t) -> zefra::FieldPtr { throw std::runtime_error("Broken cannot lie here"); });
}

class SetTypeTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        GetTestApp().EnsureMainWindow();
        zefra::RegisterUserTypeReader(".wstypes", ReadTypes);
        fs::create_directories(TestRoot() / "data" / "usertypes");
        std::ofstream(TestRoot() / "data" / "usertypes" / "w.wstypes") << "types\n";
        s_env = std::make_shared<zefra::AnalysisEnvironment>("", TestRoot() / "data", "", "", "", "");
    }

    static void TearDownTestSuite()
    {
        s_env.reset();
        std::error_code ignored;
        fs::remove_all(TestRoot(), ignored);
    }

    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "types", wxDefaultPosition, wxSize(700, 500));
        m_frame->SetSizer(new wxBoxSizer(wxHORIZONTAL));
        m_frame->Show();
        std::vector<std::uint8_t> bytes(4096);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 7);
        m_analysis = s_env->NewAnalysis(std::make_shared<zefra::FileBuffer>(bytes, L"file.bin", L""));
        ASSERT_NE(m_analysis, nullptr);
        m_analysis->Run();
        m_panel = new ProjectPanel(&GetTestApp(), m_analysis, m_frame, nullptr, wxDefaultSize, false);
        m_frame->GetSizer()->Add(m_panel, 1, wxEXPAND);
        m_frame->Layout();
        m_panel->CreateViews({VIEW_HEXA});
        m_panel->SwitchView(VIEW_HEXA, true, true);
        guitest::Flush();
        m_runs = std::make_unique<RunWatcher>(m_panel->GetAnalysisId());
        const auto mapping = m_analysis->GetMapping();
        ASSERT_NE(mapping, nullptr);
        m_address = mapping->Off2Ea(kOffset);
        ASSERT_NE(m_address, zefra::kNoAddress);
    }

    void TearDown() override
    {
        WaitForRuns();
        m_runs.reset();
        m_frame->Destroy();
        guitest::Flush();
    }

    // Waits for the end of a run that started after `before` runs ended.
    void WaitForRunAfter(int before)
    {
        EXPECT_TRUE(guitest::WaitFor([&] { return m_runs->finished > before; }, std::chrono::seconds(60)));
        WaitForRuns();
    }

    void WaitForRuns()
    {
        for (int i = 0; i < 2; ++i) {
            guitest::WaitFor([&] { return !m_analysis->IsRunning(); }, std::chrono::seconds(60));
            guitest::Flush();
        }
    }

    std::size_t HistorySize() const { return m_analysis->GetUndoRedoManager().GetOperations().size(); }

    // The type applied at the address, empty for none.
    std::string Applied() const
    {
        const zefra::UserType* type = m_analysis->GetOrCreate<zefra::UserTypes>()->FindContaining(m_address);
        return type ? type->GetTypeName() : std::string();
    }

    // The structure placed at the address by the last run, empty for none.
    std::wstring Placed() const
    {
        const auto chain = m_analysis->GetOrCreate<zefra::FileStructure>()->FullAccess(m_address);
        return chain.empty() ? std::wstring() : chain.front().GetName();
    }

    // Opens the dialog for the address; `act` works in it (the type offered
    // at opening is recorded first). Answers what the command answers.
    bool SetType(const std::function<void(TypesDialog&)>& act)
    {
        m_offered.clear();
        guitest::WhenModal hook([&](wxDialog* shown) {
            auto* dialog = dynamic_cast<TypesDialog*>(shown);
            ASSERT_NE(dialog, nullptr);
            const wxDataViewItem item = dialog->GetTree()->GetSelection();
            m_offered = item.IsOk() ? dialog->GetTree()->GetItemText(item) : wxString();
            act(*dialog);
        });
        const int runs = m_runs->finished;
        const bool done = m_panel->InteractiveSetType(m_address);
        m_messages = hook.GetMessages();
        if (done)
            WaitForRunAfter(runs);
        return done;
    }

    // Clicks the row of that text, then OK.
    void Choose(TypesDialog& dialog, const wxString& text)
    {
        wxDataViewTreeCtrl* tree = dialog.GetTree();
        wxDataViewItem item;
        std::function<void(const wxDataViewItem&)> find = [&](const wxDataViewItem& parent) {
            for (int i = 0; i < tree->GetChildCount(parent) && !item.IsOk(); ++i) {
                const wxDataViewItem child = tree->GetNthChild(parent, i);
                if (tree->GetItemText(child) == text)
                    item = child;
                else
                    find(child);
            }
        };
        find(wxDataViewItem());
        ASSERT_TRUE(item.IsOk()) << text;
        tree->EnsureVisible(item);
        guitest::Flush();
        const wxRect rect = tree->GetItemRect(item, tree->GetColumn(0));
        m_input.Click(tree->GetMainWindow(), wxPoint(rect.x + std::min(rect.width / 2, 60), rect.y + rect.height / 2));
        ASSERT_EQ(dialog.GetTypeName(), text == "<no type>" ? std::string() : text.utf8_string());
        guitest::ClickOk(m_input, &dialog);
    }

    static std::shared_ptr<zefra::AnalysisEnvironment> s_env;
    wxFrame* m_frame = nullptr;
    std::shared_ptr<zefra::Analysis> m_analysis;
    ProjectPanel* m_panel = nullptr;
    std::unique_ptr<RunWatcher> m_runs;
    zefra::Address m_address = zefra::kNoAddress;
    guitest::UserInput m_input;
    wxString m_offered;
    std::vector<wxString> m_messages;
};

std::shared_ptr<zefra::AnalysisEnvironment> SetTypeTest::s_env;

// A type applied with OK is one undo step, and the run after it places the
// type among the file's structures with its size; opened again, the dialog
// offers it, and "<no type>" removes it. Undo brings it back, and undoing
// the first step removes it again.
TEST_F(SetTypeTest, AppliedTypeIsOneUndoStepPlacedByTheRunAndRemovable)
{
    ASSERT_EQ(Placed(), L"");
    EXPECT_TRUE(SetType([&](TypesDialog& d) { Choose(d, "w.Header"); }));
    EXPECT_EQ(m_offered, "<no type>");
    EXPECT_EQ(HistorySize(), 1u);
    EXPECT_EQ(Applied(), "w.Header");
    EXPECT_EQ(m_analysis->GetOrCreate<zefra::UserTypes>()->FindContaining(m_address)->GetSize(), 6u);
    EXPECT_EQ(Placed(), L"w.Header");

    EXPECT_TRUE(SetType([&](TypesDialog& d) { Choose(d, "<no type>"); }));
    EXPECT_EQ(m_offered, "w.Header");
    EXPECT_EQ(HistorySize(), 2u);
    EXPECT_EQ(Applied(), "");
    EXPECT_EQ(Placed(), L"");

    struct Step
    {
        const char* applied;
        const wchar_t* placed;
    };
    for (const Step& step : {Step{"w.Header", L"w.Header"}, Step{"", L""}}) {
        SCOPED_TRACE(step.applied);
        const int runs = m_runs->finished;
        m_panel->StepHistory(ViewHost::HistoryStep::Undo);
        WaitForRunAfter(runs);
        EXPECT_EQ(Applied(), step.applied);
        EXPECT_EQ(Placed(), step.placed);
    }
}

// Cancel applies nothing; a type that cannot be laid at the address is
// refused with the reason and applies nothing either.
TEST_F(SetTypeTest, CancelAndTypesThatCannotBeLaidChangeNothing)
{
    EXPECT_FALSE(SetType([&](TypesDialog& d) { guitest::ClickMiddle(m_input, d.FindWindow(wxID_CANCEL)); }));
    EXPECT_EQ(HistorySize(), 0u);

    EXPECT_FALSE(SetType([&](TypesDialog& d) { Choose(d, "w.Broken"); }));
    EXPECT_EQ(m_messages, (std::vector<wxString>{"Broken cannot lie here"}));
    EXPECT_EQ(HistorySize(), 0u);
    EXPECT_EQ(Applied(), "");
    EXPECT_EQ(Placed(), L"");
}

} // namespace

} // namespace settype_test
