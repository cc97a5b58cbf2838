// The summary's style classes and the boxes drawn in markup editors: the
// layout map and its entropy strip, the file information, type, metadata,
// report, anomalies and similarity boxes.
#include "gui/views/summary.h"

#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/lookup/lookup.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/data/components.h"
#include "engine/report/template.h"
#include "gui/app/events.h"
#include "gui/markup/bmleditor.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/format.h"
#include "gui/toolkit/theme.h"

#include <wx/artprov.h>
#include <wx/statbmp.h>

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <thread>

namespace {

// Indexed by the result of RegionRights, 0 to 5, so the order here and the numbers returned there
// must change together. The legend of the layout map draws the same six patterns beside their
// letters.
const wxBrushStyle kRightsBrushes[6] = {wxBRUSHSTYLE_SOLID, wxBRUSHSTYLE_HORIZONTAL_HATCH, wxBRUSHSTYLE_VERTICAL_HATCH,
                                        wxBRUSHSTYLE_CROSS_HATCH, wxBRUSHSTYLE_FDIAGONAL_HATCH,
                                        wxBRUSHSTYLE_CROSSDIAG_HATCH};

// ChangeLightness takes 100 as unchanged, so 120 gives a somewhat brighter colour, used here for
// the look under the pointer.
wxColour Lighter(const wxColour& c) { return c.ChangeLightness(120); }

// Step i of 64 on the way from the normal to the selected background: 0 is the normal background
// itself, and 63 stops just short of the selected one.
wxColour Shade(const Theme& theme, int i)
{
    const wxColour n = theme.GetNormalBackground(), s = theme.GetSelectedBackground();
    // Flooring a double rounds falling channels the same way as rising ones. From 255 to 0 at i =
    // 1, the step is -3.98, which floors to -4 and gives 251, where integer division would give
    // 252.
    auto channel = [i](int a, int b) { return std::uint8_t(a + (int)std::floor((b - a) * i / 64.0)); };
    return wxColour(channel(n.Red(), s.Red()), channel(n.Green(), s.Green()), channel(n.Blue(), s.Blue()));
}

// A fixed blend, 40/256 or about a sixth of the way from the normal to the selected background. A
// channel going from 255 to 0 becomes 216. Only the "Low entropy" sample of the legend uses it.
wxColour Tint(const Theme& theme)
{
    const wxColour n = theme.GetNormalBackground(), s = theme.GetSelectedBackground();
    auto channel = [](int a, int b) { return std::uint8_t(a + (b - a) * 40 / 256); };
    return wxColour(channel(n.Red(), s.Red()), channel(n.Green(), s.Green()), channel(n.Blue(), s.Blue()));
}

// Indexed by the file type's category number, so the order must follow those values. BuildFileType
// falls back to entry 0 for a number outside the table.
const wxString kFileCategoryNames[8] = {"UNKNOWN", "Program", "Image", "Sound",
                                    "Archive", "Document", "FileSystem", "Database"};

// Picks the colour column of a region in the layout map, 1 to 7. Slot 0 is not returned: it is the
// neutral look the legend uses to show the access patterns alone.
int RegionSlot(const zefra::Region& region, std::size_t index)
{
    // A region outside the sections counts as the header when it comes first in the mapping and as
    // overlay anywhere else, so callers must pass its index in the full region list.
    if (region.GetSection() == 0)
        return index == 0 ? 1 : 7;
    // The code test comes first, so a region that is both code and resource is coloured as code.
    if (region.IsCode())
        return 2;
    // Slot 5 (index) is kept for regions the formats mark as index; no
    // format marks one yet.
    if (region.IsResource())
        return 4;
    // Whatever matches no test above is shown as data.
    return 3;
}

// Turns access rights into an index of kRightsBrushes: 0 none, 1 R, 2 W, 3 RW, 4 executable, 5
// executable and writable.
int RegionRights(const zefra::Region& region)
{
    // For executable regions the read right is not looked at: execute-only shares index 4 with RX,
    // and WX shares 5 with RWX.
    if (region.IsExecutable())
        return region.IsWritable() ? 5 : 4;
    if (region.IsWritable())
        return region.IsReadable() ? 3 : 2;
    return region.IsReadable() ? 1 : 0;
}

// The number of bytes one line of the map stands for: a 32nd of the file. A 64 KiB file gives
// 2048, so a region of 4096 bytes takes 4096 / 2048 + 1 = 3 lines. The map and the strip must both
// use this value, or their lines stop matching.
std::uint64_t LayoutUnit(const zefra::Analysis& analysis)
{
    const auto file = analysis.GetFile();
    // A missing file, or one under 32 bytes, gives 0 here. It is raised to 1 because the unit is a
    // divisor in the line count.
    const std::uint64_t unit = file ? file->GetSize() / 32 : 0;
    return unit ? unit : 1;
}

} // namespace

