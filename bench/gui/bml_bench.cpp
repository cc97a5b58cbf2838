// Speed of the markup control: building and committing a large listing, and
// painting one screenful of it. Needs an X display.
#include "gui/markup/bmleditor.h"

#include <benchmark/benchmark.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/app.h>
#include <wx/init.h>

#include <memory>

namespace {

constexpr int Lines = 100000;
// Matches the appends Build makes per line: one address, one gap, four bytes, one mnemonic and one
// operand text, 1 + 1 + 4 + 1 + 1 = 8. NewLine is not counted. A change to Build's appends must
// change this too, or the per-element figures go wrong.
constexpr int ElementsPerLine = 8;

struct Listing
{
    Listing()
    {
        frame = new wxFrame(nullptr, wxID_ANY, "bench", wxDefaultPosition, wxSize(1200, 900));
        const wxColour clear(0, 0, 0, 0);
        const wxFont font(wxFontInfo(10).Family(wxFONTFAMILY_TELETYPE));
        editor = new BinaryMarkupEditor(frame, bml::HScroll | bml::VScroll,
                                        MarkupStyle(*wxBLACK, *wxWHITE, clear),
                                        MarkupStyle(*wxBLACK, *wxYELLOW, *wxBLACK),
                                        MarkupStyle(*wxWHITE, *wxBLUE, clear), MarkupStyle(*wxBLACK, *wxRED, clear),
                                        font, font.Bold());
        editor->SetSize(frame->GetClientSize());
        address = editor->AddMarkup(MarkupStyle(wxColour(0, 0, 128), wxNullColour, wxNullColour), MarkupStyle(),
                                    bml::NoValue, "address");
        byte = editor->AddMarkup(MarkupStyle(*wxBLACK, wxColour(240, 240, 240), wxNullColour), MarkupStyle(),
                                 bml::Selectable | bml::Editable, "byte");
        mnemonic = editor->AddMarkup(MarkupStyle(wxColour(128, 0, 0), wxNullColour, wxNullColour, 1),
                                     MarkupStyle(), bml::Hover, "mnemonic");
    }
    // Destroy queues a top-level window for deletion in idle time, so the frame and its child
    // editor outlive this object until idle events are processed.
    ~Listing() { frame->Destroy(); }

    void Build()
    {
        // Lets Build run again and again on one control, as BuildAndCommit does.
        editor->Clear(true);
        for (int line = 0; line < Lines; ++line) {
            // The texts are fixed literals, so no time for formatting numbers enters the
            // measurement.
            editor->AppendText(L"00401000", 8, 8, address);
            editor->AppendText(L"  ", 2, 2, 0);
            for (int b = 0; b < 4; ++b)
                editor->AppendText(L"8B ", 3, 3, byte, 0, line * 4 + b, 1);
            editor->AppendText(L"mov", 3, 3, mnemonic);
            editor->AppendText(L" eax, [ebp+8]", 13, 13, 0);
            editor->NewLine();
        }
        editor->Commit();
    }

    wxFrame* frame;
    BinaryMarkupEditor* editor;
    uint8_t address, byte, mnemonic;
};

void BuildAndCommit(benchmark::State& state)
{
    // Made once, outside the timed loop, so later iterations refill a control that has already
    // held the listing.
    Listing listing;
    for (auto _ : state)
        listing.Build();
    state.SetItemsProcessed(state.iterations() * Lines * ElementsPerLine);
    // A rate inverted is time per element, held in seconds: 80 ms for 800,000 elements gives 1e-7,
    // which is 100 ns.
    state.counters["ns/element"] = benchmark::Counter(double(state.iterations()) * Lines * ElementsPerLine,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BuildAndCommit)->Unit(benchmark::kMillisecond);

// The same listing built in a new control each time: the first build, which
// a view that builds its whole document once pays.
void FirstBuildAndCommit(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto listing = std::make_unique<Listing>();
        state.ResumeTiming();
        listing->Build();
        state.PauseTiming();
        // The reset must come before the idle call, which can only delete a frame already queued.
        // Both stay outside the timing.
        listing.reset();
        wxTheApp->ProcessIdle(); // deletes the frame
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * Lines * ElementsPerLine);
    state.counters["ns/element"] = benchmark::Counter(double(state.iterations()) * Lines * ElementsPerLine,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(FirstBuildAndCommit)->Unit(benchmark::kMillisecond);

void PaintScreenful(benchmark::State& state)
{
    Listing listing;
    listing.Build();
    // A selection across the screen makes every byte take the selection path.
    const int top = (Lines / 2) * listing.editor->GetLineHeight();
    // The bounds are 50,000 * 4 = 200,000 and 50,030 * 4 = 200,120: thirty lines of four bytes,
    // starting at the line at the top.
    listing.editor->SetSelection(IntervalMap((Lines / 2) * 4, (Lines / 2 + 30) * 4));
    const wxSize screen(1200, 900);
    wxBitmap bitmap(screen);
    wxMemoryDC dc(bitmap);
    // Moves document row `top` to row 0 of the bitmap; without it the painted lines would fall far
    // below the bitmap's 900 rows.
    dc.SetDeviceOrigin(0, -top);
    for (auto _ : state)
        listing.editor->PaintDocument(dc, wxRect(wxPoint(0, top), screen));
}
BENCHMARK(PaintScreenful)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // A plain application object: the markup control needs the toolkit only.
    wxApp::SetInstance(new wxApp);
    // Stays in scope until main returns, because the benchmarks create windows and the toolkit
    // shuts down in its destructor.
    wxInitializer toolkit(argc, argv);
    if (!toolkit.IsOk()) {
        fprintf(stderr, "Cannot start the toolkit: is there an X display?\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
