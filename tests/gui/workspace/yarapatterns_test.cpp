// The Yara patterns the workspace builds: for each value built from the
// instructions of the fixtures, that Debian's yara compiles the rule it goes
// into and matches it on its bytes. Also the magic mask command and the
// patterns' refusals.
#include "engine/code/assembly.h"
#include "engine/code/cfg.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/data/components.h"
#include "gui/app/configstore.h"
#include "gui/dialogs/newyaradialog.h"
#include "gui/workspace/clientdata.h"
#include "gui/workspace/projectpanel.h"
#include "engine/signatures/yaratext.h"
#include "tests/support/buildpaths.h"
#include "tests/support/commandoutput.h"
#include "tests/support/tempfolder.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/menucommand.h"
#include "tests/support/settingguard.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"
#include "tests/support/ruleview.h"

#include <gtest/gtest.h>
#include <wx/stc/stc.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/sizer.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace yarapatterns_test {

namespace {

namespace fs = std::filesystem;

using testsupport::WriteFile;

// A folder of its own for the rule and data files of one test.
class TempFolder : public testsupport::TempFolder
{
public:
    TempFolder() : testsupport::TempFolder("quorix-yara") {}
};

} // namespace

// ---------------------------------------------------------------------------
// The workspace's commands on a fixture

namespace {

class YaraCommandTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { GetTestApp().EnsureMainWindow(); }

    void Open(const char* fixture)
    {
        m_path = fs::path(buildpaths::FixtureDir()) / fixture;
        m_frame = new wxFrame(nullptr, wxID_ANY, "yara", wxDefaultPosition, wxSize(700, 500));
        m_frame->SetSizer(new wxBoxSizer(wxHORIZONTAL));
        m_frame->Show();
        m_analysis =
            GetTestApp().GetAnalysisEnvironment()->NewAnalysis(std::make_shared<zefra::CFile>(m_path.string()));
        ASSERT_NE(m_analysis, nullptr);
        m_analysis->Run();
        m_panel = new ProjectPanel(&GetTestApp(), m_analysis, m_frame, nullptr, wxDefaultSize, false);
        m_frame->GetSizer()->Add(m_panel, 1, wxEXPAND);
        m_frame->Layout();
        guitest::Flush();
    }

    void TearDown() override
    {
        if (m_frame)
            m_frame->Destroy();
        guitest::Flush();
    }

    // The functions of the file with at least `minBytes` bytes, at most `count`.
    std::vector<std::shared_ptr<const zefra::Function>> Functions(std::size_t count, std::uint64_t minBytes)
    {
        std::vector<std::shared_ptr<const zefra::Function>> out;
        const auto functions = m_analysis->GetOrCreate<zefra::Functions>();
        for (auto it = functions->begin(); !it.AtEnd() && out.size() < count; ++it)
            if (const auto* function = dynamic_cast<const zefra::Function*>(it.Get());
                function && function->GetSize() >= minBytes && function->GetSize() <= 4096)
                out.emplace_back(functions, function);
        return out;
    }

    fs::path m_path;
    wxFrame* m_frame = nullptr;
    std::shared_ptr<zefra::Analysis> m_analysis;
    ProjectPanel* m_panel = nullptr;
};

} // namespace

