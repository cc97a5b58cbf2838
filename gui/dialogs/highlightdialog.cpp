#include "gui/dialogs/highlightdialog.h"

#include "gui/markup/bmleditor.h"
#include "gui/markup/themelooks.h"
#include "gui/toolkit/host.h"
#include "gui/toolkit/theme.h"

#include <wx/sizer.h>

#include <algorithm>

namespace {

const wxColour Clear(0, 0, 0, 0);

// Cells of the right-aligned sample column, and the width every line is
// padded to.
constexpr unsigned kGlyphCells = 6;
constexpr int kLineCells = 64;

// Markup 1: the clickable state glyph and name, in the default colours.
constexpr unsigned kToggleMarkup = 1;
// Markups of the samples start here, one per option.
constexpr unsigned kFirstSampleMarkup = 2;

const wxString kEnabledGlyph(L"\u25A0");
const wxString kDisabledGlyph(L"\u25A1");

using BmlEventFunction = void (wxEvtHandler::*)(BmlEvent&);

} // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(HighlightDialog, wxDialog)
    EVT_KEY_UP(HighlightDialog::OnKeyUp)
    EVT_CHAR_HOOK(HighlightDialog::OnCharHook)
    wx__DECLARE_EVT0(EVT_BML_LINK, wxEVENT_HANDLER_CAST(BmlEventFunction, HighlightDialog::OnLink))
wxEND_EVENT_TABLE()
// clang-format on

HighlightDialog::HighlightDialog(HighlightTarget& view, wxWindow* parent, bool comparison)
    : wxDialog(parent, wxID_ANY, "Highlight annotations", wxDefaultPosition, wxDefaultSize, wxBORDER_SIMPLE,
               "dialog"),
      m_view(view), m_options(view.GetHighlightOptions(comparison))
{
    const ToolkitHost& host = *GetToolkitHost();
    const Theme& theme = host.GetTheme();
    SetBackgroundColour(theme.GetNormalBackground());

    const ThemeLooks looks = MakeThemeLooks(theme, Clear);
    // Key releases travel on to this dialog, which closes on Tab and Escape.
    m_editor = new BinaryMarkupEditor(this, bml::ForwardKeys, looks.normal, looks.label, looks.selection,
                                      looks.excluded, host.GetFont(false), host.GetFont(true), 0, true);
    // The heading and the padding follow the theme's text colour.
    UseThemeTextColour(*m_editor, theme);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_editor, 1, wxEXPAND | wxALL, FromDIP(10));

    // A look with no colours of its own: the text keeps the default colours.
    // (Colours with zero alpha would still paint their text black.)
    const MarkupStyle transparent;
    m_editor->AddMarkup(transparent, transparent, bml::Link, wxString());
    for (const HighlightOption& option : m_options)
        m_editor->AddMarkup(option.style, option.style, bml::Link, wxString());

    Render();
    SetSizerAndFit(sizer);
}

void HighlightDialog::Render()
{
    m_editor->Clear();
    m_editor->AppendText(wxString("Choose what to highlight:"), 0);
    m_editor->NewLine();
    m_editor->NewLine();
    const std::size_t count = m_view.GetHighlightCount();
    for (std::size_t i = 0; i < m_options.size(); ++i) {
        const HighlightOption& option = m_options[i];
        const auto value = static_cast<int64_t>(i);
        m_editor->AppendSpaces(1, 0);
        const wxString glyph = option.glyph.empty() ? wxString(" ") : wxString(option.glyph);
        const unsigned pad = kGlyphCells - std::min<unsigned>(static_cast<unsigned>(glyph.length()), kGlyphCells);
        if (pad)
            m_editor->AppendSpaces(pad, 0);
        m_editor->AppendText(glyph, static_cast<unsigned>(kFirstSampleMarkup + i), 0, value);
        m_editor->AppendSpaces(2, 0);
        const bool enabled = i < count && m_view.IsHighlightEnabled(i);
        m_editor->AppendText(enabled ? kEnabledGlyph : kDisabledGlyph, kToggleMarkup, 0, value);
        m_editor->AppendSpaces(1, 0);
        m_editor->AppendText(wxString::FromUTF8(option.name), kToggleMarkup, 0, value);
        m_editor->AppendSpaces(1, 0);
        const int column = m_editor->GetCurrentColumn();
        if (column < kLineCells)
            m_editor->AppendSpaces(static_cast<unsigned>(kLineCells - column), 0);
        m_editor->NewLine();
        m_editor->NewLine();
    }
    m_editor->Commit(true);
    m_editor->InvalidateBestSize();
}

void HighlightDialog::OnCharHook(wxKeyEvent& event)
{
    // Tab and Escape close the pop-up when they are released, and only when
    // they were pressed while it was open: the release of the Tab that
    // opened it must not close it again. The dialog's own Escape handling
    // would close on the press.
    const int key = event.GetKeyCode();
    if (key == WXK_TAB || key == WXK_ESCAPE)
        m_pressed.insert(key);
    else
        event.Skip();
}

void HighlightDialog::OnKeyUp(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    if ((key == WXK_TAB || key == WXK_ESCAPE) && m_pressed.count(key))
        EndDialog(ClosedByKey);
    else
        event.Skip();
}

void HighlightDialog::OnLink(BmlEvent& event)
{
    const int64_t index = event.GetValue();
    if (index >= 0 && static_cast<std::size_t>(index) < m_view.GetHighlightCount())
        m_view.InvertHighlight(static_cast<std::size_t>(index));
    m_view.SaveHighlightOptions();
    AnnounceHighlightChange(m_view);
    Render();
}
