// The document of the markup control without its window: text elements on a
// grid of character cells, line breaks, outlined groups, polylines, the
// markup table, the selection and the markup text language. The window
// (gui/markup/bmleditor.h) supplies the cell width, the line height and a text
// measurer; everything else here works without a display, so listings and
// printers can be built against a bare document and checked in tests.
#pragma once

#include "gui/markup/bmlstyle.h"
#include "gui/markup/intervalmap.h"

#include <wx/gdicmn.h>
#include <wx/string.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

/// One text run on the grid. Fixed size: documents hold very many of them.
struct BmlElement
{
    // Ordered for packing (56 bytes).
    int32_t x, y, width, height; ///< document pixels
    int64_t value;               ///< position in the owner's value space, -1 for none
    int64_t span;                ///< value units covered: [value, value + span)
    uint64_t data;               ///< owner value carried into events
    uint32_t textOffset;         ///< into the text buffer, in characters
    uint32_t group;              ///< bml::None outside groups
    uint16_t textLength;
    uint16_t cells;
    uint8_t markup;
    bool highlighted;
    bool blank; ///< only blanks, which take no room in the text buffer
    /// Narrower than its text: drawn cut with an ellipsis (ElidedText), its
    /// whole text shown as a tooltip and kept for links, copies and exports.
    bool elided;

    int32_t Right() const { return x + width; }
    int32_t Bottom() const { return y + height; }
    wxRect Rect() const { return wxRect(x, y, width, height); }
};

/// A run of line breaks before element `first`.
static_assert(sizeof(BmlElement) == 56, "element records stay small");

/// Storage of a document's element and text arrays. They grow to tens of
/// megabytes in long listings; blocks of 2 MB and more are taken on huge
/// pages where the system offers them, so that a fresh control does not pay
/// a page fault every 4 KB of its first build.
namespace bml {
void* AllocateArray(size_t bytes);
/// 65535 blanks: the characters of every blank element.
const wchar_t* BlankChars();
void FreeArray(void* block, size_t bytes) noexcept;

template <class T>
struct ArrayAllocator
{
    using value_type = T;
    ArrayAllocator() = default;
    template <class U>
    ArrayAllocator(const ArrayAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(AllocateArray(n * sizeof(T))); }
    void deallocate(T* block, size_t n) noexcept { FreeArray(block, n * sizeof(T)); }
    template <class U>
    bool operator==(const ArrayAllocator<U>&) const noexcept { return true; }
};
} // namespace bml

template <class T>
using BmlArray = std::vector<T, bml::ArrayAllocator<T>>;

struct BmlLineBreak
{
    uint32_t first;
    uint16_t count;
};

struct BmlGroup
{
    uint32_t first = bml::None, last = bml::None;
    uint8_t markup = 0;
    int32_t x = 0, y = 0, width = 0, height = 0;
    wxPoint outline[8];
    int64_t value = 0;
    wxString label;
    bool multiLine = false;
    bool highlighted = false;

    wxRect Rect() const { return wxRect(x, y, width, height); }
    bool IsEmpty() const { return first == bml::None; }
};

struct BmlPolyline
{
    static constexpr int MaxPoints = 24;
    uint8_t markup = 0;
    wxPoint points[MaxPoints];
    wxRect bounds;
    uint32_t count = 0;
    uint8_t flag = 0;
};


class BmlDocument;

/// An HTML page of documents side by side in one table row, each exported
/// with its element id (BmlDocument::ExportHtml), on the page background
/// `background` (an HTML colour). The first column takes no more width than
/// it needs.
wxString ExportHtmlPage(const wxString& title, const wxString& background,
                        const std::vector<std::pair<const BmlDocument*, wxString>>& columns);

/// The three corners of an arrow head of length `len` and width `width` at
/// `tip`, pointing from `from`. False when the direction is undefined.
bool ComputeArrowHead(const wxPoint& from, const wxPoint& tip, int len, int width,
                      wxPoint corners[3]);

class BmlDocument
{
public:
    explicit BmlDocument(uint8_t styleFlags = 0, int maxWrapColumns = 0);
    virtual ~BmlDocument() = default;

    BmlDocument(const BmlDocument&) = delete;
    BmlDocument& operator=(const BmlDocument&) = delete;

