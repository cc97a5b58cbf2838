// The side panel of the "files" pane: the virtual file system of the shown
// analysis' file (archive members, ...) as a folder tree, and the files
// carved out of its bytes grouped by their detected type. Selecting an entry
// previews it; activating one opens it as a new workspace.
#pragma once

#include "gui/panels/sidetree.h"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

namespace zefra {
class Annotation;
class FileType;
class Note;
class SubFile;
class SubFiles;
}
class ObjectBaseNode;
class ObjectNode;
class ObjectsModel;

class FilesPanel : public SideTreePanel
{
public:
    /// The root categories by number: label and icon id.
    static const std::map<int, std::pair<const char*, const char*>> CategoryTable;
    static constexpr int VirtualFileSystemRoot = 0;
    static constexpr int CarvedFilesRoot = 1;

    FilesPanel(DisasmApp* app, wxWindow* parent);

    /// A fresh model holding the empty root categories, given to the tree.
    void CreateModel();
    /// Rebuilds the virtual file system ('FTYP') or the carved files
    /// ('SUBF') of the shown analysis; other tags and analyses change nothing.
    void BuildTree(AnnotationEvent& event);
    /// "files (virtual files + carved files)", the annotations' totals.
    void UpdateHeader();

    ObjectsModel* GetModel() const;

protected:
    void OnProjectSwitched(AnalysisEvent& event) override;
    void OnProjectClosed(AnalysisEvent& event) override;
    void Rebuild(AnnotationEvent& event) override { BuildTree(event); }
    void RebuildFiltered() override;
    void OnSelectionChanged(wxDataViewEvent& event) override;
    void OnItemActivated(wxDataViewEvent& event) override;
    void OnContextMenu(wxDataViewEvent& event) override;

private:
    void BuildFileSystem();
    void BuildCarvedFiles();
    /// Empties a root whose annotation the shown analysis does not have, so
    /// that no element of another workspace stays in the tree.
    void DropBranch(int root);
    /// Rebuilds the branches of the annotations the shown analysis has.
    void RebuildPresent();
    /// Selects the element remembered for the analysis id, or scrolls to the top.
    void RestoreRemembered(std::uint16_t id);
    ObjectNode* FindElementNode(const ObjectBaseNode* node, const zefra::Note* element) const;
    /// The annotation handle that keeps the element alive; null for an
    /// element of neither kind.
    std::shared_ptr<zefra::Annotation> OwnerOf(const zefra::Note* element) const;
    void OpenCarvedFile(const zefra::SubFile& carved);

    std::shared_ptr<zefra::FileType> m_fileType;
    std::shared_ptr<zefra::SubFiles> m_subFiles;
    std::map<std::uint16_t, const zefra::Note*> m_remembered;
};
