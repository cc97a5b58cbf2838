// The previews of files on a window of their own: the sub-file's thumbnail,
// the bitmap rebuilt from an icon's data, the refusal of huge pictures before
// decoding, the type rows; the virtual file opened on a worker (dump, quick
// updates, an encrypted entry, a compression bomb, closing mid-open); and the
// zoom dialog's scale.
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/formats/components.h"
#include "engine/formats/format.h"
#include "gui/app/configstore.h"
#include "gui/markup/bmleditor.h"
#include "gui/previews/filepreview.h"
#include "gui/previews/previeweditor.h"
#include "gui/previews/virtualfilepreview.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/buildpaths.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/settingguard.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/activityindicator.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/mstream.h>
#include <wx/propgrid/propgrid.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace filepreviews_test {

namespace {

using testsupport::AnalysisBuilder;

constexpr zefra::Address kBase = 0x1000;
constexpr std::uint64_t kLead = 16; // bytes before the embedded file

std::vector<std::uint8_t> PngBytes(int width, int height)
{
    wxImage image(width, height);
    image.SetRGB(wxRect(0, 0, width, height), 10, 200, 30);
    wxMemoryOutputStream out;
    EXPECT_TRUE(image.SaveFile(out, wxBITMAP_TYPE_PNG));
    std::vector<std::uint8_t> bytes(out.GetSize());
    out.CopyTo(bytes.data(), bytes.size());
    return bytes;
}

void PutLe(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value, unsigned size = 4)
{
    for (unsigned i = 0; i < size; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void PutBe(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value, unsigned size = 4)
{
    for (unsigned i = 0; i < size; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
}

// A 24-bit bitmap without its file header, `width` x `height` pixels; as an
// icon's bitmap (`icon`) its stored height counts an AND mask below the
// picture, as icon resources keep it.
std::vector<std::uint8_t> DibBytes(int width, int height, bool icon)
{
    const std::size_t row = ((width * 24 + 31) / 32) * 4;
    const std::size_t maskRow = ((width + 31) / 32) * 4;
    std::vector<std::uint8_t> bytes(40 + row * height + (icon ? maskRow * height : 0), 0x80);
    std::fill(bytes.begin(), bytes.begin() + 40, 0);
    PutLe(bytes, 0, 40);
    PutLe(bytes, 4, width);
    PutLe(bytes, 8, icon ? 2 * height : height);
    PutLe(bytes, 12, 1, 2);
    PutLe(bytes, 14, 24, 2);
    return bytes;
}

// The first bytes of a PNG that declares `width` x `height` (no pixels).
std::vector<std::uint8_t> PngHeader(std::uint32_t width, std::uint32_t height)
{
    std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    bytes.resize(33, 0);
    PutBe(bytes, 16, width);
    PutBe(bytes, 20, height);
    bytes[24] = 8; // bit depth
    bytes[25] = 2; // RGB
    return bytes;
}

// An entry list of a test container; the entry "slow.bin" opens only once
// the test releases it (or after a long safety timeout).
class GatedFileSystem : public zefra::VirtualFileSystem
{
public:
    struct Entry
    {
        std::vector<std::uint8_t> bytes;
        int status = zefra::FileUnpackingResult::SUCCESS;
    };

    std::map<std::wstring, Entry> entries;

    std::string GetFormatName() const override { return "testfs"; }
    std::vector<zefra::VirtualFile> GetFiles() const override
    {
        std::vector<zefra::VirtualFile> files;
        for (const auto& [path, entry] : entries)
            files.emplace_back(path, entry.bytes.size());
        return files;
    }
    zefra::FileUnpackingResult Open(const zefra::VirtualFile& file, const std::wstring&) const override
    {
        if (file.GetPath() == L"slow.bin") {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_waiting = true;
            m_changed.notify_all();
            m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_released; });
            m_waiting = false;
        }
        zefra::FileUnpackingResult result;
        const auto found = entries.find(file.GetPath());
        if (found == entries.end())
            return result;
        result.status = found->second.status;
        if (result.status == zefra::FileUnpackingResult::SUCCESS)
            result.file = std::make_shared<zefra::FileBuffer>(found->second.bytes, file.GetPath(), L"");
        return result;
    }

    bool WaitUntilBlocked()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_waiting; });
    }
    bool IsBlocked() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_waiting;
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable bool m_waiting = false;
    bool m_released = false;
};

