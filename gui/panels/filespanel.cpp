/*
 * Shows an analysis's virtual file system and its carved files as two branches of a tree, and
 * previews, opens or offers menus for what is picked there. An annotation event rebuilds its own
 * branch, while a workspace switch or a new filter goes through RebuildPresent for both. Nodes
 * hold plain pointers into the annotations, so m_fileType and m_subFiles keep these alive, and a
 * branch must be emptied before its pointer is replaced or reset. The last picked element of each
 * analysis is remembered, so that switching back can select it again.
 */
#include "gui/panels/filespanel.h"

#include "gui/app/disasmapp.h"
#include "gui/app/mainframe.h"
#include "gui/app/previewpane.h"
#include "gui/panels/objectsmodel.h"
#include "gui/toolkit/art.h"
#include "gui/workspace/projectpanel.h"

#include "engine/zefra.h"

#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/srchctrl.h>
#include <wx/wupdlock.h>

namespace {

const SideTreePanel::Frame kFrame{6, "Filter the files by name", true, false, "string", true, 0, true, false};
const zefra::Tag kFileTypeTag = zefra::MakeTag("FTYP");
const zefra::Tag kSubFilesTag = zefra::MakeTag("SUBF");
// All bits set marks a node without an address; virtual files carry it, and selecting one leaves
// the current view where it is.
constexpr std::uint64_t kNoValue = ~std::uint64_t{0};

// Gives null without an analysis, and also when the annotation under the tag is of another type
// than T.
template <class T>
std::shared_ptr<T> AnnotationOf(const std::shared_ptr<zefra::Analysis>& analysis, zefra::Tag tag)
{
    return analysis ? std::dynamic_pointer_cast<T>(analysis->GetAnnotation(tag)) : nullptr;
}

} // namespace

// CreateModel adds the roots in ascending key order and the builders index GetRoots() with the
// same constants, so a constant has to equal its root's position.
const std::map<int, std::pair<const char*, const char*>> FilesPanel::CategoryTable = {
    {VirtualFileSystemRoot, {"Virtual File System", "wxART_TAB_CONTENT"}},
    {CarvedFilesRoot, {"Carved Files", "wxART_DUMP"}},
};

FilesPanel::FilesPanel(DisasmApp* app, wxWindow* parent) : SideTreePanel(app, parent, kFrame)
{
    FinishFrame();
    CreateModel();
}

ObjectsModel* FilesPanel::GetModel() const
{
    // The cast is unchecked: it relies on CreateModel having given the tree an ObjectsModel.
    return static_cast<ObjectsModel*>(m_tree->GetModel());
}

void FilesPanel::CreateModel()
{
    auto* model = new ObjectsModel(m_app, this);
    m_tree->AssociateModel(model);
    model->DecRef(); // the tree holds the only reference
    for (const auto& [index, category] : CategoryTable)
        model->AddRoot(category.first, category.second);
}

// ---------------------------------------------------------------------------
// Building

void FilesPanel::BuildTree(AnnotationEvent& event)
{
    // Done before the early returns, so that other handlers get the event whether or not it
    // concerns this panel.
    event.Skip();
    if (!ShowsAnalysis(event.GetId()))
        return;
    if (event.GetTag() != kFileTypeTag && event.GetTag() != kSubFilesTag)
        return;
    // Holds back repainting until the method returns, so the emptied and half-filled tree is not
    // drawn.
    wxWindowUpdateLocker freeze(this);
    if (event.GetTag() == kFileTypeTag)
        BuildFileSystem();
    else
        BuildCarvedFiles();
}

