/*
 * Fills a fixed grid of rows and a byte histogram for one range of addresses, all on the calling
 * thread's time. Update maps the range to file bytes, writes the address and size rows, and then
 * either puts one message into the digest rows or has Compute run the digests in parallel and
 * ShowDigests display them. ShowElement feeds Update with the extent of an element. The row
 * objects are made once in the constructor and later change only their values, so an update has to
 * overwrite whatever the previous range left behind.
 */
#include "gui/previews/rangepreview.h"

#include "engine/core/analysis.h"
#include "engine/core/annotation.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/tasks.h"
#include "engine/data/digest.h"
#include "gui/app/disasmapp.h"
#include "gui/previews/previewgrid.h"
#include "gui/previews/previewregistry.h"
#include "gui/toolkit/histogram.h"
#include "gui/toolkit/theme.h"

#include <wx/propgrid/propgrid.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <functional>

namespace {

constexpr std::uint64_t kNoOffset = ~std::uint64_t{0};

// The values index both kRows and m_rows, so this order, the order of kRows and the eight slots in
// the header must agree. SetDigestRows also relies on the digests forming one unbroken run from
// ROW_CRC32 to ROW_TLSH.
enum Row { ROW_FIRST, ROW_LAST, ROW_SIZE, ROW_CRC32, ROW_MD5, ROW_SHA1, ROW_SHA256, ROW_TLSH };

struct RowSpec
{
    const char* label;
    const char* name;
};

constexpr RowSpec kRows[] = {{"First", "start"}, {"Last", "end"},     {"Size", "size"},     {"CRC32", "crc32"},
                             {"MD5", "md5"},     {"SHA1", "sha1"},    {"SHA256", "sha256"}, {"TLSH", "tlsh"}};

// The file bytes behind a range of addresses: where they start and how many
// there are. The count is 0 when the mapping gives no interval, whatever
// the bounds it answers.
struct Backing
{
    std::uint64_t offset = kNoOffset;
    std::uint64_t count = 0;
};

// Maps the half-open range [start, start + size) to file offsets. The end is exclusive on both
// sides: an answer of 0x400 and 0x600 becomes offset 0x400 with a count of 0x200.
Backing FileBacking(const zefra::Analysis& analysis, std::uint64_t start, std::uint64_t size)
{
    const auto [b, e] = analysis.GetMapping()->ConvertToPhysicalInterval(start, start + size);
    if (b == kNoOffset || e == kNoOffset || b >= e)
        return {};
    return {b, e - b};
}

} // namespace

wxBEGIN_EVENT_TABLE(RangePreview, Preview)
wxEND_EVENT_TABLE()

RangePreview::RangePreview(wxWindow* parent, DisasmApp* app) : Preview(parent, app)
{
    const Theme& theme = m_app->GetTheme();
    auto* sizer = new wxBoxSizer(wxVERTICAL);

    auto* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    panel->SetBackgroundColour(theme.GetNormalBackground());
    auto* panelSizer = new wxBoxSizer(wxVERTICAL);
    auto* caption = new wxStaticText(panel, wxID_ANY, "Bytes distribution");
    caption->SetForegroundColour(theme.GetNormalForeground());
    panelSizer->Add(caption, 0, wxLEFT | wxRIGHT | wxTOP | wxALIGN_CENTER_HORIZONTAL, FromDIP(5));
    const wxSize chartSize(wxDefaultCoord, FromDIP(200));
    m_histogram = new wxHistogram(panel, wxDefaultPosition, chartSize);
    m_histogram->SetMinSize(chartSize);
    m_histogram->SetBackgroundColour(theme.GetNormalBackground());
    m_histogram->SetForegroundColour(theme.GetSelectedBackground());
    m_histogram->lineColour = theme.GetNormalForeground();
    panelSizer->Add(m_histogram, 1, wxEXPAND | wxALL, FromDIP(5));
    panel->SetSizer(panelSizer);
    sizer->Add(panel, 0, wxEXPAND);

    const wxFont& font = m_app->GetFont();
    m_grid = CreatePreviewGrid(this, m_app, wxID_ANY, long(wxPG_LIMITED_EDITING) | wxBORDER_NONE, 0, &font);
    // Appending in kRows order makes m_rows[i] the grid row of Row value i, so updates reach a row
    // by index and need no lookup by name.
    for (std::size_t i = 0; i < std::size(kRows); ++i)
        m_rows[i] = AppendReadOnlyRow(*m_grid, nullptr, kRows[i].label, kRows[i].name, wxString());
    sizer->Add(m_grid, 1, wxEXPAND);
    SetSizerAndFit(sizer);
}

RangePreview::~RangePreview() = default;

