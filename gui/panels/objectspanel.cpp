#include "gui/panels/objectspanel.h"

#include "gui/app/disasmapp.h"
#include "gui/app/previewpane.h"
#include "gui/panels/objectsmodel.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/format.h"
#include "gui/views/view.h"
#include "gui/workspace/projectpanel.h"

#include "engine/zefra.h"

#include <wx/menu.h>
#include <wx/srchctrl.h>
#include <wx/wupdlock.h>

#include <map>
#include <unordered_map>
#include <vector>

namespace {

const SideTreePanel::Frame kFrame{6, "Filter the objects by name", false, false, nullptr, false, 1, false, true};

struct RootEntry
{
    const char* name;
    const char* icon;
};
const RootEntry kRoots[] = {
    {"Structures", "wxART_STRUCTURES"},
    {"Constants", "wxART_BLOBS"},
    {"Search result", "wxART_FIND"},
};

constexpr std::uint64_t kNone = ~std::uint64_t{0};

constexpr zefra::Tag kStructuresTag = zefra::MakeTag("FSTC");
constexpr zefra::Tag kConstantsTag = zefra::MakeTag("CONS");
constexpr zefra::Tag kResultsTag = zefra::MakeTag("FIND");

constexpr const char* kGroupIcon = "wxART_CATEGORY";

const char* IconOf(const zefra::Note& element)
{
    const auto* categorized = dynamic_cast<const zefra::CategorizedNote*>(&element);
    return NoteArtIdText(categorized ? static_cast<unsigned>(categorized->GetCategory()) : 0);
}

std::shared_ptr<ObjectNode> MakeElementNode(ObjectBaseNode* parent, const zefra::LocalizedNote& element,
                                            const wxString& name = wxString())
{
    return std::make_shared<ObjectNode>(parent, &element, element.GetStart(), IconOf(element), name);
}

// Appends a node to its parent and tells the model, which then finds it at
// the end of the parent's children (the tree's cheap case).
void Append(ObjectsModel& model, ObjectBaseNode* parent, std::shared_ptr<ObjectBaseNode> node)
{
    parent->children.push_back(node);
    model.ItemAdded(parent->GetItem(), node->GetItem());
}

// Where the structure tree places each structure (given in ascending
// address order): under the root, under another structure (its index), or
// nowhere.
constexpr std::size_t kUnderRoot = ~std::size_t{0};
constexpr std::size_t kNowhere = kUnderRoot - 1;

struct StructureEntry
{
    const zefra::StructAccess* structure;
    std::size_t parent; // the index of the structure its parent reference names, kUnderRoot or kNowhere
};

// The structures and the index of each one's container: the structure at the
// address of its parent reference; none when that address holds no
// structure (it is then never shown).
std::vector<StructureEntry> LinkStructures(const zefra::FileStructure& structures, const zefra::Analysis& analysis)
{
    std::vector<StructureEntry> entries;
    entries.reserve(structures.size());
    std::unordered_map<zefra::Address, std::size_t> byAddress;
    byAddress.reserve(structures.size());
    for (const auto& [address, structure] : structures.GetElements()) {
        byAddress.emplace(address, entries.size());
        entries.push_back({&structure, kUnderRoot});
    }
    const auto mapping = analysis.GetMapping();
    for (StructureEntry& entry : entries) {
        const std::uint64_t parent = entry.structure->GetParent();
        if (parent == kNone)
            continue;
        const auto found = mapping ? byAddress.find(mapping->Offset2Ea(parent)) : byAddress.end();
        entry.parent = found == byAddress.end() ? kNowhere : found->second;
    }
    return entries;
}

// Which structures a filter keeps: those whose name holds it, and every
// structure whose file offset a kept one names as its parent, transitively.
// Each structure is kept at most once: linear in the number of structures.
std::vector<bool> KeepStructures(const std::vector<StructureEntry>& entries, const wxString& filter)
{
    std::vector<bool> kept(entries.size(), filter.empty());
    if (filter.empty())
        return kept;
    const std::wstring pattern = filter.ToStdWstring();
    // The structures of each file offset, as chains through `next`.
    std::unordered_map<std::uint64_t, std::size_t> firstAt;
    std::vector<std::size_t> next(entries.size(), kNowhere);
    std::vector<std::size_t> pending;
    for (std::size_t i = entries.size(); i-- > 0;) {
        const zefra::StructAccess& structure = *entries[i].structure;
        auto [at, added] = firstAt.emplace(structure.GetOffset(), i);
        if (!added) {
            next[i] = at->second;
            at->second = i;
        }
        if (zefra::ContainsNoCase(structure.GetName(), pattern)) {
            kept[i] = true;
            pending.push_back(i);
        }
    }
    while (!pending.empty()) {
        const std::uint64_t parent = entries[pending.back()].structure->GetParent();
        pending.pop_back();
        const auto at = parent == kNone ? firstAt.end() : firstAt.find(parent);
        for (std::size_t j = at == firstAt.end() ? kNowhere : at->second; j != kNowhere; j = next[j]) {
            if (!kept[j]) {
                kept[j] = true;
                pending.push_back(j);
            }
        }
    }
    return kept;
}

// Whether each structure is shown: it is kept and its chain of containers,
// all kept, reaches the root. A chain that names no structure, or that loops,
// shows nothing of itself.
std::vector<bool> ShownStructures(const std::vector<StructureEntry>& entries, const std::vector<bool>& kept)
{
    enum State : std::uint8_t { Unknown, OnWalk, Shown, Hidden };
    std::vector<State> state(entries.size(), Unknown);
    std::vector<std::size_t> walk;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::size_t j = i;
        bool shown = false;
        while (true) {
            if (j == kUnderRoot || (j != kNowhere && state[j] == Shown)) {
                shown = true;
                break;
            }
            if (j == kNowhere || !kept[j] || state[j] != Unknown)
                break;
            state[j] = OnWalk;
            walk.push_back(j);
            j = entries[j].parent;
        }
        for (std::size_t k : walk)
            state[k] = shown ? Shown : Hidden;
        walk.clear();
    }
    std::vector<bool> shown(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        shown[i] = state[i] == Shown;
    return shown;
}

} // namespace

