// Replacing a file's content as one step: readers see the old file or the
// new one, never a part of it.
#pragma once

#include <filesystem>
#include <string>

#include <sys/types.h>

namespace zefra {

// The process' umask (read without changing it where the system tells it).
mode_t CurrentUmask();

// The permissions of a file written to replace `target`: those of `target`
// when it is a regular file (a symbolic link counts as what it names), else
// 0644 less the process' umask: never writable by others, whatever the
// umask, and no more open than the umask allows. A device, a FIFO or a link
// to one never lends its permissions to a file.
mode_t ReplacementMode(const std::filesystem::path& target);

// Writes `content` to a temporary file beside `target` (with the
// permissions ReplacementMode gives), flushes it and renames it over
// `target`. Whatever `target` was (a symbolic link too, even to a device)
// is replaced by the new regular file; nothing is written through it.
// Throws std::system_error, leaving `target` as it was and no temporary
// file behind.
void WriteFileAtomically(const std::filesystem::path& target, const std::string& content);

} // namespace zefra
