// What the control-flow graph and the call graph views share: the layout of
// a graph by the dot engine in a helper process (gui/layouthelper), reading
// its result back into pixel positions, drawing boxes and edges into a markup
// editor used as a canvas, and the canvas' zoom, drag, export and history
// keys.
//
// The layout library aborts on some graphs, runs for minutes on others and
// cannot be stopped from inside, so it never runs in this process: each
// layout is a helper process of its own, bounded in time and killed when a
// newer layout is asked for or the view goes away. Only the newest request's
// result is drawn; a helper that dies or runs out of time leaves a message in
// the view.
#pragma once

#include "gui/toolkit/latestreply.h"
#include "gui/views/view.h"

#include <wx/gdicmn.h>
#include <wx/string.h>
#include <wx/timer.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

class BinaryMarkupEditor;
class BmlEvent;
class MyChoice;
class wxPanel;
class wxSpinCtrl;
class wxStaticText;
class wxBoxSizer;

namespace graph {

// --- the helper's input ------------------------------------------------------

using Attributes = std::vector<std::pair<std::string, std::string>>;

/// Writes the text the helper reads (gui/layouthelper/layouthelper.cpp).
/// Names and values are the views' own (hexadecimal addresses, numbers,
/// fixed words); blanks and line breaks in them become "_".
class RequestWriter
{
public:
    enum Kind { Graph, Node, Edge };
    RequestWriter& Declare(Kind kind, const std::string& key, const std::string& defaultValue);
    RequestWriter& Subgraph(const std::string& name, const Attributes& attributes);
    /// `subgraph` empty: the root graph.
    RequestWriter& AddNode(const std::string& name, const std::string& subgraph, const Attributes& attributes);
    RequestWriter& AddEdge(const std::string& tail, const std::string& head, const Attributes& attributes);
    /// The whole request, closed.
    std::string Finish() const;
    std::size_t GetNodeCount() const { return m_nodes; }

private:
    void Append(const std::string& word);
    void AppendAttributes(const Attributes& attributes);
    std::string m_text;
    std::size_t m_nodes = 0;
};

/// The node name of an address: lower-case hexadecimal without prefix.
std::string NodeName(std::uint64_t address);
/// Inches for the helper from a size in pixels ("dpi" is 72).
std::string Inches(int pixels);

// --- the helper's output ---------------------------------------------------

struct PointF
{
    double x = 0, y = 0;
};

struct LaidEdge
{
    std::string tail, head, style;
    bool routed = false;      ///< the edge has a first bezier piece
    bool startArrow = false;  ///< sflag
    bool endArrow = false;    ///< eflag
    PointF startTip, endTip;  ///< sp, ep
    std::vector<PointF> points;
};

struct Layout
{
    std::unordered_map<std::string, PointF> nodes; ///< centres, in points
    std::vector<LaidEdge> edges;                  ///< each node's out-edges, in the library's order
};

/// Reads the helper's output; false (and `error` says why) when it is not
/// a whole, well-formed layout.
bool ParseLayout(std::string_view text, Layout& layout, std::string& error);

// --- reading the layout back ---------------------------------------------

/// Where the drawing goes in the canvas: the layout's x is shifted by
/// `xoffset`, its y by `top`.
struct Placement
{
    int xoffset = 0;
    int top = 0;
};

/// The placement for a canvas `clientWidth` pixels wide: centred when the
/// drawing (nodes of `widths`, by name, and the first bezier piece of every
/// edge) plus `side` is narrower, else at the left edge.
Placement ComputePlacement(const Layout& layout, const std::unordered_map<std::string, int>& widths,
                           int clientWidth, int top, int side);
/// The top-left corner of a node box of the given size centred at `centre`.
wxPoint PlaceNode(const PointF& centre, int width, int height, const Placement& placement);
/// The canvas points of an edge's route: the first bezier piece from its
/// last control point to its first, with the start tip after them (start
/// arrow) or the end tip before them (end arrow); nothing without an arrow
/// flag or a route. Repeated control points are skipped.
std::vector<wxPoint> EdgePoints(const LaidEdge& edge, const Placement& placement);

// --- the helper process ---------------------------------------------------

struct LayoutOutcome
{
    enum class Status {
        Done,       ///< `layout` holds the result
        TimedOut,   ///< stopped at the time limit
        Crashed,    ///< ended by a signal (`code`)
        Failed,     ///< exited with an error (`code`)
        Unreadable, ///< its output could not be read
        NotStarted, ///< the helper could not be started
    };
    Status status = Status::NotStarted;
    int code = 0;
    Layout layout;
    std::string errors;     ///< what the helper wrote on its error output
    double seconds = 0;     ///< time the helper ran
    std::uint64_t request = 0;
};

/// The message a view shows for a layout that did not finish.
wxString DescribeFailure(const LayoutOutcome& outcome, std::chrono::milliseconds limit);

/// Runs one layout at a time in the helper process. Start stops the layout
/// in progress (its result is dropped) and starts the new one on a worker
/// thread; `done` runs on the GUI thread, only for the newest request and
/// only while this object lives. Stop and the destructor kill the helper
/// and wait for it, so no helper outlives its owner.
class LayoutProcess
{
public:
    using Done = std::function<void(LayoutOutcome&&)>;
    /// The running helper as the worker and Stop share it.
    struct Job;
    LayoutProcess();
    ~LayoutProcess();
    LayoutProcess(const LayoutProcess&) = delete;
    LayoutProcess& operator=(const LayoutProcess&) = delete;

