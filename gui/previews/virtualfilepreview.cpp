/*
 * Unpacks one entry of a container on a detached worker thread and shows the result as a picture
 * or, failing that, as a short hex dump. Update writes the path and size rows at once, takes a
 * ticket and starts OpenThread. The worker delivers its result through the ticket to
 * ShowPreviewData on the GUI thread, which replaces the busy indicator with a message, an image or
 * a dump. Windows are touched on the GUI thread alone, and a newer ticket makes older answers
 * void.
 */
#include "gui/previews/virtualfilepreview.h"

#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "gui/app/disasmapp.h"
#include "gui/app/settingsread.h"
#include "gui/markup/bmleditor.h"
#include "gui/previews/previeweditor.h"
#include "gui/previews/previewgrid.h"
#include "gui/previews/previewregistry.h"
#include "gui/toolkit/format.h"

#include <wx/activityindicator.h>
#include <wx/propgrid/propgrid.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Bitmap data without its file header is rebuilt only below 100 MiB.
constexpr std::uint64_t kMaxBitmapData = 104857600;

// Counts a worker from its start to its very end.
class RunningWorker
{
public:
    explicit RunningWorker(std::atomic<int>& count) : m_count(count) { ++m_count; }
    ~RunningWorker() { --m_count; }
    // A copy would not raise the count but its destructor would lower it, leaving the total too
    // small.
    RunningWorker(const RunningWorker&) = delete;
    RunningWorker& operator=(const RunningWorker&) = delete;

private:
    std::atomic<int>& m_count;
};

// Bitmap data that lacks its file header starts with the size of its info header, 40, stored as 28
// 00 in little-endian order. Such data is copied behind a rebuilt file header and decoded first.
// If that fails, the bytes are tried as they are, since the two-byte match alone proves nothing.
wxImage DecodeOpenedFile(const std::uint8_t* bytes, std::uint64_t size)
{
    if (size >= 3 && size < kMaxBitmapData && bytes[0] == 0x28 && bytes[1] == 0x00) {
        if (const auto bmp = WithBitmapFileHeader(std::vector<std::uint8_t>(bytes, bytes + size))) {
            const wxImage image = DecodePreviewImage(bmp->data(), bmp->size());
            if (image.IsOk())
                return image;
        }
    }
    // Where size_t is narrower than 64 bits, the cast below would cut the size. The invalid image
    // makes the caller fall back to the dump.
    if (size > std::numeric_limits<std::size_t>::max())
        return wxImage();
    return DecodePreviewImage(bytes, static_cast<std::size_t>(size));
}

} // namespace

// A byte takes four cells, three for " XX" and one for its glyph, and two more cells separate the
// columns. A width of 800 with cells of 8 gives (800 - 16) / 32 = 24 bytes. The result is at least
// 4, so ShowDump can divide by it.
int DumpBytesPerLine(int width, int cellWidth)
{
    return cellWidth > 0 ? std::max(4, (width - 2 * cellWidth) / (4 * cellWidth)) : 4;
}

std::atomic<int> VirtualFilePreview::s_runningWorkers{0};

// What a worker hands to the GUI thread; one that is not shown (the preview
// went first, or asked for another entry) is freed unseen.
struct VirtualFilePreview::PreviewData
{
    std::shared_ptr<zefra::Analysis> analysis;
    std::shared_ptr<zefra::FileType> fileType;
    zefra::VirtualFile entry;
    std::shared_ptr<zefra::File> file;
    int status = zefra::FileUnpackingResult::FAILURE;
};

VirtualFilePreview::VirtualFilePreview(wxWindow* parent, DisasmApp* app)
    : ImagePreviewBase(parent, app), m_replies(this)
{
}

VirtualFilePreview::~VirtualFilePreview()
{
    // Detached workers may still be running and hold a raw pointer to this preview. Closing the
    // replies keeps a late answer from calling into it.
    m_replies.Close();
}

void VirtualFilePreview::Update(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Annotation>,
                                const zefra::VirtualFile* file)
{
    // Taken before any early return, so that even an update without a file voids the answer of a
    // worker still running.
    const LatestReplies::Ticket ticket = m_replies.Next();
    ClearImageArea();
    m_grid->Clear();
    if (!file) {
        Layout();
        return;
    }
    AppendReadOnlyRow(*m_grid, nullptr, "Path", "path", wxString(file->GetPath()));
    AppendReadOnlyRow(*m_grid, nullptr, "Size", "size",
                      wxString::Format("%zu bytes (%s)", static_cast<std::size_t>(file->GetSize()),
                                       FormatHumanSize(file->GetSize())));
    auto fileType = analysis ? analysis->GetAnnotation<zefra::FileType>() : nullptr;
    // The declared size is what an open would allocate: a compression bomb
    // is refused here, before any worker starts.
    if (!fileType || m_app->ExceedsMemoryGuard(file->GetSize())) {
        ShowMessage("no preview available");
        Layout();
        return;
    }
    try {
        // The thread gets its own copy of the entry, so the caller's file need not outlive this
        // call. The indicator comes after the start, so a failed start shows just the message.
        std::thread(&VirtualFilePreview::OpenThread, this, ticket, std::move(analysis), std::move(fileType), *file)
            .detach();
        ShowBusy();
    } catch (const std::system_error&) { // no thread could be started
        ShowMessage("no preview available");
    }
    Layout();
}

