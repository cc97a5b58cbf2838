/*
 * Turns the functions of one annotation into a tree for a wxDataViewCtrl, and runs such builds on
 * a worker thread. Build filters the functions, Add puts each under the folder that FolderOf finds
 * or makes, and long levels are cut up at the end. After that the shape stays fixed, and the view
 * walks it with node addresses as item ids. The queue shares its pending request and its flags
 * with the posting thread under one mutex, but builds and delivers with that mutex released.
 */
#include "gui/panels/functionsmodel.h"

#include "gui/toolkit/host.h"
#include "gui/toolkit/theme.h"

#include "engine/code/cfg.h"
#include "engine/core/text.h"

#include <wx/artprov.h>

#include <algorithm>

FunctionsModel::FunctionsModel(std::shared_ptr<const zefra::Functions> functions, FunctionsBuildTag tag)
    : m_functions(std::move(functions)), m_tag(tag)
{
}

FunctionsModel::~FunctionsModel() = default;

wxObjectDataPtr<FunctionsModel> FunctionsModel::Build(std::shared_ptr<const zefra::Functions> functions,
                                                      const std::wstring& filter, FunctionsBuildTag tag,
                                                      const std::atomic<bool>* cancel)
{
    // A null annotation still gives a model, an empty one. The null handle is kept for a cancelled
    // build, so a caller can tell the two apart.
    wxObjectDataPtr<FunctionsModel> model(new FunctionsModel(functions, tag));
    if (!functions)
        return model;
    const zefra::NoCaseMatcher matcher(filter);
    // Module prefix -> folder; the empty prefix is the top level.
    std::unordered_map<std::wstring, ModuleNode*> folders{{std::wstring(), nullptr}};
    std::size_t count = 0;
    for (const auto& [start, function] : functions->GetElements()) {
        // The flag is read once in 4096 functions, counted before the filter, so a filter with few
        // matches does not delay the cancel.
        if (cancel && (++count & 4095) == 0 && cancel->load(std::memory_order_relaxed))
            return wxObjectDataPtr<FunctionsModel>();
        const zefra::FunctionPrototype& prototype = function.GetPrototype();
        if (!matcher.IsEmpty() && !matcher.In(prototype.GetFullName()))
            continue;
        model->Add(function, start, folders);
    }
    // Cutting comes last: Add appends straight to a module folder's own list, so later rows would
    // land beside the ranges instead of inside them.
    model->SplitLongLevels();
    return model;
}

namespace {

// The name shown for the first or last row below a node.
std::wstring EdgeName(const FunctionBaseNode& node, bool first)
{
    // A range's own name is already a pair of names. Following its first or last child down ends
    // at a module folder or a function, so the label of a range of ranges stays two plain names.
    if (const auto* folder = dynamic_cast<const ModuleNode*>(&node)) {
        const auto& children = folder->GetChildren();
        if (folder->IsRange() && !children.empty())
            return EdgeName(first ? *children.front() : *children.back(), first);
        return folder->GetName();
    }
    return static_cast<const FunctionNode&>(node).GetFunction().GetName();
}

void CollectFolders(const std::vector<std::shared_ptr<FunctionBaseNode>>& level, std::vector<ModuleNode*>& folders)
{
    for (const auto& node : level)
        if (auto* folder = dynamic_cast<ModuleNode*>(node.get())) {
            folders.push_back(folder);
            CollectFolders(folder->GetChildren(), folders);
        }
}

} // namespace

void FunctionsModel::SplitLongLevels()
{
    // The module folders are gathered before any level is cut, so the new ranges are not cut a
    // second time. The raw pointers stay good because cutting moves the shared handles, not the
    // nodes.
    std::vector<ModuleNode*> folders;
    CollectFolders(m_top, folders);
    SplitLevel(m_top, nullptr);
    for (ModuleNode* folder : folders)
        SplitLevel(folder->GetChildren(), folder);
}

// Runs of kRowsPerLevel consecutive rows go into range folders named by
// their first and last rows, in the level's order, as often as it takes.
void FunctionsModel::SplitLevel(std::vector<std::shared_ptr<FunctionBaseNode>>& level, ModuleNode* parent)
{
    // 2,500 rows become three ranges of 1000, 1000 and 500. 1,500,000 rows become 1,500 ranges,
    // still too many, so a second pass wraps those in two more. A level of exactly 1000 is left
    // alone.
    while (level.size() > kRowsPerLevel) {
        std::vector<std::shared_ptr<FunctionBaseNode>> ranges;
        for (std::size_t begin = 0; begin < level.size(); begin += kRowsPerLevel) {
            const std::size_t end = std::min(level.size(), begin + kRowsPerLevel);
            // The label has to be read before the loop below moves the rows out and leaves null
            // handles in level. If another pass follows, it replaces the parent given here with
            // the wrapping range.
            auto range = std::make_shared<ModuleNode>(
                parent, EdgeName(*level[begin], true) + L" \u2026 " + EdgeName(*level[end - 1], false), true);
            for (std::size_t i = begin; i < end; ++i) {
                level[i]->SetParent(range.get());
                range->GetChildren().push_back(std::move(level[i]));
            }
            ranges.push_back(std::move(range));
        }
        level = std::move(ranges);
    }
}

