// A list of any number of rows that asks for the cells of the rows on the
// screen only: nothing is done per row when the rows change, are sorted or
// are selected. Columns sit under a header that sorts and resizes them; rows
// are selected with the mouse and the keyboard; a source serves the cells.
#pragma once

#include <wx/event.h>
#include <wx/itemattr.h>
#include <wx/panel.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class wxDC;
class VirtualListHeader;
class VirtualListBody;

/// What a list shows: its rows' cells, by row and column id.
class VirtualListSource
{
public:
    virtual ~VirtualListSource() = default;
    virtual std::size_t GetRowCount() const = 0;
    virtual wxString GetCellText(std::size_t row, unsigned column) const = 0;
    /// A cell's own colours; false for the list's.
    virtual bool GetCellAttr(std::size_t, unsigned, wxItemAttr&) const { return false; }
    /// Draws a cell's content itself (the background is drawn and the dc's
    /// font and text colour are the cell's); false to let the list draw its
    /// text.
    virtual bool DrawCell(wxDC&, const wxWindow&, const wxRect&, std::size_t, unsigned) const { return false; }
};

struct VirtualListColumn
{
    wxString title;
    unsigned id = 0; // the source's column
    int width = 80;
    int minWidth = 0;
    wxAlignment align = wxALIGN_LEFT;
    bool resizable = true;
    bool sortable = true;
    /// Takes the width the other columns leave (at least minWidth).
    bool fill = false;
};

/// What a list says: the row and column concerned (-1 for none) and, for
/// a menu or a click, where (list coordinates; for a click also the point
/// inside the cell).
class VirtualListEvent : public wxNotifyEvent
{
public:
    VirtualListEvent(wxEventType type = wxEVT_NULL, int id = 0) : wxNotifyEvent(type, id) {}
    wxEvent* Clone() const override { return new VirtualListEvent(*this); }

    long GetRow() const { return m_row; }
    int GetColumn() const { return m_column; }
    wxPoint GetPosition() const { return m_position; }
    wxPoint GetPointInCell() const { return m_inCell; }

    long m_row = -1;
    int m_column = -1; // a column id
    wxPoint m_position = wxDefaultPosition;
    wxPoint m_inCell = wxDefaultPosition;
};

/// The selection changed (by the user).
wxDECLARE_EVENT(EVT_VLIST_SELECTION_CHANGED, VirtualListEvent);
/// Enter or a double click on a row.
wxDECLARE_EVENT(EVT_VLIST_ITEM_ACTIVATED, VirtualListEvent);
/// A right click or the menu key; the row clicked is selected first.
wxDECLARE_EVENT(EVT_VLIST_CONTEXT_MENU, VirtualListEvent);
/// A header click sorted a column (GetColumn; IsSortAscending).
wxDECLARE_EVENT(EVT_VLIST_COLUMN_SORTED, VirtualListEvent);
/// A left click on a cell, before it selects: vetoing it keeps the
/// selection.
wxDECLARE_EVENT(EVT_VLIST_CELL_CLICKED, VirtualListEvent);

class VirtualList : public wxPanel
{
public:
    VirtualList(wxWindow* parent, wxWindowID id, const wxString& name = "virtualList");
    ~VirtualList() override;

    void AppendColumn(const VirtualListColumn& column);
    unsigned GetColumnCount() const { return static_cast<unsigned>(m_columns.size()); }
    /// A column by display position.
    const VirtualListColumn& GetColumn(unsigned index) const { return m_columns[index]; }
    void SetColumnWidth(unsigned index, int width);

    /// The rows shown; null for none. Clears the selection.
    void SetSource(std::shared_ptr<VirtualListSource> source);
    VirtualListSource* GetSource() const { return m_source.get(); }
    /// The source's rows changed (count or order): clears the selection and
    /// the current row and draws again.
    void RowsChanged();
    /// Draws the rows again (same rows, new content or colours).
    void RefreshRows();
    std::size_t GetRowCount() const { return m_rowCount; }

    // Selection, in row order.
    bool IsSelected(std::size_t row) const;
    void Select(std::size_t row, bool select = true);
    void Unselect(std::size_t row) { Select(row, false); }
    void SelectAll();
    void UnselectAll();
    std::size_t GetSelectedCount() const { return m_selectedCount; }
    std::vector<std::size_t> GetSelectedRows() const;
    /// Selects exactly these rows.
    void SetSelectedRows(const std::vector<std::size_t>& rows);
    /// The row the keyboard acts on; -1 for none.
    long GetCurrentRow() const { return m_current; }
    void SetCurrentRow(long row);
    void EnsureVisible(std::size_t row);
    /// A row's rectangle (whole row, or one column's cell by display
    /// position) in this window's coordinates; empty when not on the screen.
    wxRect GetRowRect(std::size_t row, int column = -1) const;
    /// The first row on the screen and how many rows fit.
    std::size_t GetFirstVisibleRow() const;
    std::size_t GetRowsPerPage() const;

    /// The column sorted by (an id), or -1; its direction.
    int GetSortColumn() const { return m_sortColumn; }
    bool IsSortAscending() const { return m_sortAscending; }
    /// Shows a column id as the sort key without telling anyone; -1 for none.
    void SetSortColumn(int column, bool ascending);

    /// The rows' colours: background, text, every other row's background
    /// (invalid for none), selected rows' background and text.
    void SetColours(const wxColour& background, const wxColour& foreground, const wxColour& alternate,
                    const wxColour& selectedBackground, const wxColour& selectedForeground);
    bool SetFont(const wxFont& font) override;
    void SetFocus() override;
    bool HasFocus() const override;

    wxWindow* GetBody() const;
    wxWindow* GetHeader() const;

private:
    friend class VirtualListBody;
    friend class VirtualListHeader;

    /// A click on a title: sorts by its column when it sorts.
    void HeaderClicked(unsigned index);
    void OnSize(wxSizeEvent& event);
    void FitColumns();
    void ColumnsChanged();
    /// Selection changes from the body, told to the owner.
    void Notify(wxEventType type, long row, int column, const wxPoint& position = wxDefaultPosition,
                const wxPoint& inCell = wxDefaultPosition);
    bool SetBit(std::size_t row, bool on);

    VirtualListHeader* m_header = nullptr;
    VirtualListBody* m_body = nullptr;
    std::vector<VirtualListColumn> m_columns;
    std::shared_ptr<VirtualListSource> m_source;
    std::size_t m_rowCount = 0;
    std::vector<std::uint64_t> m_selected; // one bit a row
    std::size_t m_selectedCount = 0;
    long m_current = -1;
    long m_anchor = -1; // where a Shift selection starts
    int m_sortColumn = -1;
    bool m_sortAscending = true;
};
