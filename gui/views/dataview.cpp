/*
 * Holds what paged views of a file's bytes share: address column, scroll strip, selection and the
 * annotation elements laid over a page. Analysis results arrive as hub events; TakeAnnotation
 * refreshes what depends on them and only marks the merged element set stale. CatchUpWhenIdle or
 * the next CollectPageAnnotations rebuilds that set, which feeds the page's groups, the element
 * menus and the strip. An annotation's index in m_sources is its rank, and the lower index wins an
 * overlap. FinishConstruction completes the constructor's work once the address column exists.
 */
#include "gui/views/dataview.h"

#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/user.h"
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/app/mainframe.h"
#include "gui/app/previewpane.h"
#include "gui/app/settingsread.h"
#include "gui/markup/bmleditor.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/format.h"
#include "gui/toolkit/theme.h"
#include "gui/views/byteedit.h"
#include "gui/views/entropyscroll.h"
#include "gui/views/notemapper.h"
#include "gui/views/viewhost.h"

#include <wx/artprov.h>
#include <wx/clipbrd.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/wfstream.h>

#include <algorithm>
#include <cwchar>
#include <limits>
#include <set>

namespace {

using zefra::Address;
using zefra::kNoAddress;
using zefra::MakeTag;
using dataview::CommTag;
using dataview::SelTag;
using dataview::UsbkTag;

constexpr zefra::Tag EtpyTag = MakeTag("ETPY");
constexpr zefra::Tag MappTag = MakeTag("MAPP");
constexpr zefra::Tag FileTag = MakeTag("FILE");
constexpr zefra::Tag UshlTag = MakeTag("USHL");

constexpr int DiffCategory = static_cast<int>(zefra::NoteCategory::DIFF);

bool ReadCacheBool(DisasmApp* app, const wxString& key, bool def)
{
    ConfigStore* cache = app ? app->GetCache() : nullptr;
    return cache ? cache->ReadBool(key, def) : def;
}

} // namespace

namespace dataview {

// Elements of these categories can also show inside another element's group: the second pass of
// CollectPageAnnotations takes no others.
bool IsSubCategory(int category)
{
    switch (category) {
    case 1: case 2: case 4: case 6: case 7: case 9: case 10: case 11:
        return true;
    default:
        return false;
    }
}

wxColour Opaque(const wxColour& colour)
{
    return colour.IsOk() && colour.Alpha() != 0 ? colour : wxNullColour;
}

wxColour Lighter(const wxColour& colour)
{
    return colour.IsOk() ? colour.ChangeLightness(120) : colour;
}

// Gives -1 for a null note, one without a category and a number outside 0 to kNoteCategoryCount -
// 1, so callers need a single test.
int CategoryOf(const zefra::Note* note)
{
    auto* categorized = dynamic_cast<const zefra::CategorizedNote*>(note);
    if (!categorized)
        return -1;
    const int category = categorized->GetCategory();
    return category >= 0 && category < zefra::kNoteCategoryCount ? category : -1;
}

// Folds the number into 0 to 15: a diff element of kind 18 gets style 2. Other elements go by
// their category, which must not be negative, as -1 would give 15.
unsigned StyleIndex(const zefra::Note* note, int category)
{
    if (category == DiffCategory)
        if (auto* diff = dynamic_cast<const zefra::DiffElement*>(note))
            return diff->kind % 16u;
    return unsigned(category) % 16u;
}

std::uint8_t DangerLevel(const zefra::Note* note)
{
    auto* dangerous = dynamic_cast<const zefra::DangerousNote*>(note);
    return dangerous ? std::min<std::uint8_t>(dangerous->GetDangerLevel(), MaxDangerLevel) : 0;
}

std::uint8_t AddGroupMarkup(BinaryMarkupEditor& column, const wxColour& fg, const wxColour& bg,
                            const wxColour& border, const wxString& name)
{
    return column.AddMarkup(MarkupStyle(fg, bg, border), MarkupStyle(fg, Lighter(bg), border),
                            bml::Link | bml::Hover | bml::Editable | bml::ContextMenu, name);
}

std::uint8_t AddNestedMarkup(BinaryMarkupEditor& column, const wxColour& fg, const wxColour& bg, std::uint8_t flags,
                             const wxString& name)
{
    return column.AddMarkup(MarkupStyle(fg, bg, wxNullColour), MarkupStyle(fg, Lighter(bg), wxNullColour), flags,
                            name);
}

// The range runs from the map's first position to its end, with each unselected run masked out:
// 0x10 to 0x30 without 0x18 to 0x20 becomes one range with one excluded part. ShownBytes does the
// reverse.
zefra::SelectedRange SelectedBytes(const IntervalMap& selection)
{
    zefra::SelectedRange range(Address(selection.First()), Address(selection.End()));
    for (const auto& [span, selected] : selection.Runs())
        if (span.first < span.second && !selected)
            range.SetMask(Address(span.first), Address(span.second), zefra::MASK_EXCLUDED);
    return range;
}

IntervalMap ShownBytes(const zefra::SelectedRange& range)
{
    const auto start = std::int64_t(range.GetStart());
    IntervalMap shown(start, start + std::int64_t(range.GetSize()));
    for (const zefra::SelectedRange::Interval& part : range.GetRanges())
        if (part.mask == zefra::MASK_EXCLUDED)
            shown.Set(std::int64_t(part.begin), std::int64_t(part.end), false);
    return shown;
}

} // namespace dataview

