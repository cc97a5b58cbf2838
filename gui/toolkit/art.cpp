/*
 * Finds icons in a zip archive of PNG files and hands them to wxWidgets as bitmaps or bundles. A
 * fixed table maps an identifier to an icon name, the name leads through an index to archive
 * entries of several sizes, and the chosen entry is unpacked and decoded on demand. The
 * constructor lists the archive once; its zip stream then stays open for the life of the provider
 * and is shared by all later reads, one entry at a time. Finished bundles are kept by identifier.
 * The free functions at the end turn category numbers into identifiers or ask wxArtProvider for a
 * bitmap, which reaches this class only once it is registered there.
 */
#include "gui/toolkit/art.h"

#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <iterator>
#include <map>
#include <string>

namespace {

// Identifier to icon name of the archive. Several identifiers share an icon.
const std::map<std::string, std::string>& ArtIconTable()
{
    // Built on the first call and not changed afterwards. An icon name must equal the part of an
    // archive entry's name before the '@', or the identifier finds no image. "wxART_FLOPPY" and
    // "wxART_FILE_SAVE" both lead to "save". No icon name here may be empty, because callers take
    // an empty name to mean an unknown identifier.
    static const std::map<std::string, std::string> table = {
        {"wxART_ANGRY", "emoticon-angry"},
        {"wxART_ANOMALY_ERROR", "close-window"},
        {"wxART_ANOMALY_SUSPICIOUS", "warning"},
        {"wxART_ANOMALY_UNCOMMON", "touch-mode"},
        {"wxART_ANOMALY_WEIRD", "alert"},
        {"wxART_BACK", "button-arrow-left"},
        {"wxART_BLOBS", "enum"},
        {"wxART_BOOK", "book-open"},
        {"wxART_BOOKMARK", "bookmark"},
        {"wxART_CALC", "calc"},
        {"wxART_CATEGORY", "folder"},
        {"wxART_CDROM", "touch-mode"},
        {"wxART_CLOSE_PROJECT", "document-close-window"},
        {"wxART_COMMENTS", "comment"},
        {"wxART_COPY", "clipboard-copy"},
        {"wxART_COPY_ASM", "clipboard-copy-platform-32bits"},
        {"wxART_COPY_BINARY", "clipboard-copy-barecode"},
        {"wxART_COPY_C", "clipboard-copy-gear"},
        {"wxART_COPY_HEXA", "clipboard-copy-query"},
        {"wxART_COPY_TEXT", "clipboard-copy-template"},
        {"wxART_CORPUS_SEARCH", "library-find"},
        {"wxART_CRYPT", "padlock"},
        {"wxART_CUT", "clipboard-cut"},
        {"wxART_DECRYPT", "padlock-open"},
        {"wxART_DELETE", "symbol-cancel"},
        {"wxART_DIRECTORY_ADD", "folder-add"},
        {"wxART_DISASM", "processes"},
        {"wxART_DISCORD", "discord"},
        {"wxART_DONOTUSE", "symbol-forbidden"},
        {"wxART_DOWNLOAD", "cloud-download"},
        {"wxART_DUMP", "save-button-arrow-right"},
        {"wxART_EDIT", "tool-pencil"},
        {"wxART_EDIT_ADD", "tool-pencil-add"},
        {"wxART_EDIT_DEL", "tool-pencil-remove"},
        {"wxART_ERROR", "button-error"},
        {"wxART_EXECUTABLE_FILE", "file-dll"},
        {"wxART_FILE", "document"},
        {"wxART_FILETYPE_ARCHIVE", "zip"},
        {"wxART_FILETYPE_DOCUMENT", "file-text"},
        {"wxART_FILETYPE_FILESYSTEM", "control-tree"},
        {"wxART_FILETYPE_IMAGE", "picture"},
        {"wxART_FILETYPE_OTHER", "document"},
        {"wxART_FILETYPE_PROGRAM", "processes"},
        {"wxART_FILETYPE_SOUND", "alert"},
        {"wxART_FILE_ADD", "document-add"},
        {"wxART_FILE_BACK", "document-button-arrow-left"},
        {"wxART_FILE_CLONE", "documents"},
        {"wxART_FILE_COMPARE", "check-source-code"},
        {"wxART_FILE_COMPRESSED", "document-product"},
        {"wxART_FILE_DELETE", "document-close-window"},
        {"wxART_FILE_OPEN", "document-folder"},
        {"wxART_FILE_OPEN_NEW", "documents"},
        {"wxART_FILE_SAVE", "save"},
        {"wxART_FIND", "search"},
        {"wxART_FIND_CODE", "memory"},
        {"wxART_FIND_HEX", "using-namespace"},
        {"wxART_FIND_REGEX", "event"},
        {"wxART_FIND_SCRIPT", "script"},
        {"wxART_FLOPPY", "save"},
        {"wxART_FOLDER", "folder"},
        {"wxART_FOLDER_CLOSED", "folder"},
        {"wxART_FOLDER_OPEN", "folder-open"},
        {"wxART_FORTH", "button-arrow-right"},
        {"wxART_GOTO", "travel"},
        {"wxART_GOTO_RVA", "travel-email"},
        {"wxART_GOTO_VA", "travel-location"},
        {"wxART_GO_DOWN", "symbol-arrow-down"},
        {"wxART_GO_FORWARD", "media-play"},
        {"wxART_GO_UP", "symbol-arrow-up"},
        {"wxART_GRAPH", "organization"},
        {"wxART_HARDDISK", "database"},
        {"wxART_HELP", "button-help"},
        {"wxART_HIGHLIGHT", "check-source-code"},
        {"wxART_HOME", "home"},
        {"wxART_HTML", "tag"},
        {"wxART_INDENT", "debug-step-into"},
        {"wxART_INFORMATION", "button-info"},
        {"wxART_INTERNET", "internet"},
        {"wxART_LINK", "internet"},
        {"wxART_LINKEDIN", "linkedin"},
        {"wxART_MAGIC", "magic-wand"},
        {"wxART_MAIL", "mail"},
        {"wxART_MASTODON", "evernote"},
        {"wxART_MINUS", "symbol-remove"},
        {"wxART_NEW", "documents"},
        {"wxART_NEWS", "delay"},
        {"wxART_NORMAL_FILE", "document"},
        {"wxART_NOTE_ANOMALY", "flag-blue"},
        {"wxART_NOTE_CODE", "functions"},
        {"wxART_NOTE_DATA", "module"},
        {"wxART_NOTE_DEBUG", "bug"},
        {"wxART_NOTE_DIFF", "check-source-code"},
        {"wxART_NOTE_FIXUP", "symbol-update"},
        {"wxART_NOTE_HEADER", "control-menu"},
        {"wxART_NOTE_MATCH", "tag-blue"},
        {"wxART_NOTE_METADATA", "report-open"},
        {"wxART_NOTE_REFERENCE", "debug-step-into"},
        {"wxART_NOTE_RESOURCE", "resources"},
        {"wxART_NOTE_STRING", "control-static-text"},
        {"wxART_NOTE_SUBOBJECT", "document"},
        {"wxART_OK", "button-ok"},
        {"wxART_PANE_LEFT", "window-panel-left"},
        {"wxART_PANE_RIGHT", "window-panel-right"},
        {"wxART_PASTE", "clipboard-paste"},
        {"wxART_PIN", "pin-blue"},
        {"wxART_PLUS", "symbol-add"},
        {"wxART_PREFERENCES", "properties"},
        {"wxART_QUESTION", "button-help"},
        {"wxART_REDO", "command-redo"},
        {"wxART_REFERENCE_CODE", "memory"},
        {"wxART_REFERENCE_DATA", "debug-step-out"},
        {"wxART_REFERENCE_STRUCTURE", "class"},
        {"wxART_REFERENCE_SYMBOL", "control-static-text"},
        {"wxART_REFRESH", "button-refresh"},
        {"wxART_REMOVABLE", "database-arrow-right"},
        {"wxART_RESIZE", "sort"},
        {"wxART_RESTORE_SAVE", "command-undo-save"},
        {"wxART_RUNNING", "button-update"},
        {"wxART_SELECT", "page-landscape-select"},
        {"wxART_SIG_ADD", "tag-blue-add-2"},
        {"wxART_STOP", "media-stop"},
        {"wxART_STRUCTURES", "structure"},
        {"wxART_SWITCH", "sort"},
        {"wxART_SYMBOLS_DATA", "database-list"},
        {"wxART_SYMBOLS_EP", "database-home"},
        {"wxART_SYMBOLS_EXP", "database-arrow-right"},
        {"wxART_SYMBOLS_FN", "database-sum"},
        {"wxART_SYMBOLS_IMP", "database-open"},
        {"wxART_SYMBOLS_MATCH", "database-tag"},
        {"wxART_SYMBOLS_STRING", "database-comment"},
        {"wxART_TAB_ANOMALIES", "flag-blue"},
        {"wxART_TAB_CONTENT", "class"},
        {"wxART_TAB_FILES", "documents"},
        {"wxART_TAB_FUNCTIONS", "functions"},
        {"wxART_TIP", "button-info"},
        {"wxART_TRANSFORM", "replace"},
        {"wxART_TWITTER", "twitter"},
        {"wxART_UI", "application"},
        {"wxART_UNDO", "command-undo"},
        {"wxART_UNDO_ALL", "command-undo-star"},
        {"wxART_UPLOAD", "cloud-upload"},
        {"wxART_USE", "media-play"},
        {"wxART_USER", "user"},
        {"wxART_VIEW_ASM", "memory"},
        {"wxART_VIEW_CAPA", "event"},
        {"wxART_VIEW_CORPUS", "library-find"},
        {"wxART_VIEW_DECOMPILER", "debug-step-into"},
        {"wxART_VIEW_DNA", "threads"},
        {"wxART_VIEW_HEXA", "window-spreadsheet"},
        {"wxART_VIEW_ICFG", "class"},
        {"wxART_VIEW_INTELLIGENCE", "internet"},
        {"wxART_VIEW_PROXIMITY", "organization"},
        {"wxART_VIEW_SCRIPT", "script"},
        {"wxART_VIEW_SIGS", "secure-error"},
        {"wxART_VIEW_STR", "control-static-text"},
        {"wxART_VIEW_STRUCT", "window-word-processing"},
        {"wxART_VIEW_SUMMARY", "report-open"},
        {"wxART_VIEW_SYMBOLS", "database-sum"},
        {"wxART_VIEW_TILMAREX", "world-help"},
        {"wxART_VIEW_TYPES", "control-menu"},
        {"wxART_WARNING", "button-ok-comment"},
        {"wxART_ZOOM_IN", "zoom-in"},
    };
    return table;
}

// Leading decimal digits of `text`, 0 when there are none.
unsigned LeadingNumber(const wxString& text)
{
    unsigned value = 0;
    for (wxUniChar c : text) {
        if (c < '0' || c > '9')
            break;
        // For "16px" the value goes from 1 to 1 * 10 + 6 = 16, and the loop stops at the 'p'.
        value = value * 10 + unsigned(c.GetValue() - '0');
    }
    return value;
}

} // namespace

