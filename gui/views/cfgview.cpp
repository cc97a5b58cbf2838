/*
 * Shows one function of the analysed binary as a graph of disassembly boxes joined by flow edges.
 * ShowFunction finds the function and, if it is not the one kept in m_keptStart, ComputeLayout
 * groups its blocks, measures their listings in a hidden editor and sends sizes and edges off for
 * layout. DrawNodes later prints the same listings at the computed places, so both passes must
 * print alike. m_keptStart ties the event handlers together: kUnset means nothing shown yet, kNone
 * means the drawing is stale, and another value is the start of the function laid out.
 */
#include "gui/views/cfgview.h"

#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/mapping.h"
#include "gui/listing/asmlisting.h"
#include "gui/listing/asmprinter.h"
#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/app/mainframe.h"
#include "gui/app/previewpane.h"
#include "gui/markup/bmleditor.h"
#include "gui/markup/bmlevent.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/choice.h"
#include "gui/toolkit/theme.h"
#include "gui/views/viewhost.h"
#include "gui/views/viewfactory.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/confbase.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

#include <algorithm>

namespace {

// All ones serves several roles: a stale m_keptStart, no scroll target, no hovered address, and
// the result of Ea2Off for an address without file bytes.
constexpr std::uint64_t kNone = ~std::uint64_t{0};
enum { ID_SIZE = 5, ID_EXCEPTIONS = 6, ID_STYLE = 7, ID_CALLGRAPH = 8, ID_EXPORT = 9 };

// Whether the block at `b` is reached through an exception edge.
template <class Blocks>
bool EntersByException(typename Blocks::const_iterator b, const Blocks& blocks)
{
    // ComputeLayout passes std::next(b), which can be the end of the map, so this test has to come
    // before the iterator is read.
    if (b == blocks.end())
        return false;
    for (const zefra::BasicBlock::Edge& e : b->second.Predecessors())
        if (e.kind == zefra::BasicBlock::EXCEPTION)
            return true;
    return false;
}

} // namespace

