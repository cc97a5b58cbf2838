// The function ranges a file's unwinding data gives: the frame description
// entries of an ELF file's .eh_frame, the function table (.pdata) of an x64
// PE file. Compilers write one record per function (and one per part of a
// function they moved away from it, such as the cold parts of GCC), so the
// records are the most trustworthy statement of where functions start and
// end that a stripped file still carries. The control-flow analysis takes
// them as function starts and bounds.
#pragma once

#include <cstdint>
#include <vector>

namespace zefra {

class File;
class FileType;

struct UnwindRange {
    std::uint64_t start = 0; // virtual address
    std::uint64_t end = 0;   // virtual address, exclusive
    // A part of another function (x64 unwind information chained to that of
    // another record): a range of code, not a function start.
    bool fragment = false;
};

// The ranges of the file's unwinding records, sorted by start, empty ones
// and those whose end wraps left out. Files of other formats, relocatable
// objects (whose records need relocating) and damaged tables give what
// could be read before the damage (bounded: a hostile table cannot make it
// read without end). Never throws.
std::vector<UnwindRange> ReadUnwindRanges(const FileType& type, const File& file);

// The ranges of an .eh_frame section's frame description entries; `va` is
// the section's virtual address (pc-relative pointers are relative to it).
std::vector<UnwindRange> ReadEhFrame(const std::uint8_t* bytes, std::size_t size, std::uint64_t va, bool bigEndian,
                                     bool is64);

} // namespace zefra
