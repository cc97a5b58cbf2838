// The right-click commands on scripts, rules, searches and sub-files, each
// given its menu's client data as the menu gives it: the find dialog opened
// on a string's text or a range's digits (the selection's nibble mask as
// "?"), the snippet copied and the help page opened, the calculator's
// input, rule searches and their refusals, a member of an archive dumped to
// disk, the selection wrapped into a new PE file, and "Download and
// Analyze" from a local server (the URL shown first; a URL that is not
// http or https never fetched; the download itself in the script view). A
// wrong client data class does nothing.
#include "engine/code/cfg.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/data/components.h"
#include "engine/lookup/lookup.h"
#include "gui/app/configstore.h"
#include "gui/app/events.h"
#include "gui/app/pymodule.h"
#include "gui/dialogs/calcdialog.h"
#include "gui/dialogs/finddialog.h"
#include "gui/markup/bmleditor.h"
#include "gui/views/capaview.h"
#include "gui/views/scriptedit.h"
#include "gui/window/disasmwin.h"
#include "gui/workspace/clientdata.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/datainterpreter.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/httpserver.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"
#include "tests/support/runwait.h"

#include <gtest/gtest.h>
#include <pybind11/pybind11.h>
#include <wx/button.h>
#include <wx/choicebk.h>
#include <wx/clipbrd.h>
#include <wx/stc/stc.h>
#include <wx/dataview.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <unistd.h>

namespace scriptcommands_test {

namespace {

namespace fs = std::filesystem;
using Handler = void (ProjectPanel::*)(wxCommandEvent&);

// Runs a command as its menu reports it: the menu carries `data`.
void Send(ProjectPanel* panel, Handler handler, wxClientData* data)
{
    wxMenu menu;
    menu.SetClientObject(data);
    wxCommandEvent event(wxEVT_MENU, wxID_ANY);
    event.SetEventObject(&menu);
    (panel->*handler)(event);
}

bool Logged(const StatusLog& log, const wxString& text)
{
    return std::find(log.messages.begin(), log.messages.end(), text) != log.messages.end();
}

// An element scripts reach, as the engine's scriptable elements answer.
class ScriptedNote : public zefra::LocalizedNote, public zefra::ScriptableNote
{
public:
    ScriptedNote() : zefra::LocalizedNote(0x10, 4) {}
    std::wstring GetScriptSnippet(const std::shared_ptr<zefra::Analysis>&) const override
    {
        return L"analysis.get_annotation('FUNC').find(0x10)";
    }
    std::string GetScriptHelp() const override { return "/scripting/functions.html"; }
};

class ScriptCommandsTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        GetTestApp().EnsureMainWindow();
        testsupport::EnsureDataInterpreter();
    }

    void SetUp() override { m_window = GetTestApp().GetWindow(); }

    void TearDown() override
    {
        m_window->m_launchBrowser = nullptr;
        for (auto* panel : m_opened)
            guitest::WaitForFirstRun(panel->GetAnalysis());
        GetTestApp().CloseAllProjects();
    }

    ProjectPanel* Open(const fs::path& path)
    {
        ProjectPanel* panel =
            m_window->StartProject(wxString::FromUTF8(path.string()), nullptr, nullptr, nullptr, true);
        EXPECT_NE(panel, nullptr);
        if (panel) {
            m_opened.push_back(panel);
            guitest::WaitForFirstRun(panel->GetAnalysis());
        }
        guitest::Flush();
        return panel;
    }