using namespace dataview;

// The sorted position becomes the rank in m_sources, so a change here changes which of two
// overlapping elements the page shows.
bool CompareAnnotationRank(const std::shared_ptr<zefra::Annotation>& a, const std::shared_ptr<zefra::Annotation>& b)
{
    if (a->GetDisplayOrder() != b->GetDisplayOrder())
        return a->GetDisplayOrder() < b->GetDisplayOrder();
    // Equal ranks: a fixed order, whatever order the analysis lists them in.
    return a->GetTag() < b->GetTag();
}

DataView::DataView(ViewHost* workspace, wxWindow* parent, int viewId, bool inMainWindow)
    : FileView(workspace, parent, viewId)
    , m_inMainWindow(inMainWindow)
    , m_mapping(m_analysis->GetMapping())
    , m_analysisId(m_analysis->GetId())
{
    m_scroll = new EntropyScroll(workspace, this);
    m_merged = std::make_shared<zefra::MultiAnnotation>();
    if (wxEvtHandler* hub = GetHub()) {
        hub->Bind(EVT_ANALYSIS_FINISHED, &DataView::OnAnalysisFinished, this, m_analysisId);
        hub->Bind(EVT_ANNOTATION_FINISHED, &DataView::OnAnnotationFinished, this, m_analysisId);
        hub->Bind(EVT_FILE_REPLACED, &DataView::OnFileReplaced, this, m_analysisId);
        hub->Bind(EVT_HIGHLIGHTING_CHANGED, &DataView::OnHighlightingChanged, this, viewId);
    }
}

DataView::~DataView()
{
    if (wxEvtHandler* hub = GetHub()) {
        hub->Unbind(EVT_THEME_CHANGED, &DataView::LoadStyles, this);
        hub->Unbind(EVT_SETTINGS_CHANGED, &DataView::LoadSettings, this);
        hub->Unbind(EVT_ANALYSIS_FINISHED, &DataView::OnAnalysisFinished, this, m_analysisId);
        hub->Unbind(EVT_ANNOTATION_FINISHED, &DataView::OnAnnotationFinished, this, m_analysisId);
        hub->Unbind(EVT_FILE_REPLACED, &DataView::OnFileReplaced, this, m_analysisId);
        hub->Unbind(EVT_HIGHLIGHTING_CHANGED, &DataView::OnHighlightingChanged, this, m_viewId);
    }
}

// Needs the columns to exist: until this call no theme or settings event reaches the view. The
// address column gets a fixed width, and a maximum height of -1 leaves its height free.
void DataView::FinishConstruction(BinaryMarkupEditor* addressColumn)
{
    const int width = int(AddressCells) * std::max(addressColumn->GetCellWidth(), 1);
    addressColumn->SetMinSize(wxSize(width, std::max(addressColumn->GetLineHeight(), 1)));
    addressColumn->SetMaxSize(wxSize(width, -1));

    if (wxEvtHandler* hub = GetHub()) {
        hub->Bind(EVT_THEME_CHANGED, &DataView::LoadStyles, this);
        hub->Bind(EVT_SETTINGS_CHANGED, &DataView::LoadSettings, this);
    }

    // The handler is called directly, not through the hub, so other views see nothing of it. It
    // loads the options only if they are not loaded yet.
    wxCommandEvent highlight(EVT_HIGHLIGHTING_CHANGED, m_viewId);
    highlight.SetEventObject(this);
    OnHighlightingChanged(highlight);
    BuildMergedAnnotations();
}

void DataView::BindColumns(std::initializer_list<BinaryMarkupEditor*> columns)
{
    for (BinaryMarkupEditor* column : columns) {
        column->Bind(wxEVT_MOUSEWHEEL, &DataView::OnMouseWheel, this);
        column->Bind(EVT_BML_RESIZE, &DataView::OnColumnResize, this);
        column->Bind(EVT_BML_CONTEXT_MENU, &DataView::OnContextMenu, this);
    }
    m_scroll->Bind(wxEVT_MOUSEWHEEL, &DataView::OnMouseWheel, this);
}