// An analysis whose file type is a container of `fs`, with metadata groups.
std::shared_ptr<zefra::Analysis> ContainerAnalysis(std::shared_ptr<GatedFileSystem> fs,
                                                   std::vector<zefra::MetadataGroup> metadata = {})
{
    auto analysis = AnalysisBuilder(std::vector<std::uint8_t>(64, 0)).Build(GetTestApp().GetAnalysisEnvironment());
    auto type = std::make_shared<zefra::FileType>(*analysis);
    {
        zefra::FormatBuilder b(*type, analysis->GetFile());
        b.SetName("testfs");
        b.SetCategory(zefra::CATEGORY_ARCHIVE);
        b.SetFileSystem(std::move(fs));
        for (const zefra::MetadataGroup& group : metadata)
            for (const auto& [key, value] : group.entries)
                b.AddMetadata(group.name, key, value);
        b.Finish();
    }
    analysis->Annotate(type, false);
    return analysis;
}

std::vector<std::uint8_t> ReadFixture(const std::string& name)
{
    std::ifstream in(std::string(buildpaths::FixtureDir()) + "/archives/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An analysis of an archive fixture, its type detected by the engine.
std::shared_ptr<zefra::Analysis> ArchiveAnalysis(const std::string& name)
{
    auto analysis = AnalysisBuilder(ReadFixture(name), L"archive.zip").Build(GetTestApp().GetAnalysisEnvironment());
    analysis->Annotate(std::make_shared<zefra::FileType>(*analysis), false);
    return analysis;
}

// The embedded file in an analysis: `embedded` after kLead bytes, mapped at
// kBase; its type detected (or forced) on its own bytes.
struct Embedded
{
    std::shared_ptr<zefra::Analysis> analysis;
    zefra::SubFile subFile;
};

Embedded Embed(const std::vector<std::uint8_t>& embedded, const std::string& forcedType = std::string())
{
    std::vector<std::uint8_t> bytes(kLead, 0xEE);
    bytes.insert(bytes.end(), embedded.begin(), embedded.end());
    const std::uint64_t size = bytes.size();
    auto analysis = AnalysisBuilder(bytes)
                        .Mapping(0, {zefra::Region(kBase, size, 0, size, kBase, true, L"data")})
                        .Build(GetTestApp().GetAnalysisEnvironment());
    auto snippet = std::make_shared<zefra::FileSnippet>(analysis->GetFile(), L"embedded", kLead, embedded.size());
    auto type = std::make_shared<zefra::FileType>(*analysis, snippet, forcedType);
    return {analysis, zefra::SubFile(kBase + kLead, embedded.size(), L"embedded", snippet, type)};
}

template <class W>
std::vector<W*> ChildrenOf(wxWindow* window)
{
    std::vector<W*> found;
    for (wxWindow* child : window->GetChildren())
        if (auto* w = dynamic_cast<W*>(child))
            found.push_back(w);
    return found;
}

std::vector<wxString> Messages(wxWindow* area)
{
    std::vector<wxString> texts;
    for (wxStaticText* text : ChildrenOf<wxStaticText>(area))
        texts.push_back(text->GetLabel());
    return texts;
}

wxSize ThumbnailShown(wxWindow* area)
{
    const auto bitmaps = ChildrenOf<wxStaticBitmap>(area);
    return bitmaps.size() == 1 ? bitmaps[0]->GetBitmap().GetSize() : wxDefaultSize;
}

class FilePreviewsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "preview", wxPoint(0, 0), wxSize(900, 700));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_frame->Show();
    }
    void TearDown() override
    {
        m_frame->Destroy();
        guitest::Flush();
        EXPECT_TRUE(guitest::WaitFor([] { return VirtualFilePreview::GetRunningWorkers() == 0; }));
    }

    template <class P>
    P* Make()
    {
        auto* preview = new P(m_frame, &GetTestApp());
        m_frame->GetSizer()->Add(preview, 1, wxEXPAND);
        m_frame->Layout();
        guitest::Flush();
        return preview;
    }

    wxFrame* m_frame = nullptr;
};

