#include "gui/app/disasmapp.h"

#include "engine/core/environment.h"
#include "engine/core/filetype.h"
#include "engine/zefra.h"
#include "gui/app/approot.h"
#include "gui/app/configstore.h"
#include "gui/app/crashreport.h"
#include "gui/app/events.h"
#include "gui/app/janitor.h"
#include "gui/app/mainframe.h"
#include "gui/app/newscheck.h"
#include "gui/app/pymodule.h"
#include "gui/app/settingskeys.h"
#include "gui/app/settingsread.h"
#include "gui/app/userfolders.h"
#include "gui/markup/wikidialog.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/format.h"
#include "gui/toolkit/hover.h"
#include "gui/toolkit/modalraise.h"
#include "gui/toolkit/theme.h"

#include <wx/artprov.h>
#include <wx/clipbrd.h>
#include <wx/dnd.h>
#include <wx/socket.h>
#include <wx/uilocale.h>
#include <wx/filename.h>
#include <wx/fontenum.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

// The program's entry sets the application object itself, built with the
// factory of its main window, so no creation function is registered here.
DisasmApp& wxGetApp()
{
    return *static_cast<DisasmApp*>(wxApp::GetInstance());
}

namespace {

// The memory the system can give without swapping, in bytes; 0 when it is
// not known. Read from /proc/meminfo directly: the toolkit's own query
// starts by describing the platform, which takes tens of milliseconds on
// the window's thread each time a file opens.
std::uint64_t AvailableMemory()
{
    std::FILE* meminfo = std::fopen("/proc/meminfo", "r");
    if (!meminfo)
        return 0;
    unsigned long long available = 0, free = 0, buffers = 0, cached = 0, value = 0;
    bool haveAvailable = false;
    char line[256];
    while (std::fgets(line, sizeof line, meminfo)) {
        if (std::sscanf(line, "MemAvailable: %llu kB", &value) == 1) {
            available = value;
            haveAvailable = true;
            break;
        }
        if (std::sscanf(line, "MemFree: %llu kB", &value) == 1)
            free = value;
        else if (std::sscanf(line, "Buffers: %llu kB", &value) == 1)
            buffers = value;
        else if (std::sscanf(line, "Cached: %llu kB", &value) == 1)
            cached = value;
    }
    std::fclose(meminfo);
    return 1024ull * (haveAvailable ? available : free + buffers + cached);
}

constexpr const char* VersionText = "0.9.15";

// The default code font: a fixed-pitch face that the set-up installs.
constexpr const char* DefaultCodeFontName = "DejaVu Sans Mono";

// How long the window's thread waits for the interpreter lock: a short use
// by the analysis passes, a script's run or a network request does not.
constexpr std::chrono::seconds kInterpreterPatience{2};

wxString PresentTimeText()
{
    return FormatStoredTime(wxDateTime::Now());
}

// The platform's per-user data folder of the application.
wxString DefaultUserDataDir()
{
    return wxStandardPaths::Get().GetUserDataDir();
}

} // namespace

DisasmApp::DisasmApp(MainFrameFactory makeMainFrame) : m_makeMainFrame(makeMainFrame)
{
    // Fatal signals write a crash report from their handler, on a signal
    // stack of each thread's own (so a stack overflow is reported too).
    InstallFatalSignalReports();
    SetAppName("quorix");
    SetAppDisplayName(wxString::FromUTF8(zefra::AnalysisEnvironment::GetApplicationName()));
}

bool DisasmApp::Initialize(int& argc, wxChar** argv)
{
    // Nothing here draws with OpenGL, yet GTK picks the visuals of its
    // windows for it when it opens the display, and that loads the system's
    // GL drivers: with a software renderer, over 40 MB resident and part of
    // the start-up. The toolkit reads the setting once, when it starts; the
    // programs started from here (open with, the browser) get the
    // environment the user gave, and a user's own setting stands.
    const bool setHere = std::getenv("GDK_GL") == nullptr;
    if (setHere)
        ::setenv("GDK_GL", "disable", 0);
    const bool started = wxApp::Initialize(argc, argv);
    if (setHere)
        ::unsetenv("GDK_GL");
    return started;
}