void DataView::OnHighlightingChanged(wxCommandEvent& event)
{
    event.Skip();
    // The base class reloads the flags too, but its handler may run after
    // this one.
    if (event.GetEventObject() != this || !m_highlight.IsLoaded())
        LoadHighlightOptions();
    UpdateStripCategories();
}

void DataView::ShowFinishedResults()
{
    FileView::ShowFinishedResults();
    // While a run goes on the strip is left alone; OnAnalysisFinished hands it the set at the end.
    if (!m_analysis->IsRunning())
        m_scroll->SetAnnotations(m_merged);
}

void DataView::OnAnalysisFinished(AnalysisEvent& event)
{
    event.Skip();
    // A set still to be built goes to the strip when it is (CatchUpWhenIdle).
    if (!m_mergedStale)
        m_scroll->SetAnnotations(m_merged);
}

void DataView::OnAnnotationFinished(AnnotationEvent& event)
{
    event.Skip();
    if (TakeAnnotation(event.GetTag()))
        GoTo(m_currentOffset);
}

void DataView::OnFileReplaced(AnalysisEvent& event)
{
    event.Skip();
    // The range comes first, since the new file may be shorter or longer than the one the page was
    // laid out for.
    UpdateScrollRange();
    GoTo(m_currentOffset);
}

void DataView::LoadAddressStyles(BinaryMarkupEditor& column, const Theme& theme, std::uint8_t& address,
                                 std::uint8_t& bookmark) const
{
    const MarkupStyle T;
    column.SetDefaultStyle(MarkupStyle(theme.GetNormalForeground(), theme.GetNormalBackgroundAlt(), wxNullColour));
    address = column.AddMarkup(T, T, bml::ContextMenu, "address");
    const MarkupStyle look(theme.GetSelectedForeground(), theme.GetSelectedBackground(), wxNullColour);
    bookmark = column.AddMarkup(look, look, bml::ContextMenu, "bookmark");
}

// The order counts: category numbers serve directly as option indices (UpdateStripCategories), so
// the categories come first, and the comments, the given dim option and the danger levels follow.
std::vector<HighlightOption> DataView::MakeHighlightOptions(bool comparison, HighlightOption dim) const
{
    const Theme& theme = m_hub->GetTheme();
    std::vector<HighlightOption> options = MakeCategoryOptions(theme, comparison);
    options.emplace_back("User comments", L";",
                         MarkupStyle(theme.GetDimForeground(), theme.GetDimBackground(), wxNullColour));
    options.push_back(std::move(dim));
    options.emplace_back("Show danger levels", L"X",
                         MarkupStyle(theme.GetErrorForeground(), theme.GetSuccessBackground(), wxNullColour));
    return options;
}

void DataView::ReadCommonSettings()
{
    // A stored number outside 0 to 4 is pulled to the nearer end: 9 reads as 4, -1 as 0. With
    // nothing stored it is 1.
    m_charset = int(std::clamp<long>(ReadSettingLong("GUI/Charset", 1), 0, 4));
    m_fastScroll = ReadSettingBool("GUI/FastScroll", false);
    m_labels = ReadSettingBool("GUI/Data/Labels", true);
    m_hexNumbers = ReadCacheBool(m_hub, "GUI/ShowHexadecimalNumbers", true);
    m_rebased = ReadCacheBool(m_hub, "GUI/ShowRebased", false);
    m_physical = ReadCacheBool(m_hub, "GUI/ShowPhysicalAddress", false);
}

void DataView::ApplyStripSettings()
{
    m_scroll->GetAnnotationStrip()->Show(ReadSettingBool("GUI/Data/ScrollAnnotation", true));
    m_scroll->GetEntropyStrip()->Show(ReadSettingBool("GUI/Data/ScrollEntropy", true));
    // The native bar takes 4 parts of 10 of the control's width.
    const int bar = std::max(wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this), FromDIP(8));
    // A bar of 16 pixels with both strips shown, at a scale of 1, gives 17 + 2 * (12 + 1) = 43, of
    // which 16 is about 4 parts of 10. With both hidden the width is 17.
    int width = bar + 1;
    for (NoteMapper* strip : {m_scroll->GetAnnotationStrip(), m_scroll->GetEntropyStrip()})
        if (strip->IsShown())
            width += bar * 3 / 4 + FromDIP(1);
    m_scroll->SetMinSize(wxSize(width, -1));
    m_scroll->Layout();
}