using FilePreviewTest = FilePreviewsTest;
using ImageDialogTest = FilePreviewsTest;

// ---- sub-files -------------------------------------------------------------------

// The thumbnail fits 200 wide and 200 - 35 high, is never enlarged, never
// thinner than a pixel; the zoom image keeps the full size.
TEST_F(FilePreviewTest, ThumbnailRule)
{
    struct Case
    {
        wxSize image, thumbnail;
    };
    const Case cases[] = {{{1000, 10}, {200, 2}}, {{300, 1}, {200, 1}}, {{100, 100}, {100, 100}},
                          {{10, 400}, {4, 165}}};
    auto* preview = Make<FilePreview>();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.image.x << "x" << c.image.y);
        const Embedded e = Embed(PngBytes(c.image.x, c.image.y));
        preview->Update(e.analysis, nullptr, &e.subFile);
        EXPECT_EQ(ThumbnailShown(preview->GetImageArea()), c.thumbnail);
        EXPECT_EQ(preview->GetZoomImage().GetSize(), c.image);
        EXPECT_EQ(ChildrenOf<wxButton>(preview->GetImageArea()).size(), 1u);
        EXPECT_EQ(preview->GetGrid()->GetPropertyByName("type")->GetValueAsString(), "PNG");
    }
}

// A bitmap without its file header is rebuilt into a BMP; an icon's bitmap
// (its "biAndMask" below the picture) counts both in its stored height, and
// the preview halves it: 64 stored rows show 32.
TEST_F(FilePreviewTest, BitmapDataIsRebuiltWithTheIconHeightHalved)
{
    struct Case
    {
        bool icon;
        const char* what;
    };
    auto* preview = Make<FilePreview>();
    for (const Case& c : {Case{false, "plain"}, Case{true, "icon"}}) {
        SCOPED_TRACE(c.what);
        const Embedded e = Embed(DibBytes(32, 32, c.icon), "DIB");
        ASSERT_EQ(e.subFile.GetFileType()->GetFiletypeName(), "DIB");
        ASSERT_EQ(e.subFile.GetFileType()->GetLayout()->Has("biAndMask"), c.icon);
        const auto rebuilt = RebuildBitmapFile(*e.subFile.GetFileType(), *e.subFile.GetFile());
        ASSERT_TRUE(rebuilt);
        EXPECT_EQ(rebuilt->at(0), 'B');
        EXPECT_EQ(rebuilt->size(), 14 + 40 + 32u * 96); // the mask is not copied
        preview->Update(e.analysis, nullptr, &e.subFile);
        EXPECT_EQ(preview->GetZoomImage().GetSize(), wxSize(32, 32));
        EXPECT_EQ(preview->GetZoomImage().GetRed(5, 5), 0x80);
    }
}

// The icon and the bitmap resources of the MinGW sample, as the engine's
// sub-files find them: the icon's 64 stored rows show 32, and both come out
// the right way up (green grows to the top, red to the right).
TEST_F(FilePreviewTest, IconAndBitmapResourcesOfTheSample)
{
    const std::string path = std::string(buildpaths::FixtureDir()) + "/sample-x86_64.exe";
    auto analysis = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(std::make_shared<zefra::CFile>(path));
    ASSERT_TRUE(analysis);
    analysis->Run();
    auto subFiles = analysis->GetAnnotation<zefra::SubFiles>();
    ASSERT_TRUE(subFiles);
    std::vector<wxSize> shown;
    auto* preview = Make<FilePreview>();
    for (const auto& [start, subFile] : subFiles->GetElements()) {
        if (!subFile.GetFileType() || subFile.GetFileType()->GetFiletypeName() != "DIB")
            continue;
        preview->Update(analysis, subFiles, &subFile);
        const wxImage& image = preview->GetZoomImage();
        ASSERT_TRUE(image.IsOk());
        shown.push_back(image.GetSize());
        const int right = image.GetWidth() - 1, bottom = image.GetHeight() - 1;
        EXPECT_EQ(image.GetGreen(1, 1), 255 * (bottom - 1) / bottom) << "upside down";
        EXPECT_EQ(image.GetGreen(1, bottom - 1), 255 / bottom);
        EXPECT_EQ(image.GetRed(right - 1, 1), 255 * (right - 1) / right);
        EXPECT_EQ(image.GetBlue(0, 0), 255); // the frame
        EXPECT_EQ(ThumbnailShown(preview->GetImageArea()), image.GetSize());
    }
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_NE(std::find(shown.begin(), shown.end(), wxSize(32, 32)), shown.end()) << "the icon";
    EXPECT_NE(std::find(shown.begin(), shown.end(), wxSize(16, 8)), shown.end()) << "the bitmap";
}