// Some editors are made only when their box first has a result, so null ones are passed over here.
void Summary::BuildStyles()
{
    for (BinaryMarkupEditor* editor : {m_layout, m_entropy, m_info, m_type, m_metadata, m_similarity, m_anomalies, m_report})
        if (editor)
            StyleEditor(editor);
}

// Registers the markup classes of one editor and keeps their ids in m_styles. Ids belong to the
// editor that returned them, so each branch sets only its own box's fields. This has to run before
// the box is built: until then the ids are all 0.
void Summary::StyleEditor(BinaryMarkupEditor* editor)
{
    const Theme& t = m_hub->GetTheme();
    const wxColour none = wxNullColour;
    const MarkupStyle T;
    Styles& s = m_styles;
    auto shade = [&](int i) { return MarkupStyle(t.GetNormalForeground(), Shade(t, i), none); };

    if (editor == m_layout) {
        // One class for each pairing of rights and slot, 48 in all. The slot chooses the colour
        // and the rights choose the brush, so BuildLayoutMap can look up a region's class directly
        // as sec[slot][rights].
        for (int rights = 0; rights < 6; ++rights)
            for (int slot = 0; slot < 8; ++slot) {
                wxColour text, back;
                if (slot == 0) {
                    text = back = t.GetDimForeground();
                } else {
                    back = t.GetPaletteBackground(slot - 1);
                    // A palette entry equal to the page's own background would leave the block
                    // invisible, so its border colour stands in.
                    if (back == t.GetNormalBackground())
                        back = t.GetPaletteBorder(slot - 1);
                    text = rights == 0 ? t.GetPaletteForeground(slot - 1) : t.GetNormalForeground();
                }
                const MarkupStyle normal(text, back, t.GetDimBackground(), 0, kRightsBrushes[rights]);
                const MarkupStyle hover(text, Lighter(back), t.GetDimBackground(), 0, kRightsBrushes[rights]);
                s.sec[slot][rights] = m_layout->AddMarkup(normal, hover, 0x26, wxString::Format("sec-%d-%d", slot, rights));
            }
        s.entHigh = m_layout->AddMarkup(MarkupStyle(t.GetSelectedForeground(), t.GetSelectedBackground(), t.GetDimBackground()),
                                        MarkupStyle(), 0, "ent-high");
        s.entLow = m_layout->AddMarkup(MarkupStyle(t.GetSelectedForeground(), Tint(t), t.GetDimBackground()), MarkupStyle(),
                                       0, "ent-low");
    } else if (editor == m_entropy) {
        // Emptied first because the styles can be built again: ids from an earlier run would
        // otherwise stay in the set.
        s.stripShades.clear();
        for (int i = 0; i < 64; ++i) {
            // Normal and hover looks are the same, so the pointer can be followed over the strip
            // without any cell changing colour.
            s.stripShade[i] = m_entropy->AddMarkup(shade(i), shade(i), bml::Hover, wxString::Format("ent-%d", i));
            s.stripShades.insert(s.stripShade[i]);
        }
    } else if (editor == m_info) {
        s.gkey = m_info->AddMarkup(MarkupStyle(t.GetDimForeground(), t.GetNormalBackground(), none), T, 1, "gkey");
        s.gval = m_info->AddMarkup(T, T, bml::Selectable, "gval");
    } else if (editor == m_type) {
        s.cls = m_type->AddMarkup(MarkupStyle(t.GetDimForeground(), t.GetNormalBackground(), none), T, 1, "class");
        s.name = m_type->AddMarkup(MarkupStyle(t.GetNormalForeground(), t.GetNormalBackground(), none, 1), T, 1, "name");
    } else if (editor == m_metadata) {
        s.mkey = m_metadata->AddMarkup(MarkupStyle(t.GetDimForeground(), t.GetNormalBackground(), none), T, 1, "mkey");
        s.mval = m_metadata->AddMarkup(T, T, bml::Selectable, "mval");
        s.mcat = m_metadata->AddMarkup(MarkupStyle(t.GetPaletteForeground(0), t.GetPaletteBackground(0), none), T, 1, "mcat");
    } else if (editor == m_similarity) {
        auto pair = [&](const wxColour& fg, const wxColour& bg, const char* name) {
            const MarkupStyle look(fg, bg, none);
            return m_similarity->AddMarkup(look, look, bml::Selectable, name);
        };
        s.lib = pair(t.GetInfoForeground(), t.GetInfoBackground(), "lib");
        s.mal = pair(t.GetErrorForeground(), t.GetErrorBackground(), "mal");
        s.clean = pair(t.GetSuccessForeground(), t.GetSuccessBackground(), "clean");
        s.dim = m_similarity->AddMarkup(MarkupStyle(t.GetDimForeground(), none, none), T, bml::Selectable, "dim");
    } else if (editor == m_anomalies) {
        auto level = [&](const wxColour& fg, const wxColour& bg, const char* name) {
            // The hover look differs from the normal one only by a border in the text colour,
            // which marks the name as something to click.
            return m_anomalies->AddMarkup(MarkupStyle(fg, bg, none), MarkupStyle(fg, bg, fg), bml::Link, name);
        };
        s.odd = level(t.GetNeutralForeground(), t.GetNeutralBackground(), "odd");
        s.trace = level(t.GetInfoForeground(), t.GetInfoBackground(), "trace");
        s.warn = level(t.GetWarningForeground(), t.GetWarningBackground(), "warn");
        s.error = level(t.GetErrorForeground(), t.GetErrorBackground(), "error");
        s.cat = m_anomalies->AddMarkup(T, T, 0, "cat");
    } else if (editor == m_report) {
        // The report shows entropy in the strip's shades.
        s.reportShades.clear();
        // Only the set of ids is kept, with no array by shade: the report's text picks its classes
        // by name, so nothing here needs the id of one given shade.
        for (int i = 0; i < 64; ++i)
            s.reportShades.insert(m_report->AddMarkup(shade(i), shade(i), bml::Hover, wxString::Format("ent-%d", i)));
        const MarkupStyle dim(t.GetDimForeground(), t.GetNormalBackground(), none);
        // The names given to the report's classes are the tags that markup text uses, as [dim],
        // [block1] and [color1] in BuildReport. Renaming a class therefore also means changing the
        // texts that use it.
        m_report->AddMarkup(dim, dim, bml::Selectable, "dim");
        m_report->AddMarkup(T, T, bml::Selectable, "normal");
        auto address = [&](const wxColour& fg, const wxColour& bg, const wxColour& border, const char* name) {
            return m_report->AddMarkup(MarkupStyle(fg, bg, none), MarkupStyle(fg, Lighter(bg), border), 6, name);
        };
        s.rva = address(t.rva.foreground, t.rva.background, t.rva.border, "rva");
        s.fa = address(t.offset.foreground, t.offset.background, t.offset.border, "fa");
        s.va = address(t.va.foreground, t.va.background, t.va.border, "va");
        s.vfile = m_report->AddMarkup(MarkupStyle(t.GetPaletteForeground(2), t.GetPaletteBackground(2), none),
                                      MarkupStyle(t.GetPaletteForeground(2), Lighter(t.GetPaletteBackground(2)),
                                                  t.offset.border),
                                      0x86, "vfile");
        // Each palette entry gives two classes: "block" puts text on the palette's background,
        // while "color" keeps the normal background and uses the palette's border colour for the
        // letters.
        for (unsigned k = 0; k < 8; ++k) {
            m_report->AddMarkup(MarkupStyle(t.GetPaletteForeground(k), t.GetPaletteBackground(k), t.GetPaletteBackground(k)),
                                T, 1, wxString::Format("block%u", k));
            m_report->AddMarkup(MarkupStyle(t.GetPaletteBorder(k), t.GetNormalBackground(), t.GetNormalBackground()), T,
                                0x14, wxString::Format("color%u", k));
        }
        const MarkupStyle err(t.GetErrorForeground(), t.GetErrorBackground(), none);
        m_report->AddMarkup(err, err, 1, "error");
    }
}