void DataView::UpdateStripCategories()
{
    std::set<std::uint8_t> categories;
    // The counter is 8 bits wide: the loop ends only while kNoteCategoryCount is below 256.
    for (std::uint8_t category = 0; category < zefra::kNoteCategoryCount; ++category)
        if (IsHighlightEnabled(category))
            categories.insert(category);
    m_scroll->GetAnnotationStrip()->SetCategories(categories);
}

// Builds everything in local variables and then puts it in place, so the members change together.
// m_noteSources refers to notes by bare pointer and to annotations by index in m_sources, so
// neither may be replaced without the other.
void DataView::BuildMergedAnnotations()
{
    std::vector<std::shared_ptr<zefra::Annotation>> shown;
    for (const auto& [tag, annotation] : m_analysis->GetAnnotations())
        if (annotation && annotation->IsDisplayable())
            shown.push_back(annotation);
    std::sort(shown.begin(), shown.end(), CompareAnnotationRank);

    auto merged = std::make_shared<zefra::MultiAnnotation>();
    std::vector<std::shared_ptr<const zefra::Annotation>> sources;
    std::unordered_map<const zefra::Note*, std::size_t> noteSources;
    for (const auto& annotation : shown) {
        merged->AddAnnotation(std::shared_ptr<const zefra::Annotation>(annotation));
        // The position in the sorted list is the rank. emplace keeps an existing entry, so a note
        // listed by two annotations belongs to the better-ranked one.
        const std::size_t rank = sources.size();
        sources.push_back(annotation);
        for (auto it = annotation->begin(); !it.AtEnd(); ++it)
            noteSources.emplace(it.Get(), rank);
    }
    merged->Finish();
    m_merged = std::move(merged);
    m_sources = std::move(sources);
    m_noteSources = std::move(noteSources);
    m_mergedStale = false;
    ++m_mergeCount;
}

void DataView::EnsureMergedAnnotations()
{
    if (!m_mergedStale)
        return;
    BuildMergedAnnotations();
    // The strip shows the set of a finished analysis (OnAnalysisFinished).
    if (!m_analysis->IsRunning())
        m_scroll->SetAnnotations(m_merged);
}

// An unknown note gets m_sources.size(), one past the last rank: it ranks below every known one,
// and MakeHit and InsertElementMenus recognise it by that value.
std::size_t DataView::SourceOf(const zefra::Note* note) const
{
    auto it = m_noteSources.find(note);
    return it == m_noteSources.end() ? m_sources.size() : it->second;
}

DataView::PageHit DataView::MakeHit(const LayerInterval& interval, std::uint64_t start, std::uint32_t bytesGroup,
                                    std::uint32_t charsGroup) const
{
    return {start, interval.size, interval.source < m_sources.size() ? m_sources[interval.source] : nullptr,
            interval.note, bytesGroup, charsGroup};
}

// The result says whether the page must be drawn at once. False does not mean that it stays as it
// is: a displayable annotation marks the merged set stale, and CatchUpWhenIdle draws the page
// again later.
bool DataView::TakeAnnotation(zefra::Tag tag)
{
    bool redraw = false;
    if (tag == SelTag) {
        SyncSelection();
        // The delta addresses are counted from the selection.
        redraw = m_rebased;
    } else if (tag == EtpyTag) {
        if (m_analysis->HasAnnotation(EtpyTag))
            m_scroll->SetEntropy(MakeEntropyNotes(
                std::dynamic_pointer_cast<zefra::Entropy>(m_analysis->GetAnnotation(EtpyTag)), m_analysis->GetMapping()));
    } else if (tag == MappTag) {
        m_mapping = m_analysis->GetMapping();
        UpdateScrollRange();
        redraw = true;
    } else if (tag == CommTag || tag == FileTag || tag == UsbkTag || tag == UshlTag) {
        redraw = true;
    }
    if (m_analysis->HasAnnotation(tag)) {
        auto annotation = m_analysis->GetAnnotation(tag);
        // Results land together when a run ends: merging every element
        // again for each would keep the window busy, so the set is built
        // once when the window is next idle (or a page needs it first).
        if (annotation && annotation->IsDisplayable())
            m_mergedStale = true;
    }
    return redraw;
}

// ---------------------------------------------------------------------------
// Pages, scrolling and the keys held down

std::uint64_t DataView::FileSize() const
{
    const std::shared_ptr<zefra::File> file = m_analysis->GetFile();
    return file ? file->GetSize() : 0;
}

