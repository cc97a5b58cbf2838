/*
 * Writes small ico.zip archives to temporary folders, points a DisasmArt at each folder and checks
 * which picture comes back for an art identifier and a size. An identifier is first turned into an
 * icon name, then the archive entries called name, "@" and size supply the pictures. The grey
 * level of the returned pixels shows which entry was decoded. An IconArchive is declared before
 * the DisasmArt that reads it, so its folder still exists while bitmaps are being asked for. The
 * last test reads the archive of the build tree instead and needs it to be rendered first.
 */
#include "gui/toolkit/art.h"
#include "tests/support/buildpaths.h"

#include <gtest/gtest.h>
#include <wx/artprov.h>
#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace art_test {

namespace {

namespace fs = std::filesystem;

// A folder holding an ico.zip of square PNGs, each filled with one grey
// level so that tests can tell entries of the same size apart.
class IconArchive
{
public:
    // A size of 0 stands for an entry that is no picture, and its grey is then ignored.
    struct Entry { std::string name; int size; unsigned char grey; };

    explicit IconArchive(const std::vector<Entry>& entries)
    {
        // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string. The
        // unique folder keeps archives of different tests apart.
        std::string pattern = (fs::temp_directory_path() / "quorix-art-XXXXXX").string();
        m_dir = mkdtemp(pattern.data());
        wxFFileOutputStream file((m_dir / "ico.zip").string());
        wxZipOutputStream zip(file);
        for (const Entry& e : entries) {
            zip.PutNextEntry(e.name);
            if (e.size > 0) {
                wxImage image(e.size, e.size);
                image.SetRGB(wxRect(0, 0, e.size, e.size), e.grey, e.grey, e.grey);
                wxMemoryOutputStream png;
                image.SaveFile(png, wxBITMAP_TYPE_PNG);
                // The PNG is encoded in memory first, because the zip stream takes an entry's
                // content from an input stream and reads it to its end.
                wxMemoryInputStream in(png);
                zip.Write(in);
            } else {
                zip.Write("text", 4);
            }
        }
        // The zip is closed before the file: closing writes the central directory, and without it
        // the archive has no index of its entries.
        zip.Close();
        file.Close();
    }
    ~IconArchive() { fs::remove_all(m_dir); }
    wxString Dir() const { return wxString::FromUTF8(m_dir.string()); }

private:
    fs::path m_dir;
};

// One pixel is enough, as IconArchive fills a picture with a single grey and PNG keeps it without
// loss.
unsigned char Grey(const wxBitmap& bitmap)
{
    return bitmap.ConvertToImage().GetRed(0, 0);
}

// Several identifiers may share one icon. Lookup is by exact spelling, and an identifier that is
// not found gives an empty name rather than a fallback icon.
TEST(ArtTable, Lookups)
{
    EXPECT_EQ(GetArtIconName("wxART_FILE_OPEN_NEW"), "documents");
    EXPECT_EQ(GetArtIconName("wxART_NEW"), "documents");
    EXPECT_EQ(GetArtIconName("wxART_FILE_CLONE"), "documents");
    EXPECT_EQ(GetArtIconName("wxART_ZOOM_IN"), "zoom-in");
    EXPECT_EQ(GetArtIconName("wxART_ANGRY"), "emoticon-angry");
    EXPECT_EQ(GetArtIconName("wxart_copy"), "");
    EXPECT_EQ(GetArtIconName("wxART_NO_SUCH"), "");
}

// Numbers do not stay within one family of identifiers: note 12 follows the last NOTE name with an
// ANOMALY one, and file type 7 borrows a VIEW icon.
TEST(ArtTable, IdentifierFunctions)
{
    EXPECT_EQ(GetNoteArtId(0), "wxART_NOTE_HEADER");
    EXPECT_EQ(GetNoteArtId(11), "wxART_NOTE_DIFF");
    EXPECT_EQ(GetNoteArtId(12), "wxART_ANOMALY_ERROR");
    EXPECT_EQ(GetReferenceArtId(3), "wxART_REFERENCE_STRUCTURE");
    EXPECT_EQ(GetFileTypeArtId(1), "wxART_FILETYPE_PROGRAM");
    EXPECT_EQ(GetFileTypeArtId(7), "wxART_VIEW_SYMBOLS");
    EXPECT_EQ(GetFileTypeArtId(12), "wxART_FILETYPE_OTHER");
}

TEST(ArtArchive, IndexAndSizeChoice)
{
    const IconArchive archive({
        {"folder/", 0, 0},              // folder entry: no "@"
        {"readme.txt", 0, 0},           // no "@"
        {"documents@16px.png", 16, 10},
        {"documents@32px.png", 32, 20},
        {"documents@32px.png", 32, 30}, // duplicate size: the first wins
        {"x@9ab.png", 9, 40},
        {"sub/dir/save@24px.png", 24, 50},
    });
    DisasmArt art(archive.Dir());
    // Both 32 pixel entries are listed, since duplicates are indexed even though only the first is
    // used for drawing.
    EXPECT_EQ(art.GetStoredSizes("documents"), (std::vector<unsigned>{16, 32, 32}));
    // The size is read from the leading digits after the "@", so "9ab" counts as 9.
    EXPECT_EQ(art.GetStoredSizes("x"), std::vector<unsigned>{9});
    // Folders inside the archive stay part of the icon name.
    EXPECT_EQ(art.GetStoredSizes("sub/dir/save"), std::vector<unsigned>{24});
    EXPECT_TRUE(art.GetStoredSizes("readme.txt").empty());

    // The largest stored size that does not exceed the request is chosen, and it is returned
    // unscaled: of 16 and 32, a request for 24 gets 16.
    const wxBitmap w24 = art.CreateBitmap("wxART_NEW", wxART_OTHER, wxSize(24, 24));
    ASSERT_TRUE(w24.IsOk());
    EXPECT_EQ(w24.GetWidth(), 16);
    EXPECT_EQ(Grey(w24), 10);
    // Nothing stored is as small as 8, and a larger picture is not shrunk to fit.
    EXPECT_FALSE(art.CreateBitmap("wxART_NEW", wxART_OTHER, wxSize(8, 8)).IsOk());
    // Grey 20 rather than 30 shows that the first of the two 32 pixel entries was taken.
    const wxBitmap w96 = art.CreateBitmap("wxART_NEW", wxART_OTHER, wxSize(96, 96));
    ASSERT_TRUE(w96.IsOk());
    EXPECT_EQ(w96.GetWidth(), 32);
    EXPECT_EQ(Grey(w96), 20);
    // wxDefaultSize sets no limit, so the largest picture is returned.
    const wxBitmap largest = art.CreateBitmap("wxART_NEW", wxART_OTHER, wxDefaultSize);
    ASSERT_TRUE(largest.IsOk());
    EXPECT_EQ(largest.GetWidth(), 32);
    // Known identifier whose icon the archive lacks; unknown identifier.
    EXPECT_FALSE(art.CreateBitmap("wxART_HELP", wxART_OTHER, wxSize(16, 16)).IsOk());
    EXPECT_FALSE(art.CreateBitmap("wxART_NOPE", wxART_OTHER, wxSize(16, 16)).IsOk());

    const wxBitmapBundle bundle = art.CreateBitmapBundle("wxART_NEW", wxART_OTHER, wxDefaultSize);
    ASSERT_TRUE(bundle.IsOk());
    EXPECT_EQ(Grey(bundle.GetBitmap(wxSize(16, 16))), 10);
    EXPECT_FALSE(art.CreateBitmapBundle("wxART_HELP", wxART_OTHER, wxDefaultSize).IsOk());
    EXPECT_FALSE(art.CreateBitmapBundle("wxART_NOPE", wxART_OTHER, wxDefaultSize).IsOk());
}

// Bundles asked for again, in turn: each identifier keeps its own icon.
TEST(ArtArchive, BundlesAskedForAgainKeepTheirIcons)
{
    const IconArchive archive({
        {"documents@16px.png", 16, 10},
        {"documents@32px.png", 32, 20},
        {"document-folder@16px.png", 16, 60},
    });
    DisasmArt art(archive.Dir());
    // The second round repeats the same requests on the same provider. Alternating between two
    // icons with different greys, with a failing request after them, would expose a result carried
    // over from another identifier.
    for (int round = 0; round < 2; ++round) {
        const wxBitmapBundle documents = art.CreateBitmapBundle("wxART_NEW", wxART_OTHER, wxDefaultSize);
        const wxBitmapBundle folder = art.CreateBitmapBundle("wxART_FILE_OPEN", wxART_OTHER, wxDefaultSize);
        ASSERT_TRUE(documents.IsOk() && folder.IsOk()) << "round " << round;
        EXPECT_EQ(Grey(documents.GetBitmap(wxSize(16, 16))), 10) << "round " << round;
        EXPECT_EQ(Grey(documents.GetBitmap(wxSize(32, 32))), 20) << "round " << round;
        EXPECT_EQ(Grey(folder.GetBitmap(wxSize(16, 16))), 60) << "round " << round;
        EXPECT_FALSE(art.CreateBitmapBundle("wxART_HELP", wxART_OTHER, wxDefaultSize).IsOk()) << "round " << round;
    }
}

TEST(ArtArchive, MissingOrDamagedArchive)
{
    // A missing folder must not make construction fail; it only shows later, as an invalid bitmap.
    DisasmArt none(wxString::FromUTF8((fs::temp_directory_path() / "quorix-no-such-dir").string()));
    EXPECT_FALSE(none.CreateBitmap("wxART_NEW", wxART_OTHER, wxSize(16, 16)).IsOk());

    std::string pattern = (fs::temp_directory_path() / "quorix-art-XXXXXX").string();
    const fs::path dir = mkdtemp(pattern.data());
    {
        wxFFileOutputStream out((dir / "ico.zip").string());
        // The first four bytes are the signature of a zip entry, so the file starts like an
        // archive and fails only when the rest is read. The enclosing block closes the stream
        // before DisasmArt opens the file.
        out.Write("PK\x03\x04garbage that is no archive", 30);
    }
    DisasmArt damaged(wxString::FromUTF8(dir.string()));
    EXPECT_FALSE(damaged.CreateBitmap("wxART_NEW", wxART_OTHER, wxSize(16, 16)).IsOk());
    fs::remove_all(dir);
}

// The archive the build renders holds every icon of the table at all six sizes.
TEST(ArtArchive, BuiltArchiveIsComplete)
{
    DisasmArt art(wxString(buildpaths::BuildRoot()) + "/static");
    for (const char* id : {"wxART_FILE_OPEN", "wxART_HELP", "wxART_COPY_C", "wxART_VIEW_HEXA", "wxART_ZOOM_IN",
                           "wxART_NOTE_DIFF", "wxART_MASTODON"}) {
        const wxString icon = GetArtIconName(id);
        EXPECT_EQ(art.GetStoredSizes(icon), (std::vector<unsigned>{16, 24, 32, 48, 64, 96})) << id;
        // Each requested size is stored exactly, so the bitmap must come back in that very size
        // and not in the next smaller one.
        for (int size : {16, 24, 32, 48, 64, 96}) {
            const wxBitmap bitmap = art.CreateBitmap(id, wxART_OTHER, wxSize(size, size));
            ASSERT_TRUE(bitmap.IsOk()) << id << " " << size;
            EXPECT_EQ(bitmap.GetSize(), wxSize(size, size)) << id;
        }
    }
    // Installed at start-up on top of the toolkit's providers.
    EXPECT_EQ(GetArtBitmap("wxART_FIND", 24).GetSize(), wxSize(24, 24));
}

} // namespace

} // namespace art_test