DisasmApp::~DisasmApp()
{
    // The event loop ended some other way than the main window's close:
    // keep copied data, write both stores and leave at once.
    if (wxTheClipboard->Open()) {
        wxTheClipboard->Flush();
        wxTheClipboard->Close();
    }
    if (m_cache)
        m_cache->Flush();
    if (m_config)
        m_config->Flush();
    m_cache.reset();
    m_config.reset();
    if (m_artPushed)
        wxArtProvider::Pop();
    if (m_exitOnDestruction)
        _exit(0);
}

bool DisasmApp::OnInit()
{
    InitBasics();
    InitStores();
    InitEnvironment();
    InitPython();
    InitIconScale();
    LoadRecentFiles();
    InitFonts();
    InitArtProvider();
    InitAppearance();
    InitTheme();
    m_cache->Write("GUI/ShowPhysicalAddress", false);
    m_cache->Write("GUI/LastCalcInput", wxString());
    CreateMainWindow();
    BindHub();
    StartThreads();
    m_exitOnDestruction = true;
    return true;
}

void DisasmApp::InitBasics()
{
    // The window's thread never waits for the interpreter without a bound:
    // while a script, a lookup or a download holds it, the engine's calls
    // into Python from here are refused with a message instead.
    zefra::SetInterpreterPatience(kInterpreterPatience);
    wxSocketBase::Initialize();
    wxImage::AddHandler(new wxPNGHandler);
    m_root = FindApplicationRoot();
    SetFatalSignalReportFolder(m_root, GetAppName());
}

void DisasmApp::InitStores()
{
    m_settingsDir = FindSettingsFolder(m_root);
    m_config = std::make_unique<ConfigStore>(m_settingsDir + "config.ini", false, true);
    m_cache = std::make_unique<ConfigStore>(m_settingsDir + "cache.ini", false);
    try {
        wxUILocale::UseDefault();
    } catch (const std::exception&) {
    }
    m_config->SetRecordDefaults(true);
}

void DisasmApp::InitEnvironment()
{
    namespace fs = std::filesystem;
    const auto toPath = [](const wxString& text) { return fs::path(text.utf8_string()); };

    // The interpreter: the system's own, or the virtual environment the
    // settings name.
    wxString venv = m_config->Read("Analysis/PythonVirtualEnv", wxString());
    if (!venv.empty() && !wxDirExists(venv)) {
        wxMessageBox(wxString::Format("Path '%s' is not a valid python lib dir, ignoring venv option", venv),
                     "Error");
        venv.clear();
    }
    m_config->ReadBool("Analysis/UseSystemPython", false);
    const wxString home = venv;

    m_environment = std::make_shared<zefra::AnalysisEnvironment>(
        toPath(m_root + "bindings"), toPath(m_root + "data"), fs::path(), toPath(GetStaticDir()), toPath(home),
        fs::path());
    // Compiled rule sets are kept beside the settings between runs.
    m_environment->SetCachePath(toPath(m_settingsDir + "cache"));

    wxString userData = m_config->Read("Analysis/UserDataPath", wxString());
    if (userData.empty()) {
        userData = DefaultUserDataDir();
        m_config->Write("Analysis/UserDataPath", userData);
        EnsureDefaultYaraFile(userData);
    }
    CheckUserDataDir(userData);
    m_config->ReadBool("GUI/HiDPI", true);  // GTK scales by itself
}

void DisasmApp::InitPython()
{
    // The interpreter, with the module `quorix` that scripts import.
    try {
        SetScriptEnvironment(m_environment);
    } catch (const std::exception& e) {
        wxLogWarning("Python is not available: %s", wxString::FromUTF8(e.what()));
    }
}

