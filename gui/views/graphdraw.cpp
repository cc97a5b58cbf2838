/*
 * Lays out graphs in a separate helper process and draws the result on a scrollable canvas.
 * RequestWriter collects nodes and edges as lines of text, LayoutProcess feeds them to the helper
 * on a worker thread, and ParseLayout turns the reply into positions and routes. GraphView ties
 * this together: StartLayout sends a request, OnLayoutDone receives the outcome on the GUI thread,
 * and DrawLayout places it on the canvas. The last layout is kept, so a resize can draw it again
 * without the helper. CreateBar and CreateCanvas must run before the methods that use the controls
 * they make.
 */
#include "gui/views/graphdraw.h"

#include "engine/components.h"
#include "engine/core/analysis.h"
#include "gui/app/disasmapp.h"
#include "gui/app/mainframe.h"
#include "gui/app/previewpane.h"
#include "gui/markup/bmleditor.h"
#include "gui/markup/themelooks.h"
#include "gui/toolkit/choice.h"
#include "gui/toolkit/theme.h"
#include "gui/views/datapopupcall.h"
#include "gui/views/viewhost.h"

#include <wx/app.h>
#include <wx/confbase.h>
#include <wx/filedlg.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/stdpaths.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

// Handed to posix_spawn, so the helper inherits this process's environment.
extern char** environ;

namespace graph {

// --- request -----------------------------------------------------------------

void RequestWriter::Append(const std::string& word)
{
    m_text += ' ';
    // An empty word is written as a pair of quotes; writing nothing would shift the fields after
    // it.
    if (word.empty()) {
        m_text += "\"\"";
        return;
    }
    for (char c : word)
        m_text += (c == ' ' || c == '\t' || c == '\n' || c == '\r') ? '_' : c;
}

// Also ends the line, so it has to be the last step of a statement; with no attributes it adds
// just the newline.
void RequestWriter::AppendAttributes(const Attributes& attributes)
{
    for (const auto& [key, value] : attributes) {
        Append(key);
        Append(value);
    }
    m_text += '\n';
}

// A kind other than Graph and Node is written as an edge default.
RequestWriter& RequestWriter::Declare(Kind kind, const std::string& key, const std::string& defaultValue)
{
    m_text += kind == Graph ? "graph" : kind == Node ? "node" : "edge";
    Append(key);
    Append(defaultValue);
    m_text += '\n';
    return *this;
}

RequestWriter& RequestWriter::Subgraph(const std::string& name, const Attributes& attributes)
{
    m_text += "sub";
    Append(name);
    AppendAttributes(attributes);
    return *this;
}

RequestWriter& RequestWriter::AddNode(const std::string& name, const std::string& subgraph,
                                      const Attributes& attributes)
{
    m_text += "n";
    Append(name);
    // A dash holds the subgraph's place for a node that belongs to none, so that attributes still
    // start at the fourth field.
    Append(subgraph.empty() ? "-" : subgraph);
    AppendAttributes(attributes);
    ++m_nodes;
    return *this;
}

RequestWriter& RequestWriter::AddEdge(const std::string& tail, const std::string& head, const Attributes& attributes)
{
    m_text += "e";
    Append(tail);
    Append(head);
    AppendAttributes(attributes);
    return *this;
}

// Leaves the collected text unchanged, so it can be called again or followed by further additions.
// ParseLayout expects the same closing word in the reply.
std::string RequestWriter::Finish() const
{
    return m_text + "end\n";
}

// Lowercase hexadecimal without a prefix: 0x40A0 gives 40a0. DrawLayout finds widths and edges by
// this text, so requests must name their nodes with this function too. Sixteen digits and the
// terminator fit the buffer.
std::string NodeName(std::uint64_t address)
{
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(address));
    return text;
}

// Converts at 72 pixels to the inch, so 36 pixels become half an inch.
std::string Inches(int pixels)
{
    char text[48];
    std::snprintf(text, sizeof text, "%lf", pixels / 72.0);
    return text;
}

// --- parsing -----------------------------------------------------------------

namespace {

// Reads one line field by field from left to right. It holds a view into the caller's text, which
// must outlive it, and so must the words it hands out. A read that fails on a malformed number has
// still consumed the word.
class Fields
{
public:
    explicit Fields(std::string_view line) : m_line(line) {}
    // Runs of spaces count as one separator. At the end of the line it returns false and leaves
    // the output untouched.
    bool Word(std::string_view& out)
    {
        while (m_pos < m_line.size() && m_line[m_pos] == ' ')
            ++m_pos;
        if (m_pos >= m_line.size())
            return false;
        const std::size_t start = m_pos;
        while (m_pos < m_line.size() && m_line[m_pos] != ' ')
            ++m_pos;
        out = m_line.substr(start, m_pos - start);
        return true;
    }
    bool Number(double& out)
    {
        std::string_view word;
        if (!Word(word))
            return false;
        auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
        // The whole word must be a number: "12.5x" is refused because parsing stops before the x.
        // Infinities and NaN are refused as well, since coordinates are later cast to integers.
        return ec == std::errc() && end == word.data() + word.size() && std::isfinite(out);
    }
    bool Integer(int& out)
    {
        std::string_view word;
        if (!Word(word))
            return false;
        auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
        return ec == std::errc() && end == word.data() + word.size();
    }
    // Tests by reading a word, so a field that is still there is consumed; call it as the last
    // check of a line.
    bool AtEnd()
    {
        std::string_view rest;
        return !Word(rest);
    }

private:
    std::string_view m_line;
    std::size_t m_pos = 0;
};

} // namespace