// The instructions of real functions, plain and under each magic mask
// mode: one token group and one comment line per instruction, and yara
// finds the pattern in the fixture itself at the function's file offset.
TEST_F(YaraCommandTest, InstructionPatternsOfTheFixturesMatchTheFile)
{
    ASSERT_FALSE(RunCommand("command -v yara").empty()) << "the yara program is not installed";
    TempFolder folder;
    const fs::path rulePath = folder.Path() / "probe.yar";
    testsupport::SettingGuard modeSetting(GetTestApp().GetConfig(), "GUI/ASM/MagicMaskMode");
    for (const char* fixture : {"sample-i686.exe", "sample-x86_64.exe", "sample-native.elf"}) {
        SCOPED_TRACE(fixture);
        if (m_frame)
            m_frame->Destroy();
        Open(fixture);
        const auto functions = Functions(3, 24);
        ASSERT_FALSE(functions.empty());
        const auto assembly = m_analysis->GetAnnotation<zefra::Assembly>();
        ASSERT_TRUE(assembly);
        for (long mode : {-1L, 0L, 2L, 4L}) {
            SCOPED_TRACE(mode);
            for (const auto& function : functions) {
                m_analysis->Select(zefra::SelectedRange());
                if (mode >= 0) {
                    GetTestApp().GetConfig()->Write("GUI/ASM/MagicMaskMode", mode);
                    m_panel->MagicSelect(function->GetStart(), function->GetSize());
                }
                const auto pattern = m_panel->BuildOpcodesPattern(function->GetStart(), function->GetSize());
                ASSERT_TRUE(pattern);
                EXPECT_EQ(pattern->bytes, function->GetSize());
                // One comment line (and one token group) per instruction.
                std::size_t instructions = 0;
                for (auto it = assembly->find(function->GetStart());
                     !it.AtEnd() && it.GetAddress() < function->GetStart() + function->GetSize(); ++it)
                    ++instructions;
                EXPECT_EQ(pattern->comments.size(), instructions);
                EXPECT_EQ(std::count(pattern->value.begin(), pattern->value.end(), ' '), long(instructions) + 1);
                if (mode < 0) {
                    EXPECT_EQ(pattern->value.find('?'), std::string::npos);
                }

                std::string rule = "rule probe\n{\n    strings:\n";
                for (const std::string& line : zefra::yara::PatternLines(pattern->value, pattern->comments, "        "))
                    rule += line + "\n";
                rule += "    condition:\n        all of them\n}\n";
                WriteFile(rulePath, rule);
                const std::uint64_t offset = m_analysis->GetMapping()->Ea2Off(function->GetStart());
                char at[32];
                std::snprintf(at, sizeof at, "0x%llx:", static_cast<unsigned long long>(offset));
                const std::string out = RunCommand("yara -s -w '" + rulePath.string() + "' '" + m_path.string() + "' 2>&1");
                EXPECT_NE(out.find(std::string(at) + "$"), std::string::npos) << out << "\n" << rule;
            }
        }
    }
}

namespace {

// 32-bit x86: push ebp; mov ebp, esp; sub esp, 0x10; mov eax, [ebp+8];
// mov eax, [0x1010]; push 0x1020; ret; then "secret!" and filler.
std::vector<std::uint8_t> CodeFile()
{
    std::vector<std::uint8_t> bytes = {0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x10, 0x8B, 0x45, 0x08, 0xA1, 0x10, 0x10,
                                       0x00, 0x00, 0x68, 0x20, 0x10, 0x00, 0x00, 0xC3};
    bytes.resize(0x40, 0xCC);
    const std::string text = "secret \"key\"!";
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.resize(0x2000, 0xCC);
    return bytes;
}

std::string KeepText(const zefra::SelectedRange& range, std::uint64_t count)
{
    std::string out;
    for (std::uint64_t a = range.GetStart(); a < range.GetStart() + count; ++a)
        out += "-LHB"[range.GetMask(a)];
    return out;
}

void Invoke(ProjectPanel& panel, void (ProjectPanel::*handler)(wxCommandEvent&), wxClientData* data)
{
    guitest::InvokeMenuCommand(panel, handler, data);
}

class YaraCodeTest : public YaraCommandTest
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "yara", wxDefaultPosition, wxSize(700, 500));
        m_frame->SetSizer(new wxBoxSizer(wxHORIZONTAL));
        m_frame->Show();
        m_analysis = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(
            std::make_shared<zefra::FileBuffer>(CodeFile(), L"code.bin", L""));
        m_analysis->SetOptionInt("architecture_force", zefra::ARCH_X86, true);
        m_analysis->Run();
        m_panel = new ProjectPanel(&GetTestApp(), m_analysis, m_frame, nullptr, wxDefaultSize, false);
        m_frame->GetSizer()->Add(m_panel, 1, wxEXPAND);
        m_frame->Layout();
        guitest::Flush();
    }
};

} // namespace

