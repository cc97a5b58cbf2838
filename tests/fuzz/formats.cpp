// The executable, image and text parsers, each forced on the bytes so that
// the parser runs even when the magic is wrong.
#include "tests/fuzz/fuzz_support.h"

#include "engine/formats/format.h"
#include "engine/formats/pelite.h"
#include "engine/zefra.h"

namespace {

// Detection as the analysis does it, plus the anomaly scanners that read the
// same headers on their own.
void Executable(const std::uint8_t* data, std::size_t size, const char* type)
{
    auto file = fuzz::MakeFile(data, size);
    auto analysis = fuzz::MakeAnalysis(file);
    auto fileType = std::make_shared<zefra::FileType>(*analysis, file, type);
    fuzz::WalkFileType(*fileType);
    fuzz::ScanAnomalies(*analysis, file, fileType);
}

} // namespace

QUORIX_FUZZ_TARGET(pe)
{
    Executable(data, size, "PE");
    auto file = fuzz::MakeFile(data, size);
    const zefra::PeLite pe = zefra::ReadPe(*file);
    for (const auto& s : pe.sections)
        pe.Rva2Off(s.virtualAddress + s.virtualSize);
    pe.RawEnd();
    return 0;
}

QUORIX_FUZZ_TARGET(elf)
{
    Executable(data, size, "ELF");
    auto file = fuzz::MakeFile(data, size);
    zefra::ReadElf(*file).Extent();
    return 0;
}

QUORIX_FUZZ_TARGET(macho)
{
    fuzz::DetectAndWalk(data, size, "MachO");
    return 0;
}

QUORIX_FUZZ_TARGET(image)
{
    // Every image parser forced on the bytes, then detection as usual.
    for (const auto& kind : zefra::ImageFormatNames())
        fuzz::DetectAndWalk(data, size, kind);
    fuzz::DetectAndWalk(data, size, "");
    return 0;
}

QUORIX_FUZZ_TARGET(text)
{
    fuzz::DetectAndWalk(data, size, "Text");
    return 0;
}
