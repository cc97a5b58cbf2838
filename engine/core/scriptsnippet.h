// The Python line that reaches an element from a script.
#pragma once

#include "engine/core/annotation.h"

#include <memory>
#include <string>

namespace zefra {

class Analysis;

// The snippet of an element that a component's find gives at `address`,
// written with the address the views show and its conversion, as the
// manual writes it:
//   analysis.get_annotation('<tag>').find(analysis.va_to_address(0x<va>))
// or, for a place without a virtual address, offset_to_address and its file
// offset; the analysis address itself only where the analysis has no mapping.
// `analysis` in the text is the script's analysis (a quorix.Analysis).
std::wstring SnippetFindAt(const std::shared_ptr<Analysis>& analysis, const char* tag, Address address);

} // namespace zefra
