/*
 * Builds the page that sums up an analysed file: a layout map and entropy strip on the left, and
 * boxes for file details, similarity, Yara, anomalies, Capa and the report on the right. The
 * windows are made in stages tracked by m_made, and hub events are bound after the last stage, so
 * their handlers can count on the windows made before. From then on a finished annotation or
 * analysis rebuilds its boxes and lays out the page again; results that came earlier are replayed
 * through the same handlers. Clicks and hovers become addresses for the workspace or the preview
 * pane.
 */
#include "gui/views/summary.h"

#include "engine/core/analysis.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/data/components.h"
#include "gui/app/events.h"
#include "gui/app/previewpane.h"
#include "gui/markup/bmleditor.h"
#include "gui/markup/themelooks.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/rounded.h"
#include "gui/toolkit/theme.h"
#include "gui/views/capaview.h"
#include "gui/views/datapopupcall.h"
#include "gui/views/viewhost.h"
#include "gui/views/viewfactory.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dcclient.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/wrapsizer.h>

#include <algorithm>

namespace {

// Shared by the places that make the buttons and the switch in OnButton, so a value must stay
// unique within the page.
enum ButtonId : int {
    ID_CHECK_INTELLIGENCE = 6,
    ID_START_CAPA = 7,
    ID_TILMAREX_LOOKUP = 8,
    ID_EXPORT = 9,
    ID_OPEN_YARA = 10,
    ID_VIEW_CAPA = 12,
};

// Reads a hexadecimal number with or without a 0x prefix and with blanks around it: " 0x401000 "
// gives 0x401000. On failure `value` keeps what it held.
bool ParseHex(const wxString& text, std::uint64_t& value)
{
    wxString digits = text;
    digits.Trim(true).Trim(false);
    if (digits.StartsWith("0x") || digits.StartsWith("0X"))
        digits = digits.Mid(2);
    // A bare "0x" ends up empty here. Sixteen hex digits are exactly 64 bits, so a longer text is
    // refused before the conversion.
    if (digits.empty() || digits.length() > 16)
        return false;
    unsigned long long parsed = 0;
    if (!digits.ToULongLong(&parsed, 16))
        return false;
    value = parsed;
    return true;
}

} // namespace

// The number of lines a region gets in the layout map: one for each whole unit plus one, so even
// an empty region has a line. A size of 0x1000 with a unit of 0x400 gives 4 + 1 = 5 lines. A unit
// of 0 counts as 1, which avoids a division by zero, and the cap is applied in 64 bits before the
// cast narrows the result.
std::uint32_t LayoutLineCount(std::uint64_t size, std::uint64_t unit)
{
    const std::uint64_t cells = size / (unit ? unit : 1);
    return std::uint32_t(std::min<std::uint64_t>(cells + 1, kMaxLayoutLines));
}

// Line counts for the leading regions that fit the limits. Entry i belongs to region i, and the
// plan can be shorter than `regions`, so a caller has to go by the plan's size.
std::vector<std::uint32_t> LayoutPlan(const std::vector<zefra::Region>& regions, std::uint64_t unit)
{
    std::vector<std::uint32_t> plan;
    std::size_t total = 0;
    for (const zefra::Region& region : regions) {
        const std::uint32_t n = LayoutLineCount(region.GetSize(), unit);
        // Stops at the first region that does not fit instead of trying smaller ones after it:
        // skipping one would break the match between plan index and region index.
        if (plan.size() >= kMaxLayoutRegions || total + n > kMaxLayoutTotalLines)
            break;
        plan.push_back(n);
        total += n;
    }
    return plan;
}

namespace {

// A box's title bar, drawn in one window: the title on a bar whose ends
// are rounded where the box asks for it (the left end a half circle, the
// right end two small quarter circles at the top).
class BoxTitle : public wxWindow
{
public:
    // Measures the title once with the font given here; the minimum size and the later painting
    // both rest on these measurements, so a new title or font needs a new window.
    BoxTitle(wxWindow* parent, const wxString& title, const wxFont& font, bool left, bool right)
        : wxWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxFULL_REPAINT_ON_RESIZE, "panel")
        , m_title(title)
        , m_font(font)
        , m_left(left)
        , m_right(right)
    {
        // With this style the system does not erase the background, so OnPaint has to cover the
        // whole client area itself.
        SetBackgroundStyle(wxBG_STYLE_PAINT);
        int textHeight = 0;
        // The height comes from a fixed sample with a capital and a descender, so the left end's
        // radius does not depend on the letters of the title.
        GetTextExtent("Ay", nullptr, &textHeight, nullptr, nullptr, &m_font);
        GetTextExtent(m_title, &m_textSize.x, &m_textSize.y, nullptr, nullptr, &m_font);
        m_margin = FromDIP(3);
        // Rounds the text height up to an even number before adding the margins, so that it halves
        // without a remainder: height 17 and margin 3 give (18 + 6) / 2 = 12, a left end 24 pixels
        // high.
        m_half = ((textHeight + 1) / 2 * 2 + 2 * m_margin) / 2;
        m_rightSide = FromDIP(10);
        // As a row of sizer items would ask: every stretching part (the
        // title and a missing end) as wide as the title.
        const int width = (m_left ? m_half : 0) + (m_right ? m_rightSide : 0) + Stretching() * TitleMin();
        // The tallest part decides. With a radius of 12, a title 17 high, margins of 3 and a right
        // side of 10, that is max(24, 23, 20) = 24.
        const int height = std::max({m_left ? 2 * m_half : 0, m_textSize.y + 2 * m_margin, m_right ? 2 * m_rightSide : 0});
        SetMinSize(wxSize(width, height));
        Bind(wxEVT_PAINT, &BoxTitle::OnPaint, this);
    }

