// The side panel of the "data" pane: the shown workspace's parsed structures
// as a tree that follows their nesting, its known constants grouped by
// family, and the results of its last search.
#pragma once

#include "gui/panels/sidetree.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zefra {
class Annotation;
class Constants;
class FileStructure;
class Note;
class SearchResults;
} // namespace zefra
class ObjectBaseNode;
class ObjectsModel;

class ObjectsPanel : public SideTreePanel
{
public:
    /// The most nodes the search results branch holds; the last one stands
    /// for the results left out when there are more.
    static constexpr std::size_t MaxResultNodes = 1025;
    /// The root categories, in their order.
    enum Root { Structures = 0, Constants = 1, Results = 2 };

    ObjectsPanel(DisasmApp* app, wxWindow* parent);

    /// The identifiers of the icons the tree draws (its roots, groups and
    /// the categories of elements), for the window to load while idle.
    static std::vector<wxString> IconIds();

    ObjectsModel* GetModel() const { return m_model; }
    /// The node of a root category.
    ObjectBaseNode* GetRoot(Root root) const;

    /// Rebuilds the branch of the event's tag ('FSTC', 'CONS' or 'FIND').
    void BuildTree(AnnotationEvent& event);
    /// Sets the pane's caption: "data (structures + constants + results)".
    void UpdateHeader();

protected:
    void OnProjectSwitched(AnalysisEvent& event) override;
    void OnProjectClosed(AnalysisEvent& event) override;
    void Rebuild(AnnotationEvent& event) override { BuildTree(event); }
    void RebuildFiltered() override;
    void OnSelectionChanged(wxDataViewEvent& event) override;
    void OnItemActivated(wxDataViewEvent& event) override;
    void OnContextMenu(wxDataViewEvent& event) override;

private:
    /// A fresh model holding the three empty root categories.
    void CreateModel();
    void BuildStructures();
    void BuildConstants();
    void BuildResults();
    /// Empties a root's branch.
    void ClearRoot(Root root);
    /// The annotation that owns an element shown in the tree; null for an
    /// element of no shown kind.
    std::shared_ptr<zefra::Annotation> OwnerOf(const zefra::Note* element) const;
    /// Moves the current workspace to an element.
    void Activate(const zefra::Note* element, std::uint64_t value);

    ObjectsModel* m_model = nullptr; // owned by the tree
    std::shared_ptr<zefra::SearchResults> m_results;
    std::shared_ptr<zefra::FileStructure> m_structures;
    std::shared_ptr<zefra::Constants> m_constants;
};
