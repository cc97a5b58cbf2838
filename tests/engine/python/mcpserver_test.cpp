// The MCP server script (data/scripts/mcp.py) run as the script editor runs
// it: the engine runs the file on a thread of its own holding the
// interpreter lock, with the globals `analysis` (a real analysis of a
// compiled program) and `gui` (a stand-in that records what the script asks
// of the window). The test speaks the
// protocol over HTTP as a client would and checks the answers against the
// engine's own.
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

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace mcpserver_test {

namespace py = pybind11;
namespace fs = std::filesystem;

PYBIND11_EMBEDDED_MODULE(zefra_mcp_test, m)
{
    zefra::AnalysisEnvironment::MakePythonBindings(m);
}

namespace {

fs::path TestRoot()
{
    return fs::temp_directory_path() / ("quorix-mcpserver-" + std::to_string(getpid()));
}

struct HttpReply {
    int status = 0;
    std::string body;
};

// One request on a new connection, read until the server closes it (the
// server answers HTTP/1.0). Status 0 when the server cannot be reached.
HttpReply Exchange(int port, const std::string& request)
{
    HttpReply reply;
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        return reply;
    }
    send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(s);
    std::sscanf(text.c_str(), "HTTP/%*s %d", &reply.status);
    const auto bodyStart = text.find("\r\n\r\n");
    if (bodyStart != std::string::npos)
        reply.body = text.substr(bodyStart + 4);
    return reply;
}

std::string PostRequest(const std::string& body, const std::string& headers)
{
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The window as the script sees it: what it prints and the places it shows
// and selects are kept; idle raises the stop once the test asks for it.
constexpr const char* kStandInGui = R"(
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
    def goto(self, ea, view=22):
        self.calls.append(('goto', ea))
    def select(self, start, size):
        self.calls.append(('select', start, size))
gui = StandInGui()
)";

class McpServerTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        fs::create_directories(TestRoot() / "bindings");
        fs::create_directories(TestRoot() / "data");
        s_env = std::make_shared<zefra::AnalysisEnvironment>(TestRoot() / "bindings", TestRoot() / "data", "", "", "",
                                                             "");
        s_env->GetPython()->Start({});
        s_analysis =
            s_env->NewAnalysis(std::make_shared<zefra::CFile>(fs::path(buildpaths::FixtureDir()) / "sample-native.elf"));
        s_analysis->Run();
    }

    static void TearDownTestSuite()
    {
        s_analysis.reset();
        std::error_code ignored;
        fs::remove_all(TestRoot(), ignored);
    }

    void SetUp() override
    {
        {
            std::lock_guard<std::recursive_mutex> lock(s_env->GetPython()->GetPybindLock());
            py::gil_scoped_acquire gil;
            py::module_::import("zefra_mcp_test"); // the engine's classes, as the application registers them
            py::dict globals;
            py::exec(kStandInGui, globals);
            m_gui = new py::object(globals["gui"]);
        }
        std::promise<std::string> ended;
        m_ended = ended.get_future();
        m_server = std::thread([this, ended = std::move(ended)]() mutable { ended.set_value(RunServer()); });
        ReadAddressAndToken();
    }

    void TearDown() override
    {
        if (m_server.joinable()) {
            StopServer();
            m_server.join();
        }
        py::gil_scoped_acquire gil;
        delete m_gui;
    }

    // The script's run on its own thread; answers how it ended.
    std::string RunServer()
    {
        auto python = s_env->GetPython();
        std::lock_guard<std::recursive_mutex> lock(python->GetPybindLock());
        py::gil_scoped_acquire gil;
        try {
            py::dict globals;
            globals["analysis"] = s_analysis;
            globals["gui"] = *m_gui;
            python->RunScript(fs::path(buildpaths::SourceDir()) / "data" / "scripts" / "mcp.py", {}, globals, false);
            return "ended";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    // Waits for the two lines the server prints when it listens.
    void ReadAddressAndToken()
    {
        const std::regex pattern(R"(listening on http://127\.0\.0\.1:(\d+)/mcp\n+Bearer token: ([A-Za-z0-9_-]+))");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            std::smatch match;
            const std::string printed = Printed();
            if (std::regex_search(printed, match, pattern)) {
                m_port = std::stoi(match[1]);
                m_token = match[2];
                return;
            }
            if (m_ended.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready)
                break;
        }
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
            py::gil_scoped_acquire gil;
            m_gui->attr("stopping") = true;
        }
        ASSERT_EQ(m_ended.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the server did not stop";
    }

    HttpReply Post(const std::string& body, const std::string& headers = "")
    {
        return Exchange(m_port, PostRequest(body, "Authorization: Bearer " + m_token + "\r\n" + headers));
    }

    // A request's JSON answer (parsed by Python; hold the GIL while using it).
    static py::object Json(const std::string& text)
    {
        return py::module_::import("json").attr("loads")(text);
    }

    // The answer to a tool call. The GIL must not be held: the server needs
    // it to answer.
    HttpReply CallTool(const std::string& name, const std::string& arguments)
    {
        return Post(R"({"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": {"name": ")" + name +
                    R"(", "arguments": )" + arguments + "}}");
    }

    // The structured result of a tool call; fails when the call failed.
    // Hold the GIL.
    static py::object ToolResult(const HttpReply& reply)
    {
        EXPECT_EQ(reply.status, 200) << reply.body;
        py::object answer = Json(reply.body);
        EXPECT_TRUE(answer.contains("result")) << reply.body;
        EXPECT_FALSE(answer["result"]["isError"].cast<bool>()) << reply.body;
        return answer["result"]["structuredContent"];
    }

    static std::shared_ptr<zefra::AnalysisEnvironment> s_env;
    static std::shared_ptr<zefra::Analysis> s_analysis;
    py::object* m_gui = nullptr; // a Python object: made and deleted with the GIL held
    std::thread m_server;
    std::future<std::string> m_ended;
    int m_port = 0;
    std::string m_token;
};