std::vector<wxString> ObjectsPanel::IconIds()
{
    std::vector<wxString> ids;
    for (const RootEntry& root : kRoots)
        ids.push_back(root.icon);
    ids.push_back(kGroupIcon);
    for (unsigned category = 0; category < zefra::kNoteCategoryCount; ++category)
        ids.push_back(GetNoteArtId(category));
    return ids;
}

ObjectsPanel::ObjectsPanel(DisasmApp* app, wxWindow* parent) : SideTreePanel(app, parent, kFrame)
{
    CreateModel();
    FinishFrame();
}

void ObjectsPanel::CreateModel()
{
    m_model = new ObjectsModel(m_app, this);
    m_tree->AssociateModel(m_model);
    m_model->DecRef(); // the tree holds it
    for (const RootEntry& root : kRoots)
        m_model->AddRoot(root.name, root.icon);
}

ObjectBaseNode* ObjectsPanel::GetRoot(Root root) const
{
    return m_model->GetRoots().at(static_cast<std::size_t>(root)).get();
}

void ObjectsPanel::ClearRoot(Root root)
{
    SettleRows();
    ClearBranch(*m_model, GetRoot(root));
}

// ---------------------------------------------------------------------------
// Building

void ObjectsPanel::BuildTree(AnnotationEvent& event)
{
    event.Skip();
    if (!ShowsAnalysis(event.GetId()))
        return;
    const std::uint32_t tag = event.GetTag();
    if (tag != kStructuresTag && tag != kConstantsTag && tag != kResultsTag)
        return;
    if (!m_analysis->HasAnnotation(tag))
        return;
    wxWindowUpdateLocker frozen(this);
    if (tag == kStructuresTag)
        BuildStructures();
    else if (tag == kConstantsTag)
        BuildConstants();
    else
        BuildResults();
    UpdateHeader();
}