// Pictures are measured from their header before anything is decoded: a
// declared 20,000 x 20,000 picture (1.6 GB of pixels) is refused at once,
// whichever format declares it; the previous zoom image stays, without a
// Zoom button.
TEST_F(FilePreviewTest, HugePicturesAreRefusedBeforeDecoding)
{
    std::vector<std::uint8_t> bmp = {'B', 'M'};
    bmp.resize(54, 0);
    PutLe(bmp, 14, 40);
    PutLe(bmp, 18, 20000);
    PutLe(bmp, 22, static_cast<std::uint32_t>(-20000)); // top-down
    std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 10, 0, 10, 0, 0, 0, 0,
                                     // one frame far bigger than the screen
                                     0x2C, 0, 0, 0, 0, 0x20, 0x4E, 0x20, 0x4E, 0, 2, 0, 0x3B};
    std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xC0, 0, 11, 8, 0x4E, 0x20, 0x4E, 0x20,
                                      1, 1, 0x11, 0};
    std::vector<std::uint8_t> ico = {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 32, 0};
    ico.resize(22, 0);
    PutLe(ico, 18, 22);
    const auto inner = PngHeader(20000, 20000);
    ico.insert(ico.end(), inner.begin(), inner.end());
    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
        wxBitmapType type;
    };
    const Case cases[] = {{"PNG", PngHeader(20000, 20000), wxBITMAP_TYPE_PNG},
                          {"BMP", bmp, wxBITMAP_TYPE_BMP},
                          {"GIF", gif, wxBITMAP_TYPE_GIF},
                          {"JPEG", jpeg, wxBITMAP_TYPE_JPEG},
                          {"ICO", ico, wxBITMAP_TYPE_ICO}};
    auto* preview = Make<FilePreview>();
    const Embedded small = Embed(PngBytes(20, 10));
    preview->Update(small.analysis, nullptr, &small.subFile);
    ASSERT_EQ(preview->GetZoomImage().GetSize(), wxSize(20, 10));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto probe = ProbeImage(c.bytes.data(), c.bytes.size());
        ASSERT_TRUE(probe);
        EXPECT_EQ(probe->type, c.type);
        EXPECT_EQ(probe->width, 20000u);
        EXPECT_EQ(probe->height, 20000u);
        EXPECT_FALSE(DecodePreviewImage(c.bytes.data(), c.bytes.size()).IsOk());
        // Cut anywhere inside the header: no size, no decoding.
        EXPECT_FALSE(ProbeImage(c.bytes.data(), 5));
        const Embedded e = Embed(c.bytes);
        preview->Update(e.analysis, nullptr, &e.subFile);
        EXPECT_EQ(Messages(preview->GetImageArea()), std::vector<wxString>{"no preview available"});
        EXPECT_TRUE(ChildrenOf<wxButton>(preview->GetImageArea()).empty());
        EXPECT_EQ(preview->GetZoomImage().GetSize(), wxSize(20, 10));
    }
}

