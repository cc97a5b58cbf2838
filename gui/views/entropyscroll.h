// The vertical scroll control of the data views: a native scroll bar beside
// two strips that map the whole file (annotation categories and entropy).
// Positions of any size are divided by a power of two before they reach the
// native control, whose range is limited to 31 bits.
#pragma once

#include "gui/views/view.h"

#include <cstdint>
#include <memory>

namespace zefra {
class Annotation;
class MappingAnnotation;
} // namespace zefra
class NoteMapper;
class wxScrollBar;

/// The power of two by which positions of a range are divided for the
/// native scroll bar: 1 below 2^31 - 1, else the smallest 2^k for which
/// range >> k is below 2^31 - 1.
std::uint64_t ScrollScaleFor(std::uint64_t range);

class EntropyScroll : public View
{
public:
    EntropyScroll(ViewHost* workspace, wxWindow* parent);
    ~EntropyScroll() override;

    /// The full scroll range in positions; keeps the thumb where it was.
    void SetRange(std::uint64_t range);
    std::uint64_t GetRange() const { return m_range; }
    std::uint64_t GetScale() const { return m_scale; }
    void SetThumbPosition(std::uint64_t position);
    void SetThumbSize(std::uint64_t size);
    /// The thumb position in positions (native position times the scale).
    std::uint64_t GetThumbPosition() const;

    void SetAnnotations(std::shared_ptr<const zefra::Annotation> annotation);
    void SetEntropy(std::shared_ptr<const zefra::Annotation> annotation);

    bool SetBackgroundColour(const wxColour& colour) override;
    bool SetForegroundColour(const wxColour& colour) override;

    NoteMapper* GetAnnotationStrip() const { return m_annotationStrip; }
    NoteMapper* GetEntropyStrip() const { return m_entropyStrip; }
    wxScrollBar* GetScrollBar() const { return m_scrollBar; }

private:
    void OnAnalysisFinished(AnalysisEvent& event);
    void ForwardChar(wxKeyEvent& event);

    NoteMapper* m_annotationStrip;
    NoteMapper* m_entropyStrip;
    wxScrollBar* m_scrollBar;
    std::uint64_t m_range = 0;
    std::uint64_t m_scale = 1;
    std::shared_ptr<zefra::MappingAnnotation> m_mapping;
    std::uint16_t m_analysisId;
};