bool DisasmApp::CheckUserDataDir(wxString path)
{
    if (!path.empty()) {
        wxFileName name = wxFileName::DirName(path);
        if (!name.IsAbsolute())
            name.MakeAbsolute(m_root);
        name.Normalize(wxPATH_NORM_ENV_VARS | wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE |
                           wxPATH_NORM_LONG | wxPATH_NORM_SHORTCUT,
                       m_root);
        path = name.GetPath(wxPATH_GET_VOLUME);
        if (!wxDirExists(path)) {
            wxMessageBox(wxString::Format("Path '%s' is not a valid user data dir. User data dir will be ignored", path),
                         "Error");
            path.clear();
        }
    }
    if (m_environment)
        m_environment->SetUserDataPath(std::filesystem::path(path.utf8_string()));
    return true;
}

void DisasmApp::InitIconScale()
{
    m_iconScale = ReadSettingLong("GUI/IconScaleFactor", 100) / 100.0;
}

void DisasmApp::InitFonts()
{
    const int size = int(ReadSettingLong("GUI/FontSize", 10));
    m_interfaceFont = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
    m_interfaceFont.SetPointSize(size);

    // A face that is not installed would silently become the proportional
    // default font; the code views need a fixed-pitch one.
    wxString face = ReadSettingText("GUI/FontName", DefaultCodeFontName);
    if (!wxFontEnumerator::IsValidFacename(face))
        face = wxString();
    m_codeFont = wxFont(wxFontInfo(size).Family(wxFONTFAMILY_TELETYPE).FaceName(face));
    m_boldCodeFont = m_codeFont;
    m_boldCodeFont.SetNumericWeight(700);
}

void DisasmApp::InitArtProvider()
{
    wxArtProvider::Push(new DisasmArt(GetStaticDir()));
    m_artPushed = true;
}

void DisasmApp::InitAppearance()
{
    const long mode = ReadSettingLong("GUI/DarkMode", 1);
    if (mode >= 0 && mode <= 2)
        SetAppearance(int(mode));
    // Menu items show their icons: GTK hides them unless told otherwise
    // (looked up at run time, as the dark-variant request below).
    using GetDefault = void* (*)();
    using Set = void (*)(void*, const char*, ...);
    static auto getDefault = reinterpret_cast<GetDefault>(dlsym(RTLD_DEFAULT, "gtk_settings_get_default"));
    static auto set = reinterpret_cast<Set>(dlsym(RTLD_DEFAULT, "g_object_set"));
    if (getDefault && set)
        if (void* settings = getDefault())
            set(settings, "gtk-menu-images", 1, nullptr);
}

void DisasmApp::InitTheme()
{
    try {
        LoadTheme(GetThemeName(), false);
    } catch (const std::exception& e) {
        // A folder that cannot be searched must not stop the program.
        wxLogError("Cannot load theme: %s", e.what());
        LoadTheme(wxString(), false);
    }
}

// The main window's file drop target: one dropped file opens, two open as a
// comparison.
class DisasmApp::DisasmDragAndDrop : public wxFileDropTarget
{
public:
    explicit DisasmDragAndDrop(DisasmApp* app) : m_app(app) {}

    bool OnDropFiles(wxCoord, wxCoord, const wxArrayString& paths) override
    {
        if (paths.empty())
            return false;
        const bool newTab = m_app->GetConfig()->ReadBool("GUI/NewFileInNewTab", true);
        m_app->GetWindow()->OpenFiles(paths[0], paths.size() == 2 ? paths[1] : wxString(), newTab);
        return true;
    }

private:
    DisasmApp* m_app;
};

void DisasmApp::CreateMainWindow()
{
    m_window = m_makeMainFrame(this);
    m_window->SetDropTarget(new DisasmDragAndDrop(this));
    SetTopWindow(m_window.get());
    m_window->SetIcons(wxArtProvider::GetIconBundle("wxART_FILE", "wxART_FRAME_ICON_C"));
}