// The lambdas each write a different member of d, so they need no lock among themselves. They
// capture d, a local, by reference, so RunTasks must not return before the last task is done.
RangePreview::Digests RangePreview::Compute(const std::uint8_t* bytes, std::size_t size, int threads)
{
    Digests d;
    // The longest first: the message digests, then TLSH in slices, then the
    // two cheap ones.
    std::vector<std::function<void()>> tasks = {
        [&] { d.sha256 = zefra::ComputeSha256(bytes, size).getHash(); },
        [&] { d.md5 = zefra::ComputeMd5(bytes, size).getHash(); },
        [&] { d.sha1 = zefra::ComputeSha1(bytes, size).getHash(); },
    };
    for (auto& task : zefra::ComputeTlshTextTasks(bytes, size, d.tlsh, 1))
        tasks.push_back(std::move(task));
    tasks.push_back([&] { d.crc32 = zefra::ComputeCrc32(bytes, size).getHash(); });
    tasks.push_back([&] { d.histogram = zefra::ComputeHistogram(bytes, size); });
    zefra::RunTasks(std::move(tasks), threads);
    return d;
}

void RangePreview::Update(std::shared_ptr<zefra::Analysis> analysis, std::uint64_t start, std::uint64_t size)
{
    const Backing backing = analysis ? FileBacking(*analysis, start, size) : Backing{};
    m_rows[ROW_FIRST]->SetValue(analysis ? wxString(analysis->ppa(start, true, false)) : wxString());
    // A range of no byte has no last address.
    m_rows[ROW_LAST]->SetValue(analysis && size ? wxString(analysis->ppa(start + size - 1, true, false))
                                                : wxString());
    // A range of 4096 bytes with 512 of them in the file reads "4096 bytes (512 file-backed)".
    m_rows[ROW_SIZE]->SetValue(
        wxString::Format("%zu bytes (%zu file-backed)", std::size_t(size), std::size_t(backing.count)));

    // A count of 0, which a null analysis also gets, skips the read, so analysis is not
    // dereferenced here. Empty and unmapped ranges thus end in the "Could not read" branch.
    const std::uint8_t* bytes =
        backing.count ? analysis->GetFile()->Read(backing.offset, backing.count) : nullptr;
    if (!bytes) {
        m_histogram->Reset();
        SetDigestRows("Could not read");
    } else if (backing.count >= kMaxBytes) {
        // The limit itself is already too big: 10,000,000 bytes stop here, 9,999,999 are still
        // computed.
        m_histogram->Reset();
        SetDigestRows("Range too big");
    } else {
        // Below the limit this takes some 100 ms on two cores, TLSH in
        // slices on the analysis' threads.
        Digests digests;
        try {
            digests = Compute(bytes, backing.count, zefra::ThreadBudget(*analysis));
        } catch (const std::exception& e) {
            // Compute threw before its result was assigned, so digests holds nothing but this
            // message, which sends ShowDigests down its error path.
            digests.error = e.what();
        }
        ShowDigests(digests);
    }
    // SetValue on a property object does not redraw it, unlike the setters of the grid itself, so
    // the new values need this repaint.
    m_grid->Refresh();
}

void RangePreview::SetDigestRows(const wxString& text)
{
    for (int row = ROW_CRC32; row <= ROW_TLSH; ++row)
        m_rows[row]->SetValue(text);
}

// A non-empty error wins over the results: the histogram is reset and the same text fills all five
// digest rows, so no figure of the previous range stays visible.
void RangePreview::ShowDigests(const Digests& digests)
{
    if (!digests.error.empty()) {
        m_histogram->Reset();
        SetDigestRows("error: " + wxString::FromUTF8(digests.error));
        return;
    }
    m_histogram->SetCounts(digests.histogram);
    m_rows[ROW_CRC32]->SetValue(wxString::FromUTF8(digests.crc32));
    m_rows[ROW_MD5]->SetValue(wxString::FromUTF8(digests.md5));
    m_rows[ROW_SHA1]->SetValue(wxString::FromUTF8(digests.sha1));
    m_rows[ROW_SHA256]->SetValue(wxString::FromUTF8(digests.sha256));
    m_rows[ROW_TLSH]->SetValue(wxString::FromUTF8(digests.tlsh));
}

// ---------------------------------------------------------------------------
// The elements the pane hands over

void RangePreview::ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                               const std::shared_ptr<zefra::Annotation>&, const zefra::Note& note,
                               std::uint64_t address)
{
    Update(analysis, address, note.GetSize());
}

// ---------------------------------------------------------------------------
// Registration

namespace {

const PreviewRegistration<RangePreview> kRegistration({
    .order = 80,
    .caption = "Histogram",
    // No element chooses the histogram by its type: it is what the pane
    // shows for an element of no other kind, and for a range.
});

} // namespace
