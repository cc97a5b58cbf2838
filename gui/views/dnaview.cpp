/*
 * Draws functions as instruction elements wrapped into lines, each function under its header, and
 * moves through them by address. A worker builds the index of instruction addresses; InstallIndex
 * swaps it in on the GUI thread and gives the scroll bar its range. ShowOffset clamps an address
 * to the index and calls Print, which fills the editor from there and notes where the next page
 * begins. LineStart repeats Print's wrapping to find line breaks for steps, pages and thumb moves,
 * so the two must wrap alike. Its layout and the last start are cached until the theme, the index
 * or an annotation changes.
 */
#include "gui/views/dnaview.h"

#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/selection.h"
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/listing/dnaprinter.h"
#include "gui/app/events.h"
#include "gui/app/mainframe.h"
#include "gui/app/previewpane.h"
#include "gui/markup/bmleditor.h"
#include "gui/markup/bmlevent.h"
#include "gui/markup/intervalmap.h"
#include "gui/markup/themelooks.h"
#include "gui/toolkit/theme.h"
#include "gui/views/entropyscroll.h"
#include "gui/views/datapopupcall.h"
#include "gui/views/viewhost.h"
#include "gui/views/viewfactory.h"

#include <wx/confbase.h>
#include <wx/filedlg.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/thread.h>
#include <wx/wfstream.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace {

// Stands for "no address": no cached last start, no open loop group in Print, an event without
// data.
constexpr std::uint64_t kNone = DnaView::kNone;
// The markup flags of headers and DNA elements: links, hover, right-click
// menus, and selectable (Shift+click and drags select addresses).
constexpr std::uint8_t kElementFlags = bml::Link | bml::Hover | bml::ContextMenu | bml::Selectable;

// The static is built at the first call, not during static initialization, and the reference stays
// valid for callers that keep it.
const wxColour& Transparent()
{
    static const wxColour colour(0, 0, 0, wxALPHA_TRANSPARENT);
    return colour;
}

// Asks HasAnnotation first, so a missing annotation gives null. Used here for the assembly,
// without which there is nothing to lay out.
template <class T>
std::shared_ptr<const T> Present(zefra::Analysis& analysis)
{
    return analysis.HasAnnotation(T::tag) ? analysis.GetAnnotation<T>() : nullptr;
}

// The first instruction that starts at or after `a`, or null.
zefra::FoundInstruction InstructionFrom(const zefra::InstructionList& list, zefra::Address a)
{
    // The index must be compared with size() before it is used. With instructions at 0x1000 and
    // 0x1004, asking for 0x1001 gives the one at 0x1004, not the one that covers the address.
    const std::size_t i = list.LowerBound(a);
    return i == list.size() ? nullptr : zefra::FoundInstruction(list[i]);
}

// Shared by Print and LineStart: the header's width is the column where the function's first
// instruction goes, so both must measure the same text.
wxString HeaderText(const zefra::Function& f)
{
    return wxString::Format(" %s:", wxString(f.GetPrototype().GetFullName()));
}

} // namespace

// A function's layout goes on from where the last question left it: a step
// through a long function lays out only the lines it passes, and a step
// back finds its line among those laid out already.
struct DnaView::FunctionLines
{
    std::uint64_t function = kNone; ///< its start
    std::uint64_t next = 0;         ///< where the next function starts (or the index ends)
    int width = -1;
    // The printer's switches the lines were laid out with, as packed by Switches().
    unsigned switches = 0;
    /// Line starts in address order; the first is the function's start.
    std::vector<std::uint64_t> starts;
    // Where the layout stopped, and what it reads.
    std::shared_ptr<const zefra::CFG> cfg;
    // Holding both components keeps `block` valid between calls. It also makes comparing pointers
    // a sound test for a replaced component, since a new object cannot take the address of one
    // still held.
    std::shared_ptr<const zefra::Assembly> assembly;
    const zefra::BasicBlock* block = nullptr;
    // Address from which the next instruction is looked up.
    std::uint64_t u = 0;
    // Width already used on the line that was being filled; the header counts for the first one.
    std::uint32_t x = 0;
    // Set when the index, the blocks or the instructions run out, after which no further line
    // start can be found.
    bool done = false;
};

wxBEGIN_EVENT_TABLE(DnaView, FileView)
    EVT_CHAR(DnaView::OnChar)
    EVT_SCROLL(DnaView::OnScroll)
wxEND_EVENT_TABLE()