std::shared_ptr<zefra::AnalysisEnvironment> McpServerTest::s_env;
std::shared_ptr<zefra::Analysis> McpServerTest::s_analysis;

std::string Hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

TEST_F(McpServerTest, ClientInitialisesListsToolsAndReadsTheAnalysis)
{
    ASSERT_GT(m_port, 0);
    const HttpReply init = Post(R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params":
        {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "test", "version": "1"}}})");
    const HttpReply initialized = Post(R"({"jsonrpc": "2.0", "method": "notifications/initialized"})");
    const HttpReply tools = Post(R"({"jsonrpc": "2.0", "id": "list", "method": "tools/list"})");
    EXPECT_EQ(initialized.status, 202);
    EXPECT_EQ(initialized.body, "");
    {
        py::gil_scoped_acquire gil;
        py::object answer = Json(init.body);
        EXPECT_EQ(answer["id"].cast<int>(), 1);
        EXPECT_EQ(answer["result"]["protocolVersion"].cast<std::string>(), "2025-06-18");
        EXPECT_TRUE(answer["result"]["capabilities"].contains("tools"));
        py::list names;
        py::object list = Json(tools.body)["result"]["tools"];
        for (py::handle tool : list)
            names.append(tool["name"]);
        EXPECT_EQ(py::str(names).cast<std::string>(),
                  "['file_info', 'list_functions', 'disassemble_function', 'decompile_function', 'list_strings', "
                  "'list_symbols', 'cross_references', 'read_bytes', 'goto', 'select']");
    }

    // Functions: the engine's, in address order.
    auto functions = s_analysis->GetOrCreate<zefra::Functions>();
    ASSERT_FALSE(functions->GetElements().empty());
    const zefra::Function* longest = nullptr;
    std::string expectedFunctions;
    for (const auto& [start, function] : functions->GetElements()) {
        expectedFunctions += Hex(start) + " " + zefra::ConvertToUtf8(function.GetName()) + "\n";
        if (!longest || function.GetSize() > longest->GetSize())
            longest = &function;
    }
    // Its instructions, as the engine shows them.
    auto assembly = s_analysis->GetOrCreate<zefra::Assembly>();
    std::string expectedListing;
    for (const auto& insn : assembly->GetInstructions())
        if (longest->Contains(insn.GetStart()))
            expectedListing += Hex(insn.GetStart()) + " " +
                               zefra::ConvertToUtf8(insn.Disassemble(
                                   true, true, s_analysis->GetOrCreate<zefra::FileStructure>(), functions,
                                   s_analysis->GetOrCreate<zefra::Symbols>(), s_analysis->GetOrCreate<zefra::Strings>())) +
                               "\n";
    // The bytes at the entry point.
    const zefra::Address entry = s_analysis->GetEntryPoint();
    ASSERT_NE(entry, zefra::kNoAddress);
    const auto bytes = s_analysis->GetFile()->ReadCopyVector(s_analysis->GetMapping()->Ea2Off(entry), 16);
    std::string expectedHex;
    for (std::uint8_t b : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        expectedHex += pair;
    }

    // Inside the function, not at its start: the tool finds the function.
    const std::string inside = std::to_string(longest->GetStart() + 1);
    const HttpReply listedReply = CallTool("list_functions", R"({"limit": 1000})");
    const HttpReply listingReply = CallTool("disassemble_function", R"({"address": )" + inside + "}");
    const HttpReply readReply = CallTool("read_bytes", R"({"address": ")" + Hex(entry) + R"(", "size": 16})");
    py::gil_scoped_acquire gil;
    py::object listed = ToolResult(listedReply);
    py::object listing = ToolResult(listingReply);
    py::object read = ToolResult(readReply);
    std::string gotFunctions;
    for (py::handle item : listed["items"])
        gotFunctions += item["address"].cast<std::string>() + " " + item["name"].cast<std::string>() + "\n";
    EXPECT_EQ(gotFunctions, expectedFunctions);
    std::string gotListing;
    for (py::handle item : listing["instructions"])
        gotListing += item["address"].cast<std::string>() + " " + item["text"].cast<std::string>() + "\n";
    EXPECT_EQ(listing["address"].cast<std::string>(), Hex(longest->GetStart()));
    EXPECT_EQ(gotListing, expectedListing);
    EXPECT_EQ(read["hex"].cast<std::string>(), expectedHex);
}