    // Stores the colour without asking for a repaint; CreateBoxHeader calls it while the header is
    // still hidden.
    void SetBarColour(const wxColour& colour) { m_bar = colour; }

private:
    // Where the title starts: the width left of it, as a row of the left
    // end (or a stretching space), the title and the right end (or another
    // stretching space) shares the width.
    int TitleLeft(int width) const
    {
        if (m_left)
            return m_half;
        // Without a left end the free width is shared equally by the stretching parts. A bar 310
        // wide with a right end of 10 starts its title at (310 - 10) / 2 = 150; with neither end,
        // a width of 300 starts it at 100. The clamp keeps a very narrow window from giving a
        // negative position.
        const int fixed = m_right ? m_rightSide : 0;
        return std::max(width - fixed, 0) / Stretching();
    }
    // A label rounds its text's width up to the next pixel.
    int TitleMin() const { return m_textSize.x + 1 + 2 * m_margin; }
    // Counts the title itself plus one for a missing end, so the result is 1 to 3 and can be
    // divided by.
    int Stretching() const { return 1 + (m_left ? 0 : 1) + (m_right ? 0 : 1); }

    // Paints from back to front: the full bar, then the corners cut out of it in the surrounding
    // colour, then the text. Another order would cover the text or leave square corners.
    void OnPaint(wxPaintEvent&)
    {
        wxPaintDC dc(this);
        const wxSize size = GetClientSize();
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(wxBrush(m_bar));
        dc.DrawRectangle(wxRect(size));
        const wxColour around = GetBackgroundColour();
        if (m_left) {
            // The corner numbers run clockwise from the top left: 0 and 3 make the left half
            // circle, 1 and 2 the right end.
            DrawRoundedCorner(dc, wxRect(0, 0, m_half, m_half), 0, around, m_bar, m_bar);
            DrawRoundedCorner(dc, wxRect(0, m_half, m_half, m_half), 3, around, m_bar, m_bar);
        }
        if (m_right) {
            const int x = size.x - m_rightSide;
            DrawRoundedCorner(dc, wxRect(x, 0, m_rightSide, m_rightSide), 1, around, m_bar, m_bar);
            DrawRoundedCorner(dc, wxRect(x, m_rightSide, m_rightSide, m_rightSide), 2, around, m_bar, m_bar);
        }
        dc.SetFont(m_font);
        dc.SetTextForeground(GetForegroundColour());
        dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
        // Centres the title in the height between the margins. If the window is lower than the
        // text, the clamp keeps the title at the top margin instead of moving it up out of the
        // bar.
        const int room = size.y - 2 * m_margin;
        dc.DrawText(m_title, TitleLeft(size.x) + m_margin, m_margin + std::max(room - m_textSize.y, 0) / 2);
    }

    wxString m_title;
    wxFont m_font;
    bool m_left;
    bool m_right;
    wxColour m_bar;
    wxSize m_textSize;
    int m_margin = 3;
    int m_half = 0;
    int m_rightSide = 10;
};

} // namespace

// m_analysis belongs to the View base, which is constructed first, so its id can be read in the
// initialiser list. The id is kept for filtering hub events.
Summary::Summary(ViewHost* workspace, wxWindow* parent)
    : View(workspace, parent, VIEW_SUMMARY), m_analysisId(m_analysis->GetId())
{
    // The page alone: its boxes are made and filled in later idle turns
    // of the workspace (MakeWaitingPiece), so that opening a file shows
    // the window first.
    const Theme& theme = m_hub->GetTheme();
    m_page = new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxHSCROLL | wxVSCROLL, "panel");
    m_page->SetBackgroundColour(theme.GetNormalBackground());
    m_page->SetForegroundColour(theme.GetNormalForeground());
    auto* viewSizer = new wxBoxSizer(wxVERTICAL);
    viewSizer->Add(m_page, 1, wxEXPAND);
    SetSizer(viewSizer);
    Bind(wxEVT_SHOW, &Summary::OnShow, this);
    Bind(wxEVT_CHAR_HOOK, [](wxKeyEvent& event) { event.Skip(); });
}

// Does one stage of the construction and tells whether there was one to do. The stage functions
// move m_made on themselves, so four calls do work (layout, upper boxes, lower boxes, filling) and
// the fifth returns false.
bool Summary::MakeWaitingPiece()
{
    switch (m_made) {
    case Made::Page: MakeLayoutBox(); return true;
    case Made::Layout: MakeUpperBoxes(); return true;
    case Made::Upper: MakeLowerBoxes(); return true;
    case Made::Boxes: FillBoxes(); return true;
    case Made::All: return false;
    }
    return false;
}

// Runs the remaining stages at once for a caller that cannot wait for idle turns. The loop ends
// because every stage moves m_made forward; a new stage that forgot to would hang here.
void Summary::MakeAll()
{
    while (MakeWaitingPiece()) {
    }
}

void Summary::MakeLayoutBox()
{
    const Theme& theme = m_hub->GetTheme();
    // Frozen until the lower boxes are made and arranged two turns later:
    // the windows made here have no place before then.
    m_page->Freeze();
    // The theme may have changed since the page was made.
    m_page->SetBackgroundColour(theme.GetNormalBackground());
    m_page->SetForegroundColour(theme.GetNormalForeground());
    m_headers[BOX_LAYOUT] = CreateBoxHeader(HeaderOf(BOX_LAYOUT));
    m_headers[BOX_LAYOUT]->Show();

    m_layout = CreateEditor(bml::ForwardKeys);
    m_entropy = CreateEditor(bml::ForwardKeys);
    // One scroll step is one character cell across and one text line down, so the layout editor
    // has to exist first. The lower bound of 1 matters because a rate of 0 turns scrolling off in
    // that direction.
    m_page->SetScrollRate(std::max(m_layout->GetCellWidth(), 1), std::max(m_layout->GetLineHeight(), 1));
    // Gives both editors some blank content, so that neither is empty when MakeLowerBoxes arranges
    // the page before FillBoxes has run.
    m_layout->Clear();
    m_layout->AppendSpaces(16, 0);
    m_layout->Commit();
    m_entropy->Clear();
    m_entropy->AppendSpaces(1, 0);
    m_entropy->Commit();
    m_layout->Bind(EVT_BML_GROUP_CLICK, &Summary::OnGroupClick, this);
    m_layout->Bind(EVT_BML_CONTEXT_MENU, &Summary::OnContextMenu, this);
    m_made = Made::Layout;
}