// "Magic select" masks what the mode setting names (2 when unset; 4:
// offsets only; any other number: nothing), selects the range, says so;
// the opcode pattern then prints the masked halves.
TEST_F(YaraCodeTest, MagicSelectFollowsTheModeSetting)
{
    testsupport::SettingGuard modeSetting(GetTestApp().GetConfig(), "GUI/ASM/MagicMaskMode");
    StatusLog log;
    struct Case {
        long mode; // -1: unset
        const char* keep;
        const char* value;
    };
    const Case cases[] = {
        {-1, "HB-BHBB--B----B----B", "{ 5? 8B?? 83E?10 8B???? A1???????? 68???????? C3 }"},
        {4, "BBBBBBBBBB----B----B", "{ 55 8BEC 83EC10 8B4508 A1???????? 68???????? C3 }"},
        {0, "HB-BH-B--B----B----B", "{ 5? 8B?? 83E??? 8B???? A1???????? 68???????? C3 }"},
        {7, "BBBBBBBBBBBBBBBBBBBB", "{ 55 8BEC 83EC10 8B4508 A110100000 6820100000 C3 }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        if (c.mode < 0)
            GetTestApp().GetConfig()->DeleteEntry("GUI/ASM/MagicMaskMode");
        else
            GetTestApp().GetConfig()->Write("GUI/ASM/MagicMaskMode", c.mode);
        m_analysis->Select(zefra::SelectedRange(0, 4));
        log.messages.clear();
        Invoke(*m_panel, &ProjectPanel::OnContextMagicSelect, new RangeClientData(0, 20));
        const zefra::SelectedRange selection = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
        EXPECT_EQ(selection.GetStart(), 0u);
        EXPECT_EQ(selection.GetEnd(), 20u);
        EXPECT_EQ(KeepText(selection, 20), c.keep);
        EXPECT_EQ(log.messages, std::vector<wxString>{"Magic mask applied"});
        const auto pattern = m_panel->BuildOpcodesPattern(0, 20);
        ASSERT_TRUE(pattern);
        EXPECT_EQ(pattern->value, c.value);
        EXPECT_EQ(pattern->comments.size(), 7u);
    }
}

// The byte and text patterns of elements: a named element's name is the
// comment, the selection's own mask applies when the element is the
// selection; unreadable places stop with a message; strings that cannot be
// written are refused with the "(encoding)" text.
TEST_F(YaraCodeTest, ElementPatternsAndTheirRefusals)
{
    StatusLog log;
    const auto strings = m_analysis->GetOrCreate<zefra::Strings>();
    auto it = strings->find(0x40);
    ASSERT_FALSE(it.AtEnd());
    const auto* secret = dynamic_cast<const zefra::String*>(it.Get());
    ASSERT_NE(secret, nullptr);
    ASSERT_EQ(secret->GetStart(), 0x40u);

    const NoteClientData element(strings, secret, secret->GetStart(), secret->GetSize());
    auto pattern = m_panel->BuildBytesPattern(element);
    ASSERT_TRUE(pattern);
    EXPECT_EQ(pattern->value.substr(0, 16), "{ 73656372657420");
    EXPECT_EQ(pattern->comments, std::vector<std::wstring>{secret->GetName()});
    pattern = m_panel->BuildAsciiPattern(element);
    ASSERT_TRUE(pattern);
    EXPECT_EQ(pattern->value.substr(0, 16), "\"secret \\\"key\\\"!");

    zefra::SelectedRange selection(0, 3);
    selection.SetMask(1, 3, zefra::MASK_HIGH);
    m_analysis->Select(selection);
    const auto selected = m_analysis->GetOrCreate<zefra::Selected>();
    auto first = selected->begin();
    ASSERT_FALSE(first.AtEnd());
    pattern = m_panel->BuildBytesPattern(NoteClientData(selected, first.Get(), 0, 3));
    ASSERT_TRUE(pattern);
    EXPECT_EQ(pattern->value, "{ 558?E? }");
    EXPECT_TRUE(pattern->comments.empty());

    guitest::WhenModal act([](wxDialog*) {});
    EXPECT_FALSE(m_panel->BuildBytesPattern(NoteClientData(strings, secret, 0x100000, 4)));
    EXPECT_FALSE(m_panel->BuildAsciiPattern(RangeClientData(0x100000, 4)));
    EXPECT_EQ(act.GetMessages(), (std::vector<wxString>{"Cannot convert address to file offset",
                                                         "Cannot convert address to file offset"}));

    // Strings that a text pattern cannot hold are refused whatever the rule
    // (the Yara view made first: it opens a rule of the shipped ones).
    m_panel->GetYaraView();
    log.messages.clear();
    Invoke(*m_panel, &ProjectPanel::OnContextAddStringToYara, new wxStringClientData(L"\u0416uk"));
    Invoke(*m_panel, &ProjectPanel::OnContextAddStringToYara, new AddressClientData(4));
    const wxString refused =
        wxString::Format("Could not add string(s) to Yara rule %s (encoding)", m_panel->GetCurrentYaraRule());
    EXPECT_EQ(log.messages, (std::vector<wxString>{refused, refused}));

    // The magic form over listed functions leaves the last one selected.
    const auto functions = Functions(2, 1);
    if (!functions.empty()) {
        Invoke(*m_panel, &ProjectPanel::OnContextAddOpcodesMagicToYara, new MultiFunctionsClientData(functions));
        EXPECT_EQ(m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection().GetStart(),
                  functions.back()->GetStart());
    }
}

// ---------------------------------------------------------------------------
// The commands on the rule open in the Yara view

namespace {

class YaraRuleCommandTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_folder.Write("user/signatures/mine.yar",
                       "rule mine\n{\n    strings:\n        $none = \"not in the file\"\n    condition:\n"
                       "        any of them\n}\n");
        m_window = std::make_unique<testsupport::YaraViewWindow>(m_folder, CodeFile());
        m_window->Analysis()->SetOptionInt("architecture_force", zefra::ARCH_X86, true);
        m_window->Panel()->CreateViews({VIEW_HEXA});
        m_window->Run();
        m_view = m_window->View();
        ASSERT_NE(m_view, nullptr);
    }
    void TearDown() override { m_window.reset(); }

    ProjectPanel& Panel() { return *m_window->Panel(); }
    // The rule "mine" of the last scan.
    const zefra::ScanRule* Mine() const
    {
        const auto signatures = m_window->Analysis()->GetAnnotation<zefra::Signatures>();
        return signatures ? signatures->GetRule("mine") : nullptr;
    }

    testsupport::YaraRulesFolder m_folder;
    std::unique_ptr<testsupport::YaraViewWindow> m_window;
    SignatureView* m_view = nullptr;
    testsupport::SettingGuard m_switch{GetTestApp().GetConfig(), "GUI/SwitchToYaraEditorAfterStringAdd"};
};

} // namespace

