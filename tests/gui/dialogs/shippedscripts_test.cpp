// The scripts the lister offers: scriptscan's walk of the two script
// folders and the header it reads (called as the lister calls it, through
// RunPythonFunction), and each shipped script run as a script run runs it
// (ZScript::RunScript, as __main__) against a real analysis, with a
// stand-in for the `gui` object that records what the script printed and
// handed over, and refuses markup that the output pane would not show.
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "gui/app/pymodule.h"
#include "gui/app/pyrunner.h"
#include "tests/support/buildpaths.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>
#include <wx/artprov.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>

#include <unistd.h>

namespace shippedscripts_test {

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

const fs::path kData = fs::path(buildpaths::SourceDir()) / "data";

fs::path TestRoot()
{
    return fs::temp_directory_path() / ("quorix-shippedscripts-" + std::to_string(getpid()));
}

void Write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The stand-in `gui`: print keeps formatted text, and checks it as the
// output pane reads it (known tags, balanced, "\[" for a plain bracket).
const char* const kStandInGui = R"(
import re

class StandInGui:
    TAGS = {"normal", "warning", "error", "odd", "info", "clean", "ea", "va", "fa", "rva", "url"}

    def __init__(self):
        self.text = ""
        self.opened = None
        self.progress_values = []

    def check(self, text):
        stack = []
        for match in re.finditer(r"(\\?)\[(/?)([^\]:]*)(?::[^\]]*)?\]", text):
            if match.group(1):
                continue
            name = match.group(3)
            if name not in self.TAGS:
                raise AssertionError("unknown tag %r in %r" % (name, text))
            if match.group(2):
                if not stack or stack.pop() != name:
                    raise AssertionError("unbalanced tag %r in %r" % (name, text))
            else:
                stack.append(name)
        if stack:
            raise AssertionError("unclosed tags %r in %r" % (stack, text))

    def print(self, *args, **kwargs):
        line = " ".join(str(a) for a in args)
        self.check(line)
        self.text += line + kwargs.get("end", "\n")

    def write(self, text):
        self.text += text

    def idle(self):
        pass

    def progress(self, value):
        if not 0 <= value <= 255:
            raise ValueError("progress %r" % value)
        self.progress_values.append(value)

    def open_after(self, data, name="from_script", filetype=""):
        self.opened = (bytes(data), name)
)";

class ScriptsTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_env = std::make_shared<zefra::AnalysisEnvironment>("", kData, TestRoot() / "user", "", "", "");
        if (!Py_IsInitialized())
            SetScriptEnvironment(s_env);
        s_env->GetPython()->SetModuleDirectories({kData});
        Locks locks;
        py::list path = py::module_::import("sys").attr("path");
        if (!path.contains(kData.string()))
            path.append(kData.string());
        py::module_::import("quorix"); // the engine's classes
    }

    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(TestRoot(), ignored);
    }

    struct Locks {
        std::lock_guard<std::recursive_mutex> lock{s_env->GetPython()->GetPybindLock()};
        py::gil_scoped_acquire gil;
    };

    static std::shared_ptr<zefra::Analysis> Analyse(std::shared_ptr<zefra::File> file)
    {
        auto analysis = s_env->NewAnalysis(std::move(file));
        analysis->Run();
        return analysis;
    }
    static std::shared_ptr<zefra::Analysis> AnalyseBytes(const std::string& bytes)
    {
        return Analyse(std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                                           L"bytes.bin", L""));
    }

    // Runs data/scripts/<script> on the analysis; answers the stand-in
    // `gui` it used. Hold Locks.
    static py::object Run(const std::shared_ptr<zefra::Analysis>& analysis, const std::string& script)
    {
        py::dict scope;
        py::exec(kStandInGui, scope);
        py::object gui = scope["StandInGui"]();
        py::dict globals;
        globals["analysis"] = analysis;
        globals["gui"] = gui;
        s_env->GetPython()->RunScript(kData / "scripts" / script, {}, globals, true);
        return gui;
    }
    static std::string Printed(const py::object& gui) { return gui.attr("text").cast<std::string>(); }

    // The error a script run raises, empty when none.
    static std::string Failure(const std::shared_ptr<zefra::Analysis>& analysis, const std::string& script)
    {
        try {
            Run(analysis, script);
        } catch (const py::error_already_set& e) {
            return e.what();
        }
        return {};
    }

    static std::shared_ptr<zefra::AnalysisEnvironment> s_env;
};