    // --- metrics ---------------------------------------------------------
    /// Sets the cell width and line height; the owner clears and rebuilds.
    void SetMetrics(int cellWidth, int lineHeight);
    int GetCellWidth() const { return m_cellWidth; }
    int GetLineHeight() const { return m_lineHeight; }
    uint8_t GetStyleFlags() const { return m_styleFlags; }
    /// The pen position of the build.
    int GetPenX() const { return m_penX; }
    int GetPenY() const { return m_penY; }
    /// The pen's column: pen x / cell width.
    int GetCurrentColumn() const { return m_cellWidth ? m_penX / m_cellWidth : 0; }
    int GetDocumentWidth() const { return m_docWidth; }
    int GetDocumentHeight() const { return m_docHeight; }
    wxSize GetDocumentSize() const { return wxSize(m_docWidth, m_docHeight); }
    /// The visible size in cells; the window keeps it current.
    int GetVisibleColumns() const { return m_visibleColumns; }
    int GetVisibleRows() const { return m_visibleRows; }
    void SetVisibleSize(int columns, int rows);
    int GetMaxWrapColumns() const { return m_maxWrapColumns; }
    bool IsFloatMode() const { return m_floatMode; }

    // --- markups and fixed looks ----------------------------------------
    /// Registers a markup, or updates the one of that name in place (keeping
    /// its id). Throws std::runtime_error "too many markups" past 256.
    uint8_t AddMarkup(const MarkupStyle& normal, const MarkupStyle& hover, uint8_t flags,
                      const wxString& name);
    /// Replaces both looks; throws "invalid markup id" for an unknown id.
    void SetMarkup(uint8_t id, const MarkupStyle& normal, const MarkupStyle& hover);
    /// The entry of `id`; entry 0 for an id out of range.
    const MarkupEntry& GetMarkup(unsigned id) const;
    size_t GetMarkupCount() const { return m_markups.size(); }
    /// The id registered under `name`, or -1.
    int FindMarkup(const wxString& name) const;

    virtual void SetDefaultStyle(const MarkupStyle& look);
    virtual void SetGroupLabelStyle(const MarkupStyle& look);
    /// The cursor look is the group label look.
    void SetCursorStyle(const MarkupStyle& look) { SetGroupLabelStyle(look); }
    void SetSelectionStyles(const MarkupStyle& selection, const MarkupStyle& excluded);
    const MarkupStyle& GetDefaultStyle() const { return m_defaultLook; }
    const MarkupStyle& GetGroupLabelStyle() const { return m_groupLabelLook; }
    const MarkupStyle& GetSelectionStyle() const { return m_selectionLook; }
    const MarkupStyle& GetSelectionBorderStyle() const { return m_selectionBorderLook; }
    const MarkupStyle& GetExcludedStyle() const { return m_excludedLook; }