// Draws each planned region as a block of lines in one group, then the legend. The class ids come
// from StyleEditor, and the line counts from LayoutPlan, which BuildEntropyStrip calls with the
// same arguments so that both columns stay level.
void Summary::BuildLayoutMap()
{
    CountBuild(BOX_LAYOUT);
    m_layout->Clear();
    const std::uint64_t unit = LayoutUnit(*m_analysis);
    const std::vector<zefra::Region> regions = m_analysis->GetMapping()->GetRegions();
    const std::vector<std::uint32_t> plan = LayoutPlan(regions, unit);
    // The plan can be shorter than the region list, and its entry r belongs to region r, so the
    // loop runs over the plan.
    for (std::size_t r = 0; r < plan.size(); ++r) {
        const zefra::Region& region = regions[r];
        // The group carries the region's start address, which tells it apart from the legend's
        // groups, made with -1.
        m_layout->BeginGroup(m_styles.sec[RegionSlot(region, r)][RegionRights(region)], std::int64_t(region.GetStart()),
                             wxString());
        const std::uint32_t n = plan[r];
        // A planned region has at least one line, since its count is size / unit + 1, so this
        // cannot wrap below zero.
        const std::uint32_t last = n - 1;
        const std::uint32_t nameLine = n > 3 ? n / 2 - 1 : n / 2;
        // Escaped before it is cut, because escaping can lengthen the text. At most 11 characters
        // leave a free cell on both sides of the 13-cell block.
        const wxString name = wxString(zefra::EscapeControls(region.GetName())).substr(0, 11);
        const wxString size = "(" + FormatHumanSize(region.GetSize()) + ")";
        for (std::uint32_t j = 0; j < n; ++j) {
            const unsigned width = (n > 1 && j == last) ? 12 : 13;
            wxString line;
            if (j == nameLine)
                line = wxString(' ', (13 - name.length()) / 2) + name;
            else if (n > 3 && j == nameLine + 1)
                line = wxString(' ', (13 - std::min<size_t>(size.length(), 13)) / 2) + size;
            // Fills the line with spaces so that the background colour spans the block. ".text"
            // gets 4 spaces before it, making 9 characters, and 4 more here. The test keeps the
            // unsigned subtraction from wrapping when a size text is wider than the block.
            if (line.length() < width)
                line += wxString(' ', width - line.length());
            m_layout->AppendText(line.ToStdWstring().c_str(), line.length(), unsigned(line.length()), 0);
            m_layout->NewLine();
        }
        m_layout->EndGroup();
    }
    // Regions beyond the plan's limits are not drawn, only counted, so that the reader knows the
    // map is cut short.
    if (plan.size() < regions.size()) {
        m_layout->AppendText(wxString::Format("+%zu regions", regions.size() - plan.size()), 0);
        m_layout->NewLine();
    }
    m_layout->NewLine();
    m_layout->NewLine();
    m_layout->AppendText(L"Legend:", 7, 7, 0);
    m_layout->NewLine();
    m_layout->NewLine();
    struct Sample
    {
        int slot, rights;
        const wchar_t* text;
    };
    // Left column: an access pattern and its letters. Right column: a colour slot and its name.
    // The numbers are those of RegionRights and RegionSlot and must follow any change there. There
    // are six patterns but seven slots, so the last row has no left half.
    const Sample rows[7][2] = {
        {{0, 1, L" R    "}, {1, 0, L" Hdr"}},  {{0, 2, L" W    "}, {2, 0, L" Code"}},
        {{0, 3, L" RW   "}, {3, 0, L" Data"}}, {{0, 4, L" RX   "}, {5, 0, L" Index"}},
        {{0, 5, L" RWX  "}, {4, 0, L" Rsrc"}}, {{0, 0, L" -    "}, {6, 0, L" Dbg"}},
        {{-1, 0, nullptr}, {7, 0, L" Ovl"}},
    };
    for (const auto& row : rows) {
        if (row[0].text) {
            m_layout->BeginGroup(m_styles.sec[0][row[0].rights], -1, wxString());
            m_layout->AppendSpaces(2, 0);
            m_layout->EndGroup();
            m_layout->AppendText(row[0].text, wcslen(row[0].text), unsigned(wcslen(row[0].text)), 0);
        } else {
            // Takes the place of the 2-cell sample and its 6-character label, so the right column
            // stays aligned.
            m_layout->AppendSpaces(8, 0);
        }
        m_layout->BeginGroup(m_styles.sec[row[1].slot][0], -1, wxString());
        m_layout->AppendText(L"..", 2, 2, 0);
        m_layout->EndGroup();
        m_layout->AppendText(row[1].text, wcslen(row[1].text), unsigned(wcslen(row[1].text)), 0);
        m_layout->NewLine();
        m_layout->NewLine();
    }
    for (auto [markup, text] : {std::pair<std::uint8_t, const wchar_t*>{m_styles.entHigh, L" High entropy"},
                                {m_styles.entLow, L" Low entropy"}}) {
        m_layout->AppendSpaces(2, markup);
        m_layout->AppendText(text, wcslen(text), unsigned(wcslen(text)), 0);
        m_layout->NewLine();
        m_layout->NewLine();
    }
    m_layout->Commit();
    // The editor's height depends on its lines. wxWidgets caches a window's best size, so without
    // this the next layout would still use the height of the old content.
    m_layout->InvalidateBestSize();
}

