// The markup text control: every text-like view, dialog and preview builds
// its content in one of these. The document (elements, groups, polylines,
// selection, markup language) is BmlDocument; this window measures it with
// its fonts, scrolls, paints, hit-tests, tracks hover and in-place editing,
// and reports what the user does through BmlEvent (gui/markup/bmlevent.h).
#pragma once

#include "gui/markup/bmldocument.h"
#include "gui/markup/bmlevent.h"

#include <wx/bitmap.h>
#include <wx/font.h>
#include <wx/scrolwin.h>
#include <wx/timer.h>

#include <cstdint>
#include <utility>
#include <vector>

class wxDC;

class BinaryMarkupEditor : public wxScrolled<wxWindow>, public BmlDocument
{
public:
    /// Throws std::runtime_error "wordwrap with hscroll" for style flags
    /// holding both bml::HScroll and bml::WordWrap. `maxWrapColumns` caps the
    /// wrap width (0: none); `readOnly` forbids in-place editing.
    BinaryMarkupEditor(wxWindow* parent, uint8_t styleFlags, const MarkupStyle& defaultStyle,
                       const MarkupStyle& groupLabelStyle, const MarkupStyle& selectionStyle,
                       const MarkupStyle& excludedStyle, const wxFont& font, const wxFont& boldFont,
                       int maxWrapColumns = 0, bool readOnly = false);
    ~BinaryMarkupEditor() override;

    /// Also gives the window the look's background and text colours.
    void SetDefaultStyle(const MarkupStyle& look) override;
    void SetGroupLabelStyle(const MarkupStyle& look) override;
    /// Sets the fonts and derives the cell width and line height from them;
    /// clears and commits the document.
    void SetFonts(const wxFont& font, const wxFont& boldFont, bool refresh = false);
    const wxFont& GetNormalFont() const { return m_font; }
    const wxFont& GetBoldFont() const { return m_boldFont; }

    void Commit(bool refresh = false) override;
    /// Hides wxWindow::Update: the incremental Commit. Repaints at once.
    void Update(bool scrollToEnd = false) override;
    using BmlDocument::HitTest;
    bool SetGroupHighlight(uint32_t group, bool on) override;
    bool SetGroupMarkup(uint32_t group, uint8_t markup) override;
    void HighlightText(const wxString& text, int markup = -1) override;

    /// Replaces the selection when it differs and repaints; sends no event.
    void SetSelection(const IntervalMap& selection);
    /// Empties the selection; with `notify` sends EVT_BML_SELECTION.
    void ClearSelection(bool notify);
    /// Moves the cursor to the next editable element; a step onto one sends
    /// EVT_BML_SELECTION.
    void SelectNextEditable();
    /// Ends an edit in progress, else starts one on the selected editable
    /// element (never when read-only).
    void ToggleEditing();
    bool IsEditing() const { return m_editing; }
    bool IsReadOnly() const { return m_readOnly; }
    bool IsCaretVisible() const { return m_caretVisible; }
    uint32_t GetHoveredElement() const { return m_hoverElement; }
    uint32_t GetHoveredGroup() const { return m_hoverGroup; }

    /// Writes the whole document as an SVG drawing; false when the file
    /// cannot be written.
    bool ExportSvg(const wxString& path);
    /// Writes the whole document as an image whose format follows the
    /// extension, whatever its height (it is painted in tiles); false, with
    /// the reason in GetExportError(), when it cannot be created or saved or
    /// is larger than kMaxExportImageBytes allows.
    bool ExportBitmap(const wxString& path);
    const wxString& GetExportError() const { return m_exportError; }
    /// The largest image an export makes, in bytes of pixels, and the side
    /// of the tiles it is painted in.
    static constexpr std::uint64_t kMaxExportImageBytes = std::uint64_t(1) << 30;
    static constexpr int kExportTileSize = 4096;
    /// Paints the document rectangle `area` on `dc` as an export does.
    void PaintDocument(wxDC& dc, const wxRect& area);
    /// What an export shows: the document and the group labels beside it.
    wxSize GetExportSize() const;

