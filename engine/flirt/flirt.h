// Library functions ('FLRT'): the functions of a program that are copies of
// functions of known static libraries, recognised by the library signature
// files (libsig.h) of the data and user data "flirt" folders.
//
// The function starts are those of the control-flow analysis, which are the
// starts of 'FUNC'; 'FUNC' is computed after this component and names each
// function that has no name of its own after the library function found at
// its start.
#pragma once

#include "engine/core/annotation.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zefra {

class FlirtMatch : public LocalizedNote, public NamedNote {
public:
    FlirtMatch() = default;
    FlirtMatch(Address start, std::uint64_t size, std::wstring name, std::wstring library = {})
        : LocalizedNote(start, size), m_name(std::move(name)), m_library(std::move(library)) {}
    std::wstring GetName() const override { return m_name; }
    // The library the matched definition comes from ("libmingwex.a").
    const std::wstring& GetLibrary() const { return m_library; }

private:
    std::wstring m_name;
    std::wstring m_library;
};

// Options: "flirt_disable" switches the component off; a definition that no
// reference confirms (none of the names it refers to is found at the place it
// refers to) is used only when its size is at least
// "flirt_min_noref_fnsize" bytes (8 when unset).
class FlirtMatches : public MapAnnotation<FlirtMatch> {
    ZEFRA_COMPONENT(FlirtMatches, "FLRT")
public:
    explicit FlirtMatches(Analysis& analysis) : MapAnnotation(analysis) {}
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override;
    std::size_t GetMatchedDefinitionCount() const { return size(); }
};

class AnalysisEnvironment;

// Reads the environment's signature files for `architecture` (ARCH_X86 or
// ARCH_AMD64; other architectures have none) into the process's cache, which
// the component reads them from while they are unchanged: a program that
// knows a file's architecture early reads them while the code analysis runs.
void PreloadFlirtSignatures(const AnalysisEnvironment& environment, int architecture);
// Forgets the signature files this process read, so that the next analysis
// takes them from the cache folder or their bytes (tests).
void ForgetFlirtSignaturesRead();

} // namespace zefra
