// Yara rule files: the bytes as a rule file, compiled and, when it
// compiles, scanned over the same bytes (so that the rule's own text
// strings find something to match).
#include "tests/fuzz/fuzz_target.h"

#include "engine/signatures/yara.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

namespace {

// One file a process, written for each input and removed once compiled.
const std::filesystem::path& RuleFile()
{
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("quorix-fuzz-yara-" + std::to_string(getpid()) + ".yar");
    return path;
}

} // namespace

QUORIX_FUZZ_TARGET(yara_rules)
{
    {
        std::ofstream out(RuleFile(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out)
            return 0;
    }
    const auto set = zefra::YaraRuleSet::Compile({RuleFile()});
    std::error_code ignored;
    std::filesystem::remove(RuleFile(), ignored);
    for (const auto& skipped : set->GetSkipped())
        if (skipped.ToString().empty())
            __builtin_trap();
    const std::size_t scanned = std::min<std::size_t>(size, 4096);
    try {
        const auto result = set->Scan(data, scanned, 1);
        for (const auto& rule : result.rules)
            for (const auto& pattern : rule->patterns)
                for (const auto& [offset, length] : pattern.matches)
                    if (offset > scanned || length > scanned - offset)
                        __builtin_trap();
    } catch (const std::runtime_error&) {
        // Out of time or refused by libyara: named in the message, nothing found.
    }
    return 0;
}
