// Helpers shared by the fuzz targets: they touch everything a parser built,
// the way the views would, so that a wrong offset or count shows up as a
// read out of bounds rather than staying unnoticed.
#pragma once

#include "tests/fuzz/fuzz_target.h"

#include <memory>
#include <string>

namespace zefra {
class Analysis;
class File;
class FileType;
} // namespace zefra

namespace fuzz {

// An analysis of the bytes with no environment, for detection and scanners.
std::shared_ptr<zefra::Analysis> MakeAnalysis(const std::shared_ptr<zefra::File>& file);

// Detects the file as `forcedType` ("PE", "ELF", "PNG", ...; empty: any) and
// reads every structure field (bounded depth and width), the regions, the
// layout and the metadata.
void DetectAndWalk(const std::uint8_t* data, std::size_t size, const std::string& forcedType);

// Reads every field below the file type's structures.
void WalkFileType(const zefra::FileType& type);

// Runs every registered anomaly scanner on the file, without a mapping.
void ScanAnomalies(zefra::Analysis& analysis, const std::shared_ptr<zefra::File>& file,
                   const std::shared_ptr<zefra::FileType>& type);

} // namespace fuzz
