// What the two byte views (hexadecimal and structure) share: the overview
// scroll bar beside the page and its strips, the analysis' displayable
// annotations merged into one ranked set, the two layers of a page
// (outlined groups and the nested elements inside them), the page hits
// through which clicks find an element, the address column's text with its
// bookmark glyphs, the display settings both views read, and the pieces of
// setup, scrolling, selection, editing and export that work alike in both.
#pragma once

#include "gui/views/view.h"

#include "engine/core/annotation.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <unordered_map>
#include <vector>

namespace zefra {
class MappingAnnotation;
class MultiAnnotation;
class Note;
class Region;
class Selected;
class SelectedRange;
} // namespace zefra
class AnnotationEvent;
class BinaryMarkupEditor;
class BmlEvent;
class EntropyScroll;
class IntervalMap;
class wxBoxSizer;
class Theme;
class wxColour;
class wxMenu;

/// The order in which merged annotations are drawn: true when `a` comes
/// before (is drawn over) `b`.
bool CompareAnnotationRank(const std::shared_ptr<zefra::Annotation>& a, const std::shared_ptr<zefra::Annotation>& b);

namespace dataview {
/// The annotations both views read besides the merged ones: the engine's
/// selection, the user's comments and bookmarks.
inline constexpr zefra::Tag SelTag = zefra::MakeTag("SEL");
inline constexpr zefra::Tag CommTag = zefra::MakeTag("COMM");
inline constexpr zefra::Tag UsbkTag = zefra::MakeTag("USBK");

/// Categories drawn as coloured bytes where they lie inside another
/// annotation's group: DEBUG, CODE, MATCH, OBJECT, ANOMALY, REFERENCE,
/// FIXUP and DIFF.
bool IsSubCategory(int category);
/// The category of a counted element; -1 for an element without one.
int CategoryOf(const zefra::Note* note);
/// The style index of an element of `category`: the category modulo 16,
/// the element's own kind for differences.
unsigned StyleIndex(const zefra::Note* note, int category);
/// The element's danger level (0 to 5), 0 for an element without one.
std::uint8_t DangerLevel(const zefra::Note* note);
/// A colour, or none when it is fully transparent (level 0 of the themes).
wxColour Opaque(const wxColour& colour);
wxColour Lighter(const wxColour& colour);
/// The highest danger level the views draw.
constexpr unsigned MaxDangerLevel = 5;
/// Width of the address column, in character cells.
constexpr unsigned AddressCells = 19;

/// Adds to `column` the markup of an outlined group drawn in `fg` on `bg`
/// with a `border` (lighter under the pointer), named `name`: a link that
/// takes hovering, typing over and right clicks.
std::uint8_t AddGroupMarkup(BinaryMarkupEditor& column, const wxColour& fg, const wxColour& bg,
                            const wxColour& border, const wxString& name);
/// Adds to `column` the markup of a nested element drawn in `fg` on `bg`
/// without a border (lighter under the pointer), with `flags`.
std::uint8_t AddNestedMarkup(BinaryMarkupEditor& column, const wxColour& fg, const wxColour& bg, std::uint8_t flags,
                             const wxString& name);

/// The engine selection a column of one position per byte makes of its own
/// selection: its first to last position, its unselected runs excluded.
zefra::SelectedRange SelectedBytes(const IntervalMap& selection);
/// The selection a column of one position per byte shows for the engine's
/// `range`: its bytes, the excluded ones not selected.
IntervalMap ShownBytes(const zefra::SelectedRange& range);
} // namespace dataview

class DataView : public FileView
{
public:
    /// Highlight options after the category ones.
    enum Option : std::size_t { OptionComments = 12, OptionDim = 13, OptionDanger = 14 };

    /// One annotation drawn on the page.
    struct PageHit
    {
        std::uint64_t start;
        std::uint64_t size;
        std::shared_ptr<const zefra::Annotation> annotation;
        const zefra::Note* note;
        std::uint32_t bytesGroup;
        std::uint32_t charsGroup;
    };

    /// A piece of one annotation's element in a page layer.
    struct LayerInterval
    {
        std::uint64_t start;
        std::uint64_t size;
        std::size_t source; ///< rank: index into the merged annotations
        const zefra::Note* note;

        std::uint64_t End() const { return start + size; }
    };

    /// Follows one page layer along the page's bytes in address order: where
    /// one of its intervals starts to be drawn and where the open one ends.
    class LayerCursor
    {
    public:
        explicit LayerCursor(const std::vector<LayerInterval>& layer) : m_layer(layer) {}

