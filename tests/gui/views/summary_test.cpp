// The summary page: which boxes each finished tag rebuilds, the boxes'
// contents as golden dumps of their markup documents, the layout map's
// lines and its entropy strip, the signature panels and capa rows, copy,
// report links, hostile names, and the HTML export read back by Python.
#include "engine/capa/capa.h"
#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/signatures/signatures.h"
#include "gui/app/events.h"
#include "gui/markup/bmleditor.h"
#include "gui/previews/anomalypreview.h"
#include "gui/previews/datapreview.h"
#include "gui/previews/yarapreview.h"
#include "gui/toolkit/rounded.h"
#include "gui/toolkit/theme.h"
#include "gui/views/summary.h"
#include "gui/window/disasmwin.h"
#include "gui/window/previewpanel.h"
#include "tests/gui/views/listviews.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/buildpaths.h"
#include "tests/support/dialoginput.h"
#include "tests/support/statuslog.h"

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/filename.h>
#include <wx/stattext.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

namespace summary_test {

namespace {

using listtest::RecordingPanel;
using testsupport::AnalysisBuilder;
using zefra::MakeTag;
using zefra::Region;

// The markup names a summary editor may hold.
std::vector<wxString> KnownNames()
{
    // This table is the whole vocabulary of the dumps: a markup number is shown by name when its
    // name is listed here. A markup newly used by one of the boxes must be added, or the dumps
    // show it as a bare number and the expected texts of the tests no longer fit.
    std::vector<wxString> names = {"ent-high", "ent-low", "gkey", "gval", "class", "name", "mkey", "mval", "mcat",
                                   "lib", "mal", "clean", "dim", "odd", "trace", "warn", "error", "cat", "normal",
                                   "rva", "fa", "va", "vfile"};
    // The layout map's markups carry two numbers. In the map's legend the first runs over the
    // kinds of region, from 1 for Hdr to 7 for Ovl, and the second over the rights, from 0 for
    // none to 5 for RWX. Eight by six gives 48 names, and sec-0-x serves the samples of the
    // rights.
    for (int p = 0; p < 8; ++p)
        for (int s = 0; s < 6; ++s)
            names.push_back(wxString::Format("sec-%d-%d", p, s));
    // These are the 64 shades of the entropy strip. An entropy byte of 200 is expected as ent-50
    // further down, which fits four byte values to a shade, so 0 to 255 would fill 0 to 63.
    for (int i = 0; i < 64; ++i)
        names.push_back(wxString::Format("ent-%d", i));
    for (int k = 0; k < 8; ++k) {
        names.push_back(wxString::Format("block%d", k));
        names.push_back(wxString::Format("color%d", k));
    }
    return names;
}

// Turns a markup number back into a name by asking the document for the number of each known name
// until one fits. The number is looked up per document, so two dumps can be compared by name even
// where their editors number their markups differently. Zero stands for text without markup, and
// an unlisted number comes out as # and the number, which makes it stand out in a failed
// comparison.
wxString NameOf(const BmlDocument& doc, unsigned markup)
{
    if (markup == 0)
        return "0";
    for (const wxString& name : KnownNames())
        if (doc.FindMarkup(name) == int(markup))
            return name;
    return wxString::Format("#%u", markup);
}

// One line per document line: the group's markup in angle brackets when the
// line opens inside a group, then each element as {markup}text.
std::string Dump(const BmlDocument& doc)
{
    wxString out;
    // No element has been seen yet. The first element then differs from this value and opens the
    // first line without a line break before it.
    int y = -1;
    std::uint32_t group = bml::None;
    for (std::size_t i = 0; i < doc.GetElementCount(); ++i) {
        const BmlElement& e = doc.GetElements()[i];
        // Lines are told apart by the y of their elements, taken in the order in which the
        // document stores them. A line without elements leaves no trace in the dump, and no line
        // break follows the last line.
        if (e.y != y) {
            if (y != -1)
                out += "\n";
            y = e.y;
            // Forgetting the group at each line start makes a group that spans several lines print
            // its markup again on each of them. The layout map's tests depend on this: a region of
            // nine lines gives nine lines that all begin with the region's markup.
            group = bml::None;
        }
        // An element outside any group leaves the remembered group as it is. The legend's sample
        // is thus followed by plain text without a closing sign, and the next bracket appears when
        // another group begins.
        if (e.group != bml::None && e.group != group) {
            group = e.group;
            out += "<" + NameOf(doc, doc.GetGroups()[e.group].markup) + ">";
        }
        // The element's full text is written, also where the box draws it shortened, so a dump
        // does not depend on the width of the window.
        out += "{" + NameOf(doc, e.markup) + "}" + doc.GetElementText(std::uint32_t(i));
    }
    return std::string(out.utf8_str());
}


// Runs a shell command and returns what it wrote to its standard output. Its error output is not
// captured and its exit status is not looked at; a pipe that cannot be opened gives an empty
// string. The callers put paths in single quotes, since the text passes through the shell.
std::string Command(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        pclose(pipe);
    }
    // The line break that tools print at the end has to go, because the result is searched for in
    // the middle of a box's text.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// A key/value row as the boxes write it, without its markups.
std::string Row(const std::string& key, const std::string& value)
{
    // Values start in column 25 for keys of up to 24 characters: "MD5" takes 3 characters, the
    // colon 1 and the padding 21. A longer key, such as a 24-character metadata key with its
    // indent of two, gets no padding. The comparison comes first because 24 minus a larger size
    // would wrap around to a huge unsigned count.
    return key + ":" + std::string(key.size() < 24 ? 24 - key.size() : 0, ' ') + value;
}

// The same row as Dump shows it.
std::string Row(const std::string& keyClass, const std::string& key, const std::string& valueClass,
                const std::string& value)
{
    const std::string row = Row(key, value);
    // The split is measured from the end of the row, so the padding stays with the key. That is
    // how the boxes build their elements: the key, the colon and the blanks in one, the value in
    // the next.
    const std::size_t split = row.size() - value.size();
    return "{" + keyClass + "}" + row.substr(0, split) + "{" + valueClass + "}" + value;
}

// A workspace that also records the views it is asked to show and the capa
// scans it is asked to run.
class SummaryPanel : public RecordingPanel
{
public:
    using RecordingPanel::RecordingPanel;
    // Requests are kept as text, in the order they arrive, in the same list that the base class
    // fills. A test can therefore compare the whole list and notice an unwanted extra request as
    // well as a missing one. No view is made, and the caller gets null.
    View* SwitchView(int viewId, bool, bool) override
    {
        requests.push_back("switch " + std::to_string(viewId));
        return nullptr;
    }
    // Reports success without scanning anything. A test that expects no scan relies on "capa"
    // being absent from the list.
    bool RunCapa() override
    {
        requests.push_back("capa");
        return true;
    }
    // The rule's name is recorded and no menu is handed back, so a right click can be tested by
    // which rule the page asked about. The capa counterpart below works the same way under its own
    // prefix.
    std::unique_ptr<wxMenu> CreateYaraRuleMenu(const zefra::ScanRule& rule) override
    {
        requests.push_back("rule menu " + rule.GetName());
        return nullptr;
    }
    std::unique_ptr<wxMenu> CreateCapaRuleMenu(const zefra::capa::RuleDefinition& rule) override
    {
        requests.push_back("capa rule menu " + rule.GetName());
        return nullptr;
    }
    void OpenSubFile(const zefra::VirtualFile& file, bool independent, std::wstring password) override
    {
        // The flags become suffixes: a plain "open m.txt" means that the member opens neither in a
        // new tab nor with a password. Only the presence of a password is noted, not its text.
        requests.push_back("open " + wxString(file.GetPath()).ToStdString() + (independent ? " new tab" : "") +
                           (password.empty() ? "" : " with password"));
    }
};

// Gives each test a real top-level window with one summary page in it. A test opens a page through
// Open or OpenFile, reports results by posting the same events that the engine's progress would
// cause, and then looks at the boxes or works them with simulated input. A second page in the same
// test needs the sizer cleared first, which destroys the earlier page.
class SummaryTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The frame is really shown and has a fixed size, because several tests move the pointer
        // over it, read pixels from the screen or depend on which boxes fit into the page.
        m_frame = new wxFrame(nullptr, wxID_ANY, "summary", wxDefaultPosition, wxSize(1500, 950));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_frame->Show();
    }
    void TearDown() override
    {
        // Destroying a top-level window is deferred by the toolkit until the event loop is idle.
        // The flush lets that happen here, so that no window of this test is left to catch the
        // input or events of the next one.
        m_frame->Destroy();
        guitest::Flush();
    }

    Summary* Open(std::shared_ptr<zefra::Analysis> analysis)
    {
        m_analysis = std::move(analysis);
        // The workspace needs the analysis at construction. It is hidden because the page is not
        // placed inside it: the page is a child of the frame and fills the frame's sizer, while
        // the panel serves to receive the page's requests.
        m_panel = new SummaryPanel(m_analysis, m_frame);
        m_panel->Hide();
        m_view = new Summary(m_panel, m_frame);
        // Without a workspace no idle turn makes the page's boxes.
        m_view->MakeAll();
        m_frame->GetSizer()->Add(m_view, 1, wxEXPAND);
        m_frame->Layout();
        guitest::Flush();
        return m_view;
    }
    Summary* Open(AnalysisBuilder builder) { return Open(builder.Build(GetTestApp().GetAnalysisEnvironment())); }

    // A real file, run by the engine with the application's environment.
    Summary* OpenFile(const std::string& path)
    {
        // The engine runs to its end before the page exists, so the page is created on finished
        // results. Finish then posts the tag of every annotation, which makes the boxes build as
        // they would during a live analysis. The option has to be set before Run to have an effect
        // on it.
        auto file = std::make_shared<zefra::CFile>(path);
        auto analysis = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(file);
        analysis->SetOptionBool("sign_disable", true, true);
        analysis->Run();
        Open(analysis);
        Finish(m_analysis->GetAnnotations());
        return m_view;
    }

    void Finish(const std::unordered_map<zefra::Tag, std::shared_ptr<zefra::Annotation>>& tags)
    {
        // The map is unordered, so the tags arrive in no particular order. A test that goes
        // through here cannot count on one box being built before another.
        for (const auto& entry : tags)
            Post(entry.first);
        FinishAnalysis();
    }

    // The analysis' end, and the report that its rendering worker sends.
    void FinishAnalysis()
    {
        // The finished event starts the report, which is rendered on a worker thread. Flushing
        // alone would not be enough; the wait keeps the event loop turning until the result has
        // been taken over, for at most 20 seconds. Without it a test might read the placeholder
        // text instead of the report.
        QueueToHub(new AnalysisEvent(EVT_ANALYSIS_FINISHED, m_analysis->GetId()));
        guitest::Flush();
        EXPECT_TRUE(guitest::WaitFor([&] { return !m_view->IsReportPending(); }, std::chrono::seconds(20)));
    }

    void Post(zefra::Tag tag)
    {
        // This announces a result but does not store one. Tests that need contents annotate the
        // analysis first; posting a tag without an annotation is allowed too and still makes the
        // boxes of that tag rebuild.
        QueueToHub(new AnnotationEvent(EVT_ANNOTATION_FINISHED, m_analysis->GetId(), tag));
        guitest::Flush();
    }

