/*
 * Draws the call graph around one function. ShowFunction finds the function that contains an
 * offset, ComputeLayout follows the block edges that leave and enter it and hands a request to the
 * layout, and DrawNodes later paints a box for each node that was given a place. m_nodes and
 * m_root carry the graph from the walk to the drawing, while m_keptStart remembers whose graph is
 * held, so moving about inside one function needs no new layout. Changed options and highlighting
 * ask for a rebuild; a changed theme only redraws, as colours do not alter box sizes.
 */
#include "gui/views/icgview.h"

#include "engine/components.h"
#include "engine/core/analysis.h"
#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/markup/bmleditor.h"
#include "gui/markup/bmlevent.h"
#include "gui/toolkit/choice.h"
#include "gui/toolkit/theme.h"
#include "gui/views/viewhost.h"
#include "gui/views/viewfactory.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/confbase.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

#include <algorithm>
#include <deque>
#include <unordered_set>

namespace {

// Stands for "no address": m_scrollTo holds it when no scrolling is wanted, and the link and dwell
// handlers ignore elements that carry it.
constexpr std::uint64_t kNone = ~std::uint64_t{0};
enum { ID_SIZE = 5, ID_CALLERS = 6, ID_CALLEES = 7, ID_DEPTH = 8, ID_STYLE = 9, ID_DISASSEMBLY = 10, ID_EXPORT = 11 };

} // namespace

