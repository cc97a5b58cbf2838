// Byte transforms over a 100 MB selection: base64 decode, XOR and zlib
// decompress through the transformer (milliseconds per MB of input, per
// step), and the longest time the GUI thread is held while the transform
// dialog previews a 100 MB input (the longest gap between the ticks of a
// 10 ms timer). Run by hand under an X display: build/bin/bench_transform
// [megabytes].
#include "bench/gui/guibench.h"

#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/transform/transform.h"
#include "gui/app/pymodule.h"
#include "gui/dialogs/transformdialog.h"
#include "gui/workspace/transformpreview.h"
#include "tests/support/buildpaths.h"

#include <wx/timer.h>

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <random>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using guibench::Ms;

namespace {

std::string Base64(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out += digits[v >> 18 & 63];
        out += digits[v >> 12 & 63];
        out += digits[v >> 6 & 63];
        out += digits[v & 63];
    }
    if (i < bytes.size()) {
        const std::uint32_t v = bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0);
        out += digits[v >> 18 & 63];
        out += digits[v >> 12 & 63];
        out += i + 1 < bytes.size() ? digits[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::vector<std::uint8_t> Compressed(const std::vector<std::uint8_t>& bytes)
{
    uLongf size = compressBound(bytes.size());
    std::vector<std::uint8_t> out(size);
    if (compress2(out.data(), &size, bytes.data(), bytes.size(), 1) != Z_OK)
        throw std::runtime_error("zlib refused the input");
    out.resize(size);
    return out;
}

// Data that compresses like a program: runs, repeated words and noise.
std::vector<std::uint8_t> Sample(std::size_t size)
{
    std::mt19937 random(52);
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = (i / 64) % 3 == 0 ? std::uint8_t(random()) : std::uint8_t(i % 13);
    return bytes;
}

void TimeStep(zefra::Transformer& transformer, const char* name, const std::vector<std::uint8_t>& input,
              std::vector<zefra::TransformValue> values)
{
    const auto start = Clock::now();
    std::string out;
    try {
        out = transformer.Transform(input.data(), input.size(), name, values);
    } catch (const std::exception& e) {
        std::printf("  %-18s failed: %s\n", name, e.what());
        return;
    }
    const double ms = Ms(start, Clock::now());
    std::printf("  %-18s %8.1f ms  %6.2f ms/MB of input  (%.1f MB out)\n", name, ms,
                ms / (double(input.size()) / 1e6), double(out.size()) / 1e6);
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t megabytes = 100;
    if (argc > 1)
        megabytes = std::max(1, std::atoi(argv[1]));
    const std::size_t size = megabytes * 1000000;
    const fs::path root = guibench::MakeRoot(buildpaths::BuildRoot());
    int toolkitArgc = 1;
    if (!guibench::StartToolkit(new TestApp, toolkitArgc, argv))
        return 1;
    // The transforms are Python classes.
    SetScriptEnvironment(GetTestApp().GetAnalysisEnvironment());
    auto transformer = GetTestApp().GetAnalysisEnvironment()->GetTransformer();
    if (!transformer) {
        std::printf("no transformer\n");
        return 1;
    }

    const std::vector<std::uint8_t> plain = Sample(size);
    const std::string text = Base64(plain);
    const std::vector<std::uint8_t> encoded(text.begin(), text.end());
    const std::vector<std::uint8_t> packed = Compressed(plain);
    std::printf("steps over %zu MB:\n", megabytes);
    TimeStep(*transformer, "base64 decode", encoded, {});
    TimeStep(*transformer, "xor", plain, {std::vector<std::uint8_t>{0x5a, 0xa5}});
    TimeStep(*transformer, "zlib decompress", packed, {});

    // The dialog previews a chain over the whole input; a 10 ms timer ticks
    // meanwhile, and the longest gap between ticks is how long the GUI
    // thread was held at once.
    zefra::TransformChain chain;
    chain.Add("xor", {std::vector<std::uint8_t>{0x5a}});
    chain.Add("xor", {std::vector<std::uint8_t>{0x5a}});
    auto input = std::make_shared<zefra::FileBuffer>(plain, L"input", L"");
    auto* dialog = new TransformDialog(GetTestApp(), MakeTransformDialogInputs(&GetTestApp()), transformer, input,
                                       false, chain);
    dialog->Show();
    guibench::Pump();

    wxTimer ticker;
    auto last = Clock::now();
    double longest = 0;
    ticker.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        const auto now = Clock::now();
        longest = std::max(longest, Ms(last, now));
        last = now;
    });
    const auto start = Clock::now();
    ticker.Start(10);
    last = Clock::now();
    bool started = false;
    while (Ms(start, Clock::now()) < 120000) {
        guibench::Pump();
        started = started || dialog->IsPreviewRunning();
        if (started && !dialog->IsPreviewRunning())
            break;
        wxMilliSleep(1);
    }
    // The output views' first drawing after the run counts too.
    const auto settle = Clock::now();
    while (Ms(settle, Clock::now()) < 500) {
        guibench::Pump();
        wxMilliSleep(1);
    }
    ticker.Stop();
    std::printf("dialog preview of %zu MB (2 steps): %.0f ms, longest GUI-thread gap %.1f ms, output %s\n",
                megabytes, Ms(start, Clock::now()), longest, dialog->GetOutput() ? "ready" : "missing");
    dialog->Destroy();
    guibench::Pump();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