    // Scrolls the page so that `window` is in view.
    void Reveal(wxWindow* window)
    {
        wxScrolledWindow* page = m_view->GetPage();
        int sx = 1, sy = 1, vx = 0, vy = 0;
        page->GetScrollPixelsPerUnit(&sx, &sy);
        page->GetViewStart(&vx, &vy);
        // A child's position is relative to the visible part of the page, so the scrolled distance
        // is added to get its place in the whole page, and the sum is divided into scroll units.
        // With a step of 10 pixels, a view start of 30 and a window at y 150, the result is (150 +
        // 300) / 10 = 45. The lower bound of 1 avoids a division by zero where the step is zero.
        page->Scroll(0, (window->GetPosition().y + vy * sy) / std::max(sy, 1));
        guitest::Settle();
    }

    // The centre of the first element whose text is `text`, in the editor.
    wxPoint Where(BinaryMarkupEditor* editor, const wxString& text)
    {
        // The text must match exactly, including the blanks that some boxes put around a word: the
        // anomaly name "Second" is found as " Second ". When several elements have the same text,
        // the first one in the document is taken.
        for (std::size_t i = 0; i < editor->GetElementCount(); ++i)
            if (editor->GetElementText(std::uint32_t(i)) == text) {
                const wxRect r = editor->GetElements()[i].Rect();
                return wxPoint(r.x + r.width / 2, r.y + r.height / 2);
            }
        // The failure is recorded without ending the test, so a caller goes on with the point (0,
        // 0). Later failures in the same test may be mere consequences of this one.
        ADD_FAILURE() << "no element " << text;
        return wxPoint();
    }
    // The centre of the first element whose text holds `text`.
    wxPoint WhereHolds(BinaryMarkupEditor* editor, const wxString& text)
    {
        // Needed for the layout map, whose elements hold a region's name centred between blanks
        // and possibly cut, so an exact comparison would have to repeat the padding.
        for (std::size_t i = 0; i < editor->GetElementCount(); ++i)
            if (editor->GetElementText(std::uint32_t(i)).Contains(text)) {
                const wxRect r = editor->GetElements()[i].Rect();
                return wxPoint(r.x + r.width / 2, r.y + r.height / 2);
            }
        ADD_FAILURE() << "no element holding " << text;
        return wxPoint();
    }

    // The toolkit's windows are owned by their parents, so these are plain pointers. The frame
    // goes in TearDown and takes the panel and the page with it. After the sizer is cleared the
    // page pointer is stale until the next Open sets it.
    wxFrame* m_frame = nullptr;
    SummaryPanel* m_panel = nullptr;
    Summary* m_view = nullptr;
    // Held here as well so that a test can add annotations after the page was opened and can ask
    // the mapping for the addresses it expects.
    std::shared_ptr<zefra::Analysis> m_analysis;
};

// ---- page life -------------------------------------------------------------------

// The boxes that wait for a result have no editor until it comes; made
// then, it takes its place in the page and in the keyboard's order.
TEST_F(SummaryTest, WaitingBoxesMakeTheirEditorsWhenTheirResultComes)
{
    Open(AnalysisBuilder(std::vector<std::uint8_t>(100, 1)));
    EXPECT_EQ(m_view->GetMetadataEditor(), nullptr);
    EXPECT_EQ(m_view->GetAnomaliesEditor(), nullptr);
    EXPECT_EQ(m_view->GetReportEditor(), nullptr);

    FinishAnalysis();
    guitest::Settle();
    wxWindow* capa = m_view->GetHeader(Summary::BOX_CAPA);
    wxWindow* reportHeader = m_view->GetHeader(Summary::BOX_REPORT);
    BinaryMarkupEditor* report = m_view->GetReportEditor();
    ASSERT_TRUE(report);
    EXPECT_EQ(m_view->GetMetadataEditor(), nullptr);

    // Below the boxes made at once, at the left edge of the file
    // information, with the gap above and below the header.
    BinaryMarkupEditor* info = m_view->GetInfoEditor();
    EXPECT_EQ(report->GetPosition().x, info->GetPosition().x);
    EXPECT_GT(capa->GetPosition().y, m_view->GetSimilarityEditor()->GetPosition().y);
    EXPECT_GT(reportHeader->GetPosition().y, capa->GetPosition().y);
    const int gap = m_view->FromDIP(10);
    // GetBottom returns the last pixel row that belongs to the header, so the first free row is
    // one further down. A header at y 100 with a height of 20 ends at 119, and with a gap of 10
    // the editor has to start at 130.
    EXPECT_EQ(report->GetPosition().y, reportHeader->GetRect().GetBottom() + 1 + gap);
    EXPECT_GT(report->GetSize().x, 10 * report->GetCellWidth());

    // The keyboard visits it in the page's order: after the report's
    // header, before the metadata's editor made after it.
    const wxWindowList& children = m_view->GetPage()->GetChildren();
    // The toolkit's keyboard navigation follows the order of a window's children, so a position in
    // this list stands for a position in the tab order.
    auto index = [&](wxWindow* w) { return children.IndexOf(w); };
    EXPECT_LT(index(reportHeader), index(report));
    // The metadata editor is made last although its box is high up in the page. If new editors
    // were just appended to the children, it would come after the report, and the comparisons
    // below would fail.
    Post(zefra::MakeTag("FSTC"));
    ASSERT_NE(m_view->GetMetadataEditor(), nullptr);
    EXPECT_LT(index(m_view->GetHeader(Summary::BOX_METADATA)), index(m_view->GetMetadataEditor()));
    EXPECT_LT(index(m_view->GetMetadataEditor()), index(m_view->GetHeader(Summary::BOX_SIMILARITY)));
    EXPECT_LT(index(m_view->GetMetadataEditor()), index(report));
}


TEST_F(SummaryTest, HeadersBeforeAndAfterTheAnalysisAndACapaScan)
{
    Open(AnalysisBuilder(std::vector<std::uint8_t>(100, 1)));
    auto shown = [&](Summary::Box box) { return m_view->GetHeader(box)->IsShown(); };
    EXPECT_TRUE(shown(Summary::BOX_LAYOUT) && shown(Summary::BOX_INFO) && shown(Summary::BOX_TYPE) &&
                shown(Summary::BOX_SIMILARITY));
    // These boxes have nothing to show until a result comes, so their headers must stay hidden.
    // The start button for capa already exists at this point but is hidden too, and appears with
    // the end of the analysis.
    EXPECT_FALSE(shown(Summary::BOX_METADATA) || shown(Summary::BOX_YARA) || shown(Summary::BOX_ANOMALIES) ||
                 shown(Summary::BOX_CAPA) || shown(Summary::BOX_REPORT));
    ASSERT_NE(m_view->GetStartCapaButton(), nullptr);
    EXPECT_FALSE(m_view->GetStartCapaButton()->IsShown());

    FinishAnalysis();
    EXPECT_TRUE(shown(Summary::BOX_CAPA) && shown(Summary::BOX_REPORT));
    // Line breaks are counted, not lines: one break means the two rows for name and size.
    EXPECT_TRUE(m_view->GetStartCapaButton()->IsShown());
    // Without 'ETPY' the file information box has the name and size rows.
    EXPECT_EQ(m_view->GetInfoEditor()->GetText().Freq('\n'), 1) << m_view->GetInfoEditor()->GetText();
    // Before a scan the capa header has no button, also after a theme change.
    auto buttonOf = [&](Summary::Box box) -> wxButton* {
        for (wxWindow* child : m_view->GetHeader(box)->GetChildren())
            if (auto* button = dynamic_cast<wxButton*>(child))
                return button;
        return nullptr;
    };
    EXPECT_EQ(buttonOf(Summary::BOX_CAPA), nullptr);
    // A theme change remakes the headers, which would be an occasion to add a button that the capa
    // header should not have yet. The check is therefore repeated afterwards.
    PostToHub(wxCommandEvent(EVT_THEME_CHANGED, 0));
    guitest::Flush();
    EXPECT_EQ(buttonOf(Summary::BOX_CAPA), nullptr);
    EXPECT_TRUE(shown(Summary::BOX_CAPA));
    ASSERT_NE(buttonOf(Summary::BOX_REPORT), nullptr);
    EXPECT_EQ(buttonOf(Summary::BOX_REPORT)->GetLabel(), "Export Summary");
    EXPECT_EQ(buttonOf(Summary::BOX_REPORT)->GetId(), 9);

    // A finished capa scan replaces the start button for good.
    m_analysis->Annotate(std::make_shared<zefra::CapaScan>(*m_analysis), false);
    // The scan in the annotation is empty, and that is enough: the header's change and the removal
    // of the start button depend on the scan having finished, not on its matches.
    Post(MakeTag("CAPA"));
    EXPECT_EQ(m_view->GetStartCapaButton(), nullptr);
    ASSERT_NE(buttonOf(Summary::BOX_CAPA), nullptr);
    EXPECT_EQ(buttonOf(Summary::BOX_CAPA)->GetLabel(), "View rules");
    EXPECT_EQ(buttonOf(Summary::BOX_CAPA)->GetId(), 12);
    // A new theme remakes the header with "Open editor", and a later scan
    // keeps it.
    for (int round = 0; round < 2; ++round) {
        // The first round goes through the theme change and the second through another finished
        // scan. The label has to be "Open editor" in both, while the button's id stays 12
        // throughout, so whatever handles the button can go by the id and not by the text.
        if (round == 0)
            PostToHub(wxCommandEvent(EVT_THEME_CHANGED, 0));
        else
            Post(MakeTag("CAPA"));
        guitest::Flush();
        ASSERT_NE(buttonOf(Summary::BOX_CAPA), nullptr);
        EXPECT_EQ(buttonOf(Summary::BOX_CAPA)->GetLabel(), "Open editor") << round;
        EXPECT_EQ(buttonOf(Summary::BOX_CAPA)->GetId(), 12);
        EXPECT_TRUE(shown(Summary::BOX_CAPA));
    }
    std::vector<wxString> titles;
    // Just the direct children are looked at, which gives the titles of the two tables and not
    // their cells. GetLabelText returns the label without the escapes for keyboard mnemonics, so
    // the ampersand of ATT&CK reads as a single one.
    for (wxWindow* child : m_view->GetCapaArea()->GetChildren())
        if (auto* text = dynamic_cast<wxStaticText*>(child))
            titles.push_back(text->GetLabelText());
    EXPECT_EQ(titles, (std::vector<wxString>{"ATT&CK (0)", "Malware Behavior Catalog (0)"}));
}

