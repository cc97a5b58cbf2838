/*
 * Starts the program in fixed steps, then serves what the windows share: fonts, folders, icon
 * sizes, hover effects and the colour theme. The root folder found in the first step is the base
 * of the art and theme paths. LoadTheme replaces the current theme, stores its name in the setting
 * that GetThemeName reads, and may switch GTK between light and dark to match.
 */
#include "gui/disasmapp.h"

#include "gui/disasmwin.h"
#include "gui/events.h"
#include "gui/misc/approot.h"
#include "gui/misc/art.h"
#include "gui/misc/settingsread.h"
#include "gui/misc/theme.h"

#include <wx/artprov.h>
#include <wx/filename.h>
#include <wx/fontenum.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>

#include <dlfcn.h>

#include <filesystem>

// Registers the application class but defines no main(), so the entry point has to be supplied
// separately.
wxIMPLEMENT_APP_NO_MAIN(DisasmApp);

DisasmApp::DisasmApp()
{
    SetAppName("quorix");
    SetAppDisplayName("Quorix");
}

// Defined here because destroying the unique_ptr needs the complete Theme, which the header only
// declares.
DisasmApp::~DisasmApp() = default;

// InitBasics must come before the art and theme steps, which build paths from m_root.
bool DisasmApp::OnInit()
{
    InitBasics();
    InitIconScale();
    InitFonts();
    InitArtProvider();
    InitAppearance();
    InitTheme();
    CreateMainWindow();
    return true;
}

void DisasmApp::InitBasics()
{
    // wxImage takes ownership of the handler; PNG files cannot be decoded before it is registered.
    wxImage::AddHandler(new wxPNGHandler);
    m_root = FindApplicationRoot();
}

void DisasmApp::InitIconScale()
{
    // The setting is a percentage: 150 becomes 1.5.
    m_iconScale = ReadSettingLong("GUI/IconScaleFactor", 100) / 100.0;
}

void DisasmApp::InitFonts()
{
    const int size = int(ReadSettingLong("GUI/FontSize", 10));
    m_interfaceFont = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
    m_interfaceFont.SetPointSize(size);

    // A face that is not installed would silently become the proportional
    // default font; the code views need a fixed-pitch one.
    wxString face = ReadSettingText("GUI/FontName", "Consolas");
    // An empty face leaves the choice to the teletype family given below.
    if (!wxFontEnumerator::IsValidFacename(face))
        face = wxString();
    m_codeFont = wxFont(wxFontInfo(size).Family(wxFONTFAMILY_TELETYPE).FaceName(face));
    m_boldCodeFont = m_codeFont;
    m_boldCodeFont.SetNumericWeight(700);
}

void DisasmApp::InitArtProvider()
{
    // wxArtProvider owns the pushed provider and asks it before those already registered.
    wxArtProvider::Push(new DisasmArt(GetStaticDir()));
}

void DisasmApp::InitAppearance()
{
    const long mode = ReadSettingLong("GUI/DarkMode", 1);
    // Mode 3 is passed over here: LoadTheme handles it, as it depends on whether the theme is
    // dark.
    if (mode >= 0 && mode <= 2)
        SetAppearance(int(mode));
}

void DisasmApp::InitTheme()
{
    try {
        LoadTheme(GetThemeName(), false);
    } catch (const std::exception& e) {
        // A folder that cannot be searched must not stop the program.
        wxLogError("Cannot load theme: %s", e.what());
        // The empty name selects the built-in theme without searching a folder; it also stores
        // "lite" as the setting.
        LoadTheme(wxString(), false);
    }
}

void DisasmApp::CreateMainWindow()
{
    m_window = new DisasmWindow(this);
    SetTopWindow(m_window);

    // Shown from the event loop, after OnInit has returned.
    CallAfter([this] { m_window->Show(); });
}

wxString DisasmApp::GetStaticDir() const
{
    return m_root + "static" + wxFILE_SEP_PATH;
}

