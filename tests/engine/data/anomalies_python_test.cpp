// The anomaly scanners of the "anomalies" data folder, run by the embedded
// interpreter: they must report what their native stand-ins report, with
// their Python file in each record.
//
// Python starts once per process and the interpreter tests expect to start
// it themselves, so each test here runs in a child process of its own.
#include "engine/data/anomalies.h"
#include "engine/zefra.h"
#include "tests/support/buildpaths.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include <sys/stat.h>
#include <unistd.h>

namespace anomalies_python_test {

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;
// name, level, category, description, locations
using RecordKey = std::tuple<std::wstring, int, std::wstring, std::wstring, std::vector<std::pair<std::uint64_t, std::uint64_t>>>;

Bytes ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The test's own folder: made by the test before its child process starts
// (the child inherits the path) and removed with everything in it when the
// test ends.
const fs::path* g_testFolder = nullptr;

struct TestFolder
{
    testsupport::TempFolder folder{"quorix-anomtest"};
    TestFolder() { g_testFolder = &folder.Path(); }
    ~TestFolder() { g_testFolder = nullptr; }
};

fs::path TempFolder(const char* name)
{
    const fs::path folder = *g_testFolder / name;
    fs::create_directories(folder);
    return folder;
}

std::shared_ptr<zefra::Anomalies> Scan(const Bytes& bytes, const std::shared_ptr<zefra::AnalysisEnvironment>& env)
{
    auto file = std::make_shared<zefra::FileBuffer>(bytes, L"sample", L"");
    auto analysis = env ? env->NewAnalysis(file) : std::make_shared<zefra::Analysis>(file, nullptr);
    for (const char* key : {"str_disable", "etpy_disable", "subf_disable", "cfg_disable", "func_disable",
                            "cons_disable", "xref_disable", "loop_disable"})
        analysis->SetOptionBool(key, true, true);
    analysis->Run();
    return analysis->GetAnnotation<zefra::Anomalies>();
}

std::set<RecordKey> Keys(const zefra::Anomalies& anomalies)
{
    std::set<RecordKey> keys;
    for (const auto& r : anomalies.GetRecords())
        keys.insert({r->name, r->level, r->category, r->description, r->locations});
    return keys;
}

std::string Describe(const std::set<RecordKey>& keys)
{
    std::ostringstream out;
    for (const auto& [name, level, category, description, locations] : keys)
        out << "  " << zefra::ConvertToUtf8(name) << " " << level << " " << zefra::ConvertToUtf8(description) << " ("
            << locations.size() << " places)\n";
    return out.str();
}

// Starts the interpreter with the shipped data folder and a user data
// folder; the child process exits with the number of failed checks.
std::shared_ptr<zefra::AnalysisEnvironment> StartPython(const fs::path& userData)
{
    auto env = std::make_shared<zefra::AnalysisEnvironment>("", fs::path(buildpaths::SourceDir()) / "data", userData, "",
                                                            "", "");
    env->GetPython()->Start({});
    return env;
}

// Samples of every layout the scanners check: sound and damaged executables
// made by the build, and the archives of the generator script.
std::vector<std::pair<std::string, Bytes>> Samples()
{
    std::vector<std::pair<std::string, Bytes>> samples;
    const fs::path fixtures(buildpaths::FixtureDir());
    for (const char* name : {"sample-x86_64.exe", "sample-i686.exe", "sample-native.elf"}) {
        Bytes bytes = ReadAll(fixtures / name);
        if (bytes.size() < 4096)
            continue;
        samples.emplace_back(name, bytes);
        samples.emplace_back(std::string(name) + " cut in half", Bytes(bytes.begin(), bytes.begin() + bytes.size() / 2));
        // Cuts inside the section or program header tables.
        for (std::size_t cut : {0x100u, 0x180u, 0x200u, 0x280u, 0x300u})
            samples.emplace_back(std::string(name) + " cut at " + std::to_string(cut), Bytes(bytes.begin(), bytes.begin() + cut));
        // Every fourth byte of the headers set: counts, sizes and flags at
        // their extremes.
        Bytes forged = bytes;
        for (std::size_t i = 0x3C + 8; i < 0x400; i += 4)
            forged[i] |= 0xA0;
        samples.emplace_back(std::string(name) + " forged", forged);
    }
    const fs::path archives = TempFolder("archives");
    const std::string command = "/usr/bin/python3 '" + std::string(buildpaths::SourceDir()) +
                                "/tests/engine/fixtures/make_archives.py' '" + archives.string() + "' > /dev/null";
    if (std::system(command.c_str()) == 0)
        for (const char* name : {"bomb.zip", "encrypted.zip", "truncated.zip", "links.tar"})
            samples.emplace_back(name, ReadAll(archives / name));
    return samples;
}

int PythonScannersMatchTheNativeOnes()
{
    auto env = StartPython(TempFolder("user"));
    int failures = 0;
    std::size_t records = 0;
    for (const auto& [name, bytes] : Samples()) {
        auto native = Scan(bytes, nullptr);
        auto python = Scan(bytes, env);
        if (!native || !python) {
            std::fprintf(stderr, "%s: no anomalies component\n", name.c_str());
            ++failures;
            continue;
        }
        if (Keys(*native) != Keys(*python)) {
            std::fprintf(stderr, "%s: native\n%s python\n%s", name.c_str(), Describe(Keys(*native)).c_str(),
                         Describe(Keys(*python)).c_str());
            ++failures;
        }
        for (const auto& r : python->GetRecords()) {
            ++records;
            const fs::path script(r->script);
            if (script.parent_path() != fs::path(buildpaths::SourceDir()) / "data" / "anomalies" ||
                (script.filename() != "pe_layout.py" && script.filename() != "elf_layout.py" &&
                 script.filename() != "archive.py")) {
                std::fprintf(stderr, "%s: record %s names the script '%s'\n", name.c_str(),
                             zefra::ConvertToUtf8(r->name).c_str(), script.string().c_str());
                ++failures;
            }
        }
    }
    if (records < 10) {
        std::fprintf(stderr, "only %zu records: the samples do not reach the scanners\n", records);
        ++failures;
    }
    return failures;
}

TEST(PythonAnomalyScanners, ReportWhatTheNativeScannersReportWithTheirFile)
{
    const TestFolder folder;
    EXPECT_EXIT(std::exit(PythonScannersMatchTheNativeOnes()), testing::ExitedWithCode(0), "");
}

int UserScannersReplaceAndFailAlone()
{
    const fs::path user = TempFolder("user-scanners");
    fs::create_directories(user / "anomalies");
    // The user's pe_layout.py replaces the shipped one; a second file has a
    // class that raises, one that yields garbage and one that works.
    std::ofstream(user / "anomalies" / "pe_layout.py") << R"(
class AlwaysThere:
    level = WARNING
    category = "Test"
    def scan(self, ctx):
        yield "file of %d bytes, %s" % (ctx.size, "PE" if ctx.pe else "not PE"), [(0, 2), (ctx.size - 1, 1)]
)";
    std::ofstream(user / "anomalies" / "broken.py") << R"(
class Raises:
    def scan(self, ctx):
        raise ValueError("on purpose")

class Garbage:
    def scan(self, ctx):
        yield 42

class Kept:
    level = ERROR
    def scan(self, ctx):
        global kept_context
        kept_context = ctx
        return [("kept", [(1, 1)])]

class NotAScanner:
    pass
)";
    auto env = StartPython(user);
    int failures = 0;
    const Bytes pe = ReadAll(fs::path(buildpaths::FixtureDir()) / "sample-x86_64.exe");
    auto anomalies = Scan(pe, env);
    std::set<std::wstring> names;
    for (const auto& r : anomalies->GetRecords()) {
        names.insert(r->name);
        if (r->name == L"AlwaysThere") {
            failures += r->script != (user / "anomalies" / "pe_layout.py").wstring();
            failures += r->level != zefra::ANOMALY_WARNING || r->category != L"Test";
            failures += r->locations.size() != 2 || r->description != L"file of " + std::to_wstring(pe.size()) + L" bytes, PE";
        }
        if (r->name == L"Kept")
            failures += r->script != (user / "anomalies" / "broken.py").wstring() || r->level != zefra::ANOMALY_ERROR;
    }
    // The shipped PE scanner gave way; the failing classes logged errors
    // and ended only themselves.
    failures += !names.count(L"AlwaysThere") || !names.count(L"Kept");
    failures += names.count(L"Overlay") + names.count(L"Raises") + names.count(L"Garbage") + names.count(L"NotAScanner");
    if (failures)
        std::fprintf(stderr, "records:%s\n", [&] {
            std::string s;
            for (const auto& n : names)
                s += " " + zefra::ConvertToUtf8(n);
            return s;
        }().c_str());
    return failures;
}

