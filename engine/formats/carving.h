// Carving of files embedded in the analysed bytes ('SUBF'): executables,
// archives and images recognised by their headers, with sizes taken from
// their own structure (never guessed beyond the bytes at hand).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zefra {

class File;

struct CarvedFile {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::string kind;   // "pe", "elf", "zip", "7z", "cab", "png", "gif", "jpeg", "bmp", "icon", "bitmap"
};

struct PeLite;

// Most sub-files kept; a file holding more gets a warning.
constexpr std::size_t kMaxCarvedFiles = 10000;

// The embedded files of the file, in offset order; the file itself (offset 0)
// is not one of them. `truncated` is set when the limit was reached.
std::vector<CarvedFile> CarveFiles(const File& file, bool& truncated);

// The icon and bitmap resources of a PE file ("icon", "bitmap"): bitmaps
// without their file header, which no header search finds. In the order of
// the resource directory; bounded against loops and hostile counts.
std::vector<CarvedFile> CarvePeResources(const File& file, const PeLite& pe);

} // namespace zefra