// The order matters: the bar before its controls, the canvas before the markups and the printer
// that work on it, and both before the theme and settings handlers are run by hand.
CfgView::CfgView(ViewHost* workspace, wxWindow* parent) : GraphView(workspace, parent, VIEW_CFG)
{
    wxConfigBase* config = m_hub->GetConfigStore();
    wxConfigBase* cache = m_hub->GetCacheStore();
    const int fontSize = config ? int(config->ReadLong("GUI/FontSize", 10)) : 10;
    const bool showExceptions = cache ? cache->ReadBool("GUI/CFG/ShowExceptionEdges", false) : false;

    CreateBar();
    auto* callGraph = new wxButton(m_bar, ID_CALLGRAPH, "Show call graph");
    m_barSizer->Add(callGraph, 0, wxRIGHT | wxEXPAND, FromDIP(5));
    auto* exportButton = new wxButton(m_bar, ID_EXPORT, "Export graph");
    m_barSizer->Add(exportButton, 0, wxRIGHT | wxEXPAND, FromDIP(5));
    m_exceptions = new wxCheckBox(m_bar, ID_EXCEPTIONS, "Show exception flow");
    m_exceptions->SetValue(showExceptions);
    m_barSizer->Add(m_exceptions, 0, wxRIGHT | wxEXPAND, FromDIP(5));
    wxArrayString styles;
    // The position in this list is what SaveOptions stores as the edge style. Reordering or
    // inserting entries changes the meaning of values already in the cache, so new styles belong
    // at the end.
    for (const char* s : {"polyline", "ortho", "line"})
        styles.Add(s);
    AddStyleControls(styles, ID_STYLE, ID_SIZE, fontSize);
    // The stored index comes from outside the program and may not fit the list, so it passes
    // through ClampStyle with the number of styles.
    m_edges->SetSelection(ClampStyle(cache ? cache->ReadLong("GUI/CFG/EdgeStyle", 0) : 0, int(styles.size())));

    CreateCanvas(m_hub->GetFont(false), m_hub->GetFont(false), 0);
    const MarkupStyle none;
    // The markups are only reserved here, with empty styles. OnThemeChanged fills them in under
    // the same ids, so text already drawn with an id takes on a new theme without being printed
    // again.
    for (std::uint8_t& look : m_looks)
        look = m_editor->AddMarkup(none, none, 0, wxString());
    const bool localLabels = config ? config->ReadBool("GUI/ASM/LocalLabels", true) : true;
    m_printer = std::make_unique<AsmPrettyPrinter>(*m_editor, m_analysis, m_hub, true, localLabels);

    // The spin event of the size control stops here: its text event follows
    // every change and relays the graph out.
    Bind(wxEVT_SPINCTRL, [](wxSpinEvent&) {}, ID_SIZE);
    Bind(wxEVT_TEXT, &CfgView::OnOptionChanged, this, ID_SIZE);
    Bind(wxEVT_CHOICE, &CfgView::OnOptionChanged, this, ID_STYLE);
    Bind(wxEVT_CHECKBOX, &CfgView::OnOptionChanged, this, ID_EXCEPTIONS);
    Bind(wxEVT_BUTTON, &CfgView::OnShowCallGraph, this, ID_CALLGRAPH);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) { OnExportButton(event); }, ID_EXPORT);
    Bind(wxEVT_CHAR, &CfgView::OnChar, this);
    Bind(EVT_BML_LINK, &CfgView::OnLinkClicked, this);
    Bind(EVT_BML_ELEMENT_HOVER, &CfgView::OnElementHover, this);
    Bind(EVT_BML_ELEMENT_DWELL, &CfgView::OnElementDwell, this);
    Bind(EVT_BML_ELEMENT_LEAVE, &CfgView::OnElementLeave, this);
    Bind(EVT_BML_CONTEXT_MENU, &CfgView::OnContextMenu, this);

    // Both handlers are called directly once, to load colours and settings through the same code
    // that later changes use. As no function has been laid out yet, neither has a drawing to
    // refresh.
    wxCommandEvent theme(EVT_THEME_CHANGED);
    OnThemeChanged(theme);
    wxCommandEvent settings(EVT_SETTINGS_CHANGED);
    OnSettingsChanged(settings);
    // The hub is not part of this view, so each of these bindings needs an Unbind with the same
    // arguments in the destructor. Otherwise the hub would call into a destroyed view.
    m_hub->Bind(EVT_THEME_CHANGED, &CfgView::OnThemeChanged, this);
    m_hub->Bind(EVT_SETTINGS_CHANGED, &CfgView::OnSettingsChanged, this);
    // The analysis id limits the binding to events of the analysis shown here.
    if (m_analysis)
        m_hub->Bind(EVT_ANNOTATION_FINISHED, &CfgView::OnAnnotationFinished, this, m_analysis->GetId());
}

CfgView::~CfgView()
{
    // A layout still running is stopped first, before the things its result would be drawn with
    // are taken down.
    StopLayout();
    m_hub->Unbind(EVT_THEME_CHANGED, &CfgView::OnThemeChanged, this);
    m_hub->Unbind(EVT_SETTINGS_CHANGED, &CfgView::OnSettingsChanged, this);
    if (m_analysis)
        m_hub->Unbind(EVT_ANNOTATION_FINISHED, &CfgView::OnAnnotationFinished, this, m_analysis->GetId());
    // The printer writes to the editor and is used by the hub handlers, so it goes after they are
    // unbound and before the base class is destroyed.
    m_printer.reset();
}

// Resolves the theme's colours into the five looks of boxes and edges. It assigns styles to the
// existing markup ids and leaves sizes alone, so no new layout is needed.
void CfgView::OnThemeChanged(wxCommandEvent& event)
{
    // Skipping lets the other handlers bound on the hub see the event too.
    event.Skip();
    ApplyCanvasTheme();
    const Theme& theme = m_hub->GetTheme();
    const wxColour fg = theme.GetNormalForeground();
    const wxColour alternate = theme.normal.border;
    const MarkupStyle none;
    // Widths are given in device-independent pixels and scaled here, so the borders keep their
    // apparent thickness on high-density screens.
    auto box = [&](const wxColour& border, int width) {
        return MarkupStyle(fg, alternate, border, 0, wxBRUSHSTYLE_SOLID, wxPENSTYLE_SOLID, FromDIP(width));
    };
    m_editor->SetMarkup(m_looks[BLOCK], box(fg, 1), box(fg, 1));
    m_editor->SetMarkup(m_looks[CURRENT], box(theme.GetSelectedBackground(), 2), box(theme.GetSelectedBackground(), 2));
    m_editor->SetMarkup(m_looks[FALL_THROUGH], MarkupStyle(fg, fg, fg, 1, wxBRUSHSTYLE_SOLID, wxPENSTYLE_SOLID, FromDIP(1)),
                        none);
    m_editor->SetMarkup(m_looks[JUMP],
                        MarkupStyle(theme.GetPaletteForeground(0), theme.GetPaletteBackground(0),
                                    theme.GetPaletteBorder(0), 1, wxBRUSHSTYLE_SOLID, wxPENSTYLE_SOLID, FromDIP(1)),
                        none);
    // Exception edges differ from the other two kinds by a dotted pen as well as by colour.
    m_editor->SetMarkup(m_looks[EXCEPTION],
                        MarkupStyle(theme.GetPaletteForeground(1), wxNullColour, theme.GetPaletteBorder(1), 1,
                                    wxBRUSHSTYLE_SOLID, wxPENSTYLE_DOT, FromDIP(1)),
                        none);
    // The drawing keeps its layout and takes the new looks.
    if (m_keptStart != kUnset)
        Redraw();
}