DnaView::DnaView(ViewHost* workspace, wxWindow* parent)
    : FileView(workspace, parent, VIEW_DNA)
{
    // The newest build's index reaches the view on the GUI thread, queued
    // to it; one never installed is freed unseen.
    m_builds = std::make_unique<DnaIndexBuilds>(GetEventHandler(),
                                                [this](DnaIndexBuilds::Result index) { InstallIndex(index); });
    const Theme& theme = m_hub->GetTheme();
    m_scroll = new EntropyScroll(workspace, this);
    m_scroll->SetBackgroundColour(theme.GetNormalBackground());
    SetBackgroundColour(theme.GetNormalBackground());
    m_scroll->SetRange(0);
    const ThemeLooks looks = MakeThemeLooks(theme);
    m_editor = new BinaryMarkupEditor(this, bml::ForwardKeys, looks.normal, looks.label, looks.selection,
                                      looks.excluded, m_hub->GetFont(false), m_hub->GetFont(true), 0, true);
    // The handler is called by hand to set the styles and register the markups before anything is
    // printed. m_printer is still null at this point, so the handler must not use it.
    wxCommandEvent theme0(EVT_THEME_CHANGED);
    OnThemeChanged(theme0);
    m_printer = std::make_unique<DnaPrettyPrinter>(*m_editor, m_analysis, m_hub, true, kElementFlags);

    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(m_editor, 1, wxEXPAND | wxRIGHT, 10);
    sizer->Add(m_scroll, 0, wxEXPAND);
    SetSizer(sizer);

    // Depending on the platform, the wheel goes to the window under the pointer or to the one with
    // the focus, hence the same handler on all three.
    for (wxWindow* window : {static_cast<wxWindow*>(m_editor), static_cast<wxWindow*>(this),
                             static_cast<wxWindow*>(m_scroll)})
        window->Bind(wxEVT_MOUSEWHEEL, &DnaView::OnMouseWheel, this);
    m_editor->Bind(EVT_BML_SELECTION, &DnaView::OnSelection, this);
    m_editor->Bind(EVT_BML_RESIZE, &DnaView::OnResize, this);
    m_editor->Bind(EVT_BML_ELEMENT_HOVER, &DnaView::OnElementHover, this);
    m_editor->Bind(EVT_BML_ELEMENT_DWELL, &DnaView::OnElementDwell, this);
    m_editor->Bind(EVT_BML_LINK, &DnaView::OnLink, this);
    m_editor->Bind(EVT_BML_CONTEXT_MENU, &DnaView::OnContextMenu, this);
    m_hub->Bind(EVT_THEME_CHANGED, &DnaView::OnThemeChanged, this);
    if (m_analysis) {
        // The id limits the binding to events of this view's analysis; the destructor must unbind
        // with the same id.
        m_hub->Bind(EVT_ANNOTATION_FINISHED, &DnaView::OnAnnotationFinished, this, m_analysis->GetId());
        // A view made after the functions were found indexes them at once.
        if (m_analysis->HasAnnotation(zefra::Functions::tag))
            StartIndexBuild();
    }
}

DnaView::~DnaView()
{
    // The running build stops at its next check and its result, if any, is
    // freed by the worker: nothing here waits for it.
    m_builds.reset();
    m_hub->Unbind(EVT_THEME_CHANGED, &DnaView::OnThemeChanged, this);
    if (m_analysis)
        m_hub->Unbind(EVT_ANNOTATION_FINISHED, &DnaView::OnAnnotationFinished, this, m_analysis->GetId());
    m_printer.reset();
}

// ---------------------------------------------------------------------------
// Looks

void DnaView::OnThemeChanged(wxCommandEvent& event)
{
    // Without Skip() the event would stop here and handlers further along would not get it.
    event.Skip();
    const Theme& theme = m_hub->GetTheme();
    SetBackgroundColour(theme.GetNormalBackground());
    SetForegroundColour(theme.GetNormalForeground());
    m_editor->SetBackgroundColour(theme.GetNormalBackground());
    m_editor->SetForegroundColour(theme.GetNormalForeground());
    const wxColour& none = Transparent();
    m_editor->SetDefaultStyle(MarkupStyle(theme.GetNormalForeground(), theme.GetNormalBackground(), none));
    m_editor->SetCursorStyle(MarkupStyle(theme.GetGroupLabelForeground(), theme.GetGroupLabelBackground(),
                                         theme.GetGroupLabelShadow()));
    m_editor->SetSelectionStyles(
        MarkupStyle(theme.GetSelectedForeground(), theme.GetSelectedBackground(), none),
        MarkupStyle(theme.GetExcludedForeground(), theme.GetExcludedBackground(), none));
    if (m_scroll)
        m_scroll->SetBackgroundColour(theme.GetNormalBackground());

    const MarkupStyle fn(theme.GetNormalForeground(), theme.GetNormalBackgroundAlt(), none);
    // BuildContextMenu takes the ids from m_fn up to, but not including, m_loop for function
    // headers. The order of registration, fn, then the danger levels, then loop, is therefore part
    // of that test.
    m_fn = m_editor->AddMarkup(fn, fn, kElementFlags, "fn");
    for (unsigned d = 0; d < 6; ++d) {
        // Level 0 has no colours of its own, and Print uses m_fn for it. Its slot is filled all
        // the same, so that m_danger can be indexed by the level directly.
        const wxColour text = d ? theme.GetLevelForeground(std::uint8_t(d)) : none;
        const wxColour back = d ? theme.GetLevelBackground(std::uint8_t(d)) : none;
        wxColour lit = back.ChangeLightness(120);
        // Rebuilt from red, green and blue alone, the hover background is opaque whatever alpha
        // the colour had; level 0 starts from the transparent one.
        lit = wxColour(lit.Red(), lit.Green(), lit.Blue());
        m_danger[d] = m_editor->AddMarkup(MarkupStyle(text, back, back), MarkupStyle(text, lit, back), kElementFlags,
                                          wxString::Format("danger%u", d));
    }
    const MarkupStyle loop(none, none, theme.GetDimForeground());
    m_loop = m_editor->AddMarkup(loop, loop, 0, "loop");
    ForgetLayout(); // the fonts may have changed with the theme
    Refresh();
}