TEST_F(McpServerTest, ViewToolsGoThroughTheGuiObject)
{
    const HttpReply shown = CallTool("goto", R"({"address": "0x1234", "view": "disassembly"})");
    const HttpReply selected = CallTool("select", R"({"address": 4096, "size": 16})");
    py::gil_scoped_acquire gil;
    ToolResult(shown);
    ToolResult(selected);
    EXPECT_EQ(py::str(m_gui->attr("calls")).cast<std::string>(), "[('goto', 4660), ('select', 4096, 16)]");
}

TEST_F(McpServerTest, BadRequestsAreRefused)
{
    struct Case {
        const char* what;
        std::string request;
        int status;
        int code; // the JSON-RPC error code; 0 for none
    };
    const std::string ping = R"({"jsonrpc": "2.0", "id": 3, "method": "ping"})";
    const std::string bearer = "Authorization: Bearer " + m_token + "\r\n";
    const Case cases[] = {
        {"wrong token", PostRequest(ping, "Authorization: Bearer " + m_token + "x\r\n"), 401, 0},
        {"no token", PostRequest(ping, ""), 401, 0},
        {"foreign origin", PostRequest(ping, bearer + "Origin: http://example.com\r\n"), 403, 0},
        {"malformed JSON", PostRequest(R"({"jsonrpc": "2.0", "id": 3, "meth)", bearer), 400, -32700},
        {"not JSON-RPC 2.0", PostRequest(R"({"jsonrpc": "1.0", "id": 3, "method": "ping"})", bearer), 200, -32600},
        {"unknown method", PostRequest(R"({"jsonrpc": "2.0", "id": 3, "method": "resources/list"})", bearer), 200,
         -32601},
        {"unknown tool", PostRequest(R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params":
            {"name": "run_python", "arguments": {}}})", bearer), 200, -32602},
        {"negative address", PostRequest(R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params":
            {"name": "read_bytes", "arguments": {"address": -1}}})", bearer), 200, -32602},
        {"too many bytes", PostRequest(R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params":
            {"name": "read_bytes", "arguments": {"address": 0, "size": 1000000}}})", bearer), 200, -32602},
        {"body too large", "POST /mcp HTTP/1.1\r\n" + bearer + "Content-Length: 2000000\r\n\r\n", 413, 0},
        {"GET", "GET /mcp HTTP/1.1\r\n" + bearer + "\r\n", 405, 0},
        {"other path", "POST /other HTTP/1.1\r\n" + bearer + "Content-Length: 2\r\n\r\n{}", 404, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpReply reply = Exchange(m_port, c.request);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.code == 0)
            continue;
        py::gil_scoped_acquire gil;
        py::object answer = Json(reply.body);
        EXPECT_EQ(answer["error"]["code"].cast<int>(), c.code) << reply.body;
    }
    // A tool that runs and fails answers a result marked as an error.
    const HttpReply noFunction = CallTool("decompile_function", R"({"address": "0xffffffffffffffff"})");
    // The server still serves after them all.
    EXPECT_EQ(Post(ping).status, 200);
    py::gil_scoped_acquire gil;
    EXPECT_TRUE(Json(noFunction.body)["result"]["isError"].cast<bool>()) << noFunction.body;
}

TEST_F(McpServerTest, StopEndsTheServerAndClosesItsPort)
{
    StopServer();
    EXPECT_NE(m_ended.get().find("Script stopped by user"), std::string::npos);
    m_server.join();
    EXPECT_EQ(Exchange(m_port, PostRequest("{}", "")).status, 0) << "the port still answers";
}

} // namespace

} // namespace mcpserver_test
