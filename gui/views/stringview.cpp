/*
 * Shows the strings an analysis found as a sortable list that can be filtered, copied and
 * exported. The view turns its controls into a StringFilter and builds a new StringModel from it;
 * the model picks its rows once, on construction, and sorting later only lays an index order over
 * them. Rows are plain pointers into the Strings annotation, which the model co-owns so that they
 * stay valid. Because row numbers change with each rebuild or sort, a selection is carried over as
 * string pointers. Finished annotations reach the view through the hub: some change the set of
 * rows and cause a rebuild, the others only reload the decorations and redraw.
 */
#include "gui/views/stringview.h"

#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/lookup/lookup.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/code/components.h"
#include "engine/data/components.h"
#include "engine/signatures/signatures.h"
#include "gui/app/configstore.h"
#include "gui/app/events.h"
#include "gui/app/mainframe.h"
#include "gui/app/previewpane.h"
#include "gui/app/settingsread.h"
#include "gui/toolkit/parallelsort.h"
#include "gui/toolkit/textsort.h"
#include "gui/toolkit/theme.h"
#include "gui/views/listexport.h"
#include "gui/views/viewhost.h"
#include "gui/views/viewfactory.h"

#include <wx/checkbox.h>
#include <wx/itemattr.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/log.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/srchctrl.h>
#include <wx/stattext.h>

#include <algorithm>
#include <array>
#include <functional>
#include <numeric>
#include <optional>
#include <thread>

namespace {

// The String column cuts its text here, and Sort compares up to the same limit, so the order
// agrees with what is on screen.
constexpr std::size_t kShownChars = 128;
// Indexed by GetKind(). The filter's array of kinds in the StringModel constructor uses the same
// numbering, so a change of order has to be made in both.
const wchar_t* const kKindNames[] = {L"SCAN", L"META", L"USER", L"DYN"};
const wchar_t* const kCodecNames[] = {L"Ascii", L"Utf16", L"Utf8", L"-"};

// Kinds from 4 up give an empty name instead of reading past the table; NameRanks depends on this,
// as it asks for all 256 byte values.
const wchar_t* KindName(std::uint8_t kind)
{
    return kind < 4 ? kKindNames[kind] : L"";
}

// Same bound as KindName: 3 shows as a dash, 4 and above as an empty cell.
const wchar_t* CodecName(std::uint8_t codec)
{
    return codec < 4 ? kCodecNames[codec] : L"";
}

// The characters a charset shows for the text's characters: a table for
// the Basic Multilingual Plane, built once per filter or sort, so that the
// loops over a million strings call nothing per character.
class CharsetTable
{
public:
    // `glyphs`: line feeds and carriage returns as the charset's glyphs, as
    // the String column shows them.
    CharsetTable(AsciiCharset charset, bool glyphs) : m_charset(charset), m_glyphs(glyphs), m_table(0x10000)
    {
        // All 65536 entries are filled before the table is used, so the worker threads only ever
        // read it and need no lock.
        for (std::size_t c = 0; c < m_table.size(); ++c)
            m_table[c] = Slow(static_cast<wchar_t>(c));
    }
    // On platforms with a 32-bit wchar_t a character can lie beyond the table; it is then worked
    // out on each call. The cast to unsigned also keeps a negative wchar_t from indexing before
    // the table.
    wchar_t operator()(wchar_t c) const
    {
        return static_cast<std::uint32_t>(c) < 0x10000 ? m_table[static_cast<std::uint32_t>(c)] : Slow(c);
    }

private:
    wchar_t Slow(wchar_t c) const
    {
        // Only the sort asks for glyphs. The filter passes false, so a search sees line breaks as
        // CharInCharset gives them.
        if (m_glyphs && (c == L'\n' || c == L'\r'))
            return ByteToWcharCustom(static_cast<std::uint8_t>(c), m_charset);
        return zefra::CharInCharset(c, m_charset);
    }

    AsciiCharset m_charset;
    bool m_glyphs;
    std::vector<wchar_t> m_table;
};

// The place of a name among all the names a column can show, so that
// names sort as numbers.
template <class Name>
std::array<std::uint32_t, 256> NameRanks(Name name)
{
    // The views point at the literals in the name tables, which live as long as the program, so no
    // text is copied.
    std::vector<std::wstring_view> names;
    for (unsigned i = 0; i < 256; ++i)
        names.push_back(name(static_cast<std::uint8_t>(i)));
    std::vector<std::wstring_view> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    std::array<std::uint32_t, 256> ranks{};
    // lower_bound gives equal names equal ranks. For KindName the 252 empty names come first with
    // rank 0, then DYN is 252, META 253, SCAN 254 and USER 255.
    for (unsigned i = 0; i < 256; ++i)
        ranks[i] = static_cast<std::uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), names[i]) - sorted.begin());
    return ranks;
}