TEST(PythonAnomalyScanners, UserFilesReplaceShippedOnesAndFailAlone)
{
    const TestFolder folder;
    EXPECT_EXIT(std::exit(UserScannersReplaceAndFailAlone()), testing::ExitedWithCode(0), "");
}

// The byte code a scan compiled is kept in the cache folder and read back by
// a later scan while the scanner's text is the same; an edited scanner, or a
// damaged cache file, is compiled again from its text.
int CompiledScannersAreKeptWhileTheirTextIs()
{
    const fs::path user = TempFolder("code-cache-user");
    const fs::path cache = TempFolder("code-cache");
    fs::create_directories(user / "anomalies");
    auto writeScanner = [&](const char* version) {
        std::ofstream(user / "anomalies" / "probe.py", std::ios::trunc) << "class Probe:\n"
                                                                           "    def scan(self, ctx):\n"
                                                                           "        yield 'version "
                                                                        << version << "', [(0, 1)]\n";
    };
    auto env = StartPython(user);
    env->SetCachePath(cache);
    const Bytes pe = ReadAll(fs::path(buildpaths::FixtureDir()) / "sample-x86_64.exe");
    auto probe = [&]() -> std::wstring {
        auto anomalies = Scan(pe, env);
        for (const auto& r : anomalies->GetRecords())
            if (r->name == L"Probe")
                return r->description;
        return L"(no record)";
    };
    // The cache files of the probe: by their node, which a rewrite replaces.
    auto cacheFiles = [&] {
        std::set<std::pair<std::string, ino_t>> files;
        for (const auto& entry : fs::directory_iterator(cache)) {
            struct stat st {};
            if (entry.path().filename().string().rfind("anomaly-", 0) == 0 && ::stat(entry.path().c_str(), &st) == 0)
                files.insert({entry.path().string(), st.st_ino});
        }
        return files;
    };
    int failures = 0;
    auto expect = [&](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "%s\n", what);
            ++failures;
        }
    };
    writeScanner("1");
    expect(probe() == L"version 1", "the first scan does not run the scanner");
    const auto written = cacheFiles();
    expect(!written.empty(), "no byte code kept");
    expect(probe() == L"version 1", "the scan from the kept byte code differs");
    expect(cacheFiles() == written, "the byte code was compiled and written again for the same text");

    writeScanner("2");
    expect(probe() == L"version 2", "an edited scanner ran from the byte code of its old text");

    for (const auto& [file, node] : cacheFiles())
        std::ofstream(file, std::ios::binary | std::ios::trunc) << "not a cache file";
    expect(probe() == L"version 2", "a damaged cache file changed the scan");
    return failures;
}

TEST(PythonAnomalyScanners, CompiledScannersAreKeptWhileTheirTextIs)
{
    const TestFolder folder;
    EXPECT_EXIT(std::exit(CompiledScannersAreKeptWhileTheirTextIs()), testing::ExitedWithCode(0), "");
}

} // namespace

} // namespace anomalies_python_test
