// The engine's built-in parts that the layers above the core provide: the
// computations every analysis gets, format detection (filetype.h), the
// container file systems (filetype.h) and the interpreter's Python side
// (environment.h). The core keeps only the registries; the engine library
// that links every layer fills them (engine/builtin.cpp) through one
// installer, called the first time the core needs any of them.
#pragma once

#include "engine/core/analysis.h"

namespace zefra {

// Adds a computation to the process-wide list, replacing one of its tag;
// unlike RegisterComputation it does not install the built-ins first (the
// installer itself calls it).
void AddBuiltinComputation(Computation computation);

// The renderer of report templates (Analysis::RunTemplate), which the
// report layer provides.
using TemplateRenderer = std::wstring (*)(Analysis& analysis, const std::filesystem::path& path);
void SetTemplateRenderer(TemplateRenderer renderer);

// Components annotated to be computed (Analysis::Annotate with compute
// true) whose tag is marked here call into Python: the run computes them on
// the thread that called Run, as the interpreter lock rule asks (zefra.h).
void AddPythonComponentTag(Tag tag);
bool IsPythonComponentTag(Tag tag);

// The maker of the 'INTL' component that Analysis::CheckIntelligence
// annotates, which the lookup layer provides.
using IntelligenceCheckFactory = std::shared_ptr<Annotation> (*)(Analysis& analysis, bool sslVerify,
                                                                 int timeoutSeconds);
void SetIntelligenceCheckFactory(IntelligenceCheckFactory factory);
IntelligenceCheckFactory GetIntelligenceCheckFactory();

// The function that fills the registries. Set while the program starts,
// before any analysis exists.
using BuiltinInstaller = void (*)();
void SetBuiltinInstaller(BuiltinInstaller installer);

// Calls the installer, once, before the first use of a registry; later calls
// return at once. Without an installer nothing is built in and the next call
// tries again. Safe on any thread; must not be called by the installer.
void EnsureBuiltins();

} // namespace zefra
