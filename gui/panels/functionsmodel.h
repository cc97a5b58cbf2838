// The tree of the functions panel: the functions of one 'FUNC' annotation,
// filtered by name, in folders of their module ("a.b.c" lands in a, a.b,
// a.b.c, each inside the previous), and the worker that builds it off the
// GUI thread.
#pragma once

#include <wx/dataview.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zefra {
class Function;
class Functions;
} // namespace zefra

class ModuleNode;

class FunctionBaseNode
{
public:
    explicit FunctionBaseNode(ModuleNode* parent) : m_parent(parent) {}
    virtual ~FunctionBaseNode() = default;
    /// The folder holding the node; null at the top level.
    ModuleNode* GetParent() const { return m_parent; }
    void SetParent(ModuleNode* parent) { m_parent = parent; }

private:
    ModuleNode* m_parent;
};

class ModuleNode : public FunctionBaseNode
{
public:
    ModuleNode(ModuleNode* parent, std::wstring name, bool range = false)
        : FunctionBaseNode(parent), m_name(std::move(name)), m_range(range)
    {
    }
    /// The whole module prefix the folder stands for ("a.b", not "b"); for
    /// a range, its first and last names.
    const std::wstring& GetName() const { return m_name; }
    /// A folder that holds a run of consecutive rows of a long level.
    bool IsRange() const { return m_range; }
    std::vector<std::shared_ptr<FunctionBaseNode>>& GetChildren() { return m_children; }
    const std::vector<std::shared_ptr<FunctionBaseNode>>& GetChildren() const { return m_children; }

private:
    std::wstring m_name;
    std::vector<std::shared_ptr<FunctionBaseNode>> m_children;
    bool m_range;
};

class FunctionNode : public FunctionBaseNode
{
public:
    FunctionNode(ModuleNode* parent, const zefra::Function& function, std::uint64_t start)
        : FunctionBaseNode(parent), m_function(&function), m_start(start)
    {
    }
    /// An element of the model's annotation, which the model keeps alive.
    const zefra::Function& GetFunction() const { return *m_function; }
    std::uint64_t GetStart() const { return m_start; }

private:
    const zefra::Function* m_function;
    std::uint64_t m_start;
};

/// What a model was built for: the analysis whose annotation it shows and
/// the number of the request, so that only the newest reaches the tree.
struct FunctionsBuildTag
{
    int analysisId = -1;
    std::uint64_t generation = 0;
};

class FunctionsModel : public wxDataViewModel
{
public:
    /// The most rows of one level: the toolkit's tree finds a row's next
    /// sibling by a search through its level, so walking a level of n rows
    /// costs n squared (seconds for the 100,000 functions of a large
    /// library). A longer level is cut into range folders of this many rows.
    static constexpr std::size_t kRowsPerLevel = 1000;

    /// The identifiers of the icons of its rows (folders, functions).
    static constexpr const char* kFolderIcon = "wxART_FOLDER_OPEN";
    static constexpr const char* kFunctionIcon = "wxART_TAB_FUNCTIONS";

    /// An empty model; `functions` may be null.
    FunctionsModel(std::shared_ptr<const zefra::Functions> functions, FunctionsBuildTag tag);
    ~FunctionsModel() override;

    /// The functions of `functions` whose full name contains `filter`
    /// (without regard to case), in folders of their module, in ascending
    /// address. Runs on any thread; null when `cancel` was set meanwhile.
    static wxObjectDataPtr<FunctionsModel> Build(std::shared_ptr<const zefra::Functions> functions,
                                                 const std::wstring& filter, FunctionsBuildTag tag,
                                                 const std::atomic<bool>* cancel = nullptr);