    ProjectPanel* OpenBytes(const std::string& bytes)
    {
        ProjectPanel* panel = m_window->StartProject(
            wxString(),
            std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), L"bytes.bin",
                                                L""),
            nullptr, nullptr, true);
        EXPECT_NE(panel, nullptr);
        if (panel) {
            m_opened.push_back(panel);
            guitest::WaitForFirstRun(panel->GetAnalysis(), std::chrono::seconds(60));
        }
        guitest::Flush();
        return panel;
    }

    // The 'SEL' element over the last selection, as the selection menu
    // passes it.
    static NoteClientData* SelectionData(ProjectPanel* panel, zefra::Address start, zefra::Address end)
    {
        const auto& analysis = panel->GetAnalysis();
        analysis->Select(zefra::SelectedRange(start, end));
        const auto selected = analysis->GetAnnotation(zefra::Selected::tag);
        auto it = selected->find(start);
        EXPECT_FALSE(it.AtEnd());
        return new NoteClientData(selected, it.Get(), start, end - start);
    }

    // The element of `tag` at `address`, as the element's menu passes it.
    static NoteClientData* ElementData(ProjectPanel* panel, zefra::Tag tag, zefra::Address address)
    {
        const auto annotation = panel->GetAnalysis()->GetAnnotation(tag);
        EXPECT_TRUE(annotation);
        auto it = annotation->find(address);
        EXPECT_FALSE(it.AtEnd());
        return new NoteClientData(annotation, it.Get(), it.GetAddress(), it.Get()->GetSize());
    }

    // The find dialog's page and text when `command` opens it (then closed
    // with Escape).
    std::pair<int, wxString> FindDialogOf(const std::function<void()>& command)
    {
        std::pair<int, wxString> seen{-1, wxString()};
        guitest::WhenModal act([&](wxDialog* dialog) {
            auto* find = dynamic_cast<FindDialog*>(dialog);
            ASSERT_NE(find, nullptr);
            seen.first = find->GetBook()->GetSelection();
            seen.second = find->GetTextField(seen.first)->GetValue();
            m_input.Key(WXK_ESCAPE);
        });
        command();
        return seen;
    }

    std::size_t ProjectCount() const { return m_window->GetProjects().size(); }
    // The workspace's script view, where the data scripts run.
    static ScriptEdit* Console(ProjectPanel* panel)
    {
        return dynamic_cast<ScriptEdit*>(panel->GetView(VIEW_SCRIPT));
    }
    // Waits until neither a script nor the analysis of `panel` runs.
    static void WaitIdle(ProjectPanel* panel)
    {
        guitest::WaitFor([&] { return !panel->IsScriptRunning() && !panel->GetAnalysis()->IsRunning(); },
                         std::chrono::seconds(60));
        guitest::Flush();
    }
    ProjectPanel* Newest() const
    {
        ProjectPanel* newest = nullptr;
        for (const auto& [id, panel] : m_window->GetProjects())
            if (std::find(m_opened.begin(), m_opened.end(), panel) == m_opened.end())
                newest = panel;
        return newest;
    }

    guitest::UserInput m_input;
    DisasmWindow* m_window = nullptr;
    std::vector<ProjectPanel*> m_opened;
};

// The selection's digits keep its nibble mask ("?" for a free nibble); any
// other element gives whole bytes; a place without file bytes is refused.
TEST_F(ScriptCommandsTest, SearchingARangeOpensTheRawBytesPageWithItsDigits)
{
    ProjectPanel* panel = OpenBytes(std::string("\x10\x8B\x00\x45\x20", 5));
    ASSERT_NE(panel, nullptr);
    auto* selection = SelectionData(panel, 1, 4);
    zefra::SelectedRange masked(1, 4);
    masked.SetMask(2, 3, zefra::MASK_EXCLUDED);
    masked.SetMask(3, 4, zefra::MASK_HIGH);
    panel->GetAnalysis()->Select(masked);
    EXPECT_EQ(FindDialogOf([&] { Send(panel, &ProjectPanel::OnContextSearchSelection, selection); }),
              std::make_pair(0, wxString("8B??4?")));
    EXPECT_EQ(FindDialogOf([&] {
                  Send(panel, &ProjectPanel::OnContextSearchSelection, new RangeClientData(1, 2));
              }),
              std::make_pair(0, wxString("8B00")));

    guitest::WhenModal act([](wxDialog*) {});
    Send(panel, &ProjectPanel::OnContextSearchSelection, new RangeClientData(0x100000, 2));
    EXPECT_EQ(act.GetMessages(), std::vector<wxString>{"Cannot convert address to file offset"});
    Send(panel, &ProjectPanel::OnContextSearchSelection, new AddressClientData(1));
    EXPECT_EQ(act.GetMessages().size(), 1u) << "an address alone is not a range";
    EXPECT_TRUE(act.GetTitles().empty());
}