        /// With no interval open: the one that the bytes [from, to) enter,
        /// which stays open until Close; else, or when none, null. Intervals
        /// that end by `from` are passed.
        const LayerInterval* Open(std::uint64_t from, std::uint64_t to)
        {
            while (m_next < m_layer.size() && m_layer[m_next].End() <= from)
                ++m_next;
            if (m_open || m_next >= m_layer.size() || m_layer[m_next].start >= to)
                return nullptr;
            m_open = true;
            m_end = m_layer[m_next].End();
            return &m_layer[m_next];
        }
        /// Closes the open interval when it ends by `end`; true when it did.
        bool Close(std::uint64_t end)
        {
            if (!m_open || m_end > end)
                return false;
            m_open = false;
            return true;
        }
        bool IsOpen() const { return m_open; }

    private:
        const std::vector<LayerInterval>& m_layer;
        std::size_t m_next = 0;
        bool m_open = false;
        std::uint64_t m_end = 0;
    };

    /// The user comments and bookmarks of a page, followed in address order.
    struct PageMarks
    {
        std::shared_ptr<zefra::Annotation> comments, bookmarks;
        zefra::Annotation::iterator comment, bookmark;

        /// Passes the comments and bookmarks before `address`.
        void SkipTo(std::uint64_t address)
        {
            while (!comment.AtEnd() && comment.GetAddress() < address)
                ++comment;
            while (!bookmark.AtEnd() && bookmark.GetAddress() < address)
                ++bookmark;
        }
        bool CommentAt(std::uint64_t address) const { return !comment.AtEnd() && comment.GetAddress() == address; }
    };

    DataView(ViewHost* workspace, wxWindow* parent, int viewId, bool inMainWindow);
    ~DataView() override;

    /// Shows the engine's last selection in the view's columns.
    virtual void SyncSelection() = 0;
    /// Sets the scroll bar's range and the furthest first address scrolling
    /// may reach.
    virtual void UpdateScrollRange() = 0;

    std::pair<std::uint64_t, std::uint64_t> GetDisplayedRange() const override { return {m_currentOffset, m_shownEnd}; }
    /// The address after the last byte of the page shown.
    std::uint64_t GetShownEnd() const { return m_shownEnd; }
    /// Whether the page was drawn fast (no labels, no dimming) while a key
    /// repeats or the thumb is dragged; it is drawn in full at idle time.
    bool IsFastRender() const { return m_fastRender; }
    EntropyScroll* GetScrollBar() const { return m_scroll; }
    const std::vector<PageHit>& GetPageHits() const { return m_pageHits; }
    const std::shared_ptr<zefra::MultiAnnotation>& GetMergedAnnotations() const { return m_merged; }
    /// How many times the merged set was built (for tests).
    std::uint64_t GetMergeCount() const { return m_mergeCount; }
    /// Made after a run ended, the view's scroll bar shows its results.
    void ShowFinishedResults() override;
    /// Fills both page layers for [first, end).
    void CollectPageAnnotations(std::uint64_t first, std::uint64_t end, std::vector<LayerInterval>& categories,
                                std::vector<LayerInterval>& subCategories);

protected:
    /// The theme's looks of the columns (also called once by the views'
    /// constructors); bound to the hub's EVT_THEME_CHANGED.
    virtual void LoadStyles(wxCommandEvent& event) = 0;
    /// The settings and what depends on them; bound to the hub's
    /// EVT_SETTINGS_CHANGED.
    virtual void LoadSettings(wxCommandEvent& event) = 0;

    /// The end of a view's construction, once its columns exist: the width
    /// of `addressColumn`, the hub's theme and settings events, the
    /// highlight options and the merged annotations.
    void FinishConstruction(BinaryMarkupEditor* addressColumn);
    /// Binds the mouse wheel over the columns and the overview bar, and the
    /// columns' right clicks, to the view's handlers; the columns' size
    /// reports stop here.
    void BindColumns(std::initializer_list<BinaryMarkupEditor*> columns);
    virtual void OnMouseWheel(wxMouseEvent& event) = 0;
    virtual void OnContextMenu(BmlEvent& event) = 0;