    const std::shared_ptr<const zefra::Functions>& GetFunctions() const { return m_functions; }
    const FunctionsBuildTag& GetTag() const { return m_tag; }
    const std::vector<std::shared_ptr<FunctionBaseNode>>& GetTopLevel() const { return m_top; }
    /// The node last entered under the full signature (GetFullSig(false)),
    /// or null.
    const FunctionNode* FindBySignature(const std::wstring& signature) const;
    /// The address whose function is drawn bold on the "Selected" colour.
    void SetLocation(std::uint64_t location) { m_location = location; }

    static wxDataViewItem ItemOf(const FunctionBaseNode* node);
    static const FunctionBaseNode* NodeOf(const wxDataViewItem& item);

    void GetValue(wxVariant& variant, const wxDataViewItem& item, unsigned int column) const override;
    bool SetValue(const wxVariant&, const wxDataViewItem&, unsigned int) override { return false; }
    bool GetAttr(const wxDataViewItem& item, unsigned int column, wxDataViewItemAttr& attribute) const override;
    wxDataViewItem GetParent(const wxDataViewItem& item) const override;
    bool IsContainer(const wxDataViewItem& item) const override;
    unsigned int GetChildren(const wxDataViewItem& item, wxDataViewItemArray& children) const override;

private:
    void Add(const zefra::Function& function, std::uint64_t start,
             std::unordered_map<std::wstring, ModuleNode*>& folders);
    /// The entry of the signature whose hash is given, or the end.
    std::unordered_multimap<std::size_t, const FunctionNode*>::const_iterator FindEntry(
        std::size_t hash, const std::wstring& signature) const;
    ModuleNode* FolderOf(const std::wstring& module, std::unordered_map<std::wstring, ModuleNode*>& folders);
    std::vector<std::shared_ptr<FunctionBaseNode>>& ChildrenOf(ModuleNode* folder);
    void SplitLongLevels();
    static void SplitLevel(std::vector<std::shared_ptr<FunctionBaseNode>>& level, ModuleNode* parent);

    std::shared_ptr<const zefra::Functions> m_functions;
    FunctionsBuildTag m_tag;
    std::vector<std::shared_ptr<FunctionBaseNode>> m_top;
    /// The nodes by the hash of their full signature, one a signature (the
    /// signatures themselves, long wide texts, are made again from the
    /// function when looked up rather than kept for every function).
    std::unordered_multimap<std::size_t, const FunctionNode*> m_signatures;
    std::uint64_t m_location = 0;
};

/// Builds functions models on one worker thread, one build at a time: a
/// request made while a build runs waits as the one pending request, and a
/// newer request replaces it. Each finished model goes to `deliver`, on the
/// worker, which must take the model's reference out of the handle it is
/// given (the worker keeps none: reference counts are not atomic). The destructor cancels the running build and joins the worker,
/// so no build outlives its owner.
class FunctionsBuildQueue
{
public:
    struct Request
    {
        FunctionsBuildTag tag;
        std::shared_ptr<const zefra::Functions> functions;
        std::wstring filter;
    };
    using Deliver = std::function<void(wxObjectDataPtr<FunctionsModel>&)>;

    explicit FunctionsBuildQueue(Deliver deliver);
    ~FunctionsBuildQueue();
    FunctionsBuildQueue(const FunctionsBuildQueue&) = delete;
    FunctionsBuildQueue& operator=(const FunctionsBuildQueue&) = delete;

    /// GUI thread: asks for a build, replacing the pending one.
    void Post(Request request);
    /// Whether no build runs or waits.
    bool IsIdle() const;
    /// Whether a request waits for the running build to end.
    bool HasPending() const;
    /// While held, finished models wait before they are delivered (tests
    /// line builds up against later requests).
    void Hold(bool held);
    /// The number of models delivered so far.
    std::uint64_t GetDelivered() const { return m_delivered; }

private:
    void Run();

    Deliver m_deliver;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<Request> m_pending;
    bool m_running = false;
    bool m_stopping = false;
    bool m_held = false;
    std::atomic<bool> m_cancel{false};
    std::atomic<std::uint64_t> m_delivered{0};
    std::thread m_thread;
};
