/*
 * Finds out a picture's format and dimensions from its header, decodes it when they are
 * acceptable, and fills the image area of a preview. ProbeImage picks the format from the leading
 * bytes and passes a HeaderReader to the matching size function; DecodePreviewImage compares the
 * answer with kMaxPreviewPixels before the toolkit's decoder sees any data. ImagePreviewBase shows
 * the result as a reduced thumbnail with a Zoom button, or a line of text instead. ShowPicture and
 * ShowMessage both append to one sizer, so ClearImageArea has to run before new content replaces
 * old.
 */
#include "gui/previews/previewimage.h"

#include "gui/app/disasmapp.h"
#include "gui/previews/filepreview.h"
#include "gui/previews/previewgrid.h"
#include "gui/toolkit/theme.h"

#include <wx/button.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace {

// Bounded little- and big-endian readers over the untrusted bytes: every
// read is checked against the size, so a cut header is "no picture".
class HeaderReader
{
public:
    HeaderReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    // The offset is compared first, so the subtraction cannot wrap; testing offset + n against the
    // size could overflow for a huge offset taken from the data.
    bool Has(std::size_t offset, std::size_t n) const { return offset <= m_size && n <= m_size - offset; }
    std::uint32_t Le(std::size_t offset, unsigned bytes) const { return Number(offset, bytes, false); }
    std::uint32_t Be(std::size_t offset, unsigned bytes) const { return Number(offset, bytes, true); }
    std::uint8_t At(std::size_t offset) const { return Has(offset, 1) ? m_data[offset] : 0; }
    bool Starts(std::size_t offset, const char* magic, std::size_t n) const
    {
        return Has(offset, n) && std::equal(magic, magic + n, reinterpret_cast<const char*>(m_data + offset));
    }
    std::size_t Size() const { return m_size; }

private:
    std::uint32_t Number(std::size_t offset, unsigned bytes, bool bigEndian) const
    {
        // A read past the end gives 0, the same as a stored zero, so callers that must tell the
        // two apart ask Has themselves.
        if (!Has(offset, bytes))
            return 0;
        std::uint32_t value = 0;
        for (unsigned i = 0; i < bytes; ++i) {
            // The bytes 01 02 give 0x0102 when big-endian and 0x0201 when little-endian. The
            // result has 32 bits, so at most four bytes may be asked for.
            const unsigned shift = 8 * (bigEndian ? bytes - 1 - i : i);
            value |= static_cast<std::uint32_t>(m_data[offset + i]) << shift;
        }
        return value;
    }

    const std::uint8_t* m_data;
    std::size_t m_size;
};

using Dimensions = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

// The eight signature bytes are followed by a four-byte chunk length, which puts the chunk name at
// 12, the width at 16 and the height at 20. The start is a parameter because IconSize finds whole
// PNG files inside an icon.
Dimensions PngSize(const HeaderReader& r, std::size_t at)
{
    if (!r.Starts(at, "\x89PNG\r\n\x1a\n", 8) || !r.Starts(at + 12, "IHDR", 4) || !r.Has(at + 16, 8))
        return std::nullopt;
    return std::make_pair(std::uint64_t{r.Be(at + 16, 4)}, std::uint64_t{r.Be(at + 20, 4)});
}

// A bitmap header (without the file header) at `at`: the old 12-byte core
// header has 16-bit dimensions, the later ones signed 32-bit (a negative
// height is a top-down picture).
Dimensions DibSize(const HeaderReader& r, std::size_t at)
{
    // A cut header reads as size 0 and is refused by the test for less than 40 below.
    const std::uint32_t headerSize = r.Le(at, 4);
    if (headerSize == 12 && r.Has(at, 12))
        return std::make_pair(std::uint64_t{r.Le(at + 4, 2)}, std::uint64_t{r.Le(at + 6, 2)});
    if (headerSize < 40 || !r.Has(at, 16))
        return std::nullopt;
    const auto side = [&](std::size_t offset) {
        // The value is widened to 64 bits before its sign is dropped, so even the smallest 32-bit
        // number has a valid absolute value: -100 gives 100.
        return static_cast<std::uint64_t>(std::llabs(static_cast<std::int32_t>(r.Le(offset, 4))));
    };
    return std::make_pair(side(at + 4), side(at + 8));
}