// Works in file offsets and holds the result between 0 and the last byte. In a file of 0x1000
// bytes, 0x20 on from offset 0xff0 ends at 0xfff, and 0x20 back from 0x10 at 0. Without a mapping,
// or with an empty file, it gives kNoAddress.
std::uint64_t DataView::AddressFileBytesAway(std::uint64_t from, std::int64_t delta) const
{
    const std::uint64_t fileSize = FileSize();
    if (!m_mapping || fileSize == 0)
        return kNoAddress;
    std::uint64_t offset;
    // Forward movement asks for the next offset first and falls back to the previous one; backward
    // movement takes the previous only. With neither, counting starts at offset 0.
    if (delta >= 0) {
        offset = m_mapping->Ea2OffNext(from);
        if (offset == kNoAddress)
            offset = m_mapping->Ea2OffPrev(from);
    } else {
        offset = m_mapping->Ea2OffPrev(from);
    }
    if (offset == kNoAddress)
        offset = 0;
    if (delta < 0) {
        // Negating delta directly would overflow for the lowest 64-bit value; adding 1 before and
        // again after avoids it: -1 gives 0 + 1 = 1.
        const std::uint64_t back = std::uint64_t(-(delta + 1)) + 1;
        offset -= std::min(offset, back);
    } else {
        const std::uint64_t forth = std::uint64_t(delta);
        offset = forth > std::numeric_limits<std::uint64_t>::max() - offset ? fileSize - 1 : offset + forth;
    }
    return m_mapping->Off2Ea(std::min(offset, fileSize - 1));
}

// Both counts round down, so a line cut off at the bottom is not counted. An area of 816 by 600
// pixels, with lines of 20, cells of 8 and a margin of 16, has 30 lines of 100 cells. False leaves
// lines and cells as they were.
bool DataView::MeasurePage(const BinaryMarkupEditor& column, unsigned& lines, unsigned& cells) const
{
    const int lineHeight = column.GetLineHeight();
    const int cell = column.GetCellWidth();
    if (lineHeight <= 0 || cell <= 0)
        return false;
    const wxSize inner = m_inner->GetSize();
    lines = unsigned(std::max(inner.y, 0) / lineHeight);
    const int margin = FromDIP(16);
    cells = unsigned(std::max(inner.x, margin) - margin) / unsigned(cell);
    return true;
}

DataView::PageMarks DataView::FindPageMarks(std::uint64_t top, bool withBookmarks)
{
    PageMarks marks;
    if (IsHighlightEnabled(OptionComments) && m_analysis->HasAnnotation(CommTag))
        marks.comments = m_analysis->GetAnnotation(CommTag);
    if (withBookmarks && m_analysis->HasAnnotation(UsbkTag))
        marks.bookmarks = m_analysis->GetAnnotation(UsbkTag);
    if (marks.comments)
        marks.comment = marks.comments->find_or_next(top);
    if (marks.bookmarks)
        marks.bookmark = marks.bookmarks->find_or_next(top);
    return marks;
}

// The pointers lead into the mapping's own elements, so a list from an earlier call is void once
// m_mapping has changed and this is called again. Without a mapping the list is empty.
const std::vector<const zefra::Region*>& DataView::MappedRegions()
{
    if (m_regionsOf != m_mapping) {
        // A published mapping is not changed in place: a new one replaces it.
        m_regions.clear();
        if (m_mapping) {
            m_regions.reserve(m_mapping->GetElements().size());
            for (const auto& [start, region] : m_mapping->GetElements())
                m_regions.push_back(&region);
        }
        m_regionsOf = m_mapping;
    }
    return m_regions;
}

// Moves on to the next region whose file bytes end past offset. From 0x400, regions ending at
// 0x300 and 0x400 are skipped; one starting at 0x600 moves offset there, while one that began at
// 0x380 leaves it at 0x400, so no bytes are repeated. On false, r is regions.size() and the other
// values are unchanged.
bool DataView::EnterNextRegion(const std::vector<const zefra::Region*>& regions, std::size_t& r,
                               std::uint64_t& offset, std::uint64_t& address, std::uint64_t& va) const
{
    ++r;
    while (r < regions.size() && regions[r]->GetOffset() + regions[r]->GetFileSize() <= offset)
        ++r;
    if (r == regions.size())
        return false;
    offset = std::max(offset, regions[r]->GetOffset());
    address = regions[r]->Off2Ea(offset);
    va = m_mapping->Ea2Va(address);
    return true;
}

// From a count of 0, the fourth call in a row is the first to find more than 2 and turn fast
// drawing on; CatchUpWhenIdle ends it and resets the count. Without the fast-scroll setting
// nothing is counted.
void DataView::CountKeyRepeat()
{
    if (m_fastScroll) {
        if (m_keyRepeat > 2)
            m_fastRender = true;
        ++m_keyRepeat;
    }
}