    // --- building --------------------------------------------------------
    /// Empties the document (markups and looks stay). With `reserve`, room
    /// for a screenful is reserved.
    virtual void Clear(bool reserve = false);
    /// Room for `elements` elements and `characters` characters of text, so
    /// that a long build of a known size never copies its arrays as they
    /// grow.
    void Reserve(size_t elements, size_t characters);
    /// Counts the clears: an owner's handler that rebuilt the document
    /// changed it.
    uint64_t GetBuildCount() const { return m_builds; }
    /// Appends one element at the pen and returns its index. A value of -1
    /// takes the running value, span 0 takes the cells, width 0 takes
    /// cells x cell width. Length 0 appends nothing and returns 0; texts
    /// longer than 65535 characters are cut there.
    uint32_t AppendText(const wchar_t* text, size_t length, unsigned cells, unsigned markup,
                        uint64_t data = 0, int64_t value = -1, int64_t span = 0,
                        int width = 0);
    /// Appends the whole string as one element of its length in cells; with
    /// `measure` the advance is its pixel width in the normal font.
    uint32_t AppendText(const wxString& text, unsigned markup, uint64_t data = 0,
                        int64_t value = -1, int64_t span = 0, bool measure = false);
    uint32_t MeasureText(const wxString& text, unsigned markup, uint64_t data = 0,
                         int64_t value = -1, int64_t span = 0, bool measure = false)
    {
        return AppendText(text, markup, data, value, span, measure);
    }
    /// One element of `count` blanks. Its characters are not stored: lines
    /// padded to the window width would otherwise fill the text buffer with
    /// blanks (tens of megabytes on huge functions).
    uint32_t AppendSpaces(unsigned count, unsigned markup);
    /// Blanks in markup 0 until the pen is `column` cells right of `originX`.
    void PadToColumn(int column, int originX = 0);
    /// Moves the pen anywhere (free layouts) and turns float mode on for good.
    /// Throws "no goto with wordwrap" in a word-wrapped document.
    void GoTo(int x, int y);
    void Goto(int x, int y) { GoTo(x, y); }
    /// A line break before the next element; the next line starts at `x`.
    void NewLine(int x = 0);
    /// Opens a group; throws "invalid markup id" or "rec group".
    uint32_t BeginGroup(unsigned markup, int64_t value, const wxString& label);
    void EndGroup();
    /// Keeps the first 23 points and the last one.
    void AddPolyline(const std::vector<wxPoint>& points, uint8_t flag, unsigned markup);
    /// The markup text language: tags are markup names. Returns false when a
    /// tag error stopped the parse (the message is appended as text).
    bool AppendMarkupText(const wxString& text, unsigned markup);
    /// Text without tags, one element per word.
    bool AppendPlainText(const wxString& text, unsigned markup);
    /// Ends a build: closes an open group, sorts a free layout, rewraps.
    virtual void Commit(bool refresh = false);
    /// The incremental form of Commit for content appended since; an open
    /// group stays open. Throws "cannot use update in float mode".
    virtual void Update(bool scrollToEnd = false);

    // --- reading ---------------------------------------------------------
    const BmlArray<BmlElement>& GetElements() const { return m_elements; }
    const std::vector<BmlLineBreak>& GetLineBreaks() const { return m_lines; }
    const std::vector<BmlGroup>& GetGroups() const { return m_groups; }
    const std::vector<BmlPolyline>& GetPolylines() const { return m_polylines; }
    size_t GetElementCount() const { return m_elements.size(); }
    const wchar_t* GetElementChars(const BmlElement& e) const
    {
        return e.blank ? bml::BlankChars() : m_text.data() + e.textOffset;
    }
    wxString GetElementText(uint32_t index) const;
    /// What an element shows: its text, or for a cut element (elided) as
    /// many characters as its width holds, the last an ellipsis.
    wxString GetShownText(uint32_t index) const;
    /// The whole text of a cut element in lines for a tooltip (at most
    /// bml::MaxTipChars characters); empty for an element shown whole.
    wxString GetElidedTip(uint32_t index) const;
    /// The text of the line of elements that holds `index`, in lines for a
    /// tooltip (at most bml::MaxTipChars characters), when that line runs
    /// past `right` (document pixels, the window's right edge); empty when
    /// it ends before.
    wxString GetCutLineTip(uint32_t index, int right) const;
    /// The first element not entirely above the point's line nor entirely
    /// left of it on that line; GetElementCount() when there is none.
    uint32_t HitTest(const wxPoint& pt) const;
    uint32_t HitTest(int x, int y) const { return HitTest(wxPoint(x, y)); }
    /// The boxes of the group labels, in group order. A label sits on one of
    /// its group's lines, the first with room for it, one cell right of the
    /// last text of that line (blank elements that only pad a line do not
    /// count) and of any label already there, and ends before `limitX`: it
    /// never covers the text it names. A label with no room on any of its
    /// group's lines is left out. Boxes are one line high.
    std::vector<std::pair<uint32_t, wxRect>> LayOutGroupLabels(int limitX) const;
    /// The whole document as text, one "\n" per change of line, trailing
    /// blanks removed.
    wxString GetText() const;
    wxString GetSelectedText() const;
    /// Marks the group; false when the index is out of range.
    virtual bool SetGroupHighlight(uint32_t group, bool on);
    /// Gives the group another markup (its look and flags); false when the
    /// index is out of range.
    virtual bool SetGroupMarkup(uint32_t group, uint8_t markup);
    /// Gives the element another markup (its look and flags; its place and
    /// size stay); false when the index is out of range. The owner repaints.
    bool SetElementMarkup(uint32_t element, uint8_t markup);
    /// Marks elements of exactly this text (and markup unless -1); the empty
    /// text clears the marks.
    virtual void HighlightText(const wxString& text, int markup = -1);
    /// The style sheet and the body of the document as HTML.
    std::pair<wxString, wxString> ExportHtml(const wxString& id) const;