// Draws one cell for each line of the layout map, shaded by the entropy of the bytes that line
// covers. It counts as a build of the layout box, as the map does, so building both adds two.
void Summary::BuildEntropyStrip()
{
    CountBuild(BOX_LAYOUT);
    m_entropy->Clear();
    // Stays null until the entropy result exists. The strip is then drawn at its full height in
    // shade 0, so the later rebuild changes colours and not the layout.
    std::shared_ptr<zefra::Entropy> entropy;
    if (m_analysis->HasAnnotation(zefra::MakeTag("ETPY")))
        entropy = m_analysis->GetAnnotation<zefra::Entropy>();
    const std::uint64_t unit = LayoutUnit(*m_analysis);
    const auto mapping = m_analysis->GetMapping();
    const std::vector<zefra::Region> regions = mapping->GetRegions();
    // The strip follows the map: the same regions, the same lines each.
    const std::vector<std::uint32_t> plan = LayoutPlan(regions, unit);
    for (std::size_t r = 0; r < plan.size(); ++r) {
        const zefra::Region& region = regions[r];
        const std::uint32_t n = plan[r];
        // The bytes each line stands for. A region of 4096 bytes on 3 lines gives 1365, so the
        // lines begin 0, 1365 and 2730 bytes into it.
        const std::uint64_t d = region.GetSize() / n;
        const std::uint64_t offset = region.GetOffset();
        for (std::uint32_t j = 0; j < n; ++j) {
            std::uint8_t e = 0;
            if (entropy) {
                // The range is kept within the region's last byte. For an empty region, max(size,
                // 1) - 1 is 0 rather than a wrapped huge number, and the range is the single
                // offset where it starts.
                const std::uint64_t begin = offset + j * d;
                const std::uint64_t end =
                    std::min(offset + std::max<std::uint64_t>(region.GetSize(), 1) - 1, begin + d);
                // The entropy result is asked by address, so both file offsets go through the
                // mapping first.
                e = entropy->GetEntropyForRange(mapping->Offset2Ea(begin), mapping->Offset2Ea(end));
            }
            // Dividing by 4 brings 0 to 255 down to the 64 shades: 200 uses shade 50. The
            // undivided value goes along with the cell, so the precision lost in the colour is not
            // lost to the element.
            m_entropy->AppendText(L" ", 1, 1, m_styles.stripShade[e / 4], e);
            m_entropy->NewLine();
        }
    }
    m_entropy->Commit();
    m_entropy->InvalidateBestSize();
}

