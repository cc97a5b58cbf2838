// The function form of 'DCMP': x86 and x86-64 machine code to C-like source.
//
// What it does, per function, on request:
// 1. follows the code from the function's start (branches and jumps; calls
//    return; jump tables through the control-flow graph's successors) and
//    cuts it into basic blocks;
// 2. tracks the stack pointer, so that stack slots become named variables
//    ("local_10" below the return address, "arg_8" above it) whatever
//    register addresses them;
// 3. turns each instruction into a statement over register variables (named
//    after the full register), stack variables and typed memory accesses;
//    compare and test instructions become the conditions of the branches that
//    use them; calls get their arguments from the calling convention;
// 4. rebuilds if, if-else, do-while and endless loops where the blocks allow
//    it, and writes gotos to labels where they do not.
// It does no data-flow simplification: one statement per instruction.
//
// Each stage has its file: discover.cpp (1), stack.cpp (2), expressions.cpp
// and statements.cpp (3), structure.cpp (4); output.cpp writes the result.
// The lifter (lifter.h) holds what they share for one function.
#include "engine/code/decompiler/lifter.h"

#include "engine/code/cfg.h"
#include "engine/code/components.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"

#include <algorithm>
#include <stdexcept>
#include <variant>

namespace zefra {

namespace decompile {

bool FunctionLifter::Run(Tokens& out, std::string& error)
{
    auto type = std::dynamic_pointer_cast<FileType>(m_analysis.GetAnnotation(FileType::tag));
    if (!type) {
        error = "the file type is not known";
        return false;
    }
    const int arch = type->GetArchitecture();
    if (arch != ARCH_X86 && arch != ARCH_AMD64) {
        error = "code of architecture " + GetArchitectureName(arch) +
                " cannot be decompiled: the decompiler reads x86 and x86-64 code only";
        return false;
    }
    m_64 = arch == ARCH_AMD64;
    m_mode = m_64 ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32;
    m_convention = !m_64 ? Convention::STACK : type->GetFiletypeName() == "PE" ? Convention::WIN64 : Convention::SYSV;
    m_argWritten.assign(m_convention == Convention::WIN64 ? 4 : m_convention == Convention::SYSV ? 6 : 0, false);
    ZydisDecoderInit(&m_decoder, m_mode, m_64 ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32);
    ZydisFormatterInit(&m_formatter, ZYDIS_FORMATTER_STYLE_INTEL);

    m_mapping = m_analysis.GetMapping();
    m_file = m_analysis.GetFile();
    m_functions = m_analysis.GetOrCreate<Functions>();
    m_symbols = m_analysis.GetOrCreate<Symbols>();
    if (m_analysis.HasAnnotation(CFG::tag))
        m_cfg = m_analysis.GetOrCreate<CFG>();
    if (!m_mapping || !m_file) {
        error = "the analysis has no file";
        return false;
    }
    if (m_mapping->Ea2Off(m_start) == kNoAddress) {
        error = "no file bytes at the function's start";
        return false;
    }
    if (!Discover(error))
        return false;
    BuildBlocks();
    if (m_blocks.size() > FunctionDecompiler::kMaxBlocks) {
        error = "function too large to decompile (" + std::to_string(m_blocks.size()) + " blocks)";
        return false;
    }
    if (IndexOf(m_start) == SIZE_MAX) {
        error = "no code at the function's start";
        return false;
    }
    TrackStack();

    // The entry block comes first; the others follow in address order.
    Context top;
    const std::size_t first = IndexOf(m_start);
    if (first > 0) {
        // Blocks below the entry (reached by backward jumps) are written
        // after the entry's range; a goto leads there.
        EmitRange(first, m_blocks.size(), 1, top, 0);
        EmitRange(0, first, 1, top, 0);
    } else {
        EmitRange(0, m_blocks.size(), 1, top, 0);
    }

    WriteHeader(out);
    for (const Line& line : m_lines) {
        if (line.blockStart != kNoAddress && m_gotoTargets.count(line.blockStart)) {
            Line_(out, std::max(0, line.indent - 1));
            const std::uint64_t va = EaToVa(line.blockStart);
            out.push_back({Kind::LABEL, L"label_" + Suffix(va), va, line.blockStart});
            out.push_back({Kind::SEPARATOR, L":", 0, kNoAddress});
            out.push_back({Kind::END_OF_LINE, L"", 0, kNoAddress});
        }
        if (line.tokens.empty())
            continue;
        Line_(out, line.indent);
        out.insert(out.end(), line.tokens.begin(), line.tokens.end());
        out.push_back({Kind::END_OF_LINE, L"", 0, kNoAddress});
    }
    out.push_back({Kind::BRACKET_CLOSE, L"}", 0, kNoAddress});
    out.push_back({Kind::END_OF_LINE, L"", 0, kNoAddress});
    return true;
}

} // namespace decompile

FunctionDecompiler::FunctionDecompiler(Analysis& analysis) : Decompiler(analysis), m_analysis(&analysis)
{
    m_owner = analysis.weak_from_this();
    m_shared = !m_owner.expired();
    try {
        m_noCast = analysis.GetOptionBool("decomp_no_cast", false);
    } catch (const std::bad_variant_access&) {
        analysis.Error(4, "option decomp_no_cast is not a boolean", tag, 0);
    }
}

std::shared_ptr<Analysis> FunctionDecompiler::LockAnalysis() const
{
    if (m_shared)
        return m_owner.lock();
    // Not shared-owned: the owner keeps the analysis alive for as long as
    // this component (tests and tools on the stack).
    return std::shared_ptr<Analysis>(std::shared_ptr<Analysis>(), m_analysis);
}

bool FunctionDecompiler::Decompile(const Function& function, std::vector<DecompiledToken>& tokens) const
{
    tokens.clear();
    auto analysis = LockAnalysis();
    if (!analysis)
        return false;
    std::string error;
    bool ok = false;
    try {
        decompile::FunctionLifter lifter(*analysis, m_noCast, function.GetStart(), &function);
        ok = lifter.Run(tokens, error);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!ok) {
        tokens.clear();
        analysis->Error(5, "function at " + decompile::Narrow(analysis->ppa(function.GetStart())) + ": " + error,
                        tag, function.GetStart());
    }
    return ok;
}

bool FunctionDecompiler::Decompile(Address functionStart, std::vector<DecompiledToken>& tokens) const
{
    tokens.clear();
    auto analysis = LockAnalysis();
    if (!analysis)
        return false;
    auto functions = analysis->GetOrCreate<Functions>();
    if (const Function* f = functions->FindAt(functionStart))
        return Decompile(*f, tokens);
    std::string error;
    bool ok = false;
    try {
        decompile::FunctionLifter lifter(*analysis, m_noCast, functionStart, nullptr);
        ok = lifter.Run(tokens, error);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!ok) {
        tokens.clear();
        analysis->Error(5, "function at " + decompile::Narrow(analysis->ppa(functionStart)) + ": " + error, tag,
                        functionStart);
    }
    return ok;
}

} // namespace zefra
