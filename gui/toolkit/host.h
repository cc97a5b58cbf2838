// What the shared widgets, the markup control and the dialogs need from the
// program around them: the colour theme, the fonts, the icon size and the two
// settings stores. The application object implements it; the toolkit finds it
// through the running application and never names the application itself.
#pragma once

class Theme;
class wxConfigBase;
class wxFont;

class ToolkitHost
{
public:
    /// The current colour theme. Do not keep the reference across a theme
    /// change: re-read it on EVT_THEME_CHANGED.
    virtual const Theme& GetTheme() const = 0;
    /// The code font (bold when asked) and the interface font.
    virtual const wxFont& GetFont(bool bold = false) const = 0;
    virtual const wxFont& GetInterfaceFont() const = 0;
    /// Square icon size in pixels for a nominal size, following the screen's
    /// scaling, the interface font size and the user's icon scale.
    virtual int GetIconSize(int nominal) const = 0;
    /// The settings (config.ini) and the volatile state (cache.ini); null
    /// before start-up made them.
    virtual wxConfigBase* GetConfigStore() const = 0;
    virtual wxConfigBase* GetCacheStore() const = 0;

protected:
    ~ToolkitHost() = default;
};

/// The host of the running application, or null when there is none (no
/// application object yet, or one that is no host).
ToolkitHost* GetToolkitHost();

/// The host's icon size for `nominal`; `nominal` itself without a host.
int GetHostIconSize(int nominal);
