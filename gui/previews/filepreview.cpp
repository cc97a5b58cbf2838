/*
 * Turns one embedded file into a picture plus rows of facts. ShowElement casts the note and calls
 * Update, which clears both areas, asks DecodeSubFile for an image, shows it or a message, and
 * then lists the type's data through AppendTypeRows. Decoding first tries a bitmap rebuilt with a
 * file header and falls back to the sub-file's raw bytes. The zoom dialog stands apart: it only
 * scales an image it is given. A static object at the end registers the preview.
 */
#include "gui/previews/filepreview.h"

#include "engine/core/analysis.h"
#include "engine/core/field.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/formats/components.h"
#include "gui/app/disasmapp.h"
#include "gui/previews/previewgrid.h"
#include "gui/previews/previewregistry.h"
#include "gui/toolkit/format.h"

#include <wx/artprov.h>
#include <wx/propgrid/propgrid.h>
#include <wx/propgrid/props.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>

#include <exception>
#include <iterator>
#include <limits>
#include <variant>

wxBEGIN_EVENT_TABLE(FilePreview, ImagePreviewBase)
wxEND_EVENT_TABLE()

namespace {

// The bytes of a field's file interval, when it lies wholly inside `file`.
std::optional<std::pair<std::uint64_t, std::uint64_t>> IntervalIn(const zefra::FieldAccess& field,
                                                                  const zefra::File& file)
{
    // The end is exclusive. An inverted pair such as start 10, end 4 is refused before the
    // subtraction, which would otherwise wrap to a huge unsigned length.
    const auto [start, end] = field.GetFileInterval();
    if (start > end || end > file.GetSize() || !file.Read(start, end - start))
        return std::nullopt;
    return std::make_pair(start, end);
}

// Halves the stored height of an icon's bitmap, which counts the picture and
// its mask; false when "biHeight" is missing, unreadable, no 32-bit number or
// not inside the header.
bool HalveHeight(const zefra::FieldAccess& header, std::uint64_t headerStart, const zefra::File& file,
                 std::vector<std::uint8_t>& dib)
{
    // The field lookup and the read may throw, and either case counts as a height that cannot be
    // halved.
    try {
        const zefra::FieldAccess height = header["biHeight"];
        const auto interval = IntervalIn(height, file);
        const zefra::FieldValue value = height.Read(0);
        // The type is tested before std::get, and the start before the subtraction below, which
        // would wrap for a field lying ahead of the header.
        if (!interval || !std::holds_alternative<std::uint32_t>(value) || interval->first < headerStart)
            return false;
        // The buffer begins with a copy of the header, so a distance from the header's start is
        // also an index into it: a header at 0x100 with its height at 0x108 gives 8.
        const std::uint64_t at = interval->first - headerStart;
        // The first test keeps the subtraction from wrapping. Comparing the remaining bytes with 4
        // avoids computing at + 4, which could overflow.
        if (at > dib.size() || dib.size() - at < 4)
            return false;
        // An icon 32 pixels high stores 64, so 32 is written back.
        const std::uint32_t half = std::get<std::uint32_t>(value) >> 1;
        // Bitmap headers are little-endian, so the low byte goes first whatever the host's byte
        // order: 32 becomes 20 00 00 00 in hexadecimal.
        for (unsigned i = 0; i < 4; ++i)
            dib[at + i] = static_cast<std::uint8_t>(half >> (8 * i));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Decides whether DecodeSubFile tries the rebuilt bitmap first. The layout may be null, so it is
// tested before it is asked for the field.
bool IsBitmapData(const zefra::FileType& type)
{
    const auto layout = type.GetLayout();
    return type.GetCategory() == zefra::CATEGORY_IMAGE && type.GetFiletypeName() == "DIB" && layout &&
           layout->Has("biImageData");
}

// Nearest-neighbour scaling of our own: the toolkit's "nearest" quality
// averages when the size shrinks by a whole factor.
wxImage ScaleNearest(const wxImage& image, const wxSize& size)
{
    // The pixels start uninitialised (the false argument), which is fine only because the loops
    // below write each one.
    wxImage out(size.x, size.y, false);
    // wxImage needs its alpha plane allocated before SetAlpha may be called.
    if (image.HasAlpha())
        out.InitAlpha();
    for (int y = 0; y < size.y; ++y) {
        // Rounds down to a source row: shrinking 4 rows to 2 picks rows 0 and 2, growing 2 rows to
        // 4 picks 0, 0, 1, 1. As y stays below size.y, the result stays below the image height.
        // The 64-bit product cannot overflow as an int product could.
        const int sy = static_cast<int>(static_cast<std::int64_t>(y) * image.GetHeight() / size.y);
        for (int x = 0; x < size.x; ++x) {
            const int sx = static_cast<int>(static_cast<std::int64_t>(x) * image.GetWidth() / size.x);
            out.SetRGB(x, y, image.GetRed(sx, sy), image.GetGreen(sx, sy), image.GetBlue(sx, sy));
            if (image.HasAlpha())
                out.SetAlpha(x, y, image.GetAlpha(sx, sy));
        }
    }
    return out;
}

wxString SizeText(std::uint64_t size)
{
    // The cast gives %zu the argument type it expects.
    return wxString::Format("%zu bytes (%s)", static_cast<std::size_t>(size), FormatHumanSize(size));
}

} // namespace

// The number is used as an index, so the order of the names must follow the engine's category
// numbers.
wxString FileCategoryName(int category)
{
    static const char* const names[] = {"UNKNOWN",  "Program",    "Image",   "Sound",
                                        "Archive",  "Document",   "FileSystem", "Database"};
    // There are eight names, so 7 gives "Database" and 8 gives "UNKNOWN (8)". The count is cast to
    // int so that the comparison stays signed.
    if (category < 0 || category >= static_cast<int>(std::size(names)))
        return wxString::Format("UNKNOWN (%d)", category);
    return names[category];
}

std::optional<std::vector<std::uint8_t>> RebuildBitmapFile(const zefra::FileType& type, const zefra::File& file)
{
    const auto layout = type.GetLayout();
    if (!layout || !layout->Has("BitmapInfoHeader") || !layout->Has("biImageData"))
        return std::nullopt;
    try {
        // Both fields are located and checked before any byte is copied. A lookup that throws ends
        // in the same empty result as a missing field.
        const zefra::FieldAccess header = (*layout)["BitmapInfoHeader"];
        const auto headerBytes = IntervalIn(header, file);
        const auto dataBytes = IntervalIn((*layout)["biImageData"], file);
        if (!headerBytes || !dataBytes)
            return std::nullopt;
        // IntervalIn returns only pairs with start <= end, so neither difference wraps. In the
        // check below, 14 is the length of a BMP file header, and its second half may subtract
        // headerSize only because the first half has bounded it.
        const std::uint64_t headerSize = headerBytes->second - headerBytes->first;
        const std::uint64_t dataSize = dataBytes->second - dataBytes->first;
        // Checked before copying: the total must fit the 32-bit size field.
        if (headerSize > 0xFFFFFFFFu - 14 || dataSize > 0xFFFFFFFFu - 14 - headerSize)
            return std::nullopt;
        std::vector<std::uint8_t> dib = file.ReadCopyVector(headerBytes->first, headerSize);
        // IntervalIn has already read this same range successfully. The pointer is used at once,
        // to append the pixel data behind the header copy.
        const std::uint8_t* data = file.Read(dataBytes->first, dataSize);
        dib.insert(dib.end(), data, data + dataSize);
        // Only the copy is patched, never the file. If that fails the whole rebuild is given up,
        // since the height would still count the mask rows.
        if (layout->Has("biAndMask") && !HalveHeight(header, headerBytes->first, file, dib))
            return std::nullopt;
        return WithBitmapFileHeader(dib);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

FilePreview::FilePreview(wxWindow* parent, DisasmApp* app) : ImagePreviewBase(parent, app) {}

void FilePreview::Update(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Annotation>,
                         const zefra::SubFile* subFile)
{
    // Clearing comes first so that nothing of the previous sub-file survives, and so that row
    // names are unique against an empty grid.
    ClearImageArea();
    m_grid->Clear();
    // A default wxImage is not OK, so a missing analysis or sub-file takes the same message branch
    // as bytes that do not decode. The rows further down need only the sub-file and appear even
    // without a picture.
    const wxImage image = analysis && subFile ? DecodeSubFile(*analysis, *subFile) : wxImage();
    if (image.IsOk())
        ShowPicture(image);
    else
        ShowMessage("no preview available");
    if (subFile)
        AppendTypeRows(*subFile);
}

wxImage FilePreview::DecodeSubFile(const zefra::Analysis& analysis, const zefra::SubFile& subFile) const
{
    const auto& type = subFile.GetFileType();
    // Such data lacks the file header that image decoders look for, so a rebuilt file is tried
    // first. If rebuilding or decoding fails, control falls through to the raw bytes.
    if (type && subFile.GetFile() && IsBitmapData(*type)) {
        if (const auto bmp = RebuildBitmapFile(*type, *subFile.GetFile())) {
            const wxImage image = DecodePreviewImage(bmp->data(), bmp->size());
            if (image.IsOk())
                return image;
        }
    }
    const auto file = analysis.GetFile();
    const auto mapping = analysis.GetMapping();
    // With a mapping the start is an address to be translated; without one it is taken as a file
    // offset directly.
    const std::uint64_t offset = mapping ? mapping->Ea2Offset(subFile.GetStart()) : subFile.GetStart();
    const std::uint64_t size = subFile.GetSize();
    // The condition covers both tests, as && binds tighter than ?:. The size limit matters where
    // size_t has 32 bits: there the cast would turn 0x100000001 into 1.
    const std::uint8_t* bytes = file && size <= std::numeric_limits<std::size_t>::max() ? file->Read(offset, size)
                                                                                         : nullptr;
    return DecodePreviewImage(bytes, static_cast<std::size_t>(size));
}

void FilePreview::AppendTypeRows(const zefra::SubFile& subFile)
{
    const auto& type = subFile.GetFileType();
    // Without a type the category is 0, shown as "UNKNOWN", and the type row stays blank.
    AppendReadOnlyRow(*m_grid, nullptr, "Category", "cat", FileCategoryName(type ? type->GetCategory() : 0));
    AppendReadOnlyRow(*m_grid, nullptr, "Type", "type", type ? wxString(type->GetFiletypeName()) : wxString());
    AppendReadOnlyRow(*m_grid, nullptr, "Size", "size", SizeText(subFile.GetSize()));
    if (!type)
        return;
    if (!type->GetMetadata().empty()) {
        wxPGProperty* metadata = m_grid->Append(new wxPropertyCategory("Metadata", UniqueRowName(*m_grid, "metadata")));
        for (const zefra::MetadataGroup& group : type->GetMetadata()) {
            // Reset for each group: entries of an unnamed group go straight under "Metadata",
            // those of a named one under a category of their own.
            wxPGProperty* parent = metadata;
            if (!group.name.empty())
                parent =
                    m_grid->AppendIn(metadata, new wxPropertyCategory(group.name, UniqueRowName(*m_grid, group.name)));
            // The same key may occur in several groups. The label keeps the plain key; only the
            // internal row name gets a suffix.
            for (const auto& [key, value] : group.entries)
                AppendReadOnlyRow(*m_grid, parent, key, UniqueRowName(*m_grid, key), wxString(value));
        }
    }
    if (type->GetVirtualFileSystem().empty())
        return;
    wxPGProperty* vfs = m_grid->Append(new wxPropertyCategory("Virtual File System", UniqueRowName(*m_grid, "vfs")));
    for (const zefra::VirtualFile& file : type->GetVirtualFileSystem()) {
        const wxString path(file.GetNormalizedPath());
        AppendReadOnlyRow(*m_grid, vfs, path, UniqueRowName(*m_grid, path), SizeText(file.GetSize()));
    }
}

ImageDialog::ImageDialog(wxWindow* parent, const wxImage& image)
    : wxDialog(parent, wxID_ANY, "Zoomed image", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    // Measured in device-independent pixels: a client area of 800 by 600 gives ZoomSize a box of
    // 700 by 500.
    const wxSize client = parent ? parent->ToDIP(parent->GetClientSize()) : wxSize(0, 0);
    const wxSize size = ZoomSize(image.GetSize(), wxSize(client.x - 100, client.y - 100));
    wxBitmap bitmap;
    // Scaling reads pixels, so an invalid image is skipped and the dialog shows an empty bitmap.
    if (image.IsOk())
        bitmap = wxBitmap(ScaleNearest(image, size));
    sizer->Add(new wxStaticBitmap(this, wxID_ANY, bitmap), 1, wxALL | wxALIGN_CENTER_HORIZONTAL, FromDIP(5));
    SetIcons(wxArtProvider::GetIconBundle(wxART_INFORMATION, wxART_FRAME_ICON));
    sizer->Add(CreateButtonSizer(wxOK), 0, wxALL | wxALIGN_RIGHT, FromDIP(10));
    // Fitting takes the dialog's size from the finished contents, so it follows the last Add and
    // precedes the centring, which depends on that size.
    SetSizerAndFit(sizer);
    Centre(wxBOTH);
}

// ---------------------------------------------------------------------------
// The elements the pane hands over

bool FilePreview::Accepts(const zefra::Note& note)
{
    return dynamic_cast<const zefra::SubFile*>(&note) != nullptr;
}

void FilePreview::ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                              const std::shared_ptr<zefra::Annotation>& annotation, const zefra::Note& note,
                              std::uint64_t)
{
    // A note of another kind yields null, and the preview then keeps what it shows.
    const auto* file = dynamic_cast<const zefra::SubFile*>(&note);
    if (!file)
        return;
    Update(analysis, annotation, file);
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Constructed during static initialisation. Accepts is static, so a note can be tested without a
// FilePreview existing.
const PreviewRegistration<FilePreview> kRegistration({
    .order = 50,
    .caption = "File",
    .accepts = &FilePreview::Accepts,
});

} // namespace
