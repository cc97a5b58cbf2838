// Speed of the source text view on a 30 MB script: the text made by the
// engine from a real file, then the time from the decompiler's "finished"
// event to the text in the editor and the first screen drawn, a key typed
// at the top and the lexer switched on. Needs an X display; run by hand
// (build/bin/bench_srcview [--screenshots=DIR]). With --screenshots it saves
// the screen with a small file of each language in both themes.
#include "engine/code/decompiler.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "gui/app/events.h"
#include "gui/toolkit/choice.h"
#include "gui/views/srcview.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/testapp.h"
#include "bench/gui/guibench.h"

#include <wx/frame.h>
#include <wx/stc/stc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using guibench::Ms;
using guibench::Pump;

const zefra::Tag DecompilerTag = zefra::MakeTag("DCMP");

// Callers fetch the annotation as soon as this returns, so they count on Run having done its work
// by then.
std::shared_ptr<zefra::Analysis> Analyse(const fs::path& path)
{
    auto analysis = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(std::make_shared<zefra::FileMapped>(path));
    analysis->Run();
    return analysis;
}

// A Python script of about `size` bytes: functions with loops, strings and
// comments, as a large generated or bundled script has them.
void WriteScript(const fs::path& path, std::size_t size)
{
    std::ofstream out(path, std::ios::binary);
    std::size_t written = 0;
    // Only whole functions are written, so the file ends with the block that reaches the size and
    // may exceed it by less than one block. A size of 0 gives an empty file.
    for (unsigned n = 0; written < size; ++n) {
        // The template takes a little over 200 characters and each number at most 10 digits, so a
        // block fits. snprintf returns the length the text needs, even when it had to cut it, so a
        // longer template needs a larger buffer or the write below would read past its end.
        char block[512];
        // The running number keeps the functions distinct, while the remainders keep the other
        // values small: n = 100 gives handler_100 with count=3 and the factor 9.
        const int len = std::snprintf(block, sizeof block,
                                      "def handler_%u(request, count=%u):\n"
                                      "    # checks the request and answers it\n"
                                      "    for i in range(count):\n"
                                      "        if request.get(\"key_%u\") is None:\n"
                                      "            return \"missing value %u\"\n"
                                      "    return str(count * %u)\n\n",
                                      n, n % 97, n, n, n % 13);
        out.write(block, len);
        written += std::size_t(len);
    }
}

// The language must equal an entry of the view's language choice letter for letter, because
// Screenshots compares the two as strings. It also becomes part of the screenshot's name.
struct Sample
{
    const char* language;
    const char* file;
    const char* text;
};

// The file names differ, so no sample overwrites another in the work folder.
const Sample kSamples[] = {
    {"Python", "script.py",
     "#!/usr/bin/env python3\n# Collects the files of a folder.\nimport os\n\n\nclass Walker:\n"
     "    def __init__(self, root):\n        self.root = root\n\n    def files(self):\n"
     "        for name in os.listdir(self.root):\n            if name.endswith(\".txt\"):\n"
     "                yield os.path.join(self.root, name)\n\n\nprint(list(Walker(\"/tmp\").files()), 42)\n"},
    {"Json", "data.json",
     "{\n  \"name\": \"sample\",\n  \"version\": 3,\n  \"enabled\": true,\n  \"ratio\": 0.75,\n"
     "  \"tags\": [\"alpha\", \"beta\\u0041\"],\n  \"owner\": null,\n"
     "  \"nested\": {\"url\": \"http://example.invalid/x\", \"list\": [1, 2, 3]}\n}\n"},
    {"Javascript", "page.js",
     "// Decodes the payload.\nvar data = \"aGVsbG8=\";\nfunction decode(s) {\n  let out = unescape(s);\n"
     "  if (out.length > 10) { return out.substr(0, 10); }\n  console.log('short', 12);\n  return out;\n}\n"},
    {"C++", "tool.cpp",
     "#include <cstdio>\n/* entry */\nint main(int argc, char** argv)\n{\n    const char* name = \"x\";\n"
     "    for (int i = 0; i < argc; ++i)\n        std::printf(\"%s %c\\n\", argv[i], 'y');\n    return 0;\n}\n"},
    {"Bash", "setup.sh",
     "#!/bin/sh\n# installs the tool\nfor f in *.conf; do\n  if [ -f \"$f\" ]; then\n"
     "    echo \"copy $f\" `date` 42\n  fi\ndone\n"},
    {"Batch", "run.bat",
     "@echo off\nrem starts the service\nset NAME=svc\nif errorlevel 1 goto end\n"
     "echo \"%NAME%\" 12\n:end\n"},
    {"VBA", "macro.vba",
     "Attribute VB_Name = \"Module1\"\n' runs on open\nSub AutoOpen()\n    Dim s As String\n"
     "    s = \"cmd /c calc\" & &H20\n    If Len(s) > 3 Then Call Shell(s, 0)\nEnd Sub\n"},
    {"AutoIT", "tool.au3",
     "#include <File.au3>\n; copies a file\nLocal $sPath = @TempDir & \"\\x.txt\"\n"
     "Func Main()\n    If FileExists($sPath) Then Return 1\n    Return 0\nEndFunc\n"},
    {"Xml", "config.xml",
     "<?xml version=\"1.0\"?>\n<!-- settings -->\n<config version=\"2\">\n  <item name='a'>12</item>\n"
     "  <![CDATA[raw text]]>\n  <entity>&amp;</entity>\n</config>\n"},
    {"Html", "page.html",
     "<html>\n<head><title>Test</title></head>\n<!-- comment -->\n<body class=\"main\">\n"
     "  <p>Text &amp; more <b>bold</b> <unknown>x</unknown></p>\n  <a href='x.html'>link</a>\n</body>\n</html>\n"},
    {"Excel", "sheet.txt", "for x in 1 2; do echo \"cell $x\" 3; done\n"},
};

