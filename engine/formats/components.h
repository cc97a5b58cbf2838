// Component types of the format layer: the files embedded in the analysed
// bytes ('SUBF', carving.cpp).
#pragma once

#include "engine/core/annotation.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zefra {

class File;
class FileType;

class SubFile : public LocalizedNote, public NamedNote {
public:
    SubFile() = default;
    SubFile(Address start, std::uint64_t size, std::wstring name, std::shared_ptr<File> file,
            std::shared_ptr<FileType> type)
        : LocalizedNote(start, size), m_name(std::move(name)), m_file(std::move(file)), m_type(std::move(type)) {}
    std::wstring GetName() const override { return m_name; }
    const std::shared_ptr<File>& GetFile() const { return m_file; }
    const std::shared_ptr<FileType>& GetFileType() const { return m_type; }

private:
    std::wstring m_name;
    std::shared_ptr<File> m_file;
    std::shared_ptr<FileType> m_type;
};

// Files embedded in the analysed bytes, carved out (carving.h).
class SubFiles : public MapAnnotation<SubFile> {
    ZEFRA_COMPONENT(SubFiles, "SUBF")
public:
    explicit SubFiles(Analysis& analysis) : MapAnnotation(analysis) {}
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override { return {MakeTag("FTYP"), MakeTag("MAPP")}; }
    bool HasMenuEntries() const override { return true; }
};

// SearchResult and SearchResults ('FIND') live in search.h.

} // namespace zefra