// The position in this list is the number IsHighlightEnabled takes: 0 for loops in Print, and 1, 2
// and 3 for names, strings and constants in ApplySwitches. Reordering the entries would change
// what each switch does.
std::vector<HighlightOption> DnaView::GetHighlightOptions(bool) const
{
    const Theme& theme = m_hub->GetTheme();
    const wxColour& none = Transparent();
    auto palette = [&](unsigned entry) {
        return MarkupStyle(theme.GetPaletteForeground(entry), theme.GetPaletteBackground(entry), wxNullColour, 1);
    };
    return {
        HighlightOption("LOOPS", L"", MarkupStyle(none, none, theme.GetDimForeground()), true),
        HighlightOption("APIS / SYMBOLS", L"", palette(3), true),
        HighlightOption("STRINGS", L"", palette(4), true),
        HighlightOption("CONSTANTS", L"", palette(5), true),
    };
}

// ---------------------------------------------------------------------------
// The index

void DnaView::StartWorker(std::function<void()> work)
{
    // Detached, so nobody has to join it and the work must own what it uses. The std::thread
    // constructor throws std::system_error when no thread can be made, which DnaIndexBuilds::Begin
    // turns into its error text.
    std::thread(std::move(work)).detach();
}

void DnaView::ShowEmpty()
{
    const wxString text = "No function could be found in binary";
    m_editor->Clear();
    m_editor->AppendText(text.wc_str(), text.length(), unsigned(text.length()), 0, 0, -1, 0, 0);
    m_editor->Commit(true);
}

void DnaView::StartIndexBuild()
{
    if (!m_analysis)
        return;
    auto functions = m_analysis->GetOrCreate<zefra::Functions>();
    if (!functions || functions->size() == 0) {
        // A build still running works from an earlier set of functions, so it is told to stop
        // before the message is shown.
        m_builds->Cancel();
        ShowEmpty();
        return;
    }
    auto cfg = m_analysis->GetOrCreate<zefra::CFG>();
    auto assembly = Present<zefra::Assembly>(*m_analysis);
    if (!cfg || !assembly) {
        // Without instructions there is nothing to index; what is shown
        // stays until they come.
        return;
    }
    // A newer build replaces the running one, which stops soon; its result
    // would be dropped anyway.
    std::string error;
    // The work holds shared pointers to the three components, which keeps them alive until the
    // worker is done, even if the view closes meanwhile. The starter may capture `this`, because
    // Begin calls it before returning.
    const bool started = m_builds->Begin(
        [functions, cfg, assembly](const std::atomic<bool>& cancel) {
            return BuildDnaIndex(*functions, *cfg, *assembly, cancel);
        },
        [this](std::function<void()> work) { StartWorker(std::move(work)); }, error);
    if (!started)
        wxLogStatus("The DNA index could not be built: %s", wxString::FromUTF8(error));
}

void DnaView::OnAnnotationFinished(AnnotationEvent& event)
{
    event.Skip();
    // Done before the branches, for unhandled tags too, so that the next move does not reuse lines
    // laid out with old names.
    ForgetLayout();
    const std::uint32_t tag = event.GetTag();
    if (tag == zefra::Functions::tag)
        StartIndexBuild();
    else if (tag == zefra::Selected::tag)
        SyncSelection();
    else if (tag == zefra::Tilmarex::tag) {
        // Prints the same address again without moving: the current offset and the scroll thumb
        // stay as they are.
        if (HasIndex() && IsShown() && !m_navigationPending)
            Print(m_currentOffset);
    }
}

void DnaView::InstallIndex(const DnaIndexBuilds::Result& index)
{
    if (!index)
        return;
    // The swap copies no entries and leaves the previous index in the result object, to be freed
    // with it. It has to come before the layout is forgotten and the range set, as both later
    // steps serve the new index.
    std::swap(m_index, *index);
    ForgetLayout();
    // The bar counts instructions, not bytes, so gaps between functions take no room on it.
    m_scroll->SetRange(m_index.count);
    GoTo(m_currentOffset);
}

// ---------------------------------------------------------------------------
// Layout

int DnaView::GetRows() const
{
    // The lower bounds matter while the window is tiny or not laid out yet: a line height of 0
    // would divide by zero, and a page of 0 rows would make PageUp stand still.
    const int height = std::max(m_editor->GetLineHeight(), 1);
    return std::max(1, m_editor->GetClientSize().y / height);
}

int DnaView::LineWidth() const
{
    const int cell = std::max(m_editor->GetCellWidth(), 1);
    // At least 1 pixel and at most 192 cells: with cells 8 pixels wide, a client area of 2000
    // pixels wraps at 1536. As `cell` is at least 1, the upper bound cannot fall below the lower
    // one, which std::clamp requires.
    return std::clamp(m_editor->GetClientSize().x, 1, 192 * cell);
}

// The end is the next page's start as the last Print left it, so the pair describes what is drawn
// only after a print.
std::pair<std::uint64_t, std::uint64_t> DnaView::GetDisplayedRange() const
{
    return {m_currentOffset, m_nextPageOffset};
}

std::uint64_t DnaView::ShowOffset(std::uint64_t offset)
{
    // Before there is an index the offset is passed back unchanged and nothing is drawn;
    // InstallIndex goes to the current offset once it has one.
    if (!HasIndex())
        return offset;
    const std::uint64_t i = m_index.instructions.LowerBound(offset);
    // With the first instruction at 0x1000 and LastStart() at 0x5f20, an offset of 0 shows 0x1000
    // and one of 0x9000 shows 0x5f20.
    const std::uint64_t result = std::min(std::max(m_index.first, offset), LastStart());
    Print(result);
    m_scroll->SetThumbPosition(std::uint64_t(std::uint32_t(i)));
    return result;
}

