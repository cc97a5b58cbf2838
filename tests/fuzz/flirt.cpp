// Library signature files: reading one, and matching what it defines
// against its own bytes taken as code.
#include "tests/fuzz/fuzz_support.h"

#include "engine/flirt/libsig.h"
#include "engine/zefra.h"

#include <string_view>

QUORIX_FUZZ_TARGET(libsig)
{
    std::vector<std::string> problems;
    const auto set =
        zefra::flirt::SignatureSet::Parse(std::string_view(reinterpret_cast<const char*>(data), size), problems);
    if (!set)
        return 0;
    for (const auto& d : set->GetDefinitions()) {
        // A definition must describe itself consistently: a size above zero, a lead no longer than
        // kLeadSize or the definition, at least one name, and references that end within it. With
        // size 8, a 4-byte reference may start at 4 but not at 5.
        if (d.size == 0 || d.leadSize > zefra::flirt::kLeadSize || d.leadSize > d.size || d.names.empty())
            __builtin_trap();
        for (const auto& r : d.references)
            if (r.offset + r.width > d.size)
                __builtin_trap();
        set->GetLibrary(d.library);
    }
    auto file = fuzz::MakeFile(data, size);
    auto analysis = fuzz::MakeAnalysis(file);
    zefra::MappingAnnotation mapping(*analysis);
    mapping.MapIdentity(size, 0x400000, L"code");
    zefra::flirt::Program program(*file, mapping, set->GetArchitecture() == zefra::ARCH_AMD64);
    // References in the built-in libsig seed use the name format, so the program carries an import
    // of that name.
    program.AddImport(0, "format");
    std::vector<zefra::Address> starts;
    // Candidate starts lie 8 bytes apart: a 20-byte input gives 0, 8 and 16, an empty one none.
    for (std::size_t at = 0; at < size; at += 8)
        starts.push_back(at);
    const zefra::flirt::Matcher matcher({set});
    for (const auto& r : matcher.Match(program, starts, 0))
        if (r.start + r.definition->size > size)
            __builtin_trap();
    return 0;
}
