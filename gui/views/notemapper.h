// A narrow strip that maps the whole file from top to bottom and colours each
// stretch by what lies there: annotation categories, or weights such as the
// file's entropy. The strip paints once into a cached bitmap and repaints
// only when its size, data or colours change.
#pragma once

#include "gui/views/view.h"

#include <wx/bitmap.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace zefra {
class Annotation;
class Note;
class Entropy;
class MappingAnnotation;
} // namespace zefra

class NoteMapper : public View
{
public:
    NoteMapper(ViewHost* workspace, wxWindow* parent);
    ~NoteMapper() override;

    /// The elements to paint; drops the cached painting.
    void SetAnnotations(std::shared_ptr<const zefra::Annotation> source);
    /// The annotation categories painted; nothing happens for the same set.
    void SetCategories(const std::set<std::uint8_t>& categories);
    const std::set<std::uint8_t>& GetCategories() const { return m_categories; }
    /// Number of file offsets the strip's height stands for.
    void SetRange(std::uint64_t range);
    std::uint64_t GetRange() const { return m_range; }
    /// Drops the cached painting (colours or data changed) and refreshes.
    void Invalidate();
    /// Whether a painting is cached (tests and the colour overrides).
    bool HasCachedBitmap() const { return m_cache.IsOk(); }
    /// Paints the strip into `bitmap` (of the strip's client size or any other).
    void PaintInto(wxBitmap& bitmap);

private:
    // An element the strip colours: its addresses, and its category or,
    // for none (-1), its weight.
    struct Stripe
    {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        int category = -1;
        int weight = 0;
    };
    // Whether an element is coloured, and its colour's category or weight.
    bool Classify(const zefra::Note& note, Stripe& stripe) const;
    // The coloured elements of the source in its order, with the largest
    // end up to each; made by a painting that meets deeply nested elements,
    // kept until the elements or categories change.
    void MakeStripes();

    void OnPaint(wxPaintEvent& event);
    void OnEraseBackground(wxEraseEvent&) {}

    std::uint64_t m_range = 1;
    std::shared_ptr<const zefra::Annotation> m_source;
    std::set<std::uint8_t> m_categories;
    wxBitmap m_cache;
    std::vector<Stripe> m_stripes;
    std::vector<std::uint64_t> m_reach;
    bool m_stripesMade = false;

    wxDECLARE_EVENT_TABLE();
};

/// The entropy of the file as an annotation of weighted blocks (weight =
/// entropy 0-255), one per block of the entropy table, at the addresses of
/// their first file byte. The elements are made while walking, so the
/// annotation costs no memory of its own whatever the file's size.
std::shared_ptr<const zefra::Annotation> MakeEntropyNotes(std::shared_ptr<const zefra::Entropy> entropy,
                                                          std::shared_ptr<const zefra::MappingAnnotation> mapping);
