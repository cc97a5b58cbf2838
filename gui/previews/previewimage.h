// What the file and virtual-file previews share: the image area above the
// property grid, the thumbnail with its Zoom button, and the decoding of
// untrusted bytes as a picture, whose size is read from the header before
// anything is decoded.
#pragma once

#include "gui/previews/preview.h"

#include <wx/bitmap.h>
#include <wx/image.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

class wxPropertyGrid;

/// The largest picture a preview decodes, in pixels (a 4096 x 4096 image);
/// a bigger one shows "no preview available" instead of taking gigabytes.
constexpr std::uint64_t kMaxPreviewPixels = std::uint64_t{4096} * 4096;

/// The format and dimensions a picture's header declares, without decoding.
struct ImageProbe
{
    wxBitmapType type = wxBITMAP_TYPE_INVALID;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

/// Reads the header of a PNG, GIF (every frame), JPEG, BMP, ICO or CUR (every
/// image in it); nothing for other bytes or a header that is cut short.
std::optional<ImageProbe> ProbeImage(const std::uint8_t* data, std::size_t size);

/// Decodes a picture whose probed size is at most kMaxPreviewPixels, with the
/// toolkit's messages suppressed; an invalid image for anything else.
wxImage DecodePreviewImage(const std::uint8_t* data, std::size_t size);

/// "BM", the total size (14 + header and pixels) as 32 bits, eight zero
/// bytes (so the decoder takes the pixels right after the header and its
/// colour table), then `dib`. Nothing when the total does not fit 32 bits.
std::optional<std::vector<std::uint8_t>> WithBitmapFileHeader(const std::vector<std::uint8_t>& dib);

/// The thumbnail of a W x H picture: reduced to fit 200 wide and 200 less
/// `buttonRoom` high, never enlarged, never below 1 x 1.
wxSize ThumbnailSize(const wxSize& image, int buttonRoom);
/// The zoomed picture: scaled up or down to fit `room` (when the room is not
/// positive in either direction the picture keeps its size).
wxSize ZoomSize(const wxSize& image, const wxSize& room);

/// The preview frame: an image area (thumbnail or message) above a read-only
/// property grid with the previews' file look.
class ImagePreviewBase : public Preview
{
public:
    ImagePreviewBase(wxWindow* parent, DisasmApp* app);

    wxPanel* GetImageArea() const { return m_imageArea; }
    wxPropertyGrid* GetGrid() const { return m_grid; }
    /// A full-size copy of the last picture decoded (the Zoom button shows it).
    const wxImage& GetZoomImage() const { return m_zoomImage; }

protected:
    /// Empties the image area, destroying its windows.
    void ClearImageArea();
    /// Keeps a full-size copy for the Zoom button, then shows the thumbnail
    /// centred with the button below it.
    void ShowPicture(const wxImage& image);
    /// A centred line of text in place of a picture.
    void ShowMessage(const wxString& text);

    wxPanel* m_imageArea = nullptr;
    wxPropertyGrid* m_grid = nullptr;
    wxImage m_zoomImage;

private:
    void OnZoom(wxCommandEvent& event);
};
