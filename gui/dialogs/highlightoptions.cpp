/*
 * Builds the option list and moves the enabled flags between the settings store and a bit vector.
 * A flag belongs to its option by position in memory but by name in the store, so Load and Save
 * need the same list in the same order. A change is inverted in memory, saved and then announced;
 * views that reload on the announcement would otherwise read the old value.
 */
#include "gui/dialogs/highlightoptions.h"

#include "engine/core/annotation.h"
#include "gui/app/events.h"
#include "gui/toolkit/theme.h"

#include <wx/config.h>

// The names also end the settings keys, so renaming one orphans its stored flag and brings back
// the default.
const std::array<const char*, 12> kCategoryNames = {"HEADERS", "DEBUG",   "CODE",    "DATA",
                                                    "MATCH",   "METADATA", "OBJECT",  "ANOMALY",
                                                    "RESOURCE", "REFERENCE", "FIXUP", "DIFF"};
static_assert(kCategoryNames.size() == zefra::kNoteCategoryCount, "one name per annotation category");

std::vector<HighlightOption> MakeCategoryOptions(const Theme& theme, bool comparison)
{
    std::vector<HighlightOption> options;
    options.reserve(kCategoryNames.size());
    for (unsigned category = 0; category < kCategoryNames.size(); ++category) {
        const MarkupStyle style(theme.GetPaletteForeground(category), theme.GetPaletteBackground(category),
                                theme.GetPaletteBorder(category), 0, wxBRUSHSTYLE_SOLID, wxPENSTYLE_SOLID, 1);
        const auto kind = static_cast<zefra::NoteCategory>(category);
        const bool enabled = comparison ? kind == zefra::NoteCategory::DIFF : kind != zefra::NoteCategory::ANOMALY;
        options.emplace_back(kCategoryNames[category], std::wstring(), style, enabled);
    }
    return options;
}

wxString HighlightKey(bool comparison, int viewId, const std::string& name)
{
    // For example, (true, 3, "CODE") gives "GUI/Highlighting/1/3/CODE".
    return wxString::Format("GUI/Highlighting/%d/%d/%s", comparison ? 1 : 0, viewId, wxString::FromUTF8(name));
}

void HighlightFlags::Load(const wxConfigBase& store, bool comparison, int viewId,
                          const std::vector<HighlightOption>& options)
{
    m_loaded = true;
    // Replaces both size and values, so a reload with a shorter list leaves no stale flags behind.
    m_bits.assign(options.size(), false);
    for (std::size_t i = 0; i < options.size(); ++i)
        m_bits[i] = store.ReadBool(HighlightKey(comparison, viewId, options[i].name), options[i].enabledByDefault);
}

void HighlightFlags::Save(wxConfigBase& store, bool comparison, int viewId,
                          const std::vector<HighlightOption>& options) const
{
    // Before Load there are no bits and IsEnabled returns false for every option; writing that
    // would switch off all stored flags.
    if (!m_loaded)
        return;
    for (std::size_t i = 0; i < options.size(); ++i)
        store.Write(HighlightKey(comparison, viewId, options[i].name), IsEnabled(i));
}

void HighlightFlags::Invert(std::size_t option)
{
    if (option < m_bits.size())
        m_bits[option] = !m_bits[option];
}

void HighlightFlags::SetAll(bool enabled)
{
    // Keeps the current count, so before Load this does nothing.
    m_bits.assign(m_bits.size(), enabled);
}

bool HighlightFlags::AnyEnabled() const
{
    for (bool bit : m_bits)
        if (bit)
            return true;
    return false;
}

void AnnounceHighlightChange(HighlightTarget& target)
{
    // The view kind travels as the event id, which lets a handler be bound to one kind.
    wxCommandEvent event(EVT_HIGHLIGHTING_CHANGED, target.GetHighlightKind());
    event.SetEventObject(target.GetHighlightSource());
    PostToHub(event);
}
