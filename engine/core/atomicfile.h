// Replacing a file's content as one step: readers see the old file or the
// new one, never a part of it.
#pragma once

#include <filesystem>
#include <string>

namespace zefra {

// Writes `content` to a temporary file beside `target` (keeping the target's
// permissions, else 0666 less the umask), flushes it and renames it over
// `target`. Throws std::system_error, leaving `target` as it was and no
// temporary file behind.
void WriteFileAtomically(const std::filesystem::path& target, const std::string& content);

} // namespace zefra
