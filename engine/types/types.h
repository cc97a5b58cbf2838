// The readers of user data type files (core/usertype.h): C headers and
// Python files of the "usertypes" folders.
#pragma once

#include "engine/core/usertype.h"

#include <filesystem>
#include <string>

namespace zefra {

// Reads the types of a C header (".h"). Throws std::runtime_error
// "<file>:<line>: <reason>" for what it cannot parse.
void ReadCTypes(const AnalysisEnvironment& environment, const std::filesystem::path& file, const std::string& prefix,
                UserTypeDefinitions& types);

// Reads the types of a Python file (".py"). Throws std::runtime_error
// "<file>:<line>: <reason>" for a file that does not run.
void ReadPythonTypes(const AnalysisEnvironment& environment, const std::filesystem::path& file,
                     const std::string& prefix, UserTypeDefinitions& types);

// Registers both readers (RegisterUserTypeReader).
void RegisterTypeReaders();

} // namespace zefra