void Summary::MakeUpperBoxes()
{
    m_headers[BOX_INFO] = CreateBoxHeader(HeaderOf(BOX_INFO));
    m_info = CreateEditor(bml::ForwardKeys);
    m_headers[BOX_TYPE] = CreateBoxHeader(HeaderOf(BOX_TYPE));
    const int iconSize = m_hub->GetIconSize(64);
    m_typeIcon = new wxStaticBitmap(m_page, wxID_ANY,
                                    wxArtProvider::GetBitmap("wxART_FILE", "wxART_FRAME_ICON_C", wxSize(iconSize, iconSize)),
                                    wxDefaultPosition, wxSize(iconSize, iconSize), 0, "staticBitmap");
    // Made without ForwardKeys, unlike the other editors of the page.
    m_type = CreateEditor(0);
    // Room for a category or a short type name between two blanks.
    m_type->SetMinSize(wxSize(16 * std::max(m_type->GetCellWidth(), 1), 2 * std::max(m_type->GetLineHeight(), 1)));
    // The type text is built again whenever its editor changes size, see OnTypeResize.
    m_type->Bind(EVT_BML_RESIZE, &Summary::OnTypeResize, this);
    m_made = Made::Upper;
}

// Makes the remaining boxes and puts all windows in their places. The sizers refer to headers and
// editors from the two earlier stages, so this has to run after them.
void Summary::MakeLowerBoxes()
{
    const Theme& theme = m_hub->GetTheme();
    m_headers[BOX_METADATA] = CreateBoxHeader(HeaderOf(BOX_METADATA));
    m_headers[BOX_SIMILARITY] = CreateBoxHeader(HeaderOf(BOX_SIMILARITY));
    // CreateBoxHeader returns hidden headers. This one and the layout header are shown from the
    // start, while others stay hidden until there is something to show under them.
    m_headers[BOX_SIMILARITY]->Show();
    m_similarity = CreateEditor(bml::ForwardKeys);
    m_headers[BOX_YARA] = CreateBoxHeader(HeaderOf(BOX_YARA));
    m_signatureParent = new wxPanel(m_page, wxID_ANY);
    m_signatureParent->SetBackgroundColour(theme.GetNormalBackground());
    m_signatureRow = new wxWrapSizer(wxHORIZONTAL, wxEXTEND_LAST_ON_EACH_LINE | wxREMOVE_LEADING_SPACES);
    m_signatureParent->SetSizer(m_signatureRow);
    m_headers[BOX_ANOMALIES] = CreateBoxHeader(HeaderOf(BOX_ANOMALIES));
    m_capaParent = new wxPanel(m_page, wxID_ANY);
    m_capaParent->SetBackgroundColour(theme.GetNormalBackground());
    m_capaArea = new wxBoxSizer(wxVERTICAL);
    m_capaParent->SetSizer(m_capaArea);
    m_startCapa = new wxButton(m_capaParent, ID_START_CAPA, "Start Capa scan");
    m_startCapa->SetBitmap(GetArtBitmap("wxART_VIEW_CAPA", m_hub->GetIconSize(16)));
    m_capaArea->Add(m_startCapa, 0, wxALIGN_CENTER | wxALL, FromDIP(15));
    // Stays hidden until OnAnalysisFinished offers the scan.
    m_startCapa->Hide();
    // Made after the start button: while it exists the header has no button.
    m_headers[BOX_CAPA] = CreateBoxHeader(HeaderOf(BOX_CAPA));
    m_headers[BOX_REPORT] = CreateBoxHeader(HeaderOf(BOX_REPORT));
    // The metadata, anomalies and report editors are made when their box
    // first has a result (MakeEditor): a page that waits for them costs no
    // window, and its first paint has fewer to draw. Their slots hold their
    // places.
    m_gap = FromDIP(10);
    // Empty sizers that mark where MakeEditor later inserts an editor; they take no room on the
    // page until then.
    for (Box box : {BOX_METADATA, BOX_ANOMALIES, BOX_REPORT})
        m_editorSlots[box] = new wxBoxSizer(wxVERTICAL);

    // The editors made later get the same wheel handler in MakeEditor.
    for (BinaryMarkupEditor* editor : {m_info, m_similarity})
        editor->Bind(wxEVT_MOUSEWHEEL, &Summary::OnWheel, this);
    m_info->Bind(EVT_BML_SELECTION, &Summary::OnSelection, this);
    m_entropy->Bind(EVT_BML_ELEMENT_HOVER, &Summary::OnElementHover, this);
    // Button events travel up through the parent windows, so one handler on the view serves the
    // buttons in the headers and those inside the boxes, including headers remade later.
    Bind(wxEVT_BUTTON, &Summary::OnButton, this);

    // Arrangement: the layout column on the left, the boxes on the right.
    const int gap = m_gap;
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* left = new wxBoxSizer(wxVERTICAL);
    left->AddSpacer(gap);
    left->Add(m_headers[BOX_LAYOUT], 0, wxEXPAND);
    left->AddSpacer(gap);
    auto* strip = new wxBoxSizer(wxHORIZONTAL);
    strip->Add(m_entropy, 0, wxLEFT | wxTOP | wxBOTTOM, gap);
    strip->Add(m_layout, 0, wxALL, gap);
    left->Add(strip, 1);
    row->Add(left, 0, wxALL, gap);

    auto* right = new wxBoxSizer(wxVERTICAL);
    auto* first = new wxBoxSizer(wxHORIZONTAL);
    auto* infoBox = new wxBoxSizer(wxVERTICAL);
    infoBox->Add(m_headers[BOX_INFO], 0, wxEXPAND | wxTOP | wxBOTTOM, gap);
    infoBox->Add(m_info, 0, wxEXPAND | wxLEFT, gap);
    // The information box has proportion 1 and the type box 0, so extra width goes to the
    // information while the type column keeps its minimum width.
    first->Add(infoBox, 1, wxEXPAND);
    first->AddSpacer(gap);
    auto* typeBox = new wxBoxSizer(wxVERTICAL);
    typeBox->Add(m_headers[BOX_TYPE], 0, wxEXPAND | wxTOP | wxBOTTOM, gap);
    typeBox->Add(m_typeIcon, 0, wxALIGN_CENTER | wxBOTTOM, gap);
    typeBox->Add(m_type, 1, wxEXPAND);
    first->Add(typeBox, 0, wxEXPAND | wxLEFT, gap);
    right->Add(first, 0, wxEXPAND);
    right->Add(m_headers[BOX_METADATA], 0, wxEXPAND | wxTOP | wxBOTTOM, gap);
    right->Add(m_editorSlots[BOX_METADATA], 0, wxEXPAND);
    right->Add(m_headers[BOX_SIMILARITY], 0, wxEXPAND | wxTOP | wxBOTTOM, gap);
    auto* similarity = new wxBoxSizer(wxVERTICAL);
    similarity->Add(m_similarity, 0, wxEXPAND | wxRIGHT | wxTOP | wxBOTTOM, FromDIP(5));
    right->Add(similarity, 0, wxEXPAND | wxLEFT, gap);
    right->Add(m_headers[BOX_YARA], 0, wxEXPAND | wxTOP | wxBOTTOM, gap);
    right->Add(m_signatureParent, 0, wxEXPAND | wxLEFT, gap);
    right->Add(m_headers[BOX_ANOMALIES], 0, wxEXPAND | wxTOP | wxBOTTOM, gap);
    right->Add(m_editorSlots[BOX_ANOMALIES], 0, wxEXPAND);
    right->Add(m_headers[BOX_CAPA], 0, wxEXPAND | wxTOP | wxBOTTOM, gap);
    right->Add(m_capaParent, 0, wxEXPAND | wxLEFT, gap);
    right->Add(m_headers[BOX_REPORT], 0, wxEXPAND | wxTOP | wxBOTTOM, gap);
    right->Add(m_editorSlots[BOX_REPORT], 0, wxEXPAND);
    // Likewise the right side takes the width that the layout column leaves.
    row->Add(right, 1, wxEXPAND | wxRIGHT | wxTOP | wxBOTTOM, gap);
    m_page->SetSizer(row);
    // Sets the scrollable area from what the sizer needs; without it the scroll bars would not
    // match the content.
    m_page->FitInside();
    // Ends the freeze begun in MakeLayoutBox. The two calls sit in different stages and have to
    // stay paired, or the page would never paint.
    m_page->Thaw();
    m_made = Made::Boxes;
}