// Each add command puts its pattern into the rule the editor is on and
// says so; a refused string changes nothing. Saved, the rule's patterns
// match the bytes they were made from, in the view's rescan and under yara.
TEST_F(YaraRuleCommandTest, PatternsGoIntoTheCurrentRuleAndMatchTheirBytes)
{
    ASSERT_FALSE(RunCommand("command -v yara").empty()) << "the yara program is not installed";
    ASSERT_EQ(Panel().GetCurrentYaraRule(), "mine");
    GetTestApp().GetConfig()->Write("GUI/SwitchToYaraEditorAfterStringAdd", false);
    StatusLog log;
    Invoke(Panel(), &ProjectPanel::OnContextAddOpcodesToYara, new RangeClientData(0, 20));
    Invoke(Panel(), &ProjectPanel::OnContextAddAsciiToYara, new RangeClientData(0x40, 13));
    Invoke(Panel(), &ProjectPanel::OnContextAddStringToYara, new wxStringClientData("secret"));
    const wxString before = m_view->GetEditor()->GetText();
    Invoke(Panel(), &ProjectPanel::OnContextAddStringToYara, new wxStringClientData(L"\u0416uk"));
    EXPECT_EQ(m_view->GetEditor()->GetText(), before);
    EXPECT_EQ(log.messages, (std::vector<wxString>{"Hex pattern of 20 bytes added to Yara rule mine",
                                                   "String pattern at [#40-#4d[ added to Yara rule mine",
                                                   "String(s) added to Yara rule mine",
                                                   "Could not add string(s) to Yara rule mine (encoding)"}));
    EXPECT_NE(before.Find("$ = { 55 8BEC 83EC10 8B4508 A110100000 6820100000 C3 }"), wxNOT_FOUND) << before;
    EXPECT_NE(before.Find("$ = \"secret \\\"key\\\"!\""), wxNOT_FOUND) << before;

    const int runs = m_window->GetFinishedRuns();
    ASSERT_TRUE(m_view->SaveYaraFile());
    ASSERT_TRUE(m_window->WaitForRunsAfter(runs));
    const zefra::ScanRule* mine = Mine();
    ASSERT_NE(mine, nullptr);
    EXPECT_TRUE(mine->matched);
    ASSERT_EQ(mine->patterns.size(), 4u);
    EXPECT_EQ(mine->patterns[1].matches, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 20}}));
    EXPECT_EQ(mine->patterns[2].matches, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0x40, 13}}));
    EXPECT_EQ(mine->patterns[3].matches, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0x40, 6}}));

    const fs::path data = m_folder.Path() / "code.bin";
    const auto bytes = CodeFile();
    WriteFile(data, std::string(bytes.begin(), bytes.end()));
    const fs::path rules = m_folder.UserSignatures() / "mine.yar";
    const std::string out = RunCommand("yara -w -s '" + rules.string() + "' '" + data.string() + "' 2>&1");
    EXPECT_EQ(out.rfind("mine " + data.string() + "\n", 0), 0u) << out;
    for (const char* match : {"0x0:$: 55 8B EC 83 EC 10", "0x40:$: secret \"key\"!\n", "0x40:$: secret\n"})
        EXPECT_NE(out.find(match), std::string::npos) << match << "\n" << out;
}