wxString DisasmApp::GetDataDir() const
{
    return m_root + "data" + wxFILE_SEP_PATH;
}

wxString DisasmApp::GetUserDataDir() const
{
    wxString dir = ReadSettingText("Analysis/UserDataPath", wxString());
    if (dir.empty())
        return dir;
    // DirName takes the last part as a folder, not a file name. With the root "/opt/q/", the
    // setting "data/me" gives "/opt/q/data/me/".
    wxFileName name = wxFileName::DirName(dir);
    if (!name.IsAbsolute())
        name.MakeAbsolute(m_root);
    return name.GetPath(wxPATH_GET_VOLUME | wxPATH_GET_SEPARATOR);
}

// ---------------------------------------------------------------------------
// Appearance

namespace {

// GTK's request for the dark variant of the desktop theme. wxWidgets 3.2 has
// no setter for the application's appearance, so the GTK setting is changed
// directly, looked up at run time to keep GTK's headers out of the build.
using GtkSettingsGetDefault = void* (*)();
using GObjectSet = void (*)(void*, const char*, ...);
using GObjectGet = void (*)(void*, const char*, ...);

void* GtkSettings()
{
    // The symbol is looked up once, the settings object at each call, as GTK returns null while it
    // has no default display.
    static auto getDefault = reinterpret_cast<GtkSettingsGetDefault>(dlsym(RTLD_DEFAULT, "gtk_settings_get_default"));
    return getDefault ? getDefault() : nullptr;
}

} // namespace

void DisasmApp::SetAppearance(int mode)
{
    static auto set = reinterpret_cast<GObjectSet>(dlsym(RTLD_DEFAULT, "g_object_set"));
    static auto get = reinterpret_cast<GObjectGet>(dlsym(RTLD_DEFAULT, "g_object_get"));
    void* settings = GtkSettings();
    if (!settings || !set || !get)
        return;
    // The desktop's own choice, remembered before the first change.
    static int desktopPrefersDark = [&] {
        int value = 0;
        get(settings, "gtk-application-prefer-dark-theme", &value, nullptr);
        return value;
    }();
    // Mode 2 gives 1 and mode 1 gives 0; mode 0 restores the remembered desktop value.
    const int dark = mode == 0 ? desktopPrefersDark : mode == 2 ? 1 : 0;
    set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

// ---------------------------------------------------------------------------
// Theme

const Theme& DisasmApp::GetTheme() const
{
    if (m_theme)
        return *m_theme;
    // Serves callers that ask before a theme has been loaded.
    static const Theme builtIn;
    return builtIn;
}

wxString DisasmApp::GetThemeName() const
{
    return ReadSettingText("GUI/Theme", "vs");
}

void DisasmApp::LoadTheme(const wxString& name, bool notify)
{
    wxString installed = name;
    if (name.empty() || name == "lite") {
        m_theme = std::make_unique<Theme>(wxString());
        installed = "lite";
    } else {
        const wxString relative = wxString("themes") + wxFILE_SEP_PATH + name + ".ini";
        wxString path = GetDataDir() + relative;
        const wxString userDir = GetUserDataDir();
        // A theme file in the user data folder takes precedence over one of the same name in the
        // data folder.
        if (!userDir.empty() && std::filesystem::exists(std::filesystem::path((userDir + relative).utf8_string())))
            path = userDir + relative;
        const std::filesystem::path file(path.utf8_string());
        if (!std::filesystem::exists(file) || !std::filesystem::is_regular_file(file)) {
            wxMessageBox(wxString::Format("cannot load theme from %s, reverting to default theme", path), "Message",
                         wxOK | wxCENTRE);
            // Recurses once at most, since the empty name takes the first branch. That call stores
            // the setting and posts the event, so this one returns.
            LoadTheme(wxString(), notify);
            return;
        }
        m_theme = std::make_unique<Theme>(path);
    }
    // Reached only once the theme is built: if its constructor throws, the old theme and setting
    // stay.
    WriteSettingText("GUI/Theme", installed);

    if (ReadSettingLong("GUI/DarkMode", 1) == 3)
        SetAppearance(m_theme->IsDark() ? 2 : 1);

    if (notify) {
        // QueueEvent takes ownership of the event and delivers it later, when the new theme is in
        // place.
        auto* event = new wxCommandEvent(EVT_THEME_CHANGED, 0);
        QueueEvent(event);
    }
}

wxArrayString DisasmApp::ListThemes() const
{
    namespace fs = std::filesystem;
    wxArrayString names;
    names.push_back("lite");
    auto scan = [&](const wxString& base, bool unique) {
        if (base.empty())
            return;
        std::error_code ec;
        const fs::path folder = fs::path(base.utf8_string()) / "themes";
        if (!fs::is_directory(folder, ec))
            return;
        // The error_code overloads make an unreadable folder end the scan instead of throwing.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code statError;
            if (!it->is_regular_file(statError) || it->path().extension() != ".ini")
                continue;
            const wxString stem = wxString::FromUTF8(it->path().stem().string());
            if (unique && names.Index(stem, true) != wxNOT_FOUND)
                continue;
            names.push_back(stem);
        }
    };
    // The user folder goes first, unchecked; the data folder then skips names already listed,
    // comparing case, so a "vs" in both appears once.
    scan(GetUserDataDir(), false);
    scan(GetDataDir(), true);
    return names;
}