// Walks the segments from the start marker until one describes a frame, and gives nothing if the
// data ends or a byte other than 0xFF stands where a marker should be.
Dimensions JpegSize(const HeaderReader& r)
{
    if (!r.Starts(0, "\xFF\xD8", 2))
        return std::nullopt;
    std::size_t at = 2;
    while (r.Has(at, 4) && r.At(at) == 0xFF) {
        const std::uint8_t marker = r.At(at + 1);
        if (marker == 0xFF) { // fill byte
            ++at;
            continue;
        }
        // C4, C8 and CC lie within the range of the frame markers but do not start a frame, so
        // their bytes must not be read as dimensions.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        // After the marker come a two-byte length and one byte of precision, then the height at 5
        // and the width at 7. The height is stored first, hence the swapped order of the reads.
        if (frame)
            return r.Has(at + 5, 4) ? Dimensions(std::make_pair(std::uint64_t{r.Be(at + 7, 2)},
                                                                std::uint64_t{r.Be(at + 5, 2)}))
                                    : std::nullopt;
        // The stored length counts its own two bytes but not the marker. Even a length of 0 moves
        // on by two, so the loop ends on any input.
        at += 2 + r.Be(at + 2, 2);
    }
    return std::nullopt;
}

// The largest of the logical screen and of every frame: the decoder makes a
// picture of each frame's own size.
Dimensions GifSize(const HeaderReader& r)
{
    if (!r.Starts(0, "GIF87a", 6) && !r.Starts(0, "GIF89a", 6))
        return std::nullopt;
    if (!r.Has(6, 7))
        return std::nullopt;
    std::uint64_t width = r.Le(6, 2), height = r.Le(8, 2);
    // The low three bits give the table's size: flags 0x80 mean 3 << 1 = 6 bytes (two colours),
    // 0x87 mean 3 << 8 = 768 bytes (256 colours). Without the top bit there is no table.
    const auto table = [](std::uint8_t flags) -> std::size_t { return flags & 0x80 ? 3u << ((flags & 7) + 1) : 0; };
    std::size_t at = 13 + table(r.At(10));
    // Data blocks are a length byte and that many bytes, ended by a length of 0. The result is the
    // position after that zero, or one past the end when the data stops early, which also ends the
    // outer loop.
    const auto skipBlocks = [&r](std::size_t from) {
        while (r.Has(from, 1) && r.At(from) != 0)
            from += 1 + r.At(from);
        return from + 1;
    };
    while (r.Has(at, 1)) {
        const std::uint8_t kind = r.At(at);
        if (kind == 0x2C) {
            if (!r.Has(at, 10))
                break;
            width = std::max<std::uint64_t>(width, r.Le(at + 5, 2));
            height = std::max<std::uint64_t>(height, r.Le(at + 7, 2));
            // Skips the ten-byte frame descriptor, the frame's own colour table and the one byte
            // of code size that precedes the data blocks.
            at = skipBlocks(at + 10 + table(r.At(at + 9)) + 1);
        } else if (kind == 0x21) {
            at = skipBlocks(at + 2);
        } else {
            break; // the trailer, or bytes that are no block
        }
    }
    return std::make_pair(width, height);
}

// Every image of the directory: its own header (PNG or bitmap) decides.
Dimensions IconSize(const HeaderReader& r)
{
    // Missing bytes read as 0 and would pass the first test, so the presence of all six header
    // bytes is checked as well.
    if (r.Le(0, 2) != 0 || (r.Le(2, 2) != 1 && r.Le(2, 2) != 2) || !r.Has(0, 6))
        return std::nullopt;
    const std::size_t count = r.Le(4, 2);
    if (count == 0 || !r.Has(6, 16 * count))
        return std::nullopt;
    std::uint64_t width = 0, height = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Each directory entry has 16 bytes, with the image's offset in the last four. The
        // dimensions in the entry itself are ignored.
        const std::size_t offset = r.Le(6 + 16 * i + 12, 4);
        Dimensions inner = PngSize(r, offset);
        if (!inner)
            inner = DibSize(r, offset);
        // One unreadable image rejects the whole icon, so no image goes unmeasured.
        if (!inner)
            return std::nullopt;
        width = std::max(width, inner->first);
        height = std::max(height, inner->second);
    }
    return std::make_pair(width, height);
}

