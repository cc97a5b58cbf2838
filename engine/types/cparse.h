// The reader of C headers behind ReadCTypes: a tokenizer, a preprocessor of
// object-like macros and conditionals, and a recursive-descent parser of
// declarations that lays types out as GCC does on x86-64 Linux (LP64).
#pragma once

#include "engine/core/field.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zefra::ctypes {

// One type a header defines at file scope: its own name and its field.
struct DefinedType {
    std::string name;
    std::shared_ptr<const Field> field;
};

// The types that `text` defines (`file` names it in errors). Throws
// std::runtime_error "<file>:<line>: <reason>" for what it refuses.
std::vector<DefinedType> ParseHeader(const std::string& file, const std::string& text);

} // namespace zefra::ctypes