// A string element searches its own text, the string menu's text its text.
TEST_F(ScriptCommandsTest, SearchingAStringOpensTheTextPage)
{
    ProjectPanel* panel = Open(fs::path(buildpaths::FixtureDir()) / "sample-native.elf");
    ASSERT_NE(panel, nullptr);
    const auto strings = panel->GetAnalysis()->GetAnnotation(zefra::Strings::tag);
    ASSERT_TRUE(strings && strings->size() > 0);
    auto it = strings->begin();
    const auto* string = dynamic_cast<const zefra::String*>(it.Get());
    ASSERT_NE(string, nullptr);
    EXPECT_EQ(FindDialogOf([&] {
                  Send(panel, &ProjectPanel::OnContextSearchString,
                       new NoteClientData(strings, string, it.GetAddress(), string->GetSize()));
              }),
              std::make_pair(2, wxString(string->GetText())));
    EXPECT_EQ(FindDialogOf([&] {
                  Send(panel, &ProjectPanel::OnContextSearchString, new wxStringClientData("needle <x>"));
              }),
              std::make_pair(2, wxString("needle <x>")));
}

// The snippet goes to the clipboard and the status line; the help page
// opens in the browser; the script editor does not exist yet. Elements
// scripts do not reach, and other client data, do nothing.
TEST_F(ScriptCommandsTest, SnippetsAndHelpPagesOfScriptableElements)
{
    ProjectPanel* panel = OpenBytes("a few bytes");
    ASSERT_NE(panel, nullptr);
    const ScriptedNote element;
    const wxString snippet = "analysis.get_annotation('FUNC').find(0x10)";
    const auto data = [&] { return new NoteClientData(nullptr, &element, 0x10, 4); };

    std::vector<wxString> opened;
    m_window->m_launchBrowser = [&](const wxString& location) { opened.push_back(location); };
    StatusLog log;
    Send(panel, &ProjectPanel::OnContextScriptCopy, data());
    EXPECT_TRUE(Logged(log, snippet + " copied to clipboard"));
    wxString pasted;
    if (wxClipboardLocker locker; !!locker) {
        wxTextDataObject text;
        if (wxTheClipboard->GetData(text))
            pasted = text.GetText();
    }
    EXPECT_EQ(pasted, snippet);

    Send(panel, &ProjectPanel::OnContextScriptHelp, data());
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].EndsWith("doc/scripting/functions.html")) << opened[0];
    EXPECT_TRUE(wxFileExists(opened[0])) << opened[0];

    // The snippet goes to the script editor at its caret, which ends behind it.
    Send(panel, &ProjectPanel::OnContextScriptToEditor, data());
    auto* scripts = dynamic_cast<ScriptEdit*>(panel->GetView(VIEW_SCRIPT));
    ASSERT_NE(scripts, nullptr);
    EXPECT_EQ(panel->GetCurrentViewId(), VIEW_SCRIPT);
    const wxString text = scripts->GetEditor()->GetText();
    EXPECT_TRUE(text.EndsWith(snippet)) << text;
    EXPECT_EQ(scripts->GetEditor()->GetCurrentPos(), scripts->GetEditor()->GetLength());
    EXPECT_TRUE(scripts->GetEditor()->IsShown());

    // An element scripts do not reach, or no element at all.
    log.messages.clear();
    Send(panel, &ProjectPanel::OnContextScriptCopy, SelectionData(panel, 0, 2));
    Send(panel, &ProjectPanel::OnContextScriptHelp, new RangeClientData(0, 2));
    Send(panel, &ProjectPanel::OnContextScriptToEditor, new wxStringClientData("x"));
    EXPECT_TRUE(log.messages.empty());
    EXPECT_EQ(scripts->GetEditor()->GetText(), text);
    EXPECT_EQ(opened.size(), 1u);
}

// The calculator opens over the workspace on the address as the views print
// it, stored as its last input. Our address printer writes no "#" or "@"
// prefix, so the input is the printed number itself.
TEST_F(ScriptCommandsTest, TheCalculatorOpensOnTheAddressAsPrinted)
{
    ProjectPanel* panel = Open(fs::path(buildpaths::FixtureDir()) / "sample-native.elf");
    ASSERT_NE(panel, nullptr);
    const auto& analysis = panel->GetAnalysis();
    const zefra::Address entry = analysis->GetEntryPoint();
    const auto calculators = [panel] {
        std::vector<CalcDialog*> found;
        for (wxWindow* child : panel->GetChildren())
            if (auto* calc = dynamic_cast<CalcDialog*>(child); calc && !calc->IsBeingDeleted())
                found.push_back(calc);
        return found;
    };
    Send(panel, &ProjectPanel::OnContextCalculator, new AddressClientData(entry));
    const wxString printed(analysis->ppa(entry, false, false));
    EXPECT_EQ(GetTestApp().GetCache()->Read("GUI/LastCalcInput", wxString()), printed);
    auto opened = calculators();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]->GetInput()->GetValue(), printed);
    EXPECT_TRUE(opened[0]->IsShown());
    opened[0]->Destroy();
    guitest::Flush();

    Send(panel, &ProjectPanel::OnContextCalculator, new wxStringClientData("0x10"));
    EXPECT_TRUE(calculators().empty());
}

