// The MCP server script (data/scripts/mcp.py) run as the script editor runs
// it: the engine runs the file on a thread of its own holding the
// interpreter lock, with the globals `analysis` (a real analysis of a
// compiled program whose virtual addresses start at 0x400000 while its
// analysis addresses start at 0) and `gui` (a stand-in that records what the
// script asks of the window). The test speaks the protocol over HTTP as a
// client would and checks the answers against the engine's own.
#include "engine/code/assembly.h"
#include "engine/code/cfg.h"
#include "engine/code/components.h"
#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/text.h"
#include "engine/data/components.h"
#include "tests/support/buildpaths.h"
#include "tests/support/loopbackhttp.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mcpserver_test {

namespace py = pybind11;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Gives the engine's Python classes a module name that the embedded interpreter can import. The
// body runs on the first import; Python keeps the loaded module afterwards, so the import in each
// later SetUp finds it there and registers nothing twice.
PYBIND11_EMBEDDED_MODULE(zefra_mcp_test, m)
{
    zefra::AnalysisEnvironment::MakePythonBindings(m);
}

namespace {

// The process id in the name keeps test processes running side by side out of each other's
// directories, while each call in one process gives the same path, so what set-up creates is what
// tear-down removes.
fs::path TestRoot()
{
    return fs::temp_directory_path() / ("quorix-mcpserver-" + std::to_string(getpid()));
}

using testsupport::HttpReply;

// A result below zero means no connection; the tests check for it before use and close the
// descriptor themselves.
int Connect(int port)
{
    return testsupport::ConnectLoopback(port);
}

HttpReply Receive(int s)
{
    return testsupport::ReceiveReply(s);
}

// Sends one request on a connection of its own and returns the reply. A status of 0 stands for no
// reply, which is what the stop test looks for once the port is closed.
HttpReply Exchange(int port, const std::string& request)
{
    return testsupport::ExchangeLoopback(port, request);
}

// `headers` is pasted in as it stands, so it must be empty or consist of whole lines that each end
// in \r\n, as Bearer() builds them.
std::string PostRequest(const std::string& body, const std::string& headers)
{
    return testsupport::JsonPost("/mcp", body, headers);
}

// Lower case and without padding, since the results are compared as text with the server's
// answers: 4198464 gives "0x401040" and 0 gives "0x0". The longest result, "0x" with 16 digits and
// the final NUL, takes 19 of the 24 characters.
std::string Hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Two digits for each byte with nothing between them, so the bytes 0x0f and 0xa0 give "0fa0"; no
// bytes give an empty text.
std::string HexBytes(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    for (std::uint8_t b : bytes) {
        // Room for the two digits and the NUL that snprintf adds.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

// The window as the script sees it: what it prints and the places it shows
// and selects are kept; idle and wait raise the stop once the test asks for
// it. Its wait keeps the interpreter lock: nothing else here needs it.
constexpr const char* kStandInGui = R"(
import select

class StandInGui:
    def __init__(self):
        self.lines = []
        self.calls = []
        self.stopping = False
    def print(self, *args, **kwargs):
        self.lines.append(' '.join(str(a) for a in args))
    def write(self, text):
        self.lines.append(text)
    def idle(self):
        if self.stopping:
            raise RuntimeError('Script stopped by user')
    def wait(self, timeout, read=(), write=()):
        self.idle()
        readable, writable, _ = select.select(list(read), list(write), [], timeout)
        self.idle()
        return readable, writable
    def goto(self, ea, view=22):
        self.calls.append(('goto', ea))
    def select(self, start, size):
        self.calls.append(('select', start, size))
gui = StandInGui()
)";

class McpServerTest : public testing::Test {
protected:
    // Runs once before the first test. Python is started here because SetUp already needs an
    // interpreter, and the program is analysed once for the suite since the tests read its
    // functions, strings and mapping without changing them.
    static void SetUpTestSuite()
    {
        fs::create_directories(TestRoot() / "bindings");
        fs::create_directories(TestRoot() / "data");
        s_env = std::make_shared<zefra::AnalysisEnvironment>(TestRoot() / "bindings", TestRoot() / "data", "", "", "",
                                                             "");
        s_env->GetPython()->Start({});
        s_analysis =
            s_env->NewAnalysis(std::make_shared<zefra::CFile>(fs::path(buildpaths::FixtureDir()) / "sample-nopie.elf"));
        s_analysis->Run();
    }

    static void TearDownTestSuite()
    {
        s_analysis.reset();
        // The overload with an error code does not throw, so a directory that cannot be removed
        // does not turn a finished suite into a failed one.
        std::error_code ignored;
        fs::remove_all(TestRoot(), ignored);
    }

    void SetUp() override
    {
        {
            // The engine's own lock comes first and the interpreter lock second, the same order as
            // in RunServer; taking them the other way round here could leave two threads waiting
            // for each other. The block ends before the server thread starts, because that thread
            // needs both.
            std::lock_guard<std::recursive_mutex> lock(s_env->GetPython()->GetPybindLock());
            py::gil_scoped_acquire gil;
            py::module_::import("zefra_mcp_test"); // the engine's classes, as the application registers them
            py::dict globals;
            py::exec(kStandInGui, globals);
            m_gui = new py::object(globals["gui"]);
        }
        // Carries RunServer's result to the test thread. The future is taken before the promise
        // moves into the thread's function, and it becomes ready when the script has ended and the
        // streams are restored.
        std::promise<std::string> ended;
        m_ended = ended.get_future();
        // The lambda is mutable because set_value changes the promise it has captured by move.
        m_server = std::thread([this, ended = std::move(ended)]() mutable { ended.set_value(RunServer()); });
        // A fatal failure in here makes googletest skip the test's body but still call TearDown,
        // so the thread is stopped and joined in that case too.
        ReadAddressAndToken();
    }

    void TearDown() override
    {
        // Not joinable when the test has stopped and joined the server itself. That test has also
        // used up m_ended, so StopServer must not wait on it again.
        if (m_server.joinable()) {
            StopServer();
            m_server.join();
        }
        // Taken after the join, because the server thread needs this lock to finish. The object is
        // deleted last, as the script and the redirected streams use it until then.
        py::gil_scoped_acquire gil;
        delete m_gui;
    }

    // The script's run on its own thread, its streams written to `gui` as
    // the script view has them; answers how it ended.
    std::string RunServer()
    {
        auto python = s_env->GetPython();
        // Both locks are held for the whole run. Python hands the interpreter lock to other
        // threads while it blocks or switches threads, but the engine's mutex stays taken until
        // the script ends, so a test that asked for it while the server runs would wait until
        // then.
        std::lock_guard<std::recursive_mutex> lock(python->GetPybindLock());
        py::gil_scoped_acquire gil;
        py::module_ sys = py::module_::import("sys");
        // The streams belong to the whole interpreter, not to this run, so the old ones are kept
        // here and put back below however the script ends.
        const py::object out = sys.attr("stdout"), err = sys.attr("stderr");
        sys.attr("stdout") = *m_gui;
        sys.attr("stderr") = *m_gui;
        // Stays "ended" if the script returns by itself. If it raises, the exception's message
        // takes its place, and that is where the stop test finds "Script stopped by user".
        std::string ending = "ended";
        try {
            py::dict globals;
            // Passing the analysis to Python works only once its class is registered, which
            // SetUp's import of zefra_mcp_test has seen to.
            globals["analysis"] = s_analysis;
            globals["gui"] = *m_gui;
            python->RunScript(fs::path(buildpaths::SourceDir()) / "data" / "scripts" / "mcp.py", {}, globals, false);
        } catch (const std::exception& e) {
            ending = e.what();
        }
        sys.attr("stdout") = out;
        sys.attr("stderr") = err;
        return ending;
    }

    // Waits for the two lines the server prints when it listens.
    void ReadAddressAndToken()
    {
        // Group 1 is the port and group 2 the token. Printed() joins the entries with a newline
        // and an entry may bring its own, hence one or more newlines between the two lines.
        const std::regex pattern(R"(listening on http://127\.0\.0\.1:(\d+)/mcp\n+Bearer token: ([A-Za-z0-9_-]+))");
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            std::smatch match;
            // Printed() takes the interpreter lock for the length of the call and gives it back,
            // so the server can get on between two looks.
            const std::string printed = Printed();
            if (std::regex_search(printed, match, pattern)) {
                m_port = std::stoi(match[1]);
                m_token = match[2];
                return;
            }
            // Serves as the pause of 20 ms between two looks and as the way out when the script
            // has ended early, for then the lines will not come and the rest of the 20 seconds
            // would be wasted.
            if (m_ended.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready)
                break;
        }
        // The output goes into the message because a script that failed to start leaves its reason
        // there.
        FAIL() << "the server printed no address and token:\n" << Printed();
    }

    std::string Printed()
    {
        py::gil_scoped_acquire gil;
        return py::str("\n").attr("join")(m_gui->attr("lines")).cast<std::string>();
    }

    void StopServer()
    {
        {
            // The block gives the lock back before the wait below. Were it still held, the server
            // could not run as far as its next idle or wait, where the flag raises the stop.
            py::gil_scoped_acquire gil;
            m_gui->attr("stopping") = true;
        }
        // The assertion returns from this function alone, so the caller carries on after a
        // failure; TearDown then still comes to its join.
        ASSERT_EQ(m_ended.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the server did not stop";
    }

    // A whole header line with its ending, so that further lines can simply be appended.
    std::string Bearer() const { return "Authorization: Bearer " + m_token + "\r\n"; }

    HttpReply Post(const std::string& body, const std::string& headers = "")
    {
        return Exchange(m_port, PostRequest(body, Bearer() + headers));
    }

    // A request's JSON answer (parsed by Python; hold the GIL while using it).
    static py::object Json(const std::string& text)
    {
        // A text that is not JSON raises a Python exception, which reaches the test as a C++ one.
        return py::module_::import("json").attr("loads")(text);
    }

    // The answer to a tool call. The GIL must not be held: the server needs
    // it to answer.
    HttpReply CallTool(const std::string& name, const std::string& arguments)
    {
        // `arguments` is inserted as raw JSON, so a caller chooses the form of a value:
        // {"address": 4198464} sends a number, {"address": "0x401040"} a text.
        return Post(R"({"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": {"name": ")" + name +
                    R"(", "arguments": )" + arguments + "}}");
    }

    // The structured result of a tool call; fails when the call failed.
    // Hold the GIL.
    static py::object ToolResult(const HttpReply& reply)
    {
        EXPECT_EQ(reply.status, 200) << reply.body;
        py::object answer = Json(reply.body);
        // A call can fail in two ways: a JSON-RPC error has no "result" at all, while a tool that
        // ran and failed has a result with isError set. The second test relies on the first, as
        // there is nothing to look into without a result.
        if (!answer.contains("result") || answer["result"]["isError"].cast<bool>()) {
            // ADD_FAILURE rather than FAIL, since FAIL returns without a value and this function
            // must return one. Looking up a key in the empty dict afterwards raises KeyError.
            ADD_FAILURE() << reply.body;
            return py::dict();
        }
        return answer["result"]["structuredContent"];
    }

    // The place of an analysis address as the views show it.
    static std::string Place(zefra::Address address)
    {
        const auto mapping = s_analysis->GetMapping();
        const zefra::Address va = mapping->Ea2Va(address);
        // A virtual address wins; a place without one is given by its file offset behind a '#', so
        // offset 0x3010 gives "#0x3010". The mark keeps an offset from being read as an address.
        return va != zefra::kNoAddress ? Hex(va) : "#" + Hex(mapping->Ea2Off(address));
    }

    static std::shared_ptr<zefra::AnalysisEnvironment> s_env;
    static std::shared_ptr<zefra::Analysis> s_analysis;
    py::object* m_gui = nullptr; // a Python object: made and deleted with the GIL held
    std::thread m_server;
    // Holds what RunServer returned. It can be read once: get() leaves the future without a state
    // to wait on.
    std::future<std::string> m_ended;
    // Set together with the token from the printed lines, so the tests presume no fixed port.
    int m_port = 0;
    std::string m_token;
};