std::optional<ImageProbe> Probe(wxBitmapType type, Dimensions size)
{
    if (!size)
        return std::nullopt;
    return ImageProbe{type, size->first, size->second};
}

// The image is taken by value, so rescaling replaces this copy and leaves the caller's picture at
// full size.
wxBitmap Thumbnail(wxImage image, int buttonRoom)
{
    const wxSize size = ThumbnailSize(image.GetSize(), buttonRoom);
    if (size != image.GetSize())
        image.Rescale(size.x, size.y);
    return wxBitmap(image);
}

} // namespace

std::optional<ImageProbe> ProbeImage(const std::uint8_t* data, std::size_t size)
{
    if (!data)
        return std::nullopt;
    const HeaderReader r(data, size);
    if (r.Starts(0, "\x89PNG", 4))
        return Probe(wxBITMAP_TYPE_PNG, PngSize(r, 0));
    // The bitmap header follows a file header of 14 bytes.
    if (r.Starts(0, "BM", 2))
        return Probe(wxBITMAP_TYPE_BMP, DibSize(r, 14));
    if (r.Starts(0, "GIF8", 4))
        return Probe(wxBITMAP_TYPE_GIF, GifSize(r));
    if (r.Starts(0, "\xFF\xD8", 2))
        return Probe(wxBITMAP_TYPE_JPEG, JpegSize(r));
    if (r.Le(0, 2) == 0 && r.Le(2, 2) == 1)
        return Probe(wxBITMAP_TYPE_ICO, IconSize(r));
    if (r.Le(0, 2) == 0 && r.Le(2, 2) == 2)
        return Probe(wxBITMAP_TYPE_CUR, IconSize(r));
    return std::nullopt;
}

wxImage DecodePreviewImage(const std::uint8_t* data, std::size_t size)
{
    const std::optional<ImageProbe> probe = ProbeImage(data, size);
    // Each side is limited before the two are multiplied: with both at most 2^24 the product is at
    // most 2^48 and cannot overflow 64 bits.
    if (!probe || probe->width == 0 || probe->height == 0 || probe->width > kMaxPreviewPixels ||
        probe->height > kMaxPreviewPixels || probe->width * probe->height > kMaxPreviewPixels)
        return wxImage();
    if (!wxImage::FindHandler(probe->type))
        return wxImage();
    wxMemoryInputStream stream(data, size);
    if (!stream.IsOk())
        return wxImage();
    // Silences the toolkit's log messages until the function returns, so a damaged picture raises
    // no message box.
    wxLogNull quiet;
    wxImage image;
    // The probed type, not "any": the decoder that runs is the one whose
    // header was measured.
    if (!image.LoadFile(stream, probe->type) || !image.IsOk())
        return wxImage();
    return image;
}

std::optional<std::vector<std::uint8_t>> WithBitmapFileHeader(const std::vector<std::uint8_t>& dib)
{
    // Added in 64 bits, so that a total above the 32-bit limit is seen rather than wrapped.
    const std::uint64_t total = 14 + std::uint64_t{dib.size()};
    if (total > 0xFFFFFFFFu)
        return std::nullopt;
    std::vector<std::uint8_t> out = {0x42, 0x4D};
    for (unsigned i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(total >> (8 * i)));
    out.resize(14, 0);
    out.insert(out.end(), dib.begin(), dib.end());
    return out;
}

wxSize ThumbnailSize(const wxSize& image, int buttonRoom)
{
    if (image.x <= 0 || image.y <= 0)
        return image;
    // A 400 x 100 picture with 35 kept for the button gives min(165 / 100, 200 / 400) = 0.5, hence
    // 200 x 50.
    const double s = std::min((200.0 - buttonRoom) / image.y, 200.0 / image.x);
    if (s >= 1)
        return image;
    // Truncation could make a thin side 0: a height of 2 at scale 0.2 is 0.4, which is raised to
    // 1.
    return wxSize(std::max(1, static_cast<int>(image.x * s)), std::max(1, static_cast<int>(image.y * s)));
}