// A rule name the engine refuses is shown, and nothing runs; an accepted
// one searches the file with the next run. Opening a Yara rule the last
// scan does not have shows the Yara view and opens nothing, and so does a
// capa rule the capa view does not hold.
TEST_F(ScriptCommandsTest, RuleSearchesRunOrSayWhyNot)
{
    ProjectPanel* panel = OpenBytes("some bytes to search");
    ASSERT_NE(panel, nullptr);
    const auto& analysis = panel->GetAnalysis();
    struct Case
    {
        Handler handler;
        const char* name;
        bool refused;
    };
    const Case cases[] = {
        {&ProjectPanel::OnContextFindYaraMatches, "not an identifier!", true},
        {&ProjectPanel::OnContextFindYaraMatches, "suspicious_rule", false},
        {&ProjectPanel::OnContextFindCapaMatches, "", true},
        {&ProjectPanel::OnContextFindCapaMatches, "create a process", false},
    };
    // One counter bound for the whole test: unbinding it between the runs
    // left a hole in the hub's handler table that a nested dispatch of the
    // next run compacted under the outer one (a toolkit assertion).
    int runs = 0;
    const auto count = [&](AnalysisEvent& event) {
        event.Skip();
        ++runs;
    };
    GetHub()->Bind(EVT_ANALYSIS_FINISHED, count, panel->GetAnalysisId());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runs = 0;
        guitest::WhenModal act([](wxDialog*) {});
        Send(panel, c.handler, new wxStringClientData(c.name));
        if (c.refused) {
            ASSERT_EQ(act.GetMessages().size(), 1u);
            EXPECT_FALSE(act.GetMessages()[0].empty());
            guitest::Flush();
            EXPECT_FALSE(analysis->IsRunning());
        } else {
            EXPECT_TRUE(act.GetMessages().empty()) << act.GetMessages()[0];
            EXPECT_TRUE(guitest::WaitFor([&] { return runs > 0; }, std::chrono::seconds(60)));
        }
        guitest::WaitFor([&] { return !analysis->IsRunning(); }, std::chrono::seconds(60));
        guitest::Flush();
    }
    GetHub()->Unbind(EVT_ANALYSIS_FINISHED, count, panel->GetAnalysisId());
    StatusLog log;
    Send(panel, &ProjectPanel::OnContextOpenYaraRule, new wxStringClientData("suspicious_rule"));
    EXPECT_EQ(panel->GetCurrentViewId(), 8);
    EXPECT_NE(panel->GetCurrentYaraRule(), "suspicious_rule");
    Send(panel, &ProjectPanel::OnContextOpenCapaRule, new wxStringClientData("create a process"));
    EXPECT_EQ(panel->GetCurrentViewId(), VIEW_CAPA);
    EXPECT_TRUE(panel->GetCapaView()->GetCurrentRuleName().empty());
    Send(panel, &ProjectPanel::OnContextOpenCapaRule, new AddressClientData(0));
    EXPECT_TRUE(log.messages.empty());
}

