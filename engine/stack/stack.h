// The stack analysis ('STCK'): for each instruction of each function of x86
// and x86-64 code, the values on top of the stack and what the instruction
// does to them (stack.cpp). The component type, TopStackAnalysis, is one of
// the core's (engine/core/components.h).
#pragma once

#include <memory>

namespace zefra {

class ComputeContext;
class TopStackAnalysis;

// Follows every function of the decoded code ('FUNC', 'CFG', 'ASMB') and
// names the values it finds with the strings ('STR'), functions and symbols
// ('SYMS') at their addresses. Code of other architectures gives an empty
// component.
std::shared_ptr<TopStackAnalysis> ComputeStacks(ComputeContext& ctx);

} // namespace zefra