// ---------------------------------------------------------------------------
// Services

int DisasmApp::GetIconSize(int nominal) const
{
    int size = nominal;
    if (const wxWindow* top = GetTopWindow())
        size = top->FromDIP(size);
    const int points = m_interfaceFont.IsOk() ? m_interfaceFont.GetPointSize() : 10;
    // Only fonts of 12 points or more enlarge icons, relative to 10 points: a size of 16 at 12
    // points becomes 19.
    if (points >= 12)
        size = size * points / 10;
    size = int(size * m_iconScale);
    // Rounds up to the next size: 19 gives 24, or 32 with an icon scale of 150 percent (28).
    // Anything above 96 is held at 96.
    for (int candidate : {16, 24, 32, 48, 64, 96})
        if (candidate >= size)
            return candidate;
    return 96;
}

void DisasmApp::AddHoverEffect(wxWindow* window)
{
    if (!window)
        return;
    window->SetCursor(wxCursor(wxCURSOR_HAND));
    const wxColour normal = window->GetBackgroundColour();
    const Theme& theme = GetTheme();
    wxColour hover;
    // Transparent or plain backgrounds take the theme's alternate colour; a panel with its own
    // colour gets a lighter shade of it.
    if (!normal.IsOk() || normal.Alpha() == 0 || normal == theme.GetNormalBackground())
        hover = theme.GetNormalBackgroundAlt();
    else
        hover = normal.ChangeLightness(130);

    auto enter = [window, hover](wxMouseEvent& event) {
        window->SetBackgroundColour(hover);
        window->Refresh();
        event.Skip();
    };
    auto leave = [window, normal](wxMouseEvent& event) {
        event.Skip();
        const wxPoint pointer = wxGetMousePosition();
        if (window->IsShownOnScreen() && window->GetScreenRect().Contains(pointer))
            return; // moved onto a child
        window->SetBackgroundColour(normal);
        window->Refresh();
    };
    window->Bind(wxEVT_ENTER_WINDOW, enter);
    window->Bind(wxEVT_LEAVE_WINDOW, leave);
    // The children's handlers recolour the outer window, so the highlight holds while the pointer
    // is over them. Children added after this call get none.
    for (wxWindow* child : window->GetChildren()) {
        child->SetCursor(wxCursor(wxCURSOR_HAND));
        child->Bind(wxEVT_ENTER_WINDOW, enter);
        child->Bind(wxEVT_LEAVE_WINDOW, leave);
    }
}
