// The structure view: the analysed file as lines of text. Where the file's
// parsed structures lie, one line per structure header and per field (name
// and value); elsewhere the raw bytes as characters, a fixed number of bytes
// a line. Lines are not aligned to anything: a page starts at any address
// and each line ends where its field, its bytes or the next structure or
// comment ends. Moves are computed by laying out pages without drawing them
// ("dry" pages), so only the visible page is ever built.
#pragma once

#include "gui/views/dataview.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zefra {
class StructAccess;
}
class BinaryMarkupEditor;
class BmlEvent;
class wxMenu;
class wxScrollEvent;

class TextView : public DataView
{
public:
    /// Cells a field's name takes before its value.
    static constexpr unsigned NameCells = 48;

    TextView(ViewHost* workspace, wxWindow* parent, bool inMainWindow);

    std::vector<HighlightOption> GetHighlightOptions(bool comparison) const override;
    std::uint64_t ShowOffset(std::uint64_t offset) override;
    void SetFocus() override;
    /// Writes the clipboard's bytes (binary data before text) at the edit
    /// cursor; true when they were written.
    bool Paste() override;
    /// Asks for a file and writes the page as drawn into it as HTML.
    bool Export() override;

    void SyncSelection() override;
    bool StartEditing() override { return StartTyping(m_text); }
    void UpdateScrollRange() override;

    /// Lays out the page that starts at `address` (snapped to a file byte)
    /// and returns its first address; a dry page only computes where it
    /// ends (GetShownEnd) and touches no window.
    std::uint64_t Print(std::uint64_t address, bool dry);
    /// One line up or down from `from` (all ones: the top); returns the new
    /// top, or with `dry` the top that page would have.
    std::uint64_t LineUp(bool dry, std::uint64_t from = ~std::uint64_t(0));
    std::uint64_t LineDown(bool dry, std::uint64_t from = ~std::uint64_t(0));
    /// Moves up until the old top is the line just below the page.
    void PageUp();
    /// Moves the top by a signed number of file bytes from `from` (all
    /// ones: the top), not beyond the last top.
    std::uint64_t ScrollBy(std::int64_t delta, bool dry, std::uint64_t from = ~std::uint64_t(0));
    /// The nested accesses at `address`, outermost first, trimmed so that a
    /// line shows a whole flags field and only the elements of small arrays
    /// of structures, pointers or named values.
    std::vector<zefra::StructAccess> GetStructureChain(std::uint64_t address) const;
    /// Whether a field is drawn over several lines as characters.
    bool IsMultiLine(const zefra::StructAccess& access) const;
    /// Bytes on the first line of a multi-line field.
    unsigned FirstLineBytes() const { return m_columns > NameCells ? m_columns - NameCells : 1; }

    /// Writes the page as last drawn as an HTML document; false when the
    /// file cannot be opened.
    bool WriteHtml(const wxString& path) const;
    /// The menu of a right click described by `event` (on the address column
    /// when `addressColumn`), or null when there is none. The view keeps the
    /// structure chain the menu refers to until the next menu.
    std::unique_ptr<wxMenu> BuildContextMenu(const BmlEvent& event, bool addressColumn);
    // Read by the tests.
    unsigned GetColumns() const { return m_columns; }
    unsigned GetRows() const { return m_rows; }
    std::uint64_t GetLastTop() const { return m_lastTop; }
    BinaryMarkupEditor* GetAddressColumn() const { return m_address; }
    BinaryMarkupEditor* GetTextColumn() const { return m_text; }

private:
    struct Styles
    {
        std::uint8_t address = 0, normal = 0, bookmark = 0, comment = 0, padding = 0;
        std::uint8_t va = 0, rva = 0, offset = 0, string = 0, number = 0, other = 0, bytes = 0, zero = 0,
                     nascii = 0;
        std::uint8_t field = 0, fieldCat[16] = {}, cat[16] = {}, sub[16] = {}, header[4] = {};
        std::uint8_t danger[6] = {}, subdanger[6] = {}, fielddanger[6] = {};
    };