// "Scan other files ...": after the folder is chosen (Cancel searches
// nothing), a corpus search runs with the rule's source and name, the chosen
// folder named after itself, the configured corpora and the files of the
// other open workspaces; its end reports the hits and shows the corpus view.
// A rule the last scan does not have is refused.
TEST_F(ScriptCommandsTest, ScanOtherFilesSearchesTheCollectionsForTheRule)
{
    const std::string start = R"(X5O!P%@AP[4\PZX54(P^)7CC)7})";
    const std::string name = "$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    const fs::path folder = fs::path(buildpaths::FixtureDir()) / ("rulescan-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "sub");
    fs::create_directories(folder / "extra");
    std::ofstream(folder / "sub" / "test.com", std::ios::binary) << start << name;
    std::ofstream(folder / "named.txt", std::ios::binary) << "a text that quotes " << name;
    std::ofstream(folder / "clean.txt", std::ios::binary) << "nothing to see";
    const fs::path other = folder / "extra" / "other.bin";
    std::ofstream(other, std::ios::binary) << "another sample, open beside";
    GetTestApp().GetConfig()->Write("/Corpus/extra", wxString::FromUTF8((folder / "extra").string()));

    ProjectPanel* beside = Open(other);
    ProjectPanel* panel = OpenBytes(start + name);
    ASSERT_NE(panel, nullptr);
    ASSERT_NE(beside, nullptr);
    const auto& analysis = panel->GetAnalysis();

    wxString chooser;
    {
        guitest::WhenModal act([&](wxDialog* dialog) {
            if (auto* dirs = dynamic_cast<wxDirDialog*>(dialog)) {
                chooser = dirs->GetMessage();
                m_input.Key(WXK_ESCAPE);
                guitest::WaitFor([&] { return !dirs->IsModal(); }, std::chrono::seconds(5));
            }
        });
        Send(panel, &ProjectPanel::OnContextScanOtherFiles, new wxStringClientData("antivirus_test_file"));
        guitest::Flush();
    }
    EXPECT_EQ(chooser, "Scan the files of a folder with Yara rule antivirus_test_file");
    EXPECT_FALSE(analysis->HasAnnotation(zefra::CorpusMatches::tag));

    StatusLog log;
    ASSERT_TRUE(panel->ScanFolderWithRule("antivirus_test_file", folder, true));
    // The search runs on the job runner: its result is the sign it ran.
    guitest::WaitFor([&] { return analysis->HasAnnotation(zefra::CorpusMatches::tag) && !analysis->IsRunning(); },
                     std::chrono::seconds(60));
    guitest::Flush();
    std::string logged;
    for (const zefra::AnalysisError& error : analysis->GetLog())
        logged += error.ToString() + "\n";
    ASSERT_TRUE(analysis->HasAnnotation(zefra::CorpusMatches::tag)) << logged;
    const auto corpus = std::dynamic_pointer_cast<zefra::CorpusMatches>(analysis->GetAnnotation(zefra::CorpusMatches::tag));
    ASSERT_NE(corpus, nullptr);
    const zefra::CorpusQuery& query = corpus->GetQuery();
    EXPECT_EQ(query.rule, "antivirus_test_file");
    EXPECT_NE(query.ruleSource.find("rule antivirus_test_file"), std::string::npos);
    EXPECT_TRUE(query.partial);
    ASSERT_EQ(query.corpora.size(), 2u);
    EXPECT_EQ(query.corpora[0].first, L"rulescan-" + std::to_wstring(getpid()));
    EXPECT_EQ(query.corpora[0].second, folder);
    EXPECT_EQ(query.corpora[1].first, L"extra");
    EXPECT_EQ(query.corpora[1].second, folder / "extra");
    EXPECT_EQ(query.projects, (std::vector<fs::path>{other}));
    EXPECT_TRUE(query.external);
    EXPECT_EQ(query.timeoutSeconds, 20);

    std::vector<std::wstring> hits;
    for (const zefra::CorpusHit& hit : corpus->GetLocalHits())
        hits.push_back(hit.corpus + L":" + fs::path(hit.path).filename().wstring());
    std::sort(hits.begin(), hits.end());
    const std::wstring corpusName = L"rulescan-" + std::to_wstring(getpid());
    EXPECT_EQ(hits, (std::vector<std::wstring>{corpusName + L":named.txt", corpusName + L":test.com"}));
    EXPECT_TRUE(Logged(log, wxString::Format("%zu corpus hits", corpus->GetHitCount())));
    EXPECT_EQ(panel->GetCurrentViewId(), VIEW_CORPUS);

    guitest::WhenModal refused([](wxDialog*) {});
    Send(panel, &ProjectPanel::OnContextScanOtherFiles, new wxStringClientData("no_such_rule"));
    EXPECT_EQ(refused.GetMessages(), (std::vector<wxString>{"The last Yara scan has no rule no_such_rule"}));
    Send(panel, &ProjectPanel::OnContextScanOtherFiles, new AddressClientData(0));
    EXPECT_EQ(refused.GetTitles().size(), 0u) << "a wrong client data class asks nothing";
    GetTestApp().GetConfig()->DeleteGroup("Corpus");
    fs::remove_all(folder);
}