void FilesPanel::BuildFileSystem()
{
    const wxString filter = GetFilter();
    ObjectsModel& model = *GetModel();
    ObjectBaseNode* root = model.GetRoots()[VirtualFileSystemRoot].get();
    SettleRows();
    // The old nodes point into the file list that m_fileType keeps alive, so they go before the
    // next line may release it.
    ClearBranch(model, root);
    m_fileType = m_analysis->GetAnnotation<zefra::FileType>();

    // Paths come from the container: they only name nodes here, whatever
    // "..", empty or odd segments they hold.
    std::map<std::wstring, ObjectBaseNode*> folders;
    const std::wstring pattern = filter.ToStdWstring();
    static const std::vector<zefra::VirtualFile> none;
    for (const zefra::VirtualFile& file : m_fileType ? m_fileType->GetVirtualFileSystem() : none) {
        const std::wstring path = file.GetNormalizedPath();
        // Only the file's name is matched, not its folders. Skipping here, before the folders are
        // made, leaves no empty folder behind for files that do not match.
        if (!pattern.empty() && !zefra::ContainsNoCase(file.GetName(), pattern))
            continue;
        if (path.empty())
            continue;
        ObjectBaseNode* parent = root;
        std::size_t start = 0;
        // Each slash closes one folder, keyed by its whole prefix so that equal names under
        // different parents stay apart. For "a/b/c.txt" the slash at 1 gives key "a" with label
        // "a", the slash at 3 gives key "a/b" with label "b", and "c.txt" is left for the file.
        for (std::size_t i = path.find(L'/'); i != std::wstring::npos; i = path.find(L'/', i + 1)) {
            auto [entry, added] = folders.try_emplace(path.substr(0, i), nullptr);
            if (added) {
                auto folder =
                    std::make_shared<ObjectCategoryNode>(parent, path.substr(start, i - start), "wxART_FOLDER_OPEN");
                parent->children.push_back(folder);
                // The plain pointer stays good while the parent's list grows: the list moves its
                // shared pointers, not the nodes.
                entry->second = folder.get();
            }
            parent = entry->second;
            start = i + 1;
        }
        parent->children.push_back(std::make_shared<ObjectNode>(
            parent, &file, kNoValue, file.compression ? "wxART_FILE_COMPRESSED" : "wxART_FILE", path.substr(start)));
    }
    SortBranch(model, root);
    // The nodes went in without single announcements, so the control is told to read the whole
    // model again, before anything is expanded.
    model.Cleared();
    UpdateHeader();
    // With a filter the whole branch opens, so that matches deep in folders show; without one only
    // the root's first level does.
    if (!pattern.empty())
        ExpandBranch(model, root, m_tree);
    else
        m_tree->Expand(root->GetItem());
}

void FilesPanel::BuildCarvedFiles()
{
    const std::wstring pattern = GetFilter().ToStdWstring();
    ObjectsModel& model = *GetModel();
    ObjectBaseNode* root = model.GetRoots()[CarvedFilesRoot].get();
    SettleRows();
    // As in BuildFileSystem, the nodes go before the annotation they point into can be released.
    ClearBranch(model, root);
    m_subFiles = m_analysis->GetAnnotation<zefra::SubFiles>();

    // The carved files go in unannounced, each under its type's group, and
    // only the groups are announced: the control lists a group's children
    // from the model when it opens, where telling it of each of thousands
    // of carved files (a resource tree's) holds the window.
    std::map<std::string, ObjectBaseNode*> groups;
    std::vector<ObjectBaseNode*> added;
    if (m_subFiles) {
        // Bound by reference because the nodes store &carved: the address of a loop copy would
        // dangle after its round.
        for (const auto& [start, carved] : m_subFiles->GetElements()) {
            if (!pattern.empty() && !zefra::ContainsNoCase(carved.GetName(), pattern))
                continue;
            // A carved file whose type was not detected still gets a group.
            const auto& type = carved.GetFileType();
            const std::string typeName = type ? type->GetFiletypeName() : "unknown";
            const char* icon = FileTypeArtIdText(type ? type->GetCategory() : zefra::CATEGORY_UNKNOWN);
            // Groups appear in the order in which their type is first met, and a group keeps the
            // icon of its first file.
            auto [entry, fresh] = groups.try_emplace(typeName, nullptr);
            if (fresh) {
                auto group = std::make_shared<ObjectCategoryNode>(root, wxString(typeName), icon);
                root->children.push_back(group);
                entry->second = group.get();
                added.push_back(group.get());
            }
            ObjectBaseNode* group = entry->second;
            group->children.push_back(std::make_shared<ObjectNode>(group, &carved, start, icon, wxString()));
        }
    }
    for (ObjectBaseNode* group : added)
        model.ItemAdded(root->GetItem(), group->GetItem());
    m_tree->Expand(root->GetItem());
    for (ObjectBaseNode* group : added)
        m_tree->Expand(group->GetItem());
    UpdateHeader();
}

void FilesPanel::UpdateHeader()
{
    // The counts are taken from the analysis and not from the tree, so a filter leaves them
    // unchanged: 12 virtual and 3 carved files read "files (12 + 3)". A missing annotation counts
    // as 0.
    const auto type = AnnotationOf<zefra::FileType>(m_analysis, kFileTypeTag);
    const auto carved = AnnotationOf<zefra::SubFiles>(m_analysis, kSubFilesTag);
    const std::size_t files = type ? type->GetVirtualFileSystem().size() : 0;
    const std::size_t subFiles = carved ? carved->GetElements().size() : 0;
    SetCaption(wxString::Format("files (%zu + %zu)", files, subFiles));
}