void Summary::FillBoxes()
{
    m_page->Freeze();
    // The styles come first because the text built afterwards is marked with them, and handlers
    // such as ReportAddress later compare markup with the same m_styles.
    BuildStyles();
    BuildHashes();
    BuildFileType();
    BuildLayoutMap();
    m_page->FitInside();
    m_page->Thaw();
    // Has to be set before ShowFinishedResults below, which would otherwise just note the request
    // again and return.
    m_made = Made::All;
    // The later results come with their events; those that finished before
    // show now when the workspace asked for them meanwhile.
    BindHub(true);
    if (m_showFinished)
        ShowFinishedResults();
}

// The hub's handlers point to this object, so they are removed before it goes. This also runs for
// a page closed before FillBoxes bound them.
Summary::~Summary()
{
    BindHub(false);
}

// One list for binding and unbinding, so that the two cannot drift apart. The analysis id limits
// the events to this page's analysis; a theme change concerns every page and is taken with any id.
void Summary::BindHub(bool bind)
{
    wxEvtHandler* hub = GetHub();
    BindToHub(hub, bind, EVT_ANNOTATION_FINISHED, &Summary::OnAnnotationFinished, this, m_analysisId);
    BindToHub(hub, bind, EVT_ANALYSIS_FINISHED, &Summary::OnAnalysisFinished, this, m_analysisId);
    BindToHub(hub, bind, EVT_THEME_CHANGED, &Summary::OnThemeChanged, this, wxID_ANY);
    BindToHub(hub, bind, EVT_SUMMARY_REPORT_RENDERED, &Summary::OnReportRendered, this, m_analysisId);
}