// Without the bar, m_callers, m_callees and m_depth stay null; ShowFunction then uses callees only
// at depth 2, and SaveOptions writes nothing. The saved options are put into the controls before
// any handler is bound, so filling them in cannot ask for a rebuild.
IcgView::IcgView(ViewHost* workspace, wxWindow* parent, bool withBar) : GraphView(workspace, parent, VIEW_CALLGRAPH)
{
    if (withBar) {
        wxConfigBase* cache = m_hub->GetCacheStore();
        CreateBar();
        m_barSizer->Add(new wxButton(m_bar, ID_DISASSEMBLY, "Show disassembly"), 0, wxRIGHT | wxEXPAND, FromDIP(5));
        m_barSizer->Add(new wxButton(m_bar, ID_EXPORT, "Export graph"), 0, wxRIGHT | wxEXPAND, FromDIP(5));
        m_callers = new wxCheckBox(m_bar, ID_CALLERS, "Callers");
        m_callers->SetValue(cache ? cache->ReadBool("GUI/ICFG/ShowCallers", false) : false);
        m_barSizer->Add(m_callers, 0, wxRIGHT | wxEXPAND, FromDIP(5));
        m_callees = new wxCheckBox(m_bar, ID_CALLEES, "Callees");
        m_callees->SetValue(cache ? cache->ReadBool("GUI/ICFG/ShowCallees", true) : true);
        m_barSizer->Add(m_callees, 0, wxRIGHT | wxEXPAND, FromDIP(5));
        m_barSizer->Add(new wxStaticText(m_bar, wxID_ANY, "Depth:"), 0, wxALL | wxALIGN_CENTER_VERTICAL, FromDIP(5));
        const long depth = cache ? cache->ReadLong("GUI/ICFG/Depth", 2) : 2;
        // The stored depth is clamped while still a long, before it is narrowed to int: a stored 0
        // becomes 1 and a stored 500 becomes 30.
        m_depth = new wxSpinCtrl(m_bar, ID_DEPTH, wxString(), wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, 1, 30,
                                 int(std::clamp<long>(depth, 1, 30)));
        m_barSizer->Add(m_depth, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, FromDIP(5));
        wxArrayString styles;
        // The choice is saved as an index into this list, so its order is part of the stored
        // setting: 1 means "ortho". Moving an entry would change what users' saved values select.
        for (const char* s : {"polyline", "ortho", "line", "spline"})
            styles.Add(s);
        AddStyleControls(styles, ID_STYLE, ID_SIZE, 10);
        m_edges->SetSelection(ClampStyle(cache ? cache->ReadLong("GUI/ICFG/EdgeStyle", 0) : 0, int(styles.size())));
    }
    CreateCanvas(m_hub->GetFont(false), m_hub->GetFont(true), 1);

    // A spin control reports its arrows as wxEVT_SPINCTRL and typed digits as wxEVT_TEXT, so both
    // events are bound for the size and for the depth.
    Bind(wxEVT_SPINCTRL, &IcgView::OnOptionChanged, this, ID_SIZE);
    Bind(wxEVT_TEXT, &IcgView::OnOptionChanged, this, ID_SIZE);
    Bind(wxEVT_SPINCTRL, &IcgView::OnOptionChanged, this, ID_DEPTH);
    Bind(wxEVT_TEXT, &IcgView::OnOptionChanged, this, ID_DEPTH);
    Bind(wxEVT_CHECKBOX, &IcgView::OnOptionChanged, this, ID_CALLERS);
    Bind(wxEVT_CHECKBOX, &IcgView::OnOptionChanged, this, ID_CALLEES);
    Bind(wxEVT_CHOICE, &IcgView::OnOptionChanged, this, ID_STYLE);
    Bind(wxEVT_BUTTON, &IcgView::OnShowDisassembly, this, ID_DISASSEMBLY);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) { OnExportButton(event); }, ID_EXPORT);
    Bind(wxEVT_CHAR, &IcgView::OnChar, this);
    Bind(EVT_BML_LINK, &IcgView::OnLinkClicked, this);
    Bind(EVT_BML_ELEMENT_DWELL, &IcgView::OnElementDwell, this);

    // Running the handler once by hand registers the markups, whose numbers are 0 until then. It
    // works on m_editor, hence its place after CreateCanvas.
    wxCommandEvent theme(EVT_THEME_CHANGED);
    OnThemeChanged(theme);
    m_hub->Bind(EVT_THEME_CHANGED, &IcgView::OnThemeChanged, this);
    // The id limits this to highlighting changes of the call graph; those of other views do not
    // arrive here.
    m_hub->Bind(EVT_HIGHLIGHTING_CHANGED, &IcgView::OnHighlightingChanged, this, VIEW_CALLGRAPH);
    // Bound with the analysis's id, so annotations finished for another analysis do not touch this
    // graph.
    if (m_analysis)
        m_hub->Bind(EVT_ANNOTATION_FINISHED, &IcgView::OnAnnotationFinished, this, m_analysis->GetId());
}

// Unbind finds an entry only when event, method, handler and id all match those given to Bind, so
// these calls must be kept in step with the constructor. The layout is stopped first, while the
// whole view still exists.
IcgView::~IcgView()
{
    StopLayout();
    m_hub->Unbind(EVT_THEME_CHANGED, &IcgView::OnThemeChanged, this);
    m_hub->Unbind(EVT_HIGHLIGHTING_CHANGED, &IcgView::OnHighlightingChanged, this, VIEW_CALLGRAPH);
    if (m_analysis)
        m_hub->Unbind(EVT_ANNOTATION_FINISHED, &IcgView::OnAnnotationFinished, this, m_analysis->GetId());
}

// The position in this list is the option's number: ShowsDanger asks for number 0. Putting another
// option in front would make it ask for the wrong one.
std::vector<HighlightOption> IcgView::GetHighlightOptions(bool) const
{
    const Theme& theme = m_hub->GetTheme();
    return {HighlightOption("Show danger levels", L"X",
                            MarkupStyle(theme.GetErrorForeground(), theme.GetSuccessBackground(), wxNullColour), true)};
}

