/*
 * Turns colour texts into colours, builds the theme record from a config file and paints its GUI
 * colours onto a tree of windows. ParseColour picks a parser by how the text begins, and
 * ThemeReader passes it the values found in the file together with a fallback. The Theme
 * constructor reads in a fixed order, because palette entries fall back on the Normal group, and
 * the address and structure colours fall back on the finished palette. The getters then only read
 * that record. ApplyGuiColours takes two colours from it and walks down through the child windows.
 */
#include "gui/toolkit/theme.h"

#include <wx/colour.h>
#include <wx/config.h>
#include <wx/fileconf.h>
#include <wx/gdicmn.h>
#include <wx/checkbox.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/toolbar.h>

#include <cmath>
#include <cstdlib>

namespace {

// Gives 0 to 15, or -1 for any other character, which ParseHexColour takes as a failure.
int HexDigit(wxUniChar c)
{
    const auto v = c.GetValue();
    if (v >= '0' && v <= '9')
        return int(v - '0');
    if (v >= 'a' && v <= 'f')
        return int(v - 'a' + 10);
    if (v >= 'A' && v <= 'F')
        return int(v - 'A' + 10);
    return -1;
}

// Takes the digits without the leading '#'. The result is written only after every digit has
// passed, so a failure leaves `out` as it was.
bool ParseHexColour(const wxString& digits, wxColour& out)
{
    const size_t n = digits.length();
    if (n != 3 && n != 4 && n != 6 && n != 8)
        return false;
    int values[8];
    for (size_t i = 0; i < n; ++i) {
        values[i] = HexDigit(digits[i]);
        if (values[i] < 0)
            return false;
    }
    // Alpha starts opaque and stays so when only 3 or 6 digits are given.
    unsigned char rgba[4] = {0, 0, 0, 255};
    if (n <= 4) {
        // A single digit stands for the same digit twice: 'c' is 12, and 12 * 17 = 204 = 0xcc.
        for (size_t i = 0; i < n; ++i)
            rgba[i] = static_cast<unsigned char>(values[i] * 17);
    } else {
        // Two digits make one component: "f2" gives 15 * 16 + 2 = 242.
        for (size_t i = 0; i < n / 2; ++i)
            rgba[i] = static_cast<unsigned char>(values[2 * i] * 16 + values[2 * i + 1]);
    }
    out.Set(rgba[0], rgba[1], rgba[2], rgba[3]);
    return true;
}

// "( r , g , b )" or "( r , g , b , a )": integer components clipped to
// 0..255, alpha a number from 0 to 1 with a point as decimal separator.
bool ParseFunctionalColour(const wxString& rest, bool withAlpha, wxColour& out)
{
    wxString body = rest;
    body.Trim(true).Trim(false);
    if (body.length() < 2 || body[0] != '(' || body.Last() != ')')
        return false;
    body = body.Mid(1, body.length() - 2);

    // The '\0' turns off wxSplit's escape character, so a backslash is ordinary text and fails the
    // number conversion below. Empty parts are kept: "(1,,2)" has three parts and is refused at
    // the empty one.
    wxArrayString parts = wxSplit(body, ',', '\0');
    if (parts.size() != (withAlpha ? 4u : 3u))
        return false;
    int rgb[3];
    for (int i = 0; i < 3; ++i) {
        wxString part = parts[i];
        part.Trim(true).Trim(false);
        long value;
        if (part.empty() || !part.ToLong(&value))
            return false;
        rgb[i] = int(std::clamp(value, 0L, 255L));
    }
    int alpha = wxALPHA_OPAQUE;
    if (withAlpha) {
        wxString part = parts[3];
        part.Trim(true).Trim(false);
        double a;
        // Infinity and NaN are refused here because lround has no defined result for them.
        if (part.empty() || !part.ToCDouble(&a) || !std::isfinite(a))
            return false;
        // Rounded to the nearest step, then clipped: 0.5 * 255 = 127.5 gives 128, and 2 gives 255.
        alpha = int(std::clamp(std::lround(a * 255.0), 0L, 255L));
    }
    out.Set(rgb[0], rgb[1], rgb[2], alpha);
    return true;
}

// For the literals in this file, which must start with '#' and hold valid digits: the parser's
// result is not checked, and a bad literal would give an invalid colour.
wxColour Hex(const char* text)
{
    wxColour colour;
    ParseHexColour(wxString(text).Mid(1), colour);
    return colour;
}

const wxColour Black(0, 0, 0);
const wxColour White(255, 255, 255);
const wxColour TransparentBlack(0, 0, 0, 0);

class ThemeReader
{
public:
    explicit ThemeReader(const wxString& path)
        : m_config("quorix-theme", "nelbor", path, wxString(),
                   wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE, wxConvAuto())
    {
        // With expansion off, a '$' or '%' in a value reaches the parsers as it was written.
        m_config.SetExpandEnvVars(false);
    }

