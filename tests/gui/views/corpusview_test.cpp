// The corpus view: nothing before a corpus search, the list and the CSV
// export of the three kinds of hits in their order (external hits count 0),
// the search box filtering on the path alone, and the escaping of paths and
// corpus names.
#include "engine/core/analysis.h"
#include "engine/lookup/lookup.h"
#include "gui/views/corpusview.h"
#include "tests/gui/views/listviews.h"
#include "tests/gui/views/lookupviews.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/recordingpanel.h"
#include "tests/support/settingguard.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/filedlg.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/srchctrl.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace corpusview_test {

namespace {

namespace fs = std::filesystem;
using testsupport::SettingGuard;

constexpr const char* kHeader = "Path,Type,Corpus,Number of hits\n";

// Hits placed by hand, as a corpus search would leave them.
class GivenCorpus : public zefra::CorpusMatches
{
public:
    using CorpusMatches::CorpusMatches;
    GivenCorpus& Local(std::wstring path, std::wstring corpus, std::uint64_t hits)
    {
        m_local.push_back({std::move(path), std::move(corpus), hits});
        return *this;
    }
    GivenCorpus& Project(std::wstring path, std::wstring corpus, std::uint64_t hits)
    {
        m_projects.push_back({std::move(path), std::move(corpus), hits});
        return *this;
    }
    GivenCorpus& External(std::wstring path, std::wstring corpus)
    {
        m_external.push_back({std::move(path), std::move(corpus)});
        return *this;
    }
};

using lookuptest::ReadFile;

class CorpusViewTest : public lookuptest::LookupViewTest<CorpusView>
{
protected:
    CorpusViewTest() : m_lastCwd(GetTestApp().GetCache(), "LastCwd") {}

    void SetUp() override
    {
        MakeWindow("corpus", wxSize(1200, 500),
                   testsupport::AnalysisBuilder(std::vector<std::uint8_t>(64, 0))
                       .Build(GetTestApp().GetAnalysisEnvironment()));
    }

    std::shared_ptr<GivenCorpus> Hits()
    {
        auto corpus = std::make_shared<GivenCorpus>(*m_analysis);
        corpus->Local(L"/samples/apt/dropper.exe", L"APT, 2024", 3)
            .Local(L"/samples/misc/readme.txt", L"dropper collection", 1)
            .Project(L"/cases/open/Dropper-v2.dll", L"Open projects", 12)
            .External(L"https://intel.example/files/ab12", L"Service \"One\"")
            .External(L"https://intel.example/files/dropper", L"Service");
        return corpus;
    }

    void Publish(std::shared_ptr<GivenCorpus> corpus)
    {
        m_analysis->Annotate(corpus, false);
        guitest::WaitFor([&] { return m_view->GetCorpus() == corpus; }, std::chrono::seconds(5));
        guitest::Flush();
    }

    std::string Export() { return LookupViewTest::Export("corpus", kHeader); }

    std::vector<wxString> Paths() const
    {
        std::vector<wxString> out;
        for (int row = 0; row < m_view->GetList()->GetItemCount(); ++row)
            out.push_back(m_view->GetList()->GetTextValue(row, 0));
        return out;
    }

    void TypeSearch(const wxString& text)
    {
        ASSERT_TRUE(m_input.Focus(m_view->GetSearch()));
        m_view->GetSearch()->SelectAll();
        if (text.empty())
            m_input.Key(WXK_DELETE);
        else
            m_input.Type(text);
        guitest::Flush();
    }

    SettingGuard m_lastCwd;
};

const char* const kAllLines = "/samples/apt/dropper.exe,Local file,\"APT, 2024\",3\n"
                              "/samples/misc/readme.txt,Local file,dropper collection,1\n"
                              "/cases/open/Dropper-v2.dll,Open project,Open projects,12\n"
                              "https://intel.example/files/ab12,External,\"Service \"\"One\"\"\",0\n"
                              "https://intel.example/files/dropper,External,Service,0\n";

// Before a corpus search the list is empty and the export holds the header
// alone; the finished search fills both, local hits first, then the open
// projects, then the external ones, which count no hits.
TEST_F(CorpusViewTest, HitsFollowTheFinishedSearch)
{
    Open();
    EXPECT_EQ(m_view->GetCorpus(), nullptr);
    EXPECT_EQ(m_view->GetList()->GetItemCount(), 0);
    EXPECT_EQ(Export(), "");

    Publish(Hits());
    EXPECT_EQ(Export(), kAllLines);
    EXPECT_EQ(Paths(), (std::vector<wxString>{"/samples/apt/dropper.exe", "/samples/misc/readme.txt",
                                              "/cases/open/Dropper-v2.dll", "https://intel.example/files/ab12",
                                              "https://intel.example/files/dropper"}));
    wxDataViewListCtrl* list = m_view->GetList();
    EXPECT_EQ(list->GetTextValue(2, 1), "Open project");
    EXPECT_EQ(list->GetTextValue(2, 3), "12");
    EXPECT_EQ(list->GetTextValue(3, 1), "External");
    EXPECT_EQ(list->GetTextValue(3, 3), "0");

    // A view made after the search shows its hits at once.
    auto* later = new CorpusView(m_panel, m_frame);
    EXPECT_EQ(later->GetList()->GetItemCount(), 5);
    later->Destroy();
}

// The search text, typed, keeps the hits whose path holds it, whatever the
// case: a corpus name holding it keeps nothing.
TEST_F(CorpusViewTest, SearchFiltersOnThePathOnly)
{
    Open();
    Publish(Hits());
    TypeSearch("DROPPER");
    EXPECT_EQ(Paths(), (std::vector<wxString>{"/samples/apt/dropper.exe", "/cases/open/Dropper-v2.dll",
                                              "https://intel.example/files/dropper"}));
    EXPECT_EQ(Export(), "/samples/apt/dropper.exe,Local file,\"APT, 2024\",3\n"
                        "/cases/open/Dropper-v2.dll,Open project,Open projects,12\n"
                        "https://intel.example/files/dropper,External,Service,0\n");
    TypeSearch("collection");
    EXPECT_TRUE(Paths().empty());
    EXPECT_EQ(Export(), "");
    TypeSearch("");
    EXPECT_EQ(Export(), kAllLines);
}

// The export dialog: its title, file name and starting folder.
TEST_F(CorpusViewTest, ExportAsksWhereToSave)
{
    Open();
    Publish(Hits());
    const fs::path folder = fs::temp_directory_path() / ("quorix-corpus-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    GetTestApp().GetCache()->Write("LastCwd", wxString::FromUTF8(folder.string()));
    const fs::path path = folder / "hits.csv";
    wxString title, name, directory;
    {
        guitest::FileDialogAnswer answer(m_input, wxString::FromUTF8(path.string()), [&](wxFileDialog* chooser) {
            title = chooser->GetMessage();
            name = chooser->GetFilename();
            directory = chooser->GetDirectory();
        });
        EXPECT_TRUE(m_view->Export());
        guitest::WaitFor([&] { return fs::exists(path); }, std::chrono::seconds(10));
        guitest::Flush();
    }
    EXPECT_EQ(title, "Save corpus hits as");
    EXPECT_EQ(name, "corpus.csv");
    EXPECT_EQ(directory, wxString::FromUTF8(folder.string()));
    EXPECT_EQ(ReadFile(path), std::string(kHeader) + kAllLines);
    fs::remove_all(folder);
}

} // namespace

} // namespace corpusview_test