// Writes one "key: value" line. The key and its colon fill 25 cells, so values line up: "MD5" is
// followed by the colon and 21 spaces.
void Summary::AddRow(BinaryMarkupEditor* editor, const wxString& key, const wxString& value, std::uint8_t keyMarkup,
                     std::uint8_t valueMarkup)
{
    // Keys and values come from the file (names, version texts): its
    // control characters show escaped.
    const wxString shownKey = zefra::EscapeControls(key.ToStdWstring());
    // Padding is worked out from the escaped key, since that is the text on screen. A key longer
    // than 24 characters gets none and pushes only its own value to the right.
    wxString k = shownKey + ":";
    if (shownKey.length() < 24)
        k += wxString(' ', 24 - shownKey.length());
    editor->AppendText(k, keyMarkup);
    editor->AppendText(zefra::EscapeControls(value.ToStdWstring()), valueMarkup, 0, -1, 0, true);
    editor->NewLine();
}

// Can run before the hashes exist: name and size come from the file itself, and the hash rows
// appear once the entropy result is there. Without a file the name is empty and the size is 0.
void Summary::BuildHashes()
{
    CountBuild(BOX_INFO);
    ShowHeader(BOX_INFO);
    m_info->Clear();
    const auto file = m_analysis->GetFile();
    const std::uint64_t size = file ? file->GetSize() : 0;
    AddRow(m_info, "File name", file ? wxString(file->GetName()) : wxString(), m_styles.gkey, m_styles.gval);
    AddRow(m_info, "File size", wxString::Format("%llu bytes (%s)", (unsigned long long)size, FormatHumanSize(size)),
           m_styles.gkey, m_styles.gval);
    if (m_analysis->HasAnnotation(zefra::MakeTag("ETPY"))) {
        if (const auto e = m_analysis->GetAnnotation<zefra::Entropy>()) {
            // These four keep their rows even when a digest is empty, which then reads "<not
            // computed>". The import and Rich header hashes below get a row only when they have a
            // value.
            const std::pair<const char*, std::string> always[] = {
                {"MD5", e->GetMd5()}, {"SHA1", e->GetSha1()}, {"SHA256", e->GetSha256()}, {"TLSH", e->GetTlsh()}};
            for (const auto& [key, value] : always)
                AddRow(m_info, key, value.empty() ? wxString("<not computed>") : wxString::FromUTF8(value),
                       m_styles.gkey, m_styles.gval);
            if (!e->GetImpHash().empty())
                AddRow(m_info, "Imphash", wxString::FromUTF8(e->GetImpHash()), m_styles.gkey, m_styles.gval);
            if (!e->GetRichHash().empty())
                AddRow(m_info, "RichHeader hash", wxString::FromUTF8(e->GetRichHash()), m_styles.gkey, m_styles.gval);
        }
    }
    m_info->Commit();
    m_info->InvalidateBestSize();
}