void FunctionsModel::Add(const zefra::Function& function, std::uint64_t start,
                         std::unordered_map<std::wstring, ModuleNode*>& folders)
{
    const zefra::FunctionPrototype& prototype = function.GetPrototype();
    ModuleNode* folder = FolderOf(prototype.GetModule(), folders);
    auto node = std::make_shared<FunctionNode>(folder, function, start);
    // A later function of the same signature takes the entry; both rows stay.
    const std::wstring signature = prototype.GetFullSig(false);
    const std::size_t hash = std::hash<std::wstring>{}(signature);
    if (const auto same = FindEntry(hash, signature); same != m_signatures.end())
        m_signatures.erase(same);
    m_signatures.emplace(hash, node.get());
    ChildrenOf(folder).push_back(std::move(node));
}

// The folder of the whole module name, made with the folders of each of its
// '.'-ended prefixes on the way: "a..b" gives a, "a." and "a..b"; ".x" starts
// with the empty prefix, which is the top level.
ModuleNode* FunctionsModel::FolderOf(const std::wstring& module,
                                     std::unordered_map<std::wstring, ModuleNode*>& folders)
{
    const std::size_t n = module.size();
    // For "a.b.c" (n = 5) p takes the values 1, 3 and 5, giving "a", "a.b" and "a.b.c"; then q is
    // 5 again and the loop ends. An empty module has p = 0 and finds the seeded empty prefix, so
    // the result is null, the top level.
    std::size_t p = std::min(module.find(L'.'), n);
    ModuleNode* parent = nullptr;
    for (;;) {
        std::wstring prefix = module.substr(0, p);
        auto found = folders.find(prefix);
        if (found != folders.end()) {
            parent = found->second;
        } else {
            auto folder = std::make_shared<ModuleNode>(parent, prefix);
            ModuleNode* made = folder.get();
            ChildrenOf(parent).push_back(std::move(folder));
            folders.emplace(std::move(prefix), made);
            parent = made;
        }
        const std::size_t q = p + 1 < n ? std::min(module.find(L'.', p + 1), n) : n;
        if (q <= p)
            return parent;
        p = q;
    }
}

std::vector<std::shared_ptr<FunctionBaseNode>>& FunctionsModel::ChildrenOf(ModuleNode* folder)
{
    return folder ? folder->GetChildren() : m_top;
}

std::unordered_multimap<std::size_t, const FunctionNode*>::const_iterator FunctionsModel::FindEntry(
    std::size_t hash, const std::wstring& signature) const
{
    // Different signatures can share a hash, so the text of each candidate is made again and
    // compared.
    auto [first, last] = m_signatures.equal_range(hash);
    for (; first != last; ++first)
        if (first->second->GetFunction().GetPrototype().GetFullSig(false) == signature)
            return first;
    return m_signatures.end();
}

const FunctionNode* FunctionsModel::FindBySignature(const std::wstring& signature) const
{
    const auto found = FindEntry(std::hash<std::wstring>{}(signature), signature);
    return found == m_signatures.end() ? nullptr : found->second;
}

wxDataViewItem FunctionsModel::ItemOf(const FunctionBaseNode* node)
{
    // The item carries a void pointer, so it must be made from a FunctionBaseNode pointer, the
    // type NodeOf casts back to. A null node gives the invalid item, which wx takes for the root.
    return wxDataViewItem(const_cast<FunctionBaseNode*>(node));
}

const FunctionBaseNode* FunctionsModel::NodeOf(const wxDataViewItem& item)
{
    return static_cast<const FunctionBaseNode*>(item.GetID());
}