void DataView::RedrawPageLater()
{
    const bool paintLater = m_paintLater;
    m_paintLater = true;
    GoTo(m_currentOffset);
    m_paintLater = paintLater;
}

// Returns true when it did some work, in either of the two turns. The first turn leaves the reset
// of m_keyRepeat to the second.
bool DataView::CatchUpWhenIdle()
{
    // Building the set and drawing the page over it are a turn each: after
    // a large run either can take tens of milliseconds.
    if (m_mergedStale) {
        EnsureMergedAnnotations();
        m_redrawWhenIdle = true;
        return true;
    }
    const bool redraw = m_fastRender || m_redrawWhenIdle;
    m_fastRender = false;
    m_redrawWhenIdle = false;
    if (redraw)
        RedrawPageLater();
    m_keyRepeat = 0;
    return redraw;
}

// ---------------------------------------------------------------------------
// Selection, typing in place, the clipboard and export

std::shared_ptr<zefra::Selected> DataView::SelectedAnnotation() const
{
    if (!m_analysis->HasAnnotation(SelTag))
        return nullptr;
    return std::dynamic_pointer_cast<zefra::Selected>(m_analysis->GetAnnotation(SelTag));
}

bool DataView::StartTyping(BinaryMarkupEditor* column)
{
    // The column starts at its selected digit: the engine's selection,
    // shown anew once an edit elsewhere has ended.
    if (column->IsEditing())
        column->ToggleEditing();
    SyncSelection();
    column->ToggleEditing();
    return column->IsEditing();
}

bool DataView::TakeClipboard(std::vector<std::uint8_t>& bytes, wxString& text)
{
    wxClipboardLocker clipboard;
    if (!clipboard)
        return false;
    ReadClipboardBytes(bytes, text);
    return true;
}