std::shared_ptr<zefra::AnalysisEnvironment> McpServerTest::s_env;
std::shared_ptr<zefra::Analysis> McpServerTest::s_analysis;

TEST_F(McpServerTest, ClientInitialisesListsToolsAndReadsTheAnalysis)
{
    ASSERT_GT(m_port, 0);
    const HttpReply init = Post(R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params":
        {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "test", "version": "1"}}})");
    // A message without an id is a notification: it is accepted with status 202 and an empty body
    // instead of an answer.
    const HttpReply initialized = Post(R"({"jsonrpc": "2.0", "method": "notifications/initialized"})",
                                       "MCP-Protocol-Version: 2025-06-18\r\n");
    const HttpReply tools = Post(R"({"jsonrpc": "2.0", "id": "list", "method": "tools/list"})",
                                 "MCP-Protocol-Version: 2025-06-18\r\n");
    EXPECT_EQ(initialized.status, 202);
    EXPECT_EQ(initialized.body, "");
    {
        // Taken after the three replies are in. With the lock held during a Post, the server could
        // not answer and the test would wait for itself.
        py::gil_scoped_acquire gil;
        py::object answer = Json(init.body);
        EXPECT_EQ(answer["id"].cast<int>(), 1);
        EXPECT_EQ(answer["result"]["protocolVersion"].cast<std::string>(), "2025-06-18");
        EXPECT_TRUE(answer["result"]["capabilities"].contains("tools"));
        py::list names;
        py::object list = Json(tools.body)["result"]["tools"];
        for (py::handle tool : list)
            names.append(tool["name"]);
        // Compares Python's text of the list, so the names, their number and their order all
        // count; a tool added to or moved in the script has to be changed here as well.
        EXPECT_EQ(py::str(names).cast<std::string>(),
                  "['file_info', 'list_functions', 'disassemble_function', 'decompile_function', 'list_strings', "
                  "'list_symbols', 'cross_references', 'read_bytes', 'goto', 'select']");
    }

    // Functions: the engine's, in address order, at the addresses the views show.
    auto functions = s_analysis->GetOrCreate<zefra::Functions>();
    // The rest of the test reads `longest`, which stays null if there are no functions.
    ASSERT_FALSE(functions->GetElements().empty());
    const zefra::Function* longest = nullptr;
    std::string expectedFunctions;
    for (const auto& [start, function] : functions->GetElements()) {
        expectedFunctions += Place(start) + " " + zefra::ConvertToUtf8(function.GetName()) + "\n";
        // Strictly greater, so the first of several functions of equal size is kept.
        if (!longest || function.GetSize() > longest->GetSize())
            longest = &function;
    }
    // Its instructions, as the engine shows them.
    auto assembly = s_analysis->GetOrCreate<zefra::Assembly>();
    std::string expectedListing;
    // An instruction belongs to the function if its start lies inside it. The lines follow the
    // assembly's order, and the comparison below expects the server to give them in that order
    // too.
    for (const auto& insn : assembly->GetInstructions())
        if (longest->Contains(insn.GetStart()))
            expectedListing += Place(insn.GetStart()) + " " +
                               zefra::ConvertToUtf8(insn.Disassemble(
                                   true, true, s_analysis->GetOrCreate<zefra::FileStructure>(), functions,
                                   s_analysis->GetOrCreate<zefra::Symbols>(), s_analysis->GetOrCreate<zefra::Strings>())) +
                               "\n";
    // The bytes at the entry point.
    const zefra::Address entry = s_analysis->GetEntryPoint();
    ASSERT_NE(entry, zefra::kNoAddress);
    const std::string expectedHex =
        HexBytes(s_analysis->GetFile()->ReadCopyVector(s_analysis->GetMapping()->Ea2Off(entry), 16));

    // Inside the function, not at its start: the tool finds the function.
    const std::string inside = std::to_string(s_analysis->GetMapping()->Ea2Va(longest->GetStart() + 1));
    const HttpReply infoReply = CallTool("file_info", "{}");
    // The limit has to cover the whole list, because the answer is compared with every function of
    // the engine.
    const HttpReply listedReply = CallTool("list_functions", R"({"limit": 1000})");
    // Sends the address as a JSON number, while read_bytes below gets its address as a text, so
    // both forms are tried.
    const HttpReply listingReply = CallTool("disassemble_function", R"({"address": )" + inside + "}");
    const HttpReply readReply = CallTool("read_bytes", R"({"address": ")" + Place(entry) + R"(", "size": 16})");
    py::gil_scoped_acquire gil;
    py::object info = ToolResult(infoReply);
    py::object listed = ToolResult(listedReply);
    py::object listing = ToolResult(listingReply);
    py::object read = ToolResult(readReply);
    EXPECT_EQ(info["entry_point"].cast<std::string>(), Place(entry));
    EXPECT_EQ(info["image_base"].cast<std::string>(), "0x400000");
    std::string gotFunctions;
    for (py::handle item : listed["items"])
        gotFunctions += item["address"].cast<std::string>() + " " + item["name"].cast<std::string>() + "\n";
    EXPECT_EQ(gotFunctions, expectedFunctions);
    std::string gotListing;
    for (py::handle item : listing["instructions"])
        gotListing += item["address"].cast<std::string>() + " " + item["text"].cast<std::string>() + "\n";
    // The call named start + 1, yet the answer gives the function's start: the address is resolved
    // to the function that holds it.
    EXPECT_EQ(listing["address"].cast<std::string>(), Place(longest->GetStart()));
    EXPECT_EQ(gotListing, expectedListing);
    EXPECT_EQ(read["hex"].cast<std::string>(), expectedHex);
}

