// The disassembly view: a listing of the analysed file from the view's
// location that fills the visible height, with an address gutter on the left
// and the overview scroll bar on the right. Every move renders one screen
// (plus a line) anew through the listing formatter; nothing else of the
// listing is kept.
#pragma once

#include "gui/listing/asmlisting.h"
#include "gui/views/view.h"

#include <cstdint>
#include <memory>
#include <vector>

class AnnotationEvent;
class AsmPrettyPrinter;
class DnaPrettyPrinter;
class BinaryMarkupEditor;
class BmlEvent;
class EntropyScroll;
class wxMenu;
class wxScrollEvent;

class AsmView : public FileView
{
public:
    AsmView(ViewHost* workspace, wxWindow* parent, bool interactive);
    ~AsmView() override;

    std::pair<std::uint64_t, std::uint64_t> GetDisplayedRange() const override;
    bool StartEditing() override;
    std::vector<HighlightOption> GetHighlightOptions(bool comparison) const override;
    std::uint64_t ShowOffset(std::uint64_t offset) override;
    void SetFocus() override;
    /// Copies the selected lines (or the line under the cursor) as listing
    /// text through the workspace's copy command.
    bool Copy() override;
    /// Writes the clipboard's bytes over the file from the hex digit being
    /// edited in place; true when they were written (or wait for a run).
    bool Paste() override;
    /// Saves the page shown as HTML, SVG or an image (gui/views/asmexport.h).
    bool Export() override;

    /// Shows the engine's selection: the byte columns' digits and the
    /// marked lines (a listing of rebased addresses is rendered again).
    void ShowSelection();
    /// The right-click menu for the element or line of a context-menu event
    /// of the gutter or the listing; null when there is none. The caller
    /// pops it up.
    std::unique_ptr<wxMenu> BuildContextMenu(const BmlEvent& event, bool inGutter);

    /// One listing line down or up, one screen up (a screen down is a move
    /// to the last listed item).
    void LineDown();
    void LineUp();
    void PageDown();
    void PageUp();

    // For tests: the listing and gutter editors, the quick-jump targets and
    // the highest start a render may have.
    BinaryMarkupEditor* GetListing() const { return m_text; }
    BinaryMarkupEditor* GetGutter() const { return m_gutter; }
    const std::vector<std::uint64_t>& GetQuickJumps() const { return m_quickJumps; }
    std::uint64_t GetLastPosition() const { return m_lastPosition; }
    int GetLineCount() const { return m_lines; }
    EntropyScroll* GetScroll() const { return m_scroll; }
    const std::vector<ListingLineGroup>& GetLineGroups() const { return m_lineGroups; }
    const ListingMarkups& GetMarkups() const { return m_markups; }
    const AsmPrettyPrinter& GetPrinter() const { return *m_asmPrinter; }
    /// The address under the pointer that N labels (all ones: none).
    std::uint64_t GetHoveredAddress() const { return m_hoveredAddress; }
    /// Whether the last selection was made in the byte columns.
    bool IsCopyAsHex() const { return m_copyAsHex; }

private:
    void LoadSettings(wxCommandEvent& event);
    void LoadStyles(wxCommandEvent& event);
    void OnAnnotation(AnnotationEvent& event);
    void OnChar(wxKeyEvent& event);
    void OnScroll(wxScrollEvent& event);
    void OnMouseWheel(wxMouseEvent& event);
    void OnResize(BmlEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnIdle(wxIdleEvent& event);
    void OnLink(BmlEvent& event);
    void OnContextMenu(BmlEvent& event);
    void OnElementDwell(BmlEvent& event);
    void OnElementHover(BmlEvent& event);
    void OnElementLeave(BmlEvent& event);
    void OnGroupEnter(BmlEvent& event);
    void OnGroupClick(BmlEvent& event);
    void OnElementEdit(BmlEvent& event);
    void OnSelection(BmlEvent& event);
    /// The range [start, end) of the listing item holding `address`, or
    /// false.
    bool ItemAt(std::uint64_t address, std::uint64_t& start, std::uint64_t& end) const;
    /// The selection the line anchor and cursor define.
    std::pair<std::uint64_t, std::uint64_t> LineSelection() const;
    /// The analysis address of a virtual address (an operand's value), or
    /// all ones.
    std::uint64_t VirtualToAddress(std::uint64_t va) const;
    bool IsByteColumn(std::uint8_t markup) const;
    /// Moves the hex digit edited in place by one digit (-1 or 1).
    void MoveEditedDigit(int step);
    void UpdateLastPosition();
    void UpdateThumbSize();
    void UpdateLineCount();
    ListingOptions RenderOptions() const;
    /// The analysis address a render from `address` starts at (the start of
    /// the item holding it), and its file offset.
    std::uint64_t OffsetOf(std::uint64_t address) const;
    std::uint64_t AddressOf(std::uint64_t offset) const;
    /// Moves the view by `lines` listing lines (negative: up).
    void MoveLines(int lines);

    BinaryMarkupEditor* m_gutter = nullptr;
    BinaryMarkupEditor* m_text = nullptr;
    EntropyScroll* m_scroll = nullptr;
    int m_lines = 1;
    std::vector<std::uint64_t> m_quickJumps;
    std::unique_ptr<AsmPrettyPrinter> m_asmPrinter;
    std::unique_ptr<DnaPrettyPrinter> m_dnaPrinter;
    std::uint64_t m_displayedEnd = 0;
    int m_charset = 1;
    bool m_interactive;
    bool m_renderPending = false;
    bool m_fastScroll = false;
    bool m_quickJumpsEnabled = true;
    bool m_hexNumbers = true;
    bool m_rebased = false;
    bool m_physical = false;
    int m_stackDetails = 1;
    std::vector<ListingLineGroup> m_lineGroups;
    ListingMarkups m_markups{};
    std::uint64_t m_lastPosition = 0;
    bool m_copyAsHex = false;
    std::uint64_t m_anchorStart = ~std::uint64_t{0}, m_anchorEnd = ~std::uint64_t{0};
    std::uint64_t m_cursorStart = ~std::uint64_t{0}, m_cursorEnd = ~std::uint64_t{0};
    bool m_rangePreviewPending = false;
    std::uint64_t m_hoveredAddress = ~std::uint64_t{0};
    std::uint32_t m_keyCount = 0;

    wxDECLARE_EVENT_TABLE();
};