// Reloads the listing settings into members that PrintRange reads, so that measuring and drawing
// work from the same values. Without a store the defaults of the header apply again.
void CfgView::OnSettingsChanged(wxCommandEvent& event)
{
    event.Skip();
    wxConfigBase* config = m_hub->GetConfigStore();
    wxConfigBase* cache = m_hub->GetCacheStore();
    m_charset = config ? int(config->ReadLong("GUI/Charset", 1)) : 1;
    m_stackDetails = config ? int(config->ReadLong("GUI/ASM/StackDetails", 1)) : 1;
    m_hexNumbers = cache ? cache->ReadBool("GUI/ShowHexadecimalNumbers", true) : true;
    if (m_printer)
        m_printer->SetLocalLabels(config ? config->ReadBool("GUI/ASM/LocalLabels", true) : true);
    // Listing settings can change the size of the boxes, so a redraw is not enough. Setting kNone
    // makes the next ShowFunction see a different start and lay out again; a hidden view, or one
    // with a navigation pending, only keeps that mark.
    if (event.GetEventType() == EVT_SETTINGS_CHANGED && m_keptStart != kUnset) {
        m_keptStart = kNone;
        if (IsShown() && !m_navigationPending)
            GoTo(m_currentOffset);
    }
}

void CfgView::OnAnnotationFinished(AnnotationEvent& event)
{
    event.Skip();
    // The printer is told of every finished annotation, ahead of the tag filter below, which only
    // decides whether the graph is rebuilt.
    if (m_printer)
        m_printer->OnAnnotation(event);
    const std::uint32_t tag = event.GetTag();
    if (tag == zefra::MakeTag("FUNC") || tag == zefra::MakeTag("STCK") || tag == zefra::MakeTag("SYMS")) {
        // Before the first function is shown there is nothing to rebuild, and kUnset must stay as
        // it is.
        if (m_keptStart == kUnset)
            return;
        m_keptStart = kNone;
        if (IsShown() && !m_navigationPending)
            GoTo(m_currentOffset);
    }
}

// Returns null while the functions annotation is absent or when no function holds the address. The
// result is a bare pointer into the annotation: callers here use it at once, and the view
// remembers the start address instead.
const zefra::Function* CfgView::FunctionAt(std::uint64_t address) const
{
    if (!m_analysis || !m_analysis->HasAnnotation(zefra::Functions::tag))
        return nullptr;
    auto functions = m_analysis->GetAnnotation<zefra::Functions>();
    return functions ? functions->FindContaining(address) : nullptr;
}

// Gives a half-open range: a function at 0x1000 with size 0x40 yields {0x1000, 0x1040}. {0, 0}
// stands for no function.
std::pair<std::uint64_t, std::uint64_t> CfgView::GetDisplayedRange() const
{
    if (m_keptStart == kUnset || m_keptStart == kNone)
        return {0, 0};
    const zefra::Function* f = FunctionAt(m_keptStart);
    if (!f)
        return {0, 0};
    return {f->GetStart(), f->GetStart() + f->GetSize()};
}

std::uint64_t CfgView::ShowOffset(std::uint64_t offset)
{
    return ShowFunction(offset, true);
}

