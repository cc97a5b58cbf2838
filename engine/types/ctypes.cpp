#include "engine/types/types.h"

#include <stdexcept>

namespace zefra {

void ReadCTypes(const AnalysisEnvironment&, const std::filesystem::path& file, const std::string&, UserTypeDefinitions&)
{
    throw std::runtime_error(file.string() + ":1: C types are not read yet");
}

} // namespace zefra