void DisasmApp::BindHub()
{
    Bind(wxEVT_IDLE, &DisasmApp::OnIdle, this);
    Bind(EVT_ANALYSIS_FINISHED, &DisasmApp::OnAnalysisFinished, this);
    Bind(EVT_SETTINGS_CHANGED, &DisasmApp::OnSettingsChanged, this);
}

void DisasmApp::StartThreads(wxThreadKind kind)
{
    m_janitor = new Janitor(kind);
    if (m_janitor->Run() != wxTHREAD_NO_ERROR) {
        delete m_janitor;
        m_janitor = nullptr;
    }
    m_runner = new Runner(kind);
    if (m_runner->Run() != wxTHREAD_NO_ERROR) {
        delete m_runner;
        m_runner = nullptr;
    }
}

void DisasmApp::StopThreads()
{
    if (m_runner && !m_runner->IsDetached()) {
        m_runner->RequestStop();
        m_runner->Wait();
        delete m_runner;
        m_runner = nullptr;
    }
    if (m_janitor && !m_janitor->IsDetached()) {
        m_janitor->RequestStop();
        m_janitor->Wait();
        delete m_janitor; // what it still holds is released here
        m_janitor = nullptr;
    }
}

void DisasmApp::OnIdle(wxIdleEvent& event)
{
    event.Skip();
    if (m_firstIdleDone)
        return;
    m_firstIdleDone = true;
    OnFirstIdle();
}

void DisasmApp::OnFirstIdle()
{
    m_cache->Write("LastRun", PresentTimeText());
    if (m_cache->Read("LastInstall", wxString()) != VersionText) {
        // A new version repairs the user folders once.
        m_cache->Write("LastInstall", wxString(VersionText));
        wxString userData = GetUserDataDir();
        if (userData.empty()) {
            userData = DefaultUserDataDir();
            m_config->Write("Analysis/UserDataPath", userData);
            CheckUserDataDir(userData);
        }
        EnsureDefaultYaraFile(userData);
    }

    // The start-up dialogs below have the main window as parent and come up
    // above it, even while it is still being mapped.
    RaiseModalDialogs raiseDialogs;
    if (argc < 2) {
        m_window->ShowStartPage();
        m_window->Show();
    } else {
        m_window->Show();
        m_window->OpenFiles(argv[1], argc > 2 ? argv[2] : wxString(), true);
    }
    // What was logged while starting (a setting read twice from config.ini,
    // an interpreter that is missing) is shown now, above the main window,
    // rather than by the idle step that follows, where the box could come
    // up under the window it blocks.
    wxLog::FlushActive();

    wxImage::AddHandler(new wxJPEGHandler);
    StartNewsCheck(this);
    if (m_config->ReadBool("Tips/ShowAtStartup", true))
        m_window->ShowTip();

    if (!m_config->ReadBool("License/EulaAccepted", false)) {
        const wxString eula = m_root + "EULA.txt";
        if (wxFileName::IsFileReadable(eula)) {
            const wxString text = ReadTextFile(eula);
            WikiDialog dialog(m_window, text, "End User License Agreement", "Accept");
            if (dialog.ShowModal() == wxID_OK)
                m_config->Write("License/EulaAccepted", true);
            else
                m_window->Close();
        } else {
            wxMessageBox("Cannot display EULA.txt file, please read carefully EULA.txt in the application root "
                         "directory",
                         "ERROR", wxOK | wxICON_ERROR, m_window);
            m_config->Write("License/EulaAccepted", true);
        }
    }
}

void DisasmApp::OnSettingsChanged(wxCommandEvent& event)
{
    event.Skip();
    CheckUserDataDir(m_config->Read("Analysis/UserDataPath", wxString()));
}

// ---------------------------------------------------------------------------
// Recent files

void DisasmApp::LoadRecentFiles()
{
    m_recent.Load(*m_cache);
}

void DisasmApp::SaveRecentFiles()
{
    m_recent.Save(*m_cache);
}

void DisasmApp::AddRecentFile(const wxString& path)
{
    m_recent.Add(path);
    if (m_window)
        m_window->UpdateRecentMenu();
    SaveRecentFiles();
}