// The dialog opens in the cached LastCwd, else in the workspace's default directory. Cancelling
// gives an empty string, which callers must not take for a path.
wxString DataView::AskExportPath(const wxString& title, const wxString& name)
{
    ConfigStore* cache = m_hub ? m_hub->GetCache() : nullptr;
    const wxString fallback = m_panel ? m_panel->GetDefaultDirectory() : wxString();
    const wxString folder = cache ? cache->Read("LastCwd", fallback) : fallback;
    wxFileDialog dialog(this, title, folder, name, "HTML document (*.html)|*.html", wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    return dialog.ShowModal() == wxID_OK ? dialog.GetPath() : wxString();
}

bool DataView::WriteHtmlFile(const wxString& path, const wxString& html)
{
    wxFileOutputStream out(path);
    if (!out.IsOk())
        return false;
    const wxScopedCharBuffer utf8 = html.utf8_str();
    out.Write(utf8.data(), utf8.length());
    return out.Close();
}

// The file offset that delta addresses are counted from: the start of the last selection.
// kNoAddress tells FormatAddress to print ordinary addresses.
std::uint64_t DataView::SelectionAnchor() const
{
    if (!m_rebased || !m_mapping)
        return kNoAddress;
    const auto selected = SelectedAnnotation();
    if (!selected)
        return kNoAddress;
    const zefra::SelectedRange last = selected->GetLastSelection();
    return last.IsEmpty() ? kNoAddress : m_mapping->Ea2Off(last.GetStart());
}

// With an anchor the text is the signed distance to it: 0x120 with the anchor 0x100 gives a plus
// and 20 padded to 17 hexadecimal digits. Otherwise the region's name, padded or cut to 8
// characters, precedes the virtual address or, after a #, the file offset.
wxString DataView::FormatAddress(std::uint64_t offset, std::uint64_t va, const zefra::Region& region,
                                 std::uint64_t anchor) const
{
    wchar_t text[64];
    if (anchor != kNoAddress) {
        // Hexadecimal output has no sign of its own, so the two branches below write it and
        // subtract the smaller value from the larger.
        if (!m_hexNumbers)
            std::swprintf(text, 64, L"%+017lld:", static_cast<long long>(offset - anchor));
        else if (offset > anchor)
            std::swprintf(text, 64, L"+%017llx:", static_cast<unsigned long long>(offset - anchor));
        else
            std::swprintf(text, 64, L"-%017llx:", static_cast<unsigned long long>(anchor - offset));
    } else if (!m_physical && va != kNoAddress && region.HasVirtualRange()) {
        std::swprintf(text, 64, m_hexNumbers ? L"%8.8ls\u2502%09llx:" : L"%8.8ls\u2502%09lld:",
                      region.GetName().c_str(), static_cast<unsigned long long>(va));
    } else {
        std::swprintf(text, 64, m_hexNumbers ? L"%8.8ls\u2502#%08llx:" : L"%8.8ls\u2502#%08lld:",
                      region.GetName().c_str(), static_cast<unsigned long long>(offset));
    }
    return wxString(text);
}

// The digits of bookmarks before end replace as many leading characters: with two digits a
// 19-character address shows its last 17. The caller's iterator moves on past them, so rows must
// be appended in rising address order or later ones lose their digits.
void DataView::AppendAddress(BinaryMarkupEditor* column, zefra::Annotation::iterator& bookmark, std::uint64_t end,
                             const wxString& text, std::uint8_t bookmarkMarkup, std::uint8_t addressMarkup,
                             std::uint64_t value, bool glyphAtBookmark) const
{
    std::size_t marks = 0;
    for (; !bookmark.AtEnd() && bookmark.GetAddress() < end; ++bookmark) {
        auto* note = dynamic_cast<const zefra::UserBookmark*>(bookmark.Get());
        for (unsigned n = 0; note && n < 10; ++n) {
            if (note->Has(n)) {
                const std::uint64_t at = glyphAtBookmark ? bookmark.GetAddress() : value;
                column->AppendText(GetDigitString(n), bookmarkMarkup, at, std::int64_t(at));
                ++marks;
            }
        }
    }
    const std::size_t cut = std::min(marks, text.length());
    const wxString shown = text.Mid(cut);
    column->AppendText(shown.wc_str(), shown.length(), unsigned(shown.length()), addressMarkup, value,
                       std::int64_t(value));
}

// Fills two layers for the page. The first pass turns the merged elements into groups and settles
// overlaps by rank; the second lays elements of the sub-categories inside those groups. Elements
// count when they start before end, so an interval can reach past it, while none starts before
// first. The old contents are dropped even for an empty page.
void DataView::CollectPageAnnotations(std::uint64_t first, std::uint64_t end, std::vector<LayerInterval>& categories,
                                      std::vector<LayerInterval>& subCategories)
{
    categories.clear();
    subCategories.clear();
    EnsureMergedAnnotations();
    if (!m_merged || first >= end)
        return;
    const auto& index = m_merged->GetIndex();
    const auto begin = m_merged->FindContainingOrAfter(first);

    // Elements without a category or with their category switched off count as absent: they
    // neither show nor cover others.
    auto counts = [this](const zefra::Note* note) {
        const int category = CategoryOf(note);
        return category >= 0 && IsHighlightEnabled(std::size_t(category)) ? category : -1;
    };

    for (auto it = begin; it != index.end() && it->first < end; ++it) {
        const zefra::LocalizedNote* note = it->second;
        if (counts(note) < 0)
            continue;
        const Address start = note->GetStart(), stop = note->GetEnd();
        if (stop <= first)
            continue;
        const Address s = std::max(start, first);
        const std::size_t source = SourceOf(note);
        if (categories.empty() || start >= categories.back().End()) {
            categories.push_back({s, stop - s, source, note});
            continue;
        }
        // A copy, not a reference: the pop_back and push_back below would leave a reference
        // dangling.
        LayerInterval last = categories.back();
        if (last.source > source) {
            // The element outranks the group before it.
            if (start <= last.start) {
                // The weaker group gives way and resumes after the element: a group 0x10 to 0x30
                // met by a better-ranked 0x10 to 0x20 leaves 0x10 to 0x20 to the element and 0x20
                // to 0x30 to the group.
                categories.pop_back();
                categories.push_back({s, stop - s, source, note});
                if (stop < last.End())
                    categories.push_back({stop, last.End() - stop, last.source, last.note});
            } else if (stop >= last.End()) {
                // A group 0x10 to 0x30 met by 0x20 to 0x40 is cut to 0x10 to 0x20. A better-ranked
                // element that starts and ends inside the group does not get here: the group stays
                // whole, and the element can show only in the second layer.
                categories.back().size = start - last.start;
                categories.push_back({s, stop - s, source, note});
            }
        } else if (stop > last.End()) {
            // An element of equal or weaker rank gets just the part past the group: 0x20 to 0x40
            // after a group ending at 0x30 gives 0x30 to 0x40.
            categories.push_back({last.End(), stop - last.End(), source, note});
        }
    }

    std::size_t cursor = 0;
    for (auto it = begin; it != index.end() && it->first < end; ++it) {
        const zefra::LocalizedNote* note = it->second;
        const int category = counts(note);
        if (category < 0 || !IsSubCategory(category))
            continue;
        const Address start = note->GetStart(), stop = note->GetEnd();
        if (stop <= first)
            continue;
        const std::size_t source = SourceOf(note);
        Address s = start;
        if (!subCategories.empty() && start < subCategories.back().End()) {
            LayerInterval& last = subCategories.back();
            if (last.source > source) {
                // A better-ranked element takes over from its start on: a piece 0x10 to 0x30 met
                // at 0x18 shrinks to 0x10 to 0x18.
                if (start <= last.start)
                    subCategories.pop_back();
                else
                    last.size = start - last.start;
            } else {
                s = last.End();
            }
        }
        if (s >= stop)
            continue;
        while (cursor < categories.size() && categories[cursor].End() <= s)
            ++cursor;
        // One piece for each group crossed: an element 0x18 to 0x28 over groups 0x10 to 0x20 and
        // 0x20 to 0x30 gives 0x18 to 0x20 and 0x20 to 0x28. The group's own element is passed
        // over, since it already fills that group.
        for (std::size_t g = cursor; g < categories.size() && categories[g].start < stop; ++g) {
            const LayerInterval& group = categories[g];
            const Address from = std::max(s, group.start), to = std::min(group.End(), stop);
            if (group.note != note && from < to)
                subCategories.push_back({from, to - from, source, note});
            if (group.End() >= stop)
                break;
        }
    }
}

// ---------------------------------------------------------------------------
// Previews and menus of the page's annotations

bool DataView::PreviewHit(std::size_t index) const
{
    if (index >= m_pageHits.size())
        return false;
    const PageHit& hit = m_pageHits[index];
    if (PreviewPane* pane = m_panel->GetPreviewPane())
        pane->PreviewNote(m_analysis, std::const_pointer_cast<zefra::Annotation>(hit.annotation), hit.note, hit.start);
    return true;
}

void DataView::InsertSectionMenu(wxMenu& menu, std::uint64_t address) const
{
    const auto mapping = m_analysis->GetMapping();
    const zefra::Region* region = mapping ? mapping->GetRegion(address) : nullptr;
    if (!region || !m_panel)
        return;
    // Both go in at position 0, separator first, so that the section item ends up above it.
    // release() hands the submenu to the item, which deletes it along with itself.
    menu.InsertSeparator(0);
    auto* item = new wxMenuItem(&menu, wxID_ANY, "section", wxString(), wxITEM_NORMAL,
                                m_panel->CreateContextMenu(mapping, region, region->GetStart(), false).release());
    item->SetBitmap(wxArtProvider::GetBitmapBundle("wxART_STRUCTURES", "wxART_MENU_C"));
    menu.Insert(0, item);
}

void DataView::InsertSelectionMenu(wxMenu& menu) const
{
    if (!m_panel)
        return;
    auto* item = new wxMenuItem(&menu, wxID_ANY, "Selection", "Selection", wxITEM_NORMAL,
                                m_panel->CreateSelectionMenu().release());
    item->SetBitmap(wxArtProvider::GetBitmapBundle("wxART_SELECT", "wxART_MENU_C"));
    menu.Insert(0, item);
    menu.InsertSeparator(1);
}

// The item goes to the top, so of several calls the last one's is uppermost. A note without a name
// is labelled Annotation.
void DataView::InsertElementMenu(wxMenu& menu, std::shared_ptr<const zefra::Annotation> annotation,
                                 const zefra::Note* note, std::uint64_t start) const
{
    if (!m_panel)
        return;
    wxString label = "Annotation";
    if (const auto* named = dynamic_cast<const zefra::NamedNote*>(note))
        label = wxString(named->GetName());
    auto* item = new wxMenuItem(&menu, wxID_ANY, label, label, wxITEM_NORMAL,
                                m_panel->CreateContextMenu(std::move(annotation), note, start, false).release());
    if (const int category = CategoryOf(note); category >= 0)
        item->SetBitmap(wxArtProvider::GetBitmapBundle(GetNoteArtId(unsigned(category)), "wxART_MENU_C"));
    menu.Insert(0, item);
}

// Elements come in index order and each goes on top, so the last one found ends up first in the
// menu. merged should be the set built last: notes that m_noteSources does not know have no source
// and are skipped.
std::size_t DataView::InsertElementMenus(wxMenu& menu, const zefra::MultiAnnotation& merged, std::uint64_t address,
                                         bool skipReferences) const
{
    std::size_t inserted = 0;
    const auto& index = merged.GetIndex();
    for (auto it = merged.FindContainingOrAfter(address); it != index.end() && it->first <= address; ++it) {
        const zefra::LocalizedNote* note = it->second;
        if (!note->Contains(address) || (skipReferences && dynamic_cast<const zefra::References*>(note)))
            continue;
        const std::size_t source = SourceOf(note);
        if (source >= m_sources.size() || !m_sources[source]->HasMenuEntries())
            continue;
        InsertElementMenu(menu, m_sources[source], note, note->GetStart());
        ++inserted;
    }
    return inserted;
}
