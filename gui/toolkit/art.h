// The icon provider: serves every "wxART_" identifier from the PNG archive
// "ico.zip" of the static folder, and the identifier helpers of the views.
#pragma once

#include <wx/artprov.h>
#include <wx/bmpbndl.h>
#include <wx/string.h>

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

class wxFFileInputStream;
class wxZipInputStream;
class wxZipEntry;

class DisasmArt : public wxArtProvider
{
public:
    // Opens "ico.zip" in `directory` and indexes its entries by icon name.
    // A missing or unreadable archive leaves the index empty.
    explicit DisasmArt(const wxString& directory);
    ~DisasmArt() override;

    // The identifier's icon at the largest stored size not above the
    // requested width (a width of -1 takes the largest), or a null bitmap.
    wxBitmap CreateBitmap(const wxArtID& id, const wxArtClient& client, const wxSize& size) override;
    // The identifier's icon at 16, 24, 32, 48, 64 and 96 pixels; an empty
    // bundle when the archive has none of them. Each identifier's bundle is
    // read from the archive once and kept: windows ask for the same icons
    // each time they are made.
    wxBitmapBundle CreateBitmapBundle(const wxArtID& id, const wxArtClient& client, const wxSize& size) override;

    // Sizes stored for an icon name, in archive order (empty when unknown).
    std::vector<unsigned> GetStoredSizes(const wxString& iconName) const;

private:
    std::unique_ptr<wxFFileInputStream> m_file;
    std::unique_ptr<wxZipInputStream> m_zip;
    // Icon name to (size, entry number) pairs, in archive order.
    std::unordered_map<wxString, std::vector<std::pair<unsigned, std::size_t>>> m_index;
    std::vector<std::unique_ptr<wxZipEntry>> m_entries;
    std::unordered_map<wxString, wxBitmapBundle> m_bundles;
};

// The icon name behind an identifier ("wxART_FILE_OPEN" -> "document-folder"),
// empty when the identifier has no icon. Case-sensitive.
wxString GetArtIconName(const wxString& id);

// Identifier of an annotation category's icon; "wxART_ANOMALY_ERROR" for an
// unknown category.
wxString GetNoteArtId(unsigned category);
// The same identifier as a string that lives as long as the program, for
// those that keep it with each of many elements (the trees' nodes); so is
// FileTypeArtIdText's.
const char* NoteArtIdText(unsigned category);
// Identifier of a cross-reference kind, 0 to 3.
wxString GetReferenceArtId(unsigned kind);
// Identifier of a file category; categories of 8 and up count as 0.
wxString GetFileTypeArtId(unsigned category);
const char* FileTypeArtIdText(unsigned category);

// The bitmap of an identifier at `size` pixels, for the art client
// "wxART_OTHER_C".
wxBitmap GetArtBitmap(const wxString& id, int size);