// "Dump to file ..." asks the member's password, suggests its name and
// writes its bytes where the user types; Cancel writes nothing.
TEST_F(ScriptCommandsTest, AnArchiveMemberIsDumpedWhereTheUserSays)
{
    ProjectPanel* panel = Open(fs::path(buildpaths::FixtureDir()) / "archives" / "encrypted.zip");
    ASSERT_NE(panel, nullptr);
    const auto type = panel->GetAnalysis()->GetOrCreate<zefra::FileType>();
    ASSERT_EQ(type->GetVirtualFileSystem().size(), 1u);
    const zefra::VirtualFile& member = type->GetVirtualFileSystem()[0];
    // In the test's own folder: the chooser lists the folder typed into, and
    // the shared temporary folder can hold thousands of entries.
    const fs::path target = fs::path(GetTestApp().GetRoot().utf8_string()) / "dumped-member.txt";
    fs::remove(target);
    for (bool accept : {false, true}) {
        SCOPED_TRACE(accept);
        std::vector<wxString> names;
        bool chosen = false;
        guitest::WhenModal act([&](wxDialog* dialog) {
            if (auto* chooser = dynamic_cast<wxFileDialog*>(dialog)) {
                // The native dialog reports itself modal twice: act once.
                if (chosen)
                    return;
                chosen = true;
                names.push_back(chooser->GetMessage() + ": " + chooser->GetFilename());
                if (accept) {
                    guitest::TypeFileDialogPath(m_input, chooser, wxString::FromUTF8(target.string()));
                } else {
                    m_input.Key(WXK_ESCAPE);
                    guitest::WaitFor([&] { return !chooser->IsModal(); }, std::chrono::seconds(5));
                }
                return;
            }
            guitest::Retype(m_input, guitest::FindTextEntry(dialog), "secret");
            guitest::ClickOk(m_input, dialog);
        });
        Send(panel, &ProjectPanel::OnContextDumpVirtualFile, new NoteClientData(type, &member, 0, 0));
        ASSERT_FALSE(act.GetTitles().empty());
        EXPECT_EQ(act.GetTitles()[0], "Please enter file password");
        EXPECT_EQ(names, std::vector<wxString>{"Save to file: secret.txt"});
        EXPECT_TRUE(act.GetMessages().empty());
        EXPECT_EQ(fs::exists(target), accept);
    }
    std::ifstream in(target, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written.substr(0, 31), "Hello from inside the archive.\n");
    EXPECT_EQ(written.size(), 310u);
    fs::remove(target);
}

// "Encapsulate in new ..." on the selection keeps it; on another element
// it selects the element first. The data script runs in the script view,
// which shows only its output; the new program it makes opens when it ends.
TEST_F(ScriptCommandsTest, TheSelectionBecomesANewPeFile)
{
    ProjectPanel* panel = Open(fs::path(buildpaths::FixtureDir()) / "sample-native.elf");
    ASSERT_NE(panel, nullptr);
    const auto& analysis = panel->GetAnalysis();
    const auto functions = analysis->GetAnnotation(zefra::Functions::tag);
    const zefra::Address start = functions->begin().GetAddress();
    const std::uint64_t size = functions->begin().Get()->GetSize();

    Send(panel, &ProjectPanel::OnContextSaveAsNewPe, SelectionData(panel, start, start + 3));
    ScriptEdit* console = Console(panel);
    ASSERT_NE(console, nullptr);
    EXPECT_FALSE(console->GetEditor()->IsShown()) << "the output alone";
    EXPECT_TRUE(console->GetOutput()->IsShown());
    ProjectPanel* made = nullptr;
    ASSERT_TRUE(guitest::WaitFor([&] { return (made = Newest()) != nullptr; }, std::chrono::seconds(30)))
        << console->GetOutput()->GetText();
    m_opened.push_back(made);
    EXPECT_TRUE(console->GetScriptPath().EndsWith("save_as_new_pe.py")) << console->GetScriptPath();
    EXPECT_EQ(analysis->GetOrCreate<zefra::Selected>()->GetLastSelection().GetEnd(), start + 3);
    const auto file = made->GetAnalysis()->GetFile();
    EXPECT_TRUE(wxString(file->GetName()).StartsWith("new_pe_at_")) << wxString(file->GetName());
    EXPECT_TRUE(console->GetOutput()->GetText().Contains("bytes of a new PE file"));
    EXPECT_EQ(file->ReadCopy(0, 2), "MZ");
    ASSERT_TRUE(guitest::WaitForFirstRun(made->GetAnalysis()));
    EXPECT_EQ(made->GetAnalysis()->GetOrCreate<zefra::FileType>()->GetFiletypeName().substr(0, 2), "PE");

    WaitIdle(panel);
    Send(panel, &ProjectPanel::OnContextSaveAsNewElf, ElementData(panel, zefra::Functions::tag, start));
    const auto selection = analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    EXPECT_EQ(selection.GetStart(), start);
    EXPECT_EQ(selection.GetEnd(), start + size);
    ProjectPanel* elf = nullptr;
    ASSERT_TRUE(guitest::WaitFor([&] { return (elf = Newest()) != nullptr; }, std::chrono::seconds(30)));
    m_opened.push_back(elf);
    EXPECT_EQ(elf->GetAnalysis()->GetFile()->ReadCopy(0, 4), "\x7f" "ELF");
}