    // A present value that converts, else the default.
    wxColour Colour(const wxString& key, const wxColour& def)
    {
        wxString text;
        wxColour colour;
        if (m_config.Read(key, &text) && ParseColour(text, colour))
            return colour;
        return def;
    }

    // The value read, or the default's text, converted; invalid when a
    // present value does not convert.
    wxColour ColourOrInvalid(const wxString& key, const wxColour& def)
    {
        // The default makes the trip through text as #RRGGBB, which carries no alpha, so a
        // translucent default comes back opaque.
        const wxString text = m_config.Read(key, def.GetAsString(wxC2S_HTML_SYNTAX));
        wxColour colour;
        if (ParseColour(text, colour))
            return colour;
        return wxColour();
    }

    // "1", "true", "yes", "on" or "0", "false", "no", "off" (any case).
    bool Bool(const wxString& key, bool def)
    {
        wxString text;
        if (!m_config.Read(key, &text))
            return def;
        // Any other word gives the default, just as a missing key does.
        text = text.Strip(wxString::both).Lower();
        if (text == "1" || text == "true" || text == "yes" || text == "on")
            return true;
        if (text == "0" || text == "false" || text == "no" || text == "off")
            return false;
        return def;
    }

    // Accepts a group or a single entry of that name. The palette loop uses it to tell a defined
    // palette entry from a missing one.
    bool Has(const wxString& name) const { return m_config.HasGroup(name) || m_config.HasEntry(name); }

private:
    wxFileConfig m_config;
};

} // namespace

bool ParseColour(const wxString& input, wxColour& out)
{
    wxString text = input;
    text.Trim(true).Trim(false);
    if (text.empty())
        return false;
    if (text[0] == '#')
        return ParseHexColour(text.Mid(1), out);
    // "RGBA" has to be tested before "RGB": the shorter prefix matches it too, and the rest would
    // then begin with 'A' instead of the parenthesis and be refused.
    if (text.Left(4).Upper() == "RGBA")
        return ParseFunctionalColour(text.Mid(4), true, out);
    if (text.Left(3).Upper() == "RGB")
        return ParseFunctionalColour(text.Mid(3), false, out);
    if (!wxTheColourDatabase)
        return false;
    // Names come last, after the '#' and RGB forms. `out` is assigned only once the name is known.
    const wxColour named = wxTheColourDatabase->Find(text);
    if (!named.IsOk())
        return false;
    out = named;
    return true;
}

// Ranges from 0 for equal colours to 3 * 255 = 765 for black against white. Alpha does not count.
unsigned ColourDistance(const wxColour& a, const wxColour& b)
{
    return unsigned(std::abs(int(a.Red()) - int(b.Red())) + std::abs(int(a.Green()) - int(b.Green()))
                    + std::abs(int(a.Blue()) - int(b.Blue())));
}

