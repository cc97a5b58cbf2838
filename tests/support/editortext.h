// What the window tests read of a styled text editor and of the file it
// saves: the text as the bytes the editor holds, the lines that carry a
// marker, and a file's bytes as text.
#pragma once

#include <wx/stc/stc.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testsupport {

inline std::string ReadFileText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The editor's text as the bytes it holds (UTF-8).
inline std::string EditorText(wxStyledTextCtrl* editor)
{
    const wxCharBuffer text = editor->GetTextRaw();
    return std::string(text.data(), text.length());
}

// Lines carrying a marker, in order.
inline std::vector<int> MarkedLines(wxStyledTextCtrl* editor, int marker)
{
    std::vector<int> lines;
    for (int line = editor->MarkerNext(0, 1 << marker); line >= 0; line = editor->MarkerNext(line + 1, 1 << marker))
        lines.push_back(line);
    return lines;
}

} // namespace testsupport
