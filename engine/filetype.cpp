/*
 * Looks up layout fields and virtual files by name, and answers for a format without a file system
 * by refusing to unpack.
 */
#include "engine/filetype.h"

#include "engine/field.h"

#include <stdexcept>

namespace zefra {

FieldAccess FileTypeLayout::operator[](const std::string& field) const
{
    auto it = m_fields.find(field);
    // A name held with a null access throws like a missing one, although Has answers true for it.
    if (it == m_fields.end() || !it->second)
        throw std::out_of_range("no field " + field + " in the layout");
    return *it->second;
}

std::vector<std::string> FileTypeLayout::GetFieldNames() const
{
    std::vector<std::string> names;
    for (const auto& [name, access] : m_fields)
        names.push_back(name);
    return names;
}

std::wstring VirtualFile::GetNormalizedPath() const
{
    std::wstring out;
    out.reserve(m_path.size());
    for (wchar_t c : m_path) {
        if (c == L'\\')
            c = L'/';
        // Testing the output, not the input, also catches mixed separators: \a\/b/ becomes a/b/,
        // keeping the single trailing one.
        if (c == L'/' && (out.empty() || out.back() == L'/'))
            continue; // no leading or doubled separators
        out.push_back(c);
    }
    return out;
}

FileType::FileType(Analysis& analysis) : MapAnnotation(analysis), m_layout(std::make_shared<FileTypeLayout>()) {}

const VirtualFile* FileType::FindVirtualFile(const std::wstring& path) const
{
    // Normalised like the entries, so either separator matches; case still counts, and the first
    // of equal paths wins.
    const std::wstring wanted = VirtualFile(path, 0).GetNormalizedPath();
    for (const auto& file : m_vfs)
        if (file.GetNormalizedPath() == wanted)
            return &file;
    return nullptr;
}

FileUnpackingResult FileType::Open(const VirtualFile&, const std::wstring&) const
{
    FileUnpackingResult result;
    // The file pointer stays null, so callers must check the status first.
    result.status = FileUnpackingResult::FAILURE;
    result.message = "file type " + m_name + " has no virtual file system";
    return result;
}

std::vector<std::string> FileType::GetKnownFiletypes()
{
    return {"unknown"};
}

} // namespace zefra
