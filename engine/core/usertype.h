// User data types: types written by the user (or shipped as examples) that
// can be laid over any bytes of a file. They are read from the "usertypes"
// folders of the data folder and of the user data folder, one reader per
// kind of file: C headers (".h", static types whose layout does not depend
// on the bytes) and Python files (".py", dynamic types whose sizes may).
// The readers live in engine/types and are registered here by the engine's
// top level.
//
// A type's full name is dotted: the folders and the file's stem below the
// "usertypes" folder, then the type's own name ("pe/dos.h" defining
// IMAGE_DOS_HEADER gives "pe.dos.IMAGE_DOS_HEADER"). A type of the user data
// folder replaces a shipped one of the same full name.
#pragma once

#include "engine/core/field.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace zefra {

class AnalysisEnvironment;

// One type of a type file.
class UserTypeDefinition {
public:
    // The type's field laid at a file offset of a file. A static type's
    // builder ignores both; a dynamic one reads the bytes it sizes. Throws
    // std::runtime_error saying why the type cannot be laid there.
    using Builder = std::function<std::shared_ptr<const Field>(const File& file, std::uint64_t offset)>;

    UserTypeDefinition() = default;
    UserTypeDefinition(std::string name, std::filesystem::path path, bool dynamic, Builder builder)
        : m_name(std::move(name)), m_path(std::move(path)), m_dynamic(dynamic), m_builder(std::move(builder))
    {
    }

    // The dotted full name.
    const std::string& GetName() const { return m_name; }
    // The file that defines the type.
    const std::filesystem::path& GetPath() const { return m_path; }
    // True for a type written in Python, false for a C type.
    bool IsDynamic() const { return m_dynamic; }

    // The type's field at `offset` of `file` (see Builder). Throws
    // std::runtime_error for a definition without a builder.
    std::shared_ptr<const Field> Build(const File& file, std::uint64_t offset) const;

private:
    std::string m_name;
    std::filesystem::path m_path;
    bool m_dynamic = false;
    Builder m_builder;
};

using UserTypeDefinitions = std::unordered_map<std::string, UserTypeDefinition>;

// A reader of one kind of type file: adds the types of `file` to `types`,
// each named `prefix` followed by its own name (the prefix ends with "." or
// is empty), replacing types of the same full name. Throws
// std::runtime_error "<file>:<line>: <reason>" for a file it cannot read.
using UserTypeReader = std::function<void(const AnalysisEnvironment& environment, const std::filesystem::path& file,
                                          const std::string& prefix, UserTypeDefinitions& types)>;

// Registers the reader of the files whose name ends in `extension` (".h"),
// replacing an earlier one. Any thread.
void RegisterUserTypeReader(const std::string& extension, UserTypeReader reader);

// Every type of the "usertypes" folders: the data folder's first, then the
// user data folder's (whose types replace shipped ones of the same name).
// Files are read in path order; files of no registered extension are
// skipped, and so are folders that do not exist and anything but regular
// files. A file a reader refuses adds no type and costs no other file its
// types: its reason ("<file>:<line>: <reason>") is added to `problems`
// (when given). Throws std::runtime_error only for a folder that cannot be
// walked (too many files).
UserTypeDefinitions ReadUserTypes(const AnalysisEnvironment& environment,
                                  std::vector<std::string>* problems = nullptr);

// The dotted prefix of a type file below its "usertypes" folder: "pe/dos.h"
// gives "pe.dos.".
std::string UserTypePrefix(const std::filesystem::path& relative);

} // namespace zefra
