/*
 * Builds a document of positioned text elements, groups and polylines, then wraps, hit-tests,
 * selects, highlights and exports it. Appending copies characters into one shared buffer and puts
 * an element record at the pen, which moves right; NewLine moves it down and records the break. A
 * build runs from Clear through the appends to Commit, which closes the open group and sorts or
 * rewraps; Update lays out a document that is still growing. Hit-testing and the line tips rely on
 * the elements being in reading order. The selection holds element values, not indexes, and Clear
 * leaves it alone.
 */
#include "gui/markup/bmldocument.h"

#include "engine/report/template.h"

#include <wx/thread.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cwchar>
#include <map>
#include <new>
#include <stdexcept>

namespace {

// Markup ids are stored in 8 bits, so 256 entries use up the whole range.
constexpr size_t MaxMarkups = 256;
constexpr size_t MaxLabel = 64;

// The colour of a look in the functional CSS notation.
wxString CssColour(const wxColour& c)
{
    if (!c.IsOk())
        return "rgb(0, 0, 0)";
    return c.GetAsString(wxC2S_CSS_SYNTAX);
}

// Accepts a decimal number only when it fills the whole text: "12" and "-5" pass, while "", " 12",
// "12x" and numbers out of range fail. On failure `out` keeps its old value.
bool ParseWholeInteger(const std::wstring& text, int64_t& out)
{
    // wcstoll would skip leading blanks by itself, so they are refused here.
    if (text.empty() || std::iswspace(text[0]))
        return false;
    errno = 0;
    wchar_t* end = nullptr;
    const long long v = std::wcstoll(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size())
        return false;
    out = v;
    return true;
}

} // namespace

namespace bml {

namespace {
constexpr size_t HugePage = size_t(2) << 20;
}

// Serves blocks below 2 MiB from operator new and larger ones aligned to 2 MiB, so that the kernel
// can back them with huge pages. Throws std::bad_alloc on failure either way. Release the block
// with FreeArray and the same `bytes`.
void* AllocateArray(size_t bytes)
{
    if (bytes < HugePage)
        return ::operator new(bytes);
    // aligned_alloc wants a size that is a multiple of the alignment: 3 MiB becomes 4 MiB.
    const size_t rounded = (bytes + HugePage - 1) / HugePage * HugePage;
    void* block = std::aligned_alloc(HugePage, rounded);
    if (!block)
        throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
    madvise(block, rounded, MADV_HUGEPAGE); // only advice: small pages serve as well
#endif
    return block;
}

// One shared run of 65535 blanks, as many as Append allows in an element. Blank elements therefore
// need no characters of their own in m_text.
const wchar_t* BlankChars()
{
    static const std::wstring blanks(0xFFFF, L' ');
    return blanks.data();
}

// The size chooses the deallocator, so it must be the value AllocateArray was given; another one
// could hand the block to the wrong allocator.
void FreeArray(void* block, size_t bytes) noexcept
{
    if (bytes < HugePage)
        ::operator delete(block);
    else
        std::free(block);
}

} // namespace bml

// Finds the triangle of an arrow head by walking `len` back from the tip along the line and half
// of `width` to each side. From (0,0) to (10,0) with len 4 and width 6, the corners are (10,0),
// (6,3) and (6,-3). Coinciding points have no direction: the result is then false and `corners`
// stays untouched, as it does for a `len` of zero or less.
bool ComputeArrowHead(const wxPoint& from, const wxPoint& tip, int len, int width,
                      wxPoint corners[3])
{
    const double dx = tip.x - from.x, dy = tip.y - from.y;
    const double norm = std::hypot(dx, dy);
    if (norm == 0 || len <= 0)
        return false;
    const double ux = dx / norm, uy = dy / norm;
    const double nx = -uy, ny = ux;
    const double bx = tip.x - len * ux, by = tip.y - len * uy;
    const double half = width / 2.0;
    corners[0] = tip;
    corners[1] = wxPoint(int(std::lround(bx + half * nx)), int(std::lround(by + half * ny)));
    corners[2] = wxPoint(int(std::lround(bx - half * nx)), int(std::lround(by - half * ny)));
    return true;
}

BmlDocument::BmlDocument(uint8_t styleFlags, int maxWrapColumns)
    : m_styleFlags(styleFlags), m_maxWrapColumns(maxWrapColumns)
{
    // Markup 0: black text, no background, no border (the all-transparent
    // look draws neither rectangle nor border; its text is made opaque).
    const wxColour clear(0, 0, 0, 0);
    const MarkupStyle look(clear, clear, clear);
    // Entry 0 has to exist: unknown ids fall back to it in Append and GetMarkup. With NoValue set,
    // the padding and messages written in it take no place in the value sequence.
    m_markups.push_back({look, look, bml::NoValue});
}

void BmlDocument::SetMetrics(int cellWidth, int lineHeight)
{
    m_cellWidth = std::max(0, cellWidth);
    m_lineHeight = std::max(0, lineHeight);
}

void BmlDocument::SetVisibleSize(int columns, int rows)
{
    m_visibleColumns = std::max(0, columns);
    m_visibleRows = std::max(0, rows);
}

// Returns the id of a new markup, or of the existing one when the name is already known. The known
// entry is overwritten in place, so elements that carry its id take the new look. As the name is
// looked up before the limit is checked, updating still works with a full table; an empty name
// adds a new entry each time.
uint8_t BmlDocument::AddMarkup(const MarkupStyle& normal, const MarkupStyle& hover, uint8_t flags,
                               const wxString& name)
{
    if (!name.empty()) {
        const auto it = m_markupNames.find(name.ToStdWstring());
        if (it != m_markupNames.end()) {
            m_markups[it->second] = {normal, hover, flags};
            return it->second;
        }
    }
    if (m_markups.size() >= MaxMarkups)
        throw std::runtime_error("too many markups");
    const auto id = static_cast<uint8_t>(m_markups.size());
    m_markups.push_back({normal, hover, flags});
    if (!name.empty())
        m_markupNames.emplace(name.ToStdWstring(), id);
    return id;
}