// Every address the server gives, in a field or in a text (the operands of
// the listing), given back to read_bytes, disassemble_function and goto
// means the place it came from.
TEST_F(McpServerTest, AddressesAnsweredLeadBackToTheSamePlace)
{
    const auto mapping = s_analysis->GetMapping();
    const auto functions = s_analysis->GetOrCreate<zefra::Functions>();
    // Points into the container that `functions` keeps alive, so it stays valid to the end of the
    // test.
    const zefra::Function* main = nullptr;
    for (const auto& [start, function] : functions->GetElements())
        if (function.GetName() == L"main")
            main = &function;
    ASSERT_NE(main, nullptr);
    const std::string mainPlace = Place(main->GetStart());

    struct Source {
        std::string what;
        std::string place;       // as the server answered it
        zefra::Address expected; // the analysis address it stands for
        // True if the place must lie in a function, so that disassemble_function has to answer
        // with that function's start.
        bool code;
    };
    std::vector<Source> sources;
    const HttpReply infoReply = CallTool("file_info", "{}");
    const HttpReply functionsReply = CallTool("list_functions", R"({"filter": "main"})");
    const HttpReply listingReply = CallTool("disassemble_function", R"({"address": ")" + mainPlace + R"("})");
    const HttpReply stringsReply = CallTool("list_strings", R"({"limit": 1000})");
    {
        py::gil_scoped_acquire gil;
        sources.push_back({"entry point", ToolResult(infoReply)["entry_point"].cast<std::string>(),
                           s_analysis->GetEntryPoint(), true});
        const py::object functionItems = ToolResult(functionsReply)["items"];
        // The filter may let other names through that contain "main"; the exact comparison picks
        // the one whose address is known.
        for (py::handle item : functionItems)
            if (item["name"].cast<std::string>() == "main")
                sources.push_back({"function address", item["address"].cast<std::string>(), main->GetStart(), true});
        py::object listing = ToolResult(listingReply);
        py::list instructions = listing["instructions"];
        ASSERT_GE(instructions.size(), 2u);
        // An instruction inside the function, by the address the listing gives it.
        sources.push_back({"instruction address", instructions[1]["address"].cast<std::string>(),
                           main->GetStart() + instructions[0]["size"].cast<std::uint64_t>(), true});
        // The numbers of the listing's operands that name a place of the file.
        const std::regex number("0x[0-9a-fA-F]{6,}");
        // The pattern wants at least six digits, so 0x401040 counts as a possible address and a
        // small constant such as 0x10 does not.
        for (py::handle instruction : instructions) {
            const std::string text = instruction["text"].cast<std::string>();
            for (std::sregex_iterator it(text.begin(), text.end(), number), end; it != end; ++it) {
                const zefra::Address va = std::stoull(it->str(), nullptr, 16);
                // A long number may still be a plain constant. It is kept only if the mapping
                // knows it as a virtual address, and the mapping also supplies the analysis
                // address to expect.
                if (mapping->Va2Ea(va) != zefra::kNoAddress)
                    sources.push_back({"operand of '" + text + "'", it->str(), mapping->Va2Ea(va), false});
            }
        }
        // A string without a virtual address (in .comment): given by its file offset.
        const auto strings = s_analysis->GetOrCreate<zefra::Strings>();
        const py::object stringItems = ToolResult(stringsReply)["items"];
        for (py::handle item : stringItems) {
            const std::string place = item["address"].cast<std::string>();
            // rfind with position 0 tests for a prefix. Of the place "#0x3010", substr(1) leaves
            // "0x3010", which is parsed as base 16 and taken as a file offset, not as an address.
            if (place.rfind("#", 0) == 0 && item["name"].cast<std::string>().rfind("GCC:", 0) == 0)
                sources.push_back({"string '" + item["name"].cast<std::string>() + "'", place,
                                   mapping->Off2Ea(std::stoull(place.substr(1), nullptr, 16)), false});
        }
    }
    const auto count = [&](const std::string& prefix) {
        return std::count_if(sources.begin(), sources.end(),
                             [&](const Source& s) { return s.what.rfind(prefix, 0) == 0; });
    };
    // These counts keep the loop below from passing for want of something to check: without them a
    // kind of source that was never found would go unnoticed.
    ASSERT_EQ(count("function address"), 1);
    ASSERT_GE(count("operand"), 1) << "the listing of main names no place by number";
    ASSERT_EQ(count("string"), 1);

    for (const Source& source : sources) {
        SCOPED_TRACE(source.what + ": " + source.place);
        ASSERT_NE(source.expected, zefra::kNoAddress);
        const HttpReply read = CallTool("read_bytes", R"({"address": ")" + source.place + R"(", "size": 4})");
        const HttpReply shown = CallTool("goto", R"({"address": ")" + source.place + R"("})");
        const HttpReply disassembled = CallTool("disassemble_function", R"({"address": ")" + source.place + R"("})");
        std::vector<std::uint8_t> bytes;
        // Each address is mapped to its file offset by itself, so neighbouring addresses need not
        // have neighbouring offsets. The loop ends early at an address without file bytes, and
        // fewer than 4 bytes are then expected.
        for (zefra::Address at = source.expected; bytes.size() < 4 && mapping->Ea2Off(at) != zefra::kNoAddress; ++at)
            bytes.push_back(s_analysis->GetFile()->ReadCopyVector(mapping->Ea2Off(at), 1).at(0));
        py::gil_scoped_acquire gil;
        EXPECT_EQ(ToolResult(read)["hex"].cast<std::string>(), HexBytes(bytes));
        EXPECT_EQ(ToolResult(shown)["shown"].cast<std::string>(), Place(source.expected));
        // The list of calls grows with each round, so the last entry is the goto just made. Its
        // second element is the analysis address the script handed to the window, not the virtual
        // address sent by the client.
        py::tuple lastCall = py::list(m_gui->attr("calls"))[py::len(m_gui->attr("calls")) - 1];
        EXPECT_EQ(lastCall[1].cast<std::uint64_t>(), source.expected);
        const zefra::Function* holder = functions->FindContaining(source.expected);
        // A code place must have a function around it. For the others, a place outside any
        // function must be refused by the disassembler; an operand that happens to point into a
        // function is not judged here.
        if (source.code) {
            ASSERT_NE(holder, nullptr);
            EXPECT_EQ(ToolResult(disassembled)["address"].cast<std::string>(), Place(holder->GetStart()));
        } else if (!holder) {
            EXPECT_TRUE(Json(disassembled.body)["result"]["isError"].cast<bool>()) << disassembled.body;
        }
    }
}

