/*
 * Serves a two-column tree of categories and elements to a wxDataViewCtrl and applies sorting,
 * expansion and clearing to whole branches. Tree items are plain node pointers, so a node must
 * outlive the control's use of its item. A generation counter shared by the tracker, GetChildren
 * and ClearBranch records which nodes the control has learned of: announcing or listing a node
 * stamps it, and a Cleared notification outdates all stamps at once. ClearBranch relies on those
 * stamps to announce the deletion of known nodes only.
 */
#include "gui/panels/objectsmodel.h"

#include "gui/toolkit/format.h"

#include "engine/zefra.h"

#include <wx/artprov.h>

#include <algorithm>

std::size_t ObjectBaseNode::CountObjects() const
{
    std::size_t count = 0;
    // Only ObjectNode children add one for themselves; a category adds just what lies below it. A
    // category holding one element with two nested elements gives (0 + 0 + 1 + 1) + 1 = 3.
    for (const auto& child : children)
        count += child->CountObjects() + (dynamic_cast<const ObjectNode*>(child.get()) ? 1 : 0);
    return count;
}

// Follows what the tree control learns of the nodes: a node announced with
// ItemAdded is held by the control; Cleared makes it forget every node.
class ObjectsModel::Tracker : public wxDataViewModelNotifier
{
public:
    explicit Tracker(ObjectsModel& model) : m_model(model) {}

    bool ItemAdded(const wxDataViewItem&, const wxDataViewItem& item) override
    {
        if (const ObjectBaseNode* node = NodeOf(item))
            node->known = m_model.m_generation;
        return true;
    }
    bool Cleared() override
    {
        // Raising the counter outdates every stamp without a walk: a node stamped 1 no longer
        // matches generation 2 until it is announced or listed again.
        ++m_model.m_generation;
        return true;
    }
    bool ItemDeleted(const wxDataViewItem&, const wxDataViewItem&) override { return true; }
    bool ItemChanged(const wxDataViewItem&) override { return true; }
    bool ValueChanged(const wxDataViewItem&, unsigned int) override { return true; }
    void Resort() override {}

private:
    ObjectsModel& m_model;
};

ObjectsModel::ObjectsModel(DisasmApp* app, wxPanel* panel) : m_app(app), m_panel(panel)
{
    m_roots.reserve(3);
    // Registered before any root can be added, so that AddRoot's announcement already stamps the
    // root as known.
    AddNotifier(new Tracker(*this)); // owned by the model
}

ObjectsModel::~ObjectsModel() = default;

ObjectCategoryNode* ObjectsModel::AddRoot(const wxString& name, const char* icon)
{
    auto root = std::make_shared<ObjectCategoryNode>(nullptr, name, icon);
    // The root joins the list before it is announced, so a control that queries the model during
    // ItemAdded finds it there.
    m_roots.push_back(root);
    ItemAdded(wxDataViewItem(), root->GetItem());
    return root.get();
}

wxDataViewItemArray ObjectsModel::GetRootItems() const
{
    wxDataViewItemArray items;
    for (const auto& root : m_roots)
        items.Add(root->GetItem());
    return items;
}

bool ObjectsModel::IsRoot(const ObjectBaseNode* node) const
{
    return std::any_of(m_roots.begin(), m_roots.end(), [node](const auto& root) { return root.get() == node; });
}

void ObjectsModel::GetValue(wxVariant& variant, const wxDataViewItem& item, unsigned int column) const
{
    const ObjectBaseNode* node = NodeOf(item);
    if (!node)
        return;
    const auto* element = dynamic_cast<const ObjectNode*>(node);
    if (column == 0) {
        wxString text;
        if (!element) {
            // Roots show the bare name; other categories append their element count at any depth,
            // such as "name (12)".
            text = IsRoot(node) ? node->name : wxString::Format("%s (%zd)", node->name, node->CountObjects());
        } else if (!node->name.empty()) {
            text = node->name;
        } else if (const auto* structure = dynamic_cast<const zefra::StructAccess*>(element->data)) {
            text = wxString(structure->GetName());
        } else if (const auto* named = dynamic_cast<const zefra::NamedNote*>(element->data)) {
            text = wxString(named->GetName());
        }
        variant << wxDataViewIconText(text, wxArtProvider::GetBitmapBundle(node->icon, "wxART_OTHER_C"));
        return;
    }
    // Categories leave the variant untouched here, so they show no size; an element without data
    // shows the size of 0.
    if (column == 1 && element) {
        variant = FormatHumanSize(element->data ? element->data->GetSize() : 0);
    }
}