// With `scroll`, an address inside a block is moved to the block's start and returned so: 0x1024
// in a block at 0x1020 gives 0x1020. Without `scroll`, or when no function or block holds it, the
// address comes back unchanged.
std::uint64_t CfgView::ShowFunction(std::uint64_t o, bool scroll)
{
    if (!m_analysis || !m_analysis->HasAnnotation(zefra::Functions::tag)) {
        StopLayout();
        ShowMessage("Analysis still running ...");
        return o;
    }
    auto functions = m_analysis->GetOrCreate<zefra::Functions>();
    auto cfg = m_analysis->GetOrCreate<zefra::CFG>();
    const zefra::Function* f = functions ? functions->FindContaining(o) : nullptr;
    if (!f) {
        StopLayout();
        // The old graph is forgotten completely. If its start were kept, going back to the same
        // function would count as already shown and the message would stay.
        m_keptStart = kNone;
        m_hasLayout = false;
        m_nodes.clear();
        ShowMessage(!functions || functions->size() == 0
                        ? "No function could be found in binary"
                        : "Cursor not inside function. Press f/F to jump to the next/previous function.");
        return o;
    }
    m_title->SetLabel(wxString::Format("Function: %s (%s)", f->GetPrototype().GetFullName(),
                                       m_analysis->ppa(f->GetStart(), false, false)));
    if (scroll && cfg)
        if (const zefra::BasicBlock* block = cfg->FindContaining(o))
            o = block->GetStart();
    // Holds for another function and also for the same one after a handler has set kNone.
    if (f->GetStart() != m_keptStart) {
        // A rebuild shows the function's start again: the current-block
        // border stays with the view's location.
        m_location = scroll ? o : m_currentOffset;
        m_scrollTo = scroll ? o : kNone;
        ComputeLayout(*f);
        // The start is recorded even if ComputeLayout ended with the message about too many
        // blocks, so moving around in such a function does not repeat the attempt.
        m_keptStart = f->GetStart();
        Layout();
    } else if (scroll) {
        ScrollToNodeWhenDrawn(o);
    }
    return o;
}

// Converts the address range to file offsets, which PrintDisassembly works on. Both ComputeLayout
// and DrawNodes come through here, so a change to the options affects the measured and the drawn
// text equally.
bool CfgView::PrintRange(BinaryMarkupEditor& editor, AsmPrettyPrinter& printer, std::uint64_t start,
                         std::uint64_t end)
{
    auto mapping = m_analysis->GetMapping();
    if (!mapping || end <= start)
        return false;
    const std::uint64_t first = mapping->Ea2Off(start);
    // The last byte is mapped rather than `end`, which may already lie outside the mapped area.
    // With 0x1000 to 0x1010 mapped at offset 0x400, first is 0x400, last is 0x40F, and last + 1
    // gives the exclusive end 0x410.
    const std::uint64_t last = mapping->Ea2Off(end - 1);
    if (first == kNone || last == kNone || last < first)
        return false;
    ListingOptions options;
    options.charset = m_charset;
    options.maxLines = 10000;
    options.commentColumn = 40;
    options.hexNumbers = m_hexNumbers;
    options.stackDetails = m_stackDetails;
    options.headers = false;
    options.jumpArrows = false;
    options.showBytes = false;
    PrintDisassembly(first, last + 1, *m_analysis, editor, printer, m_listingMarkups, options);
    return true;
}