    /// Returns the request's number.
    std::uint64_t Start(std::string input, std::chrono::milliseconds limit, Done done);
    void Stop();
    bool IsRunning() const;
    /// The running helper's process id, 0 when none runs.
    int GetHelperPid() const;

    /// The helper program: beside the executable unless set.
    static wxString GetHelperPath();
    static void SetHelperPath(const wxString& path);
    /// Extra arguments for the helper (tests make it fail on purpose).
    static void SetHelperArguments(std::vector<std::string> arguments);

private:
    std::shared_ptr<Job> m_job;
    std::thread m_worker;
    LatestReplies m_replies; // queued to the application: this is no window
};

/// The time a layout may take before its helper is killed.
constexpr std::chrono::milliseconds kLayoutTimeLimit{20000};

/// The block of a block map holding `a`, else the first block after it.
template <class Map>
typename Map::const_iterator BlockAtOrAfter(const Map& blocks, std::uint64_t a)
{
    auto it = blocks.upper_bound(a);
    if (it != blocks.begin()) {
        auto previous = std::prev(it);
        if (a - previous->second.GetStart() < previous->second.GetSize())
            return previous;
    }
    return it;
}

} // namespace graph

/// One drawn box of a graph view, keyed in the view's node map by its start.
struct GraphNode
{
    std::uint64_t start = 0;
    std::uint64_t end = 0;      ///< exclusive (control-flow graph boxes)
    int x = 0, y = 0;           ///< drawn top-left corner
    int width = 0, height = 0;  ///< measured size in pixels
    bool expanded = false;      ///< call graph: its calls were followed
    wxString label;             ///< call graph: the box's text
};

/// The base of the two graph views: the bar's shared controls, the canvas,
/// the layout in the helper and drawing its result.
class GraphView : public FileView
{
public:
    GraphView(ViewHost* workspace, wxWindow* parent, int viewId);
    ~GraphView() override;

    void SetFocus() override;
    bool Export() override;
    /// Writes the drawing to `path`: SVG when it ends in ".svg" (exactly),
    /// else an image of the format its extension names, PNG when it names
    /// none (".SVG" among them). False when nothing is shown or the file
    /// cannot be written (a message says why).
    bool ExportTo(const wxString& path);

    // For tests and benchmarks.
    BinaryMarkupEditor* GetCanvas() const { return m_editor; }
    wxSpinCtrl* GetSizeControl() const { return m_size; }
    MyChoice* GetEdgeChoice() const { return m_edges; }
    wxStaticText* GetTitle() const { return m_title; }
    const std::map<std::uint64_t, GraphNode>& GetNodes() const { return m_nodes; }
    const graph::Layout& GetLayout() const { return m_layout; }
    /// The text the helper was sent last.
    const std::string& GetLastRequest() const { return m_lastRequest; }
    /// Whether a layout is being computed.
    bool IsLayoutRunning() const { return m_layoutRunning; }
    /// Layouts drawn (not counting a layout drawn again at another width),
    /// and failures shown, since the view was made.
    unsigned GetLayoutsDrawn() const { return m_drawn; }
    unsigned GetLayoutsStarted() const { return m_started; }
    unsigned GetLayoutFailures() const { return m_failures; }
    const graph::LayoutProcess& GetLayoutProcess() const { return m_process; }
    /// Overrides the time limit of the next layouts.
    void SetLayoutTimeLimit(std::chrono::milliseconds limit) { m_limit = limit; }
    /// Timings of the last layout, in milliseconds: measuring the boxes,
    /// the helper, drawing the result.
    double GetMeasureTime() const { return m_measureMs; }
    double GetHelperTime() const { return m_helperMs; }
    double GetDrawTime() const { return m_drawMs; }

protected:
    /// The file name pattern of the export ("..._%s.svg").
    virtual wxString GetExportPattern() const = 0;
    /// The function the export names, empty when none is shown.
    virtual wxString GetExportName() const = 0;
    /// Draws the boxes of the node map into the canvas (the editor is clear
    /// and the placement known); the base draws the edges after them.
    virtual void DrawNodes(const graph::Placement& placement) = 0;
    /// The markup of an edge of this "style".
    virtual unsigned EdgeMarkup(const std::string& style) const = 0;
    /// Shows the function holding `offset`; with `scroll` the view
    /// scrolls to the box holding it.
    virtual std::uint64_t ShowFunction(std::uint64_t offset, bool scroll) = 0;
    /// Writes the view's options to cache.ini after a rebuild.
    virtual void SaveOptions() = 0;