// Category, type and size; metadata groups (an unnamed one directly under
// "Metadata", repeated keys kept apart); the files of a container.
TEST_F(FilePreviewTest, TypeMetadataAndVirtualFileSystemRows)
{
    auto fs = std::make_shared<GatedFileSystem>();
    fs->entries[L"docs\\readme.txt"].bytes.assign(1536, 'a');
    fs->entries[L"empty"].bytes.clear();
    auto analysis = ContainerAnalysis(fs, {{"", {{"Comment", L"top"}}},
                                           {"Image", {{"Width", L"32"}, {"Height", L"16"}}},
                                           {"Other", {{"Width", L"64"}}}});
    auto type = analysis->GetAnnotation<zefra::FileType>();
    const zefra::SubFile subFile(0, 1536, L"c", analysis->GetFile(), type);
    auto* preview = Make<FilePreview>();
    preview->Update(analysis, nullptr, &subFile);
    wxPropertyGrid* grid = preview->GetGrid();
    EXPECT_EQ(grid->GetPropertyByName("cat")->GetValueAsString(), "Archive");
    EXPECT_EQ(grid->GetPropertyByName("type")->GetValueAsString(), "testfs");
    EXPECT_EQ(grid->GetPropertyByName("size")->GetValueAsString(), "1536 bytes (1.5 KiB)");
    EXPECT_EQ(Messages(preview->GetImageArea()), std::vector<wxString>{"no preview available"});

    wxPGProperty* metadata = grid->GetPropertyByName("metadata");
    ASSERT_NE(metadata, nullptr);
    ASSERT_EQ(metadata->GetChildCount(), 3u);
    EXPECT_EQ(metadata->Item(0)->GetLabel(), "Comment");
    EXPECT_EQ(metadata->Item(0)->GetValueAsString(), "top");
    EXPECT_EQ(metadata->Item(1)->GetLabel(), "Image");
    ASSERT_EQ(metadata->Item(1)->GetChildCount(), 2u);
    EXPECT_EQ(metadata->Item(2)->Item(0)->GetLabel(), "Width");
    EXPECT_EQ(metadata->Item(2)->Item(0)->GetValueAsString(), "64");
    EXPECT_NE(metadata->Item(1)->Item(0)->GetName(), metadata->Item(2)->Item(0)->GetName());
    EXPECT_TRUE(metadata->Item(1)->Item(0)->HasFlag(wxPG_PROP_READONLY));

    wxPGProperty* vfs = grid->GetPropertyByName("vfs");
    ASSERT_NE(vfs, nullptr);
    ASSERT_EQ(vfs->GetChildCount(), 2u);
    EXPECT_EQ(vfs->Item(0)->GetLabel(), "docs/readme.txt");
    EXPECT_EQ(vfs->Item(0)->GetValueAsString(), "1536 bytes (1.5 KiB)");
    EXPECT_EQ(vfs->Item(1)->GetValueAsString(), "0 bytes (0)");

    // A plain type: exactly three rows.
    const Embedded plain = Embed(std::vector<std::uint8_t>(10, 0));
    preview->Update(plain.analysis, nullptr, &plain.subFile);
    EXPECT_EQ(grid->GetRoot()->GetChildCount(), 3u);
    EXPECT_EQ(grid->GetPropertyByName("metadata"), nullptr);
}

// ---- virtual files -----------------------------------------------------------------

class VirtualFilePreviewTest : public FilePreviewsTest
{
protected:
    void SetUp() override
    {
        FilePreviewsTest::SetUp();
        m_fs = std::make_shared<GatedFileSystem>();
    }

    VirtualFilePreview* Open(const zefra::VirtualFile& entry, std::shared_ptr<zefra::Analysis> analysis = nullptr)
    {
        if (!m_preview)
            m_preview = Make<VirtualFilePreview>();
        if (!analysis)
            analysis = m_analysis ? m_analysis : (m_analysis = ContainerAnalysis(m_fs));
        m_preview->Update(analysis, nullptr, &entry);
        return m_preview;
    }
    VirtualFilePreview* Open(const std::wstring& path, std::shared_ptr<zefra::Analysis> analysis = nullptr)
    {
        const auto found = m_fs->entries.find(path);
        return Open(zefra::VirtualFile(path, found == m_fs->entries.end() ? 0 : found->second.bytes.size()),
                    std::move(analysis));
    }

