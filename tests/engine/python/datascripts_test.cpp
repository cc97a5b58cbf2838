// What scripts reach and what the data scripts make, run in the embedded
// interpreter: each string's and function's snippet evaluates to that
// element, and its help page exists; the selected bytes wrapped into a new
// PE or ELF file load in pefile and readelf with those bytes at the entry;
// the download script takes only http and https URLs from the file and
// fetches them from a local server, within a deadline and a size limit for
// the whole transfer, never showing a password the URL holds.
#include "engine/code/cfg.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/text.h"
#include "engine/data/components.h"
#include "tests/support/buildpaths.h"
#include "tests/support/commandoutput.h"
#include "tests/support/httpserver.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <unistd.h>

namespace datascripts_test {

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

class DataScriptsTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_env = std::make_shared<zefra::AnalysisEnvironment>("", "", "", "", "", "");
        if (!Py_IsInitialized())
            s_env->GetPython()->Start({});
        Locks locks;
        py::module_::import("sys").attr("path").attr("insert")(0, std::string(buildpaths::SourceDir()) + "/data");
        py::module_::import("zefra_test"); // the engine's classes
    }

    struct Locks {
        std::lock_guard<std::recursive_mutex> lock{s_env->GetPython()->GetPybindLock()};
        py::gil_scoped_acquire gil;
    };

    static std::shared_ptr<zefra::Analysis> Analyse(const fs::path& path)
    {
        auto analysis = s_env->NewAnalysis(std::make_shared<zefra::CFile>(path));
        analysis->Run();
        return analysis;
    }

    static std::shared_ptr<zefra::Analysis> AnalyseBytes(const std::string& bytes)
    {
        auto analysis = s_env->NewAnalysis(std::make_shared<zefra::FileBuffer>(
            std::vector<std::uint8_t>(bytes.begin(), bytes.end()), L"bytes.bin", L""));
        analysis->Run();
        return analysis;
    }

    // module.function(arguments...) of a data script; hold Locks.
    template <class... Args>
    static py::object Call(const char* module, const char* function, Args&&... arguments)
    {
        return py::module_::import(module).attr(function)(std::forward<Args>(arguments)...);
    }

    // The text of the Python exception `call` raises, empty when none.
    template <class Call>
    static std::string Raised(Call call)
    {
        try {
            call();
        } catch (const py::error_already_set& e) {
            return e.what();
        }
        return {};
    }

    // tests/support/localservers.py: servers on 127.0.0.1; hold Locks.
    static py::module_ LocalServers()
    {
        py::module_::import("sys").attr("path").attr("insert")(0, std::string(buildpaths::SourceDir()) + "/tests/support");
        return py::module_::import("localservers");
    }

    static fs::path Temp(const std::string& name)
    {
        return fs::temp_directory_path() / ("quorix-datascripts-" + std::to_string(getpid()) + "-" + name);
    }

    static std::shared_ptr<zefra::AnalysisEnvironment> s_env;
};

std::shared_ptr<zefra::AnalysisEnvironment> DataScriptsTest::s_env;

// Every string and function of the ELF fixtures (one whose virtual addresses
// are its analysis addresses, one at an image base of 0x400000): its
// snippet names the place the views show and, evaluated with the
// analysis as `analysis`, gives the element at its address with its name;
// the help page it names is a file under static/doc.
TEST_F(DataScriptsTest, SnippetsEvaluateToTheirElements)
{
    for (const char* fixture : {"sample-native.elf", "sample-nopie.elf"}) {
        SCOPED_TRACE(fixture);
        auto analysis = Analyse(fs::path(buildpaths::FixtureDir()) / fixture);
        std::vector<std::pair<zefra::Address, const zefra::Note*>> elements;
        std::size_t strings = 0;
        for (zefra::Tag tag : {zefra::Strings::tag, zefra::Functions::tag}) {
            const auto annotation = analysis->GetAnnotation(tag);
            ASSERT_TRUE(annotation);
            for (auto it = annotation->begin(); !it.AtEnd(); ++it)
                elements.emplace_back(it.GetAddress(), it.Get());
            if (tag == zefra::Strings::tag)
                strings = elements.size();
        }
        ASSERT_GT(strings, 10u);
        ASSERT_GT(elements.size(), strings + 3);

        Locks locks;
        py::dict globals;
        globals["analysis"] = analysis;
        std::set<std::string> pages;
        for (const auto& [address, note] : elements) {
            const auto* scriptable = dynamic_cast<const zefra::ScriptableNote*>(note);
            ASSERT_NE(scriptable, nullptr);
            const std::string snippet = zefra::ConvertToUtf8(scriptable->GetScriptSnippet(analysis));
            SCOPED_TRACE(snippet);
            // The place as the views show it: its virtual address, else its
            // file offset (a string of a section that is not loaded).
            const auto mapping = analysis->GetMapping();
            const zefra::Address va = mapping->Ea2Va(address);
            char place[64];
            if (va != zefra::kNoAddress)
                std::snprintf(place, sizeof place, "(analysis.va_to_address(0x%llx))", static_cast<unsigned long long>(va));
            else
                std::snprintf(place, sizeof place, "(analysis.offset_to_address(0x%llx))",
                              static_cast<unsigned long long>(mapping->Ea2Off(address)));
            EXPECT_NE(snippet.find(place), std::string::npos);
            const py::object found = py::eval(snippet, globals);
            ASSERT_FALSE(found.is_none());
            EXPECT_EQ(found.attr("address").cast<zefra::Address>(), address);
            EXPECT_EQ(found.attr("name").cast<std::wstring>(), dynamic_cast<const zefra::NamedNote*>(note)->GetName());
            pages.insert(scriptable->GetScriptHelp());
        }
        EXPECT_EQ(pages.size(), 2u);
        for (const std::string& page : pages)
            EXPECT_TRUE(fs::is_regular_file(fs::path(buildpaths::SourceDir()) / "static" / "doc" / page.substr(1))) << page;
    }
}