void DnaView::ApplySwitches()
{
    // Switches() reads these flags back from the printer, so cached layouts are compared with what
    // the printer was really told to show.
    m_printer->showNames = IsHighlightEnabled(1);
    m_printer->showStrings = IsHighlightEnabled(2);
    m_printer->showConstants = IsHighlightEnabled(3);
}

std::uint64_t DnaView::LastStart()
{
    // Laying the last function out for every move would cost as much as
    // the function is long: the answer changes only with the index, the
    // width, the switches and the names (any finished annotation).
    ApplySwitches();
    const unsigned switches = Switches();
    const int width = LineWidth();
    if (m_lastStart == kNone || width != m_lastStartWidth || switches != m_lastStartSwitches) {
        // m_index.end is exclusive, so end - 1 is the last indexed byte. Callers test HasIndex()
        // before they get here.
        m_lastStart = LineStart(m_index.end - 1, false);
        m_lastStartWidth = width;
        m_lastStartSwitches = switches;
    }
    return m_lastStart;
}

unsigned DnaView::Switches() const
{
    // Names take bit 0, strings bit 1 and constants bit 2, so names with constants give 5. Loops
    // are left out because a loop group adds nothing to the column in Print and so moves no line
    // break.
    return unsigned(m_printer->showNames) | unsigned(m_printer->showStrings) << 1 |
           unsigned(m_printer->showConstants) << 2;
}

void DnaView::ForgetLayout()
{
    // Both caches compare width and switches themselves. Changed fonts or names do not show in
    // those keys, nor does a new index in the key of m_lastStart, so whoever changes them must
    // call this.
    m_lastStart = kNone;
    m_lines.reset();
}

void DnaView::Print(std::uint64_t a)
{
    if (!m_analysis || !HasIndex())
        return;
    zefra::Analysis& analysis = *m_analysis;
    auto functions = analysis.GetOrCreate<zefra::Functions>();
    auto cfg = analysis.GetOrCreate<zefra::CFG>();
    auto loops = analysis.GetOrCreate<zefra::Loops>();
    auto assembly = Present<zefra::Assembly>(analysis);
    // Cleared before the components are tested, so that a missing one leaves an empty page instead
    // of outdated lines.
    m_editor->Clear(true);
    if (!functions || !cfg || !assembly) {
        m_editor->Commit(true);
        return;
    }
    const zefra::InstructionList& list = assembly->GetInstructions();
    const bool withLoops = IsHighlightEnabled(0) && loops;
    ApplySwitches();

    const int rows = GetRows();
    const std::uint32_t W = std::uint32_t(LineWidth());
    int L = 0;
    // `u` is the address being placed; `lineStart` and `prevLineStart` are the starts of the
    // current line and of the one before it, from which the next page's start is taken at the end.
    // `loopEnd` is kNone while no loop group is open.
    std::uint64_t lineStart = a, prevLineStart = a, loopEnd = kNone, u = a;
    std::uint32_t x = 0;
    // With loops off this is an empty iterator that must not be compared or read; its uses below
    // are all under withLoops.
    auto loop = withLoops ? loops->GetElements().begin() : zefra::Loops::Map::const_iterator{};
    const auto& fmap = functions->GetElements();
    // Begins with the function that contains `a`, or with the next one when `a` lies in a gap.
    // With functions at 0x1000 (0x40 bytes long) and 0x2000, 0x1010 picks the first and 0x1800 the
    // second.
    auto fit = fmap.upper_bound(a);
    if (fit != fmap.begin()) {
        auto prev = std::prev(fit);
        if (prev->second.Contains(a))
            fit = prev;
    }
    // One line more than the full rows is laid out: it covers a partly visible row at the bottom
    // and gives the start of the next page.
    for (; fit != fmap.end() && L < rows + 1; ++fit) {
        const zefra::Function& f = fit->second;
        const std::uint64_t fStart = f.GetStart(), fEnd = fStart + f.GetSize();
        u = std::max(fStart, a);
        // A page that begins inside a function gets no header and starts at column 0.
        if (u == fStart) {
            // Levels above 5 are drawn as 5, the last slot of m_danger.
            const std::uint8_t level = std::min<std::uint8_t>(f.GetDangerLevel(), 5);
            const wxString header = HeaderText(f);
            m_editor->AppendText(header, level ? m_danger[level] : m_fn, u, std::int64_t(u), 0, true);
            // The first instructions share the header's line, so the column goes on from the
            // header's width.
            x = std::uint32_t(std::max(DnaPrettyPrinter::TextWidth(*m_editor, header), 0));
        }
        const zefra::BasicBlock* b = cfg->FindContainingOrNext(u);
        while (L < rows + 1) {
            // Blocks that end at or before `u` are behind us. Invalid ones are passed over as in
            // BuildDnaIndex, so what is drawn matches what is indexed.
            while (b && (b->GetEnd() <= u || !zefra::BasicBlock::IsValid(*b)))
                b = cfg->GetNextBlock(*b);
            if (!b)
                break;
            // A block may begin before `u`, when the page starts inside it or it overlaps the
            // previous one; taking the larger address keeps its earlier instructions from being
            // drawn again.
            u = std::max<std::uint64_t>(u, b->GetStart());
            if (u >= fEnd)
                break;
            const zefra::FoundInstruction insn = InstructionFrom(list, u);
            if (!insn || insn->GetStart() >= b->GetEnd()) {
                // No instruction left in this block: on to the next one.
                u = b->GetEnd();
                // With `u` at the block's end, the skip at the top of the loop is sure to leave
                // this block, so the search cannot stay on it.
                continue;
            }
            u = insn->GetStart();
            if (withLoops) {
                const auto& lmap = loops->GetElements();
                while (loop != lmap.end() && loop->second.GetEnd() <= u)
                    ++loop;
                // One group is open at a time. In a loop from 0x100 to 0x180, an inner loop from
                // 0x120 to 0x140 opens none of its own, and by the time the outer one closes the
                // inner one has ended and is passed over.
                if (loop != lmap.end() && loop->second.GetStart() <= u && loopEnd == kNone) {
                    m_editor->BeginGroup(m_loop, 0, wxString());
                    loopEnd = loop->second.GetEnd();
                }
            }
            std::uint32_t w = 0;
            // The test also protects the unsigned W - x, which would wrap round once a header or a
            // wide element has gone past the width.
            if (x < W)
                w = m_printer->PrintLine(*insn, u, x == 0 ? 0 : W - x, false, u).second;
            if (w == 0) {
                x = 0;
                m_editor->NewLine();
                ++L;
                prevLineStart = lineStart;
                lineStart = u;
                // The element did not fit, so it is tried again at the start of a new line. There
                // the room is given as 0, and the printer must write something however wide the
                // element is, as the assertion demands.
                w = m_printer->PrintLine(*insn, u, 0, false, u).second;
                wxASSERT_MSG(w > 0, "written > 0");
            }
            x += w;
            // Moves on by at least one byte, so an instruction of size 0 cannot stall the loop.
            u += std::max<std::uint64_t>(insn->GetSize(), 1);
            if (loopEnd != kNone && u >= loopEnd) {
                m_editor->EndGroup();
                loopEnd = kNone;
            }
        }
        if (L >= rows + 1)
            break;
        m_editor->NewLine();
        ++L;
        prevLineStart = lineStart;
        // `u` is where this function's listing stopped: the end of its last instruction, or the
        // start of the later block that ended the loop. The next header may lie further on, beyond
        // a gap.
        lineStart = u;
        x = 0;
    }
    // With 3 rows a full page stops at L = 4. `lineStart` is then the fifth line's start and
    // `prevLineStart` the fourth's, the first line below the full rows, so the next page begins
    // there. When the functions end before L reaches the row count, the offset is where the
    // listing ended, and ShowOffset clamps it.
    m_nextPageOffset = L >= rows ? prevLineStart : lineStart;
    m_editor->Commit(true);
    m_editor->Refresh();
}