bool ObjectsModel::GetAttr(const wxDataViewItem& item, unsigned int, wxDataViewItemAttr& attr) const
{
    if (!IsRoot(NodeOf(item)))
        return false;
    attr.SetBold(true);
    attr.SetItalic(true);
    return true;
}

wxDataViewItem ObjectsModel::GetParent(const wxDataViewItem& item) const
{
    const ObjectBaseNode* node = NodeOf(item);
    return node && node->parent ? node->parent->GetItem() : wxDataViewItem();
}

bool ObjectsModel::IsContainer(const wxDataViewItem& item) const
{
    const ObjectBaseNode* node = NodeOf(item);
    if (!node)
        return true;
    if (dynamic_cast<const ObjectCategoryNode*>(node))
        return true;
    // The flag decides, not the child list, so an element can remain a container while it has no
    // children.
    if (const auto* element = dynamic_cast<const ObjectNode*>(node))
        return element->isContainer;
    return false;
}

unsigned int ObjectsModel::GetChildren(const wxDataViewItem& item, wxDataViewItemArray& children) const
{
    const ObjectBaseNode* node = NodeOf(item);
    // The null item stands for the invisible top, whose children are the roots.
    const auto& list = node ? node->children : m_roots;
    for (const auto& child : list) {
        child->known = m_generation; // listed to the control
        children.Add(child->GetItem());
    }
    return static_cast<unsigned int>(list.size());
}

void VisitNodes(ObjectsModel& model, ObjectBaseNode* node, const std::function<void(ObjectBaseNode*)>& function)
{
    for (const auto& child : node->children)
        VisitNodes(model, child.get(), function);
    // Runs after the loop over the children has ended, so the function may empty or reorder this
    // node's own list; changing the parent's list would invalidate the loop still running one
    // level up.
    function(node);
}

void ClearBranch(ObjectsModel& model, ObjectBaseNode* root)
{
    VisitNodes(model, root, [&model](ObjectBaseNode* node) {
        if (node->children.empty())
            return;
        // Only what the control holds can be deleted from it: children it
        // was never shown (below a folder never opened, or added in silence
        // before the model was Cleared) are released unannounced.
        wxDataViewItemArray items;
        if (model.IsKnown(node) || model.IsRoot(node))
            for (const auto& child : node->children)
                if (model.IsKnown(child.get()))
                    items.Add(child->GetItem());
        // The nodes stay alive until the tree has forgotten them.
        auto gone = std::move(node->children);
        // The list is emptied before the deletion is announced, so a control that asks for
        // children during ItemsDeleted no longer gets the removed ones.
        node->children.clear();
        if (!items.empty())
            model.ItemsDeleted(node->GetItem(), items);
    });
}

void SortBranch(ObjectsModel& model, ObjectBaseNode* root)
{
    VisitNodes(model, root,
               [](ObjectBaseNode* node) { std::sort(node->children.begin(), node->children.end(), CompareNodes); });
}

void ExpandBranch(ObjectsModel& model, ObjectBaseNode* root, wxDataViewCtrl* tree)
{
    VisitNodes(model, root, [tree](ObjectBaseNode* node) {
        if (!node->children.empty()) {
            // The walk reaches deeper nodes before their ancestors, so the path down to this one
            // must be opened first.
            tree->ExpandAncestors(node->GetItem());
            tree->Expand(node->GetItem());
        }
    });
}

bool CompareNodes(const std::shared_ptr<ObjectBaseNode>& a, const std::shared_ptr<ObjectBaseNode>& b)
{
    const bool aFolder = !a->children.empty();
    const bool bFolder = !b->children.empty();
    // Having children outranks the name: "zeta" with children sorts before "alpha" without. Names
    // differing only in case compare as equal, and std::sort promises no order between them.
    if (aFolder != bFolder)
        return aFolder;
    return a->name.CmpNoCase(b->name) < 0;
}