// Reads the helper's reply line by line: "n" lines give node centres, "e" lines give edges, and
// "end" closes it. On failure the layout is emptied, so a caller never sees half a result, and the
// error names the line, counted from 1 with blank lines included.
bool ParseLayout(std::string_view text, Layout& layout, std::string& error)
{
    layout = Layout();
    std::size_t lineNumber = 0;
    auto fail = [&](const char* why) {
        error = std::string(why) + " (line " + std::to_string(lineNumber) + ")";
        layout = Layout();
        return false;
    };
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t eol = text.find('\n');
        // Each line, the last one too, must end with a newline; a reply cut off in the middle is
        // caught here.
        if (eol == std::string_view::npos)
            return fail("the output ends inside a line");
        Fields fields(text.substr(0, eol));
        text.remove_prefix(eol + 1);
        std::string_view verb;
        if (!fields.Word(verb))
            continue;
        // Reading stops here, and whatever follows the end line is not looked at.
        if (verb == "end")
            return fields.AtEnd() ? true : fail("text after the end");
        if (verb == "n") {
            std::string_view name;
            PointF centre;
            if (!fields.Word(name) || !fields.Number(centre.x) || !fields.Number(centre.y) || !fields.AtEnd())
                return fail("a node line is not a name and two numbers");
            // A name that comes twice keeps the later position.
            layout.nodes[std::string(name)] = centre;
        } else if (verb == "e") {
            std::string_view tail, head, style;
            int count = 0;
            // The count is limited before it sizes the point list, so a damaged reply cannot ask
            // for a huge allocation.
            if (!fields.Word(tail) || !fields.Word(head) || !fields.Word(style) || !fields.Integer(count) ||
                count < 0 || count > 100000)
                return fail("an edge line does not start with two names, a style and a count");
            LaidEdge edge;
            edge.tail = tail;
            edge.head = head;
            // A dash stands for no style, as it does for no subgraph in a request.
            edge.style = style == "-" ? std::string() : std::string(style);
            // A count of 0 means an edge without a route: no flags or tips follow, and the edge is
            // kept with routed unset. A count of 4 must be followed by two flags, four tip
            // coordinates and eight point coordinates.
            if (count > 0) {
                int s = 0, e = 0;
                if (!fields.Integer(s) || !fields.Integer(e) || !fields.Number(edge.startTip.x) ||
                    !fields.Number(edge.startTip.y) || !fields.Number(edge.endTip.x) || !fields.Number(edge.endTip.y))
                    return fail("an edge route has no arrow flags and tips");
                edge.routed = true;
                edge.startArrow = s != 0;
                edge.endArrow = e != 0;
                edge.points.resize(std::size_t(count));
                for (PointF& p : edge.points)
                    if (!fields.Number(p.x) || !fields.Number(p.y))
                        return fail("an edge route has fewer points than it says");
            }
            if (!fields.AtEnd())
                return fail("an edge line has more fields than it says");
            layout.edges.push_back(std::move(edge));
        } else {
            return fail("an unknown line");
        }
    }
    // Running out of lines before "end" means the reply is incomplete, even if each line so far
    // was well formed.
    return fail("the output has no end line");
}

// --- reading back --------------------------------------------------------------

Placement ComputePlacement(const Layout& layout, const std::unordered_map<std::string, int>& widths,
                           int clientWidth, int top, int side)
{
    long long extent = 0;
    for (const auto& [name, centre] : layout.nodes) {
        auto it = widths.find(name);
        // A node without a known width counts as a point at its centre.
        const int half = it == widths.end() ? 0 : it->second / 2;
        extent = std::max(extent, static_cast<long long>(centre.x + half));
    }
    for (const LaidEdge& edge : layout.edges)
        for (const PointF& p : edge.points)
            extent = std::max(extent, static_cast<long long>(p.x));
    Placement placement;
    placement.top = top;
    // The test also keeps the difference positive for the unsigned shift. A drawing that is too
    // wide keeps the initial offset and is reached by scrolling.
    if (extent + side < clientWidth)
        placement.xoffset = int(static_cast<unsigned long long>(clientWidth - extent - side) >> 1);
    return placement;
}

// Turns a centre into the top left corner. Halves are rounded down before the subtraction: a width
// of 61 at centre 100 with offset 270 gives x = 270 + 100 - 30 = 340.
wxPoint PlaceNode(const PointF& centre, int width, int height, const Placement& placement)
{
    const int x = static_cast<int>(placement.xoffset + centre.x - width / 2);
    const int y = static_cast<int>(placement.top + centre.y - height / 2);
    return wxPoint(x, y);
}