// "Download and Analyze" shows the URL the file holds before fetching it;
// "No" fetches nothing; "Yes" runs the download in the script view (the
// window goes on meanwhile) and what the server sent opens when it ends. A
// URL that is not http or https is refused without a request.
TEST_F(ScriptCommandsTest, DownloadAndAnalyzeShowsTheUrlFirst)
{
    guitest::HttpServer server("downloaded payload");
    const std::string url = "http://127.0.0.1:" + std::to_string(server.GetPort()) + "/files/payload.bin";
    const std::string refused = "file:///etc/passwd";
    ProjectPanel* panel = OpenBytes("head" + url + std::string(2, '\0') + refused + std::string(2, '\0'));
    ASSERT_NE(panel, nullptr);

    {
        guitest::ModalAnswerer no(wxID_NO);
        Send(panel, &ProjectPanel::OnContextDownloadSelection, SelectionData(panel, 4, 4 + url.size()));
        ASSERT_EQ(no.GetMessages().size(), 1u);
        EXPECT_EQ(no.GetMessages()[0].text, wxString::Format("Download %s and analyze it?", url));
        EXPECT_EQ(server.GetRequests(), 0);
        EXPECT_FALSE(Console(panel) && Console(panel)->IsRunning());
    }
    {
        guitest::WhenModal yes([](wxDialog*) {});
        Send(panel, &ProjectPanel::OnContextDownloadSelection, SelectionData(panel, 4, 4 + url.size()));
        EXPECT_EQ(yes.GetMessages(), std::vector<wxString>{wxString::Format("Download %s and analyze it?", url)});
    }
    ScriptEdit* console = Console(panel);
    ASSERT_NE(console, nullptr);
    EXPECT_EQ(panel->GetCurrentViewId(), VIEW_SCRIPT);
    ProjectPanel* fetched = nullptr;
    ASSERT_TRUE(guitest::WaitFor([&] { return (fetched = Newest()) != nullptr; }, std::chrono::seconds(30)))
        << console->GetOutput()->GetText();
    m_opened.push_back(fetched);
    EXPECT_EQ(server.GetRequests(), 1);
    const wxString output = console->GetOutput()->GetText();
    EXPECT_TRUE(output.Contains(wxString::Format("Downloading %s ...", url))) << output;
    EXPECT_TRUE(output.Contains("18 bytes downloaded")) << output;
    const auto file = fetched->GetAnalysis()->GetFile();
    EXPECT_EQ(wxString(file->GetName()), "payload.bin");
    EXPECT_EQ(file->ReadCopy(0, file->GetSize()), "downloaded payload");

    WaitIdle(panel);
    const std::uint64_t at = 4 + url.size() + 2;
    guitest::WhenModal act([](wxDialog*) {});
    Send(panel, &ProjectPanel::OnContextDownloadSelection, SelectionData(panel, at, at + refused.size()));
    ASSERT_EQ(act.GetMessages().size(), 1u);
    EXPECT_TRUE(act.GetMessages()[0].StartsWith("Cannot download the selected string: ValueError: only http and "
                                                "https"))
        << act.GetMessages()[0];
    EXPECT_FALSE(console->IsRunning());
    EXPECT_EQ(server.GetRequests(), 1);
}