    /// Where the layout of a page stands (see Print).
    struct PageState;
    /// What one step of a page's layout did: laid out a unit of `size`
    /// bytes (which ends its line or not), or the layout goes on at the same
    /// place, or stops.
    struct Unit
    {
        enum Kind { Laid, Again, Stop } kind;
        std::uint64_t size = 1;
        bool lineEnds = false;
    };

    void LoadStyles(wxCommandEvent& event) override;
    void LoadSettings(wxCommandEvent& event) override;
    void ReadSettings();

    // The steps of Print, one kind of line or phase each.

    /// The page's first address for a requested one (snapped to a file
    /// byte) and its file offset; all ones when there is no page to show.
    std::uint64_t PageTop(std::uint64_t requested, std::uint64_t& offset) const;
    /// Before drawing: where the page ends (a dry layout), the annotations
    /// of its bytes, empty columns.
    void BeginPage(std::uint64_t top);
    void NewLine(PageState& page);
    /// The address text of the line, with the bookmarks before `end`.
    void AppendPageAddress(PageState& page, std::uint64_t end);
    /// The outlined group and the nested element that the bytes [from, to)
    /// enter.
    void OpenAnnotations(PageState& page, std::uint64_t from, std::uint64_t to);
    /// The lines of the user comment at the page's address.
    void PrintComment(PageState& page);
    /// The lines of the structures and the field at the page's address.
    Unit PrintStructureLines(PageState& page);
    /// The headers of the structures of `chain` that start at the page's
    /// address; false when the page is full.
    bool PrintHeaders(PageState& page, const std::vector<zefra::StructAccess>& chain);
    void PrintFieldName(PageState& page, const zefra::StructAccess& field, unsigned indent);
    void PrintField(const zefra::StructAccess& access);
    /// One raw byte as a character.
    Unit PrintRawByte(PageState& page);
    /// Past a laid unit: annotations that end, the next address, the next
    /// line.
    void Advance(PageState& page, const Unit& unit);
    /// After drawing: the columns shown, the scroll bar's thumb.
    void EndPage(PageState& page, std::uint64_t top);

    /// Columns and rows from the size; true when either changed.
    bool Relayout();
    /// Limits an address the top moves to: not beyond the last top (unless
    /// the top is already further) nor the end of the address space.
    std::uint64_t LimitTop(std::uint64_t address) const;
    /// The analysis' current selection, empty when there is none.
    std::pair<std::uint64_t, std::uint64_t> LastSelection() const;

    bool IsFieldName(std::uint8_t markup) const;
    bool IsPointerValue(std::uint8_t markup) const;
    bool IsPlainValue(std::uint8_t markup) const;
    /// Writes `bytes` at file offset `offset` as one undoable edit.
    bool WriteBytes(std::uint64_t offset, const std::vector<std::uint8_t>& bytes, const wxString& refusal);

    void OnChar(wxKeyEvent& event);
    void OnScroll(wxScrollEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnMouseWheel(wxMouseEvent& event) override;
    void OnIdle(wxIdleEvent& event);

    void OnElementEdit(BmlEvent& event);
    void OnElementHover(BmlEvent& event);
    void OnElementDwell(BmlEvent& event);
    void OnLink(BmlEvent& event);
    void OnGroupClick(BmlEvent& event);
    void OnGroupHover(BmlEvent&) {}
    void OnSelection(BmlEvent& event);
    void OnContextMenu(BmlEvent& event) override;

    BinaryMarkupEditor* m_address = nullptr;
    BinaryMarkupEditor* m_text = nullptr;
    unsigned m_columns = 1;
    unsigned m_rows = 1;
    Styles m_styles;
    std::uint64_t m_lastTop = 0;
    bool m_lastTopSet = false;
    /// The address after the last unit of the last page laid out.
    std::uint64_t m_pageEnd = 0;
    unsigned m_maxColumns = 192;
    unsigned m_minColumns = 16;
    bool m_showXrefOnHover = true;
    /// The merged annotation the last page was drawn with.
    std::shared_ptr<zefra::MultiAnnotation> m_pageMerged;
    std::vector<zefra::StructAccess> m_menuChain;
    bool m_selectionPreviewPending = false;
    bool m_selectionInGroup = false;

    wxDECLARE_EVENT_TABLE();
};
