// The application object: owns the main window and everything that lives as
// long as the process.
#pragma once

#include <wx/app.h>
#include <wx/arrstr.h>
#include <wx/font.h>
#include <wx/string.h>

#include <memory>

class DisasmWindow;
class Theme;

class DisasmApp : public wxApp
{
public:
    DisasmApp();
    ~DisasmApp() override;

    bool OnInit() override;

    // The application root, ending with a path separator.
    const wxString& GetRoot() const { return m_root; }
    DisasmWindow* GetWindow() const { return m_window; }

    // The code font (bold when asked) and the interface font; owned here.
    const wxFont& GetFont(bool bold = false) const { return bold ? m_boldCodeFont : m_codeFont; }
    const wxFont& GetInterfaceFont() const { return m_interfaceFont; }

    // Square icon size in pixels for a nominal size, following the screen's
    // scaling, the interface font size and the user's icon scale; always one
    // of 16, 24, 32, 48, 64 and 96.
    int GetIconSize(int nominal) const;

    // Hand cursor and a hover background for a clickable panel and its children.
    void AddHoverEffect(wxWindow* window);

    // The current colour theme. Do not keep the reference across a theme
    // change: re-read it on EVT_THEME_CHANGED.
    const Theme& GetTheme() const;
    wxString GetThemeName() const;
    // Loads a theme by name ("lite" or empty: the built-in one); with
    // `notify`, posts EVT_THEME_CHANGED to the application afterwards.
    void LoadTheme(const wxString& name, bool notify);
    // "lite", then the theme files of the user data and data folders.
    wxArrayString ListThemes() const;

    // Folders of the application root, each ending with a separator.
    wxString GetStaticDir() const;
    wxString GetDataDir() const;
    // The user data directory, or empty when none is set.
    wxString GetUserDataDir() const;

protected:
    // Start-up steps, in the order OnInit runs them. The window tests run the
    // steps that set up shared services, without a main window or threads.
    void InitBasics();
    void InitIconScale();
    void InitFonts();
    void InitArtProvider();
    void InitAppearance();
    void InitTheme();
    void CreateMainWindow();

    // Applies "GUI/DarkMode" values 0 (system), 1 (light) and 2 (dark).
    static void SetAppearance(int mode);

private:
    wxString m_root;
    DisasmWindow* m_window = nullptr;
    std::unique_ptr<Theme> m_theme;
    wxFont m_interfaceFont;
    wxFont m_boldCodeFont;
    wxFont m_codeFont;
    double m_iconScale = 1.0;
};

wxDECLARE_APP(DisasmApp);