// Lays the function out from its header, so the answer does not depend on where the current page
// begins. Forward gives the first line start at or after `o`, cut to the next function's start;
// backward gives the line before that one. A function's own start is answered as itself. `starts`
// receives the function's line starts up to the result and stays empty when the answer needed no
// layout or is not among them.
std::uint64_t DnaView::LineStart(std::uint64_t o, bool forward, std::vector<std::uint64_t>* starts)
{
    if (starts)
        starts->clear();
    if (!HasIndex() || !m_analysis)
        return o;
    if (o <= m_index.first)
        return m_index.first;
    // Recurses one level at most, since end - 1 is below the end.
    if (o >= m_index.end)
        return LineStart(m_index.end - 1, false);
    zefra::Analysis& analysis = *m_analysis;
    auto functions = analysis.GetOrCreate<zefra::Functions>();
    auto cfg = analysis.GetOrCreate<zefra::CFG>();
    auto assembly = Present<zefra::Assembly>(analysis);
    if (!functions || !cfg || !assembly)
        return o;
    const zefra::InstructionList& list = assembly->GetInstructions();
    const auto& fmap = functions->GetElements();

    auto fit = fmap.upper_bound(o);
    // Forward wants the function containing `o` or, in a gap, the one after it. Backward takes the
    // last function starting at or before `o`, even past its end. With functions at 0x1000 (0x40
    // bytes long) and 0x2000, 0x1800 picks the second going forward and the first going backward.
    if (forward) {
        if (fit != fmap.begin() && std::prev(fit)->second.Contains(o))
            fit = std::prev(fit);
    } else {
        if (fit == fmap.begin())
            return m_index.first;
        fit = std::prev(fit);
    }
    if (fit == fmap.end())
        return m_index.first;
    const zefra::Function& f = fit->second;
    const std::uint64_t fStart = f.GetStart();
    if (o == fStart)
        return o;
    // Forward from a place before the function (a gap between functions):
    // its first line, the header's, is the next line start. Answering the
    // place itself would make every step down in a gap one byte long.
    if (forward && o < fStart)
        return fStart;
    // For the last function the end of the index takes the place of the next start.
    const std::uint64_t next = std::next(fit) == fmap.end() ? m_index.end : std::next(fit)->first;

    const int width = LineWidth();
    const unsigned switches = Switches();
    // A difference in any of these discards the layout; otherwise it is continued, and lines found
    // earlier are reused.
    if (!m_lines || m_lines->function != fStart || m_lines->next != next || m_lines->width != width ||
        m_lines->switches != switches || m_lines->cfg != cfg || m_lines->assembly != assembly) {
        m_lines = std::make_unique<FunctionLines>();
        FunctionLines& lines = *m_lines;
        lines.function = fStart;
        lines.next = next;
        lines.width = width;
        lines.switches = switches;
        // The header's line is the first and starts at the function itself, so `starts` is not
        // empty from here on and S.back() below is valid.
        lines.starts.push_back(fStart);
        lines.cfg = cfg;
        lines.assembly = assembly;
        lines.block = cfg->FindContainingOrNext(fStart);
        lines.u = fStart;
        lines.x = std::uint32_t(std::max(DnaPrettyPrinter::TextWidth(*m_editor, HeaderText(f)), 0));
    }
    FunctionLines& lines = *m_lines;
    std::vector<std::uint64_t>& S = lines.starts;
    // Lay out until a line starts at or after the place (or the next
    // function), or the instructions end.
    const std::uint64_t limit = std::min(o, next);
    const std::uint32_t W = std::uint32_t(width);
    // The layout does not stop at the function's end. It may run on into later blocks until a line
    // starts at or after the limit, and such a start is cut to `next` further down.
    while (!lines.done && S.back() < limit) {
        // References into the cached layout: the place reached is kept when the method returns,
        // and the next call resumes there.
        std::uint64_t& u = lines.u;
        const zefra::BasicBlock*& b = lines.block;
        if (u >= m_index.end) {
            lines.done = true;
            break;
        }
        while (b && (b->GetEnd() <= u || !zefra::BasicBlock::IsValid(*b)))
            b = cfg->GetNextBlock(*b);
        if (!b) {
            lines.done = true;
            break;
        }
        u = std::max<std::uint64_t>(u, b->GetStart());
        const zefra::FoundInstruction insn = InstructionFrom(list, u);
        if (!insn) {
            lines.done = true;
            break;
        }
        if (insn->GetStart() >= b->GetEnd()) {
            u = b->GetEnd();
            continue;
        }
        u = insn->GetStart();
        std::uint32_t w = 0;
        // Room, retry and column must follow the same rules as in Print, or a step would land
        // where no drawn line begins.
        if (lines.x < W)
            w = m_printer->PrintLine(*insn, u, lines.x == 0 ? 0 : W - lines.x, true).second;
        if (w == 0) {
            // `u` does not go back, so the starts stay sorted for the binary search below.
            S.push_back(u);
            w = m_printer->PrintLine(*insn, u, 0, true).second;
            lines.x = 0;
        }
        lines.x += w;
        u += std::max<std::uint64_t>(insn->GetSize(), 1);
    }
    // The lines up to the first that starts at or after the limit (all of
    // them when none does).
    const std::size_t count =
        std::min<std::size_t>(std::size_t(std::lower_bound(S.begin(), S.end(), limit) - S.begin()) + 1, S.size());
    // With starts 100, 130 and 160 and a limit of 150, three lines count: `lineStart` is 160 and
    // `prevLineStart` is 130, the line that holds 150.
    const std::uint64_t lineStart = S[count - 1];
    const std::uint64_t prevLineStart = count > 1 ? S[count - 2] : fStart;
    const bool broke = count > 1;
    // If the break was found at 205 but the next function starts at 200, its header line comes
    // first and forward gives 200. A function laid out without a break sends forward straight to
    // `next`.
    const std::uint64_t result = !forward ? prevLineStart : !broke ? next : std::min(lineStart, next);
    if (starts) {
        starts->assign(S.begin(), S.begin() + std::ptrdiff_t(count));
        // Leaves the result as the last element, which PageUp counts back from. When the result is
        // `next`, which is not a line of this function, nothing remains.
        while (!starts->empty() && starts->back() != result)
            starts->pop_back();
    }
    return result;
}

