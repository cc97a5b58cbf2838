// The preview of an embedded file (a sub-file the engine carved out and
// typed): its picture when the bytes decode as one, its category, type,
// size, metadata and the files inside it; and the "Zoomed image" dialog that
// the file previews open from their Zoom button.
#pragma once

#include "gui/previews/previewimage.h"

#include <wx/dialog.h>

#include <memory>

namespace zefra {
class Analysis;
class Annotation;
class File;
class FileType;
class SubFile;
} // namespace zefra

class FilePreview : public ImagePreviewBase
{
public:
    /// Whether the preview shows elements like `note`.
    static bool Accepts(const zefra::Note& note);
    void ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                     const std::shared_ptr<zefra::Annotation>& annotation, const zefra::Note& note,
                     std::uint64_t address) override;
    FilePreview(wxWindow* parent, DisasmApp* app);

    /// Rebuilds the image area and every row for `subFile` (read during the
    /// call only; the annotation is not used). A null sub-file empties both.
    void Update(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Annotation> annotation,
                const zefra::SubFile* subFile);
    using wxWindow::Update;

private:
    wxImage DecodeSubFile(const zefra::Analysis& analysis, const zefra::SubFile& subFile) const;
    void AppendTypeRows(const zefra::SubFile& subFile);

    wxDECLARE_EVENT_TABLE();
};

/// A bitmap without its file header ("DIB": the layout's "BitmapInfoHeader"
/// and "biImageData", read from `file`) as a whole BMP file; with "biAndMask"
/// (an icon's bitmap) the height is halved. Nothing when a field lies outside
/// the file, the sizes do not fit 32 bits or "biHeight" is no 32-bit number.
std::optional<std::vector<std::uint8_t>> RebuildBitmapFile(const zefra::FileType& type, const zefra::File& file);

/// The text of a file category ("Program", "Image", ...).
wxString FileCategoryName(int category);

class ImageDialog : public wxDialog
{
public:
    /// The "Zoomed image" dialog: `image` scaled (up or down, nearest
    /// neighbour) to the parent's client area less 100 pixels each way, and
    /// an OK button. The caller's image is not changed.
    ImageDialog(wxWindow* parent, const wxImage& image);
};