// Compares by character value, without regard to locale or case: "Z" comes before "a".
int CompareText(std::wstring_view a, std::wstring_view b)
{
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <class T>
int CompareNumber(T a, T b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

} // namespace

// ---------------------------------------------------------------------------
// StringModel

StringModel::StringModel(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<const zefra::Strings> strings,
                         const Theme* theme, AsciiCharset charset, const StringFilter& filter)
    : m_analysis(std::move(analysis))
    , m_strings(std::move(strings))
    , m_theme(theme)
    , m_charset(charset)
{
    // Has to run before the filter below, which consults m_tilmarex to hide strings.
    ReloadDecorations();
    const auto& all = m_strings->GetStrings();
    if (!filter.IsActive()) {
        // With no active filter the rows are the annotation's own list and nothing is copied.
        // m_all stays null otherwise, and that is how GetStringAt and Sort tell the two cases
        // apart.
        m_all = &all;
        m_rowCount = all.size();
        m_byteTotal = m_strings->GetTotalSize();
    } else {
        const zefra::NoCaseMatcher matcher(filter.search);
        // Tags are kept as UTF-8, so the search text is converted once to be compared with them
        // directly.
        const std::string narrowSearch = zefra::ConvertToUtf8(filter.search);
        // Indexed by GetKind(), in the order of kKindNames.
        const bool kinds[4] = {filter.scan, filter.meta, filter.user, filter.dyn};
        // The search looks at the text as the charset shows it, mapped into
        // one buffer reused for every string.
        std::optional<CharsetTable> inCharset;
        // The table costs 65536 conversions, so it is only built when there is something to search
        // for and the charset changes the characters.
        if (!matcher.IsEmpty() && m_charset != ASCII_CHARSET_DECODED)
            inCharset.emplace(m_charset, false);
        // The list is in descending score order: nothing after the first
        // string below the minimum reaches it.
        const std::size_t candidates = static_cast<std::size_t>(
            std::partition_point(all.begin(), all.end(), [&](const auto& s) { return s->score >= filter.minScore; }) -
            all.begin());
        // Called from several threads at once: it only reads shared state, and each caller brings
        // its own buffer for the mapped text.
        auto passes = [&](const zefra::String& s, std::wstring& mapped) {
            if (!matcher.IsEmpty()) {
                // The characters are read where the string keeps them.
                const zefra::StringChars text = s.GetChars();
                // AppendTo adds to what is there, so the previous string's text has to go first.
                // The buffer keeps its capacity, which saves an allocation per string.
                mapped.clear();
                if (inCharset) {
                    mapped.resize(text.size());
                    const CharsetTable& table = *inCharset;
                    std::transform(text.begin(), text.end(), mapped.begin(), [&table](wchar_t c) { return table(c); });
                } else {
                    text.AppendTo(mapped);
                }
                const bool inText = matcher.In(mapped);
                // A match in the tag is enough to keep a string whose text does not match. The tag
                // is compared as stored, without the charset mapping.
                if (!inText && !(s.GetTag() && zefra::ContainsNoCase(std::string_view(*s.GetTag()), narrowSearch)))
                    return false;
            }
            // With CLEAN/LIB off, a string whose start lies in a Tilmarex hit of level Unknown or
            // Library is hidden. Strings without a hit, or with a hit of another level, stay.
            if (!filter.cleanLib && m_tilmarex) {
                const zefra::TilmarexMatch* hit = m_tilmarex->FindContaining(s.GetStart());
                if (hit && (hit->GetLevel() == zefra::SimilarityLevel::Unknown ||
                            hit->GetLevel() == zefra::SimilarityLevel::Library))
                    return false;
            }
            // A kind of 4 or more has no check box that could hide it, so it passes.
            return !(s.GetKind() < 4 && !kinds[s.GetKind()]);
        };
        // Pieces filtered side by side, then joined in list order.
        const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        // One piece for each full 32768 candidates, at least one and at most one per core: 100000
        // candidates make 3 pieces, 20000 make 1.
        const std::size_t count = std::clamp<std::size_t>(candidates / (1 << 15), 1, cores);
        // Each piece has its own result list and byte sum, so the threads never write to the same
        // element.
        std::vector<std::vector<const zefra::String*>> pieces(count);
        std::vector<std::uint64_t> bytes(count);
        toolkit::ParallelFor(
            count,
            [&](std::size_t firstPiece, std::size_t endPiece) {
                std::wstring mapped; // one buffer reused for every string
                // Piece p ends where piece p + 1 begins, so no string is missed or taken twice.
                // With 100000 candidates in 3 pieces the bounds are 0, 33333, 66666 and 100000.
                for (std::size_t p = firstPiece; p < endPiece; ++p)
                    for (std::size_t i = candidates * p / count; i < candidates * (p + 1) / count; ++i) {
                        const zefra::String& s = *all[i];
                        if (passes(s, mapped)) {
                            pieces[p].push_back(&s);
                            bytes[p] += s.GetSize();
                        }
                    }
            },
            1);
        std::size_t total = 0;
        for (const auto& piece : pieces)
            total += piece.size();
        m_filtered.reserve(total);
        // Joining in piece order keeps the descending score order of the list, which is what the
        // rows show until a column is sorted.
        for (std::size_t p = 0; p < pieces.size(); ++p) {
            m_filtered.insert(m_filtered.end(), pieces[p].begin(), pieces[p].end());
            m_byteTotal += bytes[p];
        }
        m_rowCount = m_filtered.size();
    }
}

const zefra::String* StringModel::GetStringAt(std::size_t row) const
{
    // A row past the end gives null, which callers such as GetCellText and GetCellAttr turn into
    // an empty or plain cell.
    if (row >= m_rowCount)
        return nullptr;
    // m_order is empty until the first Sort; rows then follow the list order directly.
    const std::size_t index = m_order.empty() ? row : m_order[row];
    return m_all ? (*m_all)[index].get() : m_filtered[index];
}

std::shared_ptr<const zefra::String> StringModel::Share(const zefra::String* string) const
{
    // The aliasing constructor: the result points at one string but shares ownership of the whole
    // Strings annotation, so holding it keeps the string alive without copying it.
    return string ? std::shared_ptr<const zefra::String>(m_strings, string) : nullptr;
}

wxString StringModel::DisplayText(const zefra::String& string, AsciiCharset charset)
{
    std::wstring text = string.GetDisplayText(kShownChars, L"..", charset);
    // Line feed (10) and carriage return (13) become the charset's glyphs, so that a text with
    // line breaks still fits one row. CharsetTable does the same for the sort, and both must agree
    // or the order would not match the cells.
    const wchar_t lf = ByteToWcharCustom(10, charset), cr = ByteToWcharCustom(13, charset);
    for (wchar_t& c : text) {
        if (c == L'\n')
            c = lf;
        else if (c == L'\r')
            c = cr;
    }
    return wxString(text);
}

wxString StringModel::GetCellText(std::size_t row, unsigned column) const
{
    // A row out of range, for instance one asked for just after the list shrank, gives an empty
    // cell.
    const zefra::String* s = GetStringAt(row);
    if (!s)
        return wxString();
    switch (column) {
    case COL_STRING: return DisplayText(*s, m_charset);
    case COL_ADDRESS: return wxString(m_analysis->ppa(s->GetStart(), true, false));
    case COL_DANGER: return wxString(s->GetDanger());
    case COL_TYPE: return wxString(KindName(s->GetKind()));
    case COL_CODEC: return wxString(CodecName(s->GetSubKind()));
    case COL_SCORE: return wxString::Format("%u", unsigned(s->score));
    case COL_XREFS: return wxString::Format("%u", unsigned(s->xrefCount));
    case COL_CHARS: return wxString::Format("%zu", std::size_t(s->GetCharCount()));
    case COL_TAG: return s->GetTag() ? wxString::FromUTF8(*s->GetTag()) : wxString();
    default: return wxString();
    }
}

void StringModel::ReloadDecorations()
{
    // Fetched again on each call so that results finished since the model was built are picked up.
    // Code that uses these three members checks them for null.
    m_anomalies = m_analysis->GetOrCreate<zefra::Anomalies>();
    m_signatures = m_analysis->GetOrCreate<zefra::Signatures>();
    m_tilmarex = m_analysis->GetOrCreate<zefra::Tilmarex>();
}

// Collects what the anomalies, signatures and Tilmarex hits say about one string. Each source
// fills its own level and text and leaves the others alone; a source with nothing to say keeps the
// default.
StringDangerInfo StringModel::GetDanger(const zefra::String& string) const
{
    StringDangerInfo info;
    const zefra::Address start = string.GetStart();
    if (m_anomalies) {
        if (const zefra::AnomalyInstance* anomaly = m_anomalies->GetAnomalyAt(start);
            anomaly && anomaly->GetRecord()) {
            const auto& record = *anomaly->GetRecord();
            info.anomaly = AnomalyColourLevel(record.level);
            info.anomalyText = wxString::Format("/!\\ %s (%s)", wxString(record.name), wxString(record.description));
        }
    }
    if (m_signatures) {
        // The lookup can return a match that begins after the string's start, so the result still
        // has to be checked against the string's end.
        const zefra::PatternMatch* match = m_signatures->FindContainingOrNext(start);
        const zefra::ScanRule* rule = match ? match->GetRule() : nullptr;
        // The match must begin before the string's end. For a string of 20 bytes at 100, a match
        // starting at 119 counts and one at 120 does not.
        if (rule && rule->GetFlag() && match->GetStart() < string.GetStart() + string.GetSize()) {
            info.yara = rule->GetLevelByte();
            info.yaraText = wxString::Format("Pattern of YARA rule %s (%s)", wxString::FromUTF8(rule->GetName()),
                                             wxString(rule->description));
        }
    }
    if (m_tilmarex) {
        if (const zefra::TilmarexMatch* hit = m_tilmarex->FindContaining(start)) {
            // The numeric value of the similarity level serves as the danger level, so the
            // enumeration's order matters here and where OnStringClicked compares levels.
            info.tilmarex = static_cast<std::uint8_t>(hit->GetLevel());
            info.tilmarexText = wxString::Format("Tilmarex hit: %s", wxString(hit->GetText()));
        }
    }
    return info;
}

bool StringModel::GetCellAttr(std::size_t row, unsigned column, wxItemAttr& attr) const
{
    // Only the Danger column is coloured, and only when the model was given a theme.
    if (column != COL_DANGER || !m_theme)
        return false;
    const zefra::String* s = GetStringAt(row);
    // Looked up anew for each cell drawn, so a call to ReloadDecorations followed by a redraw is
    // enough to update the colours.
    const std::uint8_t level = s ? GetDanger(*s).GetLevel() : 0;
    if (!level)
        return false;
    attr.SetBackgroundColour(m_theme->GetLevelBackground(level));
    attr.SetTextColour(m_theme->GetLevelForeground(level));
    return true;
}

void StringModel::Sort(unsigned column, bool ascending)
{
    // Takes a place in the unsorted list, not a shown row. Each sort therefore starts from list
    // order, and its result does not depend on the order left by an earlier one.
    auto at = [this](std::uint32_t index) -> const zefra::String& {
        return m_all ? *(*m_all)[index] : *m_filtered[index];
    };
    const auto n = static_cast<std::uint32_t>(m_rowCount);
    if (column == COL_STRING) {
        // The shown text: the first 128 characters, then ".." for a longer one.
        // The strings keep their characters narrow: the sort reads wide
        // copies of what it compares, one more character than is shown (so
        // that a cut text stays longer than the limit), all in one buffer.
        const CharsetTable shown(m_charset, true);
        constexpr std::size_t kKept = kShownChars + 1;
        // begins[i] to begins[i + 1] is the part of the buffer that holds string i. Lengths of 5,
        // 300 and 7 give 0, 5, 134 and 141, as the 300 is cut to 129.
        std::vector<std::size_t> begins(std::size_t{n} + 1);
        for (std::uint32_t i = 0; i < n; ++i)
            begins[i + 1] = begins[i] + std::min(at(i).GetCharCount(), kKept);
        std::wstring texts(begins[n], L'\0');
        // The offsets are fixed beforehand, so each thread writes only to the parts of its own
        // strings.
        toolkit::ParallelFor(n, [&](std::size_t first, std::size_t end) {
            for (std::size_t i = first; i < end; ++i) {
                const zefra::StringChars chars = at(static_cast<std::uint32_t>(i)).GetChars();
                std::copy(chars.begin(), chars.begin() + static_cast<std::ptrdiff_t>(begins[i + 1] - begins[i]),
                          texts.begin() + static_cast<std::ptrdiff_t>(begins[i]));
            }
        });
        // The views handed out here point into the shared buffer, which must therefore keep its
        // size until the sort returns. The result is already a list of indices and becomes the row
        // order as it is.
        m_order = toolkit::SortByShownText(
            n, [&](std::uint32_t i) { return std::wstring_view(texts).substr(begins[i], begins[i + 1] - begins[i]); },
            shown, kShownChars, ascending);
        return;
    }
    // Each row's key is computed once; rows with equal keys keep list order
    // (the index breaks ties), so no stable sort is needed.
    struct Key
    {
        // What the number means depends on the sorted column: an address, a name rank, a count, or
        // just 1 for a cell with text and 0 for an empty one.
        std::uint64_t value;
        // The string's place in the unsorted list; it is unique, so no two keys compare equal.
        std::uint32_t index;
    };
    std::vector<Key> keys(n);
    switch (column) {
    case COL_ADDRESS: {
        // Virtual addresses; unmapped ("<none>") last.
        const auto mapping = m_analysis->GetMapping();
        // Without a mapping every key is the no-address value, and the rows simply stay in list
        // order.
        for (std::uint32_t i = 0; i < n; ++i)
            keys[i] = {mapping ? mapping->Ea2Va(at(i).GetStart()) : zefra::kNoAddress, i};
        break;
    }
    case COL_TYPE:
    case COL_CODEC: {
        // The names' ranks are compared, not the raw numbers, so ascending types read DYN, META,
        // SCAN, USER although SCAN is kind 0.
        const auto ranks = column == COL_TYPE ? NameRanks(KindName) : NameRanks(CodecName);
        for (std::uint32_t i = 0; i < n; ++i)
            keys[i] = {ranks[column == COL_TYPE ? at(i).GetKind() : at(i).GetSubKind()], i};
        break;
    }
    case COL_SCORE:
        for (std::uint32_t i = 0; i < n; ++i)
            keys[i] = {at(i).score, i};
        break;
    case COL_XREFS:
        for (std::uint32_t i = 0; i < n; ++i)
            keys[i] = {at(i).xrefCount, i};
        break;
    case COL_CHARS:
        for (std::uint32_t i = 0; i < n; ++i)
            keys[i] = {at(i).GetCharCount(), i};
        break;
    case COL_DANGER:
        // Mostly empty: the empty ones first, the others by text.
        for (std::uint32_t i = 0; i < n; ++i)
            keys[i] = {at(i).GetDanger().empty() ? 0u : 1u, i};
        break;
    case COL_TAG:
        // A missing tag and an empty one share key 0; a key of 1 thus guarantees a tag that can be
        // dereferenced when ties are compared.
        for (std::uint32_t i = 0; i < n; ++i)
            keys[i] = {at(i).GetTag() && !at(i).GetTag()->empty() ? 1u : 0u, i};
        break;
    default:
        // An unknown column makes all keys equal, which leaves the list order.
        for (std::uint32_t i = 0; i < n; ++i)
            keys[i] = {0, i};
        break;
    }
    // Text columns compare their texts where the keys tie (the Danger and
    // Tag keys only say whether there is a text).
    auto text = [&](std::uint32_t a, std::uint32_t b) -> int {
        switch (column) {
        case COL_DANGER: return CompareText(at(a).GetDanger(), at(b).GetDanger());
        case COL_TAG: {
            // Dereferenced without a check because less only asks for texts when the key is not 0.
            const std::string& ta = *at(a).GetTag();
            const std::string& tb = *at(b).GetTag();
            return ta < tb ? -1 : (tb < ta ? 1 : 0);
        }
        default: return 0;
        }
    };
    const bool textTies = column == COL_DANGER || column == COL_TAG;
    auto less = [&](const Key& a, const Key& b) {
        // The direction applies to keys and texts but not to the index. Two strings of score 50 at
        // places 3 and 7 appear in that order in an ascending and in a descending sort.
        if (a.value != b.value)
            return ascending ? a.value < b.value : a.value > b.value;
        // Both keys are equal at this point, so testing one is enough. Key 0 means neither row has
        // a text to compare.
        if (textTies && a.value != 0) {
            const int c = text(a.index, b.index);
            if (c != 0)
                return ascending ? c < 0 : c > 0;
        }
        return a.index < b.index;
    };
    // As the index settles every tie, there is just one possible order, however the work is split
    // among threads.
    toolkit::ParallelSort(keys, less);
    m_order.resize(n);
    for (std::uint32_t i = 0; i < n; ++i)
        m_order[i] = keys[i].index;
}

// ---------------------------------------------------------------------------
// StringView

wxBEGIN_EVENT_TABLE(StringView, SearchListView)
    EVT_TEXT(StringView::ID_SEARCH, StringView::OnSearch)
    EVT_TEXT(StringView::ID_MIN_SCORE, StringView::OnSearch)
    EVT_CHECKBOX(StringView::ID_CLEAN_LIB, StringView::OnFilterChanged)
    EVT_CHECKBOX(StringView::ID_SCAN, StringView::OnFilterChanged)
    EVT_CHECKBOX(StringView::ID_META, StringView::OnFilterChanged)
    EVT_CHECKBOX(StringView::ID_USER, StringView::OnFilterChanged)
    EVT_CHECKBOX(StringView::ID_DYN, StringView::OnFilterChanged)
    EVT_SPINCTRL(StringView::ID_MIN_SCORE, StringView::OnMinScore)
wxEND_EVENT_TABLE()

namespace {

// The check boxes in bar order: id, label, cache key.
struct BoxSpec
{
    int id;
    const char* label;
    const char* key;
};
// m_boxes runs parallel to this table: entry i describes m_boxes[i]. The constructor, GetBox and
// OnFilterChanged all rely on that.
constexpr BoxSpec kBoxes[] = {
    {StringView::ID_CLEAN_LIB, "CLEAN/LIB", "GUI/Strings/ShowCleanLib"},
    {StringView::ID_SCAN, "SCAN", "GUI/Strings/ShowScan"},
    {StringView::ID_META, "META", "GUI/Strings/ShowMeta"},
    {StringView::ID_USER, "USER", "GUI/Strings/ShowUser"},
    {StringView::ID_DYN, "DYN", "GUI/Strings/ShowDyn"},
};

} // namespace

StringView::StringView(ViewHost* workspace, wxWindow* parent)
    : SearchListView(workspace, parent, VIEW_STRINGS, "Save strings as", "strings.csv")
{
    wxBoxSizer* bar = CreateBar("0 string found");
    for (std::size_t i = 0; i < std::size(kBoxes); ++i) {
        m_boxes[i] = new wxCheckBox(m_bar, kBoxes[i].id, kBoxes[i].label);
        m_boxes[i]->SetValue(true);
        bar->Add(m_boxes[i], 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, FromDIP(1));
    }
    bar->Add(new wxStaticText(m_bar, wxID_ANY, "Min score:"), 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, FromDIP(1));
    // The stored value may be out of range; it is brought into the control's 0 to 255, so 300
    // starts as 255.
    const long minScore = std::clamp(ReadLong(m_hub->GetCache(), "GUI/Strings/MinScore", 0), 0L, 255L);
    m_minScore = new wxSpinCtrl(m_bar, ID_MIN_SCORE, wxString(), wxDefaultPosition, wxDefaultSize, 0, 0, 255,
                                static_cast<int>(minScore));
    bar->Add(m_minScore, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, FromDIP(5));
    FinishBar(bar, ID_SEARCH, FromDIP(300));

    CreateList(ID_LIST);
    // Measures a sample text in the list's own font, so the list has to exist already; the extra
    // room is scaled for the display.
    const auto width = [this](const wxString& text, int extra) { return m_list->GetTextExtent(text).x + FromDIP(extra); };
    struct ColumnSpec
    {
        unsigned model;
        const char* title;
        int width;
        wxAlignment align;
        bool resizable;
        int minWidth; // -1: the width
    };
    const ColumnSpec columns[] = {
        {StringModel::COL_STRING, "String", FromDIP(400), wxALIGN_LEFT, true, FromDIP(400)},
        {StringModel::COL_ADDRESS, "Address", width("0x00450000 (A long section:489563)", 10), wxALIGN_LEFT, true, 0},
        {StringModel::COL_DANGER, "Danger", width("BrowserPassView", 10), wxALIGN_CENTER, true, -1},
        {StringModel::COL_TYPE, "Type", width("USER", 20), wxALIGN_CENTER, true, -1},
        {StringModel::COL_CODEC, "Codec", width("Codec", 20), wxALIGN_CENTER, true, -1},
        {StringModel::COL_TAG, "Tag", width("REGISTRY", 20), wxALIGN_CENTER, true, -1},
        {StringModel::COL_CHARS, "Chars", width("Chars", 20), wxALIGN_RIGHT, false, -1},
        {StringModel::COL_SCORE, "Score", width("Score", 20), wxALIGN_RIGHT, false, -1},
        {StringModel::COL_XREFS, "XRefs", width("XRefs", 20), wxALIGN_RIGHT, false, -1},
    };
    for (const ColumnSpec& c : columns) {
        VirtualListColumn column;
        column.title = c.title;
        // The id carries the model's column number, which is independent of the column's position
        // in the table above.
        column.id = c.model;
        column.width = c.width;
        // With -1 the starting width is also the smallest one; Address passes 0 instead.
        column.minWidth = c.minWidth < 0 ? c.width : c.minWidth;
        column.align = c.align;
        column.resizable = c.resizable;
        // The String column takes the room the others leave.
        column.fill = c.model == StringModel::COL_STRING;
        m_list->AppendColumn(column);
    }
    m_list->Bind(EVT_VLIST_SELECTION_CHANGED, &StringView::OnStringClicked, this);
    m_list->Bind(EVT_VLIST_ITEM_ACTIVATED, &StringView::OnStringActivated, this);
    m_list->Bind(EVT_VLIST_CONTEXT_MENU, &StringView::OnContextMenu, this);
    m_list->Bind(EVT_VLIST_COLUMN_SORTED, &StringView::OnColumnSorted, this);

    ApplyTheme();
    // The same key and default as in OnSettingsChanged, whose comparison with m_charset decides
    // whether a rebuild is needed.
    m_charset = static_cast<AsciiCharset>(ReadLong(m_hub->GetConfig(), "GUI/Charset", 1));
    // Comes last, so that no hub event arrives before the controls and the list exist.
    BindHub(true);
}

StringView::~StringView()
{
    // Done first, while the members that the handlers use are still there.
    BindHub(false);
}

void StringView::BindHub(bool bind)
{
    BindListHub(bind);
    if (wxEvtHandler* hub = GetHub())
        BindToHub(hub, bind, EVT_SETTINGS_CHANGED, &StringView::OnSettingsChanged, this, wxID_ANY);
}

wxCheckBox* StringView::GetBox(int id) const
{
    // An id that is not in kBoxes gives null. ReadFilter uses the result unchecked, so each id it
    // asks for must stay in the table.
    for (std::size_t i = 0; i < std::size(kBoxes); ++i)
        if (kBoxes[i].id == id)
            return m_boxes[i];
    return nullptr;
}

StringFilter StringView::ReadFilter() const
{
    StringFilter filter;
    // The control holds wide text: no narrow conversion that a locale could
    // refuse, so that any script can be searched.
    filter.search = m_search->GetValue().ToStdWstring();
    filter.cleanLib = GetBox(ID_CLEAN_LIB)->GetValue();
    filter.scan = GetBox(ID_SCAN)->GetValue();
    filter.meta = GetBox(ID_META)->GetValue();
    filter.user = GetBox(ID_USER)->GetValue();
    filter.dyn = GetBox(ID_DYN)->GetValue();
    // Clamped before the cast, because a value above 255 would otherwise wrap around to a low
    // score.
    filter.minScore = static_cast<std::uint8_t>(std::clamp(m_minScore->GetValue(), 0, 255));
    return filter;
}

void StringView::Rebuild(bool clearSelection)
{
    // Nothing to list until the Strings annotation has arrived; control changes before that take
    // effect then, as the filter is read on each rebuild.
    if (!m_strings)
        return;
    // Read before m_model is replaced, since the selected rows only make sense in the old model.
    const std::vector<const zefra::String*> selected = clearSelection ? std::vector<const zefra::String*>()
                                                                      : GetSelectedStrings();
    auto model = std::make_shared<StringModel>(m_analysis, m_strings, &m_hub->GetTheme(), m_charset, ReadFilter());
    // A column sorted before keeps its order over the new rows.
    SortAsList(*model);
    // The view keeps its own reference, because the next line moves the local one into the list;
    // both then share the same model.
    m_model = model;
    m_list->SetSource(std::move(model));
    UpdateCountLabel();
    SelectStrings(selected);
}

void StringView::SelectStrings(const std::vector<const zefra::String*>& strings)
{
    if (strings.empty() || !m_model)
        return;
    // A string that the filter now hides has no row in the model and drops out of the selection.
    const std::vector<std::size_t> rows =
        FindRows(strings, m_model->GetRowCount(), [this](std::size_t row) { return m_model->GetStringAt(row); });
    m_list->SetSelectedRows(rows);
    if (!rows.empty()) {
        // The first row found becomes the current one and is scrolled into view, so the user does
        // not lose the place after a rebuild or sort.
        m_list->SetCurrentRow(static_cast<long>(rows.front()));
        m_list->EnsureVisible(rows.front());
    }
}

void StringView::UpdateCountLabel()
{
    if (!m_model) {
        m_count->SetLabel(wxString());
        return;
    }
    const auto file = m_analysis->GetFile();
    const std::uint64_t fileSize = file ? file->GetSize() : 0;
    // A missing or empty file gives 0 instead of a division by zero. 5000 bytes of strings in a
    // file of 200000 show as 2.50%.
    const double share = fileSize ? 100.0 * double(m_model->GetByteTotal()) / double(fileSize) : 0.0;
    SetCount(wxString::Format("%zu strings found (%zu bytes / %.2f%% of file)", m_model->GetRowCount(),
                              static_cast<std::size_t>(m_model->GetByteTotal()), share));
}

std::vector<const zefra::String*> StringView::GetSelectedStrings() const
{
    // The pointers returned are not owned: they last only as long as the Strings annotation, which
    // the model holds on to.
    if (!m_model)
        return {};
    return GetSelectedItems([this](std::size_t row) { return m_model->GetStringAt(row); });
}

bool StringView::Copy()
{
    CopyStrings(GetSelectedStrings(), m_charset);
    return true;
}

void StringView::CopyStrings(const std::vector<const zefra::String*>& strings, AsciiCharset charset)
{
    std::wstring joined;
    for (const zefra::String* s : strings) {
        if (!s)
            continue;
        if (!joined.empty())
            joined += L'\n';
        // Takes the text itself and not DisplayText, so what is copied is not cut at the length
        // shown in the cell.
        joined += s->GetText(charset);
    }
    CopyLines(joined, "%zu strings copied", strings.size());
}

bool StringView::Transform()
{
    if (!m_model)
        return true;
    const std::vector<const zefra::String*> strings = GetSelectedStrings();
    // Decoding works on a single string; with several rows selected, or none, the command does
    // nothing but still counts as handled.
    if (m_list->GetSelectedCount() == 1)
        m_panel->DecodeSelection(strings.empty() ? nullptr : strings.front());
    return true;
}

bool StringView::SelectAll()
{
    m_list->SelectAll();
    return true;
}

bool StringView::ExportTo(const wxString& path)
{
    return WriteCsvExport(this, path, "String,Address (VA),Address (EA),Danger,Type,Codec,Tag,Chars,Score,Xrefs\n",
                          [this](CsvWriter& csv) {
        if (!m_strings)
            return;
        // The search text is the only control applied here, and it is matched against the decoded
        // text whatever charset the list shows.
        const zefra::NoCaseMatcher matcher(m_search->GetValue().ToStdWstring());
        const std::string narrowSearch = zefra::ConvertToUtf8(m_search->GetValue().ToStdWstring());
        const auto mapping = m_analysis->GetMapping();
        std::string line;
        // Walks the annotation's index and not the model's rows, so the order on screen and the
        // check boxes have no effect on the export.
        for (const auto& [start, note] : m_strings->GetIndex()) {
            // The index stores its entries as a more general type; those that are not strings are
            // skipped.
            const auto* s = dynamic_cast<const zefra::String*>(note);
            if (!s)
                continue;
            const std::wstring text = s->GetText(ASCII_CHARSET_DECODED);
            if (!matcher.IsEmpty() && !matcher.In(text) &&
                !(s->GetTag() && zefra::ContainsNoCase(std::string_view(*s->GetTag()), narrowSearch)))
                continue;
            const zefra::Address va = mapping ? mapping->Ea2Va(start) : zefra::kNoAddress;
            line.clear();
            line += zefra::ConvertToUtf8(zefra::CsvEscape(text));
            // A string outside every mapped region has no virtual address:
            // its cell stays empty rather than holding the no-address marker,
            // which a reader would take for an address.
            line += ',' + (va == zefra::kNoAddress ? std::string() : std::to_string(va));
            // The address columns are decimal: virtual address 4198400 at analysis address 4096
            // gives ",4198400,4096,". An unmapped string gives two commas in a row, so the columns
            // stay aligned.
            line += ',' + std::to_string(start) + ',';
            line += zefra::ConvertToUtf8(zefra::CsvEscape(s->GetDanger()));
            line += ',' + zefra::ConvertToUtf8(KindName(s->GetKind()));
            line += ',' + zefra::ConvertToUtf8(CodecName(s->GetSubKind()));
            line += ',' + (s->GetTag() ? *s->GetTag() : std::string());
            line += ',' + std::to_string(s->GetCharCount()) + ',' + std::to_string(s->score) + ',' +
                    std::to_string(s->xrefCount) + '\n';
            // After a failed write the remaining strings are not tried.
            if (!csv.Write(line))
                break;
        }
    });
}

void StringView::OnStringClicked(VirtualListEvent&)
{
    // Clears the status first, so that a string without findings, or a selection of several, does
    // not leave the previous string's message standing.
    wxLogStatus("");
    if (m_list->GetSelectedCount() != 1 || !m_model)
        return;
    const zefra::String* s = m_model->GetStringAt(m_list->GetSelectedRows().front());
    if (!s)
        return;
    const zefra::Address start = s->GetStart();
    if (PreviewPane* preview = m_panel->GetPreviewPane()) {
        auto xrefs = m_analysis->GetOrCreate<zefra::CrossReference>();
        // If the string's address lies in a known reference, the preview is opened through that
        // reference; otherwise through the string and its annotation.
        if (const zefra::References* references = xrefs->FindContaining(start))
            preview->PreviewNote(m_analysis, xrefs, references, start);
        else
            preview->PreviewNote(m_analysis, std::const_pointer_cast<zefra::Strings>(m_model->GetStrings()), s, start);
    }
    const StringDangerInfo danger = m_model->GetDanger(*s);
    // Shows the message of the highest level. A later source replaces the text only when its level
    // is strictly higher: with anomaly 2, YARA 3 and Tilmarex 3, the YARA text stays.
    std::uint8_t level = 0;
    if (danger.anomaly) {
        level = danger.anomaly;
        wxLogStatus("%s", danger.anomalyText);
    }
    if (danger.yara > level) {
        level = danger.yara;
        wxLogStatus("%s", danger.yaraText);
    }
    // Tilmarex levels below 2 are not reported in the status, even if nothing else was found.
    if (danger.tilmarex > level && danger.tilmarex >= 2)
        wxLogStatus("%s", danger.tilmarexText);
}

void StringView::OnStringActivated(VirtualListEvent& event)
{
    // A negative row means that no row was hit; it is tested before the conversion to an unsigned
    // type.
    const zefra::String* s = m_model && event.GetRow() >= 0 ? m_model->GetStringAt(std::size_t(event.GetRow())) : nullptr;
    if (s)
        m_panel->ViewAs(s->GetStart(), VIEW_AUTOMATIC, true, true);
}

void StringView::OnContextMenu(VirtualListEvent& event)
{
    const std::vector<const zefra::String*> strings = GetSelectedStrings();
    std::unique_ptr<wxMenu> menu;
    if (strings.size() == 1) {
        // m_model needs no check here, because GetSelectedStrings returns nothing without one.
        menu = m_panel->CreateContextMenu(m_model->GetStrings(), strings.front(), strings.front()->GetStart(), false);
    } else if (strings.size() > 1) {
        std::vector<std::shared_ptr<const zefra::String>> shared;
        shared.reserve(strings.size());
        for (const zefra::String* s : strings)
            shared.push_back(m_model->Share(s));
        menu = m_panel->CreateMultiStringsMenu(std::move(shared));
    }
    // PopupMenu returns only after the menu is closed, so the menu may be destroyed at the end of
    // this function.
    if (menu)
        m_list->PopupMenu(menu.get(), event.GetPosition());
}

void StringView::OnColumnSorted(VirtualListEvent& event)
{
    // With no model or no sort column there is nothing to reorder, and the event is left to other
    // handlers.
    if (!m_model || m_list->GetSortColumn() < 0) {
        event.Skip();
        return;
    }
    // Keep the selection across the new order.
    const std::vector<const zefra::String*> selected = GetSelectedStrings();
    SortAsList(*m_model);
    // The same model was reordered in place, so the list has to be told that its rows now stand
    // for other strings.
    m_list->RowsChanged();
    SelectStrings(selected);
}

void StringView::OnSearch(wxCommandEvent&)
{
    // Also reached when digits are typed into the minimum score control, since the event table
    // sends its text events here.
    Rebuild(true);
}

void StringView::OnMinScore(wxSpinEvent&)
{
    Rebuild(true);
}

void StringView::OnFilterChanged(wxCommandEvent&)
{
    ConfigStore* cache = m_hub->GetCache();
    // The states of all boxes are written, not just the one that changed.
    for (std::size_t i = 0; i < std::size(kBoxes); ++i)
        cache->Write(kBoxes[i].key, m_boxes[i]->GetValue());
    Rebuild(true);
}

void StringView::OnAnnotationFinished(AnnotationEvent& event)
{
    event.Skip();
    const zefra::Tag tag = event.GetTag();
    const bool cleanLib = GetBox(ID_CLEAN_LIB)->GetValue();
    // Tilmarex hits decide which rows exist only while CLEAN/LIB is off, as the filter hides by
    // hit level then. With the box on they affect only colours and messages, and the cheaper
    // branch below will do.
    if (tag == zefra::Strings::tag || (tag == zefra::Tilmarex::tag && !cleanLib)) {
        m_strings = m_analysis->GetAnnotation<zefra::Strings>();
        if (!m_strings)
            return;
        // The user did not ask for this change, so the selection is kept, unlike after a change of
        // filter.
        Rebuild(false);
    } else if (tag == zefra::Anomalies::tag || tag == zefra::Tilmarex::tag || tag == zefra::Signatures::tag) {
        if (m_model) {
            // The set of rows and their order stay as they are; only the cells are drawn again
            // with the new findings.
            m_model->ReloadDecorations();
            m_list->RefreshRows();
        }
    }
}

void StringView::ShowFinishedResults()
{
    // The list reads the decorations (anomalies, signatures) as it is built.
    if (!m_analysis->HasAnnotation(zefra::Strings::tag))
        return;
    // Replays the finished event for results that were there before the view was opened, so that
    // both cases take the same path.
    AnnotationEvent finished(EVT_ANNOTATION_FINISHED, m_analysisId, zefra::Strings::tag);
    OnAnnotationFinished(finished);
}

void StringView::OnAnalysisFinished(AnalysisEvent& event)
{
    event.Skip();
    if (m_analysis->HasAnnotation(zefra::Strings::tag))
        return;
    // The analysis ended without strings: the list lets go of the old model before the view drops
    // its own reference.
    m_list->SetSource(nullptr);
    m_model.reset();
    m_count->SetLabel(wxString());
}

void StringView::OnSettingsChanged(wxCommandEvent& event)
{
    event.Skip();
    const auto charset = static_cast<AsciiCharset>(ReadLong(m_hub->GetConfig(), "GUI/Charset", 1));
    // The event covers any setting, while filtering and sorting again can be slow, so only a new
    // charset causes a rebuild.
    if (charset == m_charset)
        return;
    // Stored before the rebuild, which passes it to the new model; search, cell text and sort
    // order all depend on it.
    m_charset = charset;
    Rebuild(true);
}

void StringView::OnThemeChanged(wxCommandEvent& event)
{
    event.Skip();
    ApplyTheme();
}

void StringView::ApplyTheme()
{
    ApplyListTheme(true);
    Refresh();
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Nothing refers to this object by name: its constructor runs during static initialisation, and
// the view is created later through the function given here.
const ViewRegistration kRegistration({
    .id = VIEW_STRINGS,
    .name = "Strings",
    .icon = "wxART_VIEW_STR",
    .functionKey = 6,
    .helpPage = "/ui/views/strings.html",
    .create = [](ViewHost* workspace, wxWindow* parent, bool) -> View* {
        // The parent window owns its children and deletes them, so the plain pointer needs no
        // other owner.
        return new StringView(workspace, parent);
    },
    .menu = {7, "&Strings", "Display strings"},
});

} // namespace
