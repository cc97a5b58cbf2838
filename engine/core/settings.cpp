// The settings file reader and the table of the settings that set analysis
// options (settings.h).
#include "engine/core/settings.h"

#include "engine/core/analysis.h"
#include "engine/core/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace zefra {

namespace {

// A newline is not in the set because Parse splits the text at newlines first.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

std::string TrimRight(std::string_view text)
{
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

// A piece of the file as an error shows it: control bytes as \xNN, at
// most 80 bytes.
std::string Shown(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < 80; ++i) {
        // Plain char may be signed, and bytes from 0x80 up would then compare below 0x20 and be
        // escaped; as unsigned they pass through, so UTF-8 text stays as it is.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    // The limit counts bytes of the input, so the result can be longer than 80 characters once
    // control bytes are escaped.
    return text.size() > 80 ? out + "..." : out;
}

// A group or key name: a backslash takes the next character as it is.
std::string UnescapeName(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The increment steps onto the escaped character, which is then copied like any other:
        // "a\=b" gives "a=b". A lone backslash at the end is dropped.
        if (text[i] == '\\' && ++i == text.size())
            break;
        out.push_back(text[i]);
    }
    return out;
}

// A value: quotes around it go, and the escapes become their characters.
std::string UnescapeValue(std::string_view text)
{
    std::string out;
    // Only a quote at the very start makes the value quoted. In an unquoted value later quotes are
    // kept as text; in a quoted one each unescaped quote is dropped and the text behind it still
    // counts, so "a" b in the file gives a b.
    const bool quoted = !text.empty() && text.front() == '"';
    for (std::size_t i = quoted ? 1 : 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            if (++i == text.size())
                break;
            switch (text[i]) {
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case '\\': out.push_back('\\'); break;
            case '"': out.push_back('"'); break;
            default: break;
            }
        } else if (c != '"' || !quoted) {
            out.push_back(c);
        }
    }
    return out;
}

// A group path in lower case with "." and ".." resolved and empty parts
// dropped; "" for the top.
std::string NormalizeGroup(std::string_view path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound includes path.size() so that an empty path or one ending in '/' yields a last
    // empty part, which is dropped. After the last part `start` is path.size() + 1 and the loop
    // ends.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string part = AsciiLower(path.substr(start, end - start));
        // A ".." with nothing left to remove is ignored, so a path cannot climb above the top:
        // "../GUI/./X/../Y" becomes "gui/y".
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (const auto& part : parts)
        out += (out.empty() ? "" : "/") + part;
    return out;
}

// The lower-case path of the entry that the key names ("Group/Key").
std::string EntryPath(std::string_view key)
{
    // Only the part before the last slash is a group and gets normalized; the key itself is just
    // put in lower case. "Analysis//CFG" and "/analysis/cfg" both give "analysis/cfg", the form in
    // which Parse stores the entry.
    const std::size_t slash = key.rfind('/');
    if (slash == std::string_view::npos)
        return AsciiLower(key);
    const std::string group = NormalizeGroup(key.substr(0, slash));
    return group.empty() ? AsciiLower(key.substr(slash + 1)) : group + "/" + AsciiLower(key.substr(slash + 1));
}

} // namespace