// The selected bytes of a function, wrapped into a new PE and a new ELF:
// pefile and readelf load them, with the machine of the file and the bytes
// at the entry point. A selection of bytes the file does not hold, and an
// empty one, are refused.
TEST_F(DataScriptsTest, SelectedBytesBecomeAProgramThatPefileAndReadelfLoad)
{
    auto analysis = Analyse(fs::path(buildpaths::FixtureDir()) / "sample-native.elf");
    const auto functions = analysis->GetAnnotation(zefra::Functions::tag);
    ASSERT_TRUE(functions && functions->size() > 0);
    auto it = functions->begin();
    const zefra::Address start = it.GetAddress();
    const std::uint64_t size = it.Get()->GetSize();
    ASSERT_GT(size, 4u);
    const std::string expected =
        analysis->GetFile()->ReadCopy(analysis->GetMapping()->Ea2Off(start), size);
    analysis->Select(zefra::SelectedRange(start, start + size));

    std::string pe, elf;
    {
        Locks locks;
        pe = Call("scripts.PE.save_as_new_pe", "run", analysis).cast<std::string>();
        elf = Call("scripts.ELF.save_as_new_elf", "run", analysis).cast<std::string>();
    }
    const fs::path pePath = Temp("new.exe"), elfPath = Temp("new.elf");
    std::ofstream(pePath, std::ios::binary) << pe;
    std::ofstream(elfPath, std::ios::binary) << elf;

    const std::string peReport = RunCommand(
        "/usr/bin/python3 -c \"import pefile,sys; pe=pefile.PE(sys.argv[1]); o=pe.OPTIONAL_HEADER; "
        "print(hex(pe.FILE_HEADER.Machine), hex(o.Magic), len(pe.sections), pe.sections[0].Name.rstrip(b'\\\\0').decode()); "
        "sys.stdout.flush(); sys.stdout.buffer.write(pe.get_data(o.AddressOfEntryPoint, " +
        std::to_string(size) + "))\" '" + pePath.string() + "'");
    const std::size_t line = peReport.find('\n');
    ASSERT_NE(line, std::string::npos) << peReport;
    EXPECT_EQ(peReport.substr(0, line), "0x8664 0x20b 1 .text");
    EXPECT_EQ(peReport.substr(line + 1), expected);

    const std::string header = RunCommand("readelf -W -h -S -l '" + elfPath.string() + "' 2>&1");
    EXPECT_NE(header.find("Advanced Micro Devices X86-64"), std::string::npos) << header;
    EXPECT_NE(header.find("EXEC (Executable file)"), std::string::npos) << header;
    EXPECT_NE(header.find(".text"), std::string::npos) << header;
    EXPECT_EQ(header.find("Warning"), std::string::npos) << header;
    EXPECT_EQ(header.find("Error"), std::string::npos) << header;
    // The entry point is the start of .text, whose bytes are the selection's.
    const std::size_t entry = header.find("Entry point address:");
    const std::size_t text = header.find(" .text ");
    ASSERT_NE(entry, std::string::npos);
    ASSERT_NE(text, std::string::npos);
    std::istringstream fields(header.substr(text + 7));
    std::string type, address, offset, length;
    fields >> type >> address >> offset >> length;
    EXPECT_EQ(type, "PROGBITS");
    EXPECT_EQ(std::stoull(header.substr(entry + 21), nullptr, 16), std::stoull(address, nullptr, 16));
    ASSERT_EQ(std::stoull(length, nullptr, 16), size);
    EXPECT_EQ(elf.substr(std::stoull(offset, nullptr, 16), size), expected);

    fs::remove(pePath);
    fs::remove(elfPath);

    analysis->Select(zefra::SelectedRange(start, start));
    Locks locks;
    for (const char* module : {"scripts.PE.save_as_new_pe", "scripts.ELF.save_as_new_elf"})
        EXPECT_NE(Raised([&] { Call(module, "run", analysis); }).find("nothing is selected"), std::string::npos);
}

