// Strings that code builds at run time: runs of instructions that store
// constants one after another into neighbouring bytes of the stack or of a
// buffer ("mov byte [rbp-0x20], 'h'; mov byte [rbp-0x1f], 'e'; ..."), the
// way programs hide their strings from a scan of the file. The strings
// component ('STR') lists them as strings of the dynamic kind; this finder
// only reads the instructions.
#pragma once

#include "engine/core/annotation.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zefra {

class Assembly;

struct BuiltString {
    Address start = kNoAddress; // the first instruction that stores a byte of it
    Address end = kNoAddress;   // the end of the last one
    std::wstring text;
    bool utf16 = false;         // stored as UTF-16LE
    bool onStack = false;       // built on the stack (else in a buffer)
};

// The built strings of at least minChars characters in the decoded
// instructions ('ASMB'), in address order: those built on the stack when
// `stack` is set, those built in other memory when `buffers` is. Only x86
// and x86-64 code is read; other code gives none. The instructions are read
// in slices on up to `threads` threads.
std::vector<BuiltString> FindBuiltStrings(const Assembly& assembly, bool stack, bool buffers, std::size_t minChars,
                                          int threads = 1);

} // namespace zefra