void FunctionsModel::GetValue(wxVariant& variant, const wxDataViewItem& item, unsigned int column) const
{
    const FunctionBaseNode* node = NodeOf(item);
    const auto* folder = dynamic_cast<const ModuleNode*>(node);
    const auto* function = dynamic_cast<const FunctionNode*>(node);
    // The count is of direct children, so a range of ranges counts ranges, not functions. In
    // column 1 a folder leaves the variant untouched.
    if (column == 0 && folder) {
        const wxString text = wxString::Format("%s (%zd)", wxString(folder->GetName()), folder->GetChildren().size());
        variant << wxDataViewIconText(text, wxArtProvider::GetBitmapBundle(kFolderIcon, "wxART_OTHER_C"));
    } else if (column == 0 && function) {
        variant << wxDataViewIconText(wxString(function->GetFunction().GetName()),
                                      wxArtProvider::GetBitmapBundle(kFunctionIcon, "wxART_OTHER_C"));
    } else if (column == 1 && function) {
        variant = static_cast<long>(function->GetFunction().GetSize());
    }
}

bool FunctionsModel::GetAttr(const wxDataViewItem& item, unsigned int, wxDataViewItemAttr& attribute) const
{
    const auto* function = dynamic_cast<const FunctionNode*>(NodeOf(item));
    if (!function)
        return false;
    const std::uint64_t start = function->GetFunction().GetStart();
    // The end is exclusive: start 0x1000 with size 0x20 covers 0x1000 to 0x101F, and a location of
    // 0x1020 is outside.
    if (start > m_location || start + function->GetFunction().GetSize() <= m_location)
        return false;
    attribute.SetBold(true);
    if (ToolkitHost* host = GetToolkitHost())
        attribute.SetBackgroundColour(host->GetTheme().GetSelectedBackground());
    return true;
}

wxDataViewItem FunctionsModel::GetParent(const wxDataViewItem& item) const
{
    const FunctionBaseNode* node = NodeOf(item);
    return node ? ItemOf(node->GetParent()) : wxDataViewItem();
}

bool FunctionsModel::IsContainer(const wxDataViewItem& item) const
{
    // The invalid item is the hidden root, which must count as a container for the top level to be
    // shown.
    if (!item.IsOk())
        return true;
    const auto* folder = dynamic_cast<const ModuleNode*>(NodeOf(item));
    return folder && !folder->GetChildren().empty();
}

unsigned int FunctionsModel::GetChildren(const wxDataViewItem& item, wxDataViewItemArray& children) const
{
    const std::vector<std::shared_ptr<FunctionBaseNode>>* list = &m_top;
    if (item.IsOk()) {
        const auto* folder = dynamic_cast<const ModuleNode*>(NodeOf(item));
        if (!folder)
            return 0;
        list = &folder->GetChildren();
    }
    children.reserve(children.size() + list->size());
    for (const auto& child : *list)
        children.Add(ItemOf(child.get()));
    return static_cast<unsigned int>(list->size());
}

// ---------------------------------------------------------------------------
// The worker

FunctionsBuildQueue::FunctionsBuildQueue(Deliver deliver) : m_deliver(std::move(deliver)) {}

FunctionsBuildQueue::~FunctionsBuildQueue()
{
    {
        // Set under the mutex, so the worker cannot test its wait condition just before the change
        // and then sleep through the notification. A running build holds no lock and watches
        // m_cancel instead.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_pending.reset();
    }
    m_cancel = true;
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void FunctionsBuildQueue::Post(Request request)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending = std::move(request);
    }
    if (!m_thread.joinable())
        m_thread = std::thread([this] { Run(); });
    m_wake.notify_all();
}

bool FunctionsBuildQueue::IsIdle() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_running stays set through the hold and the delivery, so idle means the last model was
    // handed over or dropped, not merely built.
    return !m_running && !m_pending;
}

bool FunctionsBuildQueue::HasPending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending.has_value();
}

void FunctionsBuildQueue::Hold(bool held)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = held;
    }
    m_wake.notify_all();
}

void FunctionsBuildQueue::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || m_pending; });
        if (m_stopping)
            return;
        // Taking the request and setting m_running happen under one lock, so IsIdle sees no gap
        // between them. The build then runs unlocked, which lets Post replace the pending request
        // meanwhile.
        Request request = std::move(*m_pending);
        m_pending.reset();
        m_running = true;
        lock.unlock();
        wxObjectDataPtr<FunctionsModel> model =
            FunctionsModel::Build(std::move(request.functions), request.filter, request.tag, &m_cancel);
        lock.lock();
        m_wake.wait(lock, [this] { return m_stopping || !m_held; });
        // A stop may come after the build finished; the model is then dropped. Delivery is
        // unlocked so that the callback does not block Post, and is counted before m_running is
        // cleared.
        if (model && !m_stopping) {
            lock.unlock();
            m_deliver(model);
            ++m_delivered;
            lock.lock();
        }
        model.reset(nullptr); // a build cancelled by the owner's end
        m_running = false;
    }
}