Theme::Theme(const wxString& path)
{
    ThemeReader reader(path);

    selected.foreground = reader.Colour("Selected/ForegroundColor", Black);
    selected.background = reader.Colour("Selected/BackgroundColor", Hex("#ffcccc"));
    excluded.foreground = reader.Colour("Excluded/ForegroundColor", White);
    excluded.background = reader.Colour("Excluded/BackgroundColor", Hex("#aaaaaa"));
    gui.foreground = reader.Colour("GUI/ForegroundColor", Black);
    gui.background = reader.Colour("GUI/BackgroundColor", Hex("#cccccc"));
    gui.border = reader.Colour("GUI/BorderColor", Hex("#dddddd"));
    normal.foreground = reader.Colour("Normal/ForegroundColor", Hex("#101010"));
    normal.background = reader.Colour("Normal/BackgroundColor", Hex("#f2f2f2"));
    normal.border = reader.Colour("Normal/BackgroundAltColor", Hex("#dddddd"));
    dim.foreground = reader.Colour("Dim/ForegroundColor", Hex("#888888"));
    dim.background = reader.Colour("Dim/BackgroundColor", Hex("#d8d8d8"));
    groupLabel.foreground = reader.Colour("GroupLabel/ForegroundColor", Hex("#111111"));
    groupLabel.background = reader.Colour("GroupLabel/BackgroundColor", Hex("#f5f9f1"));
    // The shadow lives in the border slot. Switched off, it becomes fully transparent black rather
    // than an invalid colour.
    if (reader.Bool("GroupLabel/ShadowEnabled", true))
        groupLabel.border = reader.Colour("GroupLabel/ShadowColor", Hex("#444444"));
    else
        groupLabel.border = TransparentBlack;

    // Palette: defined entries are read, missing ones copy the leading run
    // of defined entries (or the six defaults when entry 0 is missing).
    palette = {
        {Hex("#eeeedd"), Hex("#101010"), Hex("#777711")},
        {Hex("#eeddee"), Hex("#101010"), Hex("#771177")},
        {Hex("#ddeeee"), Hex("#101010"), Hex("#117777")},
        {Hex("#ddeedd"), Hex("#101010"), Hex("#117711")},
        {Hex("#ddddee"), Hex("#101010"), Hex("#111177")},
        {Hex("#eedddd"), Hex("#101010"), Hex("#771111")},
    };
    // Growing from the six defaults to PaletteSize leaves entries 6 and 7 with invalid colours
    // until the loops below fill them.
    palette.resize(PaletteSize);
    std::vector<unsigned> missing;
    for (unsigned i = 0; i < PaletteSize; ++i) {
        const wxString group = wxString::Format("Palette/%u", i);
        if (!reader.Has(group)) {
            missing.push_back(i);
            continue;
        }
        // A defined entry that lacks one of its colours, or has an unreadable one, takes it from
        // the Normal group and not from the built-in palette.
        palette[i].foreground = reader.Colour(group + "/ForegroundColor", normal.foreground);
        palette[i].background = reader.Colour(group + "/BackgroundColor", normal.background);
        palette[i].border = reader.Colour(group + "/BorderColor", normal.border);
    }
    // The first missing index equals the length of the run defined from entry 0 on.
    unsigned leading = missing.empty() ? PaletteSize : missing.front();
    if (leading == 0)
        leading = 6;
    // The k-th missing entry copies entry k modulo the run. With only 0 and 1 defined, the missing
    // ones are 2 to 7, so 2, 4 and 6 copy entry 0 and 3, 5 and 7 copy entry 1. With none defined,
    // entries 0 to 5 keep their defaults, 6 copies 0 and 7 copies 1.
    for (size_t k = 0; k < missing.size(); ++k)
        palette[missing[k]] = palette[k % leading];

    // Needs the finished palette. Unlike the groups above, a present but unreadable value stays an
    // invalid colour here instead of becoming the default.
    auto address = [&](const wxString& group, unsigned entry) {
        ColourStyle style;
        style.foreground = reader.ColourOrInvalid(group + "/ForegroundColor", palette[entry].foreground);
        style.background = reader.ColourOrInvalid(group + "/BackgroundColor", palette[entry].background);
        style.border = reader.ColourOrInvalid(group + "/BorderColor", palette[entry].border);
        return style;
    };
    rva = address("Address/Rva", 2);
    va = address("Address/Va", 3);
    offset = address("Address/Offset", 4);
    // The three levels fall back on borders of different palette entries. Without any palette in
    // the file, entry 6 is a copy of entry 0, so the first level is #777711.
    structureHeader[0] = reader.ColourOrInvalid("Structure/HeaderLevel1", palette[6].border);
    structureHeader[1] = reader.ColourOrInvalid("Structure/HeaderLevel2", palette[4].border);
    structureHeader[2] = reader.ColourOrInvalid("Structure/HeaderLevel3", palette[2].border);
    stringField = reader.ColourOrInvalid("Structure/StringField", palette[4].border);
    numberField = reader.ColourOrInvalid("Structure/NumberField", palette[6].border);
    otherField = reader.ColourOrInvalid("Structure/OtherField", palette[2].border);
}

