// Writing bytes taken from the analysed file to disk: file names made from
// names found in the file, new files that never replace or follow what the
// chosen folder already holds, and whole files whose write errors are told.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

/// The longest file name DumpFileName gives, in UTF-8 bytes: room is left
/// under the usual 255-byte limit for the " (n)" of a name already taken.
constexpr std::size_t MaxDumpNameBytes = 200;

/// A file name made from a name found in a file: every character that file
/// names of common systems refuse (* ? \ / : " < > |), NUL and the other
/// control characters become "_"; the name is cut to MaxDumpNameBytes at a
/// character boundary. An empty name, "." and ".." give "_", so the result
/// always names an entry of the folder it is put in.
wxString DumpFileName(const wxString& name);

/// Creates a new file in `folder` named `name` (a DumpFileName), or
/// "name (1)", "name (2)", ... when something of that name exists there (a
/// file, a folder or a link, even a dangling one), and writes `size` bytes
/// into it. The file is created exclusively: nothing existing is replaced or
/// followed. Returns the path written. Throws std::runtime_error: "Cannot
/// open file" when it cannot be created, "Cannot write file (reason)" when
/// the write fails (the partial file is removed).
std::filesystem::path WriteNewDumpFile(const std::filesystem::path& folder, const wxString& name,
                                       const std::uint8_t* bytes, std::size_t size);

/// Writes `size` bytes to `path` (replacing it, as a save dialog agreed).
/// Throws std::runtime_error "Cannot save current contents in file <path>"
/// when the file cannot be opened or the bytes cannot all be written.
void WriteWholeFile(const wxString& path, const std::uint8_t* bytes, std::size_t size);