// Keeps the description of each usable entry, not its image data. When the file is absent or
// cannot be opened, m_zip stays null, which is what CreateBitmap tests before it reads.
DisasmArt::DisasmArt(const wxString& directory)
{
    wxString path = directory;
    // An empty directory gets no separator, so the archive is then looked for in the current
    // directory and not in the root.
    if (!path.empty() && !wxFileName::IsPathSeparator(path.Last()))
        path += wxFILE_SEP_PATH;
    path += "ico.zip";
    if (!wxFileName::FileExists(path))
        return;

    wxLogNull quiet; // a damaged archive is reported by its missing icons
    m_file = std::make_unique<wxFFileInputStream>(path, "rb");
    if (!m_file->IsOk())
        return;
    m_zip = std::make_unique<wxZipInputStream>(*m_file);
    // GetNextEntry hands over ownership of the entry. It returns null at the end of the archive
    // and also on a read error, so a damaged archive keeps the entries indexed up to that point.
    while (wxZipEntry* raw = m_zip->GetNextEntry()) {
        std::unique_ptr<wxZipEntry> entry(raw);
        const wxString name = entry->GetName(wxPATH_UNIX);
        const size_t at = name.find('@');
        const size_t dot = name.find('.');
        if (at == wxString::npos || dot == wxString::npos || dot < 2)
            continue;
        const size_t sizeStart = at + 1;
        const size_t sizeEnd = dot - 2;
        // A dot that comes before the '@' or too close behind it leaves no room for digits and
        // gives size 0, which CreateBitmap does not pick.
        const unsigned size = sizeEnd > sizeStart ? LeadingNumber(name.substr(sizeStart, sizeEnd - sizeStart)) : 0;
        // The entry number is the count of m_entries before the push, so the next line must store
        // the entry at exactly that place. Swapping the two lines would make each number point one
        // entry too far.
        m_index[name.substr(0, at)].emplace_back(size, m_entries.size());
        m_entries.push_back(std::move(entry));
    }
}

