// The catalogue of the user's preferences: every key that the preferences
// dialog edits, with its type, default and range. There is no settings
// object: a component reads the key where it uses it, through the helpers
// below, so that every reader agrees on the default.
#pragma once

#include <wx/string.h>

#include <vector>

class wxConfigBase;

namespace setting {

enum class Type
{
    Flag,    // stored as 1 or 0
    Integer, // stored in decimal; `min`..`max` is the range the dialog saves
    Text,
    Index,   // an integer that selects one item of a fixed list
};

struct Key
{
    const char* path;
    Type type;
    long def = 0;              // default of a flag (0/1), an integer or an index
    const char* text = "";     // default of a text key
    long min = 0;              // range of an integer key (the dialog clamps to it)
    long max = 0;
    long step = 1;
    wxString (*computed)() = nullptr; // default of a text key that the engine knows
};

constexpr Key Flag(const char* path, bool def) { return {path, Type::Flag, def ? 1 : 0, "", 0, 1, 1}; }
constexpr Key Integer(const char* path, long def, long min, long max, long step = 1)
{
    return {path, Type::Integer, def, "", min, max, step};
}
constexpr Key Text(const char* path, const char* def) { return {path, Type::Text, 0, def, 0, 0, 1}; }
constexpr Key Index(const char* path, long def, long last) { return {path, Type::Index, def, "", 0, last, 1}; }

wxString DefaultProviderName();
wxString DefaultProviderLabel();

// General page.
// Read at start and kept in config.ini; no page offers it: scripts always
// run in the system's interpreter.
inline constexpr Key UseSystemPython = Flag("Analysis/UseSystemPython", false);
inline constexpr Key PythonVirtualEnv = Text("Analysis/PythonVirtualEnv", "");
inline constexpr Key InvalidateCache = Flag("Analysis/InvalidateCache", true);
inline constexpr Key UserDataPath = Text("Analysis/UserDataPath", "");
inline constexpr Key FirstView = {"GUI/FirstView", Type::Index, 1, "", 1, 8, 1};
inline constexpr Key FirstViewPureText = {"GUI/FirstViewPureText", Type::Index, 10, "", 1, 10, 1};
inline constexpr Key NewFileInNewTab = Flag("GUI/NewFileInNewTab", true);
inline constexpr Key SwitchToYaraEditor = Flag("GUI/SwitchToYaraEditorAfterStringAdd", true);
inline constexpr Key JumpToEntryPoint = Flag("GUI/JumpToEntryPointAtStartup", false);
inline constexpr Key ShowTipsAtStartup = Flag("Tips/ShowAtStartup", true);
inline constexpr Key BigFileThreshold = Integer("Analysis/BigFileThreshold", 256, 0, 1073741824);
inline constexpr Key ReanalyseAfterEdit = Flag("Analysis/ReanalyseAfterInsertOrDelete", true);
inline constexpr Key DefaultScript = Text("GUI/DefaultScript", "");

// Interface page. The code font defaults to a fixed-pitch face that the
// set-up installs on Linux.
inline constexpr Key FontName = Text("GUI/FontName", "DejaVu Sans Mono");
inline constexpr Key FontSize = Integer("GUI/FontSize", 10, 1, 1000);
inline constexpr Key ThemeName = Text("GUI/Theme", "vs");
inline constexpr Key HiDPI = Flag("GUI/HiDPI", true);
inline constexpr Key DarkMode = Index("GUI/DarkMode", 1, 3);
inline constexpr Key IconScaleFactor = Integer("GUI/IconScaleFactor", 100, 25, 300);
inline constexpr Key FastScroll = Flag("GUI/FastScroll", false);
inline constexpr Key EnableDNA = Flag("GUI/EnableDNA", true);
inline constexpr Key TabsAreSpace = Flag("GUI/TabsAreSpace", false);
inline constexpr Key TabsWidth = Integer("GUI/TabsWidth", 4, 2, 256);

// Analysis Setup page: each key becomes an engine option at analysis start.
inline constexpr Key NumberOfThreads = Integer("Analysis/NumberOfThreads", 0, 0, 16);
inline constexpr Key Cfg = Flag("Analysis/CFG", true);
inline constexpr Key CfgLinearSweep = Flag("Analysis/CFGLinearSweep", true);
inline constexpr Key CfgUseMarkov = Flag("Analysis/CFGUseMarkov", true);
inline constexpr Key CfgFollowCodeRef = Flag("Analysis/CFGFollowCodeRef", true);
inline constexpr Key CfgFollowDataRef = Flag("Analysis/CFGFollowDataRef", true);
inline constexpr Key Debug = Flag("Analysis/Debug", true);
inline constexpr Key DebugDemangleSymbols = Flag("Analysis/DebugDemangleSymbols", true);
inline constexpr Key DebugDeobfuscateSymbols = Flag("Analysis/DebugDeobfuscateSymbols", true);
inline constexpr Key Functions = Flag("Analysis/Functions", true);
inline constexpr Key Flirt = Flag("Analysis/Flirt", true);
inline constexpr Key FlirtMinTrivialFunctionSize = Integer("Analysis/FlirtMinTrivialFunctionSize", 8, 0, 32);
inline constexpr Key TilmarexOffline = Flag("Analysis/TilmarexOffline", true);
inline constexpr Key Subfiles = Flag("Analysis/Subfiles", true);
inline constexpr Key Xref = Flag("Analysis/Xref", true);
inline constexpr Key Entropy = Flag("Analysis/Entropy", true);
inline constexpr Key EntropyResolution = Integer("Analysis/EntropyResolution", 512, 64, 65536);
inline constexpr Key Loops = Flag("Analysis/Loops", true);
inline constexpr Key Stack = Flag("Analysis/Stack", true);
inline constexpr Key Strings = Flag("Analysis/Strings", true);
inline constexpr Key StringsMinSize = Integer("Analysis/StringsMinSize", 4, 2, 256);
inline constexpr Key StringsDynamicAscii = Flag("Analysis/StringsDynamicAscii", true);
inline constexpr Key StringsDynamicBuffers = Flag("Analysis/StringsDynamicBuffers", true);
inline constexpr Key Constants = Flag("Analysis/Constants", true);
inline constexpr Key Yara = Flag("Analysis/Yara", true);
inline constexpr Key Anomalies = Flag("Analysis/Anomalies", true);
// Whether the program may reach the network on its own (the engine's web
// lookups, the news check). No page of the dialog shows it.
inline constexpr Key OnlineTools = Flag("Analysis/OnlineTools", true);

// Data view page.
inline constexpr Key DataFirstViewHex = Index("GUI/DataFirstViewHex", 1, 1);
inline constexpr Key Charset = Index("GUI/Charset", 1, 4);
inline constexpr Key DataLabels = Flag("GUI/Data/Labels", true);
inline constexpr Key DataScrollEntropy = Flag("GUI/Data/ScrollEntropy", true);
inline constexpr Key DataScrollAnnotation = Flag("GUI/Data/ScrollAnnotation", true);
inline constexpr Key HexaBlockWidth = Integer("GUI/Data/HexaBlockWidth", 8, 2, 64);
inline constexpr Key HexaGroupBytes = Flag("GUI/Data/HexaGroupBytes", false);
inline constexpr Key MaxHexaBlock = Integer("GUI/Data/MaxHexaBlock", 64, 2, 64, 2);
inline constexpr Key MinHexaBlock = Integer("GUI/Data/MinHexaBlock", 2, 2, 64, 2);
inline constexpr Key MaxStructColumns = Integer("GUI/Data/MaxStructColumns", 192, 16, 192);
inline constexpr Key MinStructColumns = Integer("GUI/Data/MinStructColumns", 16, 16, 192);
inline constexpr Key DataShowXrefOnHover = Flag("GUI/Data/ShowXrefOnHover", true);

// Code view page (the token styles are in tokenstyles.h).
inline constexpr Key CodeFirstViewAsm = Index("GUI/CodeFirstViewAsm", 1, 1);
inline constexpr Key MagicMaskMode = Index("GUI/ASM/MagicMaskMode", 2, 4);
inline constexpr Key QuickJumps = Flag("GUI/ASM/QuickJumps", true);
inline constexpr Key LocalLabels = Flag("GUI/ASM/LocalLabels", true);
inline constexpr Key StackDetails = Index("GUI/ASM/StackDetails", 1, 3);
inline constexpr Key AsmShowXrefOnHover = Flag("GUI/ASM/ShowXrefOnHover", true);

// Source code view page.
inline constexpr Key FunctionFirstViewDecomp = Index("GUI/FunctionFirstViewDecomp", 1, 1);
inline constexpr Key CShowXrefOnHover = Flag("GUI/C/ShowXrefOnHover", true);

// Intelligence page. The per-service keys and the "Corpus" group have
// variable names and are built by their readers.
inline constexpr Key SslVerify = Flag("Intelligence/SslVerify", true);
inline constexpr Key Timeout = Integer("Intelligence/Timeout", 20, 0, 180);
// No public similarity server answers for this program: none is preset.
inline constexpr Key TilmarexEndPoint = Text("Tilmarex/EndPoint", "");
inline constexpr Key DefaultTilmarexProvider = {"Intelligence/DefaultTilmarexProvider", Type::Text, 0, "", 0, 0, 1,
                                                DefaultProviderName};
inline constexpr Key DefaultTilmarexProviderLabel = {
    "Intelligence/DefaultTilmarexProviderLabel", Type::Text, 0, "", 0, 0, 1, DefaultProviderLabel};

// Dialog state, in cache.ini: the preferences page shown when it opens.
inline constexpr Key OptionsDialogPane = Integer("GUI/OptionsDialogPane", 0, 0, 6);

// Every fixed key of config.ini, in the order of the dialog's pages.
const std::vector<const Key*>& AllConfigKeys();

// The text default of a key.
wxString DefaultText(const Key& key);
// The value a spin box saves for `value`: clamped to the key's range.
long Clamp(const Key& key, long value);

// "Intelligence/%s/Enable" and "Intelligence/%s/%s" with the setting name
// capitalised (first letter upper case, the others lower case).
wxString ServiceEnableKey(const wxString& service);
wxString ServiceSettingKey(const wxString& service, const wxString& settingName);

} // namespace setting

// Reading a key of config.ini with its catalogue default, through the
// application's store (the default alone when there is none yet).
bool ReadFlag(const setting::Key& key);
long ReadInteger(const setting::Key& key);
wxString ReadText(const setting::Key& key);

// The same from a given store.
bool ReadFlag(wxConfigBase& store, const setting::Key& key);
long ReadInteger(wxConfigBase& store, const setting::Key& key);
wxString ReadText(wxConfigBase& store, const setting::Key& key);