// Sets the icon on every call, but writes the category and type name only once the file type
// result is there. The lines are centred for the editor's present width, so they need another run
// when that width changes.
void Summary::BuildFileType()
{
    CountBuild(BOX_TYPE);
    ShowHeader(BOX_TYPE);
    const auto type = m_analysis->GetOrCreate<zefra::FileType>();
    const int iconSize = m_hub->GetIconSize(64);
    m_typeIcon->SetBitmap(wxArtProvider::GetBitmap(GetFileTypeArtId(type->GetCategory()), "wxART_FRAME_ICON_C",
                                                   wxSize(iconSize, iconSize)));
    m_type->Clear();
    // With one column or none there is no width to centre in, and the editor is left empty.
    const int c = m_type->GetVisibleColumns();
    if (c > 1 && m_analysis->HasAnnotation(zefra::MakeTag("FSTC"))) {
        // As an unsigned number a negative category becomes a large one, so the single test
        // against 8 below catches both ends.
        const unsigned category = type->GetCategory();
        const wxString lines[2] = {" " + kFileCategoryNames[category < 8 ? category : 0] + " ",
                                   " " + wxString::FromUTF8(type->GetFiletypeName()) + " "};
        const std::uint8_t markups[2] = {m_styles.cls, m_styles.name};
        for (int i = 0; i < 2; ++i) {
            const int n = int(lines[i].length());
            // Spaces on both sides carry the line's own class, so its background spans the whole
            // width. When the free cells are odd in number, the extra one goes after the text: 20
            // columns and 9 characters give 5 before and 6 after. A text as wide as the editor or
            // wider is written whole.
            if (n < c) {
                const int before = (c - n) / 2, after = (c - n) / 2 + (c - n) % 2;
                if (before)
                    m_type->AppendSpaces(unsigned(before), markups[i]);
                m_type->AppendText(lines[i], markups[i]);
                if (after)
                    m_type->AppendSpaces(unsigned(after), markups[i]);
            } else {
                m_type->AppendText(lines[i], markups[i]);
            }
            m_type->NewLine();
        }
    }
    m_type->Commit();
}

// Lists the metadata group by group. MakeEditor must come before the first use of m_metadata,
// which is null until this box first has a result.
void Summary::BuildMetadata()
{
    CountBuild(BOX_METADATA);
    ShowHeader(BOX_METADATA);
    MakeEditor(BOX_METADATA);
    const auto type = m_analysis->GetOrCreate<zefra::FileType>();
    m_metadata->Clear();
    for (const zefra::MetadataGroup& group : type->GetMetadata()) {
        const bool named = !group.name.empty();
        if (named) {
            m_metadata->AppendText(zefra::EscapeControls(wxString::FromUTF8(group.name).ToStdWstring()) + ":",
                                   m_styles.mcat);
            m_metadata->NewLine();
        }
        for (const auto& [key, value] : group.entries) {
            // Entries of a named group are indented under its heading. AddRow counts the two
            // spaces as part of the key, so the values of all groups still share one column.
            const wxString k = (named ? "  " : "") + wxString::FromUTF8(key);
            std::wstring v = value;
            // Line breaks become spaces before AddRow sees them, since it would otherwise show
            // them as escapes.
            std::replace(v.begin(), v.end(), L'\n', L' ');
            std::replace(v.begin(), v.end(), L'\r', L' ');
            // A value over 96 characters is cut to 94 plus "..", 96 again. The cut comes before
            // AddRow's escaping, so a value with control characters can still show longer.
            if (v.size() > 96)
                v = v.substr(0, 94) + L"..";
            AddRow(m_metadata, k, v, m_styles.mkey, m_styles.mval);
        }
    }
    m_metadata->Commit();
    m_metadata->InvalidateBestSize();
}