void DisasmApp::OnAnalysisFinished(AnalysisEvent& event)
{
    event.Skip();
    const auto analysis =
        m_window ? m_window->FindAnalysis(static_cast<std::uint16_t>(event.GetId())) : nullptr;
    if (!analysis)
        return;
    const auto file = analysis->GetFile();
    if (!file || file->GetPath().empty())
        return;
    const auto type = analysis->GetOrCreate<zefra::FileType>();
    const wxString path = wxString(file->GetPath());
    if (m_recent.SetFileType(path, static_cast<int>(type->GetCategory()), type->GetArchitecture()))
        SaveRecentFiles();
}

// ---------------------------------------------------------------------------
// Failures

void DisasmApp::OnFatalException()
{
    // A fatal exception that the toolkit reports (the signals of this
    // platform write their own report): no dialogs, written as it is.
    GenerateCrashReport(m_root, wxDebugReport::Context_Exception, false);
}

void DisasmApp::OnUnhandledException()
{
    GenerateCrashReport(m_root, wxDebugReport::Context_Current, wxThread::IsMain());
}

bool DisasmApp::OnExceptionInMainLoop()
{
    GenerateCrashReport(m_root, wxDebugReport::Context_Current, true);
    return false;
}

// ---------------------------------------------------------------------------
// Analyses

bool DisasmApp::ExceedsMemoryGuard(std::uint64_t size) const
{
    const std::uint64_t threshold =
        static_cast<std::uint64_t>(std::max<long>(0, m_config->ReadLong("Analysis/BigFileThreshold", 256))) *
        1000000ull;
    const std::uint64_t free = AvailableMemory();
    return (threshold != 0 && size >= threshold) ||
           (free > 0 && static_cast<double>(size) > 0.8 * static_cast<double>(free));
}

std::uint64_t DisasmApp::GetMemoryGuardLimit() const
{
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t threshold =
        static_cast<std::uint64_t>(std::max<long>(0, m_config->ReadLong("Analysis/BigFileThreshold", 256))) *
        1000000ull;
    if (threshold != 0)
        limit = threshold - 1;
    const std::uint64_t free = AvailableMemory();
    if (free > 0)
        limit = std::min(limit, static_cast<std::uint64_t>(0.8 * static_cast<double>(free)));
    return std::max<std::uint64_t>(limit, 1u << 20);
}

bool DisasmApp::ConfirmMemoryUsage(std::uint64_t size)
{
    if (!ExceedsMemoryGuard(size))
        return true;
    const std::uint64_t free = AvailableMemory();
    const wxString freeText = free > 0 ? FormatHumanSize(free) : wxString("???");
    const int answer = wxMessageBox(
        wxString::Format("This operation would consume a lot of memory (%s). You currently have %s free ... "
                         "continue?",
                         FormatHumanSize(size), freeText),
        "Memory allocation", wxYES_NO | wxICON_QUESTION);
    return answer != wxNO;
}

void DisasmApp::RunAnalysis(std::shared_ptr<zefra::Analysis> analysis, bool fromScript)
{
    if (!analysis)
        return;
    analysis->SetOptionBool("run_from_script", fromScript, false);
    if (m_runner)
        m_runner->Post(analysis);
    if (m_window)
        m_window->UpdateTitle();
}

void DisasmApp::QueueAnalysis(std::shared_ptr<zefra::Analysis> analysis)
{
    if (m_runner)
        m_runner->Post(analysis);
}