    /// Column bands: with m_useBands the background is painted in vertical
    /// stripes of (width in pixels, brush), repeating from x = 0.
    bool m_useBands = false;
    std::vector<std::pair<int, wxBrush*>> m_bands;

protected:
    wxSize DoGetBestSize() const override;
    int MeasureTextWidth(const wxString& text) const override;
    void OnForeignThreadAppend() override;

private:
    struct Target
    {
        uint32_t candidate = bml::None; ///< hit-test result, bml::None past the end
        uint32_t element = bml::None;   ///< element under the point (after forwarding)
        uint32_t group = bml::None;     ///< group under the point
    };

    void OnSize(wxSizeEvent& event);
    void OnChar(wxKeyEvent& event);
    void OnKeyDownUp(wxKeyEvent& event);
    void OnMouseMove(wxMouseEvent& event);
    void OnMouseLeave(wxMouseEvent& event);
    void OnLeftDown(wxMouseEvent& event);
    void OnLeftUp(wxMouseEvent& event);
    void OnLeftDClick(wxMouseEvent& event);
    void OnRightUp(wxMouseEvent& event);
    void OnSetFocus(wxFocusEvent& event);
    void OnKillFocus(wxFocusEvent& event);
    void OnEraseBackground(wxEraseEvent& event);
    void OnPaint(wxPaintEvent& event);
    void OnCaretTimer(wxTimerEvent& event);
    void OnDwellTimer(wxTimerEvent& event);
    void OnShow(wxShowEvent& event);

    Target FindTarget(const wxPoint& windowPos, uint8_t forwardFlags) const;
    void Hover(const wxPoint& windowPos, bool shift);
    void DragStep(const wxMouseEvent& event);
    void EndEdit(bool takeFocus);
    void UpdateScrolling();
    /// Where group labels must end: the right of the document or of what
    /// the window shows, whichever is further.
    int GetLabelLimit() const;
    void RefreshDocRect(const wxRect& docRect);
    void Send(BmlEvent& event);
    void FillElement(BmlEvent& event, uint32_t element, bool withText) const;
    void FillGroup(BmlEvent& event, uint32_t group) const;
    void ProcessPending();

    void PaintArea(wxDC& dc, const wxRect& area, std::pair<uint32_t, uint32_t> run, bool screen);
    /// The steps of PaintArea: the background, plain or in column bands;
    /// the first element it paints; the polylines with their arrow heads.
    void PaintBackground(wxDC& dc, const wxRect& area);
    /// How element `i` (`e`) is painted: its look (hovered, highlighted,
    /// selected, in the run `run` being edited), the fill, text colour and
    /// border it takes from it or from its group's look (`groupLook`, may be
    /// null) or the default, whether it draws its rectangle, and whether that
    /// is a plain fill its text run draws in one go.
    struct ElementPaint
    {
        const MarkupStyle* look = nullptr;
        wxBrush* brush = nullptr;
        wxColour text;
        wxPen* pen = nullptr;
        bool drawRect = false;
        bool runBackground = false;
    };
    ElementPaint ElementLook(uint32_t i, const BmlElement& e, const MarkupStyle* groupLook,
                             std::pair<uint32_t, uint32_t> run) const;
    uint32_t FirstPaintedElement(const wxRect& area) const;
    void PaintPolylines(wxDC& dc, const wxRect& area, bool screen);

    uint8_t m_style;
    bool m_readOnly;
    wxFont m_font, m_boldFont;
    bool m_dragging = false;
    bool m_editing = false;
    bool m_caretVisible = false;
    bool m_handCursor = false;
    wxString m_elidedTip; ///< the whole text of the cut element under the pointer, as its tooltip shows it
    bool m_labelShadow = false;
    wxBrush* m_labelShadowBrush = nullptr;
    int m_labelRadius = 5;
    wxTimer m_caretTimer;
    wxTimer m_dwellTimer;
    wxSize m_screenPpi;
    wxString m_exportError;

    wxDECLARE_EVENT_TABLE();
};
