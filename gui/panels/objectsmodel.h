// The tree model of the files and objects panels: categories and folders
// (ObjectCategoryNode) holding engine elements (ObjectNode: a virtual file,
// carved file, structure, constant or search result), and the walks the
// panels' builders apply to whole branches.
#pragma once

#include <wx/dataview.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zefra {
class Note;
}
class DisasmApp;
class wxPanel;

class ObjectBaseNode
{
public:
    ObjectBaseNode(ObjectBaseNode* parent, const char* icon, wxString name)
        : parent(parent), icon(icon), name(std::move(name))
    {
    }
    virtual ~ObjectBaseNode() = default;

    /// The number of element nodes below this one, at any depth.
    std::size_t CountObjects() const;
    wxDataViewItem GetItem() const { return wxDataViewItem(const_cast<ObjectBaseNode*>(this)); }

    ObjectBaseNode* parent; // not owning; null for a root
    std::vector<std::shared_ptr<ObjectBaseNode>> children;
    // An art identifier ("wxART_..."), a string that outlives the node: a
    // tree of 200,000 elements shares a dozen.
    const char* icon;
    wxString name;
    // The model's generation in which the tree control last learned of the
    // node (0: never); kept by the model.
    mutable unsigned known = 0;
};

class ObjectCategoryNode : public ObjectBaseNode
{
public:
    ObjectCategoryNode(ObjectBaseNode* parent, const wxString& name, const char* icon)
        : ObjectBaseNode(parent, icon, name)
    {
    }
};

class ObjectNode : public ObjectBaseNode
{
public:
    ObjectNode(ObjectBaseNode* parent, const zefra::Note* data, std::uint64_t value, const char* icon,
               const wxString& name)
        : ObjectBaseNode(parent, icon, name), data(data), value(value)
    {
    }

    const zefra::Note* data; // kept alive by the panel's handle of its annotation
    std::uint64_t value;     // the element's address; all ones for none
    bool isContainer = false;
};

class ObjectsModel : public wxDataViewModel
{
public:
    ObjectsModel(DisasmApp* app, wxPanel* panel);
    ~ObjectsModel() override;

    void GetValue(wxVariant& variant, const wxDataViewItem& item, unsigned int column) const override;
    bool SetValue(const wxVariant&, const wxDataViewItem&, unsigned int) override { return false; }
    bool GetAttr(const wxDataViewItem& item, unsigned int column, wxDataViewItemAttr& attr) const override;
    wxDataViewItem GetParent(const wxDataViewItem& item) const override;
    bool IsContainer(const wxDataViewItem& item) const override;
    unsigned int GetChildren(const wxDataViewItem& item, wxDataViewItemArray& children) const override;

    /// Appends a root category and announces it.
    ObjectCategoryNode* AddRoot(const wxString& name, const char* icon);
    const std::vector<std::shared_ptr<ObjectBaseNode>>& GetRoots() const { return m_roots; }
    wxDataViewItemArray GetRootItems() const;
    bool IsRoot(const ObjectBaseNode* node) const;
    /// Whether the tree control holds the node: it was announced to the
    /// control, or listed to it, since the model was last Cleared. The
    /// control cannot be told of the deletion of a node it does not hold.
    bool IsKnown(const ObjectBaseNode* node) const { return node->known == m_generation; }

private:
    class Tracker;

    DisasmApp* m_app;
    wxPanel* m_panel;
    std::vector<std::shared_ptr<ObjectBaseNode>> m_roots;
    unsigned m_generation = 1;
};

/// The node of a tree item (null for the invisible top).
inline ObjectBaseNode* NodeOf(const wxDataViewItem& item)
{
    return static_cast<ObjectBaseNode*>(item.GetID());
}

/// Post-order walk: every child's subtree, then `function` on `node`.
void VisitNodes(ObjectsModel& model, ObjectBaseNode* node, const std::function<void(ObjectBaseNode*)>& function);
/// Empties a branch from the bottom up, telling the model what went of
/// what the tree control holds.
void ClearBranch(ObjectsModel& model, ObjectBaseNode* root);
/// Sorts every level of a branch with CompareNodes.
void SortBranch(ObjectsModel& model, ObjectBaseNode* root);
/// Opens every node of a branch that has children.
void ExpandBranch(ObjectsModel& model, ObjectBaseNode* root, wxDataViewCtrl* tree);
/// Nodes with children first, then by name without regard to case.
bool CompareNodes(const std::shared_ptr<ObjectBaseNode>& a, const std::shared_ptr<ObjectBaseNode>& b);