void DnaView::LineUp()
{
    // Offset 0 is treated as 1 so that the subtraction does not wrap. With lines at 100, 130 and
    // 160, going up from 160 asks backward from 159 and gets 130.
    const std::uint64_t current = m_currentOffset == 0 ? 1 : m_currentOffset;
    GoTo(LineStart(current - 1, false));
}

void DnaView::LineDown()
{
    // The + 1 is what makes the step move: forward from a line start gives that same line, so 130
    // would answer 130, while 131 answers 160.
    GoTo(LineStart(m_currentOffset + 1, true));
}

void DnaView::PageUp()
{
    std::vector<std::uint64_t> S;
    // Asking backward from one byte past the offset finds the current line itself, with the lines
    // above it in S.
    std::uint64_t y = LineStart(m_currentOffset + 1, false, &S);
    const std::size_t rows = std::size_t(GetRows());
    std::size_t n = 0;
    while (n < rows && y > m_index.first) {
        const std::size_t k = S.size();
        if (k > rows - n) {
            // S ends with `y`, so the line rows - n above it is this element. With S holding 100,
            // 130 and 160 and 2 rows left to climb, that is S[0], or 100.
            y = S[k - 1 - (rows - n)];
            break;
        }
        // No lines came back, as when `y` is a function's own start, so a single step up is made.
        // The loop condition keeps `y` above the first address, so y - 1 cannot wrap.
        if (S.empty()) {
            y = LineStart(y - 1, false, &S);
            ++n;
        } else {
            // On to the function above: k - 1 lines up to this one's header and one more across
            // the boundary make k.
            y = LineStart(S[0] - 1, false, &S);
            n += k;
        }
    }
    GoTo(y);
}

// ---------------------------------------------------------------------------
// Keys, wheel and scroll bar