    // --- selection -------------------------------------------------------
    const IntervalMap& GetSelection() const { return m_selection; }
    bool HasSelection() const { return !m_selection.IsEmpty(); }
    /// The anchor (caret) value of the selection, -1 for none.
    int64_t GetAnchor() const { return m_anchor; }
    /// Replaces the selection when it differs; returns whether it did.
    bool ReplaceSelection(const IntervalMap& selection);
    void ResetSelection();
    /// The selection a click on an element of value `v` and span `s` makes.
    /// Returns whether it differs from the current one.
    bool ClickSelection(int64_t v, int64_t s, bool ctrl, bool shift, bool editing,
                        IntervalMap& result, int64_t& anchor) const;
    /// The selection a drag onto (v, s) makes; false when nothing changes.
    bool DragSelection(int64_t v, int64_t s, IntervalMap& result) const;
    /// Moves a non-empty selection to the next editable value after it
    /// (empties it when there is none); returns false when nothing was done.
    bool SelectNextEditableValue();
    /// The first element of an editable markup whose value is `value` (any
    /// editable element when `value` is -1), or bml::None.
    uint32_t FindEditable(int64_t value, bool mustBeSelectable) const;

    /// The first and last selectable element whose [value, value + span)
    /// meets the selection bounds, or (None, None).
    std::pair<uint32_t, uint32_t> FindSelectionRun() const;
    /// True when [v, v + s) meets the selection bounds.
    bool MeetsSelection(int64_t v, int64_t s) const
    {
        return !m_selection.IsEmpty() && v < m_selection.End() && v + s > m_selection.First();
    }

protected:
    /// Pixel width of a text in the normal font; without a window, its
    /// length in cells.
    virtual int MeasureTextWidth(const wxString& text) const;
    /// Called once per build when an element is appended off the GUI thread.
    virtual void OnForeignThreadAppend() {}
    /// Sets the selection and its anchor as they are.
    void AssignSelection(const IntervalMap& selection, int64_t anchor)
    {
        m_selection = selection;
        m_anchor = anchor;
    }
    /// Re-flows the elements to the wrap width (word-wrapped documents).
    void Rewrap();
    /// Appends the pending text of a parse as one element and empties it.
    void FlushPending(std::wstring& pending, unsigned markup, uint64_t data);

    bool m_checkThread = false;
    /// Element and group under the pointer (bml::None for none); Clear
    /// resets them.
    uint32_t m_hoverElement = bml::None;
    uint32_t m_hoverGroup = bml::None;

private:
    uint32_t Append(const wchar_t* text, size_t length, bool blank, unsigned cells, unsigned markup,
                    uint64_t data, int64_t value, int64_t span, int width);
    void ComputeOutline(BmlGroup& g);
    void FinishDocumentHeight();
    void SortFloating();

    uint8_t m_styleFlags;
    int m_maxWrapColumns;
    int m_cellWidth = 0;
    int m_lineHeight = 0;
    int m_penX = 0, m_penY = 0;
    int m_docWidth = 0, m_docHeight = 0;
    int64_t m_runningValue = 0;
    uint32_t m_openGroup = bml::None;
    int m_visibleColumns = 0, m_visibleRows = 0;
    bool m_floatMode = false;
    bool m_reportedForeignThread = false;
    uint64_t m_builds = 0;

    std::vector<MarkupEntry> m_markups;
    std::unordered_map<std::wstring, uint8_t> m_markupNames;
    MarkupStyle m_defaultLook, m_groupLabelLook, m_selectionLook, m_selectionBorderLook,
        m_excludedLook;

    BmlArray<BmlElement> m_elements;
    BmlArray<wchar_t> m_text;
    std::vector<BmlLineBreak> m_lines;
    std::vector<BmlGroup> m_groups;
    std::vector<BmlPolyline> m_polylines;

    IntervalMap m_selection;
    int64_t m_anchor = -1;
};