wxColour Theme::GetPaletteContrast(unsigned index, const wxColour& reference) const
{
    const size_t n = palette.size();
    if (n == 0)
        return wxColour();
    // Scores one column over the whole palette: each colour's distance from the reference times
    // its distance from the next entry's colour, the last entry being paired with the first. A
    // column of one repeated colour scores 0. For the default borders #777711 and #771177 against
    // black, the first term is 255 * 204 = 52020. With eight entries the sum is at most 8 * 765 *
    // 765 = 4681800, which fits 32 bits.
    auto score = [&](wxColour ColourStyle::*column) {
        std::uint32_t sum = 0;
        for (size_t i = 0; i < n; ++i) {
            const wxColour& c = palette[i].*column;
            sum += std::uint32_t(ColourDistance(c, reference)) * ColourDistance(c, palette[(i + 1) % n].*column);
        }
        return sum;
    };
    const std::uint32_t bg = score(&ColourStyle::background);
    const std::uint32_t fg = score(&ColourStyle::foreground);
    const std::uint32_t bd = score(&ColourStyle::border);
    const ColourStyle& entry = palette[index % n];
    // The background must beat both others outright; on a tie the foreground is preferred to it,
    // and the border to the foreground.
    if (bg > fg && bg > bd)
        return entry.background;
    if (fg > bd)
        return entry.foreground;
    return entry.border;
}

// The default #f2f2f2 sums to 3 * 242 = 726 and counts as light; #404040 sums to 192 and counts as
// dark.
bool Theme::IsDark() const
{
    return int(normal.background.Red()) + normal.background.Green() + normal.background.Blue() < 384;
}

// In each of these pairs the two getters hold the same two literals in opposite order, so a dark
// theme swaps text and background. Change a literal in both getters, or the pair no longer
// matches.
wxColour Theme::GetInfoBackground() const { return Hex(IsDark() ? "#226baa" : "#bBf3fe"); }
wxColour Theme::GetInfoForeground() const { return Hex(IsDark() ? "#bBf3fe" : "#226baa"); }
wxColour Theme::GetNeutralBackground() const { return Hex(IsDark() ? "#282828" : "#DfDfDf"); }
wxColour Theme::GetNeutralForeground() const { return Hex(IsDark() ? "#DfDfDf" : "#282828"); }
wxColour Theme::GetWarningBackground() const { return Hex(IsDark() ? "#8A7D3B" : "#EFE8CF"); }
wxColour Theme::GetWarningForeground() const { return Hex(IsDark() ? "#EFE8CF" : "#8A7D3B"); }
wxColour Theme::GetErrorBackground() const { return Hex(IsDark() ? "#A94442" : "#F2DEDE"); }
wxColour Theme::GetErrorForeground() const { return Hex(IsDark() ? "#F2DEDE" : "#A94442"); }
wxColour Theme::GetSuccessBackground() const { return Hex(IsDark() ? "#44A942" : "#DEF2DE"); }
wxColour Theme::GetSuccessForeground() const { return Hex(IsDark() ? "#DEF2DE" : "#44A942"); }

