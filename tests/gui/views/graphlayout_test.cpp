// The graph views' layout: reading the helper's output back into canvas
// positions and edge points, and the helper process itself: it is made to
// abort, crash, exit, hang and answer nonsense on purpose, and a graph on
// which the layout library itself aborts is laid out; the program goes on
// every time and no helper is left behind.
#include "gui/markup/bmldocument.h"
#include "gui/views/graphdraw.h"
#include "tests/support/buildpaths.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <signal.h>

namespace graphlayout_test {

namespace {

using graph::LaidEdge;
using graph::Layout;
using graph::LayoutOutcome;
using graph::LayoutProcess;
using graph::PointF;

bool ProcessExists(int pid)
{
    return pid > 0 && ::kill(pid, 0) == 0;
}

// Runs one layout and waits for its outcome on the GUI thread.
LayoutOutcome RunLayout(const std::string& input, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    LayoutProcess process;
    LayoutOutcome result;
    bool done = false;
    process.Start(input, limit, [&](LayoutOutcome&& outcome) {
        result = std::move(outcome);
        done = true;
    });
    EXPECT_TRUE(guitest::WaitFor([&] { return done; }, limit + std::chrono::seconds(20)));
    return result;
}

class HelperFault
{
public:
    explicit HelperFault(const char* kind) { LayoutProcess::SetHelperArguments({std::string("--test-fault=") + kind}); }
    ~HelperFault() { LayoutProcess::SetHelperArguments({}); }
};

std::string SmallGraph()
{
    graph::RequestWriter request;
    using K = graph::RequestWriter;
    request.Declare(K::Graph, "dpi", "72")
        .Declare(K::Node, "shape", "rect")
        .Declare(K::Node, "fixedsize", "true")
        .Declare(K::Node, "label", "")
        .Declare(K::Node, "width", "1")
        .Declare(K::Node, "height", "1")
        .Declare(K::Edge, "style", "filled")
        .AddNode("1000", "", {{"width", graph::Inches(144)}})
        .AddNode("1010", "", {})
        .AddEdge("1010", "1000", {{"style", "jump"}});
    return request.Finish();
}

// A control-flow-like chain of 1,024 boxes of mixed sizes with forward
// jumps and loops back, in the orthogonal edge style: Debian 12's layout
// library aborts in its orthogonal router on it (tests/fixtures/
// make_ortho_graph.py writes it at build time).
std::string OrthoAbortGraph()
{
    std::ifstream in(std::string(buildpaths::FixtureDir()) + "/ortho-abort-graph.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// --- reading the output ------------------------------------------------------

TEST(GraphLayout, ReadsNodesAndEdgeRoutes)
{
    Layout layout;
    std::string error;
    ASSERT_TRUE(graph::ParseLayout("n 1000 72.000 252.5\n"
                                   "n 1010 40 144\n"
                                   "e 1010 1000 jump 4 0 1 0 0 50.5 180 61 216 59 207 56 198 53.5 190\n"
                                   "e 1000 1000 - 0\n"
                                   "end\n",
                                   layout, error))
        << error;
    ASSERT_EQ(layout.nodes.size(), 2u);
    EXPECT_DOUBLE_EQ(layout.nodes["1000"].x, 72.0);
    EXPECT_DOUBLE_EQ(layout.nodes["1000"].y, 252.5);
    ASSERT_EQ(layout.edges.size(), 2u);
    const LaidEdge& e = layout.edges[0];
    EXPECT_EQ(e.tail, "1010");
    EXPECT_EQ(e.head, "1000");
    EXPECT_EQ(e.style, "jump");
    EXPECT_TRUE(e.routed);
    EXPECT_FALSE(e.startArrow);
    EXPECT_TRUE(e.endArrow);
    EXPECT_DOUBLE_EQ(e.endTip.x, 50.5);
    ASSERT_EQ(e.points.size(), 4u);
    EXPECT_DOUBLE_EQ(e.points[3].x, 53.5);
    EXPECT_FALSE(layout.edges[1].routed);
    EXPECT_EQ(layout.edges[1].style, "");
}

TEST(GraphLayout, RefusesBrokenOutput)
{
    const char* broken[] = {
        "",                                   // nothing at all
        "n 1000 1 2\n",                       // no end line
        "n 1000 1 2\nend",                    // last line cut
        "n 1000 x 2\nend\n",                  // not a number
        "n 1000 nan 2\nend\n",                // not a finite number
        "n 1000 1\nend\n",                    // a coordinate missing
        "e 1 2 s 3 0 1 0 0 0 0 1 1 2 2\nend\n", // fewer points than said
        "e 1 2 s 1 0 1 0 0 0 0 1 1 9\nend\n", // more fields than said
        "e 1 2 s -1\nend\n",                  // negative count
        "x 1\nend\n",                         // unknown line
        "end extra\n",                        // text after the end
    };
    for (const char* text : broken) {
        Layout layout;
        std::string error;
        EXPECT_FALSE(graph::ParseLayout(text, layout, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_TRUE(layout.nodes.empty() && layout.edges.empty()) << text;
    }
}

// --- reading back --------------------------------------------------------------

TEST(GraphLayout, CentresANarrowDrawingAndStartsAWideOneAtTheLeft)
{
    Layout layout;
    layout.nodes["a"] = {100, 50};
    layout.nodes["b"] = {60, 150};
    LaidEdge edge;
    edge.tail = "b";
    edge.head = "a";
    edge.routed = true;
    edge.endArrow = true;
    edge.points = {{60, 130}, {70, 110}, {250.9, 90}, {100, 70}};
    layout.edges.push_back(edge);
    const std::unordered_map<std::string, int> widths = {{"a", 81}, {"b", 40}};
    // extent: node a reaches 100 + 40 = 140, the edge's control point 250.
    struct Case
    {
        int clientWidth;
        int xoffset;
    } cases[] = {
        {1000, (1000 - 250 - 10) / 2}, // narrower: centred
        {262, 1},                      // two pixels to spare: one on each side
        {260, 0},                      // exactly as wide: left
        {100, 0},                      // wider: left edge
    };
    for (const Case& c : cases) {
        const graph::Placement p = graph::ComputePlacement(layout, widths, c.clientWidth, 10, 10);
        EXPECT_EQ(p.xoffset, c.xoffset) << c.clientWidth;
        EXPECT_EQ(p.top, 10);
    }
    // Node placement: the centre less half the size, halved toward zero.
    const graph::Placement p{7, 10};
    EXPECT_EQ(graph::PlaceNode({100, 50}, 81, 21, p), wxPoint(7 + 100 - 40, 10 + 50 - 10));
    EXPECT_EQ(graph::PlaceNode({60.9, 150.9}, 40, 30, p), wxPoint(int(7 + 60.9 - 20), int(10 + 150.9 - 15)));
}

TEST(GraphLayout, EdgePointsFollowTheArrowFlags)
{
    LaidEdge edge;
    edge.routed = true;
    edge.startTip = {1, 2};
    edge.endTip = {9, 8};
    edge.points = {{10, 10}, {20, 20}, {20.4, 20.6}, {30, 30}};
    const graph::Placement p{100, 5};

    // End arrow: the end tip, then the control points from the last to the
    // first; the third point truncates onto the second and is skipped.
    edge.endArrow = true;
    EXPECT_EQ(graph::EdgePoints(edge, p),
              (std::vector<wxPoint>{{109, 13}, {130, 35}, {120, 25}, {110, 15}}));
    // Start arrow: the control points backwards, then the start tip.
    edge.startArrow = true;
    edge.endArrow = false;
    EXPECT_EQ(graph::EdgePoints(edge, p),
              (std::vector<wxPoint>{{130, 35}, {120, 25}, {110, 15}, {101, 7}}));
    // Both: the start arrow wins.
    edge.endArrow = true;
    EXPECT_EQ(graph::EdgePoints(edge, p).back(), wxPoint(101, 7));
    // No flag, or no route: nothing.
    edge.startArrow = edge.endArrow = false;
    EXPECT_TRUE(graph::EdgePoints(edge, p).empty());
    edge.startArrow = true;
    edge.routed = false;
    EXPECT_TRUE(graph::EdgePoints(edge, p).empty());

    // A tip equal to the point before it is kept: only control points are
    // compared.
    LaidEdge same;
    same.routed = true;
    same.startArrow = true;
    same.points = {{5, 5}, {5, 5}};
    same.startTip = {5, 5};
    EXPECT_EQ(graph::EdgePoints(same, {0, 0}), (std::vector<wxPoint>{{5, 5}, {5, 5}}));
}

TEST(GraphLayout, LongRoutesAreCutTo24PointsOnTheCanvas)
{
    LaidEdge edge;
    edge.routed = true;
    edge.endArrow = true;
    edge.endTip = {0, 0};
    for (int i = 1; i <= 40; ++i)
        edge.points.push_back({double(i), double(2 * i)});
    const std::vector<wxPoint> points = graph::EdgePoints(edge, {0, 0});
    ASSERT_EQ(points.size(), 41u);
    BmlDocument doc;
    doc.AddPolyline(points, 1, 0);
    const BmlPolyline& line = doc.GetPolylines().at(0);
    ASSERT_EQ(line.count, 24u);
    EXPECT_EQ(line.points[0], wxPoint(0, 0));
    EXPECT_EQ(line.points[1], wxPoint(40, 80));
    EXPECT_EQ(line.points[22], wxPoint(19, 38));
    // The arrowhead goes at the last point: the route's first control point.
    EXPECT_EQ(line.points[23], wxPoint(1, 2));
}

TEST(GraphLayout, RequestNamesAndValuesStayOneWord)
{
    graph::RequestWriter request;
    request.Declare(graph::RequestWriter::Node, "label", "")
        .AddNode("a b", "", {{"k", "x\ny"}})
        .AddEdge("a b", "c\td", {});
    EXPECT_EQ(request.Finish(), "node label \"\"\nn a_b - k x_y\ne a_b c_d\nend\n");
    EXPECT_EQ(graph::NodeName(0x401000), "401000");
    EXPECT_EQ(graph::Inches(144), "2.000000");
}

// --- the helper process ----------------------------------------------------------

TEST(GraphLayoutHelper, LaysAGraphOut)
{
    const LayoutOutcome outcome = RunLayout(SmallGraph());
    ASSERT_EQ(outcome.status, LayoutOutcome::Status::Done) << outcome.errors;
    ASSERT_EQ(outcome.layout.nodes.size(), 2u);
    ASSERT_EQ(outcome.layout.edges.size(), 1u);
    const LaidEdge& edge = outcome.layout.edges[0];
    EXPECT_EQ(edge.style, "jump");
    EXPECT_TRUE(edge.routed);
    // The wide node is 144 points wide: centres at least half of it apart
    // from the left.
    EXPECT_GE(outcome.layout.nodes.at("1000").x, 72.0);
}

TEST(GraphLayoutHelper, FailuresOfTheHelperBecomeMessages)
{
    struct Case
    {
        const char* fault;
        LayoutOutcome::Status status;
        int code;
        const char* message;
    } cases[] = {
        {"abort", LayoutOutcome::Status::Crashed, SIGABRT, "ended with signal"},
        {"segv", LayoutOutcome::Status::Crashed, SIGSEGV, "ended with signal"},
        {"exit", LayoutOutcome::Status::Failed, 7, "exited with code 7"},
        {"garbage", LayoutOutcome::Status::Unreadable, 0, "unreadable result"},
    };
    for (const Case& c : cases) {
        HelperFault fault(c.fault);
        const LayoutOutcome outcome = RunLayout(SmallGraph());
        EXPECT_EQ(outcome.status, c.status) << c.fault;
        EXPECT_EQ(outcome.code, c.code) << c.fault;
        EXPECT_TRUE(graph::DescribeFailure(outcome, std::chrono::seconds(20)).Contains(c.message))
            << c.fault << ": " << graph::DescribeFailure(outcome, std::chrono::seconds(20));
    }
    // A helper that is not there.
    LayoutProcess::SetHelperPath("/nonexistent/quorix-graph-layout");
    const LayoutOutcome missing = RunLayout(SmallGraph());
    LayoutProcess::SetHelperPath(wxString());
    EXPECT_EQ(missing.status, LayoutOutcome::Status::NotStarted);
    EXPECT_TRUE(graph::DescribeFailure(missing, std::chrono::seconds(1)).Contains("could not be started"));
    // Unreadable input is refused by the helper, not laid out.
    const LayoutOutcome refused = RunLayout("n a -\ne a b\nend\n");
    EXPECT_EQ(refused.status, LayoutOutcome::Status::Failed);
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.errors.find("unknown node b"), std::string::npos) << refused.errors;
}

TEST(GraphLayoutHelper, AHelperPastTheTimeLimitIsKilled)
{
    HelperFault fault("hang");
    LayoutProcess process;
    LayoutOutcome result;
    bool done = false;
    const auto started = std::chrono::steady_clock::now();
    process.Start(SmallGraph(), std::chrono::milliseconds(300), [&](LayoutOutcome&& outcome) {
        result = std::move(outcome);
        done = true;
    });
    ASSERT_TRUE(guitest::WaitFor([&] { return process.GetHelperPid() != 0 || done; }));
    const int pid = process.GetHelperPid();
    ASSERT_TRUE(guitest::WaitFor([&] { return done; }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(result.status, LayoutOutcome::Status::TimedOut);
    EXPECT_TRUE(graph::DescribeFailure(result, std::chrono::milliseconds(300)).Contains("longer than 1 seconds"));
    EXPECT_FALSE(ProcessExists(pid)) << "the helper was killed and reaped";
}

TEST(GraphLayoutHelper, ANewerRequestKillsTheOlderOne)
{
    LayoutProcess process;
    std::vector<std::uint64_t> delivered;
    int first = 0;
    {
        HelperFault fault("hang");
        process.Start(SmallGraph(), std::chrono::seconds(30),
                      [&](LayoutOutcome&& outcome) { delivered.push_back(outcome.request); });
        ASSERT_TRUE(guitest::WaitFor([&] { return process.GetHelperPid() != 0; }));
        first = process.GetHelperPid();
    }
    const std::uint64_t second = process.Start(SmallGraph(), std::chrono::seconds(30), [&](LayoutOutcome&& outcome) {
        EXPECT_EQ(outcome.status, LayoutOutcome::Status::Done);
        delivered.push_back(outcome.request);
    });
    EXPECT_FALSE(ProcessExists(first)) << "the older helper is gone as soon as the newer request starts";
    ASSERT_TRUE(guitest::WaitFor([&] { return !delivered.empty(); }));
    guitest::Flush();
    EXPECT_EQ(delivered, std::vector<std::uint64_t>{second}) << "only the newest request is answered";
}

TEST(GraphLayoutHelper, NoHelperOutlivesItsOwner)
{
    HelperFault fault("hang");
    int pid = 0;
    bool called = false;
    {
        LayoutProcess process;
        process.Start(SmallGraph(), std::chrono::seconds(30), [&](LayoutOutcome&&) { called = true; });
        ASSERT_TRUE(guitest::WaitFor([&] { return process.GetHelperPid() != 0; }));
        pid = process.GetHelperPid();
        EXPECT_TRUE(ProcessExists(pid));
    }
    EXPECT_FALSE(ProcessExists(pid));
    guitest::Flush();
    EXPECT_FALSE(called) << "a result for an owner that is gone is dropped";
}

TEST(GraphLayoutHelper, AGraphOnWhichTheLayoutLibraryAbortsLeavesTheProgramRunning)
{
    const std::string input = OrthoAbortGraph();
    ASSERT_FALSE(input.empty()) << "the fixture is built";
    const LayoutOutcome outcome = RunLayout(input, std::chrono::seconds(90));
    // Debian 12's library aborts on this graph; a library that lays it out
    // is fine too. Either way this process is still here to check.
    if (outcome.status != LayoutOutcome::Status::Done) {
        EXPECT_EQ(outcome.status, LayoutOutcome::Status::Crashed);
        EXPECT_EQ(outcome.code, SIGABRT);
    } else {
        EXPECT_EQ(outcome.layout.nodes.size(), 1024u);
    }
}

} // namespace

} // namespace graphlayout_test