TEST_F(McpServerTest, ReadBytesStopsWhereTheFileBytesBehindTheAddressesEnd)
{
    // A region whose addresses go on past its file bytes (.data before
    // .bss), and one followed by a region of other file bytes.
    const auto mapping = s_analysis->GetMapping();
    const auto regions = mapping->GetRegions();
    std::vector<std::pair<zefra::Address, std::size_t>> cases; // last 8 addresses of a region, bytes expected
    // Compares each region with its successor, so the last one is left out. Writing i + 1 < size()
    // instead of i < size() - 1 also avoids the wrap to a huge number when there are no regions.
    for (std::size_t i = 0; i + 1 < regions.size(); ++i) {
        const zefra::Region& r = regions[i];
        const zefra::Region& next = regions[i + 1];
        // With fewer than 8 file bytes, the subtraction below would land before the region's
        // start.
        if (r.GetFileSize() < 8 || !r.HasVirtualRange())
            continue;
        // For a region that starts at 0x3000 with 0x20 file bytes this is 0x3018, from where 8
        // bytes are left.
        const zefra::Address last = r.GetStart() + r.GetFileSize() - 8;
        // The next region carries on if both its addresses and its file offsets follow without a
        // gap and it has file bytes. A read would then rightly run on into it, and 8 would be the
        // wrong number to expect.
        const bool continues = next.GetStart() == r.GetStart() + r.GetFileSize() &&
                               next.GetOffset() == r.GetOffset() + r.GetFileSize() && next.GetFileSize() > 0;
        if (!continues && cases.size() < 4)
            cases.emplace_back(last, 8);
    }
    ASSERT_FALSE(cases.empty());
    for (const auto& [address, expected] : cases) {
        SCOPED_TRACE(Place(address));
        // Asks for 64 bytes where 8 are left, so the answer has to be cut short rather than
        // refused or filled up.
        const HttpReply reply = CallTool("read_bytes", R"({"address": ")" + Place(address) + R"(", "size": 64})");
        py::gil_scoped_acquire gil;
        py::object read = ToolResult(reply);
        EXPECT_EQ(read["size"].cast<std::size_t>(), expected);
        EXPECT_EQ(read["hex"].cast<std::string>(),
                  HexBytes(s_analysis->GetFile()->ReadCopyVector(mapping->Ea2Off(address), expected)));
    }
}