void DnaView::OnChar(wxKeyEvent& event)
{
    // Without an index there is nowhere to move, so the key is left to other handlers.
    if (!HasIndex()) {
        event.Skip();
        return;
    }
    switch (event.GetKeyCode()) {
    case WXK_PAGEDOWN:
        // Print stored this offset when it drew the current page.
        GoTo(m_nextPageOffset);
        break;
    case WXK_PAGEUP:
        PageUp();
        break;
    case WXK_DOWN:
        LineDown();
        break;
    case WXK_UP:
        LineUp();
        break;
    case WXK_HOME:
        GoTo(m_index.first);
        break;
    case WXK_END:
        if (!m_index.instructions.empty())
            GoTo(LastStart());
        break;
    default:
        OnKeyboard(event);
        break;
    }
}

void DnaView::OnScroll(wxScrollEvent& event)
{
    if (!HasIndex() || m_index.functionMap.empty())
        return;
    const wxEventType type = event.GetEventType();
    if (type == wxEVT_SCROLL_TOP)
        GoTo(m_index.first);
    else if (type == wxEVT_SCROLL_BOTTOM)
        GoTo(LastStart());
    else if (type == wxEVT_SCROLL_LINEUP)
        LineUp();
    else if (type == wxEVT_SCROLL_LINEDOWN)
        LineDown();
    else if (type == wxEVT_SCROLL_PAGEUP)
        PageUp();
    else if (type == wxEVT_SCROLL_PAGEDOWN)
        GoTo(m_nextPageOffset);
    else if (type == wxEVT_SCROLL_THUMBTRACK) {
        // One position of the bar can stand for several entries: with a scale of 4, position 250
        // means entry 1000. Negative positions count as 0.
        const std::uint64_t i = std::uint32_t(std::uint64_t(std::max(event.GetPosition(), 0)) * m_scroll->GetScale());
        if (i < m_index.instructions.size() && m_index.instructions[i] != kNone) {
            // The entry can lie in the middle of a line; going back to a line start makes the page
            // break where the layout does.
            const std::uint64_t y = LineStart(m_index.instructions[i], false);
            if (y != kNone)
                GoTo(y);
        }
    }
}

void DnaView::OnMouseWheel(wxMouseEvent& event)
{
    // Moves by at least one line per event. A negative rotation is the wheel turned towards the
    // user, which goes down.
    const int steps = std::max(event.GetLinesPerAction(), 1);
    for (int i = 0; i < steps; ++i) {
        if (event.GetWheelRotation() < 0)
            LineDown();
        else
            LineUp();
    }
}

void DnaView::OnResize(BmlEvent& event)
{
    event.Skip();
    // The new width needs no ForgetLayout: both caches compare it with the width they were made
    // for.
    if (IsShown() && !m_navigationPending)
        GoTo(m_currentOffset);
}

// ---------------------------------------------------------------------------
// Selection, pointer, links and menus

void DnaView::OnSelection(BmlEvent& event)
{
    if (event.GetEventObject() != m_editor || !m_analysis)
        return;
    const IntervalMap& selection = m_editor->GetSelection();
    if (!m_editor->HasSelection()) {
        // Clears the analysis's selection only if it holds one, which spares a needless Select.
        if (!m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection().IsEmpty())
            m_analysis->Select(zefra::SelectedRange(0, 0));
        return;
    }
    // The range covers everything from the first to the last selected address, and the mask then
    // records the holes. Selecting 0x10 to 0x40 without 0x20 to 0x28 gives one range with that
    // part marked MASK_EXCLUDED.
    zefra::SelectedRange range(std::uint64_t(selection.First()), std::uint64_t(selection.End()));
    for (const auto& [span, adding] : selection.Runs())
        if (span.first < span.second)
            range.SetMask(std::uint64_t(span.first), std::uint64_t(span.second),
                          adding ? zefra::MASK_BYTE : zefra::MASK_EXCLUDED);
    m_analysis->Select(range);
}

void DnaView::SyncSelection()
{
    if (!m_analysis)
        return;
    // The reverse of OnSelection: takes the whole span and then cuts out the excluded parts. An
    // empty range leaves the set empty, which clears the editor's selection.
    const zefra::SelectedRange range = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    IntervalMap set;
    if (!range.IsEmpty()) {
        set = IntervalMap(std::int64_t(range.GetStart()), std::int64_t(range.GetEnd()));
        for (const zefra::SelectedRange::Interval& part : range.GetRanges())
            if (part.mask == zefra::MASK_EXCLUDED && part.begin < part.end)
                set.Set(std::int64_t(part.begin), std::int64_t(part.end), false);
    }
    m_editor->SetSelection(set);
}

void DnaView::OnElementHover(BmlEvent& event)
{
    if (event.GetEventObject() != m_editor || !m_analysis)
        return;
    const std::uint64_t v = event.GetData();
    if (v == kNone)
        return;
    if (PreviewPane* preview = m_panel->GetPreviewPane())
        preview->PreviewAddress(m_analysis, zefra::Assembly::tag, v);
}

void DnaView::OnElementDwell(BmlEvent& event)
{
    m_editor->SetFocus();
    if (event.GetEventObject() != m_editor)
        return;
    const std::uint64_t v = event.GetData();
    if (v != kNone)
        OpenDataPopup(*this, this, *m_editor, event.GetRect(), v, VIEW_DISASSEMBLY);
}