// Posts the decompiler's "finished" event as the engine does.
void AnnounceText(const std::shared_ptr<zefra::Analysis>& analysis)
{
    // Posting only queues the event. The caller has to turn the event loop, or process the pending
    // events, before the view can react.
    PostToHub(AnnotationEvent(EVT_ANNOTATION_FINISHED, analysis->GetId(), DecompilerTag));
}

// Gives each sample an analysis, a panel and a view of its own and removes both windows before the
// next, so each picture shows one view filling the frame.
void Screenshots(const fs::path& shots, const fs::path& work, wxFrame* frame)
{
    for (const Sample& sample : kSamples) {
        const fs::path path = work / sample.file;
        std::ofstream(path, std::ios::binary) << sample.text;
        auto analysis = Analyse(path);
        // The cast gives null when there is no such annotation or it is of another type. The
        // sample is then skipped before any window is made, so nothing needs cleaning up.
        auto text = std::dynamic_pointer_cast<const zefra::TextDecompiler>(analysis->GetAnnotation(DecompilerTag));
        std::printf("%-10s %-10s detected as \"%s\"\n", sample.language, sample.file,
                    text ? text->GetLanguage().c_str() : "(no text decompiler)");
        if (!text)
            continue;
        // The panel stays hidden and only serves the view, which is a child of the frame and is
        // laid out by the frame's sizer.
        auto* panel = new ProjectPanel(&GetTestApp(), analysis, frame, nullptr, wxDefaultSize, false);
        panel->Hide();
        auto* view = new SrcView(panel, frame);
        frame->GetSizer()->Add(view, 1, wxEXPAND);
        frame->Layout();
        AnnounceText(analysis);
        Pump();
        // The language detected can differ from the sample's; the wanted one is then picked
        // through the choice, as a user would.
        if (view->GetCurrentLanguage() != sample.language) {
            MyChoice* choice = view->GetLanguageChoice();
            for (unsigned i = 0; i < choice->GetCount(); ++i)
                if (choice->GetString(int(i)) == sample.language)
                    choice->SetSelection(int(i));
            // Setting a selection from code sends no event in wx, so the event of a user's pick is
            // made here. ProcessEvent handles it before it returns.
            wxCommandEvent pick(wxEVT_CHOICE, choice->GetId());
            choice->GetEventHandler()->ProcessEvent(pick);
        }
        // A change and a saved change show their markers.
        view->GetEditor()->GotoPos(view->GetEditor()->PositionFromLine(2));
        // Lines count from 0, so the space goes to the start of the third line, where the caret
        // was just put.
        view->GetEditor()->AddText(" ");
        Pump();
        guibench::Screenshots(shots, std::string("srcview-") + sample.language);
        // Clearing with true also deletes the view. It goes before the panel it was built with.
        frame->GetSizer()->Clear(true);
        panel->Destroy();
        Pump();
    }
}

} // namespace