// Registers every markup again in the new colours and keeps the numbers that DrawNodes and
// EdgeMarkup use. The event is skipped on so that other listeners on the hub get it too.
void IcgView::OnThemeChanged(wxCommandEvent& event)
{
    event.Skip();
    ApplyCanvasTheme();
    const Theme& theme = m_hub->GetTheme();
    const wxColour fg = theme.GetNormalForeground();
    const wxColour alternate = theme.normal.border;
    const MarkupStyle none;
    auto look = [](const wxColour& text, const wxColour& back, const wxColour& border, int width, bool bold = false) {
        return MarkupStyle(text, back, border, bold ? 1 : 0, wxBRUSHSTYLE_SOLID, wxPENSTYLE_SOLID, width);
    };
    // Given to the label inside a box rather than to the box, so it is the text that reacts to the
    // pointer and can be clicked.
    m_normal = m_editor->AddMarkup(none, none, bml::Link | bml::Hover, "normal");
    const MarkupStyle block = look(fg, alternate, fg, FromDIP(1));
    m_block = m_editor->AddMarkup(block, block, 0, "bblock");
    const MarkupStyle selected = look(fg, alternate, theme.GetSelectedBackground(), FromDIP(3));
    m_blockSelected = m_editor->AddMarkup(selected, selected, 0, "bblock-selected");
    m_caller = m_editor->AddMarkup(look(fg, fg, fg, FromDIP(1), true), none, 0, "caller");
    m_callee = m_editor->AddMarkup(look(theme.GetPaletteForeground(0), theme.GetPaletteBackground(0),
                                        theme.GetPaletteBorder(0), FromDIP(1), true),
                                   none, 0, "callee");
    // The arrays are indexed by danger level. DrawNodes uses entries 1 to 5, since ShowsDanger
    // turns level 0 away; entry 0 has no colours of its own and keeps the index equal to the
    // level.
    for (std::uint8_t level = 0; level < 6; ++level) {
        const wxColour text = level ? theme.GetLevelForeground(level) : wxColour();
        const wxColour back = level ? theme.GetLevelBackground(level) : wxColour();
        const MarkupStyle plain = look(text, back, text, 1);
        m_danger[level] = m_editor->AddMarkup(plain, plain, bml::Link, wxString::Format("danger%d", level));
        const MarkupStyle sel = look(text, back, theme.GetSelectedBackground(), FromDIP(3));
        m_dangerSelected[level] = m_editor->AddMarkup(sel, sel, bml::Link, wxString::Format("dangersel%d", level));
    }
    // With no function kept there is no graph to paint again. Otherwise the placed nodes are drawn
    // anew from the layout at hand.
    if (m_keptStart != kUnset)
        Redraw();
}

void IcgView::OnAnnotationFinished(AnnotationEvent& event)
{
    event.Skip();
    // Other annotations do not change names or calls, and with no function kept there is nothing
    // out of date.
    if (event.GetTag() != zefra::Functions::tag || m_keptStart == kUnset)
        return;
    // The functions were made again (a function renamed, added or removed):
    // the boxes' names and the calls come from them, so the graph is laid
    // out anew, now if it is on show, else when it is shown next.
    m_keptStart = kUnset;
    // When the view is hidden or a navigation is pending, clearing m_keptStart is enough: the next
    // ShowFunction sees a different start and lays out again.
    if (IsShown() && !m_navigationPending)
        GoTo(m_currentOffset);
}

// A redraw would not do here: the danger tag is part of the label, and the label decides the width
// of the box, so the boxes have to be measured and placed again.
void IcgView::OnHighlightingChanged(wxCommandEvent& event)
{
    event.Skip();
    ScheduleRebuild();
}

std::uint64_t IcgView::ShowOffset(std::uint64_t offset)
{
    return ShowFunction(offset, true);
}