// Changes the two looks only; the flags and the name given to AddMarkup stay.
void BmlDocument::SetMarkup(uint8_t id, const MarkupStyle& normal, const MarkupStyle& hover)
{
    if (id >= m_markups.size())
        throw std::runtime_error("invalid markup id");
    m_markups[id].normal = normal;
    m_markups[id].hover = hover;
}

// Falls back to markup 0 for an unknown id, so callers can look up an element's markup without
// checking it first.
const MarkupEntry& BmlDocument::GetMarkup(unsigned id) const
{
    return id < m_markups.size() ? m_markups[id] : m_markups[0];
}

int BmlDocument::FindMarkup(const wxString& name) const
{
    if (name.empty())
        return -1;
    const auto it = m_markupNames.find(name.ToStdWstring());
    return it == m_markupNames.end() ? -1 : it->second;
}

// The three flags are forced on whatever the caller passed. The colours stay in the look, and
// SetSelectionStyles and ExportHtml read them from there.
void BmlDocument::SetDefaultStyle(const MarkupStyle& look)
{
    m_defaultLook = look;
    m_defaultLook.noRect = m_defaultLook.noText = m_defaultLook.noBorder = true;
}

void BmlDocument::SetGroupLabelStyle(const MarkupStyle& look)
{
    m_groupLabelLook = look;
}

void BmlDocument::SetSelectionStyles(const MarkupStyle& selection, const MarkupStyle& excluded)
{
    m_selectionLook = selection;
    // Takes its text and first colour from the default look as it is now, so call SetDefaultStyle
    // first; a later change there does not reach this look.
    m_selectionBorderLook = MarkupStyle(m_defaultLook.text, m_defaultLook.brush->GetColour(),
                                        selection.brush->GetColour());
    m_excludedLook = excluded;
}

// Drops the content and puts the pen and the running value back to the start, but keeps the
// markups, the looks and the selection. Element and group indexes from before are void afterwards.
void BmlDocument::Clear(bool reserve)
{
    m_elements.clear();
    m_text.clear();
    m_lines.clear();
    m_groups.clear();
    m_polylines.clear();
    m_openGroup = bml::None;
    m_penX = m_penY = 0;
    m_docWidth = m_docHeight = 0;
    m_runningValue = 0;
    m_hoverElement = m_hoverGroup = bml::None;
    m_reportedForeignThread = false;
    ++m_builds;
    if (reserve) {
        // Room for one element and one character per visible cell; a view without a size yet
        // counts as one cell.
        const size_t screen = size_t(std::max(m_visibleColumns, 1)) * size_t(std::max(m_visibleRows, 1));
        m_elements.reserve(screen);
        m_text.reserve(screen);
    }
}

void BmlDocument::Reserve(size_t elements, size_t characters)
{
    m_elements.reserve(elements);
    m_text.reserve(characters);
}

uint32_t BmlDocument::AppendText(const wchar_t* text, size_t length, unsigned cells,
                                 unsigned markup, uint64_t data, int64_t value, int64_t span,
                                 int width)
{
    return Append(text, length, false, cells, markup, data, value, span, width);
}

// Adds one element at the pen and returns its index. Empty or null text adds nothing and returns
// 0, which is also the first element's index. A `value` of -1 continues the running value, a
// `span` of 0 means the number of cells, and a `width` of 0 means cells times the cell width.
uint32_t BmlDocument::Append(const wchar_t* text, size_t length, bool blank, unsigned cells,
                             unsigned markup, uint64_t data, int64_t value, int64_t span, int width)
{
    // Reported once per build, since Clear resets the flag; the append itself goes on.
    if (m_checkThread && !m_reportedForeignThread && !wxThread::IsMain()) {
        m_reportedForeignThread = true;
        OnForeignThreadAppend();
    }
    if (length == 0 || text == nullptr)
        return 0;
    // The element record counts characters and cells in 16 bits.
    length = std::min<size_t>(length, 0xFFFF);
    cells = std::min(cells, 0xFFFFu);
    // Has to come before the flags are read from m_markups[markup] below, which does no range
    // check.
    if (markup >= m_markups.size())
        markup = 0;
    if (value == -1)
        value = m_runningValue;
    if (span == 0)
        span = cells;

    const auto index = static_cast<uint32_t>(m_elements.size());
    BmlElement& e = m_elements.emplace_back();
    e.x = m_penX;
    e.y = m_penY;
    e.height = m_lineHeight;
    e.value = value;
    // An offset rather than a pointer, because m_text may move its storage as it grows.
    e.textOffset = static_cast<uint32_t>(m_text.size());
    e.textLength = static_cast<uint16_t>(length);
    e.cells = static_cast<uint16_t>(cells);
    e.span = span;
    e.markup = static_cast<uint8_t>(markup);
    e.data = data;
    e.group = m_openGroup;
    e.highlighted = false;
    e.blank = blank;
    if (!blank)
        m_text.insert(m_text.end(), text, text + length);

    // The cap limits the layout width only: the full text stays in the buffer for copying, tips
    // and export.
    const int advance = std::min(width != 0 ? width : int(cells) * m_cellWidth, bml::MaxElementWidth);
    // An element exactly at the cap is marked as well; GetShownText still gives its whole text if
    // all the characters fit.
    e.elided = !blank && advance == bml::MaxElementWidth;
    e.width = advance;
    m_penX += advance;
    m_docWidth = std::max(m_docWidth, m_penX);
    // One pixel more than the line's bottom: with a line height of 16, the first line makes the
    // document 17 high.
    m_docHeight = std::max(m_docHeight, e.y + m_lineHeight + 1);

    if (m_openGroup != bml::None) {
        BmlGroup& g = m_groups[m_openGroup];
        // The first element fixes the group's origin, which is not known when BeginGroup runs.
        if (g.first == bml::None) {
            g.first = index;
            g.x = e.x;
            g.y = e.y;
        }
        g.last = index;
        g.width = std::max(g.width, m_penX - g.x);
        // A later line may start left of the group's first element. The left edge moves there and
        // the width grows by the same amount, so the right edge stays: x 40 and width 60 become x
        // 0 and width 100 for an element at x 0.
        if (e.x < g.x) {
            g.width += g.x - e.x;
            g.x = e.x;
        }
    }

    // NoValue overrides even an explicit value with -1 and leaves the running value alone. Other
    // elements move it on by their cells, not their span: value 100 with 2 cells makes the next
    // one 102.
    if (m_markups[markup].flags & bml::NoValue)
        e.value = -1;
    else
        m_runningValue = value + cells;
    return index;
}