std::shared_ptr<zefra::AnalysisEnvironment> ScriptsTest::s_env;

using ScriptScanTest = ScriptsTest;
using ShippedScriptsTest = ScriptsTest;

std::string Hex(std::uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

// ---------------------------------------------------------------------------
// scriptscan.get_scripts

struct Listed {
    std::string path, name;
    std::uint64_t size;
    std::string category, origin, author, description, icon;
};

std::vector<Listed> GetScripts(zefra::ZScript& python, const fs::path& data, const fs::path& user)
{
    std::vector<Listed> listed;
    const py::object result =
        RunPythonFunction(python, "scriptscan", "get_scripts", data.string(), user.string());
    for (const py::handle entry : result) {
        const auto t = entry.cast<py::tuple>();
        EXPECT_EQ(t.size(), 8u);
        listed.push_back({t[0].cast<std::string>(), t[1].cast<std::string>(), t[2].cast<std::uint64_t>(),
                          t[3].cast<std::string>(), t[4].cast<std::string>(), t[5].cast<std::string>(),
                          t[6].cast<std::string>(), t[7].cast<std::string>()});
    }
    return listed;
}

// The header's items and their defaults; helper folders, private names and
// files that are no UTF-8 text are left out; a user script replaces the
// data script at the same place; the list is sorted by category and name.
TEST_F(ScriptScanTest, ReadsHeadersWithDefaultsAndLetsUserScriptsReplaceDataScripts)
{
    const fs::path data = TestRoot() / "scan" / "data", user = TestRoot() / "scan" / "user";
    Write(data / "scripts" / "Tools" / "full.py", "#!/usr/bin/env python3\n# -*- coding: utf-8 -*-\n"
                                                  "\"\"\"Something.\n\nname: Full header\nCategory: Zeta\n"
                                                  "Author: Ann \xc3\xa9\nIcon: wxART_CRYPT\n"
                                                  "Description: first part\n    second part\nNot: a key\n\"\"\"\n"
                                                  "print('x')\n");
    Write(data / "scripts" / "Tools" / "plain.py", "'''Only a docstring here.\n\nMore text.'''\n");
    Write(data / "scripts" / "Tools" / "badicon.py", "\"\"\"Name: Bad icon\nIcon: ../../etc/passwd\n\"\"\"\n");
    Write(data / "scripts" / "bare.py", "print(1)\n");
    Write(data / "scripts" / "Tools" / "replaced.py", "\"\"\"Name: From data\"\"\"\n");
    Write(user / "scripts" / "Tools" / "replaced.py", "\"\"\"Name: From user\"\"\"\n");
    Write(user / "scripts" / "mine.py", "\"\"\"Name: Mine\nCategory: Alpha\"\"\"\n");
    Write(data / "scripts" / "utils" / "helper.py", "\"\"\"Name: Helper\"\"\"\n");
    Write(data / "scripts" / "Tools" / "utils" / "deeper.py", "\"\"\"Name: Deeper helper\"\"\"\n");
    Write(data / "scripts" / "_private.py", "\"\"\"Name: Private\"\"\"\n");
    Write(data / "scripts" / "Tools" / "latin1.py", "\"\"\"Name: caf\xe9\"\"\"\n");
    Write(data / "scripts" / "notes.txt", "not a script\n");
    // A file longer than the head that is read lists too.
    Write(data / "scripts" / "Tools" / "long.py", "\"\"\"Name: Long \xc3\xa9\"\"\"\n" + std::string(70000, '#'));

    Locks locks;
    const auto listed = GetScripts(*s_env->GetPython(), data, user);
    std::vector<std::string> names;
    for (const auto& script : listed)
        names.push_back(script.name);
    EXPECT_EQ(names, (std::vector<std::string>{"bare", "Mine", "Bad icon", "From user", "Long \xc3\xa9", "plain",
                                               "Full header"}));
    ASSERT_EQ(listed.size(), 7u);

    const Listed& full = listed[6];
    EXPECT_EQ(full.path, (data / "scripts" / "Tools" / "full.py").string());
    EXPECT_EQ(full.size, fs::file_size(full.path));
    EXPECT_EQ(full.category, "Zeta");
    EXPECT_EQ(full.origin, "data");
    EXPECT_EQ(full.author, "Ann \xc3\xa9");
    EXPECT_EQ(full.description, "first part second part");
    EXPECT_EQ(full.icon, "wxART_CRYPT");

    const Listed& plain = listed[5];
    EXPECT_EQ(plain.category, "Tools");
    EXPECT_EQ(plain.author, "");
    EXPECT_EQ(plain.description, "Only a docstring here.");
    EXPECT_EQ(plain.icon, "wxART_VIEW_SCRIPT");
    EXPECT_EQ(listed[2].icon, "wxART_VIEW_SCRIPT");
    EXPECT_EQ(listed[0].category, "");
    EXPECT_EQ(listed[0].description, "");
    EXPECT_EQ(listed[3].path, (user / "scripts" / "Tools" / "replaced.py").string());
    EXPECT_EQ(listed[3].origin, "user");
    EXPECT_EQ(listed[1].origin, "user");
}

// An empty folder name adds nothing (it is not the working folder), and a
// missing folder is no error.
TEST_F(ScriptScanTest, EmptyOrMissingFoldersListNothing)
{
    const fs::path work = TestRoot() / "work";
    Write(work / "scripts" / "stray.py", "\"\"\"Name: Stray\"\"\"\n");
    const fs::path before = fs::current_path();
    fs::current_path(work);
    Locks locks;
    EXPECT_TRUE(GetScripts(*s_env->GetPython(), "", "").empty());
    EXPECT_TRUE(GetScripts(*s_env->GetPython(), TestRoot() / "absent", "").empty());
    fs::current_path(before);
}

// Every shipped script lists with a name, a category, an author, a
// description and an icon the art provider has; the helper modules do not.
TEST_F(ScriptScanTest, ShippedScriptsListWithTheirHeaders)
{
    Locks locks;
    const auto listed = GetScripts(*s_env->GetPython(), kData, "");
    EXPECT_GE(listed.size(), 8u);
    for (const auto& script : listed) {
        SCOPED_TRACE(script.path);
        EXPECT_EQ(script.path.find("/utils/"), std::string::npos);
        EXPECT_NE(script.name, fs::path(script.path).stem().string());
        EXPECT_FALSE(script.category.empty());
        EXPECT_FALSE(script.author.empty());
        EXPECT_GT(script.description.size(), 20u);
        EXPECT_TRUE(wxArtProvider::GetBitmapBundle(script.icon, "wxART_OTHER_C").IsOk()) << script.icon;
    }
}

// ---------------------------------------------------------------------------
// The shipped scripts

// Every function of the ELF, once, with a link to its virtual address.
TEST_F(ShippedScriptsTest, ListFunctionsLinksEveryFunction)
{
    auto analysis = Analyse(std::make_shared<zefra::CFile>(fs::path(buildpaths::FixtureDir()) / "sample-native.elf"));
    const auto functions = analysis->GetAnnotation(zefra::MakeTag("FUNC"));
    ASSERT_TRUE(functions);
    ASSERT_GT(functions->size(), 3u);
    std::multiset<std::string> expected;
    for (auto it = functions->begin(); !it.AtEnd(); ++it)
        expected.insert(Hex(analysis->GetMapping()->Ea2Va(it.GetAddress())));

    Locks locks;
    const std::string text = Printed(Run(analysis, "Code/list_functions.py"));
    EXPECT_EQ(text.substr(0, text.find('\n')), std::to_string(functions->size()) + " functions");
    std::multiset<std::string> linked;
    const std::regex link(R"(\[va\]([0-9a-f]+)\[/va\])");
    for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it)
        linked.insert((*it)[1]);
    EXPECT_EQ(linked, expected);
    EXPECT_NE(text.find(" main\n"), std::string::npos) << text;
}