void DnaView::OnLink(BmlEvent& event)
{
    if (event.GetEventObject() != m_editor)
        return;
    const std::uint64_t v = event.GetData();
    if (v == 0 || v == kNone)
        return;
    // Holds back repainting while the panel changes views; each Freeze needs its Thaw.
    m_panel->Freeze();
    m_panel->ViewAs(v, VIEW_LAST_CODE, true, true);
    m_panel->Thaw();
}

std::unique_ptr<wxMenu> DnaView::BuildContextMenu(const BmlEvent& event)
{
    if (!m_analysis)
        return nullptr;
    const std::int64_t position = event.GetValue();
    if (position < 0)
        return nullptr;
    const std::uint64_t v = std::uint64_t(position);
    const std::uint8_t k = event.GetMarkup();
    // The markup tells a header from an instruction element: a header gets the menu of the
    // function containing the address, anything else that of the instruction there.
    if (k >= m_fn && k < m_loop) {
        auto functions = m_analysis->GetOrCreate<zefra::Functions>();
        const zefra::Function* f = functions ? functions->FindContaining(v) : nullptr;
        if (!f)
            return nullptr;
        // `f` was found in `functions`, so the shared pointer is passed along with it.
        return m_panel->CreateContextMenu(functions, f, f->GetStart(), true);
    }
    auto assembly = Present<zefra::Assembly>(*m_analysis);
    if (!assembly)
        return nullptr;
    const zefra::FoundInstruction insn = assembly->GetInstructionAt(v);
    if (!insn)
        return nullptr;
    return m_panel->CreateContextMenu(assembly, insn.get(), v, true);
}

void DnaView::OnContextMenu(BmlEvent& event)
{
    if (event.GetEventObject() != m_editor)
        return;
    std::unique_ptr<wxMenu> menu = BuildContextMenu(event);
    // PopupMenu does not take ownership, so the menu stays with the unique_ptr. The pointer's
    // position is in screen coordinates and has to be converted to this window's.
    if (menu && menu->GetMenuItemCount() > 0)
        PopupMenu(menu.get(), ScreenToClient(wxGetMousePosition()));
}

void DnaView::SetFocus()
{
    m_editor->SetFocus();
}

// ---------------------------------------------------------------------------
// Export

bool DnaView::Export()
{
    wxConfigBase* cache = m_hub->GetCacheStore();
    wxString folder = cache ? cache->Read("LastCwd", wxString()) : wxString();
    if (folder.empty())
        folder = m_panel->GetDefaultDirectory();
    wxFileDialog dialog(this, "Save DNA view as", folder, "dna_view.html", "HTML document (*.html)|*.html",
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    // Cancelling returns true as well. A failed write is reported by ExportTo's message box, not
    // by the return value.
    if (dialog.ShowModal() != wxID_OK)
        return true;
    ExportTo(dialog.GetPath());
    return true;
}

bool DnaView::ExportTo(const wxString& path)
{
    // Silences wxWidgets' own log messages for the rest of the scope, so the user sees one message
    // box per failure.
    wxLogNull quiet;
    wxFileOutputStream stream(path);
    if (!stream.IsOk()) {
        wxMessageBox("Cannot save current contents in file " + path, "Error", wxOK | wxICON_ERROR);
        return false;
    }
    // The editor holds what Print last laid out, so the export covers that part and not the whole
    // index.
    const auto [style, body] = m_editor->ExportHtml("dna");
    const wxString background = m_hub->GetTheme().GetNormalBackground().GetAsString(wxC2S_CSS_SYNTAX);
    wxString text = wxString::Format(
        "<html>\n\t<head>\n\t\t<title>Quorix DNA view</title>\n\t\t<style>\n\t\t%s\n\t\t</style>\n\t</head>\n\t"
        "<body style='background-color: %s'>\n\t\t<table border='0'>\n\t\t\t<tr>\n\t\t\t\t<td width='0%%' "
        "style='vertical-align:top'>\n",
        style, background);
    // Closes the first, zero-width cell, which stays empty, and opens the one for the body.
    text += "\n\t\t\t\t</td>\n\t\t\t\t<td style='vertical-align:top'>";
    text += body;
    text += "\n\t\t\t\t</td>\n\t\t\t</tr>\n\t\t</table>\n\t</body>\n</html>";
    // The buffer must live until Write returns, and its length is in bytes, which can exceed the
    // number of characters.
    const wxScopedCharBuffer utf8 = text.utf8_str();
    stream.Write(utf8.data(), utf8.length());
    // Buffered data may reach the disk only on closing, so a full disk can show up this late;
    // hence the test after Close.
    if (!stream.Close() || stream.GetLastError() != wxSTREAM_NO_ERROR) {
        wxMessageBox("Cannot save current contents in file " + path, "Error", wxOK | wxICON_ERROR);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Constructing this object during static initialization is what registers the view; nothing else
// in this code refers to it.
const ViewRegistration kRegistration({
    .id = VIEW_DNA,
    .name = "DNA",
    .icon = "wxART_VIEW_DNA",
    .functionKey = 4,
    .pair = VIEW_LAST_FUNCTION,
    .secondOfPair = true,
    .helpPage = "/ui/views/dna.html",
    .enableSetting = "GUI/EnableDNA",
    .create = [](ViewHost* workspace, wxWindow* parent, bool) -> View* {
        // Plain new is right for a window: wxWidgets has the parent delete its children.
        return new DnaView(workspace, parent);
    },
});

} // namespace