wxDEFINE_EVENT(EVT_SUMMARY_REPORT_RENDERED, wxThreadEvent);

// Ends in one of four ways: a hint for text files, a worker started for a known type, "no report"
// for an unknown one, or an error text. With a worker, the box shows a notice until
// OnReportRendered puts the result in its place.
void Summary::BuildReport()
{
    // Every render has its own number, unique in the process: a result
    // whose number is not the page's latest is dropped.
    static int renders = 0;
    CountBuild(BOX_REPORT);
    ShowHeader(BOX_REPORT);
    MakeEditor(BOX_REPORT);
    m_report->Clear();
    // Taking a new number before any branch makes a render still under way stale, even when this
    // call starts none itself.
    m_reportRequest = ++renders;
    m_reportPending = false;
    try {
        const auto type = m_analysis->GetOrCreate<zefra::FileType>();
        if (type->IsText()) {
            m_report->AppendMarkupText("It looks like this file only contains [block1]text[/block1]. Press F4 to "
                                       "display its content in a [color1]text editor[/color1]",
                                       0);
        } else if (type->GetCategory() != zefra::CATEGORY_UNKNOWN) {
            const std::filesystem::path relative = zefra::ReportTemplatePath(zefra::ReportTemplateName(*type));
            const auto environment = m_analysis->GetEnvironment();
            // Thrown only to reach the handler below, which shows the reason in the box.
            if (!environment)
                throw std::runtime_error("no data folder to read templates from");
            const std::filesystem::path path = environment->ResolveDataPath(relative);
            // The report walks every symbol and structure of the file, which
            // on a large program takes longer than the page may keep the
            // user waiting: a worker renders it, and the box says so until
            // the result comes. The worker holds the analysis, not the page.
            m_reportPending = true;
            m_report->AppendMarkupText("[dim]Rendering the report...[/dim]", 0);
            // Everything the thread needs is captured by value, and `this` is not among it: the
            // thread is detached and may outlive the page. The result can travel only through the
            // queued event.
            std::thread([analysis = m_analysis, path, request = m_reportRequest, id = m_analysisId] {
                auto* event = new wxThreadEvent(EVT_SUMMARY_REPORT_RENDERED, id);
                event->SetInt(request);
                // An exception leaving a thread's function ends the whole process, so both
                // handlers turn it into a failure event. The event is queued after success and
                // failure alike, so a waiting page gets an answer.
                try {
                    event->SetPayload(analysis->RunTemplate(path));
                } catch (const std::exception& e) {
                    event->SetExtraLong(1);
                    event->SetString(wxString::FromUTF8(e.what()));
                } catch (...) {
                    event->SetExtraLong(1);
                    event->SetString("unknown failure");
                }
                QueueToHub(event);
            }).detach();
        } else {
            m_report->AppendMarkupText("[dim]no report[/dim]", 0);
        }
    } catch (const std::exception& e) {
        // Drops whatever was written before the failure. The message then goes in as plain text,
        // because brackets in it would otherwise be read as markup.
        m_report->Clear();
        m_report->AppendPlainText("Error while rendering template : " + wxString::FromUTF8(e.what()), 0);
    }
    m_report->Commit();
    m_report->InvalidateBestSize();
}

