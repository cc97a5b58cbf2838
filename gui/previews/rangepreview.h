// Statistics of a range of addresses: the histogram of its file bytes, its
// first and last address, its size and how much of it lies in the file, and
// the CRC32, MD5, SHA1, SHA256 and TLSH digests of those bytes.
#pragma once

#include "gui/previews/preview.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class wxHistogram;
class wxPGProperty;
class wxPropertyGrid;
namespace zefra {
class Analysis;
}

class RangePreview : public Preview
{
public:
    void ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                     const std::shared_ptr<zefra::Annotation>& annotation, const zefra::Note& note,
                     std::uint64_t address) override;
    /// Ranges of this many file bytes or more get neither histogram nor
    /// digests: this bounds the update, which computes them on the spot.
    static constexpr std::uint64_t kMaxBytes = 10'000'000;

    RangePreview(wxWindow* parent, DisasmApp* app);
    ~RangePreview() override;

    using wxWindow::Update;
    /// Shows the addresses [start, start + size) of the analysis. Keeps
    /// nothing of the call.
    void Update(std::shared_ptr<zefra::Analysis> analysis, std::uint64_t start, std::uint64_t size);

    /// The grid and the histogram, for the tests.
    wxPropertyGrid* GetGrid() const { return m_grid; }
    wxHistogram* GetHistogram() const { return m_histogram; }

    /// The histogram and digests of one run of bytes, as the rows show
    /// them, or the failure that stopped their computation.
    struct Digests
    {
        std::vector<std::uint32_t> histogram;
        std::string crc32, md5, sha1, sha256, tlsh;
        std::string error;
    };
    /// Computes them on up to `threads` threads (the caller's included);
    /// any thread. Throws what the digests throw (std::bad_alloc).
    static Digests Compute(const std::uint8_t* bytes, std::size_t size, int threads);

private:
    void SetDigestRows(const wxString& text);
    void ShowDigests(const Digests& digests);

    wxPropertyGrid* m_grid = nullptr;
    wxHistogram* m_histogram = nullptr;
    /// First, Last, Size, CRC32, MD5, SHA1, SHA256, TLSH.
    wxPGProperty* m_rows[8] = {};

    wxDECLARE_EVENT_TABLE();
};