wxSize ZoomSize(const wxSize& image, const wxSize& room)
{
    if (image.x <= 0 || image.y <= 0 || room.x <= 0 || room.y <= 0)
        return image;
    // The tighter direction decides, so the proportions stay: 100 x 50 in a room of 800 x 600
    // gives min(12, 8) = 8, hence 800 x 400.
    const double s = std::min(static_cast<double>(room.y) / image.y, static_cast<double>(room.x) / image.x);
    return wxSize(std::max(1, static_cast<int>(image.x * s)), std::max(1, static_cast<int>(image.y * s)));
}

ImagePreviewBase::ImagePreviewBase(wxWindow* parent, DisasmApp* app) : Preview(parent, app)
{
    const Theme& theme = app->GetTheme();
    SetBackgroundColour(theme.GetNormalBackground());
    SetForegroundColour(theme.gui.foreground);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* frame = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxSize(-1, FromDIP(200)),
                              wxTAB_TRAVERSAL | wxBORDER_NONE);
    auto* frameSizer = new wxBoxSizer(wxVERTICAL);
    frameSizer->AddStretchSpacer(1);
    // The area stands between two stretch spacers, which keep it vertically centred in the frame.
    m_imageArea = new wxPanel(frame, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(200, 200)),
                              wxTAB_TRAVERSAL | wxBORDER_NONE);
    m_imageArea->SetSizer(new wxBoxSizer(wxVERTICAL));
    m_imageArea->SetBackgroundColour(theme.GetNormalBackground());
    frameSizer->Add(m_imageArea, 0, wxEXPAND, 0);
    frameSizer->AddStretchSpacer(1);
    frame->SetSizer(frameSizer);
    sizer->Add(frame, 0, wxEXPAND | wxALL, FromDIP(5));
    m_grid = CreatePreviewGrid(this, app, wxID_ANY, wxPG_SPLITTER_AUTO_CENTER | wxPG_LIMITED_EDITING | wxBORDER_NONE,
                               wxPG_EX_HELP_AS_TOOLTIPS, &app->GetFont(false));
    sizer->Add(m_grid, 1, wxEXPAND, 0);
    SetSizerAndFit(sizer);
}

void ImagePreviewBase::ClearImageArea()
{
    // Passing true destroys the windows as well as the sizer items; the sizer itself stays for the
    // next content.
    m_imageArea->GetSizer()->Clear(true);
}

void ImagePreviewBase::ShowPicture(const wxImage& image)
{
    wxSizer* sizer = m_imageArea->GetSizer();
    // wxImage shares its pixels between plain copies; Copy makes separate ones, so later changes
    // to the caller's image do not reach the zoomed picture.
    m_zoomImage = image.Copy();
    auto* zoom = new wxButton(m_imageArea, wxID_ANY, "Zoom");
    zoom->Bind(wxEVT_BUTTON, &ImagePreviewBase::OnZoom, this);
    sizer->AddStretchSpacer(1);
    // The room passed here keeps space below the thumbnail for the Zoom button.
    sizer->Add(new wxStaticBitmap(m_imageArea, wxID_ANY, Thumbnail(image, FromDIP(35))), 0,
               wxALIGN_CENTER_HORIZONTAL, 0);
    sizer->AddStretchSpacer(1);
    sizer->Add(zoom, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, FromDIP(2));
}

void ImagePreviewBase::ShowMessage(const wxString& text)
{
    wxSizer* sizer = m_imageArea->GetSizer();
    sizer->AddStretchSpacer(1);
    sizer->Add(new wxStaticText(m_imageArea, wxID_ANY, text), 0, wxALIGN_CENTER_HORIZONTAL, 0);
    sizer->AddStretchSpacer(1);
}

void ImagePreviewBase::OnZoom(wxCommandEvent&)
{
    // ShowModal returns when the dialog is closed, so it can live on the stack.
    ImageDialog dialog(m_app->GetTopWindow(), m_zoomImage);
    dialog.ShowModal();
}
