// The hexadecimal view: the analysed file as lines of bytes in three columns
// (address gutter, hexadecimal digits, characters) with the analysis'
// annotations drawn over them, and the overview scroll bar at the right.
// Only the visible page is ever built, from its first address, so the size
// of the file does not matter.
#pragma once

#include "gui/views/dataview.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class BinaryMarkupEditor;
class BmlEvent;
class wxMenu;
class wxScrollEvent;

/// The number of bytes on one line of the hexadecimal view. `cells` is the
/// width available for the byte and character columns, in character cells.
/// Lines hold whole pairs of blocks, between min/2 and max/2 pairs (halves
/// truncated, the minimum winning over the maximum), but never more than fit:
/// a line is always shown whole. When not even one pair fits, a line holds
/// half a pair, a quarter, ... down to one byte.
unsigned HexBytesPerLine(unsigned cells, unsigned blockWidth, bool groupBytes, unsigned minBlocks,
                         unsigned maxBlocks);

/// Cells that a line of `bytes` bytes takes in the byte column.
unsigned HexLineCells(unsigned bytes, unsigned blockWidth, bool groupBytes);

class HexView : public DataView
{
public:
    HexView(ViewHost* workspace, wxWindow* parent, bool inMainWindow);

    std::vector<HighlightOption> GetHighlightOptions(bool comparison) const override;
    std::uint64_t ShowOffset(std::uint64_t offset) override;
    void SetFocus() override;
    /// Copies the engine's last selection: hexadecimal digits when the byte
    /// column has the focus, characters otherwise (excluded bytes and
    /// half-bytes as "?" digits).
    bool Copy() override;
    /// Writes the clipboard's bytes (or its text: hexadecimal digits in the
    /// byte column, characters of the charset in the character column) over
    /// the file at the cursor; true when the write was handed on.
    bool Paste() override;
    /// Saves the page shown as an HTML file the user chooses; true always.
    bool Export() override;

    /// Shows the engine's last selection in the byte and character columns.
    void SyncSelection() override;
    bool StartEditing() override { return StartTyping(m_bytes); }

    /// The right-click menu of a place of `column` (one of the three), as
    /// the event reports it: the workspace's menus of the address, the
    /// selection and the annotations there. Null or empty for no menu.
    std::unique_ptr<wxMenu> BuildContextMenu(const BmlEvent& event, const wxWindow* column);

    /// Moves the page by a signed number of file bytes.
    void ScrollBy(std::int64_t delta);
    void UpdateScrollRange() override;

    // Read by the tests and the other data views.
    unsigned GetBytesPerLine() const { return m_bytesPerLine; }
    unsigned GetLines() const { return m_lines; }
    std::uint64_t GetLastStart() const { return m_lastStart; }
    BinaryMarkupEditor* GetGutter() const { return m_gutter; }
    BinaryMarkupEditor* GetBytes() const { return m_bytes; }
    BinaryMarkupEditor* GetChars() const { return m_chars; }

private:
    void LoadStyles(wxCommandEvent& event) override;
    void LoadSettings(wxCommandEvent& event) override;
    void ReadSettings();
    void UpdateBands();
    void Relayout(bool force);

    void OnChar(wxKeyEvent& event);
    void OnScroll(wxScrollEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnMouseWheel(wxMouseEvent& event) override;
    void OnGroupEnter(BmlEvent& event);
    void OnGroupLeave(BmlEvent& event);
    /// A click on an annotation previews it (a nested one under the pointer
    /// first).
    void OnGroupClick(BmlEvent& event);
    /// A click on a comment line edits the comment.
    void OnLink(BmlEvent& event);
    void OnContextMenu(BmlEvent& event) override;
    /// A column's selection changed: it becomes the engine's selection.
    void OnSelection(BmlEvent& event);
    void OnEnterWindow(wxMouseEvent&) {}
    void OnIdle(wxIdleEvent& event);
    /// A digit or character typed over an element in place.
    void OnElementEdit(BmlEvent& event);
    /// A key typed into a column whose cursor the page no longer shows:
    /// the page comes back to the cursor first.
    void BringBackCursor(BinaryMarkupEditor* column, wxKeyEvent& event);
    /// Whether the cursor of a column lies wholly on the screen.
    bool CursorInSight(const BinaryMarkupEditor& column) const;
    /// After a typed element, the cursor moved on from `typed`: the page
    /// scrolls down until the cursor is in sight.
    void FollowTyping(BinaryMarkupEditor* column, const IntervalMap& typed);
    /// After a column's selection changed: the typed data or range preview.
    void PreviewSelection();
    /// Hands the write of `bytes` at a file offset to the workspace, which
    /// makes it through the edit history; `keep` as FileWriteOperation
    /// takes it. False when the workspace refused it.
    bool WriteBytes(std::uint64_t offset, std::vector<std::uint8_t> bytes, std::uint8_t keep,
                    const wxString& refusal);
    void HighlightGroup(const BmlEvent& event, bool on);

    /// Cursor movement of the arrow keys in a column with a selection (the
    /// column `origin` the key was typed in first); true when the key was a
    /// cursor key of that column (moved or not).
    bool MoveCursor(int key, const wxObject* origin);
    /// The selection of the byte or character column becomes the engine's.
    void SelectColumn(BinaryMarkupEditor* column);

    BinaryMarkupEditor* m_gutter = nullptr;
    BinaryMarkupEditor* m_bytes = nullptr;
    BinaryMarkupEditor* m_chars = nullptr;
    unsigned m_bytesPerLine = 1;
    unsigned m_lines = 1;
    std::uint64_t m_lastStart = 0;
    bool m_selectionChanged = false;
    unsigned m_minBlocks = 2;
    unsigned m_maxBlocks = 64;
    bool m_groupBytes = false;
    bool m_appliedGroupBytes = false;
    unsigned m_blockWidth = 8;
    unsigned m_lineUnit = 16;

    struct Styles
    {
        std::uint8_t address = 0, bookmark = 0, normal = 0, charNormal = 0, comment = 0, space = 0, zero = 0;
        std::uint8_t cat[16] = {}, subcat[16] = {}, subcatSpace[16] = {}, charCat[16] = {};
        std::uint8_t danger[6] = {}, subdanger[6] = {}, subdangerSpace[6] = {}, charDanger[6] = {};
    } m_styles;

    wxDECLARE_EVENT_TABLE();
};