// Returns the route in canvas pixels, with the layout's points in reverse order. A start arrow
// puts its tip at the end of the list; otherwise the end tip comes first. An edge without a route
// or without arrows gives an empty list, which DrawLayout skips.
std::vector<wxPoint> EdgePoints(const LaidEdge& edge, const Placement& placement)
{
    std::vector<wxPoint> points;
    if (!edge.routed || (!edge.startArrow && !edge.endArrow))
        return points;
    auto shift = [&](const PointF& p) {
        return wxPoint(static_cast<int>(p.x + placement.xoffset), static_cast<int>(p.y + placement.top));
    };
    auto addControl = [&](const PointF& p) {
        const wxPoint q = shift(p);
        // Neighbouring points that fall on the same pixel are merged: x values 10.2 and 10.7 on
        // one row both become 10.
        if (points.empty() || points.back() != q)
            points.push_back(q);
    };
    if (edge.startArrow) {
        for (auto it = edge.points.rbegin(); it != edge.points.rend(); ++it)
            addControl(*it);
        points.push_back(shift(edge.startTip));
    } else {
        points.push_back(shift(edge.endTip));
        for (auto it = edge.points.rbegin(); it != edge.points.rend(); ++it)
            addControl(*it);
    }
    return points;
}

// --- the helper process --------------------------------------------------------

wxString DescribeFailure(const LayoutOutcome& outcome, std::chrono::milliseconds limit)
{
    using S = LayoutOutcome::Status;
    switch (outcome.status) {
    case S::Done:
        return wxString();
    case S::TimedOut:
        // The limit is rounded up to whole seconds, so 1500 ms is reported as 2 and a limit below
        // a second never reads as 0.
        return wxString::Format("The graph layout took longer than %lld seconds and was stopped. "
                                "Try another edge style or a smaller graph.",
                                static_cast<long long>((limit.count() + 999) / 1000));
    case S::Crashed:
        return wxString::Format("The graph layout failed: the layout process ended with signal %d (%s). "
                                "Try another edge style.",
                                outcome.code, strsignal(outcome.code));
    case S::Failed:
        return wxString::Format("The graph layout failed: the layout process exited with code %d.", outcome.code);
    case S::Unreadable:
        return "The graph layout failed: the layout process returned an unreadable result.";
    case S::NotStarted:
        return wxString::Format("The graph layout process could not be started: %s",
                                wxString::FromUTF8(outcome.errors));
    }
    return wxString();
}

namespace {

// Guards the path and arguments below. Start copies both before the worker begins, so a running
// layout is not affected by a later change.
std::mutex g_helperMutex;
wxString g_helperPath;
std::vector<std::string> g_helperArguments;

// 256 MiB of output; a helper that writes more is killed.
constexpr std::size_t kMaxOutput = std::size_t(256) << 20;
// Bytes of error text that are kept. The rest is still read and thrown away, because a full pipe
// would block the helper.
constexpr std::size_t kMaxErrors = 4096;

} // namespace

// State shared by the GUI thread and the worker, both of which hold a shared pointer to it. The
// pid is nonzero only from the spawn until just before the process is reaped, so a nonzero pid can
// be signalled while the mutex is held.
struct LayoutProcess::Job
{
    std::mutex mutex;
    pid_t pid = 0;
    bool cancelled = false;

    void Kill()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set even when there is no pid yet: RunHelper checks it once the process exists, so a
        // cancel that comes before the spawn is not lost.
        cancelled = true;
        if (pid > 0)
            ::kill(pid, SIGKILL);
    }
};