uint32_t BmlDocument::AppendText(const wxString& text, unsigned markup, uint64_t data,
                                 int64_t value, int64_t span, bool measure)
{
    const size_t n = text.length();
    // A width of 0 lets the other overload count cells instead of measuring.
    const int width = measure && n ? MeasureTextWidth(text) : 0;
    return AppendText(text.wc_str(), n, unsigned(std::min<size_t>(n, 0xFFFF)), markup, data,
                      value, span, width);
}

uint32_t BmlDocument::AppendSpaces(unsigned count, unsigned markup)
{
    // Keeps the count within the buffer that BlankChars returns.
    count = std::min(count, 0xFFFFu);
    return Append(bml::BlankChars(), count, true, count, markup, 0, -1, 0, 0);
}

// Fills up with blanks to the column, counted in cells from `originX`. Nothing is written when the
// pen is already there or beyond, so text that is too long pushes the next column on instead of
// being overwritten.
void BmlDocument::PadToColumn(int column, int originX)
{
    if (m_cellWidth <= 0)
        return;
    const int target = originX + column * m_cellWidth;
    if (m_penX >= target)
        return;
    // Rounds up to whole cells: with the pen at 13, a target of 32 and cells of 8, three blanks
    // are written and the pen ends at 37.
    const int count = (target - m_penX + m_cellWidth - 1) / m_cellWidth;
    AppendSpaces(unsigned(count), 0);
}

// Places the pen freely and switches the document to float mode, in which Commit sorts the
// elements and Update throws. Word wrap is refused because Rewrap computes positions anew and
// would lose the ones set here.
void BmlDocument::GoTo(int x, int y)
{
    if (m_styleFlags & bml::WordWrap)
        throw std::runtime_error("no goto with wordwrap");
    m_penX = x;
    m_penY = y;
    m_floatMode = true;
    m_docHeight = std::max(m_docHeight, y + m_lineHeight);
}

// Records the break as the index of the element that will follow, plus a count. Three calls in a
// row before element 5 give the single record {5, 3}, from which Rewrap restores the empty lines.
void BmlDocument::NewLine(int x)
{
    const auto next = static_cast<uint32_t>(m_elements.size());
    if (!m_lines.empty() && m_lines.back().first == next) {
        // The count stops at 0xFFFF, while the pen still moves down.
        if (m_lines.back().count < 0xFFFF)
            ++m_lines.back().count;
    } else {
        m_lines.push_back({next, 1});
    }
    m_penX = x;
    m_penY += m_lineHeight;
    m_docHeight += m_lineHeight;
}

// Opens a group that collects the elements appended until EndGroup, Commit or Clear. Groups do not
// nest: a second call before then throws. The returned index stays good until the next Clear.
uint32_t BmlDocument::BeginGroup(unsigned markup, int64_t value, const wxString& label)
{
    if (markup >= m_markups.size())
        throw std::runtime_error("invalid markup id");
    if (m_openGroup != bml::None)
        throw std::runtime_error("rec group");
    BmlGroup& g = m_groups.emplace_back();
    g.markup = static_cast<uint8_t>(markup);
    g.value = value;
    // A label of 80 characters keeps its first 62 and gets "..", which makes 64.
    g.label = label.length() > MaxLabel ? label.Left(MaxLabel - 2) + ".." : label;
    m_openGroup = static_cast<uint32_t>(m_groups.size() - 1);
    return m_openGroup;
}

void BmlDocument::EndGroup()
{
    if (m_openGroup == bml::None)
        return;
    ComputeOutline(m_groups[m_openGroup]);
    m_openGroup = bml::None;
}

// Derives the group's height and, if it covers several lines, an outline of eight corners. The
// shape leaves out the space before the first element on the top line and the space after the last
// element on the bottom line. Needs `x`, `y`, `width`, `first` and `last` to be final; a group on
// one line keeps its old outline and only clears `multiLine`.
void BmlDocument::ComputeOutline(BmlGroup& g)
{
    if (g.IsEmpty())
        return;
    const BmlElement& first = m_elements[g.first];
    const BmlElement& last = m_elements[g.last];
    const int lh = m_lineHeight;
    const int top = g.y, left = g.x, right = left + g.width - 1;
    // Measured to the bottom of the last element, which is taken to be on the group's lowest line.
    const int height = last.Bottom() - top;
    g.height = height;
    g.multiLine = height > lh;
    if (!g.multiLine)
        return;
    const int lastRight = last.x + last.width - 1;
    g.outline[0] = wxPoint(first.x, top + lh);
    g.outline[1] = wxPoint(first.x, top);
    g.outline[2] = wxPoint(right, first.y);
    g.outline[3] = wxPoint(right, last.y);
    g.outline[4] = wxPoint(lastRight, last.y);
    g.outline[5] = wxPoint(lastRight, top + height - 1);
    g.outline[6] = wxPoint(left, top + height - 1);
    g.outline[7] = wxPoint(left, top + lh);
}

// Stores at most MaxPoints points. A longer line keeps its first MaxPoints - 1 points and its very
// last one, so it still ends where it should; the points between are dropped.
void BmlDocument::AddPolyline(const std::vector<wxPoint>& points, uint8_t flag, unsigned markup)
{
    BmlPolyline& p = m_polylines.emplace_back();
    p.markup = static_cast<uint8_t>(markup < m_markups.size() ? markup : 0);
    p.flag = flag;
    const size_t n = points.size();
    const size_t head = std::min<size_t>(n, BmlPolyline::MaxPoints - 1);
    for (size_t i = 0; i < head; ++i)
        p.points[i] = points[i];
    p.count = uint32_t(head);
    // With exactly MaxPoints points, this adds the one the loop left out, and nothing is lost.
    if (n >= BmlPolyline::MaxPoints)
        p.points[p.count++] = points.back();
    if (p.count == 0)
        return;
    int minX = p.points[0].x, maxX = minX, minY = p.points[0].y, maxY = minY;
    for (uint32_t i = 1; i < p.count; ++i) {
        minX = std::min(minX, p.points[i].x);
        maxX = std::max(maxX, p.points[i].x);
        minY = std::min(minY, p.points[i].y);
        maxY = std::max(maxY, p.points[i].y);
    }
    // Both end pixels belong to the bounds: x from 3 to 7 gives a width of 5.
    p.bounds = wxRect(minX, minY, maxX - minX + 1, maxY - minY + 1);
    m_docWidth = std::max(m_docWidth, maxX + 1);
    m_docHeight = std::max(m_docHeight, maxY + 1);
}