// Works in three passes: joins blocks into boxes and measures them, adds each box as a node, then
// adds the edges. It only starts the layout; the drawing follows when the result is in.
void CfgView::ComputeLayout(const zefra::Function& function)
{
    m_measureStarted = std::chrono::steady_clock::now();
    // The running layout refers to the old boxes, so it is stopped before m_nodes is emptied.
    StopLayout();
    m_nodes.clear();
    m_hasLayout = false;
    // 1024 blocks are still laid out, 1025 are not.
    if (function.blockCount > kMaxBlocks) {
        ShowMessage(wxString::Format("Too many basic blocks: %u", function.blockCount));
        return;
    }
    auto cfg = m_analysis->GetOrCreate<zefra::CFG>();
    if (!cfg) {
        ShowMessage("Analysis still running ...");
        return;
    }
    const int c = std::max(m_editor->GetCellWidth(), m_editor->GetLineHeight());
    const double cDip = FromDIP(c);
    char spacing[64];
    // Spacing is given in inches at 72 units each, matching the dpi declared below. For cDip 17
    // this is 24 / 72, written as "+0.333333".
    std::snprintf(spacing, sizeof spacing, "+%f", (cDip + 7.0) / 72.0);
    const bool exceptions = m_exceptions->GetValue();

    graph::RequestWriter request;
    using K = graph::RequestWriter;
    // These are defaults for the whole graph. Nodes below override width, height and root, edges
    // override style and constraint. The edge default "filled" also has a meaning on the way back:
    // EdgeMarkup takes it as fall-through.
    request.Declare(K::Node, "fixedsize", "shape")
        .Declare(K::Node, "shape", "rect")
        .Declare(K::Node, "label", "")
        .Declare(K::Node, "root", "false")
        .Declare(K::Graph, "splines", GetEdgeStyle("polyline").utf8_string())
        .Declare(K::Graph, "dpi", "72")
        .Declare(K::Graph, "rankdir", "TB")
        .Declare(K::Graph, "nslimit", "10")
        .Declare(K::Graph, "nslimit1", "10")
        .Declare(K::Graph, "sep", "+" + std::to_string(20 * c))
        .Declare(K::Graph, "esep", "+" + std::to_string(15 * c))
        .Declare(K::Graph, "nodesep", spacing)
        .Declare(K::Graph, "ranksep", spacing)
        .Declare(K::Node, "width", "10")
        .Declare(K::Node, "height", "10")
        .Declare(K::Node, "pos", "0,0")
        .Declare(K::Node, "pin", "false")
        .Declare(K::Edge, "style", "filled")
        .Declare(K::Edge, "constraint", "true");

    // The boxes are measured in a hidden editor with the view's looks and
    // the chosen font size.
    // (the editor's font follows the size control from the first rebuild on,
    // so the boxes are measured in the font they are drawn in).
    const wxFont font = m_editor->GetNormalFont();
    const MarkupStyle none;
    auto* measure = new BinaryMarkupEditor(this, bml::HScroll | bml::VScroll | bml::ForwardKeys, none, none, none,
                                           none, font, font, 0, false);
    measure->Hide();
    measure->SetDefaultStyle(m_editor->GetDefaultStyle());
    const bool localLabels = m_printer->UsesLocalLabels();
    {
        // This printer writes to the hidden editor and lives in a scope of its own, so that it is
        // gone before the editor is destroyed.
        AsmPrettyPrinter printer(*measure, m_analysis, m_hub, true, localLabels);
        const auto& blocks = cfg->GetElements();
        const std::uint64_t s = function.GetStart();
        const std::uint64_t z = function.GetSize();
        auto first = graph::BlockAtOrAfter(blocks, s);
        auto stop = graph::BlockAtOrAfter(blocks, s + z);
        // `b` is also advanced inside the body, when blocks are joined, and then stands on the
        // last block of the box.
        for (auto b = first; b != blocks.end() && b != stop; ++b) {
            if (!zefra::BasicBlock::IsValid(b->second))
                continue;
            GraphNode node;
            node.start = b->second.GetStart();
            node.end = node.start + b->second.GetSize();
            // Extends the box while its last block continues into the next. If 0x1000 to 0x1010
            // has CONTINUES and 0x1010 to 0x1018 has not, the first pass moves the end to 0x1018
            // and the second test stops, giving one box from 0x1000 to 0x1018.
            while (node.end < s + z && b != stop && (b->second.flags & zefra::BasicBlock::CONTINUES)) {
                // With the exception flow shown, a handler's code begins a
                // box of its own even where its try block falls into it:
                // its edges would end inside a box and be lost.
                if (exceptions && EntersByException(std::next(b), blocks))
                    break;
                ++b;
                if (b == blocks.end())
                    break;
                if (b != stop)
                    node.end = b->second.GetStart() + b->second.GetSize();
            }
            measure->Clear();
            // DrawNodes puts the same single spaces around the listing. They have to match, or the
            // measured size no longer fits the drawn box.
            measure->AppendText(L" ", 1, 1, 0);
            PrintRange(*measure, printer, node.start, node.end);
            measure->AppendText(L" ", 1, 1, 0);
            measure->Commit(false);
            const wxSize size = measure->GetDocumentSize();
            node.width = size.x;
            node.height = size.y + BoxMargin();
            m_nodes[node.start] = node;
            // Joining may have carried `b` to the stop block or the end of the map. The loop's own
            // increment would then step past it and run into the following function, or beyond the
            // map.
            if (b == blocks.end() || b == stop)
                break;
        }
    }
    measure->Destroy();

    for (const auto& [start, node] : m_nodes) {
        graph::Attributes attributes = {{"width", graph::Inches(node.width)}, {"height", graph::Inches(node.height)}};
        if (start == function.GetStart())
            attributes.push_back({"root", "true"});
        request.AddNode(graph::NodeName(start), std::string(), attributes);
    }
    // Edges wait until m_nodes is complete, since each target is looked up in it.
    for (const auto& [start, node] : m_nodes) {
        // A joined box is left through its last block, found by the box's last byte because
        // `node.end` already belongs to what follows.
        const zefra::BasicBlock* last = cfg->FindContaining(node.end - 1);
        if (!last || !zefra::BasicBlock::IsValid(*last))
            continue;
        for (const zefra::BasicBlock::Edge& edge : last->Successors()) {
            // Drops targets that start no box, such as blocks of another function.
            if (!m_nodes.count(edge.address))
                continue;
            if (edge.kind == zefra::BasicBlock::EXCEPTION && !exceptions)
                continue;
            graph::Attributes attributes;
            if (edge.kind == zefra::BasicBlock::EXCEPTION)
                attributes.push_back({"style", "exception"});
            else if (edge.kind != zefra::BasicBlock::FALL_THROUGH)
                attributes.push_back({"style", "jump"});
            // An edge back to the block itself or to lower addresses does not influence the ranks,
            // which keeps the code running downwards. For a last block from 0x1020 to 0x1030, a
            // jump to 0x1000 is unconstrained, while one to 0x1030 keeps the default.
            if (edge.address < last->GetStart() + last->GetSize())
                attributes.push_back({"constraint", "false"});
            // The target's name goes first and the source's second.
            request.AddEdge(graph::NodeName(edge.address), graph::NodeName(start), attributes);
        }
    }
    StartLayout(request, wxString::Format("Computing layout for %zu nodes ...", m_nodes.size()));
}