// Describes a box's header as title, button label, button icon, button id, and whether the left
// and right ends are rounded. An empty label means no button. The answer for BOX_CAPA changes over
// time, since it depends on m_startCapa.
Summary::Header Summary::HeaderOf(Box box, bool themeRefresh) const
{
    switch (box) {
    case BOX_LAYOUT: return {"Layout", "", "", 0, true, true};
    case BOX_INFO: return {"File information", "Check online intelligence", "wxART_INTERNET", ID_CHECK_INTELLIGENCE, true, false};
    case BOX_TYPE: return {"Type", "", "", 0, false, false};
    case BOX_METADATA: return {"Metadata", "", "", 0, true, false};
    case BOX_SIMILARITY: return {"Tilmarex", "", "", 0, true, false};
    case BOX_YARA: return {"Yara signatures", "Open editor", "wxART_VIEW_SIGS", ID_OPEN_YARA, true, false};
    case BOX_ANOMALIES: return {"Anomalies", "", "", 0, true, false};
    case BOX_CAPA:
        // No button while a scan can still be started from the page.
        if (m_startCapa)
            return {"Capa matrix", "", "", 0, true, false};
        // The first matrix brings "View rules"; a header remade for a new
        // theme reads "Open editor", whatever it read before.
        return {"Capa matrix", themeRefresh ? "Open editor" : "View rules", "wxART_VIEW_CAPA", ID_VIEW_CAPA, true,
                false};
    case BOX_REPORT: return {"Report", "Export Summary", "wxART_DUMP", ID_EXPORT, true, false};
    default: return {};
    }
}

// Makes a title bar with an optional button beside it and returns it hidden; the caller shows it.
// The colours are fixed at creation, which is why a theme change remakes the headers instead of
// recolouring them.
wxWindow* Summary::CreateBoxHeader(const Header& h)
{
    const Theme& theme = m_hub->GetTheme();
    auto* header = new wxPanel(m_page, wxID_ANY);
    header->SetBackgroundColour(theme.GetNormalBackground());
    // The enlarged font goes into the constructor because BoxTitle takes its measurements there.
    auto* titlePanel = new BoxTitle(header, h.title, m_page->GetFont().Scaled(1.2f).Bold(), h.left, h.right);
    titlePanel->SetBackgroundColour(theme.GetNormalBackground());
    titlePanel->SetBarColour(theme.GetNormalBackgroundAlt());
    titlePanel->SetForegroundColour(theme.GetNormalForeground());

    auto* headerRow = new wxBoxSizer(wxHORIZONTAL);
    headerRow->Add(titlePanel, 1, wxALIGN_CENTER_VERTICAL);
    if (!h.label.empty()) {
        auto* button = new wxButton(header, h.command, h.label);
        if (!h.icon.empty())
            button->SetBitmap(GetArtBitmap(h.icon, m_hub->GetIconSize(16)), wxLEFT);
        headerRow->Add(button, 0, wxEXPAND | wxLEFT, FromDIP(3));
    }
    header->SetSizer(headerRow);
    header->Hide();
    return header;
}

// Swaps a header for a new one in the same place, keeping it hidden or shown as it was. The box
// must already have a header.
void Summary::ReplaceHeader(Box box, const Header& h)
{
    wxWindow* old = m_headers[box];
    wxWindow* fresh = CreateBoxHeader(h);
    // The search goes into nested sizers too. The old window leaves the sizer before it is
    // destroyed, so the sizer is never left pointing to a dead window.
    if (wxSizer* sizer = old->GetContainingSizer())
        sizer->Replace(old, fresh, true);
    fresh->Show(old->IsShown());
    old->Destroy();
    m_headers[box] = fresh;
}

// Makes an editor as a child of the page with the looks of the current theme. They are handed over
// once, so a later theme change has to go through ApplyLooks.
BinaryMarkupEditor* Summary::CreateEditor(std::uint8_t flags)
{
    const ThemeLooks looks = MakeThemeLooks(m_hub->GetTheme());
    auto* editor = new BinaryMarkupEditor(m_page, flags, looks.normal, looks.label, looks.selection, looks.excluded,
                                          m_hub->GetFont(false), m_hub->GetFont(true), 0, true);
    UseThemeTextColour(*editor, m_hub->GetTheme());
    return editor;
}

// Returns the editor of the metadata, anomalies or report box, making it on first use, and null
// for any other box. A caller can ask again on every rebuild and gets the same editor. The slots
// it fills come from MakeLowerBoxes.
BinaryMarkupEditor* Summary::MakeEditor(Box box)
{
    BinaryMarkupEditor** slot = box == BOX_METADATA ? &m_metadata
                              : box == BOX_ANOMALIES ? &m_anomalies
                              : box == BOX_REPORT    ? &m_report
                                                     : nullptr;
    if (!slot || *slot)
        return slot ? *slot : nullptr;
    // The metadata keeps its lines whole; anomalies and report wrap at the editor's width.
    const bool wraps = box != BOX_METADATA;
    BinaryMarkupEditor* editor = CreateEditor(wraps ? bml::ForwardKeys | bml::WordWrap : bml::ForwardKeys);
    *slot = editor;
    editor->Bind(wxEVT_MOUSEWHEEL, &Summary::OnWheel, this);
    // The anomalies editor takes no part in the shared selection, and Copy does not look at it
    // either.
    if (box != BOX_ANOMALIES)
        editor->Bind(EVT_BML_SELECTION, &Summary::OnSelection, this);
    if (box != BOX_METADATA)
        editor->Bind(EVT_BML_LINK, &Summary::OnLinkClicked, this);
    if (box == BOX_REPORT) {
        editor->Bind(EVT_BML_ELEMENT_HOVER, &Summary::OnElementHover, this);
        editor->Bind(EVT_BML_ELEMENT_DWELL, &Summary::OnAddressDwell, this);
    }
    StyleEditor(editor);
    m_editorSlots[box]->Add(editor, 0, wxEXPAND | wxLEFT, m_gap);
    // Works only once the new editor is stored in its member above, since KeepTabOrder finds it by
    // looking through the members.
    KeepTabOrder(editor);
    // A wrapping editor wraps at its width: it takes its place before it
    // is filled.
    m_page->Layout();
    return editor;
}