TEST_F(SummaryTest, EachFinishedTagRebuildsOnlyItsBoxes)
{
    Open(AnalysisBuilder(std::vector<std::uint8_t>(100, 1)));
    using B = Summary;
    // The table states both directions: the listed boxes must be rebuilt, and every box that is
    // not listed must keep its count. STR and FUNC have an empty list, so they must not touch the
    // page or lay it out again.
    const struct {
        const char* tag;
        std::vector<Summary::Box> boxes;
        bool relayout;
    } cases[] = {
        {"FSTC", {B::BOX_METADATA, B::BOX_INFO, B::BOX_TYPE, B::BOX_LAYOUT}, true},
        {"ETPY", {B::BOX_INFO, B::BOX_LAYOUT}, true},
        {"ANOM", {B::BOX_ANOMALIES}, true},
        {"SIGN", {B::BOX_YARA}, true},
        {"TLMX", {B::BOX_SIMILARITY}, true},
        {"STR", {}, false},
        {"FUNC", {}, false},
    };
    for (const auto& c : cases) {
        // The toolkit reports a box's new size some turns after a relayout
        // (the file type box rebuilds on it): let the previous case's
        // echoes land first.
        for (int i = 0; i < 4; ++i) {
            // Four turns with a pause of 25 milliseconds give about a tenth of a second for late
            // size events. Should one arrive after the counts are read, it would be booked on the
            // next tag.
            guitest::Flush();
            wxMilliSleep(25);
        }
        guitest::Flush();
        const auto before = m_view->GetBuildCounts();
        const unsigned relayouts = m_view->GetRelayoutCount();
        Post(MakeTag(c.tag));
        const auto after = m_view->GetBuildCounts();
        for (int box = 0; box < Summary::BOX_COUNT; ++box) {
            // The comparison asks whether the count changed, not by how much, because a box may be
            // built more than once for one event when the relayout gives it a new size.
            const bool expected = std::count(c.boxes.begin(), c.boxes.end(), Summary::Box(box)) != 0;
            EXPECT_EQ(after[box] != before[box], expected) << c.tag << " box " << box;
        }
        EXPECT_EQ(m_view->GetRelayoutCount() != relayouts, c.relayout) << c.tag;
    }
}

// ---- file information, type and metadata -----------------------------------------------------

TEST_F(SummaryTest, FileInformationRowsAndDigests)
{
    // The digests are short made-up texts, so each can be recognised in its own row and a swap of
    // two rows would show. The file name ends in a backslash and holds brackets, characters with a
    // meaning in the editor's markup; they have to appear unchanged in the value.
    AnalysisBuilder::Digests digests{"m", "s1", "", "T1", "imp", ""};
    Open(AnalysisBuilder(std::vector<std::uint8_t>(2048, 7), L"a[b]\\").Entropy(512, {1, 2, 3, 4}, digests));
    const std::string head = Row("gkey", "File name", "gval", "a[b]\\") + "\n" +
                             Row("gkey", "File size", "gval", "2048 bytes (2.0 KiB)");
    Post(MakeTag("ETPY"));
    EXPECT_EQ(Dump(*m_view->GetInfoEditor()), head + "\n" + Row("gkey", "MD5", "gval", "m") + "\n" +
                                                  Row("gkey", "SHA1", "gval", "s1") + "\n" +
                                                  Row("gkey", "SHA256", "gval", "<not computed>") + "\n" +
                                                  Row("gkey", "TLSH", "gval", "T1") + "\n" +
                                                  Row("gkey", "Imphash", "gval", "imp"));
}

TEST_F(SummaryTest, MetadataPaddingCutsAndCategories)
{
    // The two values lie on either side of the limit of 96 characters. The first has exactly 96
    // and stays whole. The second has 95 y and 2 z, 97 in all, and is cut to 94 characters plus
    // two dots, so the cut text is again 96 long.
    const std::wstring v96(96, L'x'), v97 = std::wstring(95, L'y') + L"zz";
    std::vector<zefra::MetadataGroup> metadata = {
        {"", {{"Top", L"a\r\nb"}}},
        {"PE", {{"Key of exactly 24 chars!", L"v"}, {"Key4", v96}, {"Long", v97}}},
    };
    Open(AnalysisBuilder(std::vector<std::uint8_t>(64, 0)).Type("PE", zefra::CATEGORY_PROGRAM, metadata));
    Post(MakeTag("FSTC"));
    // The carriage return and the line feed each become a blank, hence two blanks in "a  b", which
    // keeps the value on one row. The group without a name writes its keys at the left edge and no
    // heading, whereas the keys under "PE:" are indented by two.
    EXPECT_EQ(Dump(*m_view->GetMetadataEditor()),
              Row("mkey", "Top", "mval", "a  b") + "\n{mcat}PE:\n" +
                  Row("mkey", "  Key of exactly 24 chars!", "mval", "v") + "\n" +
                  Row("mkey", "  Key4", "mval", std::string(96, 'x')) + "\n" +
                  Row("mkey", "  Long", "mval", std::string(94, 'y') + ".."));
}

TEST_F(SummaryTest, FileTypeIsCentredInTheBoxWidth)
{
    // The label is padded by one blank on each side and the rest of the width is split, the left
    // side getting the smaller half. " Program " has 9 characters: at width 10 nothing is left for
    // the left side and one blank goes to the right, at width 11 one goes to each. " PE " has 4,
    // so width 11 leaves 7, which gives 3 and 4.
    Open(AnalysisBuilder(std::vector<std::uint8_t>(64, 0)).Type("PE", zefra::CATEGORY_PROGRAM));
    BinaryMarkupEditor* type = m_view->GetTypeEditor();
    const struct {
        int width;
        const char* dump;
    } cases[] = {
        {10, "{class} Program {class} \n{name}   {name} PE {name}   "},
        {11, "{class} {class} Program {class} \n{name}   {name} PE {name}    "},
        {1, ""},
    };
    for (const auto& c : cases) {
        // The width is forced by hand and the box is rebuilt directly, without an event. A flush
        // in between could bring a real size event that replaces the width under test. A width of
        // one character leaves no room, and the box must then be empty.
        type->SetVisibleSize(c.width, 4);
        m_view->BuildFileType();
        EXPECT_EQ(Dump(*type), c.dump) << c.width;
    }
}

// ---- layout map and entropy strip ------------------------------------------------------

Region Section(zefra::Address start, std::uint64_t size, std::wstring name, std::uint8_t flags, bool section = true)
{
    // One start and one size serve for both the address range and the range in the file, so a
    // number in a test means the same place in either. With section set to false the region counts
    // as something beside the sections: at the beginning of the file the map colours it as a
    // header, at the end as the overlay.
    return Region(start, size, start, size, start, true, std::move(name), flags, section ? 1 : 0);
}

TEST_F(SummaryTest, LayoutMapLinesNamesSizesSlotsAndRights)
{
    // 320 bytes: a unit of 10 bytes.
    using F = Region;
    // A region takes its size divided by the unit, rounded down, plus one line: 5 bytes give 1
    // line, 25 give 3, 30 give 4, 80 give 9 and 180 give 19. The third region has both the code
    // and the resource flag and is expected in the code colour, so code goes first. It is also
    // writable and executable but not readable, which is shown as RWX.
    Open(AnalysisBuilder(std::vector<std::uint8_t>(320, 0))
             .Mapping(0, {Section(0, 5, L"hdr", F::READABLE, false),
                          Section(5, 25, L"three", F::READABLE | F::WRITABLE),
                          Section(30, 30, L"four-lines", F::WRITABLE | F::EXECUTABLE | F::CODE | F::RESOURCE),
                          Section(60, 80, L"a-name-longer-than-11", F::READABLE | F::RESOURCE),
                          Section(140, 180, L"ovl", 0, false)}));
    std::istringstream lines(Dump(*m_view->GetLayoutEditor()));
    std::vector<std::string> map;
    for (std::string line; std::getline(lines, line);)
        map.push_back(line);
    // The cells are 13 wide, and the last line of a region with several lines is 12 wide. A name
    // is cut after 11 characters, which turns "a-name-longer-than-11" into "a-name-long". The size
    // appears under the name in the regions of 4 and 9 lines but not in the one of 3.
    const std::vector<std::string> expected = {
        "<sec-1-1>{0}     hdr     ",
        "<sec-3-3>{0}             ", "<sec-3-3>{0}    three    ", "<sec-3-3>{0}            ",
        "<sec-2-5>{0}             ", "<sec-2-5>{0} four-lines  ", "<sec-2-5>{0}   (30 B)    ", "<sec-2-5>{0}            ",
        "<sec-4-1>{0}             ", "<sec-4-1>{0}             ", "<sec-4-1>{0}             ",
        "<sec-4-1>{0} a-name-long ", "<sec-4-1>{0}   (80 B)    ", "<sec-4-1>{0}             ",
        "<sec-4-1>{0}             ", "<sec-4-1>{0}             ", "<sec-4-1>{0}            ",
    };
    // The expected regions make up 17 lines and the overlay 19. This has to stop the test when
    // there are fewer, because the iterators and indexes below would run past the end of the
    // vector.
    ASSERT_GE(map.size(), expected.size() + 19);
    EXPECT_EQ(std::vector<std::string>(map.begin(), map.begin() + std::ptrdiff_t(expected.size())), expected);
    // The overlay: 19 lines, the last 12 cells wide.
    EXPECT_EQ(map[expected.size()].substr(0, 9), "<sec-7-0>");
    EXPECT_EQ(map[expected.size() + 18], "<sec-7-0>{0}            ");
    const std::string legend =
        "{0}Legend:\n<sec-0-1>{0}  {0} R    <sec-1-0>{0}..{0} Hdr\n<sec-0-2>{0}  {0} W    <sec-2-0>{0}..{0} Code\n"
        "<sec-0-3>{0}  {0} RW   <sec-3-0>{0}..{0} Data\n<sec-0-4>{0}  {0} RX   <sec-5-0>{0}..{0} Index\n"
        "<sec-0-5>{0}  {0} RWX  <sec-4-0>{0}..{0} Rsrc\n<sec-0-0>{0}  {0} -    <sec-6-0>{0}..{0} Dbg\n"
        "{0}        <sec-7-0>{0}..{0} Ovl\n{ent-high}  {0} High entropy\n{ent-low}  {0} Low entropy";
    // Whatever follows the overlay is put together again and compared as one text, so an extra
    // line between the map and the legend, or after the legend, is noticed too.
    std::string tail;
    for (std::size_t i = expected.size() + 19; i < map.size(); ++i)
        tail += (tail.empty() ? "" : "\n") + map[i];
    EXPECT_EQ(tail, legend);
}

TEST_F(SummaryTest, EntropyStripFollowsTheMapAndReportsItsShades)
{
    // 64 bytes, unit 2; entropy blocks of 16 bytes.
    Open(AnalysisBuilder(std::vector<std::uint8_t>(64, 0))
             .Mapping(0, {Section(0, 32, L"a", Region::READABLE), Section(32, 32, L"b", Region::READABLE)})
             .Entropy(16, {200, 200, 0, 100}));
    Post(MakeTag("ETPY"));
    // Each region has 32 bytes at a unit of 2, which gives 16 + 1 = 17 lines and 34 for both. The
    // strip must have the same number, since the two columns stand side by side and a line of one
    // explains the line next to it.
    const BinaryMarkupEditor* strip = m_view->GetEntropyEditor();
    const BinaryMarkupEditor* map = m_view->GetLayoutEditor();
    // One strip line per map line of the regions (17 each).
    std::set<int> stripLines, mapLines;
    for (const BmlElement& e : strip->GetElements())
        stripLines.insert(e.y);
    // The legend's samples are groups as well but have the value -1. They are left out here,
    // because the strip has no lines beside the legend.
    for (const BmlElement& e : map->GetElements())
        if (e.group != bml::None && map->GetGroups()[e.group].value != -1)
            mapLines.insert(e.y);
    EXPECT_EQ(stripLines.size(), 34u);
    EXPECT_EQ(stripLines.size(), mapLines.size());
    const BmlElement& first = strip->GetElements()[0];
    EXPECT_EQ(NameOf(*strip, first.markup), "ent-50");
    // The shade is a rounded form of the value, so the element also carries the exact byte. The
    // status text of the hover test below shows 200 and could not be derived from shade 50 with
    // certainty.
    EXPECT_EQ(first.data, 200u);

    StatusLog log;
    guitest::UserInput input;
    Reveal(m_view->GetEntropyEditor());
    // The point lies two pixels inside the element, so that the pointer does not fall on its
    // border. The log was set up before the move, otherwise the message could come before anyone
    // listens.
    input.MoveTo(m_view->GetEntropyEditor(), first.Rect().GetPosition() + wxPoint(2, 2));
    guitest::WaitFor([&] { return !log.messages.empty(); }, std::chrono::seconds(2));
    ASSERT_FALSE(log.messages.empty());
    EXPECT_EQ(log.messages.back(), "Entropy: 200/255");
}