// A slow download shows its progress in the script view, whose stop button
// ends it at once; nothing is opened. A user name and password in the URL
// show nowhere: not in the question, not in the output, not in the error of
// a download that fails.
TEST_F(ScriptCommandsTest, ADownloadRunsInTheScriptViewAndItsStopButtonEndsIt)
{
    const auto python = GetTestApp().GetAnalysisEnvironment()->GetPython();
    const auto locked = [&](const std::function<void()>& work) {
        std::lock_guard<std::recursive_mutex> lock(python->GetPybindLock());
        pybind11::gil_scoped_acquire gil;
        work();
    };
    pybind11::object server;
    std::string url, shown, refusedUrl, refusedShown;
    locked([&] {
        namespace py = pybind11;
        py::module_::import("sys").attr("path").attr("insert")(0, std::string(buildpaths::SourceDir()) + "/tests/support");
        const py::module_ servers = py::module_::import("localservers");
        py::dict routes;
        routes["/slow.bin"] = servers.attr("drip")(20);
        server = servers.attr("Server")(routes);
        url = server.attr("url")("/slow.bin", "user:s3cret@").cast<std::string>();
        shown = server.attr("url")("/slow.bin").cast<std::string>();
        const py::object gone = servers.attr("Server")(py::dict());
        refusedUrl = gone.attr("url")("/gone.bin", "user:s3cret@").cast<std::string>();
        refusedShown = gone.attr("url")("/gone.bin").cast<std::string>();
        gone.attr("close")();
    });
    ProjectPanel* panel = OpenBytes("head" + url + std::string(2, '\0') + refusedUrl + std::string(2, '\0'));
    ASSERT_NE(panel, nullptr);
    const std::size_t projects = ProjectCount();

    {
        guitest::WhenModal yes([](wxDialog*) {});
        Send(panel, &ProjectPanel::OnContextDownloadSelection, SelectionData(panel, 4, 4 + url.size()));
        EXPECT_EQ(yes.GetMessages(), std::vector<wxString>{wxString::Format("Download %s and analyze it?", shown)});
    }
    ScriptEdit* console = Console(panel);
    ASSERT_NE(console, nullptr);
    // The command returned while the download goes on.
    ASSERT_TRUE(console->IsRunning());
    ASSERT_TRUE(guitest::WaitFor([&] { return console->GetOutput()->GetText().Contains("Downloading"); }));
    EXPECT_TRUE(console->GetGauge()->IsShown());
    const auto stopped = std::chrono::steady_clock::now();
    guitest::ClickMiddle(m_input, console->FindWindow(5)); // the run button stops the run
    ASSERT_TRUE(guitest::WaitFor([&] { return !console->IsRunning(); }, std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5)) << "the download went on";
    guitest::WaitFor([&] { return !panel->GetAnalysis()->IsRunning(); }, std::chrono::seconds(30));
    guitest::Flush();
    EXPECT_EQ(ProjectCount(), projects) << "nothing opened";
    EXPECT_EQ(console->GetOutput()->GetText().Find("s3cret"), wxNOT_FOUND);

    const std::uint64_t at = 4 + url.size() + 2;
    {
        guitest::WhenModal act([](wxDialog*) {});
        Send(panel, &ProjectPanel::OnContextDownloadSelection, SelectionData(panel, at, at + refusedUrl.size()));
        ASSERT_EQ(act.GetMessages().size(), 1u);
        EXPECT_EQ(act.GetMessages()[0], wxString::Format("Download %s and analyze it?", refusedShown));
    }
    ASSERT_TRUE(guitest::WaitFor([&] { return !console->IsRunning(); }, std::chrono::seconds(30)));
    const wxString failed = console->GetOutput()->GetText();
    EXPECT_TRUE(failed.Contains(wxString::Format("cannot fetch %s", refusedShown))) << failed;
    EXPECT_EQ(failed.Find("s3cret"), wxNOT_FOUND) << failed;
    guitest::Flush();
    EXPECT_EQ(ProjectCount(), projects);
    locked([&] {
        server.attr("close")();
        server = pybind11::object();
    });
}

} // namespace

} // namespace scriptcommands_test