void BmlDocument::FinishDocumentHeight()
{
    if (m_docHeight == 0 && !m_elements.empty())
        m_docHeight = m_lineHeight;
}

// Puts freely placed elements in reading order, top to bottom and then left to right, as HitTest's
// binary search requires. The sort is stable, so elements at the same position keep the order they
// were appended in. Indexes returned by Append before this may name other elements afterwards.
void BmlDocument::SortFloating()
{
    std::stable_sort(m_elements.begin(), m_elements.end(), [](const BmlElement& a, const BmlElement& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    // The sort has moved the elements that the groups' first and last indexes point to, so both
    // are rebuilt from each element's own group number.
    for (BmlGroup& g : m_groups)
        g.first = g.last = bml::None;
    for (uint32_t i = 0; i < m_elements.size(); ++i) {
        const uint32_t gi = m_elements[i].group;
        if (gi == bml::None || gi >= m_groups.size())
            continue;
        if (m_groups[gi].first == bml::None)
            m_groups[gi].first = i;
        m_groups[gi].last = i;
    }
}

// Ends a build. The open group is closed first, so its outline exists before the elements are
// sorted or rewrapped; Rewrap then computes the outlines again for the new positions.
void BmlDocument::Commit(bool refresh)
{
    EndGroup();
    FinishDocumentHeight();
    if (m_floatMode)
        SortFloating();
    if (m_styleFlags & bml::WordWrap)
        Rewrap();
}

// Lays out what has been appended so far and leaves an open group open, so that appending can go
// on. Float mode is refused: sorting would change the indexes of elements already handed out.
void BmlDocument::Update(bool scrollToEnd)
{
    if (m_floatMode)
        throw std::runtime_error("cannot use update in float mode");
    if (m_openGroup != bml::None)
        ComputeOutline(m_groups[m_openGroup]);
    FinishDocumentHeight();
    if (m_styleFlags & bml::WordWrap)
        Rewrap();
}

// Places all elements anew from their cell counts and the recorded line breaks. Old positions are
// not read, so it can run again after each append or resize. An element moves to the next line as
// a whole and is never split over two. The pen stays where it was.
void BmlDocument::Rewrap()
{
    // The narrower of the window and the wrap limit wins: 120 visible columns with a limit of 100
    // wrap at 100, and a limit of 0 means the window's width.
    int wrap = std::min(m_visibleColumns, m_maxWrapColumns);
    if (wrap == 0 || m_maxWrapColumns == 0)
        wrap = m_visibleColumns;
    const int cw = m_cellWidth, lh = m_lineHeight;
    // An unbroken run wider than a line is cut to the line, so that no text
    // makes the document wider than its window.
    const int widest = std::max(1, std::min(wrap > 0 ? wrap : bml::UnsizedWrapCells,
                                            bml::MaxElementWidth / std::max(cw, 1)));

    int c = 0, y = 0, maxC = 0, maxY = 0;
    size_t line = 0;
    for (uint32_t i = 0; i < m_elements.size(); ++i) {
        BmlElement& e = m_elements[i];
        // Applies the breaks recorded before this element; a count above one leaves empty lines.
        while (line < m_lines.size() && m_lines[line].first <= i) {
            if (m_lines[line].first == i) {
                c = 0;
                y += m_lines[line].count * lh;
            }
            ++line;
        }
        const int cells = std::min<int>(e.cells, widest);
        // Only the width shrinks. The cell count keeps the true length, so a later pass with more
        // room can restore the element in the branch below.
        if (cells < e.cells) {
            e.width = cells * cw;
            e.elided = !e.blank;
        } else if (e.elided) {
            e.width = e.cells * cw;
            e.elided = false;
        }
        // With 80 columns, an element of 15 cells at column 70 would end at 85 and moves down. The
        // test for c > 0 keeps an element at the line start in place, which avoids an empty line
        // above it.
        if (c > 0 && c + cells > wrap) {
            c = 0;
            y += lh;
        }
        e.x = c * cw;
        e.y = y;
        c += cells;
        maxC = std::max(maxC, c);
        maxY = std::max(maxY, y);

        if (e.group != bml::None && e.group < m_groups.size()) {
            BmlGroup& g = m_groups[e.group];
            // The group's box starts over at its first element, because the one from the previous
            // layout no longer holds.
            if (g.first == i) {
                g.x = e.x;
                g.y = e.y;
                g.width = 0;
            }
            // A wrapped line starts left of the group: its left edge follows.
            if (e.x < g.x) {
                g.width += g.x - e.x;
                g.x = e.x;
            }
            g.width = std::max(g.width, c * cw - g.x);
            // By now the box has taken in all the group's elements, which the outline needs.
            if (g.last == i)
                ComputeOutline(g);
        }
    }
    // With KeepSizeOnWrap, the size stays as the appends left it.
    if (!(m_styleFlags & bml::KeepSizeOnWrap)) {
        m_docWidth = maxC * cw;
        m_docHeight = m_elements.empty() ? 0 : maxY + lh + 1;
        FinishDocumentHeight();
    }
}

wxString BmlDocument::GetElementText(uint32_t index) const
{
    if (index >= m_elements.size())
        return wxString();
    const BmlElement& e = m_elements[index];
    return wxString(GetElementChars(e), e.textLength);
}

// Gives the text as it fits the element's width, the last cell holding an ellipsis. A width of 80
// with cells of 8 shows 9 of 50 characters and the ellipsis; text that is not elided or that fits
// comes back whole.
wxString BmlDocument::GetShownText(uint32_t index) const
{
    if (index >= m_elements.size())
        return wxString();
    const BmlElement& e = m_elements[index];
    const size_t fits = size_t(std::max(1, e.width / std::max(m_cellWidth, 1)));
    if (!e.elided || fits >= e.textLength)
        return GetElementText(index);
    return wxString(GetElementChars(e), fits - 1) + wxUniChar(0x2026);
}

// Gives the full text of a cut element, broken into lines of TipLineChars. Empty for an element
// shown whole; text beyond MaxTipChars ends in an ellipsis.
wxString BmlDocument::GetElidedTip(uint32_t index) const
{
    if (index >= m_elements.size() || !m_elements[index].elided)
        return wxString();
    const BmlElement& e = m_elements[index];
    const size_t length = std::min<size_t>(e.textLength, bml::MaxTipChars);
    std::wstring tip;
    for (size_t at = 0; at < length; at += bml::TipLineChars) {
        if (at > 0)
            tip += L'\n';
        tip.append(GetElementChars(e) + at, std::min(bml::TipLineChars, length - at));
    }
    if (length < e.textLength)
        tip += L'\u2026';
    return wxString(tip);
}

// Gives the text of the element's whole line when that line runs past `right`, otherwise nothing.
// The line is found by widening from `index` to the neighbours with the same y, which works
// because elements of one line stand next to each other.
wxString BmlDocument::GetCutLineTip(uint32_t index, int right) const
{
    if (index >= m_elements.size())
        return wxString();
    const int32_t y = m_elements[index].y;
    uint32_t first = index, end = index + 1;
    while (first > 0 && m_elements[first - 1].y == y)
        --first;
    while (end < m_elements.size() && m_elements[end].y == y)
        ++end;
    // In reading order the last element reaches furthest right, so it alone decides.
    if (m_elements[end - 1].Right() <= right)
        return wxString();
    std::wstring line;
    int32_t previousRight = m_elements[first].x;
    for (uint32_t i = first; i < end && line.size() < bml::MaxTipChars; ++i) {
        const BmlElement& e = m_elements[i];
        // Room between elements reads as one blank.
        if ((e.blank || e.x > previousRight) && !line.empty() && line.back() != L' ')
            line += L' ';
        previousRight = e.Right();
        if (!e.blank)
            line.append(GetElementChars(e), e.textLength);
    }
    while (!line.empty() && line.back() == L' ')
        line.pop_back();
    // The loop above stops only after an element has reached the limit, so the line can be longer
    // than MaxTipChars here.
    const size_t length = std::min(line.size(), bml::MaxTipChars);
    std::wstring tip;
    for (size_t at = 0; at < length; at += bml::TipLineChars) {
        if (at > 0)
            tip += L'\n';
        tip.append(line, at, std::min(bml::TipLineChars, length - at));
    }
    if (length < line.size())
        tip += L'\u2026';
    return wxString(tip);
}

// Finds the element at a point by binary search. The result is the first element not before the
// point, so it may lie right of or below it, and it equals the element count when the point is
// past the end. Callers must check both.
uint32_t BmlDocument::HitTest(const wxPoint& pt) const
{
    // Elements are in reading order: every element before the answer lies
    // entirely above the point's line or entirely left of it on that line.
    const auto before = [&](const BmlElement& e) {
        return e.Bottom() <= pt.y || (e.y <= pt.y && e.Right() <= pt.x);
    };
    const auto it = std::partition_point(m_elements.begin(), m_elements.end(), before);
    auto index = static_cast<uint32_t>(it - m_elements.begin());
    // Freely placed elements can overlap in height, and the search may stop short of the one under
    // the point. The scan goes on to the first element starting below the point; if none contains
    // it, the search result stands.
    if (m_floatMode) {
        for (uint32_t i = index; i < m_elements.size() && m_elements[i].y <= pt.y; ++i)
            if (m_elements[i].Rect().Contains(pt))
                return i;
    }
    return index;
}

// Joins the elements' characters line by line, without the blanks at each line's end. A step down
// gives one line break however far it goes, so empty lines do not appear in the result.
wxString BmlDocument::GetText() const
{
    std::wstring out, line;
    out.reserve(m_text.size() + m_elements.size() / 4);
    const auto flushLine = [&] {
        const size_t end = line.find_last_not_of(L' ');
        line.erase(end == std::wstring::npos ? 0 : end + 1);
        out += line;
        line.clear();
    };
    int y = 0;
    for (size_t i = 0; i < m_elements.size(); ++i) {
        const BmlElement& e = m_elements[i];
        if (i > 0 && e.y > y) {
            flushLine();
            out += L'\n';
        }
        y = e.y;
        line.append(GetElementChars(e), e.textLength);
    }
    flushLine();
    return wxString(out);
}

// Copies the selected elements that are marked Selectable, without their surroundings. Line breaks
// are put between the copied elements only, never before the first.
wxString BmlDocument::GetSelectedText() const
{
    std::wstring out;
    if (m_selection.IsEmpty())
        return wxString();
    // A word-wrapped document breaks its lines where its text does, not
    // where a line ran out of room: the copy keeps the text's own breaks.
    const bool wrapped = (m_styleFlags & bml::WordWrap) != 0;
    size_t line = 0;
    bool collected = false, breakPending = false, textBreak = false;
    int lastY = 0;
    for (uint32_t i = 0; i < m_elements.size(); ++i) {
        const BmlElement& e = m_elements[i];
        // Stays set until an element is copied, so several breaks within a skipped stretch give
        // one line break.
        for (; line < m_lines.size() && m_lines[line].first <= i; ++line)
            textBreak = true;
        if (!m_selection.Contains(e.value))
            continue;
        const uint8_t flags = GetMarkup(e.markup).flags;
        if (!(flags & bml::Selectable)) {
            // A valued element that cannot be copied separates its neighbours: the next copied one
            // starts a new line.
            if (!(flags & bml::NoValue) && collected)
                breakPending = true;
            continue;
        }
        const bool newLine = wrapped ? textBreak : e.y != lastY;
        textBreak = false;
        if (collected && (breakPending || newLine))
            out += L'\n';
        out.append(GetElementChars(e), e.textLength);
        collected = true;
        breakPending = false;
        lastY = e.y;
    }
    return wxString(out);
}

bool BmlDocument::SetGroupHighlight(uint32_t group, bool on)
{
    if (group >= m_groups.size())
        return false;
    m_groups[group].highlighted = on;
    return true;
}

bool BmlDocument::SetGroupMarkup(uint32_t group, uint8_t markup)
{
    if (group >= m_groups.size())
        return false;
    m_groups[group].markup = markup;
    return true;
}

// The id is not checked here; GetMarkup later answers an unknown one with markup 0. The element's
// value and position stay as they were.
bool BmlDocument::SetElementMarkup(uint32_t element, uint8_t markup)
{
    if (element >= m_elements.size())
        return false;
    m_elements[element].markup = markup;
    return true;
}

// Highlights the elements whose whole text equals `text`, case included; a part of an element does
// not match. Earlier highlights stay, so to replace them call it with an empty text first, which
// clears them. A `markup` of -1 covers all markups, any other id limits both searching and
// clearing to it.
void BmlDocument::HighlightText(const wxString& text, int markup)
{
    if (text.empty()) {
        for (BmlElement& e : m_elements)
            if (e.highlighted && (markup == -1 || e.markup == markup))
                e.highlighted = false;
        return;
    }
    const std::wstring wanted = text.ToStdWstring();
    for (BmlElement& e : m_elements) {
        if (e.highlighted || (markup != -1 && e.markup != markup) || e.textLength != wanted.size())
            continue;
        // The lengths are equal at this point, so the comparison stays within both texts.
        if (std::wmemcmp(GetElementChars(e), wanted.data(), wanted.size()) == 0)
            e.highlighted = true;
    }
}

// Returns the style rules and the body as a pair. The rules are all scoped by the id, which is why
// documents sharing a page need different ids.
std::pair<wxString, wxString> BmlDocument::ExportHtml(const wxString& idIn) const
{
    const wxString id = idIn.empty() ? wxString("beml") : idIn;
    wxString css = wxString::Format(
        "#%s { font: 12px Consolas; white-space: nowrap !important; word-break: keep-all !important; "
        "background-color: %s; color: %s }\n#%s table { white-space: nowrap !important; }\n"
        "#%s pre { display: inline; margin:0; padding:0 }\n",
        id, CssColour(m_defaultLook.brush->GetColour()), CssColour(m_defaultLook.text), id, id);
    for (size_t i = 0; i < m_markups.size(); ++i) {
        const MarkupStyle& look = m_markups[i].normal;
        css += wxString::Format("#%s .s%d {", id, int(i));
        if (!look.noRect)
            css += wxString::Format("background-color: %s;", CssColour(look.brush->GetColour()));
        if (!look.noText)
            css += wxString::Format("color: %s;", CssColour(look.text));
        css += "}\n";
    }

    std::wstring body = wxString::Format("<div id='%s'>\n", id).ToStdWstring();
    int y = 0;
    bool open = false;
    for (size_t i = 0; i < m_elements.size(); ++i) {
        const BmlElement& e = m_elements[i];
        // Writes one break per line height: going from y 0 to 48 with lines of 16 gives three. The
        // minimum step of 1 lets the loop end even when no line height is set.
        while (y < e.y) {
            if (open) {
                body += L"</pre>";
                open = false;
            }
            body += L"<br/>\n";
            y += std::max(m_lineHeight, 1);
        }
        const wchar_t* chars = GetElementChars(e);
        const BmlElement* next = i + 1 < m_elements.size() ? &m_elements[i + 1] : nullptr;
        const bool blanks =
            e.blank || std::all_of(chars, chars + e.textLength, [](wchar_t c) { return c == L' '; });
        // Blanks at the end of a line are left out. A pre element still open here is closed by the
        // loop above when the next, lower element comes.
        if (blanks && next && next->y > e.y)
            continue;
        if (!open) {
            body += wxString::Format("<pre class='s%d'>", int(e.markup)).ToStdWstring();
            open = true;
        }
        for (const wchar_t* c = chars; c != chars + e.textLength; ++c) {
            switch (*c) {
            case L'&': body += L"&amp;"; break;
            case L'\0': body += L' '; break;
            case L'<': body += L"&lt;"; break;
            case L'>': body += L"&gt;"; break;
            default:
                // Control characters of file text take the form the report
                // shows them in; HTML cannot carry them raw.
                if (zefra::IsShownEscaped(*c))
                    zefra::AppendEscapedControl(body, *c);
                else
                    body += *c;
            }
        }
        // Neighbours with the same markup on the same line share one pre element.
        if (!(next && next->markup == e.markup && next->y == e.y)) {
            body += L"</pre>";
            open = false;
        }
    }
    if (open)
        body += L"</pre>";
    body += L"\n</div>";
    return {css, wxString(body)};
}

// Puts the documents side by side as the cells of a one-row table, the first cell as narrow as its
// content allows. The pointers must not be null, and each column needs its own id to keep its
// styles apart.
wxString ExportHtmlPage(const wxString& title, const wxString& background,
                        const std::vector<std::pair<const BmlDocument*, wxString>>& columns)
{
    wxString css, cells;
    for (size_t i = 0; i < columns.size(); ++i) {
        const auto [style, body] = columns[i].first->ExportHtml(columns[i].second);
        css += style;
        cells += i == 0 ? "\t\t\t\t<td width='0%' style='vertical-align:top'>\n"
                        : "\n\t\t\t\t</td>\n\t\t\t\t<td style='vertical-align:top'>";
        cells += body;
    }
    wxString escapedTitle = title;
    // The ampersand goes first; otherwise those brought in by the next two replacements would be
    // escaped again.
    escapedTitle.Replace("&", "&amp;");
    escapedTitle.Replace("<", "&lt;");
    escapedTitle.Replace(">", "&gt;");
    wxString page = "<html>\n\t<head>\n\t\t<title>" + escapedTitle + "</title>\n\t\t<style>\n\t\t" + css +
                    "\n\t\t</style>\n\t</head>\n\t<body style='background-color: " + background +
                    "'>\n\t\t<table border='0'>\n\t\t\t<tr>\n" + cells;
    if (!columns.empty())
        page += "\n\t\t\t\t</td>";
    page += "\n\t\t\t</tr>\n\t\t</table>\n\t</body>\n</html>";
    return page;
}

// Returns whether the selection changed. The anchor stays if the new selection contains it and
// otherwise moves to its start: anchor 5 with a new selection from 10 becomes 10. An empty
// selection has anchor -1.
bool BmlDocument::ReplaceSelection(const IntervalMap& selection)
{
    if (selection == m_selection)
        return false;
    m_selection = selection;
    if (m_selection.IsEmpty())
        m_anchor = -1;
    else if (!m_selection.Contains(m_anchor))
        m_anchor = m_selection.First();
    return true;
}

void BmlDocument::ResetSelection()
{
    m_selection = IntervalMap();
    m_anchor = -1;
}

// Works out what a click on value `v` with span `s` would select, without applying it: the caller
// gets the new selection and anchor and decides. Ctrl counts only outside editing. While editing,
// a shift click with an anchor set leaves everything as it is and returns false.
bool BmlDocument::ClickSelection(int64_t v, int64_t s, bool ctrl, bool shift, bool editing,
                                 IntervalMap& result, int64_t& anchor) const
{
    result = m_selection;
    anchor = m_anchor;
    if (ctrl && !editing) {
        if (!m_selection.Contains(v)) {
            result = IntervalMap(v, v + s);
            anchor = v;
        } else if (shift) {
            bool flag = true;
            if (m_selection.Contains(m_anchor))
                flag = m_selection.At(m_anchor);
            result.Set(m_anchor, v + s, flag);
        } else {
            anchor = v;
            result.Invert(v, v + s);
        }
    } else if (!shift || m_anchor == -1) {
        result = IntervalMap(v, v + s);
        anchor = v;
    } else if (!editing) {
        // The + 1 keeps the anchor's own value selected when going backwards: with anchor 10, a
        // click on 4 selects 4 up to but not including 11, and one on 20 with span 4 selects 10 up
        // to 24.
        result = IntervalMap(std::min(m_anchor, v), std::max(v + s, m_anchor + 1));
    }
    return !(result == m_selection);
}

// Spans the selection from the anchor to the value under the pointer and returns whether its ends
// moved. `result` is not written when nothing is selected or the selection already ends right
// after `v`.
bool BmlDocument::DragSelection(int64_t v, int64_t s, IntervalMap& result) const
{
    if (m_selection.IsEmpty() || m_selection.End() == v + 1)
        return false;
    result = IntervalMap(std::min(m_anchor, v), std::max(v + s, m_anchor + 1));
    return result.First() != m_selection.First() || result.End() != m_selection.End();
}

// Returns the first editable element in document order with this value, or None. A `value` of -1
// accepts any.
uint32_t BmlDocument::FindEditable(int64_t value, bool mustBeSelectable) const
{
    for (uint32_t i = 0; i < m_elements.size(); ++i) {
        const BmlElement& e = m_elements[i];
        const uint8_t flags = GetMarkup(e.markup).flags;
        if (!(flags & bml::Editable) || (mustBeSelectable && !(flags & bml::Selectable)))
            continue;
        if (value == -1 || e.value == value)
            return i;
    }
    return bml::None;
}

// Moves the selection to the first editable element whose value lies at or past its end, selecting
// one value of it. Without such an element the selection is cleared, and the result is true all
// the same; false means there was nothing selected to start from.
bool BmlDocument::SelectNextEditableValue()
{
    if (m_selection.IsEmpty())
        return false;
    const int64_t end = m_selection.End();
    for (const BmlElement& e : m_elements) {
        const uint8_t flags = GetMarkup(e.markup).flags;
        if (e.value == -1 || e.value < end || !(flags & bml::Editable) || (flags & bml::NoValue))
            continue;
        ReplaceSelection(IntervalMap(e.value, e.value + 1));
        return true;
    }
    ResetSelection();
    return true;
}

// Returns the first and last selectable elements that meet the selection, or None twice. Elements
// between them need not be selected.
std::pair<uint32_t, uint32_t> BmlDocument::FindSelectionRun() const
{
    if (m_selection.IsEmpty())
        return {bml::None, bml::None};
    // Only elements the user can select bound the run: the others' values
    // count on from the element before them and are no place of the
    // selection's.
    const auto holds = [this](const BmlElement& e) {
        return (GetMarkup(e.markup).flags & bml::Selectable) && MeetsSelection(e.value, e.span);
    };
    uint32_t first = bml::None, last = bml::None;
    for (uint32_t i = 0; i < m_elements.size(); ++i)
        if (holds(m_elements[i])) {
            first = i;
            break;
        }
    if (first == bml::None)
        return {first, last};
    // Going down to `first` itself, the loop finds at least that element, so `last` is set.
    for (uint32_t i = uint32_t(m_elements.size()); i-- > first;)
        if (holds(m_elements[i])) {
            last = i;
            break;
        }
    return {first, last};
}

// Places each group's label right of the text on the first of its lines with enough room left of
// `limitX`. Earlier groups choose first, and a label that fits on none of its group's lines gets
// no box.
std::vector<std::pair<uint32_t, wxRect>> BmlDocument::LayOutGroupLabels(int limitX) const
{
    std::vector<std::pair<uint32_t, wxRect>> boxes;
    const bool anyLabel = std::any_of(m_groups.begin(), m_groups.end(),
                                      [](const BmlGroup& g) { return !g.label.empty() && !g.IsEmpty(); });
    if (!anyLabel || m_lineHeight <= 0)
        return boxes;
    // Where each line's text ends, and where the next label may start on it.
    std::map<int, int> textEnd, labelEnd;
    for (const BmlElement& e : m_elements)
        if (!e.blank) {
            int& end = textEnd[e.y];
            end = std::max(end, e.x + e.width);
        }
    const int gap = std::max(m_cellWidth, 1);
    for (uint32_t i = 0; i < m_groups.size(); ++i) {
        const BmlGroup& g = m_groups[i];
        if (g.label.empty() || g.IsEmpty())
            continue;
        const int width = MeasureTextWidth(g.label);
        for (int y = m_elements[g.first].y; y <= m_elements[g.last].y; y += m_lineHeight) {
            const auto text = textEnd.find(y);
            const auto label = labelEnd.find(y);
            int x = text == textEnd.end() ? 0 : text->second + gap;
            if (label != labelEnd.end())
                x = std::max(x, label->second + gap);
            // With cells of 8 and text ending at 200, a label 40 wide takes 208 to 248; the next
            // one on that line starts at 256 at the earliest.
            if (x + width <= limitX) {
                boxes.emplace_back(i, wxRect(x, y, width, m_lineHeight));
                labelEnd[y] = x + width;
                break;
            }
        }
    }
    return boxes;
}

int BmlDocument::MeasureTextWidth(const wxString& text) const
{
    return int(text.length()) * m_cellWidth;
}

// Writes the gathered characters as one element and empties the buffer. Callers flush before they
// change the markup, the data or the line, so the characters keep what they were gathered under.
void BmlDocument::FlushPending(std::wstring& pending, unsigned markup, uint64_t data)
{
    if (pending.empty())
        return;
    const size_t n = std::min<size_t>(pending.size(), 0xFFFF);
    AppendText(pending.data(), n, unsigned(n), markup, data);
    pending.clear();
}

// Appends text with tags of the form [name:value]text[/name], where the name is that of a
// registered markup and the optional value becomes the elements' data. An unknown, unbalanced or
// mismatched tag stops the work: a message is appended, what was written before stays, and the
// result is false. Tags still open at the end are accepted.
bool BmlDocument::AppendMarkupText(const wxString& text, unsigned markup)
{
    struct Opened
    {
        unsigned markup;
        std::wstring name;
    };
    enum class State { Outside, TagStart, TagName, TagValue };

    std::wstring pending, name, value;
    std::vector<Opened> stack;
    unsigned current = markup;
    uint64_t data = 0;
    State state = State::Outside;
    bool closing = false;

    const auto message = [&](std::initializer_list<std::wstring> parts) {
        // Flushing first keeps the message behind the text that led up to it.
        FlushPending(pending, current, data);
        for (const std::wstring& part : parts)
            AppendText(part.data(), part.size(), unsigned(std::min<size_t>(part.size(), 0xFFFF)), 0, 0);
        return false;
    };
    const auto blankOrTab = [&](wchar_t c) {
        if (c == L'\t') {
            FlushPending(pending, current, data);
            AppendText(L"    ", 4, 4, 0, 0);
        } else {
            pending += L' ';
            // Ending the element at each blank gives Rewrap its places to break; a NoSplit markup
            // keeps its words together in one element.
            if (!(GetMarkup(current).flags & bml::NoSplit))
                FlushPending(pending, current, data);
        }
    };

    for (wxUniChar uc : text) {
        const wchar_t c = wchar_t(uc.GetValue());
        if (c == L'\r')
            continue;
        if (c == L'\n') {
            FlushPending(pending, current, data);
            NewLine();
            continue;
        }
        if (state == State::Outside) {
            // A backslash before the bracket makes it plain text: the backslash, already gathered,
            // is replaced by the bracket.
            if (c == L'[' && !pending.empty() && pending.back() == L'\\') {
                pending.back() = L'[';
            } else if (c == L'[') {
                FlushPending(pending, current, data);
                // Every tag, closing ones included, resets the data, so an outer tag's value does
                // not return after an inner tag has closed.
                data = 0;
                name.clear();
                value.clear();
                state = State::TagStart;
            } else if (c == L'\t' || c == L' ') {
                blankOrTab(c);
            } else {
                pending += c;
            }
            continue;
        }
        // Only the first character can mark a closing tag. Any other goes on to the checks below,
        // as it already belongs to the name or ends the tag.
        if (state == State::TagStart) {
            state = State::TagName;
            closing = c == L'/';
            if (closing)
                continue;
        }
        if (c == L':' && state == State::TagName) {
            state = State::TagValue;
        } else if (c == L']') {
            const bool hasValue = state == State::TagValue;
            state = State::Outside;
            if (!closing) {
                const int id = FindMarkup(wxString(name));
                if (id < 0)
                    return message({L"Unknown tag name ", name});
                stack.push_back({current, name});
                current = unsigned(id);
                int64_t parsed = 0;
                // A value that is no whole integer leaves the data at 0 and is not an error.
                if (hasValue && ParseWholeInteger(value, parsed))
                    data = uint64_t(parsed);
            } else {
                if (stack.empty())
                    return message({L"Unbalanced tag ", name});
                const Opened top = stack.back();
                stack.pop_back();
                // Brings back the markup that was in force before the matching opening tag.
                current = top.markup;
                if (top.name != name)
                    return message({L"Tag", name, L" not matching opener tag ", top.name});
            }
        } else if (c == L'\t' || c == L' ') {
            blankOrTab(c);
        } else if (state == State::TagValue) {
            value += c;
        } else {
            name += c;
        }
    }
    FlushPending(pending, current, data);
    return true;
}

// Appends text without reading tags, so brackets stay as they are. Each blank ends an element, "a
// b" giving "a " and "b", which lets a wrapped document break between words. The result is always
// true.
bool BmlDocument::AppendPlainText(const wxString& text, unsigned markup)
{
    std::wstring pending;
    for (wxUniChar uc : text) {
        const wchar_t c = wchar_t(uc.GetValue());
        switch (c) {
        case L'\r':
            break;
        case L'\n':
            FlushPending(pending, markup, 0);
            NewLine();
            break;
        case L'\t':
            FlushPending(pending, markup, 0);
            AppendText(L"    ", 4, 4, 0, 0);
            break;
        case L' ':
            pending += L' ';
            FlushPending(pending, markup, 0);
            break;
        default:
            pending += c;
        }
    }
    FlushPending(pending, markup, 0);
    return true;
}