// After an add, the view comes to the front with its editor focused, unless
// the setting says to stay.
TEST_F(YaraRuleCommandTest, AnAddShowsTheEditorUnlessTheSettingSaysNo)
{
    for (const bool show : {false, true}) {
        SCOPED_TRACE(show);
        GetTestApp().GetConfig()->Write("GUI/SwitchToYaraEditorAfterStringAdd", show);
        Panel().SwitchView(VIEW_HEXA, true, true);
        guitest::Flush();
        Invoke(Panel(), &ProjectPanel::OnContextAddStringToYara, new wxStringClientData("secret"));
        guitest::Flush();
        EXPECT_EQ(Panel().GetCurrentViewId(), show ? VIEW_YARA : VIEW_HEXA);
        if (show) {
            EXPECT_EQ(wxWindow::FindFocus(), m_view->GetEditor());
        }
    }
}

// "Add to new Yara rule": the dialog's rule is written with the condition
// "any of them", the pattern goes into it, and both are saved together:
// one rescan, after which the new rule matches the bytes it was made from.
// A cancelled dialog adds nothing.
TEST_F(YaraRuleCommandTest, ANewRuleReceivesThePatternAndIsSavedOnce)
{
    GetTestApp().GetConfig()->Write("GUI/SwitchToYaraEditorAfterStringAdd", false);
    const wxString before = m_view->GetEditor()->GetText();
    {
        guitest::WhenModal cancel([](wxDialog* dialog) { dialog->EndModal(wxID_CANCEL); });
        Invoke(Panel(), &ProjectPanel::OnContextAddBytesToNewYara,
               new NoteClientData(m_window->Analysis()->GetOrCreate<zefra::Strings>(), nullptr, 0x40, 13));
        EXPECT_EQ(cancel.GetTitles(), std::vector<wxString>{"Add new Yara rule"});
    }
    EXPECT_EQ(m_view->GetEditor()->GetText(), before);
    EXPECT_EQ(Panel().GetCurrentViewId(), VIEW_YARA);

    int finished = 0;
    const auto count = [&](AnalysisEvent& event) {
        event.Skip();
        ++finished;
    };
    GetTestApp().Bind(EVT_ANALYSIS_FINISHED, count, m_window->Analysis()->GetId());
    guitest::UserInput input;
    guitest::WhenModal answer([&](wxDialog* dialog) {
        auto* rule = dynamic_cast<NewYaraDialog*>(dialog);
        ASSERT_NE(rule, nullptr);
        guitest::Retype(input, rule->GetNameField(), "made_from_bytes");
        guitest::ClickMiddle(input, rule->GetCreateButton());
    });
    Invoke(Panel(), &ProjectPanel::OnContextAddAsciiToNewYara, new RangeClientData(0x40, 13));
    ASSERT_TRUE(guitest::WaitFor([&] { return finished > 0 && !m_window->Analysis()->IsRunning(); },
                                 std::chrono::seconds(60)));
    guitest::Flush();
    GetTestApp().Unbind(EVT_ANALYSIS_FINISHED, count, m_window->Analysis()->GetId());
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(m_view->GetSaveButton()->IsEnabled());
    EXPECT_EQ(Panel().GetCurrentYaraRule(), "made_from_bytes");
    const auto signatures = m_window->Analysis()->GetAnnotation<zefra::Signatures>();
    ASSERT_NE(signatures, nullptr);
    const zefra::ScanRule* made = signatures->GetRule("made_from_bytes");
    ASSERT_NE(made, nullptr) << m_view->GetEditor()->GetText();
    EXPECT_TRUE(made->matched);
    ASSERT_EQ(made->patterns.size(), 1u);
    EXPECT_EQ(made->patterns[0].matches, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0x40, 13}}));
}

} // namespace yarapatterns_test
