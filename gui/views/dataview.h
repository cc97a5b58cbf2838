// What the two byte views (hexadecimal and structure) share: the overview
// scroll bar beside the page and its strips, the analysis' displayable
// annotations merged into one ranked set, the two layers of a page
// (outlined groups and the nested elements inside them), the page hits
// through which clicks find an element, the address column's text with its
// bookmark glyphs, and the display settings both views read.
#pragma once

#include "gui/views/view.h"

#include "engine/core/annotation.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace zefra {
class MappingAnnotation;
class MultiAnnotation;
class Note;
class Region;
} // namespace zefra
class AnnotationEvent;
class BinaryMarkupEditor;
class EntropyScroll;
class wxColour;
class wxMenu;

/// The order in which merged annotations are drawn: true when `a` comes
/// before (is drawn over) `b`.
bool CompareAnnotationRank(const std::shared_ptr<zefra::Annotation>& a, const std::shared_ptr<zefra::Annotation>& b);

namespace dataview {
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

    DataView(ViewHost* workspace, wxWindow* parent, int viewId, bool inMainWindow);
    ~DataView() override;

    /// Shows the engine's last selection in the view's columns.
    virtual void SyncSelection() = 0;
    /// Sets the scroll bar's range and the furthest first address scrolling
    /// may reach.
    virtual void UpdateScrollRange() = 0;

    EntropyScroll* GetScrollBar() const { return m_scroll; }
    const std::vector<PageHit>& GetPageHits() const { return m_pageHits; }
    const std::shared_ptr<zefra::MultiAnnotation>& GetMergedAnnotations() const { return m_merged; }
    /// Fills both page layers for [first, end).
    void CollectPageAnnotations(std::uint64_t first, std::uint64_t end, std::vector<LayerInterval>& categories,
                                std::vector<LayerInterval>& subCategories);

protected:
    /// Hub events both views handle alike: the overview bar takes the
    /// merged annotations at the end of a run; finished annotations (see
    /// TakeAnnotation) and a file of another size draw the page again; the
    /// highlight options of the view's kind reload and mark the overview
    /// bar's categories (also called once by the views' constructors).
    void OnAnalysisFinished(AnalysisEvent& event);
    void OnAnnotationFinished(AnnotationEvent& event);
    void OnFileReplaced(AnalysisEvent& event);
    void OnHighlightingChanged(wxCommandEvent& event);

    /// The settings both views read ("GUI/Charset", "GUI/FastScroll",
    /// "GUI/Data/Labels" and the three address toggles of cache.ini).
    void ReadCommonSettings();
    /// Shows or hides the scroll bar's strips and sizes it.
    void ApplyStripSettings();
    /// The scroll bar's annotation strip marks the enabled categories.
    void UpdateStripCategories();
    void BuildMergedAnnotations();
    /// The merged annotation that holds `note` (its rank), or npos.
    std::size_t SourceOf(const zefra::Note* note) const;
    /// What a finished annotation changes: the selection, the entropy strip,
    /// the mapping and the merged set. True when the page is to be drawn
    /// again.
    bool TakeAnnotation(zefra::Tag tag);
    /// The page hit of a layer interval starting at `start`.
    PageHit MakeHit(const LayerInterval& interval, std::uint64_t start, std::uint32_t bytesGroup,
                    std::uint32_t charsGroup) const;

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
    std::shared_ptr<zefra::MappingAnnotation> m_mapping;
    int m_charset = 1;
    bool m_fastScroll = false;
    bool m_labels = true;
    bool m_hexNumbers = true;
    bool m_rebased = false;
    bool m_physical = false;
    std::shared_ptr<zefra::MultiAnnotation> m_merged;
    /// The annotations of the merged set in rank order, and where each
    /// element of the set comes from.
    std::vector<std::shared_ptr<const zefra::Annotation>> m_sources;
    std::unordered_map<const zefra::Note*, std::size_t> m_noteSources;
    std::vector<PageHit> m_pageHits;
    std::vector<LayerInterval> m_categoryLayer, m_subCategoryLayer;
    std::uint16_t m_analysisId;
};
