/*
 * Reads catalogue keys from the settings store, supplying the default that each Key carries. The
 * overloads without a store fetch the current one through GetSettingsStore and pass it on to those
 * that take one; with no store they return the same default directly. Text defaults go through
 * DefaultText, which lets the engine supply some of them at read time.
 */
#include "gui/app/settingskeys.h"

#include "engine/components.h"
#include "gui/app/settingsread.h"

#include <wx/confbase.h>

#include <algorithm>

namespace setting {

wxString DefaultProviderName()
{
    return wxString::FromUTF8(zefra::Tilmarex::GetTilmarexProviderName());
}

wxString DefaultProviderLabel()
{
    return wxString::FromUTF8(zefra::Tilmarex::GetTilmarexProviderLabel());
}

// The list is built on the first call and holds pointers to the catalogue's constants, so a new
// key has to be added here by hand. UseSystemPython, OnlineTools and OptionsDialogPane are not in
// it.
const std::vector<const Key*>& AllConfigKeys()
{
    static const std::vector<const Key*> keys = {
        &PythonVirtualEnv, &InvalidateCache, &UserDataPath, &FirstView, &FirstViewPureText,
        &NewFileInNewTab, &SwitchToYaraEditor, &JumpToEntryPoint, &ShowTipsAtStartup, &BigFileThreshold,
        &ReanalyseAfterEdit, &DefaultScript,
        &FontName, &FontSize, &ThemeName, &HiDPI, &DarkMode, &IconScaleFactor, &FastScroll, &EnableDNA, &TabsAreSpace,
        &TabsWidth,
        &NumberOfThreads, &Cfg, &CfgLinearSweep, &CfgUseMarkov, &CfgFollowCodeRef, &CfgFollowDataRef, &Debug,
        &DebugDemangleSymbols, &DebugDeobfuscateSymbols, &Functions, &Flirt, &FlirtMinTrivialFunctionSize,
        &TilmarexOffline, &Subfiles, &Xref, &Entropy, &EntropyResolution, &Loops, &Stack, &Strings, &StringsMinSize,
        &StringsDynamicAscii, &StringsDynamicBuffers, &Constants, &Yara, &Anomalies,
        &DataFirstViewHex, &Charset, &DataLabels, &DataScrollEntropy, &DataScrollAnnotation, &HexaBlockWidth,
        &HexaGroupBytes, &MaxHexaBlock, &MinHexaBlock, &MaxStructColumns, &MinStructColumns, &DataShowXrefOnHover,
        &CodeFirstViewAsm, &MagicMaskMode, &QuickJumps, &LocalLabels, &StackDetails, &AsmShowXrefOnHover,
        &FunctionFirstViewDecomp, &CShowXrefOnHover,
        &SslVerify, &Timeout, &TilmarexEndPoint, &DefaultTilmarexProvider, &DefaultTilmarexProviderLabel,
    };
    return keys;
}

wxString DefaultText(const Key& key)
{
    // A computed default wins over the fixed text.
    return key.computed ? key.computed() : wxString::FromUTF8(key.text);
}

long Clamp(const Key& key, long value)
{
    // Only Integer keys are clamped; an Index passes unchanged whatever its range. With TabsWidth
    // (2 to 256), 1 becomes 2 and 300 becomes 256.
    if (key.type != Type::Integer)
        return value;
    return std::clamp(value, key.min, key.max);
}

wxString ServiceEnableKey(const wxString& service)
{
    return wxString::Format("Intelligence/%s/Enable", service);
}

wxString ServiceSettingKey(const wxString& service, const wxString& settingName)
{
    wxString name = settingName.Lower();
    // The guard keeps the write to the first character off an empty string. "API_KEY" is lowered
    // to "api_key" and becomes "Api_key".
    if (!name.empty())
        name[0] = wxToupper(name[0]);
    return wxString::Format("Intelligence/%s/%s", service, name);
}

} // namespace setting

bool ReadFlag(wxConfigBase& store, const setting::Key& key)
{
    return store.ReadBool(key.path, key.def != 0);
}

long ReadInteger(wxConfigBase& store, const setting::Key& key)
{
    return store.ReadLong(key.path, key.def);
}

wxString ReadText(wxConfigBase& store, const setting::Key& key)
{
    // The default is worked out before the lookup, so a computed one calls the engine even when
    // the store has the key.
    return store.Read(key.path, setting::DefaultText(key));
}

bool ReadFlag(const setting::Key& key)
{
    wxConfigBase* store = GetSettingsStore();
    return store ? ReadFlag(*store, key) : key.def != 0;
}

long ReadInteger(const setting::Key& key)
{
    wxConfigBase* store = GetSettingsStore();
    return store ? ReadInteger(*store, key) : key.def;
}

wxString ReadText(const setting::Key& key)
{
    wxConfigBase* store = GetSettingsStore();
    return store ? ReadText(*store, key) : setting::DefaultText(key);
}