void VirtualFilePreview::ShowBusy()
{
    wxSizer* sizer = m_imageArea->GetSizer();
    sizer->AddStretchSpacer(1);
    auto* busy = new wxActivityIndicator(m_imageArea, wxID_ANY);
    busy->Start();
    sizer->Add(busy, 1, wxALIGN_CENTER_HORIZONTAL, 0);
    sizer->AddStretchSpacer(1);
}

void VirtualFilePreview::OpenThread(VirtualFilePreview* preview, LatestReplies::Ticket ticket,
                                    std::shared_ptr<zefra::Analysis> analysis,
                                    std::shared_ptr<zefra::FileType> fileType, zefra::VirtualFile entry)
{
    // Declared first and therefore destroyed last of the locals, so the count drops after the
    // other locals are gone.
    RunningWorker running(s_runningWorkers);
    zefra::FileUnpackingResult result = fileType->Open(entry, std::wstring());
    auto data = std::make_shared<PreviewData>();
    data->analysis = std::move(analysis);
    data->fileType = std::move(fileType);
    data->entry = std::move(entry);
    data->file = std::move(result.file);
    // Shared ownership keeps the file, its type and the analysis alive until the reply has run or
    // been dropped.
    data->status = result.status;
    // Only the answer to the latest update is shown; the preview is reached
    // only while it lives.
    ticket.Deliver([preview, data = std::move(data)] { preview->ShowPreviewData(*data); });
}

void VirtualFilePreview::ShowPreviewData(const PreviewData& data)
{
    // A preview that is hidden keeps its busy indicator until the pane
    // updates it again.
    if (!IsShown())
        return;
    ClearImageArea();
    if (data.status == zefra::FileUnpackingResult::PASSWORD_NEEDED)
        ShowMessage("password needed: no preview available");
    else if (data.status != zefra::FileUnpackingResult::SUCCESS || !data.file)
        ShowMessage("no preview available");
    else
        ShowOpenedFile(data);
    Layout();
}

// The bytes belong to data.file and are used within this call only. An empty file stops here, so
// ShowDump gets at least one byte.
void VirtualFilePreview::ShowOpenedFile(const PreviewData& data)
{
    const std::uint64_t size = data.file->GetSize();
    const std::uint8_t* bytes = data.file->Read(0, size);
    if (!bytes || size == 0) {
        ShowMessage("no preview available");
        return;
    }
    const wxImage image = DecodeOpenedFile(bytes, size);
    if (image.IsOk())
        ShowPicture(image);
    else
        ShowDump(bytes, size);
}

void VirtualFilePreview::ShowDump(const std::uint8_t* bytes, std::uint64_t size)
{
    const unsigned charset = static_cast<unsigned>(ReadLong(m_app->GetConfigStore(), "GUI/Charset", 1));
    BinaryMarkupEditor* editor = CreatePreviewEditor(m_imageArea, m_app, 0x18);
    // Needs the editor to exist already, because its cell width decides how many bytes fit on a
    // line.
    const auto perLine = static_cast<std::uint64_t>(
        DumpBytesPerLine(m_imageArea->GetClientSize().x, editor->GetCellWidth()));
    // At most eight lines: with 24 bytes a line and a file of 100, min(192, 100, 4096) shows all
    // 100, as four full lines and one of 4.
    const std::uint64_t shown = std::min<std::uint64_t>({8 * perLine, size, 4096});
    editor->Clear();
    std::uint64_t lineStart = 0;
    for (std::uint64_t i = 0; i < shown; ++i) {
        editor->AppendText(wxString::Format(" %02X", bytes[i]), 0);
        if ((i + 1) % perLine != 0 && i + 1 != shown)
            continue;
        // A short last line is padded like a full one, to column 74 for 24 bytes a line, so its
        // glyphs line up with those above.
        editor->PadToColumn(static_cast<int>(3 * perLine + 2));
        for (std::uint64_t j = lineStart; j <= i; ++j)
            editor->AppendText(GetCharsetGlyphs(bytes[j], charset), 0);
        editor->NewLine(0);
        lineStart = i + 1;
    }
    editor->Commit(true);
    wxSizer* sizer = m_imageArea->GetSizer();
    sizer->Add(editor, 0, wxALL, FromDIP(5));
    if (size > shown)
        sizer->Add(new wxStaticText(m_imageArea, wxID_ANY, "..."), 0, wxALIGN_CENTER_HORIZONTAL, 0);
}

// ---------------------------------------------------------------------------
// The elements the pane hands over

bool VirtualFilePreview::Accepts(const zefra::Note& note)
{
    return dynamic_cast<const zefra::VirtualFile*>(&note) != nullptr;
}

void VirtualFilePreview::ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                                     const std::shared_ptr<zefra::Annotation>& annotation, const zefra::Note& note,
                                     std::uint64_t)
{
    // Another kind of element returns before Update, so the current display and any pending answer
    // stay valid.
    const auto* entry = dynamic_cast<const zefra::VirtualFile*>(&note);
    if (!entry)
        return;
    Update(analysis, annotation, entry);
}

// ---------------------------------------------------------------------------
// Registration

namespace {

const PreviewRegistration<VirtualFilePreview> kRegistration({
    .order = 60,
    .caption = "Virtual file",
    .accepts = &VirtualFilePreview::Accepts,
});

} // namespace
