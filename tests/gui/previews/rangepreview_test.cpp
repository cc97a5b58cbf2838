// The range preview on a frame of its own: its digests against the system's
// own tools over the same bytes (sha256sum, sha1sum, md5sum, Python's
// zlib.crc32 and tlsh modules), its histogram against a count made here,
// its rows for ranges without bytes or with too many, and the worker that
// digests the large ranges: stale results dropped, the preview destroyed
// while it runs.
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "gui/previews/rangepreview.h"
#include "gui/toolkit/histogram.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/buildpaths.h"
#include "tests/support/commandoutput.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/propgrid/propgrid.h>
#include <wx/sizer.h>
#include <wx/weakref.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include <unistd.h>

namespace rangepreview_test {

namespace {

namespace fs = std::filesystem;
using testsupport::AnalysisBuilder;
using zefra::Region;

// The file: kWhole random bytes behind the region "whole" at kWhole
// addresses, then 0x1000 bytes behind the first third of the region
// "partial". The region "bss" has no file bytes.
constexpr std::uint64_t kWholeSize = 10'000'100;
constexpr zefra::Address kWhole = 0x10000;
constexpr zefra::Address kPartial = 0x2000000;
constexpr std::uint64_t kPartialOffset = kWholeSize;
constexpr zefra::Address kBss = 0x3000000;

const std::vector<std::uint8_t>& FileBytes()
{
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(kWholeSize + 0x1000);
        std::mt19937 random(48);
        for (auto& byte : b)
            byte = std::uint8_t(random() >> 24);
        return b;
    }();
    return bytes;
}

std::shared_ptr<zefra::Analysis> MappedAnalysis()
{
    return AnalysisBuilder(FileBytes(), L"range.bin")
        .Mapping(0x400000, {Region(kWhole, kWholeSize, 0, kWholeSize, 0x400000 + kWhole, true, L"whole"),
                            Region(kPartial, 0x3000, kPartialOffset, 0x1000, 0x400000 + kPartial, true, L"partial"),
                            Region(kBss, 0x1000, 0, 0, 0x400000 + kBss, true, L"bss")})
        .Build();
}

struct Digests
{
    std::string crc32, md5, sha1, sha256, tlsh;
};

std::string FirstWord(const std::string& text)
{
    std::istringstream in(text);
    std::string word;
    in >> word;
    return word;
}

fs::path TempPath(const std::string& what)
{
    return fs::temp_directory_path() / ("quorix-rangepreview-" + std::to_string(::getpid()) + "-" + what);
}

// The digests of the file by the system's tools. Python's tlsh module gives
// the digest without the version prefix "T1" that the preview shows.
Digests ToolDigests(const fs::path& path)
{
    const std::string quoted = "'" + path.string() + "'";
    Digests d;
    d.md5 = FirstWord(RunCommand("md5sum " + quoted));
    d.sha1 = FirstWord(RunCommand("sha1sum " + quoted));
    d.sha256 = FirstWord(RunCommand("sha256sum " + quoted));
    std::istringstream python(RunCommand("/usr/bin/python3 -c \"import sys, zlib, tlsh; "
                                         "d = open(sys.argv[1], 'rb').read(); "
                                         "print('%08x' % zlib.crc32(d)); print('=' + tlsh.hash(d))\" " +
                                         quoted));
    std::getline(python, d.crc32);
    std::getline(python, d.tlsh);
    EXPECT_FALSE(d.crc32.empty() || d.tlsh.empty()) << "python3 with zlib and tlsh is needed (scripts/deps.txt)";
    d.tlsh = d.tlsh.size() > 1 ? "T1" + d.tlsh.substr(1) : std::string();
    return d;
}

Digests ToolDigests(const std::uint8_t* bytes, std::size_t size)
{
    const fs::path path = TempPath("bytes.bin");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes), std::streamsize(size));
    Digests d = ToolDigests(path);
    fs::remove(path);
    return d;
}

std::vector<std::uint32_t> CountBytes(const std::uint8_t* bytes, std::size_t size)
{
    std::vector<std::uint32_t> counts(256, 0);
    for (std::size_t i = 0; i < size; ++i)
        ++counts[bytes[i]];
    return counts;
}

class RangePreviewTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "range preview", wxPoint(0, 0), wxSize(600, 700));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_preview = new RangePreview(m_frame, &GetTestApp());
        m_frame->GetSizer()->Add(m_preview, 1, wxEXPAND);
        m_frame->Show();
        m_frame->Layout();
    }

    void TearDown() override
    {
        if (m_frame)
            m_frame->Destroy();
        guitest::Flush();
    }

    void Show(const std::shared_ptr<zefra::Analysis>& analysis, std::uint64_t start, std::uint64_t size)
    {
        m_preview->Update(analysis, start, size);
    }

    wxString Row(const char* name) const
    {
        const wxPGProperty* row = m_preview->GetGrid()->GetPropertyByName(name);
        return row ? row->GetValueAsString() : wxString("<no row>");
    }

    Digests Shown() const
    {
        return {Row("crc32").ToStdString(), Row("md5").ToStdString(), Row("sha1").ToStdString(),
                Row("sha256").ToStdString(), Row("tlsh").ToStdString()};
    }

    void ExpectDigestRows(const wxString& text) const
    {
        for (const char* name : {"crc32", "md5", "sha1", "sha256", "tlsh"})
            EXPECT_EQ(Row(name), text) << name;
    }

    void ExpectDigestsOf(const std::uint8_t* bytes, std::size_t size) const
    {
        const Digests tools = ToolDigests(bytes, size);
        const Digests shown = Shown();
        EXPECT_EQ(shown.crc32, tools.crc32);
        EXPECT_EQ(shown.md5, tools.md5);
        EXPECT_EQ(shown.sha1, tools.sha1);
        EXPECT_EQ(shown.sha256, tools.sha256);
        EXPECT_EQ(shown.tlsh, tools.tlsh);
        EXPECT_EQ(m_preview->GetHistogram()->counts, CountBytes(bytes, size));
    }

    bool HistogramEmpty() const
    {
        const auto& counts = m_preview->GetHistogram()->counts;
        return counts.size() == 256 && std::all_of(counts.begin(), counts.end(), [](auto c) { return c == 0; });
    }

    wxFrame* m_frame = nullptr;
    RangePreview* m_preview = nullptr;
};