// Goes through the text line by line. `group` carries over from one line to the next until another
// group line replaces it, and `number` counts from 1 and includes blank and comment lines, so
// errors and stored entries name the real line.
SettingsFile SettingsFile::Parse(std::string_view text, std::string name)
{
    SettingsFile settings;
    settings.m_name = std::move(name);
    const auto fail = [&](std::size_t line, const std::string& reason) {
        throw std::runtime_error(settings.m_name + ":" + std::to_string(line) + ": " + reason);
    };
    // Skips a UTF-8 byte order mark, which would otherwise become part of the first name or hide a
    // '[' or ';' at the start.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    std::string group;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // The last line may lack its newline; then the whole rest is taken, which ends the loop.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        // Tested before comments are skipped, so a NUL is refused on any line reached. ReadLong
        // also relies on this: strtol stops at a NUL and would take what follows it as absent.
        if (line.find('\0') != std::string_view::npos)
            fail(number, "a NUL byte: not a settings file");
        while (!line.empty() && IsBlank(line.front()))
            line.remove_prefix(1);
        // The carriage return of a CRLF line end goes here, since blanks at the end of a value are
        // otherwise kept.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line.front() == ';' || line.front() == '#')
            continue;

        if (line.front() == '[') {
            std::size_t end = 1;
            // Finds the first ']' without a backslash before it, so "[a\]b]" is the group "a]b". A
            // backslash as the last character pushes `end` past the size, hence the test with >=
            // below.
            for (; end < line.size() && line[end] != ']'; ++end)
                if (line[end] == '\\')
                    ++end;
            if (end >= line.size())
                fail(number, "a group name without its closing ']'");
            std::string_view rest = line.substr(end + 1);
            while (!rest.empty() && IsBlank(rest.front()))
                rest.remove_prefix(1);
            if (!rest.empty() && rest.front() != ';' && rest.front() != '#')
                fail(number, "text after the group name: " + Shown(rest));
            // The name is unescaped before the path is split, so an escaped '/' still separates
            // groups. The path counts from the top, not from the group before it.
            group = NormalizeGroup(UnescapeName(line.substr(1, end - 1)));
            continue;
        }

        std::size_t end = 0;
        // The key ends at the first unescaped '='; later ones belong to the value, so "a=b=c" sets
        // "a" to "b=c".
        for (; end < line.size() && line[end] != '='; ++end)
            if (line[end] == '\\')
                ++end;
        if (end >= line.size())
            fail(number, "neither a group, a key=value line nor a comment: " + Shown(line));
        const std::string key = UnescapeName(TrimRight(line.substr(0, end)));
        if (key.empty())
            fail(number, "a value without a key");
        // Only blanks in front of the value are removed. Those behind it stay, and so does a ';'
        // or '#', which starts a comment only at the start of a line or after a group name.
        std::string_view value = line.substr(end + 1);
        while (!value.empty() && IsBlank(value.front()))
            value.remove_prefix(1);
        const std::string path = group.empty() ? AsciiLower(key) : group + "/" + AsciiLower(key);
        // Assignment replaces an earlier entry together with its line number, so an error from
        // ReadLong points at the line whose value counts.
        settings.m_entries[path] = Entry{UnescapeValue(value), number};
    }
    return settings;
}

SettingsFile SettingsFile::Load(const std::filesystem::path& path)
{
    // With an error code the folder test does not throw: a missing path gives false and is
    // reported by the failed open below. The test is needed because some platforms let a folder be
    // opened as a stream.
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
        throw std::runtime_error("the settings file is a folder: " + path.string());
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read the settings file " + path.string());
    std::ostringstream text;
    // For an empty file this sets the fail bit of `text`, not an error on `in`. That is why only
    // in.bad() is tested, and an empty file parses to no entries.
    text << in.rdbuf();
    if (in.bad())
        throw std::runtime_error("cannot read the settings file " + path.string());
    return Parse(text.str(), path.string());
}

// The pointer leads into the map of this object, so it must not outlive the object or be used
// after another one is assigned to it.
const std::string* SettingsFile::Find(std::string_view key) const
{
    const auto it = m_entries.find(EntryPath(key));
    return it == m_entries.end() ? nullptr : &it->second.value;
}

long SettingsFile::ReadLong(std::string_view key, long def) const
{
    const auto it = m_entries.find(EntryPath(key));
    if (it == m_entries.end())
        return def;
    // Decimal, as the program's store reads numbers: spaces after it do not
    // count, anything else does.
    const std::string text = TrimRight(it->second.value);
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like an error.
    errno = 0;
    char* end = nullptr;
    const long value = text.empty() ? 0 : std::strtol(text.c_str(), &end, 10);
    // The empty case must be tested first, because `end` is still null then. "12 " reads as 12,
    // while "0x10" stops at the 'x' and is refused, as is a number too large for long.
    if (text.empty() || errno != 0 || *end != '\0')
        throw std::runtime_error(m_name + ":" + std::to_string(it->second.line) + ": " + std::string(key) +
                                 " is not a number: \"" + Shown(it->second.value) + "\"");
    return value;
}