// Returns the offset it was given on every path, also when no graph can be shown. `scroll` decides
// whether the view moves to the node holding `o`, either after a new layout or in the graph
// already held.
std::uint64_t IcgView::ShowFunction(std::uint64_t o, bool scroll)
{
    if (!m_analysis)
        return o;
    // Asked before GetOrCreate, so an analysis that has no functions yet gives a message instead
    // of a graph.
    if (!m_analysis->HasAnnotation(zefra::Functions::tag)) {
        StopLayout();
        ShowMessage("Analysis still running ...");
        return o;
    }
    m_functions = m_analysis->GetOrCreate<zefra::Functions>();
    // There is no return here. With no functions the lookup below gives null, and the method ends
    // there.
    if (!m_functions || m_functions->size() == 0) {
        StopLayout();
        m_hasLayout = false;
        ShowMessage("No function could be found in binary");
    }
    const zefra::Function* f = m_functions ? m_functions->FindContaining(o) : nullptr;
    // An offset that lies in no function leaves the previous graph and title as they were.
    if (!f)
        return o;
    if (m_title)
        m_title->SetLabel(wxString::Format("Function: %s", wxString(f->GetName())));
    // For a function from 0x1000 to 0x1080, going from 0x1010 to 0x1040 keeps the start 0x1000 and
    // at most scrolls; only another function, or a start that was unset, leads to a new layout.
    if (f->GetStart() != m_keptStart) {
        const int depth = m_depth ? m_depth->GetValue() : 2;
        const bool callers = m_callers ? m_callers->GetValue() : false;
        const bool callees = m_callees ? m_callees->GetValue() : true;
        // Set before the layout is started, because the nodes have no places yet and the scrolling
        // has to wait for them.
        m_scrollTo = scroll ? o : kNone;
        ComputeLayout(*f, depth, callers, callees);
        m_keptStart = f->GetStart();
    } else if (scroll) {
        ScrollToNodeWhenDrawn(o);
    }
    Layout();
    return o;
}

// Both the tag in the label and the colour of the box ask this, so they appear and disappear
// together.
bool IcgView::ShowsDanger(const zefra::Function& function)
{
    return function.GetDangerLevel() != 0 && IsHighlightEnabled(0);
}

// A function "foo" with the tag "net" becomes "foo  [net]" while danger levels are shown. GetNode
// measures this text and stores it in the node, and DrawNodes prints the stored text, so the box
// always fits what is written in it.
wxString IcgView::MakeLabel(const zefra::Function& function)
{
    wxString label(function.GetPrototype().GetFullName());
    if (ShowsDanger(function)) {
        const std::wstring tag = function.GetDangerTag();
        if (!tag.empty())
            label += wxString::Format("  [%s]", wxString(tag));
    }
    return label;
}

// Nodes are keyed by function start, so a function enters the request once, at the level where it
// is first met. Meeting it again gives back the same node, and shared callees or mutual recursion
// add edges but no boxes.
GraphNode* IcgView::GetNode(const zefra::Function& function, const std::string& subgraph,
                            graph::RequestWriter& request)
{
    auto it = m_nodes.find(function.GetStart());
    if (it != m_nodes.end())
        return &it->second;
    // Only a new function can hit the limit: with 1024 nodes known ones are still found, and the
    // 1025th sets m_tooMany, which ends both walks.
    if (m_nodes.size() >= kMaxNodes) {
        m_tooMany = true;
        return nullptr;
    }
    GraphNode node;
    node.start = function.GetStart();
    node.end = function.GetStart() + function.GetSize();
    node.label = MakeLabel(function);
    int w = 0, h = 0;
    m_editor->GetTextExtent(node.label, &w, &h, nullptr, nullptr, &m_editor->GetNormalFont());
    // One cell is added on each side for the blanks DrawNodes writes around the label: a text 140
    // wide with cells of 8 gives 156.
    node.width = w + 2 * m_editor->GetCellWidth();
    node.height = std::max(h, m_editor->GetLineHeight()) + BoxMargin();
    graph::Attributes attributes = {{"width", graph::Inches(node.width)}, {"height", graph::Inches(node.height)}};
    // Needs m_root to be set already, which ComputeLayout does before it asks for the first node.
    if (node.start == m_root)
        attributes.push_back({"root", "true"});
    request.AddNode(graph::NodeName(node.start), subgraph, attributes);
    return &m_nodes.emplace(node.start, node).first->second;
}