// Prints each box at the place the layout gave it. It relies on the sizes ComputeLayout left in
// m_nodes, and finds the position by the node name built from the start address.
void CfgView::DrawNodes(const graph::Placement& placement)
{
    auto mapping = m_analysis->GetMapping();
    for (auto& [start, node] : m_nodes) {
        auto centre = m_layout.nodes.find(graph::NodeName(start));
        // Boxes the layout does not hold, or whose first or last byte has no file offset, are left
        // out.
        if (centre == m_layout.nodes.end() || !mapping)
            continue;
        if (mapping->Ea2Off(node.start) == kNone || mapping->Ea2Off(node.end - 1) == kNone)
            continue;
        // The end is exclusive, so a location on the border of two adjoining boxes marks only the
        // second.
        const bool current = m_location >= node.start && m_location < node.end;
        const wxPoint corner = graph::PlaceNode(centre->second, node.width, node.height, placement);
        m_editor->BeginGroup(m_looks[current ? CURRENT : BLOCK], std::int64_t(start), wxString());
        m_editor->Goto(corner.x, corner.y);
        node.x = corner.x;
        node.y = corner.y;
        m_editor->AppendText(L" ", 1, 1, 0);
        PrintRange(*m_editor, *m_printer, node.start, node.end);
        m_editor->AppendText(L" ", 1, 1, 0);
        EndBox(corner, node.width, node.height);
    }
}

// Tells the kinds apart by the first letter of the style ComputeLayout wrote: "exception", "jump",
// or the default "filled" for fall-through. A new style needs a first letter of its own.
unsigned CfgView::EdgeMarkup(const std::string& style) const
{
    if (!style.empty() && style[0] == 'e')
        return m_looks[EXCEPTION];
    if (!style.empty() && style[0] == 'j')
        return m_looks[JUMP];
    return m_looks[FALL_THROUGH];
}

// Empty when no function is laid out or the kept one can no longer be found.
wxString CfgView::GetExportName() const
{
    if (m_keptStart == kUnset || m_keptStart == kNone)
        return wxString();
    const zefra::Function* f = FunctionAt(m_keptStart);
    return f ? wxString(f->GetName()) : wxString();
}

void CfgView::SaveOptions()
{
    wxConfigBase* cache = m_hub->GetCacheStore();
    if (!cache)
        return;
    // A negative index means that nothing is selected and is not stored, so the earlier choice
    // survives.
    if (m_edges->GetSelection() >= 0)
        cache->Write("GUI/CFG/EdgeStyle", long(m_edges->GetSelection()));
    cache->Write("GUI/CFG/ShowExceptionEdges", m_exceptions->GetValue());
}