std::span<const AnalysisSetting> GetAnalysisSettings()
{
    // Static storage keeps the returned span valid for the whole run. The default is the value of
    // the setting before any reversal: "Analysis/Yara" defaults to 1, which sets "sign_disable" to
    // false.
    static constexpr AnalysisSetting settings[] = {
        {"Analysis/NumberOfThreads", "num_threads", AnalysisSetting::Integer, 0},
        {"Analysis/InvalidateCache", "invalidate_cache", AnalysisSetting::Direct, 1},
        {"Analysis/Anomalies", "anom_disable", AnalysisSetting::Inverted, 1},
        {"Analysis/Yara", "sign_disable", AnalysisSetting::Inverted, 1},
        {"Analysis/Constants", "cons_disable", AnalysisSetting::Inverted, 1},
        {"Analysis/Loops", "loop_disable", AnalysisSetting::Inverted, 1},
        {"Analysis/Stack", "stack_disable", AnalysisSetting::Inverted, 1},
        {"Analysis/Functions", "func_disable", AnalysisSetting::Inverted, 1},
        {"Analysis/Flirt", "flirt_disable", AnalysisSetting::Inverted, 1},
        {"Analysis/FlirtMinTrivialFunctionSize", "flirt_min_noref_fnsize", AnalysisSetting::Integer, 8},
        {"Analysis/TilmarexOffline", "tilmarex_offline_disable", AnalysisSetting::Inverted, 1},
        {"Analysis/Strings", "str_disable", AnalysisSetting::Inverted, 1},
        {"Analysis/StringsMinSize", "str_minsize", AnalysisSetting::Integer, 4},
        {"Analysis/StringsDynamicAscii", "str_dynamic_strings", AnalysisSetting::Direct, 1},
        {"Analysis/StringsDynamicBuffers", "str_dynamic_buffers", AnalysisSetting::Direct, 1},
        {"Analysis/OnlineTools", "web_disable", AnalysisSetting::Inverted, 1},
        {"Analysis/Subfiles", "subf_disable", AnalysisSetting::Inverted, 1},
        {"Analysis/Debug", "dbg_disable", AnalysisSetting::Inverted, 1},
        {"Analysis/DebugDeobfuscateSymbols", "dbg_deobfuscate_symbols", AnalysisSetting::Direct, 1},
        {"Analysis/DebugDemangleSymbols", "dbg_demangle_symbols", AnalysisSetting::Direct, 1},
        {"Analysis/Xref", "xref_disable", AnalysisSetting::Inverted, 1},
        {"Analysis/CFG", "cfg_disable", AnalysisSetting::Inverted, 1},
        {"Analysis/CFGUseMarkov", "cfg_disable_markov", AnalysisSetting::Inverted, 1},
        {"Analysis/CFGLinearSweep", "cfg_disable_linear_sweep", AnalysisSetting::Inverted, 1},
        {"Analysis/CFGFollowCodeRef", "cfg_disable_coderef_sweep", AnalysisSetting::Inverted, 1},
        {"Analysis/CFGFollowDataRef", "cfg_disable_dataref_sweep", AnalysisSetting::Inverted, 1},
        {"Analysis/Entropy", "etpy_disable", AnalysisSetting::Inverted, 1},
        {"Analysis/EntropyResolution", "etpy_resolution", AnalysisSetting::Integer, 512},
    };
    return settings;
}

// Sets each option in the table, also where the reader only hands back the default. If the reader
// throws, the options before that entry are already set and the rest are left as they were.
void ApplyAnalysisSettings(Analysis& analysis, const SettingReader& read)
{
    for (const AnalysisSetting& setting : GetAnalysisSettings()) {
        const long value = read(setting.key, setting.def);
        if (setting.kind == AnalysisSetting::Integer)
            analysis.SetOptionInt(setting.option, std::int64_t(value), false);
        else if (setting.kind == AnalysisSetting::Direct)
            analysis.SetOptionBool(setting.option, value != 0, false);
        else
            analysis.SetOptionBool(setting.option, value == 0, false);
    }
}

// An entry that is no number makes ReadLong throw out of this call. The lambda may hold `settings`
// by reference because it is used only while the call runs.
void ApplyAnalysisSettings(Analysis& analysis, const SettingsFile& settings)
{
    ApplyAnalysisSettings(analysis, [&](const std::string& key, long def) { return settings.ReadLong(key, def); });
}

} // namespace zefra