// Walks the calls around `function` and starts the layout. The old graph is dropped first, so
// every early return leaves a message and no half-built graph.
void IcgView::ComputeLayout(const zefra::Function& function, int depth, bool callers, bool callees)
{
    m_measureStarted = std::chrono::steady_clock::now();
    // Comes before the nodes are cleared: a layout still running belongs to the old nodes, and its
    // result must not be matched with the new ones.
    StopLayout();
    m_nodes.clear();
    m_hasLayout = false;
    m_tooMany = false;
    m_root = function.GetStart();

    graph::RequestWriter request;
    using K = graph::RequestWriter;
    // Defaults for the whole graph; GetNode overrides width, height and root for single nodes. The
    // size is fixed and the label empty because the view measures and draws the text itself, and
    // the layout only has to place the boxes.
    request.Declare(K::Node, "fixedsize", "true")
        .Declare(K::Node, "shape", "rect")
        .Declare(K::Node, "label", "")
        .Declare(K::Node, "mindist", "3.0")
        .Declare(K::Node, "root", "false")
        .Declare(K::Graph, "splines", GetEdgeStyle("ortho").utf8_string())
        .Declare(K::Graph, "dpi", "72")
        .Declare(K::Graph, "rank", "same")
        .Declare(K::Graph, "rankdir", "RL")
        .Declare(K::Graph, "ranksep", "2")
        .Declare(K::Graph, "nodesep", "0.5")
        .Declare(K::Graph, "startype", "random5")
        .Declare(K::Graph, "overlap", "false")
        .Declare(K::Graph, "sep", "+5")
        .Declare(K::Node, "width", "10")
        .Declare(K::Node, "height", "10")
        .Declare(K::Node, "pos", "0,0")
        .Declare(K::Node, "pin", "false")
        .Declare(K::Edge, "style", "filled")
        .Declare(K::Edge, "constraint", "true");

    auto cfg = m_analysis->GetOrCreate<zefra::CFG>();
    auto functions = m_analysis->GetOrCreate<zefra::Functions>();
    if (!cfg || !functions) {
        ShowMessage("Analysis still running ...");
        return;
    }
    // The root is added before the walks and in no level's subgraph, as both walks start from it.
    GetNode(function, std::string(), request);

    // One walk each way; both share the nodes and their "expanded" flags.
    // A function is queued at most once per level, so a function with
    // thousands of callers does not grow the queue without bound.
    const auto& blocks = cfg->GetElements();
    // Breadth first, one round per level: depth 1 gives the direct neighbours, depth 2 also
    // theirs. Since the flags are shared, a function the callee walk has expanded gets an edge in
    // the caller walk but is not followed for its own callers.
    auto walk = [&](bool forward) {
        std::deque<const zefra::Function*> queue{&function};
        for (std::size_t level = 0; !queue.empty() && level < std::size_t(depth) && !m_tooMany; ++level) {
            const std::string sub = (forward ? "level" : "blevel") + std::to_string(level);
            // Functions first met in the same round share a rank. The prefix keeps the groups of
            // the two walks apart, "level0" and "blevel0".
            request.Subgraph(sub, {{"rank", "same"}});
            std::unordered_set<std::uint64_t> queued;
            // The size is read once, before anything is pushed, so functions found in this round
            // wait for the next level.
            for (std::size_t n = queue.size(); n > 0 && !m_tooMany; --n) {
                const zefra::Function* g = queue.front();
                queue.pop_front();
                m_nodes[g->GetStart()].expanded = true;
                const std::uint64_t gs = g->GetStart(), ge = g->GetStart() + g->GetSize();
                // Blocks are kept by address, so the function's own are those from its start up to
                // this one. A function of size 0 has none.
                auto stop = graph::BlockAtOrAfter(blocks, ge);
                for (auto b = graph::BlockAtOrAfter(blocks, gs); b != blocks.end() && b != stop && !m_tooMany; ++b) {
                    if (!zefra::BasicBlock::IsValid(b->second))
                        continue;
                    for (const zefra::BasicBlock::Edge& e : forward ? b->second.Successors() : b->second.Predecessors()) {
                        // Fall-through is no call, and a target inside the function is a jump
                        // within it or direct recursion. For 0x1000 to 0x1080 an edge to 0x1040 is
                        // dropped and one to 0x2000 kept. Other kinds of edge that leave the
                        // function count, a jump as well as a call.
                        if (e.kind == zefra::BasicBlock::FALL_THROUGH || (e.address >= gs && e.address < ge))
                            continue;
                        // A target in the middle of a function counts for that function; one
                        // outside every function is dropped.
                        const zefra::Function* h = functions->FindContaining(e.address);
                        if (!h)
                            continue;
                        GraphNode* hn = GetNode(*h, sub, request);
                        // Null means the limit was reached. This leaves the edge loop, and
                        // m_tooMany ends the loops around it.
                        if (!hn)
                            break;
                        const bool expanded = hn->expanded;
                        if (!expanded && queued.insert(h->GetStart()).second)
                            queue.push_back(h);
                        graph::Attributes attributes;
                        // An edge to a function that was already expanded is drawn but has no say
                        // in the ranks, so cycles do not pull the levels out of order.
                        if (expanded)
                            attributes.push_back({"constraint", "false"});
                        const std::string hName = graph::NodeName(h->GetStart()), gName = graph::NodeName(gs);
                        // Both branches name the called function first and the caller second:
                        // going forward `h` is the callee, going back it is the caller. Edges of
                        // the two walks therefore point the same way.
                        if (forward)
                            request.AddEdge(hName, gName, attributes);
                        else
                            request.AddEdge(gName, hName, attributes);
                    }
                }
            }
        }
    };
    // The callees go first, so they have first claim on the node limit.
    if (callees)
        walk(true);
    if (callers && !m_tooMany)
        walk(false);
    // A graph over the limit is not shown in part: the nodes gathered so far are dropped and the
    // request is never sent.
    if (m_tooMany) {
        m_nodes.clear();
        ShowMessage(wxString::Format("Too many functions: the call graph at depth %d has more than %zu. "
                                     "Choose a smaller depth.",
                                     depth, kMaxNodes));
        return;
    }
    StartLayout(request, wxString::Format("Computing layout for %zu nodes ...", m_nodes.size()));
}