// Strings of each kind come under their heading, with brackets escaped;
// ordinary strings and a version number are left out.
TEST_F(ShippedScriptsTest, InterestingStringsAreGroupedByKind)
{
    std::string bytes(64, '\0');
    for (const char* text : {"http://evil.example/payload[1].bin", "C:\\Windows\\System32\\drivers\\etc\\hosts",
                             "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows", "connect to 192.168.10.20 now",
                             "cmd.exe /c del /q everything", "an ordinary sentence of text", "version 1.2.3.4.5"})
        bytes += std::string(text) + std::string(16, '\0');
    auto analysis = AnalyseBytes(bytes);

    Locks locks;
    const std::string text = Printed(Run(analysis, "Strings/interesting_strings.py"));
    for (const char* expected : {"URLs (1)\n", "payload\\[1].bin", "File paths (1)\n", "System32", "Registry keys (1)\n",
                                 "IP addresses (1)\n", "192.168.10.20", "Shell commands (1)\n", "del /q"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    EXPECT_EQ(text.find("ordinary"), std::string::npos) << text;
    EXPECT_EQ(text.find("1.2.3.4.5"), std::string::npos) << text;

    EXPECT_EQ(Printed(Run(AnalyseBytes(std::string(4096, 'A')), "Strings/interesting_strings.py")),
              "No interesting string found.\n");
}

// The PE that the encapsulation script builds around 4096 bytes of every
// value: its .text region reads 8 bits per byte and is marked, its headers
// (mostly zeros) are not.
TEST_F(ShippedScriptsTest, SectionEntropyMeasuresEachRegion)
{
    std::string code;
    for (int i = 0; i < 4096; ++i)
        code += static_cast<char>(i & 0xFF);
    Locks locks;
    const std::string pe =
        py::module_::import("scripts.PE.save_as_new_pe").attr("build_pe")(py::bytes(code)).cast<std::string>();
    auto analysis = AnalyseBytes(pe);
    const std::string text = Printed(Run(analysis, "Entropy/section_entropy.py"));

    const std::regex text_line(R"(\[va\]([0-9a-f]+)\[/va\] +(\d+) +4096 +8\.00 \.text  \[warning\]packed)");
    EXPECT_TRUE(std::regex_search(text, text_line)) << text;
    std::smatch headers;
    ASSERT_TRUE(std::regex_search(text, headers, std::regex(R"(\n\[va\][0-9a-f]+\[/va\] +\d+ +\d+ +([0-9.]+) +([^\n]*)\n)")))
        << text;
    EXPECT_LT(std::stod(headers[1]), 2.0) << text;
    EXPECT_EQ(headers[2].str().find("packed"), std::string::npos) << text;
}

// 16 KiB of random bytes in the middle of text: one run, with the string
// just after it and not the one far away. The random bytes avoid zeros and
// printable characters (160 values, 7.3 bits per byte), so that they hold
// no strings of their own to crowd the list.
TEST_F(ShippedScriptsTest, EntropySpikeComesWithTheStringsNearIt)
{
    std::string bytes;
    while (bytes.size() < 0x7C00)
        bytes += "plain words of a text file\n";
    bytes.resize(0x8000, '\0');
    bytes.replace(0x2000, 15, "FAR_AWAY_STRING");
    std::mt19937 random(51);
    for (int i = 0; i < 0x4000; ++i) {
        const unsigned value = 1 + random() % 160;
        bytes += static_cast<char>(value < 0x20 ? value : value + 0x5F);
    }
    bytes += std::string(16, '\0') + "SECRET_KEY_NEAR_BLOB" + std::string(16, '\0');
    while (bytes.size() < 0x10000)
        bytes += "plain words of a text file\n";
    auto analysis = AnalyseBytes(bytes);

    Locks locks;
    const py::object gui = Run(analysis, "Entropy/entropy_spikes.py");
    const std::string text = Printed(gui);
    const std::string start = Hex(analysis->GetMapping()->Ea2Va(analysis->GetMapping()->Off2Ea(0x8000)));
    EXPECT_EQ(text.rfind("16384 bytes at [va]" + start + "[/va] entropy 7.", 0), 0u) << text;
    EXPECT_EQ(text.find("bytes at", text.find("bytes at") + 1), std::string::npos) << text;
    EXPECT_NE(text.find("SECRET_KEY_NEAR_BLOB"), std::string::npos) << text;
    EXPECT_EQ(text.find("FAR_AWAY_STRING"), std::string::npos) << text;
    EXPECT_FALSE(gui.attr("progress_values").cast<std::vector<int>>().empty());

    EXPECT_EQ(Printed(Run(AnalyseBytes(std::string(0x6000, 'x')), "Entropy/entropy_spikes.py")).rfind("No run", 0),
              0u);
}

// The selected bytes: the XOR key they were encoded with comes first; the
// carving and the encapsulation hand over new files; nothing selected is
// the script's error.
TEST_F(ShippedScriptsTest, SelectionScriptsWorkOnTheSelectedBytes)
{
    std::string plain;
    for (int i = 0; i < 20; ++i)
        plain += "MZ" + std::string(200, '\0') + "This program cannot be run in DOS mode" + std::string(300, '\0');
    const std::string key = "K3y!";
    std::string bytes(0x100, 'x');
    for (std::size_t i = 0; i < plain.size(); ++i)
        bytes += static_cast<char>(plain[i] ^ key[i % key.size()]);
    bytes += std::string(0x100, 'y');
    auto analysis = AnalyseBytes(bytes);
    const auto& mapping = *analysis->GetMapping();
    const zefra::Address start = mapping.Off2Ea(0x100), end = mapping.Off2Ea(0x100 + plain.size());

    Locks locks;
    EXPECT_NE(Failure(analysis, "Selection/xor_key_guess.py").find("ValueError: nothing is selected"),
              std::string::npos);
    analysis->Select(zefra::SelectedRange(start, end));
    const std::string guessed = Printed(Run(analysis, "Selection/xor_key_guess.py"));
    const std::size_t first = guessed.find('\n') + 1;
    EXPECT_EQ(guessed.substr(first, guessed.find('\n', first) - first).rfind("key 4b337921 (4 bytes): 100.0% readable: MZ", 0),
              0u)
        << guessed;

    const py::object carved = Run(analysis, "Selection/carve_selection.py");
    const auto opened = carved.attr("opened").cast<std::pair<std::string, std::string>>();
    EXPECT_EQ(opened.first, bytes.substr(0x100, plain.size()));
    EXPECT_EQ(opened.second, "carved_" + Hex(mapping.Ea2Va(start)) + "-" + Hex(mapping.Ea2Va(end - 1) + 1) + ".bin");

    // Named after the selection's start (file offset 0x100), printed as the
    // program prints addresses.
    for (const auto& [script, name] : {std::pair{"PE/save_as_new_pe.py", "new_pe_at_00000100.exe"},
                                       std::pair{"ELF/save_as_new_elf.py", "new_elf_at_00000100.elf"}}) {
        SCOPED_TRACE(script);
        const auto built = Run(analysis, script).attr("opened").cast<std::pair<std::string, std::string>>();
        EXPECT_EQ(built.second, name);
        EXPECT_NE(built.first.find(opened.first), std::string::npos);
    }
}

} // namespace

} // namespace shippedscripts_test