// The zip stream reads through *m_file by reference, so it has to go before the file stream. The
// destructor is defined here and not in the header because the unique_ptr members need the
// complete stream and entry types to delete them.
DisasmArt::~DisasmArt()
{
    m_entries.clear();
    m_zip.reset();
    m_file.reset();
    m_index.clear();
}

std::vector<unsigned> DisasmArt::GetStoredSizes(const wxString& iconName) const
{
    std::vector<unsigned> sizes;
    // An entry whose name held no readable size shows up in this list as 0.
    if (auto it = m_index.find(iconName); it != m_index.end())
        for (const auto& [size, entry] : it->second)
            sizes.push_back(size);
    return sizes;
}

// Each failure on the way returns a null bitmap, upon which wxArtProvider can ask the next
// provider. The image is not scaled, so it may be smaller than requested, and the height of `size`
// plays no part.
wxBitmap DisasmArt::CreateBitmap(const wxArtID& id, const wxArtClient&, const wxSize& size)
{
    const wxString iconName = GetArtIconName(id);
    if (iconName.empty() || !m_zip)
        return wxNullBitmap;
    const auto it = m_index.find(iconName);
    if (it == m_index.end())
        return wxNullBitmap;

    // A width of -1 becomes the largest unsigned value, so every stored size fits. With 16, 32 and
    // 48 stored, a width of 40 gives 32, while a width of 12 leaves `best` at 0 and gives no
    // bitmap.
    const unsigned wanted = unsigned(size.GetWidth());
    unsigned best = 0;
    size_t entry = 0;
    for (const auto& [stored, number] : it->second) {
        // The last test is strictly greater, so of two entries with the same size the earlier one
        // in the archive stays.
        if (stored > 0 && stored <= wanted && stored > best) {
            best = stored;
            entry = number;
        }
    }
    if (best == 0)
        return wxNullBitmap;

    wxLogNull quiet;
    // Entries are opened here in any order, which works because the file stream beneath the zip
    // stream can seek and the kept descriptions tell where each entry begins.
    if (!m_zip->OpenEntry(*m_entries[entry]))
        return wxNullBitmap;
    // The PNG is unpacked whole into memory, which gives the decoder a seekable stream. The entry
    // is closed before decoding, so the shared zip stream is free again even when decoding fails.
    wxMemoryOutputStream buffer;
    m_zip->Read(buffer);
    m_zip->CloseEntry();
    wxMemoryInputStream input(buffer);
    wxImage image;
    // This needs the PNG handler of wxWidgets to be registered; without it LoadFile fails and the
    // icon counts as missing.
    if (!image.LoadFile(input, wxBITMAP_TYPE_PNG))
        return wxNullBitmap;
    return wxBitmap(image);
}