namespace {

void SetNonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Runs the helper on `input` and returns what became of it. Runs on the
// worker thread.
LayoutOutcome RunHelper(const std::string& input, std::chrono::milliseconds limit, LayoutProcess::Job& job,
                        const std::string& path, const std::vector<std::string>& arguments)
{
    using Clock = std::chrono::steady_clock;
    LayoutOutcome outcome;
    const auto started = Clock::now();
    const auto deadline = started + limit;

    // One socket pair serves as the helper's standard input and output, and a pipe takes its
    // errors. The close-on-exec flags keep the original descriptors out of the helper; the copies
    // made by dup2 below do not carry the flag.
    int io[2] = {-1, -1}, err[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, io) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        // The error text is taken before the close calls, which could change errno. Descriptors
        // still at -1 were never opened.
        outcome.errors = std::strerror(errno);
        for (int fd : {io[0], io[1], err[0], err[1]})
            if (fd >= 0)
                close(fd);
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, io[1], 0);
    posix_spawn_file_actions_adddup2(&actions, io[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The helper starts with no signal blocked and default handling for all of them, whatever this
    // thread or the application has set.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The pointers refer to the strings of path and arguments, which stay alive during the spawn.
    // The list must end with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must drop its copies of the helper's ends, or the reads below would never see the
    // end of the streams.
    close(io[1]);
    close(err[1]);
    if (spawned != 0) {
        outcome.errors = path + ": " + std::strerror(spawned);
        close(io[0]);
        close(err[0]);
        return outcome;
    }
    {
        // Publishes the pid and checks for an earlier cancel under one lock. A Kill before this
        // point found pid 0 and could not send a signal, so it is sent here.
        std::lock_guard<std::mutex> lock(job.mutex);
        job.pid = pid;
        if (job.cancelled)
            ::kill(pid, SIGKILL);
    }
    // A blocking send or read could hold the thread past the deadline.
    SetNonBlocking(io[0]);
    SetNonBlocking(err[0]);

    std::string output;
    std::size_t written = 0;
    bool outputOpen = true, errorsOpen = true, writing = true, timedOut = false;
    // With nothing to send, the input is closed at once so that the helper sees its end.
    if (input.empty()) {
        shutdown(io[0], SHUT_WR);
        writing = false;
    }
    char buffer[65536];
    // Sends input and reads both streams in the same loop. Writing everything first could
    // deadlock: the helper would block on its full output while this side blocks on its full
    // input. The loop normally ends when both streams are closed.
    while (outputOpen || errorsOpen) {
        const auto now = Clock::now();
        if (now >= deadline) {
            timedOut = true;
            break;
        }
        pollfd fds[2];
        // poll ignores an entry whose descriptor is -1, so a finished stream no longer wakes the
        // loop.
        fds[0] = {outputOpen || writing ? io[0] : -1, short((outputOpen ? POLLIN : 0) | (writing ? POLLOUT : 0)), 0};
        fds[1] = {errorsOpen ? err[0] : -1, POLLIN, 0};
        // The cast drops fractions, so 0.4 ms left would become 0 and make the loop spin; the
        // added 1 makes it wait 1 ms. A single wait is capped at one second.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        const int ready = poll(fds, 2, int(std::min<long long>(wait, 1000)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        if (writing && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // If the helper has closed its end, MSG_NOSIGNAL makes this return an error where a
            // SIGPIPE would otherwise end the application.
            const ssize_t n = send(io[0], input.data() + written, input.size() - written, MSG_NOSIGNAL);
            if (n > 0)
                written += std::size_t(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                written = input.size(); // the helper is gone; its exit says why
            if (written >= input.size()) {
                // Closes only the sending direction: the helper sees the end of its input while
                // its output can still be read.
                shutdown(io[0], SHUT_WR);
                writing = false;
            }
        }
        if (outputOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = read(io[0], buffer, sizeof buffer);
            if (n > 0) {
                output.append(buffer, std::size_t(n));
                // Leaves outputOpen set, which makes the wait below kill the helper.
                if (output.size() > kMaxOutput)
                    break;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                outputOpen = false;
                // A helper that has closed its output takes no more input either; both use the
                // same socket.
                writing = false;
            }
        }
        if (errorsOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = read(err[0], buffer, sizeof buffer);
            if (n > 0) {
                if (outcome.errors.size() < kMaxErrors)
                    outcome.errors.append(buffer, std::min(std::size_t(n), kMaxErrors - outcome.errors.size()));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                errorsOpen = false;
            }
        }
    }
    close(io[0]);
    close(err[0]);

    // The helper has closed its output; wait for its end, within the limit.
    // The process is reaped only after its id is cleared under the lock, so
    // a kill from another thread never reaches a reused id.
    siginfo_t info{};
    for (;;) {
        // With WNOHANG, waitid also returns 0 when the process has not ended, so a cleared si_pid
        // is what tells the two cases apart.
        info.si_pid = 0;
        // WNOWAIT leaves the ended process unreaped, which keeps its id from being reused until
        // waitpid below.
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            break;
        // Leaving the loop with a stream still open means a timeout, a poll error or too much
        // output. In those cases, and when the deadline passes during this wait, the helper is
        // killed and its end awaited.
        if (timedOut || outputOpen || errorsOpen || Clock::now() >= deadline) {
            timedOut = timedOut || Clock::now() >= deadline;
            ::kill(pid, SIGKILL);
            waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT);
            break;
        }
        usleep(2000);
    }
    bool cancelled;
    {
        std::lock_guard<std::mutex> lock(job.mutex);
        job.pid = 0;
        cancelled = job.cancelled;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();

    using S = LayoutOutcome::Status;
    // The order matters: a timeout and a cancel both end the helper with SIGKILL, so they are
    // tested before the exit status, which would report them as a plain crash.
    if (timedOut) {
        outcome.status = S::TimedOut;
    } else if (cancelled) {
        outcome.status = S::Crashed;
        outcome.code = SIGKILL;
    } else if (WIFSIGNALED(status)) {
        outcome.status = S::Crashed;
        outcome.code = WTERMSIG(status);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        outcome.status = S::Failed;
        outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
        // An exit code of 0 is not enough: the reply must also parse. If it does not, the parser's
        // message is added after the helper's own error text.
        std::string error;
        if (ParseLayout(output, outcome.layout, error)) {
            outcome.status = S::Done;
        } else {
            outcome.status = S::Unreadable;
            outcome.errors += error;
        }
    }
    return outcome;
}

} // namespace

LayoutProcess::LayoutProcess() : m_replies(wxTheApp) {}

// The worker uses this object, and destroying a joinable std::thread would terminate the program.
LayoutProcess::~LayoutProcess()
{
    Stop();
}

// A path set by SetHelperPath wins; otherwise the helper is expected in the folder of the running
// executable.
wxString LayoutProcess::GetHelperPath()
{
    {
        std::lock_guard<std::mutex> lock(g_helperMutex);
        if (!g_helperPath.empty())
            return g_helperPath;
    }
    wxFileName exe(wxStandardPaths::Get().GetExecutablePath());
    return wxFileName(exe.GetPath(), "quorix-graph-layout").GetFullPath();
}

void LayoutProcess::SetHelperPath(const wxString& path)
{
    std::lock_guard<std::mutex> lock(g_helperMutex);
    g_helperPath = path;
}

void LayoutProcess::SetHelperArguments(std::vector<std::string> arguments)
{
    std::lock_guard<std::mutex> lock(g_helperMutex);
    g_helperArguments = std::move(arguments);
}

// Kills the helper, waits for the worker and discards its result. The kill comes first because the
// join would otherwise last as long as the layout. Replies are dropped after the join, when the
// worker can no longer queue another. Without a job or worker it does little, so it can be called
// repeatedly.
void LayoutProcess::Stop()
{
    if (m_job)
        m_job->Kill();
    if (m_worker.joinable())
        m_worker.join();
    m_job.reset();
    m_replies.DropAll(); // a result already queued is dropped
}

// Reports on the process, not the request: it is still false just after Start, until the worker
// has spawned the helper, and false again while the reply is parsed.
bool LayoutProcess::IsRunning() const
{
    return GetHelperPid() != 0;
}

int LayoutProcess::GetHelperPid() const
{
    if (!m_job)
        return 0;
    std::lock_guard<std::mutex> lock(m_job->mutex);
    return m_job->pid;
}

// Cancels the layout in progress, if there is one, and starts a new one, so at most one helper
// runs per object. Returns the request number, which also comes back in the outcome given to done.
std::uint64_t LayoutProcess::Start(std::string input, std::chrono::milliseconds limit, Done done)
{
    Stop();
    const LatestReplies::Ticket ticket = m_replies.Next();
    const std::uint64_t request = ticket.GetNumber();
    m_job = std::make_shared<Job>();
    std::vector<std::string> arguments;
    {
        // The lock is released before GetHelperPath is called, which takes the same mutex; holding
        // it there would deadlock.
        std::lock_guard<std::mutex> lock(g_helperMutex);
        arguments = g_helperArguments;
    }
    const std::string path = GetHelperPath().utf8_string();
    std::shared_ptr<Job> job = m_job;
    // The worker gets its own copies of all it needs, including a share in the job, and reads no
    // members while the helper runs.
    m_worker = std::thread([this, ticket, job, request, limit, path, arguments, input = std::move(input),
                            done = std::move(done)]() mutable {
        LayoutOutcome outcome = RunHelper(input, limit, *job, path, arguments);
        outcome.request = request;
        // Handed over once, on the GUI thread; dropped when the owner is gone
        // or a newer request was made meanwhile.
        ticket.Deliver([this, outcome = std::move(outcome), done = std::move(done)]() mutable {
            // By now the worker has handed over its result and is about to end, so the join is
            // short. It leaves m_worker free before done runs, which may start another layout.
            if (m_worker.joinable())
                m_worker.join();
            done(std::move(outcome));
        });
    });
    return request;
}

} // namespace graph