void ObjectsPanel::BuildStructures()
{
    const wxString filter = GetFilter();
    ClearRoot(Structures);
    m_structures = m_analysis->GetAnnotation<zefra::FileStructure>();
    ObjectBaseNode* root = GetRoot(Structures);
    if (!m_structures)
        return;

    const std::vector<StructureEntry> entries = LinkStructures(*m_structures, *m_analysis);
    const std::vector<bool> shown = ShownStructures(entries, KeepStructures(entries, filter));
    // A structure is a container when any structure names it, shown or not.
    std::vector<bool> named(entries.size());
    for (const StructureEntry& entry : entries)
        if (entry.parent < entries.size())
            named[entry.parent] = true;

    // The children of each shown structure, in address order. The nested
    // ones go in unannounced, each under its parent, before the top-level
    // ones are announced: the control lists a folder's children from the
    // model when it opens, and telling it of each of 60,000 nested
    // structures would hold the window for seconds.
    std::vector<std::shared_ptr<ObjectNode>> nodes(entries.size());
    std::vector<std::size_t> top;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!shown[i])
            continue;
        nodes[i] = MakeElementNode(nullptr, *entries[i].structure);
        nodes[i]->isContainer = named[i];
        if (entries[i].parent == kUnderRoot)
            top.push_back(i);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!nodes[i] || entries[i].parent == kUnderRoot)
            continue;
        ObjectNode* parent = nodes[entries[i].parent].get();
        nodes[i]->parent = parent;
        parent->children.push_back(nodes[i]);
    }
    for (std::size_t i : top) {
        nodes[i]->parent = root;
        Append(*m_model, root, nodes[i]);
    }

    // With a filter everything kept opens. Without one only the top-level
    // structures show: opening everything and closing them again would
    // look the same, since the tree forgets what lay open below a row it
    // closes, and costs a second per 60,000 structures.
    if (!filter.empty())
        ExpandBranch(*m_model, root, m_tree);
    else
        m_tree->Expand(root->GetItem());
}

void ObjectsPanel::BuildConstants()
{
    const wxString filter = GetFilter();
    ClearRoot(Constants);
    m_constants = m_analysis->GetAnnotation<zefra::Constants>();
    ObjectBaseNode* root = GetRoot(Constants);
    if (!m_constants)
        return;
    const std::wstring pattern = filter.ToStdWstring();
    std::map<std::string, ObjectBaseNode*> groups;
    for (const auto& [address, constant] : m_constants->GetElements()) {
        if (!pattern.empty() && !zefra::ContainsNoCase(constant.GetName(), pattern))
            continue;
        ObjectBaseNode*& group = groups[constant.GetFamily()];
        if (!group) {
            auto node = std::make_shared<ObjectCategoryNode>(root, wxString(zefra::ConvertFromUtf8Lossy(constant.GetFamily())),
                                                             kGroupIcon);
            group = node.get();
            Append(*m_model, root, node);
        }
        Append(*m_model, group, MakeElementNode(group, constant));
    }
    m_tree->Expand(root->GetItem());
    if (!filter.empty())
        ExpandBranch(*m_model, root, m_tree);
}

void ObjectsPanel::BuildResults()
{
    ClearRoot(Results);
    m_results = m_analysis->GetAnnotation<zefra::SearchResults>();
    ObjectBaseNode* root = GetRoot(Results);
    if (!m_results)
        return;
    const std::size_t total = m_results->size();
    for (const auto& [address, result] : m_results->GetElements()) {
        // The last node stands for itself and the results left out.
        const bool last = root->children.size() + 1 == MaxResultNodes;
        const wxString name = last && total > MaxResultNodes
                                  ? wxString::Format("... and %zu more", total - MaxResultNodes)
                                  : wxString::Format("%s (%zu bytes)",
                                                     FormatAddress(result.GetStart(), m_analysis, true),
                                                     static_cast<std::size_t>(result.GetSize()));
        Append(*m_model, root, MakeElementNode(root, result, name));
        if (last)
            break;
    }
    m_tree->Expand(root->GetItem());
}

void ObjectsPanel::UpdateHeader()
{
    auto count = [this](zefra::Tag tag) {
        if (!m_analysis || !m_analysis->HasAnnotation(tag))
            return 0;
        const auto annotation = m_analysis->GetAnnotation(tag);
        return annotation ? static_cast<int>(annotation->size()) : 0;
    };
    SetCaption(wxString::Format("data (%d + %d + %d)", count(kStructuresTag), count(kConstantsTag),
                                count(kResultsTag)));
}

// ---------------------------------------------------------------------------
// Following the workspaces