// URLs come from the file: only http and https with a host pass, blanks and
// control characters refuse the text, and nothing refused is fetched. The
// selected string (ASCII or UTF-16) is fetched from a local server, a
// failed fetch raises with the server's answer, a body over the limit is
// refused.
TEST_F(DataScriptsTest, DownloadTakesOnlyHttpUrlsFromTheFile)
{
    const char* module = "scripts.utils.download_selected_string";
    guitest::HttpServer server("payload bytes");
    const std::string url = "http://127.0.0.1:" + std::to_string(server.GetPort()) + "/dir/payload.bin";
    struct Case {
        std::string text;
        const char* refusal; // null: accepted
    };
    const Case cases[] = {
        {"  " + url + "\r\n", nullptr},
        {"https://example.org", nullptr},
        {"file:///etc/passwd", "only http and https"},
        {"ftp://127.0.0.1/x", "only http and https"},
        {"javascript:alert(1)", "only http and https"},
        {"http:///no-host", "names no host"},
        {"http://127.0.0.1/a b", "blanks or control characters"},
        {"http://127.0.0.1/a\x1b[2J", "blanks or control characters"},
        {"", "holds no URL"},
    };
    {
        Locks locks;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text);
            const std::string raised = Raised([&] { Call(module, "check_url", c.text); });
            if (!c.refusal)
                EXPECT_EQ(raised, "");
            else
                EXPECT_NE(raised.find(c.refusal), std::string::npos) << raised;
        }
        EXPECT_NE(Raised([&] { Call(module, "download", "file:///etc/passwd"); }).find("only http"), std::string::npos);
    }
    EXPECT_EQ(server.GetRequests(), 0);

    // The URL as the file holds it, in ASCII and in UTF-16.
    std::string wide;
    for (char c : url)
        wide += std::string{c, '\0'};
    for (const std::string& stored : {url, wide}) {
        auto analysis = AnalyseBytes("junk" + stored + std::string(4, '\0') + "tail");
        analysis->Select(zefra::SelectedRange(4, 4 + stored.size()));
        Locks locks;
        EXPECT_EQ(Call(module, "selected_url", analysis).cast<std::string>(), url);
    }
    Locks locks;
    EXPECT_EQ(Call(module, "download", url).cast<std::string>(), "payload bytes");
    EXPECT_EQ(server.GetRequests(), 1);
    EXPECT_NE(server.GetLastRequest().find("GET /dir/payload.bin"), std::string::npos);
    EXPECT_EQ(Call(module, "file_name", url).cast<std::string>(), "payload.bin");
    EXPECT_NE(Raised([&] { Call(module, "download", url, py::arg("limit") = 4); }).find("larger than 4 bytes"),
              std::string::npos);

    guitest::HttpServer missing("gone", 404);
    const std::string gone = "http://127.0.0.1:" + std::to_string(missing.GetPort()) + "/x";
    EXPECT_NE(Raised([&] { Call(module, "download", gone); }).find("404"), std::string::npos);
}

// The whole download is bounded, not each read: a server that sends a byte
// a second is cut at the deadline, as is one whose caller stops it; one that
// streams without end is cut at the size limit. Progress follows the body.
TEST_F(DataScriptsTest, DownloadIsBoundedInTimeAndSize)
{
    const char* module = "scripts.utils.download_selected_string";
    Locks locks;
    const py::module_ servers = LocalServers();
    py::dict routes;
    routes["/drip"] = servers.attr("drip")(30);
    routes["/endless"] = servers.attr("endless")();
    const py::object server = servers.attr("Server")(routes);
    const auto url = [&](const char* path) { return server.attr("url")(path).cast<std::string>(); };

    // What the progress function saw, and a stop function that answers
    // true a second after it is made.
    py::dict scope;
    py::exec(R"(
import time
seen = []
def progress(got, total):
    seen.append((got, total))
def stop_after_one_second():
    end = time.monotonic() + 1
    return lambda: time.monotonic() > end
)",
             scope);
    const py::list seen = scope["seen"];
    const py::object progress = scope["progress"];
    const std::string late = Raised([&] {
        Call(module, "download", url("/drip"), py::none(), progress, py::arg("deadline") = 2);
    });
    EXPECT_NE(late.find("TimeoutError: cannot fetch " + url("/drip") + ": no complete answer within 2 seconds"),
              std::string::npos)
        << late;
    ASSERT_FALSE(seen.empty()) << "some bytes came before the deadline";
    const py::tuple first = seen[0].cast<py::tuple>();
    EXPECT_EQ(first[0].cast<int>(), 1);
    EXPECT_EQ(first[1].cast<int>(), 30) << "the length the server announced";

    // The caller's stop function, asked while the bytes drip in.
    const std::string stopped =
        Raised([&] { Call(module, "download", url("/drip"), scope["stop_after_one_second"]()); });
    EXPECT_NE(stopped.find("Cancelled: the download was cancelled"), std::string::npos) << stopped;

    const std::string endless = Raised([&] { Call(module, "download", url("/endless"), py::arg("limit") = 1 << 20); });
    EXPECT_NE(endless.find("ValueError: the download is larger than 1048576 bytes"), std::string::npos) << endless;
    server.attr("close")();
}