// Applies to an existing editor the looks that CreateEditor gives a new one; a look added in one
// place is needed in the other.
void Summary::ApplyLooks(BinaryMarkupEditor* editor)
{
    const ThemeLooks looks = MakeThemeLooks(m_hub->GetTheme());
    editor->SetDefaultStyle(looks.normal);
    editor->SetCursorStyle(looks.label);
    editor->SetSelectionStyles(looks.selection, looks.excluded);
    UseThemeTextColour(*editor, m_hub->GetTheme());
}

// A window made late comes last in the tab order, so it is moved in front of the first window that
// should follow it. A metadata editor, for example, goes before the similarity header.
void Summary::KeepTabOrder(wxWindow* made)
{
    // The page's windows in the order the keyboard visits them.
    const wxWindow* const order[] = {m_headers[BOX_LAYOUT], m_layout, m_entropy, m_headers[BOX_INFO], m_info,
                                     m_headers[BOX_TYPE], m_typeIcon, m_type, m_headers[BOX_METADATA], m_metadata,
                                     m_headers[BOX_SIMILARITY], m_similarity, m_headers[BOX_YARA], m_signatureParent,
                                     m_headers[BOX_ANOMALIES], m_anomalies, m_capaParent, m_headers[BOX_CAPA],
                                     m_headers[BOX_REPORT], m_report};
    // A window that is not in the list keeps its place.
    const auto* at = std::find(std::begin(order), std::end(order), made);
    if (at == std::end(order))
        return;
    // Editors not made yet are null and are passed over. The report is last in the list, so it
    // finds no successor and stays at the end, where it belongs.
    for (const auto* next = at + 1; next != std::end(order); ++next)
        if (*next) {
            made->MoveBeforeInTabOrder(const_cast<wxWindow*>(*next));
            return;
        }
}

void Summary::ShowHeader(Box box)
{
    if (m_headers[box])
        m_headers[box]->Show();
}

// Call this after the content of a box changed size: Layout moves the boxes, and FitInside then
// adapts the scrollable area to their new total size.
void Summary::Relayout()
{
    ++m_relayouts;
    m_page->Layout();
    m_page->FitInside();
    m_page->Refresh();
}

// Gives the keyboard to the scrolled page instead of this outer window.
void Summary::SetFocus()
{
    if (m_page)
        m_page->SetFocus();
}

void Summary::OnShow(wxShowEvent& event)
{
    event.Skip();
    if (event.IsShown())
        SetFocus();
}

// ---- events ------------------------------------------------------------------

void Summary::OnAnnotationFinished(AnnotationEvent& event)
{
    // Lets the other listeners on the hub see the event too.
    event.Skip();
    const zefra::Tag tag = event.GetTag();
    using zefra::MakeTag;
    // Any other annotation leaves the page as it is, without the cost of a layout.
    // ShowFinishedResults goes through the same six tags, so a new one has to be added in both
    // places.
    if (tag != MakeTag("FSTC") && tag != MakeTag("ETPY") && tag != MakeTag("ANOM") && tag != MakeTag("SIGN") &&
        tag != MakeTag("TLMX") && tag != MakeTag("CAPA"))
        return;
    m_page->Freeze();
    if (tag == MakeTag("FSTC")) {
        BuildMetadata();
        BuildHashes();
        BuildFileType();
        BuildLayoutMap();
    } else if (tag == MakeTag("ETPY")) {
        BuildHashes();
        BuildEntropyStrip();
    } else if (tag == MakeTag("ANOM")) {
        BuildAnomalies();
    } else if (tag == MakeTag("SIGN")) {
        BuildSignatureBox();
    } else if (tag == MakeTag("TLMX")) {
        BuildSimilarity();
    } else if (tag == MakeTag("CAPA")) {
        BuildCapaMatrix();
    }
    Relayout();
    m_page->Thaw();
    // Brings a new Capa matrix into view. This comes after Relayout because the header's position
    // is not final before, and it is left out while the page is not on the screen.
    if (tag == MakeTag("CAPA") && IsShownOnScreen()) {
        int stepX = 1, stepY = 1;
        m_page->GetScrollPixelsPerUnit(&stepX, &stepY);
        int viewX = 0, viewY = 0;
        m_page->GetViewStart(&viewX, &viewY);
        // Adding the current scroll offset gives the position on the whole page, and dividing
        // turns it into scroll units: a header at y 300 in a view that starts at unit 10 with
        // steps of 15 pixels gives (300 + 150) / 15 = 30. A step of 0 means no scrolling that way
        // and is not divided by.
        const wxPoint at = m_headers[BOX_CAPA]->GetPosition();
        // The header's position is relative to the scrolled origin.
        m_page->Scroll(stepX ? (at.x + viewX * stepX) / stepX : 0, stepY ? (at.y + viewY * stepY) / stepY : 0);
    }
}

// Shows results that were ready before the page listened, by running the event handlers as if the
// events had just come.
void Summary::ShowFinishedResults()
{
    // A page still waiting for its boxes shows the finished results when
    // they are filled (FillBoxes).
    if (m_made != Made::All) {
        m_showFinished = true;
        return;
    }
    using zefra::MakeTag;
    for (const char* name : {"FSTC", "ETPY", "ANOM", "SIGN", "TLMX", "CAPA"}) {
        if (!m_analysis->HasAnnotation(MakeTag(name)))
            continue;
        // The event is made locally and passed straight to the handler, so no other listener on
        // the hub is notified a second time.
        AnnotationEvent finished(EVT_ANNOTATION_FINISHED, m_analysisId, MakeTag(name));
        OnAnnotationFinished(finished);
    }
    // The report waits for the end of the whole analysis, and is not built here if there is no
    // FSTC result.
    if (!m_analysis->IsRunning() && m_analysis->HasAnnotation(MakeTag("FSTC"))) {
        AnalysisEvent finished(EVT_ANALYSIS_FINISHED, m_analysisId);
        OnAnalysisFinished(finished);
    }
}