// Replaces the waiting notice with the rendered report or the reason it failed. Skipping the event
// lets other handlers on the hub see it too; since numbers are unique in the process, a page
// ignores results meant for another.
void Summary::OnReportRendered(wxThreadEvent& event)
{
    event.Skip();
    // If render 4 is followed by render 5, the event of 4 is dropped here and 5 is shown. The
    // pending flag also rejects a second event with the same number. Returning before Freeze keeps
    // Freeze and Thaw paired.
    if (event.GetInt() != m_reportRequest || !m_reportPending)
        return; // a later render replaced this one
    m_reportPending = false;
    m_page->Freeze();
    m_report->Clear();
    if (event.GetExtraLong() != 0)
        m_report->AppendPlainText("Error while rendering template : " + event.GetString(), 0);
    else
        m_report->AppendMarkupText(event.GetPayload<std::wstring>(), 0);
    m_report->Commit();
    m_report->InvalidateBestSize();
    // The Build methods here do not lay the page out. This handler runs on its own when the worker
    // finishes, so it must fit the page to the report's new height itself.
    Relayout();
    m_page->Thaw();
}

// Writes one line per record: its name as a link coloured by level, then its description. Before
// the anomaly result exists the box stays empty; "no anomaly found" appears only for a result
// without records.
void Summary::BuildAnomalies()
{
    CountBuild(BOX_ANOMALIES);
    ShowHeader(BOX_ANOMALIES);
    MakeEditor(BOX_ANOMALIES);
    m_anomalies->Clear();
    if (m_analysis->HasAnnotation(zefra::MakeTag("ANOM"))) {
        if (const auto anomalies = m_analysis->GetAnnotation<zefra::Anomalies>()) {
            const auto& records = anomalies->GetRecords();
            // Indexed by the record's level, from 0 for trace to 3 for error.
            const std::uint8_t classes[4] = {m_styles.trace, m_styles.odd, m_styles.warn, m_styles.error};
            for (std::size_t i = 0; i < records.size(); ++i) {
                const zefra::AnomalyRecord& record = *records[i];
                // A level outside the table takes the nearest end: -1 is shown as trace and 7 as
                // error. The element below stores i + 1, so the first record carries 1 and whoever
                // reads it back must subtract one.
                const std::uint8_t markup = classes[std::clamp(record.level, 0, 3)];
                // The element carries its record, which a click previews.
                m_anomalies->AppendText(" " + wxString(record.name) + " ", markup, i + 1);
                // The gap has the plain class, so the link's colour and click area end with the
                // name.
                m_anomalies->AppendText(" ", m_styles.cat);
                m_anomalies->AppendPlainText(record.description, m_styles.cat);
                m_anomalies->NewLine();
            }
            if (records.empty())
                m_anomalies->AppendText("no anomaly found", m_styles.cat);
        }
    }
    m_anomalies->Commit();
    m_anomalies->InvalidateBestSize();
}

// Shows the matched families from the highest score down, then how many matches are library code
// and how many are clean code.
void Summary::BuildSimilarity()
{
    CountBuild(BOX_SIMILARITY);
    m_similarity->Clear();
    const auto tilmarex = m_analysis->GetOrCreate<zefra::Tilmarex>();
    // Copied into a vector because the result's own container is left in its order. The stable
    // sort keeps families with equal scores in that order, so the list does not shuffle between
    // rebuilds.
    std::vector<std::pair<std::string, float>> families(tilmarex->GetFamilies().begin(), tilmarex->GetFamilies().end());
    std::stable_sort(families.begin(), families.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [family, score] : families) {
        m_similarity->AppendText(" " + wxString::FromUTF8(family) + " ", m_styles.mal);
        m_similarity->AppendText(wxString::Format(" %.2f%%", score), m_styles.dim);
        m_similarity->NewLine();
    }
    std::size_t library = 0, clean = 0;
    // The iterator gives general components, so the cast picks out the matches. Those of any level
    // other than library or clean are not counted here.
    for (auto it = tilmarex->begin(); !it.AtEnd(); ++it)
        if (const auto* match = dynamic_cast<const zefra::TilmarexMatch*>(it.Get())) {
            if (match->GetLevel() == zefra::SimilarityLevel::Library)
                ++library;
            else if (match->GetLevel() == zefra::SimilarityLevel::Clean)
                ++clean;
        }
    if (library) {
        m_similarity->AppendText(wxString::Format(" %zu functions of library code ", library), m_styles.lib);
        m_similarity->NewLine();
    }
    if (clean) {
        m_similarity->AppendText(wxString::Format(" %zu functions of clean code ", clean), m_styles.clean);
        m_similarity->NewLine();
    }
    // Shown only when all three parts are empty; a lone library or clean count is a result in
    // itself.
    if (families.empty() && !library && !clean)
        m_similarity->AppendText("no similarity results", m_styles.dim);
    m_similarity->Commit();
    m_similarity->InvalidateBestSize();
}