// A user name and password in the URL are sent only when the site asks for
// them, and appear in no message and not in the URL shown to the user.
TEST_F(DataScriptsTest, DownloadNeverShowsThePasswordOfTheUrl)
{
    const char* module = "scripts.utils.download_selected_string";
    Locks locks;
    const py::module_ servers = LocalServers();
    py::dict routes;
    routes["/private.bin"] = servers.attr("basic_auth")("user", "s3cret", py::bytes("private bytes"));
    const py::object server = servers.attr("Server")(routes);
    const std::string url = server.attr("url")("/private.bin", "user:s3cret@").cast<std::string>();
    EXPECT_EQ(Call(module, "public_url", url).cast<std::string>(), server.attr("url")("/private.bin").cast<std::string>());
    EXPECT_EQ(Call(module, "download", url).cast<std::string>(), "private bytes");
    const py::list requests = server.attr("requests");
    ASSERT_EQ(py::len(requests), 2u) << "asked, then answered";
    EXPECT_TRUE(requests[0].cast<py::tuple>()[1].attr("get")("Authorization").is_none());
    EXPECT_FALSE(requests[1].cast<py::tuple>()[1].attr("get")("Authorization").is_none());
    EXPECT_EQ(Call(module, "file_name", url).cast<std::string>(), "private.bin");
    server.attr("close")();

    // Refusals and failures: the messages name the URL without them.
    int port = 0;
    {
        const py::object gone = servers.attr("Server")(py::dict());
        port = gone.attr("port").cast<int>();
        gone.attr("close")();
    }
    const std::string nobody = "http://user:s3cret@127.0.0.1:" + std::to_string(port) + "/x";
    for (const std::string& text : {nobody, std::string("ftp://user:s3cret@127.0.0.1/x"),
                                    std::string("http://user:s3cret@/x")}) {
        SCOPED_TRACE(text);
        const std::string raised = Raised([&] { Call(module, "download", text); });
        EXPECT_NE(raised, "");
        EXPECT_EQ(raised.find("s3cret"), std::string::npos) << raised;
        EXPECT_EQ(raised.find("user:"), std::string::npos) << raised;
    }
}

// Certificates are verified: a server whose certificate nobody trusts is
// refused before any request; with verification turned off, or trusted
// through SSL_CERT_FILE (OpenSSL's own way to name a trust store), the same
// server is fetched.
TEST_F(DataScriptsTest, DownloadVerifiesCertificates)
{
    const char* module = "scripts.utils.download_selected_string";
    const fs::path folder = Temp("tls");
    fs::create_directories(folder);
    Locks locks;
    const py::module_ servers = LocalServers();
    const py::tuple certificate = servers.attr("make_certificate")(folder.string());
    py::dict routes;
    routes["/file.bin"] = servers.attr("body")(py::bytes("secure bytes"));
    const py::object server = servers.attr("Server")(routes, certificate);
    const std::string url = server.attr("url")("/file.bin").cast<std::string>();
    const std::string refused = Raised([&] { Call(module, "download", url); });
    EXPECT_NE(refused.find("CERTIFICATE_VERIFY_FAILED"), std::string::npos) << refused;
    EXPECT_EQ(py::len(server.attr("requests")), 0u);
    // With the program's verification turned off, the same server is fetched.
    EXPECT_EQ(Call(module, "download", url, py::arg("ssl_verify") = false).cast<std::string>(), "secure bytes");

    const py::object environ = py::module_::import("os").attr("environ");
    environ["SSL_CERT_FILE"] = certificate[0];
    EXPECT_EQ(Raised([&] { EXPECT_EQ(Call(module, "download", url).cast<std::string>(), "secure bytes"); }), "");
    environ.attr("pop")("SSL_CERT_FILE");
    server.attr("close")();
    fs::remove_all(folder);
}

} // namespace

} // namespace datascripts_test