    /// Hub events both views handle alike: the overview bar takes the
    /// merged annotations at the end of a run; finished annotations (see
    /// TakeAnnotation) and a file of another size draw the page again; the
    /// highlight options of the view's kind reload and mark the overview
    /// bar's categories (also called once by the views' constructors).
    void OnAnalysisFinished(AnalysisEvent& event);
    void OnAnnotationFinished(AnnotationEvent& event);
    void OnFileReplaced(AnalysisEvent& event);
    void OnHighlightingChanged(wxCommandEvent& event);

    /// The address column's looks and its two markups: the address text
    /// and the bookmark glyphs.
    void LoadAddressStyles(BinaryMarkupEditor& column, const Theme& theme, std::uint8_t& address,
                           std::uint8_t& bookmark) const;
    /// The options of the highlight dialog: the categories, the user
    /// comments, the view's `dim` option and the danger levels (see Option).
    std::vector<HighlightOption> MakeHighlightOptions(bool comparison, HighlightOption dim) const;

    /// The settings both views read ("GUI/Charset", "GUI/FastScroll",
    /// "GUI/Data/Labels" and the three address toggles of cache.ini).
    void ReadCommonSettings();
    /// Shows or hides the scroll bar's strips and sizes it.
    void ApplyStripSettings();
    /// The scroll bar's annotation strip marks the enabled categories.
    void UpdateStripCategories();
    void BuildMergedAnnotations();
    /// Builds the merged set again when a result changed it since it was
    /// last built.
    void EnsureMergedAnnotations();
    /// The merged annotation that holds `note` (its rank), or npos.
    std::size_t SourceOf(const zefra::Note* note) const;
    /// What a finished annotation changes: the selection, the entropy strip,
    /// the mapping and the merged set (built again once, at the next idle
    /// turn or page, however many results land together). True when the
    /// page is to be drawn again at once.
    bool TakeAnnotation(zefra::Tag tag);
    /// The page hit of a layer interval starting at `start`.
    PageHit MakeHit(const LayerInterval& interval, std::uint64_t start, std::uint32_t bytesGroup,
                    std::uint32_t charsGroup) const;

    /// The size of the analysed file; 0 without one.
    std::uint64_t FileSize() const;
    /// The address of the file byte `delta` bytes from the one at `from`
    /// (else the one after, else the one before), kept inside the file; all
    /// ones without a mapping or a file, or when that byte has no address.
    std::uint64_t AddressFileBytesAway(std::uint64_t from, std::int64_t delta) const;
    /// Lines and character cells of `column` that fit in m_inner, less a
    /// margin on the right; false while the column's font has no size.
    bool MeasurePage(const BinaryMarkupEditor& column, unsigned& lines, unsigned& cells) const;
    /// The comments (when their option is on) and, with `withBookmarks`, the
    /// bookmarks of a page, from the first at or after `top` on.
    PageMarks FindPageMarks(std::uint64_t top, bool withBookmarks);
    /// Moves to the next region that holds file bytes at or after offset
    /// `offset`, region `r` being done: `r`, `offset`, and the address
    /// `address` and virtual address `va` of that byte follow. False when no
    /// region is left.
    bool EnterNextRegion(const std::vector<const zefra::Region*>& regions, std::size_t& r, std::uint64_t& offset,
                         std::uint64_t& address, std::uint64_t& va) const;

    /// The regions of the shown mapping in address order, listed once for
    /// each mapping rather than copied for each page (a file may have tens
    /// of thousands of sections).
    const std::vector<const zefra::Region*>& MappedRegions();

    /// A key held down: with fast scrolling on, the pages after the third
    /// repeat are drawn fast.
    void CountKeyRepeat();
    /// At idle time, one piece a turn: a merged set that results changed is
    /// built again; on a later turn a page drawn fast or over a changed set
    /// is drawn again in full, and key repeats count anew. Returns whether it
    /// built or drew (the caller asks for another turn).
    bool CatchUpWhenIdle();
    /// The page at the current offset drawn again, painted with the next
    /// paint.
    void RedrawPageLater();
    /// Whether a page drawn now is painted at once (a step the user asked
    /// for) rather than with the next paint (a page drawn again when idle or
    /// after a resize, which the user did not wait for).
    bool PaintsAtOnce() const { return !m_paintLater; }