TEST_F(SummaryTest, HostileRegionsStayBounded)
{
    // A 4 GB region in a 1 KB file, then 5,000 regions.
    Open(AnalysisBuilder(std::vector<std::uint8_t>(1024, 0))
             .Mapping(0, {Region(0, 0x100000000ull, 0, 1024, 0, true, L"[vfile]x[/vfile]", Region::READABLE, 1)}));
    // The legend brings 13 groups of its own, six samples for the rights and seven for the kinds
    // of region, and the single region adds one.
    EXPECT_EQ(m_view->GetLayoutEditor()->GetGroups().size(), 1u + 13);
    // The unit for 1,024 bytes is 32, so the region's size alone would ask for about 134 million
    // lines. The map has to limit the lines of a region, whatever size it claims.
    EXPECT_LT(m_view->GetLayoutEditor()->GetDocumentHeight(), 200 * m_view->GetLayoutEditor()->GetLineHeight());
    // The name looks like the editor's own markup and must come out as plain text. It is cut after
    // 11 characters, which is why the expected part ends inside the closing tag.
    EXPECT_NE(Dump(*m_view->GetLayoutEditor()).find("[vfile]x[/v"), std::string::npos);

    std::vector<Region> many;
    // With 5,000 bytes the unit is 156, so each of these one-byte regions takes a single line and
    // the number of lines equals the number of regions drawn.
    for (unsigned i = 0; i < 5000; ++i)
        many.push_back(Section(i, 1, L"r" + std::to_wstring(i), Region::READABLE));
    m_frame->GetSizer()->Clear(true);
    Open(AnalysisBuilder(std::vector<std::uint8_t>(5000, 0)).Mapping(0, many).Entropy(512, std::vector<std::uint8_t>(10, 9)));
    Post(MakeTag("ETPY"));
    // As many regions of one line each as the map draws, in both columns,
    // and a line that says how many are left out.
    std::set<int> stripLines;
    for (const BmlElement& e : m_view->GetEntropyEditor()->GetElements())
        stripLines.insert(e.y);
    EXPECT_EQ(stripLines.size(), kMaxLayoutRegions);
    // Both columns stop at the same limit. The line about the omitted regions ties the test to its
    // value: 5,000 less 3,976 are 1,024 regions drawn, so a change of the limit needs a new number
    // here.
    EXPECT_EQ(m_view->GetLayoutEditor()->GetGroups().size(), kMaxLayoutRegions + 13);
    EXPECT_NE(Dump(*m_view->GetLayoutEditor()).find("{0}+3976 regions"), std::string::npos);
    // X11 keeps window sizes and positions in 16 bits, so an editor taller than this could not be
    // placed or drawn properly. The limit on the regions is what keeps the column below it.
    EXPECT_LT(m_view->GetLayoutEditor()->GetSize().y, 32767);
}

// ---- report, links and copy ------------------------------------------------------------

TEST_F(SummaryTest, ReportWithoutTemplateAndTextHint)
{
    Open(AnalysisBuilder(std::vector<std::uint8_t>(64, 0)));
    FinishAnalysis();
    EXPECT_EQ(Dump(*m_view->GetReportEditor()), "{dim}no {dim}report");

    // Clearing the sizer with true deletes the earlier page, not just its place in the layout.
    // Otherwise both pages would share the frame and react to the events.
    m_frame->GetSizer()->Clear(true);
    Open(AnalysisBuilder(std::vector<std::uint8_t>(64, 'a')).Type("Text", zefra::CATEGORY_DOCUMENT, {}, true));
    FinishAnalysis();
    const wxString text = m_view->GetReportEditor()->GetText();
    EXPECT_TRUE(text.StartsWith("It looks like this file only contains text. Press F4")) << text;

    // A type without a template: the engine's reason as one plain line.
    m_frame->GetSizer()->Clear(true);
    // The template is looked up by the name of the type, so an unknown name leads to the engine's
    // message. The page has to pass that on as its report instead of staying empty or waiting.
    Open(AnalysisBuilder(std::vector<std::uint8_t>(64, 0)).Type("NoSuch", zefra::CATEGORY_SOUND));
    FinishAnalysis();
    EXPECT_EQ(m_view->GetReportEditor()->GetText(), "Error while rendering template : cannot find template NoSuch.tpl");
}

TEST_F(SummaryTest, RealFilesDigestsAndReportLinks)
{
    const std::string pe = std::string(buildpaths::FixtureDir()) + "/sample-x86_64.exe";
    OpenFile(pe);
    const wxString info = m_view->GetInfoEditor()->GetText();
    // The reference values come from separate tools and not from the engine, so an error in the
    // engine's own digests cannot confirm itself. These tools print the digest and then the path,
    // and the cut keeps the first field.
    for (const char* tool : {"md5sum", "sha1sum", "sha256sum"})
        EXPECT_NE(info.Find(Command(std::string(tool) + " '" + pe + "' | cut -d' ' -f1")), wxNOT_FOUND) << tool;
    const std::string tlsh = Command("/usr/bin/python3 -c \"import tlsh,sys;print(tlsh.hash(open(sys.argv[1],'rb').read()))\" '" + pe + "'");
    // Older releases of the Python binding leave out the version prefix.
    const std::string tlshDigits = tlsh.rfind("T1", 0) == 0 ? tlsh.substr(2) : tlsh;
    // The digest proper has 70 hexadecimal digits once the prefix is removed. The prefix is put
    // back for the search, because the box shows it whichever form the Python module returns.
    EXPECT_EQ(tlshDigits.size(), 70u) << tlsh;
    EXPECT_NE(info.Find("T1" + tlshDigits), wxNOT_FOUND) << tlsh;
    const std::string imphash = Command("/usr/bin/python3 -c \"import pefile,sys;print(pefile.PE(sys.argv[1]).get_imphash())\" '" + pe + "'");
    EXPECT_FALSE(imphash.empty());
    EXPECT_NE(info.Find(Row("Imphash", imphash)), wxNOT_FOUND);

    // A click on a virtual address of the report goes there.
    BinaryMarkupEditor* report = m_view->GetReportEditor();
    Reveal(report);
    guitest::UserInput input;
    // The editor is scrolled into view first, since the click goes through the pointer and can hit
    // only what is on the screen. The waits afterwards are needed because the request arrives with
    // the event loop and not during the click.
    input.Click(report, Where(report, "0x140001000"));
    guitest::WaitFor([&] { return !m_panel->requests.empty(); }, std::chrono::seconds(2));
    ASSERT_FALSE(m_panel->requests.empty());
    EXPECT_EQ(m_panel->requests.back(), "view 22 recorded");
    EXPECT_EQ(m_panel->lastAddress, m_analysis->GetMapping()->Va2Ea(0x140001000));
    // The same text in a raw offset link goes to the file offset.
    m_panel->requests.clear();
    // This link is resolved as an offset in the file, the one before it as a virtual address. The
    // two expected values therefore come from different conversions of the mapping.
    input.Click(report, Where(report, "0x600"));
    guitest::WaitFor([&] { return !m_panel->requests.empty(); }, std::chrono::seconds(2));
    EXPECT_EQ(m_panel->lastAddress, m_analysis->GetMapping()->Offset2Ea(0x600));

    // Copy: the metadata selection wins over the report's.
    Reveal(m_view->GetMetadataEditor());
    // The click selects one word in the metadata, and Copy has to take this selection. The message
    // counts the copied text: "AMD64" has 5 characters and gives "5 bytes copied".
    input.Click(m_view->GetMetadataEditor(), Where(m_view->GetMetadataEditor(), "AMD64"));
    EXPECT_TRUE(m_view->GetMetadataEditor()->HasSelection());
    StatusLog log;
    ASSERT_TRUE(m_view->Copy());
    wxString copied;
    // If the clipboard cannot be opened the text stays empty and the comparison below fails, so
    // the test cannot pass without having read something. Closing it again matters, as an open
    // clipboard blocks later access.
    if (wxTheClipboard->Open()) {
        wxTextDataObject data;
        wxTheClipboard->GetData(data);
        copied = data.GetText();
        wxTheClipboard->Close();
    }
    EXPECT_EQ(copied, "AMD64");
    ASSERT_FALSE(log.messages.empty());
    EXPECT_EQ(log.messages.back(), "5 bytes copied");
}

TEST_F(SummaryTest, ArchiveMembersAreLinksThatOpenTheMember)
{
    const std::string dir = testing::TempDir() + "summary_zip";
    std::filesystem::create_directories(dir);
    // The stream is a temporary and is closed at the end of the statement, so the file is complete
    // before Python packs it. The command changes into the folder first, which makes the member's
    // name a bare "m.txt" without a path.
    std::ofstream(dir + "/m.txt") << "member";
    ASSERT_EQ(std::system(("cd '" + dir + "' && /usr/bin/python3 -c \"import zipfile;z=zipfile.ZipFile('t.zip','w');"
                           "z.write('m.txt');z.close()\"").c_str()),
              0);
    OpenFile(dir + "/t.zip");
    BinaryMarkupEditor* report = m_view->GetReportEditor();
    EXPECT_NE(Dump(*report).find("{vfile}m.txt"), std::string::npos) << Dump(*report);
    Reveal(report);
    m_panel->requests.clear();
    guitest::UserInput input;
    input.Click(report, Where(report, "m.txt"));
    guitest::WaitFor([&] { return !m_panel->requests.empty(); }, std::chrono::seconds(2));
    // The whole list is compared: one click gives one request, without the suffixes for a new tab
    // or a password.
    EXPECT_EQ(m_panel->requests, std::vector<std::string>{"open m.txt"});
    std::filesystem::remove_all(dir);
}

// What the screen shows of `rect` (client coordinates of `window`).
wxImage ScreenShot(wxWindow* window, const wxRect& rect)
{
    // The pixels come from the screen and not from the window's own drawing code. Text that was
    // never painted, or that is covered or scrolled away, is therefore missing here just as the
    // user would miss it.
    const wxPoint screen = window->ClientToScreen(rect.GetPosition());
    wxBitmap bitmap(rect.width, rect.height, 24);
    {
        // The inner block ends the life of the memory context before the bitmap is converted. A
        // bitmap that is still selected into a context must not be used elsewhere.
        wxMemoryDC memory(bitmap);
        wxScreenDC source;
        memory.Blit(0, 0, rect.width, rect.height, &source, screen.x, screen.y);
    }
    return bitmap.ConvertToImage();
}

