// The font self-check of the preferences: does a font draw every glyph that
// the data views and the other widgets need, at the width of a blank?
#pragma once

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/font.h>
#include <wx/image.h>

#include <cstdint>

class wxWindow;

// Tests single characters of one font, measured by one window. Reuses its
// two bitmaps for every test; for the GUI thread.
class GlyphTester
{
public:
    GlyphTester(const wxFont& font, wxWindow* window);

    /// True when the character is drawn differently from a character the
    /// font has no glyph for (U+007F).
    bool HasGlyph(wchar_t glyph);
    /// Size of the one-character text, as the window measures it.
    wxSize Measure(wchar_t glyph) const;
    /// Size of one blank.
    wxSize GetReferenceSize() const { return m_reference; }

private:
    wxImage Draw(wxMemoryDC& dc, wchar_t glyph);

    wxFont m_font;
    wxWindow* m_window;
    wxSize m_reference;
    wxBitmap m_referenceBitmap;
    wxBitmap m_testBitmap;
    wxMemoryDC m_referenceDc;
    wxMemoryDC m_testDc;
    wxImage m_referenceImage;
};

// The report in the markup language: the charset test of the data views,
// its verdict, the other views' glyphs and the final verdict.
wxString BuildFontReport(GlyphTester& tester);

// Runs the check for `font` with `window` measuring, shows the report in the
// markup viewer and returns true when the user confirmed the font.
bool RunFontSelfCheck(const wxFont& font, wxWindow* window);