// --- the graph views' base ---------------------------------------------------------

namespace {
// Marks "no address" with all bits set, because 0 can be a real address.
constexpr std::uint64_t kNone = ~std::uint64_t{0};
// Milliseconds of quiet before a rebuild, so a series of size changes causes one layout.
constexpr int kRebuildDelayMs = 120;
} // namespace

GraphView::GraphView(ViewHost* workspace, wxWindow* parent, int viewId)
    : FileView(workspace, parent, viewId), m_rebuildTimer(this)
{
    m_sizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(m_sizer);
    SetFont(m_hub->GetInterfaceFont());
    Bind(wxEVT_TIMER, &GraphView::OnRebuildTimer, this, m_rebuildTimer.GetId());
    Bind(wxEVT_SIZE, &GraphView::OnViewSize, this);
}

// Both the timer and the layout callback refer to this view, so they are stopped before its
// members go.
GraphView::~GraphView()
{
    m_rebuildTimer.Stop();
    m_process.Stop();
}

void GraphView::SetFocus()
{
    if (m_editor)
        m_editor->SetFocus();
    else
        FileView::SetFocus();
}

// Comes before AddStyleControls, which adds to this panel and sizer, and before CreateCanvas if
// the bar is to sit above the canvas.
void GraphView::CreateBar()
{
    m_bar = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
    m_barSizer = new wxBoxSizer(wxHORIZONTAL);
    m_bar->SetSizer(m_barSizer);
    m_title = new wxStaticText(m_bar, wxID_ANY, wxString());
    m_barSizer->Add(m_title, 0, wxALL | wxEXPAND, FromDIP(5));
    m_barSizer->AddStretchSpacer();
    m_sizer->Add(m_bar, 0, wxEXPAND);
}