TEST_F(McpServerTest, ViewToolsGoThroughTheGuiObject)
{
    const auto mapping = s_analysis->GetMapping();
    const zefra::Address entry = s_analysis->GetEntryPoint();
    const HttpReply shown = CallTool("goto", R"({"address": ")" + Place(entry) + R"(", "view": "disassembly"})");
    // 0x1000 is an analysis address. It is sent as its virtual address in decimal, and the script
    // must turn it back, which is why 4096 is expected in the recorded call.
    const HttpReply selected = CallTool("select", R"({"address": )" + std::to_string(mapping->Ea2Va(0x1000)) +
                                                      R"(, "size": 16})");
    py::gil_scoped_acquire gil;
    // Called for its checks alone: it reports a failed call, and the result is not needed.
    ToolResult(shown);
    ToolResult(selected);
    EXPECT_EQ(py::str(m_gui->attr("calls")).cast<std::string>(),
              "[('goto', " + std::to_string(entry) + "), ('select', 4096, 16)]");
}

TEST_F(McpServerTest, ProtocolAndArgumentFaultsGetTheirAnswers)
{
    // One request and the answer it must get. The request is kept as raw text so that a case can
    // break HTTP itself, not just the JSON within it.
    struct Case {
        const char* what;
        std::string request;
        int status;
        int code;          // the JSON-RPC error code of the answer; 0 for none
        bool toolError;    // a result marked as an error
    };
    const std::string ping = R"({"jsonrpc": "2.0", "id": 3, "method": "ping"})";
    const std::string bearer = Bearer();
    const auto call = [](const std::string& tool, const std::string& arguments) {
        return R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": ")" + tool +
               R"(", "arguments": )" + arguments + "}}";
    };
    // Two requests with a notification between them, so a server that accepts the batch owes two
    // answers, not three.
    const std::string batch = "[" + ping + R"(, {"jsonrpc": "2.0", "method": "notifications/initialized"}, )" +
                              R"({"jsonrpc": "2.0", "id": 4, "method": "tools/list"}])";
    // Faults show at three levels. HTTP faults get a status of their own; faults in a message get
    // a JSON-RPC error, mostly with status 200; a well-formed call that cannot be carried out gets
    // a result marked as an error. So the address 18446744073709551616, which is 2 to the power of
    // 64, is a bad argument with -32602, while 0x10 is a proper address the file lacks and gives a
    // tool error.
    const Case cases[] = {
        {"wrong token", PostRequest(ping, "Authorization: Bearer " + m_token + "x\r\n"), 401, 0, false},
        {"no token", PostRequest(ping, ""), 401, 0, false},
        {"other scheme", PostRequest(ping, "Authorization: Basic " + m_token + "\r\n"), 401, 0, false},
        {"scheme in lower case", PostRequest(ping, "Authorization: bearer " + m_token + "\r\n"), 200, 0, false},
        {"foreign origin", PostRequest(ping, bearer + "Origin: http://example.com\r\n"), 403, 0, false},
        {"supported protocol version", PostRequest(ping, bearer + "MCP-Protocol-Version: 2025-06-18\r\n"), 200, 0,
         false},
        {"unsupported protocol version", PostRequest(ping, bearer + "MCP-Protocol-Version: 2099-01-01\r\n"), 400,
         -32600, false},
        {"malformed protocol version", PostRequest(ping, bearer + "mcp-protocol-version: latest\r\n"), 400, -32600,
         false},
        {"initialize with any version header", PostRequest(R"({"jsonrpc": "2.0", "id": 1, "method": "initialize",
            "params": {"protocolVersion": "2099-01-01", "capabilities": {}}})",
                                                           bearer + "MCP-Protocol-Version: 2099-01-01\r\n"),
         200, 0, false},
        {"batch of 2025-03-26", PostRequest(batch, bearer + "MCP-Protocol-Version: 2025-03-26\r\n"), 200, 0, false},
        {"batch without a version header", PostRequest(batch, bearer), 200, 0, false},
        {"batch of 2025-06-18", PostRequest(batch, bearer + "MCP-Protocol-Version: 2025-06-18\r\n"), 400, -32600,
         false},
        {"empty batch", PostRequest("[]", bearer), 400, -32600, false},
        {"batch of notifications", PostRequest(R"([{"jsonrpc": "2.0", "method": "notifications/initialized"}])",
                                               bearer), 202, 0, false},
        {"malformed JSON", PostRequest(R"({"jsonrpc": "2.0", "id": 3, "meth)", bearer), 400, -32700, false},
        {"not JSON-RPC 2.0", PostRequest(R"({"jsonrpc": "1.0", "id": 3, "method": "ping"})", bearer), 200, -32600,
         false},
        {"unknown method", PostRequest(R"({"jsonrpc": "2.0", "id": 3, "method": "resources/list"})", bearer), 200,
         -32601, false},
        {"unknown tool", PostRequest(call("run_python", "{}"), bearer), 200, -32602, false},
        {"negative address", PostRequest(call("read_bytes", R"({"address": -1})"), bearer), 200, -32602, false},
        {"name for an address", PostRequest(call("read_bytes", R"({"address": "main"})"), bearer), 200, -32602, false},
        {"address past 64 bits", PostRequest(call("read_bytes", R"({"address": 18446744073709551616})"), bearer), 200,
         -32602, false},
        {"too many bytes", PostRequest(call("read_bytes", R"({"address": "0x401040", "size": 1000000})"), bearer), 200,
         -32602, false},
        {"list for a view", PostRequest(call("goto", R"({"address": "0x401040", "view": ["disassembly"]})"), bearer),
         200, -32602, false},
        {"unknown view", PostRequest(call("goto", R"({"address": "0x401040", "view": "graph"})"), bearer), 200,
         -32602, false},
        {"arguments not an object", PostRequest(call("goto", "[1]"), bearer), 200, -32602, false},
        {"goto an address the file does not have", PostRequest(call("goto", R"({"address": "0x10"})"), bearer), 200,
         0, true},
        {"goto an offset the file does not have", PostRequest(call("goto", R"({"address": "#0x7fffffff"})"), bearer),
         200, 0, true},
        {"decompile data", PostRequest(call("decompile_function", R"({"address": "0x404008"})"), bearer), 200, 0,
         true},
        {"body too large", "POST /mcp HTTP/1.1\r\n" + bearer + "Content-Length: 2000000\r\n\r\n", 413, 0, false},
        {"no length", "POST /mcp HTTP/1.1\r\n" + bearer + "\r\n", 411, 0, false},
        {"GET", "GET /mcp HTTP/1.1\r\n" + bearer + "\r\n", 405, 0, false},
        {"other path", "POST /other HTTP/1.1\r\n" + bearer + "Content-Length: 2\r\n\r\n{}", 404, 0, false},
        {"not HTTP", "hello\r\n\r\n", 400, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpReply reply = Exchange(m_port, c.request);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // Such replies, a 401 or a 202 for instance, are judged by their status alone and their
        // body need not be JSON. A 400 with an expected code goes on to the checks below.
        if (reply.status != 200 && c.code == 0)
            continue;
        py::gil_scoped_acquire gil;
        py::object answer = Json(reply.body);
        if (py::isinstance<py::list>(answer)) {
            // The batch's requests are answered, its notification is not.
            EXPECT_EQ(py::len(answer), 2u) << reply.body;
            for (py::handle response : answer)
                EXPECT_TRUE(response.contains("result")) << reply.body;
            continue;
        }
        if (c.code != 0) {
            ASSERT_TRUE(answer.contains("error")) << reply.body;
            EXPECT_EQ(answer["error"]["code"].cast<int>(), c.code) << reply.body;
        } else {
            ASSERT_TRUE(answer.contains("result")) << reply.body;
            const py::object result = answer["result"];
            // The answer to a ping carries no isError, so its presence is tested first; reading
            // the missing key would raise.
            EXPECT_EQ(result.contains("isError") && result["isError"].cast<bool>(), c.toolError) << reply.body;
        }
    }
    // The server still serves after them all, and showed nothing for them.
    EXPECT_EQ(Post(ping).status, 200);
    py::gil_scoped_acquire gil;
    EXPECT_EQ(py::len(m_gui->attr("calls")), 0u) << py::str(m_gui->attr("calls")).cast<std::string>();
}

// What the schemas allow, the tools take: a number at a schema's maximum is
// accepted and one past it refused as a bad argument.
TEST_F(McpServerTest, SchemasSayWhatTheToolsTake)
{
    const HttpReply listed = Post(R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})");
    struct Probe {
        std::string tool, argument;
        std::uint64_t maximum;
    };
    std::vector<Probe> probes;
    {
        py::gil_scoped_acquire gil;
        const py::object tools = Json(listed.body)["result"]["tools"];
        for (py::handle tool : tools) {
            py::dict properties = tool["inputSchema"]["properties"];
            for (auto [name, schema] : properties) {
                // Taking the text of the type also copes with a list of types. Such a text is not
                // "integer", so an address that may be a text or a number goes to the branch
                // below.
                const std::string type = py::str(schema["type"]).cast<std::string>();
                if (type == "integer") {
                    ASSERT_TRUE(schema.contains("maximum")) << tool["name"].cast<std::string>() << "."
                                                            << name.cast<std::string>();
                    probes.push_back({tool["name"].cast<std::string>(), name.cast<std::string>(),
                                      schema["maximum"].cast<std::uint64_t>()});
                } else if (name.cast<std::string>() == "address") {
                    // Texts are bounded by a pattern, numbers by the 64 bits.
                    EXPECT_TRUE(schema.contains("pattern"));
                    // The largest 64-bit number, 18446744073709551615. The test of faults sends
                    // the number one above it and expects a refusal.
                    EXPECT_EQ(schema["maximum"].cast<std::uint64_t>(), ~std::uint64_t{0});
                }
            }
        }
    }
    // Guards against a change in the schemas' form that would leave the loop below with little or
    // nothing to try.
    ASSERT_GE(probes.size(), 6u);
    const std::string entry = Place(s_analysis->GetEntryPoint());
    for (const Probe& probe : probes) {
        SCOPED_TRACE(probe.tool + "." + probe.argument);
        // Builds for example {"limit": 1000, "address": "0x401040"}. The entry point is added
        // whichever tool is probed, so one whose schema has no address must still accept the call.
        // It is left out when the address itself is probed, to avoid naming the key twice.
        const auto arguments = [&](std::uint64_t value) {
            std::string text = R"({")" + probe.argument + R"(": )" + std::to_string(value);
            if (probe.argument != "address")
                text += R"(, "address": ")" + entry + R"(")";
            return text + "}";
        };
        const HttpReply atMaximum = CallTool(probe.tool, arguments(probe.maximum));
        const HttpReply pastMaximum = CallTool(probe.tool, arguments(probe.maximum + 1));
        py::gil_scoped_acquire gil;
        // A result is enough here, even one marked as an error: the question is whether the number
        // was accepted as an argument, not what the tool made of it.
        EXPECT_TRUE(Json(atMaximum.body).contains("result")) << atMaximum.body;
        ASSERT_TRUE(Json(pastMaximum.body).contains("error")) << pastMaximum.body;
        EXPECT_EQ(Json(pastMaximum.body)["error"]["code"].cast<int>(), -32602);
    }
}

// A local process without the token holds no one up: not by sending its
// headers slowly, nor its body, nor by opening many connections.
TEST_F(McpServerTest, ClientsWithoutTheTokenDoNotHoldOthersUp)
{
    const std::string ping = R"({"jsonrpc": "2.0", "id": 3, "method": "ping"})";
    // Measures a whole exchange with the token, from connecting to the reply, so time spent
    // waiting to be accepted counts too.
    const auto timed = [&] {
        const auto start = Clock::now();
        const HttpReply reply = Post(ping);
        EXPECT_EQ(reply.status, 200);
        return Clock::now() - start;
    };
    constexpr auto kBound = std::chrono::milliseconds(1500);

    // Whole headers without the token, then a body that never comes: refused
    // at once, not when the body is in.
    const int slowBody = Connect(m_port);
    ASSERT_GE(slowBody, 0);
    // Announces 1000 bytes and sends one. A server that read the body before checking the token
    // would still be waiting when the bound has passed.
    const std::string head = "POST /mcp HTTP/1.1\r\nContent-Length: 1000\r\n\r\n{";
    const auto sent = Clock::now();
    // MSG_NOSIGNAL makes a write to a connection the server has closed return an error; otherwise
    // SIGPIPE would end the whole test process.
    send(slowBody, head.data(), head.size(), MSG_NOSIGNAL);
    EXPECT_EQ(Receive(slowBody).status, 401);
    EXPECT_LT(Clock::now() - sent, kBound);

    // Headers a byte at a time, and more idle connections than the server keeps.
    const int slowHead = Connect(m_port);
    ASSERT_GE(slowHead, 0);
    std::vector<int> idle;
    // Some of these may be turned away. Those that open are kept, so that they stay open during
    // the loop and can be closed after it.
    for (int i = 0; i < 40; ++i)
        if (const int s = Connect(m_port); s >= 0)
            idle.push_back(s);
    const std::string request = PostRequest(ping, "");
    // Sends just "POST /", one character a round, so the headers stay unfinished. With 300 ms
    // between rounds this lasts at least 1.8 seconds, and in each round a client with the token
    // must be answered within the bound.
    for (std::size_t i = 0; i < 6; ++i) {
        send(slowHead, request.data() + i, 1, MSG_NOSIGNAL);
        EXPECT_LT(timed(), kBound) << "after " << i + 1 << " slow bytes";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    for (int s : idle)
        close(s);
    close(slowHead);
    close(slowBody);
}

// A request that does not arrive whole in time is dropped, token or not,
// however steadily its bytes trickle in.
TEST_F(McpServerTest, ARequestHasABoundedTimeToArrive)
{
    const int s = Connect(m_port);
    ASSERT_GE(s, 0);
    // The token is right, so a refusal cannot be what closes the connection. The body is announced
    // with 100 bytes and gets one here and at most 8 in the loop, so it is never whole.
    const std::string head = "POST /mcp HTTP/1.1\r\n" + Bearer() + "Content-Length: 100\r\n\r\n{";
    send(s, head.data(), head.size(), MSG_NOSIGNAL);
    bool closed = false;
    for (int second = 0; second < 8 && !closed; ++second) {
        // A byte each round keeps the connection busy. A limit on silence alone would start afresh
        // every time; what is tested is a limit on the whole request.
        send(s, " ", 1, MSG_NOSIGNAL);
        pollfd ready{s, POLLIN, 0};
        // Waits up to a second for the server to act, which also paces the loop: 8 rounds without
        // an event take about 8 seconds.
        if (poll(&ready, 1, 1000) > 0) {
            char byte = 0;
            // Zero is an orderly close and -1 a reset, and either counts as dropped. A byte
            // received would be the start of an answer.
            ASSERT_LE(recv(s, &byte, 1, 0), 0) << "answered an unfinished request";
            closed = true;
        }
    }
    close(s);
    EXPECT_TRUE(closed) << "a request was still read after 8 seconds";
}

TEST_F(McpServerTest, StopEndsTheServerAndClosesItsPort)
{
    StopServer();
    EXPECT_NE(m_ended.get().find("Script stopped by user"), std::string::npos);
    // Joined here so that TearDown finds no thread to stop; the future was used up by the get()
    // above.
    m_server.join();
    EXPECT_EQ(Exchange(m_port, PostRequest("{}", "")).status, 0) << "the port still answers";
    // Nothing but the server's own lines was written.
    const std::string printed = Printed();
    EXPECT_EQ(printed.find("---"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Traceback"), std::string::npos) << printed;
}

} // namespace

} // namespace mcpserver_test