// Empties one branch and then lets go of its annotation, in this order because the nodes point
// into it.
void FilesPanel::DropBranch(int root)
{
    ObjectsModel& model = *GetModel();
    SettleRows();
    ClearBranch(model, model.GetRoots()[root].get());
    if (root == VirtualFileSystemRoot)
        m_fileType.reset();
    else
        m_subFiles.reset();
}

void FilesPanel::RebuildPresent()
{
    const wxDataViewItemArray roots = GetModel()->GetRootItems();
    const std::pair<zefra::Tag, int> branches[] = {{kFileTypeTag, VirtualFileSystemRoot},
                                                   {kSubFilesTag, CarvedFilesRoot}};
    // A branch whose annotation the shown analysis lacks is dropped, not skipped; otherwise it
    // would go on showing the files of the analysis before.
    for (const auto& [tag, root] : branches) {
        if (ShownHas(tag))
            RebuildTag(tag);
        else
            DropBranch(root);
    }
    GetModel()->ItemsChanged(roots);
}

// ---------------------------------------------------------------------------
// Following the workspaces

void FilesPanel::OnProjectSwitched(AnalysisEvent& event)
{
    wxCommandEvent blank;
    // Comes before the rebuild, which reads the filter. The search handler wants an event, so it
    // gets a blank one.
    ClearSearch(blank);
    ShowAnalysisOf(event.GetId());
    RebuildPresent();
    // Has to follow the rebuild, as it looks for the remembered element among the new nodes.
    RestoreRemembered(static_cast<std::uint16_t>(event.GetId()));
    UpdateHeader();
    event.Skip();
}

void FilesPanel::OnProjectClosed(AnalysisEvent& event)
{
    event.Skip();
    if (ShowsAnalysis(event.GetId())) {
        // A fresh model replaces the old one with its nodes before the annotations they point into
        // are released below.
        CreateModel();
        m_analysis.reset();
        m_fileType.reset();
        m_subFiles.reset();
    }
    // Done for an analysis that is not shown as well, so no pointer to an element of a closed one
    // stays in the map.
    m_remembered.erase(static_cast<std::uint16_t>(event.GetId()));
}

void FilesPanel::RebuildFiltered()
{
    RebuildPresent();
}

void FilesPanel::RestoreRemembered(std::uint16_t id)
{
    const auto remembered = m_remembered.find(id);
    // The remembered pointer is only compared with the nodes' pointers, not dereferenced. An
    // element that the filter hides is not found, and the view then goes to the first root.
    ObjectNode* node = remembered == m_remembered.end() ? nullptr : FindElementNode(nullptr, remembered->second);
    if (node) {
        m_tree->EnsureVisible(node->GetItem());
        m_tree->Select(node->GetItem());
        return;
    }
    const auto& roots = GetModel()->GetRoots();
    if (!roots.empty())
        m_tree->EnsureVisible(roots.front()->GetItem(), m_tree->GetColumn(0));
}

