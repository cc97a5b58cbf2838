// The engine's built-in parts, installed from here because only this level
// sees every layer: the computations every analysis gets, in the order the
// runs start them, format detection, the archive file systems and the
// interpreter's Python side. The core calls the installer the first time it
// needs any of them (builtins.h).
#include "engine/code/assembly.h"
#include "engine/code/builtstrings.h"
#include "engine/code/cfg.h"
#include "engine/code/components.h"
#include "engine/code/decompiler.h"
#include "engine/stack/stack.h"
#include "engine/core/analysis.h"
#include "engine/core/builtins.h"
#include "engine/core/components.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/tasks.h"
#include "engine/core/user.h"
#include "engine/data/anomalies.h"
#include "engine/data/components.h"
#include "engine/data/search.h"
#include "engine/flirt/flirt.h"
#include "engine/formats/archive.h"
#include "engine/formats/components.h"
#include "engine/formats/format.h"
#include "engine/lookup/lookup.h"
#include "engine/python/python.h"
#include "engine/pythoncode.h"
#include "engine/report/template.h"
#include "engine/signatures/signatures.h"
#include "engine/transform/transform.h"
#include "engine/types/types.h"

#include <algorithm>
#include <stdexcept>

namespace zefra {

namespace {

template <class T>
Computation UserState()
{
    // The user's own annotations start empty; a run never replaces them.
    Computation c;
    c.tag = T::tag;
    c.keepExisting = true;
    c.compute = [](ComputeContext& ctx) -> std::shared_ptr<Annotation> {
        return MakeComponent<T>(ctx.GetAnalysis());
    };
    return c;
}

// A component that computes itself, switched off by the boolean option
// disableOption when one is given.
template <class T>
Computation Computed(const char* disableOption)
{
    Computation c;
    c.tag = T::tag;
    c.disableOption = disableOption ? disableOption : "";
    c.compute = [](ComputeContext& ctx) -> std::shared_ptr<Annotation> {
        auto component = MakeComponent<T>(ctx.GetAnalysis());
        component->Compute(ctx);
        return component;
    };
    return c;
}

// The magic mask of a selection, from the instructions of 'ASMB' (none
// before the code analysis ran).
void MaskSelectedCode(Analysis& analysis, SelectedRange& range, unsigned roles)
{
    if (auto assembly = std::dynamic_pointer_cast<Assembly>(analysis.GetAnnotation(Assembly::tag)))
        ApplyMagicMask(*assembly, range, roles);
}

void RegisterCoreComputations()
{
    // 'FILE': the analysed bytes are there; reported on every run so that the
    // views re-read the file.
    Computation file;
    file.tag = MakeTag("FILE");
    file.everyRun = true;
    file.compute = [](ComputeContext& ctx) -> std::shared_ptr<Annotation> {
        if (!ctx.GetAnalysis().GetFile())
            throw std::runtime_error("no file");
        return nullptr;
    };
    AddBuiltinComputation(std::move(file));

    // 'FTYP': the analysis creates one at once; every run that recomputes it
    // detects again with the options of the moment, unless nothing the
    // detection reads changed since.
    Computation fileType;
    fileType.tag = FileType::tag;
    fileType.compute = [](ComputeContext& ctx) -> std::shared_ptr<Annotation> {
        return FileType::ComputeForRun(ctx);
    };
    AddBuiltinComputation(std::move(fileType));

    Computation structures;
    structures.tag = FileStructure::tag;
    structures.dependencies = {FileType::tag, MappingAnnotation::tag, UserTypes::tag};
    // The types the user applied may be written in Python.
    structures.usesPythonWhen = [](const Analysis& analysis) {
        const auto applied = std::dynamic_pointer_cast<UserTypes>(analysis.GetAnnotation(UserTypes::tag));
        return applied && !applied->GetElements().empty();
    };
    structures.compute = [](ComputeContext& ctx) -> std::shared_ptr<Annotation> {
        auto s = std::make_shared<FileStructure>(ctx.GetAnalysis());
        s->Compute(ctx);
        return s;
    };
    AddBuiltinComputation(std::move(structures));

    Computation mapping;
    mapping.tag = MappingAnnotation::tag;
    mapping.dependencies = {MakeTag("FTYP")};
    mapping.compute = [](ComputeContext& ctx) -> std::shared_ptr<Annotation> {
        auto m = std::make_shared<MappingAnnotation>(ctx.GetAnalysis());
        m->Compute(ctx);
        return m;
    };
    AddBuiltinComputation(std::move(mapping));

    AddBuiltinComputation(UserState<Selected>());
    AddBuiltinComputation(UserState<UserBookmarks>());
    AddBuiltinComputation(UserState<UserComments>());
    AddBuiltinComputation(UserState<UserHighlights>());
    AddBuiltinComputation(UserState<UserLabels>());
    AddBuiltinComputation(UserState<UserTypes>());
    AddBuiltinComputation(UserState<UserFunctions>());
    AddBuiltinComputation(UserState<UserAliases>());
}

// Strings, entropy and digests, carved files and anomalies, with the native
// anomaly scanners and the archive file systems that detection offers
// containers to.
void RegisterDataComputations()
{
    Computation strings = Computed<Strings>("str_disable");
    strings.dependencies = {MakeTag("MAPP"), MakeTag("FSTC")};
    AddBuiltinComputation(std::move(strings));

    Computation entropy = Computed<Entropy>("etpy_disable");
    entropy.dependencies = {MakeTag("MAPP")};
    AddBuiltinComputation(std::move(entropy));

    Computation subFiles = Computed<SubFiles>("subf_disable");
    subFiles.dependencies = {MakeTag("FTYP"), MakeTag("MAPP")};
    AddBuiltinComputation(std::move(subFiles));

    Computation anomalies = Computed<Anomalies>("anom_disable");
    anomalies.dependencies = {MakeTag("FTYP"), MakeTag("MAPP"), MakeTag("FSTC")};
    anomalies.usesPython = true; // the scanners of the "anomalies" data folder
    AddBuiltinComputation(std::move(anomalies));

    RegisterNativeAnomalyScanners();
    RegisterVirtualFileSystem([](const std::shared_ptr<File>& file) -> std::shared_ptr<VirtualFileSystem> {
        return ArchiveFileSystem::Open(file);
    });
}

// Control flow, instructions, functions and loops.
void RegisterCodeComputations()
{
    Computation cfg = Computed<CFG>("cfg_disable");
    cfg.dependencies = {MakeTag("FTYP"), MakeTag("MAPP"), MakeTag("SYMS"), MakeTag("USFN"), MakeTag("EXCP")};
    AddBuiltinComputation(std::move(cfg));

    Computation assembly = Computed<Assembly>(nullptr);
    assembly.dependencies = {MakeTag("FTYP"), MakeTag("MAPP"), CFG::tag};
    AddBuiltinComputation(std::move(assembly));

    // Library functions, recognised at the function starts before 'FUNC'
    // names the functions after them.
    Computation flirt = Computed<FlirtMatches>("flirt_disable");
    flirt.dependencies = {MakeTag("FTYP"), MakeTag("MAPP"), MakeTag("SYMS"), CFG::tag};
    AddBuiltinComputation(std::move(flirt));

    Computation functions = Computed<Functions>("func_disable");
    functions.dependencies = {CFG::tag, MakeTag("USFN"), FlirtMatches::tag, MakeTag("USLB")};
    AddBuiltinComputation(std::move(functions));

    Computation loops = Computed<Loops>("loop_disable");
    loops.dependencies = {CFG::tag, Functions::tag};
    AddBuiltinComputation(std::move(loops));

    // Strings that code builds ("str_dynamic_strings" on the stack,
    // "str_dynamic_buffers" in other memory). The strings of the file's
    // bytes do not wait for the code: 'STR' is published first, and this
    // computation publishes a new 'STR' that adds the built ones (of the
    // DYNAMIC kind) once the instructions are known, with each string's
    // count of references once the cross references are. Nothing is stored
    // under its own tag.
    Computation built;
    built.tag = MakeTag("DSTR");
    built.dependencies = {Strings::tag, Assembly::tag, CrossReference::tag};
    built.compute = [](ComputeContext& ctx) -> std::shared_ptr<Annotation> {
        Analysis& analysis = ctx.GetAnalysis();
        auto strings = std::dynamic_pointer_cast<Strings>(analysis.GetAnnotation(Strings::tag));
        auto assembly = std::dynamic_pointer_cast<Assembly>(analysis.GetAnnotation(Assembly::tag));
        if (!strings)
            return nullptr; // "str_disable"
        const bool stack = analysis.GetOptionBool("str_dynamic_strings", true);
        const bool buffers = analysis.GetOptionBool("str_dynamic_buffers", true);
        std::int64_t minChars = analysis.GetOptionInt("str_minsize", 4);
        if (minChars < 1)
            minChars = 4;
        std::vector<String> found;
        if (assembly) {
            for (const BuiltString& b : FindBuiltStrings(*assembly, stack, buffers, static_cast<std::size_t>(minChars),
                                                           ThreadBudget(analysis))) {
                String s(b.start, b.end - b.start, String::DYNAMIC, b.utf16 ? String::UTF16 : String::ASCII, b.text);
                s.SetDanger(b.onStack ? L"built on the stack" : L"built in a buffer");
                found.push_back(std::move(s));
            }
        }
        Strings::XrefCounter counter;
        if (auto xrefs = std::dynamic_pointer_cast<CrossReference>(analysis.GetAnnotation(CrossReference::tag)))
            counter = [xrefs](Address a) -> std::uint32_t {
                const References* at = xrefs->FindAt(a);
                return at ? static_cast<std::uint32_t>(at->GetList().size()) : 0;
            };
        const bool countsChange =
            counter && std::any_of(strings->GetStrings().begin(), strings->GetStrings().end(),
                                   [&](const auto& s) { return counter(s->GetStart()) != s->xrefCount; });
        if (!found.empty() || strings->HasDynamicStrings() || countsChange)
            analysis.Annotate(strings->WithCodeResults(std::move(found), true, counter), false);
        return nullptr;
    };
    AddBuiltinComputation(std::move(built));
}

// Symbols, known constants, exception scopes and cross references.
void RegisterSymbolComputations()
{
    Computation symbols = Computed<Symbols>(nullptr);
    symbols.dependencies = {MakeTag("FTYP"), MakeTag("MAPP")};
    AddBuiltinComputation(std::move(symbols));

    Computation constants = Computed<Constants>("cons_disable");
    constants.dependencies = {MakeTag("MAPP")};
    AddBuiltinComputation(std::move(constants));

    Computation exceptions = Computed<Exceptions>(nullptr);
    exceptions.dependencies = {MakeTag("FTYP"), MakeTag("MAPP"), MakeTag("SYMS")};
    AddBuiltinComputation(std::move(exceptions));

    // Cross references wait for the control flow when it is computed; without
    // it ("cfg_disable") they hold the symbol and structure references.
    Computation xrefs = Computed<CrossReference>("xref_disable");
    xrefs.dependencies = {MakeTag("MAPP"), MakeTag("CFG"), MakeTag("SYMS"), MakeTag("FSTC")};
    AddBuiltinComputation(std::move(xrefs));
}

// The values on top of the stack at each instruction of each function, named
// with the strings and symbols.
void RegisterStackComputation()
{
    Computation stack;
    stack.tag = TopStackAnalysis::tag;
    stack.disableOption = "stack_disable";
    stack.dependencies = {MakeTag("FTYP"), Assembly::tag, CFG::tag, Functions::tag, Strings::tag, MakeTag("SYMS")};
    stack.compute = [](ComputeContext& ctx) -> std::shared_ptr<Annotation> { return ComputeStacks(ctx); };
    AddBuiltinComputation(std::move(stack));
}

// Yara rule matches.
void RegisterSignatureComputations()
{
    Computation signatures = Computed<Signatures>("sign_disable");
    signatures.dependencies = {MakeTag("MAPP")};
    AddBuiltinComputation(std::move(signatures));
}

// The functions and strings against the offline similarity databases.
void RegisterLookupComputations()
{
    Computation similarity = Computed<Tilmarex>("tilmarex_offline_disable");
    similarity.dependencies = {Functions::tag, MakeTag("STR")};
    AddBuiltinComputation(std::move(similarity));
}

void InstallBuiltins()
{
    FormatDetection detection;
    detection.detect = &FormatBuilder::Detect;
    detection.knownTypes = &FormatBuilder::KnownFiletypes;
    SetFormatDetection(detection);

    PythonSupport python;
    python.start = &StartInterpreter;
    python.bind = &MakeScriptBindings;
    python.forgetModules = &ForgetDataModules;
    python.runScript = &RunScriptFile;
    SetPythonSupport(python);
    SetTemplateRenderer(&RunReportTemplate);
    SetMagicMasker(&MaskSelectedCode);

    RegisterCoreComputations();
    // 'FIND' with the empty pattern until SearchInFile gives one.
    AddBuiltinComputation(MakeSearchComputation(nullptr));
    RegisterDataComputations();
    RegisterCodeComputations();
    RegisterSymbolComputations();
    RegisterStackComputation();
    RegisterSignatureComputations();
    RegisterDecompilerComputation(); // decompiler/text.cpp
    RegisterTypeReaders();
    SetTransformerFactory(&MakeTransformer);
    RegisterLookupComputations();
    InstallLookups();
}

// Set while the program's static objects are made, before main; the engine
// is linked whole into every program, so this object is always there.
[[maybe_unused]] const bool g_installerSet = (SetBuiltinInstaller(&InstallBuiltins), true);

} // namespace

} // namespace zefra
