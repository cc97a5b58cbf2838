// The disassembly view's export: the page shown as HTML (gutter and
// listing), as an SVG drawing and as a PNG image of the listing. Names from
// the file reach the listing; the HTML must parse with no element from the
// file, the SVG must be well-formed XML with none either, and the image must
// be a real picture of the listing. Write failures are told, and the save
// dialog is the user's way in.
#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/filetype.h"
#include "gui/markup/bmleditor.h"
#include "gui/toolkit/theme.h"
#include "gui/views/asmexport.h"
#include "gui/views/asmview.h"
#include "gui/views/viewfactory.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/buildpaths.h"
#include "tests/support/commandoutput.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/filedlg.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/sizer.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

namespace asmexport_test {

namespace {

namespace fs = std::filesystem;
using testsupport::AnalysisBuilder;

const wchar_t* const kScript = L"<script>alert(1)</script>";
const wchar_t* const kQuotes = L"a&b \"q\" 'x' ]]> \x01" L"end";
const wchar_t* const kImage = L"<img src=x onerror=alert(1)>";

//   1000 e8 0b 00 00 00   call <kQuotes> (0x1010)
//   1005 c3               ret            (user comment kImage)
//   1006 90 ...           nop
//   1010 c3               ret
std::shared_ptr<zefra::Analysis> HostileAnalysis()
{
    std::vector<std::uint8_t> bytes(0x20, 0x90);
    const std::uint8_t code[] = {0xe8, 0x0b, 0x00, 0x00, 0x00, 0xc3};
    std::copy(std::begin(code), std::end(code), bytes.begin());
    bytes[0x10] = 0xc3;
    using zefra::Region;
    return AnalysisBuilder(bytes, L"hostile.exe")
        .Mapping(0x400000, {Region(0x1000, bytes.size(), 0, bytes.size(), 0x401000, true, L"<b>x</b>",
                                   Region::READABLE | Region::EXECUTABLE)})
        .Code(zefra::ARCH_X86)
        .Functions({{0x1000, 6, kScript}, {0x1010, 1, kQuotes}})
        .Comment(0x1005, kImage)
        .Build(GetTestApp().GetAnalysisEnvironment());
}

struct Reading
{
    std::string verdict;
    std::set<std::string> tags;
    std::string text;
};

// What tests/tools/markup_check.py finds in the file.
Reading Read(const char* mode, const fs::path& path)
{
    const std::string out = RunCommand(std::string("/usr/bin/python3 '" + std::string(buildpaths::SourceDir()) + "/tests/tools/markup_check.py' ") +
                                       mode + " '" + path.string() + "'");
    std::istringstream lines(out);
    Reading r;
    std::string tags;
    std::getline(lines, r.verdict);
    std::getline(lines, tags);
    std::getline(lines, r.text);
    std::istringstream words(tags);
    for (std::string t; words >> t;)
        r.tags.insert(t);
    return r;
}

std::string Utf8(const wxString& s) { return s.ToStdString(wxConvUTF8); }

class AsmExportTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = fs::path(GetTestApp().GetRoot().utf8_string()) / "asmexport";
        fs::create_directories(m_dir);
        m_frame = new wxFrame(nullptr, wxID_ANY, "disassembly", wxDefaultPosition, wxSize(1000, 400));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_frame->Show();
        auto* panel = new ProjectPanel(&GetTestApp(), HostileAnalysis(), m_frame, nullptr, wxDefaultSize, false);
        panel->Hide();
        View* made = CreateView(panel, m_frame, VIEW_DISASSEMBLY, true);
        m_view = dynamic_cast<AsmView*>(made);
        ASSERT_NE(m_view, nullptr);
        m_frame->GetSizer()->Add(made, 1, wxEXPAND);
        m_frame->Layout();
        made->Show();
        guitest::Flush();
        m_view->GoTo(0x1000);
        guitest::Flush();
    }
    void TearDown() override
    {
        m_frame->Destroy();
        guitest::Flush();
        fs::remove_all(m_dir);
    }

    bool Write(const fs::path& path, wxString& error)
    {
        return WriteDisassemblyExport(wxString::FromUTF8(path.string()), *m_view->GetGutter(), *m_view->GetListing(),
                                      GetTestApp().GetTheme().GetNormalBackground(), error);
    }

    fs::path m_dir;
    wxFrame* m_frame = nullptr;
    AsmView* m_view = nullptr;
};

TEST_F(AsmExportTest, TheListingShowsTheHostileNames)
{
    const std::string shown = Utf8(m_view->GetListing()->GetText());
    for (const wchar_t* name : {kScript, L"a&b \"q\" 'x' ]]>", kImage})
        EXPECT_NE(shown.find(Utf8(name)), std::string::npos) << Utf8(name) << "\n" << shown;
}

