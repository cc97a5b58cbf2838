// The program's settings file (config.ini) as the engine reads it, and the
// analysis options that settings set. The program keeps the file with its
// toolkit's store and batch tools read it here; both set an analysis's
// options from the one table below.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace zefra {

class Analysis;

// A settings file in the program's INI form. "[Group]" opens a group (a
// path, "[GUI/DecompilerView]", names nested groups); "key=value" sets an
// entry of the current group; blank lines and lines starting with ';' or '#'
// are nothing. In names a backslash takes the next character as it is; a
// value may be quoted ("...") and knows the escapes \n \r \t \\ \" (any
// other escape is dropped, as the program's store drops it). Names match
// without regard to letter case, as the program's store does; of an entry
// given twice the later one counts.
class SettingsFile {
public:
    SettingsFile() = default;

    // Parses the text; `name` names it in errors. Throws std::runtime_error
    // ("name:line: reason") at the first line that is none of the above.
    static SettingsFile Parse(std::string_view text, std::string name);
    // Reads and parses the file. Throws std::runtime_error when it cannot
    // be read or parsed.
    static SettingsFile Load(const std::filesystem::path& path);

    // The value of the entry at "Group/Key" ("Key" alone at the top), or
    // null when the file has none.
    const std::string* Find(std::string_view key) const;
    // The entry as a decimal number, `def` when the file has none. Throws
    // std::runtime_error ("name:line: ...") when the entry is no number.
    long ReadLong(std::string_view key, long def) const;

private:
    struct Entry {
        std::string value;
        std::size_t line = 0;
    };
    std::string m_name;
    std::map<std::string, Entry> m_entries; // by the path in lower case
};

// The settings of the analysis environment itself.
inline constexpr const char* kUserDataPathSetting = "Analysis/UserDataPath";
inline constexpr const char* kPythonVirtualEnvSetting = "Analysis/PythonVirtualEnv";

// One setting that sets an analysis option.
struct AnalysisSetting {
    enum Kind {
        Integer,  // the option is the number
        Direct,   // the option is the switch (non-zero: on)
        Inverted, // the option is the switch reversed (the "_disable" options)
    };
    const char* key;
    const char* option;
    Kind kind;
    long def;
};

// Every setting that sets an analysis option.
std::span<const AnalysisSetting> GetAnalysisSettings();

// Sets the analysis's options (unforced) from the settings: `read` answers a
// setting's number, or the default it is given when there is none.
using SettingReader = std::function<long(const std::string& key, long def)>;
void ApplyAnalysisSettings(Analysis& analysis, const SettingReader& read);
void ApplyAnalysisSettings(Analysis& analysis, const SettingsFile& settings);

} // namespace zefra
