// The colour theme: one immutable record of every colour the views, previews
// and dialogs use, built from a theme file (or the built-in defaults). Loading
// another theme builds a new record; windows re-read on EVT_THEME_CHANGED.
#pragma once

#include <wx/colour.h>
#include <wx/string.h>

#include <cstdint>
#include <vector>

class wxWindow;

// One colour group: background, foreground, border. Colours left invalid by
// default construction.
struct ColourStyle
{
    wxColour background;
    wxColour foreground;
    wxColour border;

    ColourStyle() = default;
    ColourStyle(const wxColour& bg, const wxColour& fg, const wxColour& bd = wxColour())
        : background(bg), foreground(fg), border(bd)
    {
    }
};

// Converts a colour text: "#RGB", "#RGBA", "#RRGGBB", "#RRGGBBAA", "RGB(r, g, b)",
// "RGBA(r, g, b, a)" (any case; a from 0 to 1) or a colour name of the colour
// database. Returns false and leaves `out` alone when the text is no colour.
bool ParseColour(const wxString& text, wxColour& out);

// Sum of the absolute differences of red, green and blue.
unsigned ColourDistance(const wxColour& a, const wxColour& b);

class Theme
{
public:
    static constexpr unsigned PaletteSize = 8;

    // Builds the record from a theme file; an empty path gives the built-in
    // theme. Missing files and unreadable values fall back to the defaults.
    explicit Theme(const wxString& path = wxString());

    wxColour GetSelectedForeground() const { return selected.foreground; }
    wxColour GetSelectedBackground() const { return selected.background; }
    wxColour GetExcludedForeground() const { return excluded.foreground; }
    wxColour GetExcludedBackground() const { return excluded.background; }
    wxColour GetNormalForeground() const { return normal.foreground; }
    wxColour GetNormalBackground() const { return normal.background; }
    wxColour GetNormalBackgroundAlt() const { return normal.border; }
    wxColour GetDimForeground() const { return dim.foreground; }
    wxColour GetDimBackground() const { return dim.background; }
    wxColour GetGroupLabelForeground() const { return groupLabel.foreground; }
    wxColour GetGroupLabelBackground() const { return groupLabel.background; }
    wxColour GetGroupLabelShadow() const { return groupLabel.border; }
    wxColour GetRvaForeground() const { return rva.foreground; }
    wxColour GetRvaBackground() const { return rva.background; }
    wxColour GetRvaBorder() const { return rva.border; }
    wxColour GetVaBackground() const { return va.background; }
    wxColour GetOffsetForeground() const { return offset.foreground; }
    wxColour GetOffsetBorder() const { return offset.border; }

    // Header colour of nesting depth `depth`, cycling through the three levels.
    wxColour GetStructureHeaderColour(unsigned depth) const { return structureHeader[depth % 3]; }
    wxColour GetStringFieldColour() const { return stringField; }
    wxColour GetNumberFieldColour() const { return numberField; }
    wxColour GetOtherFieldColour() const { return otherField; }

    // Palette entry index modulo the palette size.
    wxColour GetPaletteBackground(unsigned index) const { return palette[index % palette.size()].background; }
    wxColour GetPaletteForeground(unsigned index) const { return palette[index % palette.size()].foreground; }
    wxColour GetPaletteBorder(unsigned index) const { return palette[index % palette.size()].border; }

    // The palette column (background, foreground or border) that stands out
    // most against `reference`, taken from entry index modulo the size.
    wxColour GetPaletteContrast(unsigned index, const wxColour& reference) const;

    // True when the Normal background sums to less than 384.
    bool IsDark() const;

    // Fixed pairs for message boxes and levels, depending on IsDark().
    wxColour GetInfoBackground() const;
    wxColour GetInfoForeground() const;
    wxColour GetNeutralBackground() const;
    wxColour GetNeutralForeground() const;
    wxColour GetWarningBackground() const;
    wxColour GetWarningForeground() const;
    wxColour GetErrorBackground() const;
    wxColour GetErrorForeground() const;
    wxColour GetSuccessBackground() const;
    wxColour GetSuccessForeground() const;

    // Level 1 success, 2 info, 3 neutral, 4 warning, 5 error; any other level
    // gives transparent black.
    wxColour GetLevelBackground(std::uint8_t level) const;
    wxColour GetLevelForeground(std::uint8_t level) const;

    // The record, read directly where no accessor exists.
    ColourStyle gui;        // background, foreground, border
    ColourStyle selected;   // background, foreground
    ColourStyle excluded;   // background, foreground
    ColourStyle normal;     // background, foreground, alternate background
    ColourStyle dim;        // background, foreground
    ColourStyle groupLabel; // background, foreground, shadow
    ColourStyle rva;
    ColourStyle va;
    ColourStyle offset;
    wxColour structureHeader[3];
    wxColour numberField;
    wxColour stringField;
    wxColour otherField;
    std::vector<ColourStyle> palette; // always PaletteSize entries
};

/// Gives a part of the main window that the program draws itself (a side
/// pane, a tool bar, a view's filter bar, the status bar) the theme's GUI
/// background and foreground: `window` and, inside it, its plain panels and
/// self-drawn windows, labels, check and radio boxes, pictures and tool bars.
/// Native input controls (text fields, choices, combo and spin boxes,
/// buttons, gauges) keep the desktop's look, as do windows of other kinds
/// with all they hold (the toolbar's tabs, a pane's views) and pop-ups.
/// Called at start-up and on every EVT_THEME_CHANGED by each such part.
void ApplyGuiColours(wxWindow* window, const Theme& theme);