    /// Builds the bar's panel and sizer (the view adds its controls).
    void CreateBar();
    /// Adds the "Edges:" choice and the "Size:" control to the bar.
    void AddStyleControls(const wxArrayString& styles, int styleId, int sizeId, int size);
    /// Creates the canvas below the bar and binds zoom and drag on it.
    void CreateCanvas(const wxFont& font, const wxFont& bold, int trailing);
    /// The theme's common looks on the bar and canvas.
    void ApplyCanvasTheme();
    /// Replaces the drawing with one line of text.
    void ShowMessage(const wxString& text);
    /// The selected edge style's text, or `fallback`.
    wxString GetEdgeStyle(const wxString& fallback) const;
    /// An edge-style index read from cache.ini, clamped to the choice.
    static int ClampStyle(long index, int count);

    /// Sends the graph to the helper; the drawing follows when it is done.
    void StartLayout(const graph::RequestWriter& request, const wxString& busyText);
    /// Draws the last layout for the canvas' current width.
    void DrawLayout();
    /// Scrolls so that the node's drawn corner is the top-left.
    void ScrollToNode(std::uint64_t address);
    /// Scrolls to the node now, or once the running layout is drawn.
    void ScrollToNodeWhenDrawn(std::uint64_t address);
    /// Draws the last layout again in place (new looks).
    void Redraw();
    /// A new layout of the shown function with the current options, once
    /// (bursts of option changes and zoom steps coalesce).
    void ScheduleRebuild();
    void Rebuild();
    /// Stops a layout in progress.
    void StopLayout();

    /// The export button: Export, or a message when there is nothing to
    /// export.
    void OnExportButton(wxCommandEvent& event);
    void OnCanvasWheel(wxMouseEvent& event);
    void OnCanvasLeftDown(wxMouseEvent& event);
    void OnCanvasMotion(wxMouseEvent& event);
    void OnCanvasLeftUp(wxMouseEvent& event);
    // Scrolls so that the drawing follows the pointer from where the drag began.
    void DragTo(const wxPoint& client);
    void OnRebuildTimer(wxTimerEvent& event);
    void OnViewSize(wxSizeEvent& event);
    /// Opens the data popup of an address a token names, beside the token
    /// that `event` (a dwell on the canvas) names.
    void ShowDataPopup(const BmlEvent& event, std::uint64_t address);
    /// The space a box keeps below its last line of text, so that its
    /// outline (up to three pixels wide) leaves that line's underscores and
    /// descenders whole. Measured box heights include it.
    int BoxMargin() const;
    /// Closes the box of the open group drawn from `corner`, `width` wide
    /// and `height` tall (its margin included): a blank in its bottom-right
    /// corner makes its outline that rectangle.
    void EndBox(const wxPoint& corner, int width, int height);

    wxBoxSizer* m_sizer = nullptr;
    wxPanel* m_bar = nullptr;
    wxBoxSizer* m_barSizer = nullptr;
    wxStaticText* m_title = nullptr;
    MyChoice* m_edges = nullptr;
    wxSpinCtrl* m_size = nullptr;
    BinaryMarkupEditor* m_editor = nullptr;
    std::map<std::uint64_t, GraphNode> m_nodes;
    graph::Layout m_layout;
    bool m_hasLayout = false;
    std::uint64_t m_scrollTo = ~std::uint64_t{0}; ///< node to scroll to once drawn
    wxPoint m_restoreScroll{-1, -1};               ///< scroll position a rebuild keeps
    /// The start of the function laid out: unset before the first one,
    /// none when there is none or a new layout is wanted.
    static constexpr std::uint64_t kUnset = ~std::uint64_t{0} - 1;
    std::uint64_t m_keptStart = kUnset;

private:
    void OnLayoutDone(graph::LayoutOutcome&& outcome);

    graph::LayoutProcess m_process;
    std::chrono::milliseconds m_limit = graph::kLayoutTimeLimit;
    std::string m_lastRequest;
    bool m_layoutRunning = false;
    bool m_quietRelayout = false;
    unsigned m_drawn = 0, m_failures = 0, m_started = 0;
    int m_drawnWidth = -1;
    wxPoint m_dragPointer, m_dragStart;
    bool m_dragging = false;
    wxTimer m_rebuildTimer;
    double m_measureMs = 0, m_helperMs = 0, m_drawMs = 0;
    std::chrono::steady_clock::time_point m_layoutStarted;

protected:
    /// Set by the views when they begin measuring boxes.
    std::chrono::steady_clock::time_point m_measureStarted;
};