// Matches the layout's answer to m_nodes by node name and skips nodes it gave no place. The layout
// gives centres while the canvas draws from the top left corner, so PlaceNode converts, and the
// corner is noted in the node.
void IcgView::DrawNodes(const graph::Placement& placement)
{
    for (auto& [start, node] : m_nodes) {
        auto centre = m_layout.nodes.find(graph::NodeName(start));
        if (centre == m_layout.nodes.end())
            continue;
        // Looked up by start on each drawing, as the functions may have been made again since the
        // walk. A start that is no longer known is drawn as an ordinary box.
        const zefra::Function* f = m_functions ? m_functions->FindAt(start) : nullptr;
        const bool root = start == m_root;
        unsigned markup = root ? m_blockSelected : m_block;
        if (f && ShowsDanger(*f)) {
            // The arrays end at 5, so higher levels share the last colour.
            const unsigned level = std::min<unsigned>(f->GetDangerLevel(), 5);
            markup = root ? m_dangerSelected[level] : m_danger[level];
        }
        const wxPoint corner = graph::PlaceNode(centre->second, node.width, node.height, placement);
        m_editor->BeginGroup(markup, std::int64_t(start), wxString());
        m_editor->Goto(corner.x, corner.y);
        node.x = corner.x;
        node.y = corner.y;
        m_editor->AppendText(L" ", 1, 1, 0);
        // Undoes the padding from GetNode: a width of 156 with cells of 8 leaves 140 for the
        // label, between the two blanks.
        const int textWidth = node.width - 2 * m_editor->GetCellWidth();
        const std::wstring label = node.label.ToStdWstring();
        // The root's label gets no link of its own. The start passed as data is what OnLinkClicked
        // and OnElementDwell read back.
        m_editor->AppendText(label.c_str(), label.size(), unsigned(label.size()), root ? 0 : m_normal, start, -1, 0,
                             textWidth);
        m_editor->AppendText(L" ", 1, 1, 0);
        EndBox(corner, node.width, node.height);
    }
}