void ObjectsPanel::OnProjectSwitched(AnalysisEvent& event)
{
    ShowAnalysisOf(event.GetId());
    // A branch the new analysis has no annotation for yet is emptied rather
    // than left showing another file's elements, which selection, menus and
    // activation would then apply to this analysis.
    const std::pair<zefra::Tag, Root> branches[] = {
        {kStructuresTag, Structures}, {kConstantsTag, Constants}, {kResultsTag, Results}};
    {
        wxWindowUpdateLocker frozen(this);
        for (const auto& [tag, root] : branches) {
            if (ShownHas(tag)) {
                RebuildTag(tag);
            } else if (m_analysis) {
                ClearRoot(root);
            }
        }
        if (m_analysis) {
            if (!ShownHas(kStructuresTag))
                m_structures.reset();
            if (!ShownHas(kConstantsTag))
                m_constants.reset();
            if (!ShownHas(kResultsTag))
                m_results.reset();
            UpdateHeader();
        }
    }
    m_model->ItemsChanged(m_model->GetRootItems());
    event.Skip();
}

void ObjectsPanel::OnProjectClosed(AnalysisEvent& event)
{
    event.Skip();
    if (!ShowsAnalysis(event.GetId()))
        return;
    CreateModel();
    m_analysis.reset();
    m_results.reset();
    m_structures.reset();
    m_constants.reset();
}

void ObjectsPanel::RebuildFiltered()
{
    for (zefra::Tag tag : {kStructuresTag, kConstantsTag})
        if (ShownHas(tag))
            RebuildTag(tag);
    m_model->ItemsChanged(m_model->GetRootItems());
}

// ---------------------------------------------------------------------------
// Selection, activation, menu

std::shared_ptr<zefra::Annotation> ObjectsPanel::OwnerOf(const zefra::Note* element) const
{
    if (dynamic_cast<const zefra::SearchResult*>(element))
        return m_results;
    if (dynamic_cast<const zefra::StructAccess*>(element))
        return m_structures;
    if (dynamic_cast<const zefra::Constant*>(element))
        return m_constants;
    return nullptr;
}

void ObjectsPanel::OnSelectionChanged(wxDataViewEvent& event)
{
    const auto* node = dynamic_cast<const ObjectNode*>(NodeOf(event.GetItem()));
    if (!node || !m_analysis)
        return;
    std::shared_ptr<zefra::Annotation> owner = OwnerOf(node->data);
    PreviewPane* preview = GetPreviewPane();
    if (owner && preview)
        preview->PreviewNote(m_analysis, std::move(owner), node->data, node->value);
}

void ObjectsPanel::OnItemActivated(wxDataViewEvent& event)
{
    const auto* node = dynamic_cast<const ObjectNode*>(NodeOf(event.GetItem()));
    if (!node) {
        ToggleItem(event.GetItem());
        return;
    }
    Activate(node->data, node->value);
}

void ObjectsPanel::Activate(const zefra::Note* element, std::uint64_t value)
{
    ProjectPanel* project = GetCurrentProject();
    if (!project || !m_analysis)
        return;
    if (const auto* constant = dynamic_cast<const zefra::Constant*>(element)) {
        if (!constant->IsInCode())
            return;
        const zefra::Address start = constant->GetStart();
        const zefra::Address instruction = m_analysis->GetOrCreate<zefra::CFG>()->GetInstructionStart(start);
        project->ViewAs(instruction == kNone ? start : instruction, VIEW_LAST_CODE, true, true);
    } else if (dynamic_cast<const zefra::StructAccess*>(element)) {
        project->ViewAs(value, VIEW_STRUCTURE, true, true);
    } else if (const auto* result = dynamic_cast<const zefra::SearchResult*>(element)) {
        project->ViewAs(value, VIEW_AUTOMATIC, true, true);
        m_analysis->Select(zefra::SelectedRange(result->GetStart(), result->GetStart() + result->GetSize()));
    }
}

void ObjectsPanel::OnContextMenu(wxDataViewEvent& event)
{
    const wxDataViewItem item = event.GetItem();
    const auto* node = dynamic_cast<const ObjectNode*>(NodeOf(item));
    if (!node) {
        PopupMenuAt(CreateExpandAllMenu(m_tree, item), event);
        return;
    }
    std::shared_ptr<zefra::Annotation> owner = OwnerOf(node->data);
    ProjectPanel* project = FindShownProject();
    if (!owner || !project)
        return;
    std::unique_ptr<wxMenu> menu = project->CreateContextMenu(owner, node->data, node->value, true);
    if (!menu)
        return;
    if (const auto* named = dynamic_cast<const zefra::NamedNote*>(node->data))
        menu->SetTitle(wxString(named->GetName()));
    PopupMenuAt(menu.release(), event);
}