    bool WaitUntilOpened()
    {
        return guitest::WaitFor([this] {
            return VirtualFilePreview::GetRunningWorkers() == 0 &&
                   ChildrenOf<wxActivityIndicator>(m_preview->GetImageArea()).empty();
        });
    }

    BinaryMarkupEditor* Dump() const
    {
        const auto editors = ChildrenOf<BinaryMarkupEditor>(m_preview->GetImageArea());
        return editors.size() == 1 ? editors[0] : nullptr;
    }

    std::shared_ptr<GatedFileSystem> m_fs;
    std::shared_ptr<zefra::Analysis> m_analysis;
    VirtualFilePreview* m_preview = nullptr;
};

TEST_F(VirtualFilePreviewTest, DumpBytesPerLine)
{
    struct Case
    {
        int width, cell, perLine;
    };
    for (const Case& c : {Case{200, 8, 5}, Case{22 * 8 - 1, 8, 4}, Case{0, 8, 4}, Case{1000, 7, 35}})
        EXPECT_EQ(DumpBytesPerLine(c.width, c.cell), c.perLine) << c.width << " " << c.cell;
}

// The dump of a file that is no picture: M bytes a line, at most eight
// lines, every text column at cell 3M + 2 (the last partial line's too),
// "..." only when bytes were left out.
TEST_F(VirtualFilePreviewTest, DumpShowsEightLinesAtMost)
{
    auto* preview = Make<VirtualFilePreview>();
    m_preview = preview;
    // The same font makes the same cells: M as this window has it.
    BinaryMarkupEditor* probe = CreatePreviewEditor(preview->GetImageArea(), &GetTestApp(), 0x18);
    const int perLine = DumpBytesPerLine(preview->GetImageArea()->GetClientSize().x, probe->GetCellWidth());
    probe->Destroy();
    const std::size_t all = 8 * perLine;
    for (std::size_t size : {std::size_t{5}, all, all + 1}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<std::uint8_t>('A' + i % 26);
        const std::wstring path = L"text" + std::to_wstring(size);
        m_fs->entries[path].bytes = bytes;
        Open(path);
        ASSERT_TRUE(WaitUntilOpened());
        ASSERT_NE(Dump(), nullptr);
        wxString expected;
        const std::size_t shown = std::min(size, all);
        for (std::size_t line = 0; line * perLine < shown; ++line) {
            const std::size_t first = line * perLine, end = std::min(shown, first + perLine);
            wxString hex, text;
            for (std::size_t i = first; i < end; ++i) {
                hex += wxString::Format(" %02X", bytes[i]);
                text += wxUniChar(bytes[i]);
            }
            expected += hex + wxString(' ', 3 * perLine + 2 - hex.length()) + text + "\n";
        }
        wxString shownText = Dump()->GetText();
        EXPECT_EQ(shownText.Trim(), expected.Trim());
        const auto messages = Messages(preview->GetImageArea());
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "..."), size > all ? 1 : 0);
        EXPECT_EQ(preview->GetGrid()->GetPropertyByName("path")->GetValueAsString(), wxString(path));
    }
}

// An opened picture shows as a thumbnail with its Zoom button; bitmap data
// without its file header (first bytes 0x28 0x00) is given one.
TEST_F(VirtualFilePreviewTest, PicturesShowAsThumbnails)
{
    struct Case
    {
        const wchar_t* path;
        std::vector<std::uint8_t> bytes;
        wxSize size;
    };
    const Case cases[] = {{L"a.png", PngBytes(400, 100), {400, 100}}, {L"b.dib", DibBytes(7, 5, false), {7, 5}}};
    for (const Case& c : cases)
        m_fs->entries[c.path].bytes = c.bytes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Open(c.path);
        ASSERT_TRUE(WaitUntilOpened());
        EXPECT_EQ(m_preview->GetZoomImage().GetSize(), c.size);
        EXPECT_EQ(ThumbnailShown(m_preview->GetImageArea()), ThumbnailSize(c.size, m_preview->FromDIP(35)));
        EXPECT_EQ(ChildrenOf<wxButton>(m_preview->GetImageArea()).size(), 1u);
        EXPECT_EQ(Dump(), nullptr);
    }
}