// Nothing is copied here: ComputeLayout reads the controls when the rebuild runs.
void CfgView::OnOptionChanged(wxCommandEvent&)
{
    ScheduleRebuild();
}

void CfgView::OnShowCallGraph(wxCommandEvent&)
{
    m_panel->ViewAs(m_currentOffset, VIEW_CALLGRAPH, true, true);
}

void CfgView::OnChar(wxKeyEvent& event)
{
    if (HandleHistoryKey(event))
        return;
    const int key = event.GetKeyCode();
    // GetModifiers must be empty, so Shift+N is not taken; the capital letter is there for Caps
    // Lock. Without a hovered address the key goes on to the general handling.
    if ((key == 'N' || key == 'n') && event.GetModifiers() == wxMOD_NONE && m_hovered != kNone) {
        m_panel->InteractiveSetLabel(m_hovered);
        return;
    }
    OnKeyboard(event);
}

void CfgView::OnLinkClicked(BmlEvent& event)
{
    const unsigned m = event.GetMarkup();
    const std::uint64_t v = event.GetData();
    auto mapping = m_analysis ? m_analysis->GetMapping() : nullptr;
    if (!mapping || !m_printer)
        return;
    // The data of these tokens is a virtual address and has to be converted first. A mnemonic's
    // data, in the branch below, is used as it is.
    if (m == m_printer->GetStyle(AsmPrettyPrinter::S_SYMBOL) || m == m_printer->GetStyle(AsmPrettyPrinter::S_ADDRESS) ||
        m == m_printer->GetStyle(AsmPrettyPrinter::S_LABEL)) {
        const std::uint64_t a = mapping->Va2Ea(v);
        if (a == zefra::kNoAddress)
            return;
        auto cfg = m_analysis->GetAnnotation<zefra::CFG>();
        const zefra::BasicBlock* block = cfg ? cfg->FindContaining(a) : nullptr;
        // Targets in a valid basic block open as a graph, others in the data view used last.
        m_panel->ViewAs(a, block && zefra::BasicBlock::IsValid(*block) ? VIEW_CFG : VIEW_LAST_DATA, true, true);
    } else if (m == m_printer->GetStyle(AsmPrettyPrinter::S_MNEMONIC)) {
        if (PreviewPane* pane = m_panel->GetPreviewPane())
            pane->PreviewAddress(m_analysis, zefra::Assembly::tag, v);
    }
}

void CfgView::OnElementHover(BmlEvent& event)
{
    auto mapping = m_analysis ? m_analysis->GetMapping() : nullptr;
    const std::uint64_t a = mapping ? mapping->Va2Ea(event.GetData()) : zefra::kNoAddress;
    if (a == zefra::kNoAddress)
        return;
    // Stored before the setting is read, so that N can label the token even with the hover preview
    // turned off.
    m_hovered = a;
    wxConfigBase* config = m_hub->GetConfigStore();
    if (config && !config->ReadBool("GUI/ASM/ShowXrefOnHover", true))
        return;
    if (PreviewPane* pane = m_panel->GetPreviewPane())
        pane->PreviewAddress(m_analysis, zefra::MakeTag("XREF"), a);
}

void CfgView::OnElementDwell(BmlEvent& event)
{
    m_editor->SetFocus();
    const unsigned m = event.GetMarkup();
    // Registers and numbers are no addresses to look up: their other occurrences are highlighted
    // instead of a popup being shown.
    if (m_printer && (m == m_printer->GetStyle(AsmPrettyPrinter::S_REGISTER) ||
                      m == m_printer->GetStyle(AsmPrettyPrinter::S_NUMBER))) {
        m_editor->HighlightText(event.GetText(), int(m));
        m_editor->Refresh();
        return;
    }
    auto mapping = m_analysis ? m_analysis->GetMapping() : nullptr;
    const std::uint64_t a = mapping ? mapping->Va2Ea(event.GetData()) : zefra::kNoAddress;
    if (a != zefra::kNoAddress && m_printer && m != m_printer->GetStyle(AsmPrettyPrinter::S_PURE_VIRTUAL))
        ShowDataPopup(event, a);
}

void CfgView::OnElementLeave(BmlEvent& event)
{
    // From here on N has no target, until another token is hovered.
    m_hovered = kNone;
    const unsigned m = event.GetMarkup();
    if (m_printer && (m == m_printer->GetStyle(AsmPrettyPrinter::S_REGISTER) ||
                      m == m_printer->GetStyle(AsmPrettyPrinter::S_NUMBER))) {
        m_editor->HighlightText(wxString());
        m_editor->Refresh();
    }
}

