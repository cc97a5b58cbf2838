// The Python line that reaches an element from a script.
#pragma once

#include "engine/core/annotation.h"

#include <string>

namespace zefra {

// The snippet of an element that a component's find gives at `address`:
// analysis.get_annotation('<tag>').find(0x<address>), where `analysis` is
// the script's analysis (a quorix.Analysis).
std::wstring SnippetFindAt(const char* tag, Address address);

} // namespace zefra