// The size is brought into the control's range, so 0 becomes 1 and 99 becomes 30. No edge style is
// selected here; until one is, GetEdgeStyle returns its fallback.
void GraphView::AddStyleControls(const wxArrayString& styles, int styleId, int sizeId, int size)
{
    m_barSizer->Add(new wxStaticText(m_bar, wxID_ANY, "Edges:"), 0, wxALL | wxALIGN_CENTER_VERTICAL, FromDIP(5));
    m_edges = new MyChoice(m_bar, styleId, wxDefaultPosition, wxDefaultSize, styles);
    m_barSizer->Add(m_edges, 0, wxRIGHT | wxEXPAND, FromDIP(5));
    m_barSizer->Add(new wxStaticText(m_bar, wxID_ANY, "Size:"), 0, wxALL | wxALIGN_CENTER_VERTICAL, FromDIP(5));
    m_size = new wxSpinCtrl(m_bar, sizeId, wxString(), wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, 1, 30,
                            std::clamp(size, 1, 30));
    m_barSizer->Add(m_size, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, FromDIP(5));
}

// The mouse handlers are bound to the canvas itself, since mouse events do not travel up to the
// parent window. The stretch factor of 1 gives it the space the bar leaves.
void GraphView::CreateCanvas(const wxFont& font, const wxFont& bold, int trailing)
{
    const MarkupStyle none;
    m_editor = new BinaryMarkupEditor(this, bml::HScroll | bml::VScroll | bml::ForwardKeys, none, none, none, none,
                                      font, bold, 0, trailing != 0);
    m_editor->Bind(wxEVT_MOUSEWHEEL, &GraphView::OnCanvasWheel, this);
    m_editor->Bind(wxEVT_LEFT_DOWN, &GraphView::OnCanvasLeftDown, this);
    m_editor->Bind(wxEVT_MOTION, &GraphView::OnCanvasMotion, this);
    m_editor->Bind(wxEVT_LEFT_UP, &GraphView::OnCanvasLeftUp, this);
    m_sizer->Add(m_editor, 1, wxEXPAND);
}

// Needs the canvas to exist. Call it again when the theme changes.
void GraphView::ApplyCanvasTheme()
{
    const Theme& theme = m_hub->GetTheme();
    ApplyGuiColours(m_bar, theme);
    m_editor->SetBackgroundColour(theme.GetNormalBackground());
    m_editor->SetForegroundColour(theme.GetNormalForeground());
    const ThemeLooks looks = MakeThemeLooks(theme);
    m_editor->SetDefaultStyle(looks.normal);
    m_editor->SetCursorStyle(MarkupStyle(theme.GetGroupLabelForeground(), theme.GetGroupLabelBackground(),
                                         theme.GetGroupLabelShadow()));
    m_editor->SetSelectionStyles(looks.selection, looks.excluded);
    UseThemeTextColour(*m_editor, theme);
}

// Replaces whatever is on the canvas, a drawing included.
void GraphView::ShowMessage(const wxString& text)
{
    m_editor->Clear();
    m_editor->AppendText(text, 0);
    m_editor->Commit(true);
}

wxString GraphView::GetEdgeStyle(const wxString& fallback) const
{
    if (!m_edges)
        return fallback;
    const int index = m_edges->GetSelection();
    return index < 0 ? fallback : m_edges->GetString(index);
}

int GraphView::ClampStyle(long index, int count)
{
    // cache.ini is the user's to edit: an index outside the list selects the
    // first style.
    return index >= 0 && index < count ? int(index) : 0;
}

// A stopped layout makes no callback, so OnLayoutDone will not clear the running flag; it is
// cleared here.
void GraphView::StopLayout()
{
    m_process.Stop();
    m_layoutRunning = false;
}

// Drops the old result first, so Redraw does nothing until the new one arrives. The caller sets
// m_measureStarted before it measures the nodes, as the time up to here is recorded from it.
void GraphView::StartLayout(const graph::RequestWriter& request, const wxString& busyText)
{
    m_hasLayout = false;
    m_layout = graph::Layout();
    m_lastRequest = request.Finish();
    m_layoutRunning = true;
    ++m_started;
    m_measureMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_measureStarted).count();
    m_layoutStarted = std::chrono::steady_clock::now();
    // A new layout of the same drawing (another edge style, an option)
    // keeps the old drawing on screen until the new one is ready.
    if (!m_quietRelayout || m_editor->GetGroups().empty())
        ShowMessage(busyText);
    // The flag holds for one request; Rebuild sets it again when it needs it.
    m_quietRelayout = false;
    m_process.Start(m_lastRequest, m_limit, [this](graph::LayoutOutcome&& outcome) { OnLayoutDone(std::move(outcome)); });
}

// Runs on the GUI thread. After a failure m_hasLayout stays false, so a resize does not replace
// the message with an old drawing.
void GraphView::OnLayoutDone(graph::LayoutOutcome&& outcome)
{
    m_layoutRunning = false;
    m_helperMs = outcome.seconds * 1000;
    if (outcome.status != graph::LayoutOutcome::Status::Done) {
        ++m_failures;
        ShowMessage(graph::DescribeFailure(outcome, m_limit));
        return;
    }
    m_layout = std::move(outcome.layout);
    m_hasLayout = true;
    DrawLayout();
    ++m_drawn;
}