// Two updates in quick succession: the second neither waits for the first
// open nor is overwritten by it when that open ends later.
TEST_F(VirtualFilePreviewTest, QuickUpdatesShowOnlyTheLatest)
{
    m_fs->entries[L"slow.bin"].bytes = PngBytes(30, 30);
    m_fs->entries[L"fast.txt"].bytes = {'f', 'a', 's', 't'};
    Open(L"slow.bin");
    ASSERT_TRUE(m_fs->WaitUntilBlocked());
    Open(L"fast.txt");
    EXPECT_TRUE(m_fs->IsBlocked()) << "the update waited for the previous open";
    ASSERT_TRUE(guitest::WaitFor([this] { return Dump() != nullptr; }));
    EXPECT_TRUE(Dump()->GetText().Contains("fast"));
    m_fs->Release();
    ASSERT_TRUE(guitest::WaitFor([] { return VirtualFilePreview::GetRunningWorkers() == 0; }));
    guitest::Flush();
    ASSERT_NE(Dump(), nullptr);
    EXPECT_TRUE(Dump()->GetText().Contains("fast"));
    EXPECT_FALSE(m_preview->GetZoomImage().IsOk()) << "the late picture was shown";
}

// Destroying the preview while an open runs returns at once; the late
// result is dropped with its event.
TEST_F(VirtualFilePreviewTest, ClosingDuringAnOpenReturnsAtOnce)
{
    m_fs->entries[L"slow.bin"].bytes = {1, 2, 3};
    Open(L"slow.bin");
    ASSERT_TRUE(m_fs->WaitUntilBlocked());
    EXPECT_EQ(VirtualFilePreview::GetRunningWorkers(), 1);
    m_preview->Destroy();
    m_preview = nullptr;
    EXPECT_TRUE(m_fs->IsBlocked()) << "closing waited for the open";
    m_fs->Release();
    ASSERT_TRUE(guitest::WaitFor([] { return VirtualFilePreview::GetRunningWorkers() == 0; }));
    guitest::Flush();
}

