// bench_analyse: the whole analysis of one file as the program and
// zefra_dump run it, and nothing else (no output): the environment of the
// build's application root (rules, signatures, the interpreter), every
// component, the capability scan included.
//
//   bench_analyse FILE
//
// Exit status 0 when the analysis succeeded, 1 when it failed, 2 for a
// file that cannot be read. Started by the whole-analysis benchmark through
// bench_measure.
#include "engine/zefra.h"
#include "tests/support/buildpaths.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>

int main(int argc, char** argv)
try {
    if (argc != 2) {
        std::cerr << "usage: bench_analyse FILE\n";
        return 2;
    }
    const std::filesystem::path root = buildpaths::BuildRoot();
    auto environment = std::make_shared<zefra::AnalysisEnvironment>(root / "bindings", root / "data",
                                                                     std::filesystem::path(), root / "static",
                                                                     std::filesystem::path(), std::filesystem::path());
    try {
        environment->GetPython()->Start({environment->GetBindingsPath(), environment->GetDataPath()});
    } catch (const std::exception& e) {
        std::cerr << "Python is not available: " << e.what() << "\n";
    }
    std::shared_ptr<zefra::File> file;
    try {
        file = zefra::OpenFileForAnalysis(argv[1]);
    } catch (const std::exception& e) {
        std::cerr << "could not open the file (" << e.what() << ")\n";
        return 2;
    }
    auto analysis = std::make_shared<zefra::Analysis>(file, environment);
    analysis->Annotate(std::make_shared<zefra::CapaScan>(*analysis), true);
    const int status = analysis->Run() == zefra::ANALYSIS_SUCCESS ? 0 : 1;
    // As zefra_dump does: what the analysis holds goes with the process, so
    // the figure is the analysis and not the freeing of its results.
    std::_Exit(status);
} catch (const std::exception& e) {
    std::cerr << "analysis failed: " << e.what() << "\n";
    return 1;
}