void Summary::OnAnalysisFinished(AnalysisEvent& event)
{
    event.Skip();
    m_page->Freeze();
    BuildReport();
    // While the start button exists, the finished analysis is the moment to offer the scan.
    if (m_startCapa) {
        ShowHeader(BOX_CAPA);
        m_startCapa->Show();
    }
    Relayout();
    m_page->Thaw();
}

// Recolours what can be recoloured and remakes the rest. It uses the boxes' windows without
// checks, which holds because the hub is bound after they are all made.
void Summary::OnThemeChanged(wxCommandEvent& event)
{
    event.Skip();
    const Theme& theme = m_hub->GetTheme();
    m_page->Freeze();
    m_page->SetBackgroundColour(theme.GetNormalBackground());
    m_page->SetForegroundColour(theme.GetNormalForeground());
    m_signatureParent->SetBackgroundColour(theme.GetNormalBackground());
    m_capaParent->SetBackgroundColour(theme.GetNormalBackground());
    ApplyLooks(m_layout);
    for (Box box : {BOX_INFO, BOX_TYPE, BOX_METADATA, BOX_YARA, BOX_SIMILARITY, BOX_REPORT, BOX_CAPA, BOX_ANOMALIES,
                    BOX_LAYOUT})
        ReplaceHeader(box, HeaderOf(box, true));
    // The metadata, report and anomalies editors can still be null here.
    for (BinaryMarkupEditor* editor : {m_entropy, m_info, m_type, m_metadata, m_report, m_anomalies, m_similarity})
        if (editor)
            ApplyLooks(editor);
    // Renewed before the boxes below are built again, so that they pick up the new theme's styles.
    BuildStyles();
    if (m_analysis->HasAnnotation(zefra::MakeTag("SIGN")))
        BuildSignatureBox();
    // The matrix is rebuilt only where it has replaced the start button.
    if (m_analysis->HasAnnotation(zefra::MakeTag("CAPA")) && !m_startCapa)
        BuildCapaMatrix();
    Relayout();
    m_page->Thaw();
}

void Summary::OnWheel(wxMouseEvent& event)
{
    // The wheel scrolls the page over any box. (Handing the event to the
    // page's handlers does not scroll it under GTK: the page's scrolling
    // takes it directly.)
    m_page->HandleOnMouseWheel(event);
}

void Summary::OnButton(wxCommandEvent& event)
{
    switch (event.GetId()) {
    case ID_CHECK_INTELLIGENCE:
        m_panel->CheckIntelligence();
        break;
    case ID_TILMAREX_LOOKUP:
        m_panel->RunTilmarexLookup();
        break;
    case ID_START_CAPA:
        m_panel->RunCapa();
        break;
    case ID_EXPORT:
        Export();
        break;
    case ID_OPEN_YARA:
        m_panel->SwitchView(VIEW_YARA, true, true);
        break;
    case ID_VIEW_CAPA:
        // An empty filter opens the Capa view without narrowing it.
        FilterCapa(wxString());
        break;
    default:
        // Unknown ids go on to the parent windows.
        event.Skip();
    }
}

// Copies the selected text of the information, metadata or report editor. It returns true even
// when nothing was selected or the clipboard could not be opened, so the command counts as handled
// in every case.
bool Summary::Copy()
{
    MakeAll();
    BinaryMarkupEditor* source = nullptr;
    for (BinaryMarkupEditor* editor : {m_info, m_metadata, m_report})
        if (editor && editor->HasSelection()) {
            source = editor;
            break;
        }
    if (!source)
        return true;
    const wxString text = source->GetSelectedText();
    if (text.empty())
        return true;
    // Opens the clipboard and closes it again when the method returns, on any path.
    wxClipboardLocker locker;
    if (!locker)
        return true;
    // The clipboard takes ownership of the data object, so it must not be deleted here.
    wxTheClipboard->SetData(new wxTextDataObject(text));
    // Counts the bytes of the UTF-8 form, not characters: a single "é" is reported as 2.
    wxLogStatus("%zu bytes copied", text.utf8_str().length());
    return true;
}

void Summary::OnGroupClick(BmlEvent& event)
{
    if (event.GetEventObject() != m_layout)
        return;
    // The value of a group is an address, with -1 for none; it has to be tested before the cast
    // makes it a huge unsigned number.
    const std::int64_t value = event.GetGroupValue();
    if (value != -1)
        m_panel->ViewAs(std::uint64_t(value), VIEW_AUTOMATIC, true, false);
}

void Summary::OnContextMenu(BmlEvent& event)
{
    if (event.GetEventObject() != m_layout)
        return;
    // Kept in a local for the whole method, since the region is a plain pointer obtained from it
    // and is used until the menu is shown.
    const auto mapping = m_analysis->GetMapping();
    const zefra::Region* region = mapping->GetRegion(std::uint64_t(event.GetGroupValue()));
    if (!region)
        return;
    std::unique_ptr<wxMenu> menu = m_panel->CreateContextMenu(mapping, region, region->GetStart(), false);
    if (!menu)
        return;
    menu->SetTitle(region->GetName());
    // PopupMenu returns after the menu is closed, so the menu can be owned by this method.
    m_layout->PopupMenu(menu.get());
}