// How many pixels of the image differ from `background`.
int Ink(const wxImage& image, const wxColour& background)
{
    // A pixel counts once however many of its three colours differ. The callers ask for more than
    // zero, so smoothing of the letters and the exact font do not matter.
    int count = 0;
    for (int y = 0; y < image.GetHeight(); ++y)
        for (int x = 0; x < image.GetWidth(); ++x)
            count += image.GetRed(x, y) != background.Red() || image.GetGreen(x, y) != background.Green() ||
                     image.GetBlue(x, y) != background.Blue();
    return count;
}

TEST_F(SummaryTest, AMemberNameOfThousandsOfCharactersIsCutAndTheRestStillDraws)
{
    const std::string dir = testing::TempDir() + "summary_long_name";
    std::filesystem::create_directories(dir);
    ASSERT_EQ(std::system(("cd '" + dir + "' && /usr/bin/python3 -c \"import zipfile;z=zipfile.ZipFile('t.zip','w');"
                           "[z.writestr(n, 'x') for n in ('L'*5000+'.txt', 'short.txt')];z.close()\"").c_str()),
              0);
    OpenFile(dir + "/t.zip");
    std::filesystem::remove_all(dir);
    BinaryMarkupEditor* report = m_view->GetReportEditor();
    const wxString name = wxString(5000, 'L') + ".txt";
    std::uint32_t index = bml::None;
    // Elements keep the full text even when they are drawn shortened, so the name of 5,004
    // characters can be searched as a whole. If it were split over several elements, nothing would
    // be found and the test would stop below.
    for (std::uint32_t i = 0; i < report->GetElementCount(); ++i)
        if (report->GetElementText(i) == name)
            index = i;
    ASSERT_NE(index, bml::None) << Dump(*report).substr(0, 300);

    // The box is as wide as the page gives it, and the name is cut to it.
    const BmlElement& cut = report->GetElements()[index];
    EXPECT_TRUE(cut.elided);
    EXPECT_LE(cut.Right(), report->GetClientSize().x);
    EXPECT_LE(report->GetSize().x, m_frame->GetClientSize().x);
    // The preferred size is checked as well as the actual one. A box that asked for the width of
    // the whole name could stretch the page at the next layout even if it fits now.
    EXPECT_LE(report->GetBestSize().x, m_frame->GetClientSize().x);
    // The visible text is a beginning of the name followed by the single character for an
    // ellipsis. Removing that one character leaves a part that must match the name from its start.
    const wxString shown = report->GetShownText(index);
    EXPECT_TRUE(shown.EndsWith(wxString(wxUniChar(0x2026)))) << shown;
    EXPECT_TRUE(name.StartsWith(shown.Left(shown.length() - 1)));

    // The screen shows the box's other text (the report editor does not
    // scroll: its document is its client area).
    Reveal(report);
    const wxColour background = m_view->GetReportEditor()->GetBackgroundColour();
    // The three texts are another member, the heading and the cut name itself. One overlong line
    // must not keep any of them from being painted.
    for (const wxString& text : {wxString("short.txt"), wxString("Files"), wxString("LLLL")}) {
        std::uint32_t at = bml::None;
        for (std::uint32_t i = 0; i < report->GetElementCount() && at == bml::None; ++i)
            if (report->GetElementText(i).Contains(text))
                at = i;
        ASSERT_NE(at, bml::None) << text;
        const wxRect rect = report->GetElements()[at].Rect();
        // A loaded machine may paint the scrolled page a moment later.
        EXPECT_TRUE(guitest::WaitFor([&] { return Ink(ScreenShot(report, rect), background) > 0; },
                                     std::chrono::seconds(3)))
            << text;
    }

    // The pointer over the cut name shows the whole name; a click opens the
    // member by its whole name.
    guitest::UserInput input;
    input.MoveTo(report, Where(report, name));
    EXPECT_TRUE(guitest::WaitFor([&] { return !report->GetToolTipText().empty(); }, std::chrono::seconds(3)));
    // The tooltip breaks a long name over several lines, so the breaks are removed before the
    // comparison. Nothing else may be added or lost.
    wxString tip = report->GetToolTipText();
    tip.Replace("\n", "");
    EXPECT_EQ(tip, name);
    m_panel->requests.clear();
    input.Click(report, Where(report, name));
    guitest::WaitFor([&] { return !m_panel->requests.empty(); }, std::chrono::seconds(2));
    EXPECT_EQ(m_panel->requests, std::vector<std::string>{"open " + name.ToStdString()});
}

// ---- signatures, capa, anomalies and similarity -----------------------------------------------

// Yara rule results as the engine gives them, built by hand.
class GivenRules
{
public:
    // Adds one rule and returns the builder, so calls can be chained. Rules that did not match can
    // be added too, which lets a test check that the page leaves them out. The level is given as a
    // plain number and converted, so levels without a panel of their own can be tried.
    GivenRules& Rule(const std::string& id, const std::string& name, int level, bool matched,
                     std::wstring category = L"", std::uint16_t reliability = 50, std::wstring description = L"")
    {
        auto rule = std::make_shared<zefra::ScanRule>();
        rule->id = id;
        rule->name = name;
        rule->level = zefra::ScanRule::ScanRuleCategory(level);
        rule->matched = matched;
        rule->category = std::move(category);
        rule->reliability = reliability;
        rule->description = std::move(description);
        m_rules.push_back(rule);
        return *this;
    }
    std::vector<const zefra::ScanRule*> Get() const
    {
        // The pointers refer to rules that this object owns, so it has to live as long as they are
        // used.
        std::vector<const zefra::ScanRule*> out;
        for (const auto& rule : m_rules)
            out.push_back(rule.get());
        return out;
    }

private:
    std::vector<std::shared_ptr<zefra::ScanRule>> m_rules;
};

// Fills the results of the base class directly, without running a comparison. Families carry a
// score in percent, and matches a level that decides whether a function counts as library code, as
// clean code or as neither.
class GivenTilmarex : public zefra::Tilmarex
{
public:
    using Tilmarex::Tilmarex;
    GivenTilmarex& Family(const std::string& name, float score)
    {
        m_families[name] = score;
        return *this;
    }
    GivenTilmarex& Match(zefra::Address at, std::uint8_t level)
    {
        // Each match covers a single byte and names a function at its own address, because the
        // page just counts matches by level. Level 2 is expected as library code and level 0 as
        // clean code.
        m_elements.emplace(at, zefra::TilmarexMatch(at, 1, zefra::TilmarexKind::Function, at, L"f", L"f",
                                                 static_cast<zefra::SimilarityLevel>(level), 1.0f));
        return *this;
    }
};

// Reads the signature row as a list of panel titles, each with the labels below it. Only direct
// children that are titled panels count, and the labels are collected depth first in the order of
// the children, so the result reflects the order on the page. The title is itself a label inside
// the panel and is skipped to avoid listing it twice.
std::vector<std::pair<wxString, std::vector<wxString>>> Panels(wxWindow* row)
{
    std::vector<std::pair<wxString, std::vector<wxString>>> out;
    for (wxWindow* child : row->GetChildren()) {
        auto* box = dynamic_cast<RoundedTitlePanel*>(child);
        if (!box)
            continue;
        std::vector<wxString> labels;
        std::function<void(wxWindow*)> walk = [&](wxWindow* w) {
            for (wxWindow* c : w->GetChildren()) {
                if (auto* text = dynamic_cast<wxStaticText*>(c); text && text != box->GetTitleText())
                    labels.push_back(text->GetLabelText());
                walk(c);
            }
        };
        walk(box);
        out.push_back({box->GetTitleText()->GetLabelText(), labels});
    }
    return out;
}

TEST_F(SummaryTest, SignaturePanelsByLevelWithRuleIdsAndCategories)
{
    Open(AnalysisBuilder(std::vector<std::uint8_t>(64, 0)));
    GivenRules signatures;
    // Two rules are both named "Same", so the page has to add their ids to tell them apart, while
    // "Unique" stays as it is. The rule without a category is expected before the heading
    // "Family", although it was added after the first one of that category. Level 2 and the rule
    // that did not match appear in no panel.
    signatures.Rule("m1", "Same", 10, true, L"Family")
        .Rule("m2", "Same", 10, true)
        .Rule("Unique", "Unique", 10, true, L"Family")
        .Rule("t", "Tool & <b>", 8, true)
        .Rule("info", "Info", 1, true)
        .Rule("zero", "Zero", 0, true)
        .Rule("two", "Two", 2, true)
        .Rule("off", "NotMatched", 10, false)
        .Rule("odd", "Odd one", 3, true);
    m_view->ShowSignatures(nullptr, signatures.Get());
    guitest::Flush();
    using Labels = std::vector<wxString>;
    const std::vector<std::pair<wxString, Labels>> expected = {
        {"Malware", {"Same (m2)", "Family", "Same (m1)", "Unique"}},
        {"Tools", {"Tool & <b>"}},
        {"Odd", {"Odd one"}},
        {"Other", {"Info", "Zero"}},
    };
    EXPECT_EQ(Panels(m_view->GetSignatureRow()), expected);
}

TEST_F(SummaryTest, CapaRowsCountSharedTechniquesAndSkipEmptyOnes)
{
    std::vector<zefra::capa::RuleDefinition> rules(4);
    // Three rules name the same technique, which must give one row with the count 3 and not three
    // rows. The entry T0 names no technique and gives no row. The rows come sorted by category, so
    // "Defense Evasion" stands before "Execution" although its rule was entered later.
    for (int i = 0; i < 3; ++i)
        rules[i].attack.push_back({"Execution", "Command", "", "T1059", ""});
    rules[0].attack.push_back({"Execution", "", "", "T0", ""});
    rules[1].attack.push_back({"Defense Evasion", "Obfuscation", "Packing", "T1027.002", ""});
    rules[3].mbc.push_back({"Anti-Analysis", "Debugger Detection", "", "B0001", ""});
    std::vector<const zefra::capa::RuleDefinition*> pointers;
    // The addresses are taken after the vector has its final size and contents. Adding rules later
    // could move them and leave these pointers dangling.
    for (const auto& rule : rules)
        pointers.push_back(&rule);
    const auto [attack, mbc] = BuildCapaRows(pointers);
    ASSERT_EQ(attack.size(), 2u);
    EXPECT_EQ(attack[0].category, "Defense Evasion");
    EXPECT_EQ(attack[0].entry, "Obfuscation::Packing");
    EXPECT_EQ(attack[1].entry, "Command (3)");
    EXPECT_EQ(attack[1].identifier, "T1059");
    ASSERT_EQ(mbc.size(), 1u);
    EXPECT_EQ(mbc[0].identifier, "B0001");
}

