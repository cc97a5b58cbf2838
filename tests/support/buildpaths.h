// Where the build put what the tests and benchmarks read. One source,
// generated when the build is configured (buildpaths.cpp.in), holds the
// folders, so that every other object file is the same whatever folder the
// build runs in, and a build of the same sources elsewhere takes it from the
// compiler cache.
#pragma once

#include <filesystem>
#include <string>

namespace buildpaths {

// The repository.
const char* SourceDir();
// The application root the build lays out: bin/, data/, static/, bindings/.
const char* BuildRoot();
// The files the build generates for the tests.
const char* FixtureDir();
// The program printing the native compiler's layout of the C type reader's
// fixture header.
const char* LayoutProbe();
// The shared data beside the repository (its ../shared/data unless the build
// was configured with another QUORIX_SHARED_DIR), where the public rule
// collections lie: SharedData("capa-rules"), SharedData("yara-rules").
std::filesystem::path SharedData(const char* name);

// A file the build generated for the tests: Fixture("sample-x86_64.exe").
inline std::filesystem::path Fixture(const std::string& name)
{
    return std::filesystem::path(FixtureDir()) / name;
}

} // namespace buildpaths