// Draws the kept layout from scratch without changing it, so it can run again for another width.
// Nodes go in before edges, and the scroll position is set last, once the new content is
// committed.
void GraphView::DrawLayout()
{
    if (!m_hasLayout)
        return;
    const auto started = std::chrono::steady_clock::now();
    std::unordered_map<std::string, int> widths;
    for (const auto& [start, node] : m_nodes)
        widths[graph::NodeName(start)] = node.width;
    const int width = m_editor->GetClientSize().x;
    const graph::Placement placement = graph::ComputePlacement(m_layout, widths, width, FromDIP(10), FromDIP(10));
    // Remembered so that OnViewSize can tell whether the centring is out of date.
    m_drawnWidth = width;
    m_editor->Clear();
    DrawNodes(placement);
    // Edges in the order of the node map, each node's out-edges in the
    // layout's order.
    std::unordered_map<std::string, std::vector<const graph::LaidEdge*>> byTail;
    // The pointers lead into m_layout.edges, which must not change until the drawing is done.
    // Edges whose tail is not in m_nodes are not drawn.
    for (const graph::LaidEdge& edge : m_layout.edges)
        byTail[edge.tail].push_back(&edge);
    for (const auto& [start, node] : m_nodes) {
        auto it = byTail.find(graph::NodeName(start));
        if (it == byTail.end())
            continue;
        for (const graph::LaidEdge* edge : it->second) {
            const std::vector<wxPoint> points = graph::EdgePoints(*edge, placement);
            if (points.size() >= 2)
                m_editor->AddPolyline(points, 1, EdgeMarkup(edge->style));
        }
    }
    m_editor->Commit(true);
    // A saved position wins over a requested node. Both requests are used up by this drawing.
    if (m_restoreScroll.x >= 0) {
        m_editor->Scroll(m_restoreScroll);
        m_restoreScroll = wxPoint(-1, -1);
    } else if (m_scrollTo != kNone) {
        ScrollToNode(m_scrollTo);
    }
    m_scrollTo = kNone;
    m_drawMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

// Goes to the node with the highest start not above the address. With nodes at 0x1000 and 0x1010,
// address 0x1014 leads to 0x1010; 0xff0 lies before the first node and leads to the top left
// corner, as does an empty map.
void GraphView::ScrollToNode(std::uint64_t address)
{
    auto it = m_nodes.upper_bound(address);
    if (it == m_nodes.begin()) {
        m_editor->Scroll(0, 0);
        return;
    }
    --it;
    int ppuX = 1, ppuY = 1;
    m_editor->GetScrollPixelsPerUnit(&ppuX, &ppuY);
    // Node positions are in pixels and Scroll takes scroll units: y = 400 with 10 pixels per unit
    // scrolls to 40. The max avoids a division by zero on an axis that does not scroll.
    m_editor->Scroll(it->second.x / std::max(ppuX, 1), it->second.y / std::max(ppuY, 1));
}

// While a layout runs the node positions are not final, so the address is kept for DrawLayout; a
// later call replaces it.
void GraphView::ScrollToNodeWhenDrawn(std::uint64_t address)
{
    if (m_layoutRunning)
        m_scrollTo = address;
    else
        ScrollToNode(address);
}

// Does nothing while a layout runs, because its result will be drawn at the current width anyway.
void GraphView::Redraw()
{
    if (!m_hasLayout || m_layoutRunning)
        return;
    m_restoreScroll = m_editor->GetViewStart();
    DrawLayout();
}

// Starting a running one-shot timer restarts it, so the delay counts from the last change.
void GraphView::ScheduleRebuild()
{
    m_rebuildTimer.StartOnce(kRebuildDelayMs);
}

void GraphView::OnRebuildTimer(wxTimerEvent&)
{
    Rebuild();
}

// Applies the chosen font size and shows the current function again at the same scroll position.
// The new layout is needed because the size of the text changes the size of the boxes.
void GraphView::Rebuild()
{
    m_rebuildTimer.Stop();
    Freeze();
    m_restoreScroll = m_editor->GetViewStart();
    if (m_size) {
        wxFont font = m_hub->GetFont(false);
        font.SetPointSize(m_size->GetValue());
        m_editor->SetFonts(font, font, false);
    }
    // A start that was never set is treated like no function at all.
    const std::uint64_t start = m_keptStart == kUnset ? kNone : m_keptStart;
    m_quietRelayout = true;
    if (start != kNone) {
        m_keptStart = kNone;
        ShowFunction(start, false);
    } else {
        // With no function to show, the saved position is dropped, or the next unrelated drawing
        // would jump to it.
        m_restoreScroll = wxPoint(-1, -1);
    }
    // Cleared here too, in case ShowFunction returned without starting a layout.
    m_quietRelayout = false;
    Thaw();
    m_editor->SetFocus();
    SaveOptions();
}

void GraphView::OnViewSize(wxSizeEvent& event)
{
    event.Skip();
    // Only the horizontal centring depends on the width: the last result is
    // drawn again, not laid out again.
    CallAfter([this]() {
        if (m_editor->GetClientSize().x != m_drawnWidth)
            Redraw();
    });
}

// Ctrl and the wheel change the font size; other wheel events go on to normal scrolling. The spin
// control keeps its range, so at 30 a step up changes nothing and no rebuild is scheduled.
void GraphView::OnCanvasWheel(wxMouseEvent& event)
{
    if (!event.ControlDown() || !m_size) {
        event.Skip();
        return;
    }
    const int s = m_size->GetValue();
    m_size->SetValue(event.GetWheelRotation() < 0 ? s - 1 : s + 1);
    if (m_size->GetValue() != s)
        ScheduleRebuild();
}

// Records the pointer in screen coordinates and the scroll position, the two fixed points DragTo
// measures from. The event is passed on, so a click still reaches the canvas.
void GraphView::OnCanvasLeftDown(wxMouseEvent& event)
{
    m_dragPointer = m_editor->ClientToScreen(event.GetPosition());
    m_dragStart = m_editor->GetViewStart();
    m_dragging = true;
    event.Skip();
}

void GraphView::OnCanvasMotion(wxMouseEvent& event)
{
    if (m_dragging && event.LeftIsDown() && event.Dragging())
        DragTo(event.GetPosition());
    event.Skip();
}

void GraphView::OnCanvasLeftUp(wxMouseEvent& event)
{
    // The release ends the drag where the pointer is: a busy display may
    // deliver the release without the motion that led there.
    if (m_dragging)
        DragTo(event.GetPosition());
    m_dragging = false;
    event.Skip();
}

// Measures from where the drag began, not from the last motion, so rounding does not add up. At 10
// pixels per unit, a pointer 45 pixels to the right of its start moves the view 4 units to the
// left, from 20 to 16.
void GraphView::DragTo(const wxPoint& client)
{
    const wxPoint pointer = m_editor->ClientToScreen(client);
    int ppuX = 1, ppuY = 1;
    m_editor->GetScrollPixelsPerUnit(&ppuX, &ppuY);
    m_editor->Scroll(m_dragStart.x - (pointer.x - m_dragPointer.x) / std::max(ppuX, 1),
                     m_dragStart.y - (pointer.y - m_dragPointer.y) / std::max(ppuY, 1));
}

int GraphView::BoxMargin() const
{
    return FromDIP(3);
}

// Closes a node's group after writing a blank whose right and bottom edges meet those of the box,
// so the content reaches the full width and height even when the text is shorter.
void GraphView::EndBox(const wxPoint& corner, int width, int height)
{
    m_editor->Goto(corner.x + width - m_editor->GetCellWidth(), corner.y + height - m_editor->GetLineHeight());
    m_editor->AppendText(L" ", 1, 1, 0);
    m_editor->EndGroup();
}

void GraphView::ShowDataPopup(const BmlEvent& event, std::uint64_t address)
{
    OpenDataPopup(*this, this, *m_editor, event.GetRect(), address, ChooseDataPopupView(*m_analysis, address, false));
}

void GraphView::OnExportButton(wxCommandEvent&)
{
    if (!Export())
        wxMessageBox("There is no graph to export.", "Export graph", wxOK | wxICON_INFORMATION, this);
}

bool GraphView::Export()
{
    // An empty name means there is no graph to save.
    const wxString name = GetExportName();
    if (name.empty())
        return false;
    wxConfigBase* cache = m_hub->GetCacheStore();
    const wxString folder = cache ? cache->Read("LastCwd", m_panel->GetDefaultDirectory())
                                  : m_panel->GetDefaultDirectory();
    wxFileDialog dialog(this, "Save graph as", folder, wxString::Format(GetExportPattern(), name),
                        "Vector image (*.svg)|*.svg|Pixel image (*.png;*.bmp;*.jpg)|*.png;*.bmp;*.jpg",
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK)
        return true;
    return ExportTo(dialog.GetPath());
}

// Can be called without the dialog, so it checks for a graph itself. Failures are reported here in
// a message box.
bool GraphView::ExportTo(const wxString& path)
{
    if (GetExportName().empty())
        return false;
    // The format follows the extension, whatever its case; a name whose
    // extension names no format gets a PNG image, written under a temporary
    // name that does and then moved.
    const wxString extension = wxFileName(path).GetExt().Lower();
    if (extension == "svg") {
        if (m_editor->ExportSvg(path))
            return true;
        wxMessageBox(wxString::Format("Cannot write %s.", path), "Export graph", wxOK | wxICON_ERROR, this);
        return false;
    }
    const bool known = extension == "png" || extension == "bmp" || extension == "jpg" || extension == "jpeg";
    // For "graph.gif" the image is written to "graph.gif.export.png" in the same folder and then
    // renamed to "graph.gif".
    const wxString target = known ? path : path + ".export.png";
    if (m_editor->ExportBitmap(target) && (known || wxRenameFile(target, path, true)))
        return true;
    // Removes the temporary file when writing or renaming failed; a file under the user's own name
    // is not deleted.
    if (!known && wxFileExists(target))
        wxRemoveFile(target);
    wxMessageBox(wxString::Format("The graph cannot be exported as an image: %s. Export it as SVG instead.",
                                  m_editor->GetExportError()),
                 "Export graph", wxOK | wxICON_ERROR, this);
    return false;
}