// Opens that give no file end in a message, never in an endless spinner:
// a failure, an encrypted entry (this preview asks for no password), an
// empty file; the busy indicator turns only while the open runs.
TEST_F(VirtualFilePreviewTest, FailedOpensSayWhy)
{
    m_fs->entries[L"broken"].status = zefra::FileUnpackingResult::FAILURE;
    m_fs->entries[L"locked"].status = zefra::FileUnpackingResult::PASSWORD_NEEDED;
    m_fs->entries[L"empty"].bytes.clear();
    auto encrypted = ArchiveAnalysis("encrypted.zip");
    const auto& files = encrypted->GetAnnotation<zefra::FileType>()->GetVirtualFileSystem();
    ASSERT_EQ(files.size(), 1u);
    struct Case
    {
        zefra::VirtualFile entry;
        std::shared_ptr<zefra::Analysis> analysis;
        const char* message;
    };
    const Case cases[] = {{{L"broken", 1}, nullptr, "no preview available"},
                          {{L"locked", 1}, nullptr, "password needed: no preview available"},
                          {{L"empty", 0}, nullptr, "no preview available"},
                          {files[0], encrypted, "password needed: no preview available"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Open(c.entry, c.analysis);
        EXPECT_EQ(m_preview->GetGrid()->GetPropertyByName("path")->GetValueAsString(), wxString(c.entry.GetPath()));
        ASSERT_TRUE(WaitUntilOpened());
        EXPECT_EQ(Messages(m_preview->GetImageArea()), std::vector<wxString>{c.message});
    }
}

// An entry whose unpacked size is beyond the memory guard (a compression
// bomb: 128 MiB of zeros from a few hundred kilobytes) is not opened at all.
TEST_F(VirtualFilePreviewTest, EntriesBeyondTheMemoryGuardAreNotOpened)
{
    testsupport::SettingGuard guard(GetTestApp().GetConfig(), "Analysis/BigFileThreshold");
    GetTestApp().GetConfig()->Write("Analysis/BigFileThreshold", 100L); // 100 MB
    auto bomb = ArchiveAnalysis("bomb.zip");
    const auto& files = bomb->GetAnnotation<zefra::FileType>()->GetVirtualFileSystem();
    ASSERT_FALSE(files.empty());
    ASSERT_EQ(files[0].GetSize(), 128u << 20);
    Open(files[0], bomb);
    EXPECT_EQ(VirtualFilePreview::GetRunningWorkers(), 0);
    EXPECT_TRUE(ChildrenOf<wxActivityIndicator>(m_preview->GetImageArea()).empty());
    EXPECT_EQ(Messages(m_preview->GetImageArea()), std::vector<wxString>{"no preview available"});
}

// ---- zoom ---------------------------------------------------------------------------

// The picture is scaled to the parent's client area less 100 each way, up
// as well as down, pixels repeated, never blended.
TEST_F(ImageDialogTest, ScalesToTheParent)
{
    m_frame->SetClientSize(m_frame->FromDIP(wxSize(900, 700)));
    guitest::Flush();
    ASSERT_EQ(m_frame->ToDIP(m_frame->GetClientSize()), wxSize(900, 700));
    struct Case
    {
        wxSize image, shown;
    };
    for (const Case& c : {Case{{50, 50}, {600, 600}}, Case{{100, 10}, {800, 80}}, Case{{1600, 1200}, {800, 600}}}) {
        wxImage image(c.image.x, c.image.y);
        image.SetRGB(wxRect(0, 0, c.image.x, c.image.y), 0, 0, 255);
        image.SetRGB(0, 0, 255, 0, 0);
        ImageDialog dialog(m_frame, image);
        EXPECT_EQ(dialog.GetTitle(), "Zoomed image");
        const auto bitmaps = ChildrenOf<wxStaticBitmap>(&dialog);
        ASSERT_EQ(bitmaps.size(), 1u);
        EXPECT_EQ(bitmaps[0]->GetBitmap().GetSize(), c.shown);
        EXPECT_EQ(image.GetSize(), c.image) << "the caller's image changed";
        // Nearest neighbour: only the picture's own two colours, the red
        // corner pixel repeated, never a blend of the two.
        const wxImage shown = bitmaps[0]->GetBitmap().ConvertToImage();
        int red = 0;
        for (int x = 0; x < shown.GetWidth(); ++x) {
            const bool isRed = shown.GetRed(x, 0) == 255 && shown.GetBlue(x, 0) == 0;
            EXPECT_TRUE(isRed || (shown.GetRed(x, 0) == 0 && shown.GetBlue(x, 0) == 255))
                << c.image.x << " " << x << " " << int(shown.GetRed(x, 0)) << "," << int(shown.GetGreen(x, 0)) << ","
                << int(shown.GetBlue(x, 0));
            red += isRed;
        }
        EXPECT_GE(red, 1);
        EXPECT_LE(red, std::max(1, c.shown.x / c.image.x + 1));
    }
}

// The Zoom button opens the dialog with the full-size picture.
TEST_F(ImageDialogTest, ZoomButtonOpensTheDialog)
{
    auto* preview = Make<FilePreview>();
    const Embedded e = Embed(PngBytes(300, 30));
    preview->Update(e.analysis, nullptr, &e.subFile);
    m_frame->Layout();
    guitest::Flush();
    const auto buttons = ChildrenOf<wxButton>(preview->GetImageArea());
    ASSERT_EQ(buttons.size(), 1u);
    wxString title;
    guitest::ModalAnswerer answer([&title](wxDialog* dialog) {
        title = dialog->GetTitle();
        return wxID_OK;
    });
    guitest::UserInput input;
    guitest::ClickMiddle(input, buttons[0]);
    ASSERT_TRUE(guitest::WaitFor([&answer] { return answer.GetDialogCount() == 1; }));
    EXPECT_EQ(title, "Zoomed image");
}

} // namespace

} // namespace filepreviews_test