// Neither the client nor the requested size changes the result, which is why the identifier alone
// can be the key of the kept bundles. Identifiers that share an icon still get a bundle each.
wxBitmapBundle DisasmArt::CreateBitmapBundle(const wxArtID& id, const wxArtClient& client, const wxSize&)
{
    // Only identifiers of the icon table are kept, so that the kept bundles
    // stay as few as the icons.
    if (GetArtIconName(id).empty())
        return wxBitmapBundle();
    const auto kept = m_bundles.find(id);
    if (kept != m_bundles.end())
        return kept->second;
    wxVector<wxBitmap> bitmaps;
    // CreateBitmap falls back to the next smaller stored size, so with 16 and 32 stored the six
    // rounds give 16, 16, 32, 32, 32 and 32. Sizes below the smallest stored one give a null
    // bitmap and are left out.
    for (int size : {16, 24, 32, 48, 64, 96}) {
        const wxBitmap bitmap = CreateBitmap(id, client, wxSize(size, size));
        if (bitmap.IsOk())
            bitmaps.push_back(bitmap);
    }
    const wxBitmapBundle bundle = bitmaps.empty() ? wxBitmapBundle() : wxBitmapBundle::FromBitmaps(bitmaps);
    // An empty bundle is kept too, so an identifier whose icon the archive lacks is not searched
    // for again.
    m_bundles.emplace(id, bundle);
    return bundle;
}