void DisasmApp::ReleaseAnalysis(std::shared_ptr<zefra::Analysis> analysis)
{
    if (m_janitor)
        m_janitor->Post(analysis);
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
    if (!m_environment)
        return wxString();
    const auto path = m_environment->GetUserDataPath();
    if (path.empty())
        return wxString();
    return wxFileName::DirName(wxString::FromUTF8(path.string())).GetPath(wxPATH_GET_VOLUME | wxPATH_GET_SEPARATOR);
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
    const int dark = mode == 0 ? desktopPrefersDark : mode == 2 ? 1 : 0;
    set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

// ---------------------------------------------------------------------------
// Theme

wxConfigBase* DisasmApp::GetConfigStore() const
{
    return m_config.get();
}

wxConfigBase* DisasmApp::GetCacheStore() const
{
    return m_cache.get();
}

const Theme& DisasmApp::GetTheme() const
{
    if (m_theme)
        return *m_theme;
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
        if (!userDir.empty() && std::filesystem::exists(std::filesystem::path((userDir + relative).utf8_string())))
            path = userDir + relative;
        const std::filesystem::path file(path.utf8_string());
        if (!std::filesystem::exists(file) || !std::filesystem::is_regular_file(file)) {
            wxMessageBox(wxString::Format("cannot load theme from %s, reverting to default theme", path), "Message",
                         wxOK | wxCENTRE);
            LoadTheme(wxString(), notify);
            return;
        }
        m_theme = std::make_unique<Theme>(path);
    }
    WriteSettingText("GUI/Theme", installed);

    if (ReadSettingLong("GUI/DarkMode", 1) == 3)
        SetAppearance(m_theme->IsDark() ? 2 : 1);

    if (notify) {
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
    if (points >= 12)
        size = size * points / 10;
    size = int(size * m_iconScale);
    for (int candidate : {16, 24, 32, 48, 64, 96})
        if (candidate >= size)
            return candidate;
    return 96;
}

void DisasmApp::AddHoverEffect(wxWindow* window)
{
    ::AddHoverEffect(window, GetTheme());
}

std::vector<IntelligenceServiceConfig> DisasmApp::ListIntelligenceServices() const
{
    if (m_serviceLister)
        return m_serviceLister();
    return ListEngineIntelligenceServices(m_environment.get());
}

ServiceRequestSettings DisasmApp::GetServiceRequestSettings() const
{
    ServiceRequestSettings settings;
    settings.environment = m_environment;
    settings.providers = GetIntelligenceProviders();
    settings.sslVerify = ReadBool(m_config.get(), "Intelligence/SslVerify", true);
    settings.sizeLimit = GetMemoryGuardLimit();
    return settings;
}

std::shared_ptr<zefra::Analysis> DisasmApp::GetCurrentAnalysis() const
{
    return m_window ? m_window->GetCurrentAnalysis() : nullptr;
}

std::vector<IntelligenceProvider> DisasmApp::GetIntelligenceProviders() const
{
    std::vector<IntelligenceProvider> providers;
    std::vector<IntelligenceServiceConfig> services;
    try {
        services = ListIntelligenceServices();
    } catch (const std::exception& e) {
        wxMessageBox(wxString::FromUTF8(e.what()), IntelligenceErrorCaption, wxOK | wxICON_ERROR);
        return providers;
    }
    for (const IntelligenceServiceConfig& service : services) {
        const wxString name = wxString::FromUTF8(service.name);
        IntelligenceProvider provider;
        provider.name = service.name;
        provider.enabled = m_config->ReadBool(setting::ServiceEnableKey(name), true);
        for (const IntelligenceSetting& entry : service.settings) {
            // The same key the preferences page edits: the setting's name
            // capitalised.
            const wxString key = setting::ServiceSettingKey(name, wxString::FromUTF8(entry.name));
            IntelligenceValue value;
            if (const bool* flag = std::get_if<bool>(&entry.value)) {
                value = m_config->ReadBool(key, *flag);
            } else if (const std::int32_t* number = std::get_if<std::int32_t>(&entry.value)) {
                const long stored = m_config->ReadLong(key, *number);
                value = stored < INT32_MIN || stored > INT32_MAX ? *number : std::int32_t(stored);
            } else {
                value = m_config->Read(key, wxString::FromUTF8(std::get<std::string>(entry.value))).utf8_string();
            }
            provider.settings.emplace_back(entry.name, std::move(value));
        }
        providers.push_back(std::move(provider));
    }
    return providers;
}
