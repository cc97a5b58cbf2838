// Instructions and decompiled code for scripts: members of the Python class
// `Analysis` that the python layer cannot define itself.
#include "engine/pythoncode.h"

#include "engine/code/assembly.h"
#include "engine/code/cfg.h"
#include "engine/code/components.h"
#include "engine/code/decompiler.h"
#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/data/components.h"
#include "engine/python/python.h"

#include <algorithm>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace py::literals;

namespace zefra {

namespace {

// One call answers at most this many instructions, whatever the script
// asks: a range over a whole image would otherwise build millions of texts.
constexpr std::size_t kMaxInstructionsPerCall = 100000;

template <class T>
std::shared_ptr<const T> Component(const Analysis& analysis)
{
    return std::dynamic_pointer_cast<const T>(analysis.GetAnnotation(T::tag));
}

py::list Instructions(const Analysis& analysis, Address start, Address end, std::size_t limit)
{
    py::list result;
    auto assembly = Component<Assembly>(analysis);
    if (!assembly)
        return result;
    const auto structures = Component<FileStructure>(analysis);
    const auto functions = Component<Functions>(analysis);
    const auto symbols = Component<Symbols>(analysis);
    const auto strings = Component<Strings>(analysis);
    limit = std::min(limit, kMaxInstructionsPerCall);
    const InstructionList& list = assembly->GetInstructions();
    std::size_t count = 0;
    for (std::size_t i = assembly->LowerBound(start); i < list.size() && count < limit; ++i) {
        const Instruction& insn = list[i];
        if (insn.GetStart() >= end)
            break;
        if (insn.GetStart() < start)
            continue; // begins before the range and reaches into it
        const std::wstring text = insn.Disassemble(true, true, structures, functions, symbols, strings);
        result.append(py::make_tuple(insn.GetStart(), insn.GetSize(), WideToPython(text)));
        ++count;
    }
    return result;
}

py::object Decompile(const Analysis& analysis, Address function)
{
    auto decompiler = Component<FunctionDecompiler>(analysis);
    if (!decompiler)
        return py::none();
    // Only a function the analysis found: the decompiler would make one up
    // at any address, data included.
    const auto functions = Component<Functions>(analysis);
    if (!functions || !functions->FindAt(function))
        return py::none();
    std::vector<DecompiledToken> tokens;
    bool decompiled = false;
    {
        // Decompiling a large function takes a while and touches no Python.
        py::gil_scoped_release release;
        decompiled = decompiler->Decompile(function, tokens);
    }
    if (!decompiled)
        return py::none();
    std::wstring text;
    for (const DecompiledToken& token : tokens)
        text += token.kind == DecompiledToken::END_OF_LINE ? std::wstring(L"\n") : token.text;
    return WideToPython(text);
}

} // namespace

void MakeScriptBindings(py::module_& module)
{
    MakeEngineBindings(module);
    auto analysis = py::reinterpret_borrow<py::class_<Analysis, std::shared_ptr<Analysis>>>(
        py::type::of<Analysis>());
    if (py::hasattr(analysis, "instructions"))
        return; // an earlier module added them to the one class
    analysis
        .def("instructions", &Instructions, "start"_a, "end"_a, "limit"_a = 1000,
             "The decoded instructions starting in [start, end) as (address, size, text) tuples, in address "
             "order, at most limit of them (never more than 100000); empty when the file has no code")
        .def("decompile", &Decompile, "address"_a,
             "The decompiled source of the function starting at the address (an analysis address), or None "
             "when no function starts there or it cannot be decompiled");
}

} // namespace zefra