wxColour Theme::GetLevelBackground(std::uint8_t level) const
{
    switch (level) {
    case 1: return GetSuccessBackground();
    case 2: return GetInfoBackground();
    case 3: return GetNeutralBackground();
    case 4: return GetWarningBackground();
    case 5: return GetErrorBackground();
    default: return TransparentBlack;
    }
}

// The cases must stay in step with GetLevelBackground, or a level would mix the colours of two
// pairs.
wxColour Theme::GetLevelForeground(std::uint8_t level) const
{
    switch (level) {
    case 1: return GetSuccessForeground();
    case 2: return GetInfoForeground();
    case 3: return GetNeutralForeground();
    case 4: return GetWarningForeground();
    case 5: return GetErrorForeground();
    default: return TransparentBlack;
    }
}

// ---------------------------------------------------------------------------
// The program's own chrome

namespace {

// Other is left alone with all it holds, Leaf is recoloured but not entered, and Container is
// recoloured and its children are visited.
enum class ChromeKind { Other, Leaf, Container };

ChromeKind KindOf(const wxWindow& window)
{
    if (window.IsTopLevel())
        return ChromeKind::Other;
    // The class info is compared by address for containers but with IsKindOf for leaves, so
    // classes derived from a label or tool bar count as leaves. A subclass that declares no class
    // info of its own reports that of its base.
    const wxClassInfo* info = window.GetClassInfo();
    // Only the plain classes: a window class of its own (a splitter of
    // tabs, a view) takes its colours where it is made.
    if (info == wxCLASSINFO(wxPanel) || info == wxCLASSINFO(wxWindow))
        return ChromeKind::Container;
    for (const wxClassInfo* leaf : {wxCLASSINFO(wxStaticText), wxCLASSINFO(wxCheckBox), wxCLASSINFO(wxRadioButton),
                                    wxCLASSINFO(wxStaticBitmap), wxCLASSINFO(wxStaticLine), wxCLASSINFO(wxToolBar)})
        if (info->IsKindOf(leaf))
            return ChromeKind::Leaf;
    return ChromeKind::Other;
}

void Recolour(wxWindow& window, const wxColour& background, const wxColour& foreground)
{
    window.SetBackgroundColour(background);
    window.SetForegroundColour(foreground);
    window.Refresh();
}

} // namespace

void ApplyGuiColours(wxWindow* window, const Theme& theme)
{
    if (!window)
        return;
    const wxColour background = theme.gui.background;
    const wxColour foreground = theme.gui.foreground;
    // The window passed in is coloured and entered whatever its kind; KindOf decides only about
    // the windows below it.
    Recolour(*window, background, foreground);
    // Colours set on a window reach only the children made after it, so
    // every child that is part of the chrome is set again.
    std::vector<wxWindow*> pending;
    const auto take = [&pending](const wxWindow& parent) {
        for (wxWindow* child : parent.GetChildren())
            pending.push_back(child);
    };
    take(*window);
    // Walks the tree with a list of its own instead of recursion. A window of kind Other is
    // dropped before its children are taken, which keeps its whole subtree untouched.
    while (!pending.empty()) {
        wxWindow* child = pending.back();
        pending.pop_back();
        const ChromeKind kind = KindOf(*child);
        if (kind == ChromeKind::Other)
            continue;
        Recolour(*child, background, foreground);
        if (kind == ChromeKind::Container)
            take(*child);
    }
}