int main(int argc, char** argv)
{
    fs::path shots;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. The prefix has 14 characters: "--screenshots=out" gives "out". An empty value
        // leaves the pictures off, and other arguments are ignored.
        if (arg.rfind("--screenshots=", 0) == 0)
            shots = arg.substr(14);
    }
    if (!shots.empty())
        fs::create_directories(shots);
    const fs::path root = guibench::MakeRoot(buildpaths::BuildRoot());
    wxFrame* frame = guibench::StartWindows(new TestApp, argv);
    if (!frame)
        return 1;
    const fs::path work = root / "work";
    fs::create_directories(work);

    if (!shots.empty())
        Screenshots(shots, work, frame);

    const fs::path script = work / "large.py";
    // 30u << 20 is 31,457,280 bytes, so the size printed below, in units of 1e6 bytes, is about
    // 31.5 MB.
    WriteScript(script, 30u << 20);
    // Started after the script is written, so that only its analysis is timed. The variable is set
    // again in each round below.
    auto start = Clock::now();
    auto analysis = Analyse(script);
    auto text = std::dynamic_pointer_cast<const zefra::TextDecompiler>(analysis->GetAnnotation(DecompilerTag));
    if (!text) {
        std::printf("the engine made no text of %s\n", script.c_str());
        return 1;
    }
    std::printf("%s: %.1f MB, %zu characters, language \"%s\"; analysis %.0f ms\n", script.c_str(),
                double(fs::file_size(script)) / 1e6, text->GetText().size(), text->GetLanguage().c_str(),
                Ms(start, Clock::now()));

    auto* panel = new ProjectPanel(&GetTestApp(), analysis, frame, nullptr, wxDefaultSize, false);
    panel->Hide();
    auto* view = new SrcView(panel, frame);
    frame->GetSizer()->Add(view, 1, wxEXPAND);
    frame->Layout();
    // The empty view is laid out and drawn here, so that this work does not fall into the first
    // round.
    Pump();

    // Both times run from the same start, so a screen time includes the load time of its round.
    std::vector<double> loads, screens;
    // The results below use fixed indices: 2 for the median and 4 for the maximum of five rounds.
    // Another number of rounds needs other indices.
    for (int round = 0; round < 5; ++round) {
        start = Clock::now();
        AnnounceText(analysis);
        // Handles the queued event without a full turn of the loop, so the clock read next comes
        // after the text is loaded and before the repaint asked for below.
        wxTheApp->ProcessPendingEvents();
        const auto loaded = Clock::now();
        // Update paints what is invalid at once, and Pump handles the events that follow; only
        // then is the second time taken.
        view->Update();
        Pump();
        loads.push_back(Ms(start, loaded));
        screens.push_back(Ms(start, Clock::now()));
    }
    // Times of 90, 70, 80, 200 and 75 ms become 70, 75, 80, 90 and 200, so the median is 80 and
    // one slow round does not move it. After sorting, equal indices of the two lists no longer
    // mean the same round.
    std::sort(loads.begin(), loads.end());
    std::sort(screens.begin(), screens.end());
    std::printf("load into the editor: median %.0f ms (min %.0f, max %.0f)\n", loads[2], loads[0], loads[4]);
    std::printf("load and first screen drawn: median %.0f ms (min %.0f, max %.0f)\n", screens[2], screens[0],
                screens[4]);
    std::printf("editor: %d bytes, %d lines, wrap %s, language \"%s\"\n", view->GetEditor()->GetLength(),
                view->GetEditor()->GetLineCount(), view->GetEditor()->GetWrapMode() ? "on" : "off",
                view->GetCurrentLanguage().utf8_str().data());

    // The character goes in front of the whole text and turns the first line, a def, into a
    // comment. It is not undone, so the steps below work on the changed text.
    const double typed = guibench::Timed(view, [&] {
        view->GetEditor()->GotoPos(0);
        view->GetEditor()->AddText("#");
    });
    std::printf("a character typed at the top, marked and drawn: %.1f ms\n", typed);
    const double lexed = guibench::Timed(view, [&] { view->SetLanguage("Python"); });
    std::printf("Python lexer switched on for the whole text, first screen: %.0f ms\n", lexed);
    // Scintilla styles text on demand up to the last line shown, so this jump can include the
    // styling of everything before the end. It has to follow the language switch.
    const double end = guibench::Timed(view, [&] { view->GetEditor()->DocumentEnd(); });
    std::printf("jump to the end with the lexer on: %.0f ms\n", end);
    // wx deletes a top-level window only when the event loop turns, so the events are pumped
    // before the toolkit is shut down.
    frame->Destroy();
    Pump();
    wxEntryCleanup();
    // With an error code, remove_all does not throw on a failed removal, so leftover files do not
    // change the exit status.
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