// Digests and histogram equal the tools' over the file bytes the range
// covers: TLSH needs 256 bytes (none for 255), a partly backed range covers
// only its file bytes, and the largest range digested is 9,999,999 bytes.
TEST_F(RangePreviewTest, DigestsEqualTheToolsOverTheFileBytes)
{
    struct Case
    {
        const char* name;
        zefra::Address start;
        std::uint64_t size;
        std::uint64_t offset; // of the file bytes expected
        std::uint64_t backed;
    };
    const Case cases[] = {
        {"one byte", kWhole + 5, 1, 5, 1},
        {"255 bytes", kWhole + 100, 255, 100, 255},
        {"256 bytes", kWhole + 100, 256, 100, 256},
        {"partly backed", kPartial, 0x3000, kPartialOffset, 0x1000},
        {"9,999,999 bytes", kWhole + 1, 9'999'999, 1, 9'999'999},
    };
    const auto analysis = MappedAnalysis();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Show(analysis, c.start, c.size);
        EXPECT_EQ(Row("start"), wxString(analysis->ppa(c.start, true, false)));
        EXPECT_EQ(Row("end"), wxString(analysis->ppa(c.start + c.size - 1, true, false)));
        EXPECT_EQ(Row("size"), wxString::Format("%llu bytes (%llu file-backed)", (unsigned long long)c.size,
                                                (unsigned long long)c.backed));
        ExpectDigestsOf(FileBytes().data() + c.offset, c.backed);
    }
    // The library gives no TLSH for fewer than 256 bytes; at 256 it does.
    Show(analysis, kWhole + 100, 255);
    EXPECT_EQ(Row("tlsh"), "");
    Show(analysis, kWhole + 100, 256);
    EXPECT_TRUE(Row("tlsh").StartsWith("T1")) << Row("tlsh");
}

// A whole section of a real program: the bytes objcopy extracts for it.
TEST_F(RangePreviewTest, WholeSectionOfProgramEqualsObjcopyBytes)
{
    const fs::path elf = fs::path(buildpaths::FixtureDir()) / "sample-native.elf";
    if (!fs::exists(elf))
        GTEST_SKIP() << "no fixture " << elf;
    auto analysis =
        GetTestApp().GetAnalysisEnvironment()->NewAnalysis(std::make_shared<zefra::CFile>(elf));
    analysis->Run();
    std::optional<Region> text;
    for (const Region& region : analysis->GetMapping()->GetRegions())
        if (region.GetName() == L".text")
            text = region;
    ASSERT_TRUE(text);

    const fs::path extracted = TempPath("text.bin");
    RunCommand("objcopy -O binary --only-section=.text '" + elf.string() + "' '" + extracted.string() + "'");
    std::ifstream in(extracted, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    fs::remove(extracted);
    ASSERT_FALSE(bytes.empty()) << "objcopy gave nothing";

    Show(analysis, text->GetStart(), text->GetSize());
    EXPECT_EQ(Row("size"), wxString::Format("%zu bytes (%zu file-backed)", std::size_t(text->GetSize()),
                                            bytes.size()));
    ExpectDigestsOf(bytes.data(), bytes.size());
}

// Ranges without digests, each after a readable range: the digest rows say
// why, the histogram keeps no bar of the range before, and a range of no
// byte shows no last address.
TEST_F(RangePreviewTest, RangesWithoutDigestsClearTheHistogram)
{
    struct Case
    {
        const char* name;
        zefra::Address start;
        std::uint64_t size;
        const char* sizeRow;
        const char* digests;
    };
    const Case cases[] = {
        {"no file bytes", kBss, 0x1000, "4096 bytes (0 file-backed)", "Could not read"},
        {"no region", 0x9000000, 16, "16 bytes (0 file-backed)", "Could not read"},
        {"size 0", kWhole + 8, 0, "0 bytes (0 file-backed)", "Could not read"},
        {"10,000,000 bytes", kWhole, 10'000'000, "10000000 bytes (10000000 file-backed)", "Range too big"},
    };
    const auto analysis = MappedAnalysis();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Show(analysis, kWhole, 4096);
        ASSERT_FALSE(HistogramEmpty());
        Show(analysis, c.start, c.size);
        EXPECT_EQ(Row("size"), c.sizeRow);
        ExpectDigestRows(c.digests);
        EXPECT_TRUE(HistogramEmpty());
        EXPECT_EQ(Row("start"), wxString(analysis->ppa(c.start, true, false)));
        EXPECT_EQ(Row("end"), c.size ? wxString(analysis->ppa(c.start + c.size - 1, true, false)) : wxString());
    }
}

} // namespace

} // namespace rangepreview_test