TEST_F(SummaryTest, AnomaliesAndSimilarityBoxes)
{
    Open(AnalysisBuilder(std::vector<std::uint8_t>(64, 0)));
    auto anomalies = std::make_shared<zefra::Anomalies>();
    const wchar_t* names[] = {L"Trace", L"Odd", L"Warn", L"Error"};
    // The four levels 0 to 3 correspond to the names in the array and to the four markups expected
    // below. The description holds a bracketed word that must appear as text, in an element of its
    // own, since the box splits descriptions at blanks.
    for (int level = 0; level < 4; ++level) {
        auto record = std::make_shared<zefra::AnomalyRecord>();
        record->level = level;
        record->name = names[level];
        record->description = L"about [dim]";
        record->locations = {{0, 1}};
        anomalies->AddRecord(record);
    }
    m_analysis->Annotate(anomalies, false);
    Post(MakeTag("ANOM"));
    EXPECT_EQ(Dump(*m_view->GetAnomaliesEditor()),
              "{trace} Trace {cat} {cat}about {cat}[dim]\n{odd} Odd {cat} {cat}about {cat}[dim]\n"
              "{warn} Warn {cat} {cat}about {cat}[dim]\n{error} Error {cat} {cat}about {cat}[dim]");
    EXPECT_EQ(m_view->GetAnomaliesEditor()->GetElements()[0].data, 1u);

    auto tilmarex = std::make_shared<GivenTilmarex>(*m_analysis);
    // The families are entered with the lower score first, and the box must list the one with 80
    // percent before the one with 12.5. Of the five matches two are library code and one is clean
    // code; the other two must not change either number.
    tilmarex->Family("alpha", 12.5f).Family("<beta>", 80).Match(0, 2).Match(4, 2).Match(8, 0);
    // Unknown and malicious hits count as neither library nor clean code.
    tilmarex->Match(12, 1).Match(16, 7);
    m_analysis->Annotate(tilmarex, false);
    Post(MakeTag("TLMX"));
    EXPECT_EQ(Dump(*m_view->GetSimilarityEditor()),
              "{mal} <beta> {dim} 80.00%\n{mal} alpha {dim} 12.50%\n{lib} 2 functions of library code \n"
              "{clean} 1 functions of clean code ");
}

// A click on a category or an entry of the matrix switches to the capa view
// (which then filters its list) and runs nothing.
TEST_F(SummaryTest, CapaGridClicksSwitchToTheCapaView)
{
    Open(AnalysisBuilder(std::vector<std::uint8_t>(64, 0)));
    m_frame->Raise();
    std::vector<zefra::capa::RuleDefinition> rules(3);
    for (auto& rule : rules)
        rule.attack.push_back({"Execution", "Command", "", "T1059", ""});
    rules[0].mbc.push_back({"Anti-Analysis", "Debugger Detection", "", "B0001", ""});
    std::vector<const zefra::capa::RuleDefinition*> pointers;
    for (const auto& rule : rules)
        pointers.push_back(&rule);
    const auto [attack, mbc] = BuildCapaRows(pointers);
    m_view->ShowCapaMatrix(attack, mbc);
    // The matrix is shown by a direct call and not through a finished event, so the page has not
    // been laid out for it. Without these two calls the labels could still lie on top of each
    // other or outside the scrollable area, and the clicks would miss them.
    m_view->GetPage()->Layout();
    m_view->GetPage()->FitInside();
    Reveal(m_view->GetCapaArea());
    std::map<wxString, wxStaticText*> texts;
    std::function<void(wxWindow*)> walk = [&](wxWindow* w) {
        for (wxWindow* c : w->GetChildren()) {
            // The label's text is the key, so of two equal texts the one found later is kept. The
            // labels that are clicked below occur once in this matrix.
            if (auto* text = dynamic_cast<wxStaticText*>(c))
                texts[text->GetLabelText()] = text;
            walk(c);
        }
    };
    walk(m_view->GetCapaArea());
    for (const char* label : {"ATT&CK (1)", "Malware Behavior Catalog (1)", "Execution", "Command (3)", "T1059",
                              "Anti-Analysis", "Debugger Detection"})
        EXPECT_TRUE(texts.count(label)) << label;
    guitest::UserInput input;
    m_panel->requests.clear();
    for (const char* label : {"Execution", "Command (3)", "Debugger Detection"}) {
        ASSERT_TRUE(texts.count(label)) << label;
        guitest::ClickMiddle(input, texts[label]);
        // The category's coloured cell around its text too.
        if (std::string(label) == "Execution")
            input.Click(texts[label]->GetParent(), wxPoint(2, 2));
    }
    EXPECT_EQ(m_panel->requests, std::vector<std::string>(4, "switch 16"));
}

// The report renders on a worker: a page closed before its report arrives
// takes nothing, and a render that a newer one replaced never shows.
TEST_F(SummaryTest, ReportResultsOfAClosedPageOrAnOlderRenderAreDropped)
{
    std::vector<Region> regions;
    for (unsigned i = 0; i < 40; ++i)
        regions.push_back(Section(i * 16, 16, L"s" + std::to_wstring(i), Region::READABLE));
    const auto builder = AnalysisBuilder(std::vector<std::uint8_t>(640, 0)).Mapping(0, regions).Type("PE", zefra::CATEGORY_PROGRAM);
    Open(builder);
    // Nothing lets the event loop run between this call and the checks, so the worker's result
    // cannot have been delivered yet. The placeholder is therefore certain to be seen, however
    // quickly the report is rendered.
    m_view->BuildReport();
    EXPECT_TRUE(m_view->IsReportPending());
    EXPECT_EQ(m_view->GetReportEditor()->GetText(), "Rendering the report...");
    m_frame->GetSizer()->Clear(true);
    m_view = nullptr;
    // The page is gone while its render may still be on the way. The loop gives the late result
    // about 200 milliseconds to arrive, and it must then find nobody to deliver to; a result tied
    // to the dead page would crash here.
    for (int i = 0; i < 20; ++i) {
        guitest::Flush();
        wxMilliSleep(10);
    }

    // A render whose type changed before its result came back.
    Open(builder);
    m_view->BuildReport();
    auto unknown = std::make_shared<zefra::FileType>(*m_analysis);
    {
        zefra::FormatBuilder b(*unknown, m_analysis->GetFile());
        b.SetName("Unknown");
        b.SetCategory(zefra::CATEGORY_UNKNOWN);
        b.Finish();
    }
    m_analysis->Annotate(unknown, false);
    // The second call replaces the first render before its result was handled. The unknown type
    // has no report to render, so nothing is pending any more, and the half second that follows
    // gives the outdated PE report its chance to appear wrongly.
    m_view->BuildReport();
    EXPECT_FALSE(m_view->IsReportPending());
    for (int i = 0; i < 50; ++i) {
        guitest::Flush();
        wxMilliSleep(10);
    }
    EXPECT_EQ(Dump(*m_view->GetReportEditor()), "{dim}no {dim}report");
}

// ---- export ------------------------------------------------------------------------------

// Python's HTML parser over the file: "ok" and the start tags it met, or the
// parser's complaint.
std::string ParseHtml(const std::string& path)
{
    // The script lies beside the page and is removed after the run. It keeps a stack of open
    // elements: an end tag that does not match the innermost open one is noted as bad, and
    // elements still open at the end are reported too. Tags that need no end tag, such as br and
    // the simple drawing shapes, are not put on the stack.
    const std::string script = path + ".py";
    std::ofstream(script) << "import sys, html.parser\n"
                             "class P(html.parser.HTMLParser):\n"
                             "    def __init__(s):\n"
                             "        super().__init__(); s.tags=set(); s.stack=[]; s.bad=[]\n"
                             "    def handle_starttag(s, t, a):\n"
                             "        s.tags.add(t)\n"
                             "        if t not in ('br','rect','line','path','polygon','polyline','circle','ellipse','image','stop','use'): s.stack.append(t)\n"
                             "    def handle_startendtag(s, t, a): s.tags.add(t)\n"
                             "    def handle_endtag(s, t):\n"
                             "        if t in ('br',): return\n"
                             "        if not s.stack or s.stack[-1] != t: s.bad.append(t); return\n"
                             "        s.stack.pop()\n"
                             "p = P(); p.feed(open(sys.argv[1], encoding='utf-8').read()); p.close()\n"
                             "print('ok' if not p.bad and not p.stack else 'bad %s %s' % (p.bad[:5], p.stack[-5:]), ' '.join(sorted(p.tags)))\n";
    const std::string out = Command("/usr/bin/python3 '" + script + "' '" + path + "'");
    std::filesystem::remove(script);
    return out;
}