wxString GetArtIconName(const wxString& id)
{
    const auto& table = ArtIconTable();
    const auto it = table.find(id.utf8_string());
    return it == table.end() ? wxString() : wxString::FromUTF8(it->second);
}

const char* NoteArtIdText(unsigned category)
{
    // The position in the array is the category number, so the order must not change: category 7
    // gives "wxART_NOTE_ANOMALY". With 12 entries, 12 is the first unknown category. The entries
    // are string literals, which is what allows callers to keep the pointer.
    static const char* const ids[] = {
        "wxART_NOTE_HEADER",   "wxART_NOTE_DEBUG",    "wxART_NOTE_CODE",      "wxART_NOTE_DATA",
        "wxART_NOTE_MATCH",    "wxART_NOTE_METADATA", "wxART_NOTE_SUBOBJECT", "wxART_NOTE_ANOMALY",
        "wxART_NOTE_RESOURCE", "wxART_NOTE_REFERENCE", "wxART_NOTE_FIXUP",    "wxART_NOTE_DIFF",
    };
    return category < std::size(ids) ? ids[category] : "wxART_ANOMALY_ERROR";
}

wxString GetNoteArtId(unsigned category)
{
    return NoteArtIdText(category);
}

wxString GetReferenceArtId(unsigned kind)
{
    // Indexed by kind, so 2 gives "wxART_REFERENCE_SYMBOL". The strings are built once, on the
    // first call, and each call returns a copy of one.
    static const std::vector<wxString> ids = {
        "wxART_REFERENCE_CODE", "wxART_REFERENCE_DATA", "wxART_REFERENCE_SYMBOL", "wxART_REFERENCE_STRUCTURE"};
    // Callers pass the four kinds only; anything else gets the first.
    return ids[kind < ids.size() ? kind : 0];
}

const char* FileTypeArtIdText(unsigned category)
{
    // The position is the category number here too: 4 gives "wxART_FILETYPE_ARCHIVE", and 7, the
    // last, uses the identifier of the symbols view. An unknown category falls back to the entry
    // at 0, not to the error icon that NoteArtIdText returns.
    static const char* const ids[] = {
        "wxART_FILETYPE_OTHER",   "wxART_FILETYPE_PROGRAM",  "wxART_FILETYPE_IMAGE",      "wxART_FILETYPE_SOUND",
        "wxART_FILETYPE_ARCHIVE", "wxART_FILETYPE_DOCUMENT", "wxART_FILETYPE_FILESYSTEM", "wxART_VIEW_SYMBOLS",
    };
    return ids[category < std::size(ids) ? category : 0];
}

wxString GetFileTypeArtId(unsigned category)
{
    return FileTypeArtIdText(category);
}

wxBitmap GetArtBitmap(const wxString& id, int size)
{
    // Asking wxArtProvider instead of a DisasmArt object means that the first registered provider
    // with an answer supplies the icon.
    const wxBitmapBundle bundle = wxArtProvider::GetBitmapBundle(id, wxART_OTHER, wxDefaultSize);
    if (!bundle.IsOk())
        return wxNullBitmap;
    // The bundle rescales its closest bitmap when it has none of the exact size, so a request for
    // 20 does give 20 by 20 pixels, where CreateBitmap would return a smaller stored image.
    return bundle.GetBitmap(wxSize(size, size));
}