// Searches depth first, a null node standing for the roots. Folders and groups fail the cast but
// are still searched below; the result is null when no node holds the element.
ObjectNode* FilesPanel::FindElementNode(const ObjectBaseNode* node, const zefra::Note* element) const
{
    const auto& children = node ? node->children : GetModel()->GetRoots();
    for (const auto& child : children) {
        auto* found = dynamic_cast<ObjectNode*>(child.get());
        if (found && found->data == element)
            return found;
        if (ObjectNode* below = FindElementNode(child.get(), element))
            return below;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Selection, activation, menus

std::shared_ptr<zefra::Annotation> FilesPanel::OwnerOf(const zefra::Note* element) const
{
    // The element's type tells which annotation holds it. Callers keep the returned shared pointer
    // for as long as they use the element; a null element gives null.
    if (dynamic_cast<const zefra::VirtualFile*>(element))
        return m_fileType;
    if (dynamic_cast<const zefra::SubFile*>(element))
        return m_subFiles;
    return nullptr;
}

void FilesPanel::OnSelectionChanged(wxDataViewEvent& event)
{
    const auto* node = dynamic_cast<const ObjectNode*>(NodeOf(event.GetItem()));
    // Roots, folders and groups are not ObjectNodes, so selecting one changes neither the preview
    // nor the remembered element.
    if (!node || !m_analysis)
        return;
    const auto owner = OwnerOf(node->data);
    if (!owner)
        return;
    m_remembered[static_cast<std::uint16_t>(m_analysis->GetId())] = node->data;
    if (PreviewPane* preview = GetPreviewPane())
        preview->PreviewNote(m_analysis, owner, node->data, node->value);
    if (node->value == kNoValue)
        return;
    if (ProjectPanel* current = GetCurrentProject()) {
        current->ViewAs(node->value, 17, true, true);
        // Takes the focus back after the view has moved, so that the arrow keys go on walking
        // through the tree.
        m_tree->SetFocus();
    }
}

void FilesPanel::OnItemActivated(wxDataViewEvent& event)
{
    // Checked first, so that while the analysis runs even opening or closing a folder by
    // activation is refused.
    if (m_analysis && m_analysis->IsRunning()) {
        wxMessageBox("Please wait for analysis to finish", "Message", wxOK | wxCENTRE);
        return;
    }
    const auto* node = dynamic_cast<const ObjectNode*>(NodeOf(event.GetItem()));
    // Activating a root, folder or group opens or closes it, as there is no file behind it.
    if (!node) {
        ToggleItem(event.GetItem());
        return;
    }
    if (!m_analysis)
        return;
    // Remembered here too, since activation can come without a change of selection.
    m_remembered[static_cast<std::uint16_t>(m_analysis->GetId())] = node->data;
    if (const auto* file = dynamic_cast<const zefra::VirtualFile*>(node->data)) {
        if (ProjectPanel* project = FindShownProject())
            project->OpenSubFile(*file, false, std::wstring());
    } else if (const auto* carved = dynamic_cast<const zefra::SubFile*>(node->data)) {
        OpenCarvedFile(*carved);
    }
}

void FilesPanel::OpenCarvedFile(const zefra::SubFile& carved)
{
    MainFrame* window = m_app->GetWindow();
    if (!window)
        return;
    wxString reason;
    // Leaves by the return inside the block when nothing is thrown, also when StartProject gives
    // null; the lines after the handlers therefore run only after an exception and may count on a
    // reason.
    try {
        if (ProjectPanel* opened = window->StartProject(wxString(), carved.GetFile(), nullptr, FindShownProject(), false))
            opened->SetMemberOfAnotherFile();
        return;
    } catch (const std::exception& e) {
        // An exception with an empty text would leave the message without a reason, so a fixed one
        // stands in.
        reason = *e.what() ? wxString::FromUTF8(e.what()) : wxString("Unknown exception");
    } catch (...) {
        reason = "Unknown exception";
    }
    const auto mapping = m_analysis->GetMapping();
    // The message names the place in the file, not the address. Without a mapping the offset is
    // kNoValue, which prints as sixteen f digits.
    const std::uint64_t offset = mapping ? mapping->Ea2Offset(carved.GetStart()) : kNoValue;
    wxMessageBox(wxString::Format("Could not open %s at #%llx (%zd bytes): %s", wxString(carved.GetName()),
                                  static_cast<unsigned long long>(offset),
                                  static_cast<std::ptrdiff_t>(carved.GetSize()), reason),
                 "Message", wxOK | wxCENTRE);
}

void FilesPanel::OnContextMenu(wxDataViewEvent& event)
{
    wxDataViewItemArray selected;
    m_tree->GetSelections(selected);
    std::vector<std::shared_ptr<const zefra::Note>> elements;
    std::shared_ptr<const zefra::Annotation> owner;
    std::uint64_t value = kNoValue;
    for (const wxDataViewItem& item : selected) {
        const auto* node = dynamic_cast<const ObjectNode*>(NodeOf(item));
        const auto nodeOwner = node ? OwnerOf(node->data) : nullptr;
        if (!nodeOwner)
            continue;
        // The element shares its annotation's lifetime.
        elements.emplace_back(nodeOwner, node->data);
        // After the loop these two belong to the last usable item. They are used only when exactly
        // one element was collected, so they are then that element's own.
        owner = nodeOwner;
        value = node->value;
    }
    ProjectPanel* project = FindShownProject();
    std::unique_ptr<wxMenu> menu;
    // No file among the selected items, for instance only folders: the menu then works on the item
    // under the event, not on the selection.
    if (elements.empty()) {
        menu.reset(CreateExpandAllMenu(m_tree, event.GetItem()));
    } else if (!project) {
        return;
    } else if (elements.size() == 1) {
        menu = project->CreateContextMenu(owner, elements.front().get(), value, true);
        // The menu may be null, and only a named element gives it a title.
        if (const auto* named = dynamic_cast<const zefra::NamedNote*>(elements.front().get()); named && menu)
            menu->SetTitle(wxString(named->GetName()));
    } else {
        menu = project->CreateMultiFilesMenu(std::move(elements));
    }
    // release gives up ownership, so the menu is not deleted when this method returns.
    PopupMenuAt(menu.release(), event);
}