// The page parses, holds only the page's own elements, and shows the names
// as text; the gutter comes first, the listing second.
TEST_F(AsmExportTest, HtmlEscapesTheTextOfTheFile)
{
    const fs::path path = m_dir / "listing.html";
    wxString error;
    ASSERT_TRUE(Write(path, error)) << error;
    EXPECT_TRUE(error.empty());
    const Reading page = Read("html", path);
    EXPECT_EQ(page.verdict, "ok");
    const std::set<std::string> own = {"html", "head", "title", "style", "body", "table", "tr", "td", "div", "pre", "br"};
    for (const std::string& tag : page.tags)
        EXPECT_TRUE(own.count(tag)) << "element <" << tag << "> in the page";
    for (const wchar_t* name : {kScript, L"a&b \"q\" 'x' ]]>", kImage, L"<b>x</b>"})
        EXPECT_NE(page.text.find(Utf8(name)), std::string::npos) << Utf8(name) << "\n" << page.text;
    const std::size_t title = page.text.find("Quorix disassembly view"), gutter = page.text.find("401000:"),
                      listing = page.text.find(Utf8(kScript));
    EXPECT_LT(title, gutter) << page.text;
    EXPECT_LT(gutter, listing) << page.text;
    EXPECT_NE(listing, std::string::npos) << page.text;
}

// The drawing is well-formed XML of drawing elements; the names are its
// text, a control character from the file replaced.
TEST_F(AsmExportTest, SvgIsWellFormedWithTheNamesAsText)
{
    const fs::path path = m_dir / "listing.svg";
    wxString error;
    ASSERT_TRUE(Write(path, error)) << error;
    const Reading drawing = Read("svg", path);
    EXPECT_EQ(drawing.verdict, "ok");
    for (const char* tag : {"script", "img", "b"})
        EXPECT_FALSE(drawing.tags.count(tag)) << "element <" << tag << "> in the drawing";
    EXPECT_TRUE(drawing.tags.count("text"));
    for (const wchar_t* name : {kScript, L"a&b \"q\" 'x' ]]> \uFFFD" L"end", kImage})
        EXPECT_NE(drawing.text.find(Utf8(name)), std::string::npos) << Utf8(name) << "\n" << drawing.text;
}

// The image has the listing's size, the theme's background and text drawn
// on it.
TEST_F(AsmExportTest, PngIsAnImageOfTheListing)
{
    const fs::path path = m_dir / "listing.png";
    wxString error;
    ASSERT_TRUE(Write(path, error)) << error;
    wxImage image;
    ASSERT_TRUE(image.LoadFile(wxString::FromUTF8(path.string()), wxBITMAP_TYPE_PNG));
    EXPECT_EQ(image.GetSize(), m_view->GetListing()->GetDocumentSize());
    const wxColour background = GetTestApp().GetTheme().GetNormalBackground();
    std::size_t inked = 0;
    std::set<unsigned> colours;
    const unsigned char* rgb = image.GetData();
    for (int i = 0; i < image.GetWidth() * image.GetHeight(); ++i, rgb += 3) {
        colours.insert(unsigned(rgb[0]) << 16 | unsigned(rgb[1]) << 8 | rgb[2]);
        inked += rgb[0] != background.Red() || rgb[1] != background.Green() || rgb[2] != background.Blue();
    }
    EXPECT_GT(inked, 200u) << "text is drawn";
    EXPECT_GE(colours.size(), 4u) << "the listing's colours";
}

// A file that cannot be written is told, whatever the format.
TEST_F(AsmExportTest, AFileThatCannotBeWrittenIsTold)
{
    for (const char* name : {"x.html", "x.svg", "x.png"}) {
        const fs::path path = m_dir / "missing-folder" / name;
        wxString error;
        EXPECT_FALSE(Write(path, error)) << name;
        EXPECT_TRUE(error.StartsWith("Cannot save current content in file " + wxString::FromUTF8(path.string())))
            << error;
        EXPECT_FALSE(fs::exists(path));
    }
}

// The view's export command: the user chooses the file in the save dialog;
// its extension chooses the format. Escape writes nothing.
TEST_F(AsmExportTest, TheSaveDialogChoosesTheFileAndItsFormat)
{
    guitest::UserInput input;
    const fs::path path = m_dir / "chosen.svg";
    wxString title, name, wildcard;
    const auto run = [&](bool accept) {
        guitest::FileDialogAnswer answer(input, accept ? wxString::FromUTF8(path.string()) : wxString(),
                                         [&](wxFileDialog* chooser) {
                                             title = chooser->GetMessage();
                                             name = chooser->GetFilename();
                                             wildcard = chooser->GetWildcard();
                                         });
        EXPECT_TRUE(m_view->Export()) << "the view handles its export";
        return answer.GetMessages();
    };
    EXPECT_TRUE(run(false).empty());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(title, "Save disassembly as");
    EXPECT_EQ(name, "disassembly_view.html");
    EXPECT_EQ(wildcard, "HTML document (*.html)|*.html|Vector image (*.svg)|*.svg|"
                        "Pixel image (*.png;*.bmp;*.jpg)|*.png;*.bmp;*.jpg");
    EXPECT_TRUE(run(true).empty());
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(Read("svg", path).verdict, "ok");
}

} // namespace

} // namespace asmexport_test
