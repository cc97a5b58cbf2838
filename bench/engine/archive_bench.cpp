// Opening one entry (the first, the middle one, the last) of a zip and of a
// tar of 100,000 small entries, made by the fixture script in a temporary
// folder. Reported: the time of one open, listing excluded.
#include "engine/formats/archive.h"
#include "engine/zefra.h"
#include "tests/support/buildpaths.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kEntries = 100000;

const fs::path& ArchiveDir()
{
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / "quorix-archive-bench";
        const std::string command = "MANY_ENTRIES=" + std::to_string(kEntries) + " /usr/bin/python3 '" +
                                    std::string(buildpaths::SourceDir()) + "/tests/engine/fixtures/make_archives.py' '" +
                                    d.string() + "' > /dev/null";
        if (std::system(command.c_str()) != 0)
            std::abort();
        return d;
    }();
    return dir;
}

// Each archive is listed once.
std::shared_ptr<zefra::ArchiveFileSystem> Listed(const std::string& name)
{
    static std::map<std::string, std::shared_ptr<zefra::ArchiveFileSystem>> listed;
    auto& fs = listed[name];
    if (!fs)
        fs = zefra::ArchiveFileSystem::Open(std::make_shared<zefra::CFile>(ArchiveDir() / name));
    return fs;
}

// range(0): 0 the first entry, 1 the middle one, 2 the last.
void OpenEntry(benchmark::State& state, const char* name)
{
    const auto fs = Listed(name);
    if (!fs || fs->GetFiles().size() != kEntries) {
        state.SkipWithError("the archive was not listed whole");
        return;
    }
    const std::size_t index = state.range(0) == 0 ? 0 : state.range(0) == 1 ? kEntries / 2 : kEntries - 1;
    const zefra::VirtualFile entry = fs->GetFiles()[index];
    for (auto _ : state) {
        const auto opened = fs->Open(entry, L"");
        if (opened.status != zefra::FileUnpackingResult::SUCCESS) {
            state.SkipWithError(opened.message.c_str());
            return;
        }
        benchmark::DoNotOptimize(opened.file);
    }
}

BENCHMARK_CAPTURE(OpenEntry, zip, "many.zip")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OpenEntry, tar, "many.tar")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

} // namespace