// Turns a number in the report into an effective address. The text alone is ambiguous, so its
// markup style tells whether it is an rva, va or fa value and which conversion applies. Text that
// is no number or has another style gives -1, which callers must test for.
std::uint64_t Summary::ReportAddress(const BmlEvent& event) const
{
    std::uint64_t value = 0;
    if (!ParseHex(event.GetText(), value))
        return std::uint64_t(-1);
    const auto mapping = m_analysis->GetMapping();
    const std::uint8_t markup = event.GetMarkup();
    // The range check comes before the cast to 32 bits: 0x100000010 would otherwise be cut to 0x10
    // and lead to a wrong place.
    if (markup == m_styles.rva)
        return value <= 0xFFFFFFFFull ? mapping->Rva2Ea(std::uint32_t(value)) : std::uint64_t(-1);
    if (markup == m_styles.va)
        return mapping->Va2Ea(value);
    if (markup == m_styles.fa)
        return mapping->Offset2Ea(value);
    return std::uint64_t(-1);
}

void Summary::OnLinkClicked(BmlEvent& event)
{
    if (event.GetEventObject() == m_anomalies) {
        // Links carry the record number plus one, leaving 0 for no record: data 3 means record
        // index 2. The check against the size below therefore allows data equal to the size.
        const std::uint64_t data = event.GetData();
        if (data == 0 || !m_analysis->HasAnnotation(zefra::MakeTag("ANOM")))
            return;
        auto anomalies = m_analysis->GetAnnotation<zefra::Anomalies>();
        if (!anomalies || data > anomalies->GetRecords().size())
            return;
        if (PreviewPane* pane = m_panel->GetPreviewPane())
            pane->PreviewAnomaly(m_analysis, anomalies, anomalies->GetRecords()[data - 1]);
        return;
    }
    if (event.GetEventObject() != m_report)
        return;
    if (event.GetMarkup() == m_styles.vfile) {
        wxString path = event.GetText();
        // Removes the zero-width spaces from the shown path, because the lookup needs the path
        // without them.
        path.Replace(L"\u200B", "");
        auto type = m_analysis->GetOrCreate<zefra::FileType>();
        const zefra::VirtualFile* file = type->FindVirtualFile(path.ToStdWstring());
        if (!file) {
            wxMessageBox("Cannot find file " + path, "Cannot open virtual file", wxOK | wxICON_ERROR, this);
            return;
        }
        // The workspace reports a failed unpacking itself.
        m_panel->OpenSubFile(*file, false, std::wstring());
        return;
    }
    // Everything else in the report is tried as an address, and text that is none does nothing.
    const std::uint64_t address = ReportAddress(event);
    if (address != std::uint64_t(-1))
        m_panel->ViewAs(address, VIEW_AUTOMATIC, true, false);
}

void Summary::OnElementHover(BmlEvent& event)
{
    if (event.GetEventObject() == m_entropy) {
        // Just the shaded cells carry an entropy value, so the markup is checked before the data
        // is read as one.
        if (m_styles.stripShades.count(event.GetMarkup()))
            wxLogStatus("Entropy: %u/255", unsigned(event.GetData()));
        return;
    }
    if (event.GetEventObject() != m_report)
        return;
    // Shaded cells are dealt with first, so that their text is never tried as an address.
    if (m_styles.reportShades.count(event.GetMarkup())) {
        wxLogStatus("Entropy: %u/255", unsigned(event.GetData()));
        return;
    }
    const std::uint64_t address = ReportAddress(event);
    if (address == std::uint64_t(-1))
        return;
    if (PreviewPane* pane = m_panel->GetPreviewPane())
        pane->PreviewTypedData(m_analysis, address);
}

// Opens a popup with the data at an address the mouse rests on. Entropy cells and text without an
// address are left alone.
void Summary::OnAddressDwell(BmlEvent& event)
{
    SetFocus();
    if (event.GetEventObject() != m_report || m_styles.reportShades.count(event.GetMarkup()))
        return;
    const std::uint64_t address = ReportAddress(event);
    if (address == std::uint64_t(-1))
        return;
    // Opened on the page that holds the report, so that the popup watches
    // the report's own mouse and keys.
    OpenDataPopup(*this, m_page, *m_report, event.GetRect(), address, ChooseDataPopupView(*m_analysis, address, false));
}

// Keeps the selection in one of the three editors at a time by clearing the other two, so that
// Copy has a single source to find.
void Summary::OnSelection(BmlEvent& event)
{
    wxObject* source = event.GetEventObject();
    std::vector<BinaryMarkupEditor*> others;
    if (source == m_info)
        others = {m_metadata, m_report};
    else if (source == m_metadata)
        others = {m_info, m_report};
    else
        others = {m_info, m_metadata};
    // An editor whose box has no result yet is null.
    for (BinaryMarkupEditor* editor : others)
        if (editor && editor->HasSelection())
            editor->ClearSelection(false);
}

void Summary::OnTypeResize(BmlEvent& event)
{
    event.Skip();
    BuildFileType();
}

// Switches to the Capa view and sets its filter. If the switch gives no view or one of another
// type, the cast yields null and the filter is dropped.
void Summary::FilterCapa(const wxString& filter)
{
    if (auto* view = dynamic_cast<CapaView*>(m_panel->SwitchView(VIEW_CAPA, true, true)))
        view->SetFilter(filter);
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// A static object whose constructor runs at program start, so the page registers itself and no
// other code has to name the Summary class to create it.
const ViewRegistration kRegistration({
    .id = VIEW_SUMMARY,
    .name = "Summary",
    .icon = "wxART_VIEW_SUMMARY",
    .functionKey = 1,
    .helpPage = "/ui/views/summary.html",
    .create = [](ViewHost* workspace, wxWindow* parent, bool) -> View* {
        // The new page is a child window of `parent`, which destroys it along with its other
        // children.
        return new Summary(workspace, parent);
    },
    .menu = {1, "Su&mmary", "Switch to report view"},
});

} // namespace
