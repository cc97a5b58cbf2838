// Capability rule files: reading one file's text into rules and errors, and
// linking what was read into a rule set.
#include "tests/fuzz/fuzz_target.h"

#include "engine/capa/rules.h"

#include <string>

QUORIX_FUZZ_TARGET(capa_rules)
{
    // The rule folders never read larger files.
    if (size > (4u << 20))
        return 0;
    const std::filesystem::path file = "fuzz.yml";
    auto read = zefra::capa::ReadRules(std::string(reinterpret_cast<const char*>(data), size), file, false);
    for (const auto& e : read.errors)
        if (e.file != file || e.message.empty())
            __builtin_trap();
    for (const auto& r : read.rules) {
        if (!r->definition || r->definition->name.empty() || r->definition->file != file)
            __builtin_trap();
        // A rule is evaluated from its statements or says why it is not.
        if (!r->root == r->problem.empty())
            __builtin_trap();
        if (r->root)
            r->root->ToString();
    }
    const auto set = zefra::capa::RuleSet::Link(std::move(read.rules), std::move(read.errors), 1);
    set->Summarise();
    for (const auto& u : set->GetUnsupported())
        if (u.reason.empty())
            __builtin_trap();
    return 0;
}