// Picks the menu by the kind of token, from the specific to the general: a string or function
// starting exactly at the address, then the plain address menu. Mnemonics get the menu of their
// instruction.
void CfgView::OnContextMenu(BmlEvent& event)
{
    if (!m_analysis || !m_printer)
        return;
    const unsigned m = event.GetMarkup();
    const std::uint64_t v = event.GetData();
    auto mapping = m_analysis->GetMapping();
    std::unique_ptr<wxMenu> menu;
    using P = AsmPrettyPrinter;
    if (m == m_printer->GetStyle(P::S_ADDRESS) || m == m_printer->GetStyle(P::S_PURE_VIRTUAL) ||
        m == m_printer->GetStyle(P::S_STRING) || m == m_printer->GetStyle(P::S_LABEL)) {
        const std::uint64_t a = mapping ? mapping->Va2Ea(v) : zefra::kNoAddress;
        if (a == zefra::kNoAddress)
            return;
        if (m == m_printer->GetStyle(P::S_STRING) && m_analysis->HasAnnotation(zefra::Strings::tag)) {
            auto strings = m_analysis->GetAnnotation<zefra::Strings>();
            auto it = strings ? strings->find(a) : zefra::Annotation::iterator();
            if (!it.AtEnd() && it.GetAddress() == a)
                menu = m_panel->CreateContextMenu(strings, it.Get(), a, true);
        } else if (m != m_printer->GetStyle(P::S_STRING)) {
            // An address in the middle of a function does not count as the function itself and
            // falls back to the address menu.
            if (const zefra::Function* f = FunctionAt(a); f && f->GetStart() == a)
                menu = m_panel->CreateContextMenu(m_analysis->GetAnnotation<zefra::Functions>(), f, a, true);
        }
        if (!menu)
            menu = m_panel->CreateAddressMenu(a, true, 0);
    } else if (m == m_printer->GetStyle(P::S_MNEMONIC)) {
        auto assembly = m_analysis->HasAnnotation(zefra::Assembly::tag) ? m_analysis->GetAnnotation<zefra::Assembly>()
                                                                         : nullptr;
        if (assembly) {
            auto it = assembly->find(v);
            if (!it.AtEnd())
                menu = m_panel->CreateContextMenu(assembly, it.Get(), it.GetAddress(), true);
        }
        const zefra::Function* f = FunctionAt(v);
        // The function's submenu is only an addition, so it needs an instruction menu to hang on.
        if (menu && f) {
            menu->AppendSeparator();
            auto sub = m_panel->CreateContextMenu(m_analysis->GetAnnotation<zefra::Functions>(), f, f->GetStart(), false);
            // Ownership of the submenu passes to the item, and Append hands the item to `menu`,
            // hence the release.
            auto* item = new wxMenuItem(menu.get(), wxID_ANY, wxString(f->GetName()), wxString(), wxITEM_NORMAL,
                                        sub.release());
            item->SetBitmap(GetArtBitmap("wxART_TAB_FUNCTIONS", m_hub->GetIconSize(16)));
            menu->Append(item);
        }
    } else if (v != 0) {
        const std::uint64_t a = mapping ? mapping->Va2Ea(v) : zefra::kNoAddress;
        if (a != zefra::kNoAddress)
            menu = m_panel->CreateAddressMenu(a, true, 0);
    }
    // PopupMenu returns only after the menu is closed, so `menu` may own it locally. The position
    // must be in client coordinates.
    if (menu && menu->GetMenuItemCount() > 0)
        PopupMenu(menu.get(), ScreenToClient(wxGetMousePosition()));
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Constructed during static initialisation, which makes the view available without a call from
// elsewhere. The new view belongs to its parent window, as is usual for wxWidgets children.
const ViewRegistration kRegistration({
    .id = VIEW_CFG,
    .name = "Proximity",
    .icon = "wxART_VIEW_PROXIMITY",
    .functionKey = 3,
    .pair = VIEW_LAST_CODE,
    .secondOfPair = true,
    .helpPage = "/ui/views/proximity.html",
    .create = [](ViewHost* workspace, wxWindow* parent, bool) -> View* {
        return new CfgView(workspace, parent);
    },
});

} // namespace
