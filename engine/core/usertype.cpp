/*
 * Finds the user's type files and turns them into one map of definitions by full name. Readers are
 * registered by extension in a registry behind a mutex; a read works from a copy of it. Each
 * folder is walked, its files sorted, and each file handed to its reader with a prefix made from
 * its path. Later results replace earlier ones, so the order of folders and files decides which
 * definition of a name wins.
 */
#include "engine/core/usertype.h"

#include "engine/core/builtins.h"
#include "engine/core/environment.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace zefra {

namespace {

// The mutex guards the map; both the registration and the copy in ReadUserTypes take it.
struct ReaderRegistry {
    std::mutex mutex;
    std::map<std::string, UserTypeReader> readers;
};

ReaderRegistry& Registry()
{
    static ReaderRegistry registry;
    return registry;
}

// How many type files one folder may hold before the walk gives up: a user
// data folder pointed at a whole disk must not hang the program.
constexpr std::size_t kMaxTypeFiles = 10000;

// The type files below `folder` that a reader takes, sorted by path.
std::vector<std::filesystem::path> TypeFiles(const std::filesystem::path& folder,
                                             const std::map<std::string, UserTypeReader>& readers)
{
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec))
        return files;
    std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied,
                                                     ec);
    // An error while advancing ends the walk and keeps the files found so far. The extension must
    // match a registered one exactly, including case.
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec) || !readers.count(it->path().extension().string()))
            continue;
        files.push_back(it->path());
        if (files.size() > kMaxTypeFiles)
            throw std::runtime_error(folder.string() + ": more than " + std::to_string(kMaxTypeFiles) +
                                     " type files");
    }
    // Directory iteration has no fixed order; sorting makes the winner among equal names
    // repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

std::shared_ptr<const Field> UserTypeDefinition::Build(const File& file, std::uint64_t offset) const
{
    if (!m_builder)
        throw std::runtime_error("type " + m_name + " has no definition");
    return m_builder(file, offset);
}

void RegisterUserTypeReader(const std::string& extension, UserTypeReader reader)
{
    ReaderRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.readers[extension] = std::move(reader);
}

std::string UserTypePrefix(const std::filesystem::path& relative)
{
    std::string prefix;
    // Just the last extension goes, so "a/v1.2.h" gives "a.v1.2.".
    const std::filesystem::path stem = relative.parent_path() / relative.stem();
    for (const auto& part : stem) {
        const std::string text = part.string();
        if (text.empty() || text == "." || text == "/")
            continue;
        prefix += text + ".";
    }
    return prefix;
}

UserTypeDefinitions ReadUserTypes(const AnalysisEnvironment& environment, std::vector<std::string>* problems)
{
    EnsureBuiltins();
    std::map<std::string, UserTypeReader> readers;
    {
        // Copying lets the readers run without the lock, so a slow file does not block a
        // registration.
        ReaderRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        readers = registry.readers;
    }
    UserTypeDefinitions types;
    const std::filesystem::path data = environment.GetDataPath() / "usertypes";
    const std::filesystem::path userData = environment.GetUserDataPath();
    std::vector<std::filesystem::path> folders{data};
    if (!userData.empty()) {
        const std::filesystem::path user = userData / "usertypes";
        std::error_code ec;
        // When both paths name the same folder it is read once. If the comparison fails, as for a
        // missing folder, the result is false and TypeFiles returns nothing for a folder that is
        // not there.
        if (!std::filesystem::equivalent(user, data, ec))
            folders.push_back(user);
    }
    for (const auto& folder : folders) {
        for (const auto& file : TypeFiles(folder, readers)) {
            // The lookup cannot fail: TypeFiles picked the files by this same copy of the readers.
            const auto& reader = readers.at(file.extension().string());
            // Read into a set of its own first: a refused file adds nothing.
            UserTypeDefinitions read;
            try {
                reader(environment, file, UserTypePrefix(file.lexically_relative(folder)), read);
            } catch (const std::exception& e) {
                if (problems)
                    problems->push_back(e.what());
                continue;
            }
            for (auto& [name, definition] : read)
                types.insert_or_assign(name, std::move(definition));
        }
    }
    return types;
}

} // namespace zefra
