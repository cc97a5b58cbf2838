/*
 * Wraps raw input in engine files and analyses, then reads back what detection built from it. The
 * bytes are copied into a file, an analysis is made over it, and the resulting file type has its
 * structures, regions, layout and metadata visited. Field walks are bounded in depth and width, so
 * forged counts cannot make them endless. The target list and the one-time scanner registration
 * are state that lasts for the whole process.
 */
#include "tests/fuzz/fuzz_support.h"

#include "engine/data/anomalies.h"
#include "engine/zefra.h"

#include <stdexcept>

namespace fuzz {

namespace {

constexpr int kMaxDepth = 8;
constexpr std::size_t kMaxChildren = 256;

void WalkField(const zefra::FieldAccess& access, int depth)
{
    access.GetSize();
    access.GetFileInterval();
    zefra::FieldValue value;
    try {
        value = access.Read(4096);
        access.ReadEnum();
    } catch (const std::exception&) {
        return; // an unreadable field is reported, not a fault
    }
    // Checked after the reads above, so a field at depth 8 still has its value read but its
    // children are not visited.
    if (depth >= kMaxDepth)
        return;
    std::size_t count = 0;
    try {
        count = access.GetCount();
    } catch (const std::exception&) {
        return;
    }
    for (std::size_t i = 0; i < count && i < kMaxChildren; ++i) {
        try {
            // The catch also covers the recursive call: an out_of_range escaping from a child ends
            // the walk of its remaining siblings.
            WalkField(access[i], depth + 1);
        } catch (const std::out_of_range&) {
            return;
        }
    }
}

} // namespace

std::vector<Target>& Targets()
{
    // Built on first use, because targets register from static initialisers in other source files,
    // whose order is not fixed.
    static std::vector<Target> targets;
    return targets;
}

bool Register(const char* name, TargetFunction run)
{
    Targets().push_back({name, run});
    return true;
}

std::shared_ptr<zefra::File> MakeFile(const std::uint8_t* data, std::size_t size)
{
    return std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>(data, data + size), L"fuzz.bin", L"");
}

std::shared_ptr<zefra::Analysis> MakeAnalysis(const std::shared_ptr<zefra::File>& file)
{
    return std::make_shared<zefra::Analysis>(file, nullptr);
}

void WalkFileType(const zefra::FileType& type)
{
    for (const auto& structure : type.GetStructures())
        if (structure.access)
            WalkField(*structure.access, 0);
    for (const auto& region : type.GetRegions())
        type.OffsetToAddress(region.GetOffset());
    if (auto layout = type.GetLayout()) {
        for (const auto& name : layout->GetFieldNames()) {
            try {
                // Starting at depth 7 reads the layout field and one level of children.
                WalkField((*layout)[name], kMaxDepth - 1);
            } catch (const std::out_of_range&) {
            }
        }
    }
    std::size_t entries = 0;
    for (const auto& group : type.GetMetadata())
        entries += group.entries.size();
    (void)entries;
    type.GetFiletypeName();
    type.GetEntryPoint();
}

void DetectAndWalk(const std::uint8_t* data, std::size_t size, const std::string& forcedType)
{
    auto file = MakeFile(data, size);
    auto analysis = MakeAnalysis(file);
    auto type = std::make_shared<zefra::FileType>(*analysis, file, forcedType);
    WalkFileType(*type);
}

void ScanAnomalies(zefra::Analysis& analysis, const std::shared_ptr<zefra::File>& file,
                   const std::shared_ptr<zefra::FileType>& type)
{
    // Runs on the first call only; a process feeds many inputs through here, and the scanners need
    // registering once.
    static const bool registered = [] {
        zefra::RegisterNativeAnomalyScanners();
        return true;
    }();
    (void)registered;
    for (const auto& scanner : zefra::GetAnomalyScanners()) {
        if (!scanner->GetScript().empty())
            continue; // Python scanners need the interpreter
        zefra::AnomalyScanContext context(analysis, file, type, nullptr, L"");
        scanner->Scan(context);
        context.TakeRecords();
    }
}

} // namespace fuzz