unsigned IcgView::EdgeMarkup(const std::string& style) const
{
    return !style.empty() && style[0] == 'd' ? m_callee : m_caller;
}

// Empty when the current location lies in no function or none are loaded yet.
wxString IcgView::GetExportName() const
{
    if (!m_functions)
        return wxString();
    const zefra::Function* f = m_functions->FindContaining(m_currentOffset);
    return f ? wxString(f->GetName()) : wxString();
}

// Without the bar there are no controls to read, so a graph in a popup does not overwrite the
// user's settings. The keys must stay those the constructor reads.
void IcgView::SaveOptions()
{
    wxConfigBase* cache = m_hub->GetCacheStore();
    if (!cache || !m_bar)
        return;
    // A negative selection means that nothing is chosen; the stored style is then left alone.
    if (m_edges->GetSelection() >= 0)
        cache->Write("GUI/ICFG/EdgeStyle", long(m_edges->GetSelection()));
    cache->Write("GUI/ICFG/Depth", long(m_depth->GetValue()));
    cache->Write("GUI/ICFG/ShowCallers", m_callers->GetValue());
    cache->Write("GUI/ICFG/ShowCallees", m_callees->GetValue());
}

// Typing "12" into a spin control sends more than one event, so the rebuild is scheduled rather
// than run here.
void IcgView::OnOptionChanged(wxCommandEvent&)
{
    ScheduleRebuild();
}

void IcgView::OnShowDisassembly(wxCommandEvent&)
{
    m_panel->SwitchView(VIEW_LAST_CODE, true, true);
}

// History keys come first; only what they leave over reaches the canvas's own keys.
void IcgView::OnChar(wxKeyEvent& event)
{
    if (HandleHistoryKey(event))
        return;
    OnKeyboard(event);
}

void IcgView::OnLinkClicked(BmlEvent& event)
{
    // A function that starts at address 0 can still be followed; only kNone means there is no
    // target. The dwell handler turns 0 away as well.
    if (event.GetData() != kNone)
        m_panel->ViewAs(event.GetData(), VIEW_LAST_CODE, true, true);
}

void IcgView::OnElementDwell(BmlEvent& event)
{
    if (event.GetData() != kNone && event.GetData() != 0)
        ShowDataPopup(event, event.GetData());
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Built at program start, which is when the view becomes known to the factory. The flag for the
// main window becomes `withBar`, so graphs made elsewhere have no controls.
const ViewRegistration kRegistration({
    .id = VIEW_CALLGRAPH,
    .name = "Call graph",
    .icon = "wxART_VIEW_ICFG",
    .functionKey = 5,
    .pair = VIEW_LAST_SYMBOLS,
    .secondOfPair = true,
    .helpPage = "/ui/views/icfg.html",
    .create = [](ViewHost* workspace, wxWindow* parent, bool inMainWindow) -> View* {
        return new IcgView(workspace, parent, inMainWindow);
    },
    .menu = {4, "&Function call graph", "Display call graph for current function"},
});

} // namespace