    /// The engine's selection annotation; null when there is none.
    std::shared_ptr<zefra::Selected> SelectedAnnotation() const;
    /// Starts typing in place in `column` at the engine's selection (an edit
    /// going on in it ends first); true when it types.
    bool StartTyping(BinaryMarkupEditor* column);
    /// Reads the clipboard: its binary data into `bytes`, else its text into
    /// `text`; false when the clipboard cannot be opened.
    static bool TakeClipboard(std::vector<std::uint8_t>& bytes, wxString& text);
    /// Asks for an HTML file to save the page in (`title` of the dialog,
    /// `name` offered) in the folder used last; empty when cancelled.
    wxString AskExportPath(const wxString& title, const wxString& name);
    /// Writes `html` as UTF-8 into the file `path`; false when it cannot be
    /// written.
    static bool WriteHtmlFile(const wxString& path, const wxString& html);

    /// The file offset that delta addresses count from: that of the engine's
    /// last selection start, with delta addresses on and a selection;
    /// otherwise none (all ones).
    std::uint64_t SelectionAnchor() const;
    /// The address text of a line whose first byte lies at file offset
    /// `offset`, virtual address `va` (all ones for none), in `region`:
    /// the delta from `anchor` when there is one, else the file offset or
    /// the virtual address after the region's name. 19 cells wide.
    wxString FormatAddress(std::uint64_t offset, std::uint64_t va, const zefra::Region& region,
                           std::uint64_t anchor) const;
    /// Appends one bookmark glyph per bookmark number of each bookmark
    /// below `end` (moving `bookmark` past them), then the address text
    /// shortened by as many characters. The text carries `value` as value
    /// and data, each glyph its bookmark's address (`glyphAtBookmark`) or
    /// `value`.
    void AppendAddress(BinaryMarkupEditor* column, zefra::Annotation::iterator& bookmark, std::uint64_t end,
                       const wxString& text, std::uint8_t bookmarkMarkup, std::uint8_t addressMarkup,
                       std::uint64_t value, bool glyphAtBookmark) const;

    /// Shows page hit `index` in the main window's preview pane; false when
    /// there is no such hit.
    bool PreviewHit(std::size_t index) const;

    // Pieces of the right-click menus that both views arrange around the
    // workspace's menus; each goes to the top of `menu`.

    /// "section": the menu of the mapping's region that holds `address`, and
    /// a separator below it; nothing outside every region.
    void InsertSectionMenu(wxMenu& menu, std::uint64_t address) const;
    /// "Selection": the menu of the last selection, and a separator below it.
    void InsertSelectionMenu(wxMenu& menu) const;
    /// One element's menu, labelled with its name (else "Annotation") and
    /// showing its category's icon.
    void InsertElementMenu(wxMenu& menu, std::shared_ptr<const zefra::Annotation> annotation,
                           const zefra::Note* note, std::uint64_t start) const;
    /// The element menus of every element of `merged` that holds `address`
    /// and whose annotation offers menu entries, walked in address order
    /// (so the last one found comes first); with `skipReferences` not those
    /// of cross-reference lists. Returns how many were inserted.
    std::size_t InsertElementMenus(wxMenu& menu, const zefra::MultiAnnotation& merged, std::uint64_t address,
                                   bool skipReferences) const;

    bool m_inMainWindow;
    EntropyScroll* m_scroll = nullptr;
    /// The sizer of the columns right of the address column.
    wxBoxSizer* m_inner = nullptr;
    std::uint64_t m_shownEnd = 0;
    bool m_fastRender = false;
    int m_keyRepeat = 0;
    bool m_redrawWhenIdle = false; ///< the merged set was built: the page next
    bool m_paintLater = false;     ///< see PaintsAtOnce
    std::shared_ptr<zefra::MappingAnnotation> m_mapping;
    std::shared_ptr<const zefra::MappingAnnotation> m_regionsOf;
    std::vector<const zefra::Region*> m_regions;
    int m_charset = 1;
    bool m_fastScroll = false;
    bool m_labels = true;
    bool m_hexNumbers = true;
    bool m_rebased = false;
    bool m_physical = false;
    std::shared_ptr<zefra::MultiAnnotation> m_merged;
    bool m_mergedStale = false;
    std::uint64_t m_mergeCount = 0;
    /// The annotations of the merged set in rank order, and where each
    /// element of the set comes from.
    std::vector<std::shared_ptr<const zefra::Annotation>> m_sources;
    std::unordered_map<const zefra::Note*, std::size_t> m_noteSources;
    std::vector<PageHit> m_pageHits;
    std::vector<LayerInterval> m_categoryLayer, m_subCategoryLayer;
    std::uint16_t m_analysisId;

private:
    void OnColumnResize(BmlEvent&) {}
};
