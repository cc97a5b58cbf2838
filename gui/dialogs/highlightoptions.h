// Highlight options of the file views: which kinds of annotation a view
// colours. A view lists its options; their enabled flags are shared by all
// views of one kind and kept in cache.ini, apart for comparison workspaces.
#pragma once

#include "gui/markup/bmlstyle.h"

#include <wx/string.h>

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

class Theme;
class wxConfigBase;
class wxObject;

/// One entry of a view's option list.
struct HighlightOption
{
    HighlightOption(std::string name, std::wstring glyph, const MarkupStyle& style, bool enabledByDefault = true)
        : name(std::move(name)), glyph(std::move(glyph)), style(style), enabledByDefault(enabledByDefault)
    {
    }

    std::string name;       ///< shown to the user; also the last item of its settings key
    std::wstring glyph;     ///< sample shown before the name; may be empty
    MarkupStyle style;      ///< look of the sample
    bool enabledByDefault;  ///< the flag while cache.ini has no entry
};

/// Names of the annotation categories, by category number (0 HEADERS ..
/// 11 DIFF).
extern const std::array<const char*, 12> kCategoryNames;

/// One option per annotation category, in category order (option number =
/// category number), coloured with the theme's palette entry of the same
/// number. A comparison workspace starts with DIFF only; any other with
/// every category but ANOMALY.
std::vector<HighlightOption> MakeCategoryOptions(const Theme& theme, bool comparison);

/// The cache.ini key of one option: "GUI/Highlighting/<1 in a comparison
/// workspace, else 0>/<view id>/<name>".
wxString HighlightKey(bool comparison, int viewId, const std::string& name);

/// The enabled flags of one view, numbered like its option list. Nothing is
/// read before the first Load.
class HighlightFlags
{
public:
    /// Sizes the flags to `options` and reads each from `store` with its
    /// default; marks the flags as loaded.
    void Load(const wxConfigBase& store, bool comparison, int viewId, const std::vector<HighlightOption>& options);
    /// Writes every option's flag under its key; does nothing before Load.
    void Save(wxConfigBase& store, bool comparison, int viewId, const std::vector<HighlightOption>& options) const;

    bool IsLoaded() const { return m_loaded; }
    std::size_t GetCount() const { return m_bits.size(); }
    /// False for a number outside the flags.
    bool IsEnabled(std::size_t option) const { return option < m_bits.size() && m_bits[option]; }
    /// Ignores a number outside the flags.
    void Invert(std::size_t option);
    void SetAll(bool enabled);
    /// Whether any flag is on.
    bool AnyEnabled() const;

private:
    std::vector<bool> m_bits;
    bool m_loaded = false;
};

/// What the highlight dialog needs of a view: its options, its flags and
/// where to announce a change. File views implement it.
class HighlightTarget
{
public:
    virtual ~HighlightTarget() = default;

    /// The view's option list for a workspace with (true) or without a
    /// comparison partner.
    virtual std::vector<HighlightOption> GetHighlightOptions(bool comparison) const = 0;
    /// How many flags the view holds (after loading them when needed).
    virtual std::size_t GetHighlightCount() = 0;
    /// The flag of one option (after loading them when needed); false for a
    /// number outside the flags.
    virtual bool IsHighlightEnabled(std::size_t option) = 0;
    /// Inverts one flag; a number outside the flags is ignored.
    virtual void InvertHighlight(std::size_t option) = 0;
    /// Writes the flags to cache.ini.
    virtual void SaveHighlightOptions() = 0;
    /// The id under which views of this kind receive
    /// EVT_HIGHLIGHTING_CHANGED: the view id.
    virtual int GetHighlightKind() const = 0;
    /// The object of the change event: the view itself.
    virtual wxObject* GetHighlightSource() = 0;
};

/// Posts EVT_HIGHLIGHTING_CHANGED for `target` to the hub, so that every
/// view of its kind, in every workspace, reloads and repaints.
void AnnounceHighlightChange(HighlightTarget& target);