TEST_F(SummaryTest, ExportIsWellFormedAndHoldsNoTagFromTheFile)
{
    // Hostile names everywhere the file and the rules reach the page.
    const std::wstring hostile[] = {L"<script>", L"[vfile]x[/vfile]", L"[/dim]", L"end\\", L"it's"};
    std::vector<Region> regions;
    std::vector<zefra::MetadataGroup> metadata{{"<script>alert(1)</script>", {}}};
    for (unsigned i = 0; i < 5; ++i) {
        regions.push_back(Section(i * 200, 200, hostile[i], Region::READABLE));
        metadata[0].entries.push_back({"k<i>" + std::to_string(i), hostile[i]});
    }
    Open(AnalysisBuilder(std::vector<std::uint8_t>(1000, 0), L"<img src=x onerror=alert(1)>")
             .Mapping(0, regions)
             .Type("PE", zefra::CATEGORY_PROGRAM, metadata)
             .Entropy(100, std::vector<std::uint8_t>(10, 128)));
    GivenRules signatures;
    signatures.Rule("a", "<script>rule</script>", 10, true, L"<b>cat</b>", 40, L"it's <i>bad</i>")
        .Rule("b", "tool'", 8, true, L"", 10, L"\"quoted\"");
    auto tilmarex = std::make_shared<GivenTilmarex>(*m_analysis);
    // The score is the code of the second character, which gives an order without a table: "<f1>"
    // has an f there, 102, and the others have their digit, from 50 for "f2" to 54 for "f6". The
    // best four are thus f1, f6, f5 and f4, and f3 with 51 has to be left out.
    for (const char* family : {"<f1>", "f2", "f3", "f4", "f5", "f6"})
        tilmarex->Family(family, float(family[1]));
    m_analysis->Annotate(tilmarex, false);
    auto anomalies = std::make_shared<zefra::Anomalies>();
    auto record = std::make_shared<zefra::AnomalyRecord>();
    record->name = L"<script>";
    record->description = L"</td></tr>";
    record->locations = {{0, 1}};
    anomalies->AddRecord(record);
    m_analysis->Annotate(anomalies, false);
    Finish(m_analysis->GetAnnotations());
    m_view->ShowSignatures(nullptr, signatures.Get());

    // The drawing's temporary file goes to a folder of this test's own, so
    // exports of other tests running beside it do not count.
    const std::string path = testing::TempDir() + "summary_export.html";
    const std::string drawings = testing::TempDir() + "summary_export_tmp";
    std::filesystem::remove_all(drawings);
    std::filesystem::create_directory(drawings);
    wxString oldTemp;
    const bool hadTemp = wxGetEnv("TMPDIR", &oldTemp);
    // The export writes a drawing to the temporary folder. Pointing this variable at an empty
    // folder lets the test see afterwards whether anything remained. The result is checked only
    // after the variable has been restored, since an assertion before that would leave the setting
    // to the following tests.
    wxSetEnv("TMPDIR", drawings);
    wxString error;
    const bool exported = m_view->ExportTo(path, error);
    // An empty TMPDIR is not the same as none: later tests would find no
    // temporary folder.
    if (hadTemp)
        wxSetEnv("TMPDIR", oldTemp);
    else
        wxUnsetEnv("TMPDIR");
    ASSERT_TRUE(exported) << error;
    const std::string parsed = ParseHtml(path);
    // The parser's answer begins with "ok" and a blank, followed by the sorted names of all tags
    // it met, separated by blanks.
    EXPECT_EQ(parsed.substr(0, 3), "ok ") << parsed;
    // Only the document's own tags: none named by the file.
    for (const char* tag : {" script", " img", " b ", " i "})
        EXPECT_EQ((parsed + " ").find(tag), std::string::npos) << tag << " in " << parsed;
    std::ifstream in(path);
    // The file is also read as text, because the parser's list shows which tags exist but not how
    // a name was written. The escaped forms prove that the names were kept and not simply dropped.
    const std::string html((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(html.find("&lt;script&gt;rule&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(html.find("title='it&#39;s &lt;i&gt;bad&lt;/i&gt;'"), std::string::npos);
    EXPECT_NE(html.find("h1 { font-size: 1.1em; font-weight: 600; white-space: nowrap !important; word-break: "
                        "keep-all !important; background-color: "),
              std::string::npos);
    EXPECT_NE(html.find("; color: #"), std::string::npos);
    // Four similarity rows, best first; no capa section before a scan.
    const std::size_t f1 = html.find("tilmarex-family'>&lt;f1&gt;"), f6 = html.find("tilmarex-family'>f6"),
                      f4 = html.find("tilmarex-family'>f4");
    // The positions in the text stand for the order of the rows. Each one is checked for being
    // found first, as the value for "not found" is the largest number and would satisfy some of
    // the comparisons.
    EXPECT_TRUE(f1 != std::string::npos && f6 != std::string::npos && f4 != std::string::npos && f1 < f6 && f6 < f4);
    EXPECT_EQ(html.find("tilmarex-family'>f3"), std::string::npos);
    EXPECT_EQ(html.find("Capa matrix"), std::string::npos);
    EXPECT_NE(html.find("<div class='panel panel-tool'>"), std::string::npos);
    // No temporary drawing is left behind.
    EXPECT_TRUE(std::filesystem::is_empty(drawings));
    std::filesystem::remove_all(drawings);
    std::filesystem::remove(path);

    // A folder cannot be written as a file: the reason comes back.
    EXPECT_FALSE(m_view->ExportTo(testing::TempDir(), error));
    EXPECT_TRUE(error.StartsWith("Cannot save current contents in file ")) << error;
}

TEST_F(SummaryTest, ControlCharactersOfTheFileShowEscapedInTheReportAndTheExport)
{
    // Each control character is expected as a backslash, an x and two digits in lower case. The
    // names are written as two adjoining literals where a hexadecimal digit follows an escape: in
    // "\x01b" the b would be read as part of the number. The values from 0x80 on are the second
    // block of control characters, which many checks for values below 0x20 miss.
    const struct {
        std::wstring name;
        std::string shown;
    } cases[] = {
        {L"a\x01" L"b", "a\\x01b"},         {L"bell\x07", "bell\\x07"},       {L"\x1B[31mred", "\\x1b[31mred"},
        {L"del\x7F", "del\\x7f"},        {L"c1\x85\x9B", "c1\\x85\\x9b"}, {L"bs\x08" L"ff\x0C", "bs\\x08ff\\x0c"},
        {L"esc\x1B" L"end\x1F", "esc\\x1bend\\x1f"},
    };
    std::vector<Region> regions;
    for (unsigned i = 0; i < std::size(cases); ++i)
        regions.push_back(Section(i * 100, 100, cases[i].name, Region::READABLE));
    // The same names as version texts of the metadata box.
    zefra::MetadataGroup version{"Version\x07", {}};
    for (unsigned i = 0; i < std::size(cases); ++i)
        version.entries.push_back({"Key" + std::to_string(i) + "\x1b", cases[i].name});
    Open(AnalysisBuilder(std::vector<std::uint8_t>(1000, 0))
             .Mapping(0, regions)
             .Type("PE", zefra::CATEGORY_PROGRAM, {version}));
    Finish(m_analysis->GetAnnotations());
    const std::string report = std::string(m_view->GetReportEditor()->GetText().utf8_str());
    const std::string metadata = std::string(m_view->GetMetadataEditor()->GetText().utf8_str());
    const std::string layout = std::string(m_view->GetLayoutEditor()->GetText().utf8_str());
    const std::string path = testing::TempDir() + "summary_controls.html";
    wxString error;
    ASSERT_TRUE(m_view->ExportTo(path, error)) << error;
    std::ifstream in(path);
    const std::string html((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(path);
    // The layout map is not part of this loop because it cuts names after 11 characters. It is
    // checked once below with the first name, whose escaped form has six characters.
    for (const auto& c : cases) {
        EXPECT_NE(report.find(c.shown), std::string::npos) << c.shown << " in " << report;
        EXPECT_NE(metadata.find(c.shown), std::string::npos) << c.shown << " in " << metadata;
        EXPECT_NE(html.find(c.shown), std::string::npos) << c.shown;
    }
    EXPECT_NE(metadata.find("Version\\x07:"), std::string::npos) << metadata;
    EXPECT_NE(metadata.find("Key0\\x1b:"), std::string::npos) << metadata;
    EXPECT_NE(layout.find("a\\x01b"), std::string::npos) << layout;
    // Neither holds a control character, in its raw byte or as UTF-8 (C1).
    const auto control = [](const std::string& text) {
        // Looks for control characters byte by byte in UTF-8 text. Tabs and line ends are allowed.
        // The second block, U+0080 to U+009F, is encoded as the byte C2 followed by 80 to 9F, so
        // C2 85 is found, while C2 A0, a no-break space, passes.
        for (std::size_t i = 0; i < text.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7F)
                return true;
            if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0)
                return true;
        }
        return false;
    };
    for (const std::string* text : {&report, &metadata, &layout, &html})
        EXPECT_FALSE(control(*text)) << *text;
}

// ---- the user's hand on the page ---------------------------------------------------------

// The main window's preview pane, fresh, and which of the data, Yara and
// anomaly previews it shows.
class RecordedPreviews
{
public:
    RecordedPreviews()
    {
        // The preview pane belongs to the main window, which must exist first. Creating the
        // previews anew removes what an earlier test may have left showing.
        GetTestApp().EnsureMainWindow();
        pane = GetTestApp().GetWindow()->GetPreviewPanel();
        if (pane)
            pane->CreatePreviews();
    }
    // The kind shown now, or null for none.
    const PreviewDescriptor* Shown() const
    {
        // The current preview is checked for null before it is compared. Otherwise an empty pane
        // would match a kind whose preview does not exist, and both would count as shown.
        for (const PreviewDescriptor* kind :
             {FindPreview<DataPreview>(), FindPreview<YaraPreview>(), FindPreview<AnomalyPreview>()})
            if (pane->GetCurrentPreview() && pane->GetCurrentPreview() == pane->GetPreview(kind))
                return kind;
        return nullptr;
    }

    // Owned by the main window. It can be null, so a test has to check it before asking for the
    // shown preview, which uses it unchecked.
    PreviewPanel* pane = nullptr;
};

// The mouse wheel turned by one notch over whatever lies under the pointer,
// through the X server as the user's wheel would (buttons 4 and 5).
void TurnWheel(bool down)
{
    using GetDefault = void* (*)();
    using GetXDisplay = void* (*)(void*);
    using FakeButton = int (*)(void*, unsigned, int, unsigned long);
    using FlushX = int (*)(void*);
    // The functions are looked up by name among the libraries already loaded into the process, so
    // the test needs neither the X11 headers nor a link to these libraries. If one of them is
    // missing, the assertion ends this function alone, and the calling test goes on.
    static auto getDefault = reinterpret_cast<GetDefault>(dlsym(RTLD_DEFAULT, "gdk_display_get_default"));
    static auto xdisplay = reinterpret_cast<GetXDisplay>(dlsym(RTLD_DEFAULT, "gdk_x11_display_get_xdisplay"));
    static auto fake = reinterpret_cast<FakeButton>(dlsym(RTLD_DEFAULT, "XTestFakeButtonEvent"));
    static auto flush = reinterpret_cast<FlushX>(dlsym(RTLD_DEFAULT, "XFlush"));
    ASSERT_TRUE(getDefault && xdisplay && fake && flush);
    void* display = xdisplay(getDefault());
    // A notch of the wheel is a press and a release of a button, 5 for down and 4 for up. The
    // requests wait in a buffer of the X connection until they are flushed.
    fake(display, down ? 5 : 4, 1, 0);
    fake(display, down ? 5 : 4, 0, 0);
    flush(display);
    guitest::Settle();
}

TEST_F(SummaryTest, LayoutMapClicksGoToRegionsAndRightClicksAskForTheRegionMenu)
{
    using F = Region;
    Open(AnalysisBuilder(std::vector<std::uint8_t>(320, 0))
             .Mapping(0, {Section(0, 100, L"first", F::READABLE),
                          Section(100, 220, L"second", F::READABLE | F::EXECUTABLE | F::CODE)}));
    BinaryMarkupEditor* map = m_view->GetLayoutEditor();
    const auto mapping = m_analysis->GetMapping();
    guitest::UserInput input;
    for (const auto& [name, start] : {std::pair<const char*, zefra::Address>{"first", 0}, {"second", 100}}) {
        m_panel->requests.clear();
        // The same spot is used for both buttons. The left one has to go to the start of the
        // region whichever line of it was hit, and the right one has to hand over the region
        // itself together with the mapping it belongs to.
        input.Click(map, WhereHolds(map, name));
        ASSERT_EQ(m_panel->requests, std::vector<std::string>{"view 22 recorded"}) << name;
        EXPECT_EQ(m_panel->lastAddress, start);
        // The right button asks the workspace for the menu of the region.
        m_panel->requests.clear();
        input.Click(map, WhereHolds(map, name), wxMOUSE_BTN_RIGHT);
        ASSERT_EQ(m_panel->requests, std::vector<std::string>{"element"}) << name;
        EXPECT_EQ(m_panel->lastNote, mapping->GetRegion(start));
        EXPECT_EQ(m_panel->lastAnnotation, mapping);
        EXPECT_EQ(m_panel->lastAddress, start);
    }
    // The legend's samples lie outside every region: neither button does
    // anything there.
    m_panel->requests.clear();
    // The first legend sample serves as the target. It is drawn like a region, as a coloured
    // group, and differs by its value, so this shows that clicks are decided by the value and not
    // by being in a group.
    input.Click(map, Where(map, ".."));
    input.Click(map, Where(map, ".."), wxMOUSE_BTN_RIGHT);
    EXPECT_TRUE(m_panel->requests.empty());
}

TEST_F(SummaryTest, CapaResultsScrollTheShownPageToTheirHeaderAndTheWheelScrollsThePage)
{
    // A page taller than the window: metadata above the capa matrix and a
    // long section table in the report below it.
    std::vector<zefra::MetadataGroup> metadata{{"Long", {}}};
    for (int i = 0; i < 80; ++i)
        metadata[0].entries.push_back({"key" + std::to_string(i), L"value"});
    std::vector<Region> regions;
    for (unsigned i = 0; i < 150; ++i)
        regions.push_back(Section(i * 16, 16, L"s" + std::to_wstring(i), Region::READABLE));
    Open(AnalysisBuilder(std::vector<std::uint8_t>(2400, 0))
             .Mapping(0, regions)
             .Type("PE", zefra::CATEGORY_PROGRAM, metadata));
    Post(MakeTag("FSTC"));
    FinishAnalysis();
    m_analysis->Annotate(std::make_shared<zefra::CapaScan>(*m_analysis), false);
    wxScrolledWindow* page = m_view->GetPage();
    int stepX = 1, stepY = 1;
    page->GetScrollPixelsPerUnit(&stepX, &stepY);
    // A precondition of the test: the capa header has to lie below the visible part of the page.
    // If everything fitted into the window, there would be no scrolling to observe.
    ASSERT_GT(m_view->GetHeader(Summary::BOX_CAPA)->GetPosition().y, page->GetClientSize().y);
    // The result counts scroll units and not pixels, which is enough to compare positions with
    // each other.
    auto viewY = [&] {
        int x = 0, y = 0;
        page->GetViewStart(&x, &y);
        return y;
    };

    // Not the shown view: the matrix is built where it is.
    m_view->Hide();
    Post(MakeTag("CAPA"));
    EXPECT_EQ(viewY(), 0);
    m_view->Show();
    m_frame->Layout();
    guitest::Settle();
    Post(MakeTag("CAPA"));
    const int top = m_view->GetHeader(Summary::BOX_CAPA)->GetPosition().y;
    EXPECT_GT(viewY(), 0);
    // Scrolling goes in whole units, so the header need not land exactly on the upper edge. It may
    // lie up to one unit below it but not above, where its first rows would be cut off.
    EXPECT_TRUE(top >= 0 && top < stepY) << top;

    // A notch of the wheel over the report scrolls the whole page, either way.
    BinaryMarkupEditor* report = m_view->GetReportEditor();
    guitest::UserInput input;
    m_frame->Raise();
    // The report is taller than the window, so its centre may be outside the view. The visible
    // part is used instead, and the check by screen position confirms that the pointer really is
    // over the report before the wheel is turned.
    const wxRect shown = report->GetRect().Intersect(wxRect(page->GetClientSize()));
    ASSERT_FALSE(shown.IsEmpty());
    input.MoveTo(page, shown.GetPosition() + wxPoint(20, std::min(shown.height / 2, 40)));
    ASSERT_EQ(wxFindWindowAtPoint(wxGetMousePosition()), report);
    // The page's own margin first: the wheel that the user turns.
    const int margin = viewY();
    // Four pixels from the right edge the pointer is over the page itself and not over a box. If
    // this turn works and the one over the report does not, the fault lies in how the report
    // passes the wheel on.
    input.MoveTo(page, wxPoint(page->GetClientSize().x - 4, page->GetClientSize().y / 2));
    TurnWheel(true);
    guitest::WaitFor([&] { return viewY() != margin; }, std::chrono::seconds(2));
    EXPECT_NE(viewY(), margin) << "the wheel over the page itself";
    input.MoveTo(page, shown.GetPosition() + wxPoint(20, std::min(shown.height / 2, 40)));
    const int before = viewY();
    TurnWheel(true);
    guitest::WaitFor([&] { return viewY() != before; }, std::chrono::seconds(2));
    EXPECT_GT(viewY(), before);
    const int after = viewY();
    TurnWheel(false);
    guitest::WaitFor([&] { return viewY() != after; }, std::chrono::seconds(2));
    EXPECT_LT(viewY(), after);
}

TEST_F(SummaryTest, YaraEntriesPreviewTheirMatchOnAClickAndAnomaliesTheirRecord)
{
    RecordedPreviews previews;
    ASSERT_NE(previews.pane, nullptr);
    Open(AnalysisBuilder(std::vector<std::uint8_t>(64, 0)));
    m_frame->Raise();
    GivenRules signatures;
    signatures.Rule("m1", "Dropper", 10, true, L"Family").Rule("i1", "Packed", 1, true);
    m_view->ShowSignatures(nullptr, signatures.Get());
    auto anomalies = std::make_shared<zefra::Anomalies>();
    for (const wchar_t* name : {L"First", L"Second"}) {
        auto record = std::make_shared<zefra::AnomalyRecord>();
        record->level = 2;
        record->name = name;
        record->description = L"described";
        record->locations = {{0, 1}};
        anomalies->AddRecord(record);
    }
    m_analysis->Annotate(anomalies, false);
    Post(MakeTag("ANOM"));
    guitest::Flush();

    std::vector<wxStaticText*> labels;
    std::function<void(wxWindow*)> walk = [&](wxWindow* w) {
        for (wxWindow* c : w->GetChildren()) {
            // The page gives its rule labels this window name, which separates them from panel
            // titles and category headings. Panels come in the order of severity, so the first
            // label is "Dropper" and the second "Packed".
            if (c->GetName() == "rule")
                labels.push_back(static_cast<wxStaticText*>(c));
            walk(c);
        }
    };
    walk(m_view->GetSignatureRow());
    ASSERT_EQ(labels.size(), 2u);
    guitest::UserInput input;
    Reveal(m_view->GetSignatureRow());
    for (wxStaticText* label : labels) {
        guitest::ClickMiddle(input, label);
        EXPECT_EQ(previews.Shown(), FindPreview<YaraPreview>());
        EXPECT_EQ(previews.pane->GetTitle()->GetLabel(), label->GetLabelText());
    }
    // The loop ended on "Packed", which has no category, so the subtitle must be empty. Going back
    // to "Dropper" then has to bring "Family", which shows that the subtitle follows each click.
    EXPECT_EQ(previews.pane->GetSubtitle()->GetLabel(), "");
    guitest::ClickMiddle(input, labels[0]);
    EXPECT_EQ(previews.pane->GetSubtitle()->GetLabel(), "Family");
    // The right button asks the workspace for the menu of that rule.
    m_panel->requests.clear();
    input.Click(labels[1], wxPoint(labels[1]->GetClientSize().x / 2, labels[1]->GetClientSize().y / 2),
                wxMOUSE_BTN_RIGHT);
    guitest::WaitFor([&] { return !m_panel->requests.empty(); }, std::chrono::seconds(2));
    EXPECT_EQ(m_panel->requests, std::vector<std::string>{"rule menu " + std::string(labels[1]->GetLabelText())});

    // An anomaly's name previews that record.
    BinaryMarkupEditor* box = m_view->GetAnomaliesEditor();
    Reveal(box);
    // Both records have the same level, description and location, so the names are what tells them
    // apart. The blanks belong to the element's text.
    input.Click(box, Where(box, " Second "));
    EXPECT_EQ(previews.Shown(), FindPreview<AnomalyPreview>());
}

TEST_F(SummaryTest, ReportAddressLinksGoThereAndHoveringPreviewsTheirData)
{
    RecordedPreviews previews;
    ASSERT_NE(previews.pane, nullptr);
    OpenFile(std::string(buildpaths::FixtureDir()) + "/sample-x86_64.exe");
    m_frame->Raise();
    BinaryMarkupEditor* report = m_view->GetReportEditor();
    const auto mapping = m_analysis->GetMapping();
    const zefra::Address entryRva = m_analysis->GetOrCreate<zefra::FileType>()->GetEntryPoint();
    // The text has to match the link in the report exactly, so the format uses upper-case digits
    // and no leading zeros.
    const wxString rva = wxString::Format("0x%llX", static_cast<unsigned long long>(entryRva));
    Reveal(report);
    guitest::UserInput input;

    // Each link kind goes to the address its text names in its space.
    const struct {
        // The three links look alike in the report but count from different origins: relative to
        // the image base, as a full virtual address and as an offset in the file. Each expected
        // value is computed with the conversion for its own space, so a link resolved in the wrong
        // space would lead elsewhere.
        wxString text;
        zefra::Address expected;
    } links[] = {
        {rva, mapping->Rva2Ea(std::uint32_t(entryRva))},
        {"0x140001000", mapping->Va2Ea(0x140001000)},
        {"0x600", mapping->Offset2Ea(0x600)},
    };
    for (const auto& link : links) {
        m_panel->requests.clear();
        input.Click(report, Where(report, link.text));
        guitest::WaitFor([&] { return !m_panel->requests.empty(); }, std::chrono::seconds(2));
        ASSERT_EQ(m_panel->requests, std::vector<std::string>{"view 22 recorded"}) << link.text;
        EXPECT_EQ(m_panel->lastAddress, link.expected) << link.text;
        // Rules out a match of two failures: if neither the page nor the mapping could convert the
        // address, both would give the same value for "no address".
        EXPECT_NE(link.expected, zefra::kNoAddress);
    }
    // Plain report text is no link.
    m_panel->requests.clear();
    input.Click(report, WhereHolds(report, "Sections"));
    EXPECT_TRUE(m_panel->requests.empty());

    // Resting on an address previews its data.
    input.MoveTo(report, Where(report, "0x140001000"));
    // The preview comes after the pointer has rested for a while, hence the wait. The check of the
    // subtitle then makes sure that the data shown belongs to this address and is not left from an
    // earlier link.
    guitest::WaitFor([&] { return previews.Shown() == FindPreview<DataPreview>(); }, std::chrono::seconds(3));
    EXPECT_EQ(previews.Shown(), FindPreview<DataPreview>());
    EXPECT_TRUE(previews.pane->GetSubtitle()->GetLabel().Contains("140001000"))
        << previews.pane->GetSubtitle()->GetLabel();
}

// The whole report of the native ELF and MinGW PE fixtures, element by
// element. QUORIX_UPDATE_GOLDEN=1 rewrites the files after a deliberate
// change of the templates.
TEST_F(SummaryTest, ReportsOfRealProgramsMatchTheirGoldenDumps)
{
    for (const char* fixture : {"sample-native.elf", "sample-x86_64.exe"}) {
        OpenFile(std::string(buildpaths::FixtureDir()) + "/" + fixture);
        // The PE's header holds the link time, so its entropy may differ by
        // a little from one build of the fixture to the next.
        const std::string dump =
            std::regex_replace(Dump(*m_view->GetReportEditor()) + "\n",
                               std::regex(R"(((?:^|\n)\{0\} \{0\} \{0\}header[^\n]*?)\{ent-\d+\} \{ent-\d+\} \{0\} \{0\}\d+/255)"),
                               "$1{ent-?} {ent-?} {0} {0}?/255");
        const std::filesystem::path golden =
            std::filesystem::path(buildpaths::SourceDir()) / "tests/gui/views/golden" / (std::string("summary-report-") + fixture + ".txt");
        // In update mode the new dump is written first and then read back by the code below, so
        // such a run passes and shows that the file could be written. Binary mode on both sides
        // keeps the line ends as they are.
        if (std::getenv("QUORIX_UPDATE_GOLDEN"))
            std::ofstream(golden, std::ios::binary) << dump;
        std::ifstream in(golden, std::ios::binary);
        ASSERT_TRUE(in) << golden;
        const std::string expected((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(dump, expected) << fixture;
        // The next fixture opens its own page in the same frame, so this one has to be deleted
        // first.
        m_frame->GetSizer()->Clear(true);
    }
}

} // namespace

} // namespace summary_test
