// The functions panel's tree model: module folders, the filter, the
// signature index and the mark of the location; and the worker that builds
// it (one build running, one pending, nothing delivered after its end).
#include "gui/panels/functionsmodel.h"
#include "tests/support/analysisbuilder.h"

#include "engine/code/cfg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace functionsmodel_test {

using zefra::FunctionPrototype;

namespace {

struct Spec
{
    zefra::Address start;
    std::wstring name;
    std::wstring module;
    std::uint64_t size = 0x10;
};

// A 'FUNC' annotation of the given functions (not stored in an analysis).
std::shared_ptr<const zefra::Functions> MakeFunctions(const std::vector<Spec>& specs)
{
    static const auto analysis = testsupport::MakeMappedAnalysis();
    auto functions = std::make_shared<testsupport::TestFunctions>(*analysis);
    for (const Spec& spec : specs) {
        FunctionPrototype prototype(spec.name, spec.module, {}, zefra::Type(L"int", 4), {}, false, false, false,
                                    zefra::Visbility{}, zefra::CallingConvention{});
        functions->Put(zefra::Function(spec.start, spec.size, prototype, false));
    }
    return functions;
}

wxObjectDataPtr<FunctionsModel> Build(const std::vector<Spec>& specs, const std::wstring& filter = L"")
{
    return FunctionsModel::Build(MakeFunctions(specs), filter, FunctionsBuildTag{1, 1});
}

// The rows of the tree, each indented by its depth: "a (2)", " f", ...
void Dump(const FunctionsModel& model, const wxDataViewItem& parent, int depth, std::vector<std::string>& rows)
{
    wxDataViewItemArray children;
    model.GetChildren(parent, children);
    for (const wxDataViewItem& child : children) {
        wxVariant value;
        model.GetValue(value, child, 0);
        wxDataViewIconText text;
        text << value;
        rows.push_back(std::string(depth, ' ') + text.GetText().ToStdString());
        EXPECT_EQ(model.GetParent(child), parent);
        Dump(model, child, depth + 1, rows);
    }
}

std::vector<std::string> Rows(const FunctionsModel& model)
{
    std::vector<std::string> rows;
    Dump(model, wxDataViewItem(), 0, rows);
    return rows;
}

} // namespace

TEST(FunctionsModel, ModulesMakeOneFolderPerDotPrefix)
{
    struct Case
    {
        std::vector<Spec> functions;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {{{0x10, L"f", L""}}, {"f"}},
        {{{0x10, L"f", L"a"}}, {"a (1)", " f"}},
        {{{0x10, L"f", L"a.b.c"}}, {"a (1)", " a.b (1)", "  a.b.c (1)", "   f"}},
        {{{0x10, L"f", L"a..b"}}, {"a (1)", " a. (1)", "  a..b (1)", "   f"}},
        {{{0x10, L"f", L"a."}}, {"a (1)", " a. (1)", "  f"}},
        {{{0x10, L"f", L".x"}}, {".x (1)", " f"}},
        // Folders and functions in the order of their first function's address.
        {{{0x10, L"f1", L"a.b"}, {0x20, L"f2", L"a"}, {0x30, L"f3", L"a.b"}, {0x40, L"g", L""}},
         {"a (2)", " a.b (2)", "  f1", "  f3", " f2", "g"}},
        // Prefixes compare exactly: case makes another folder.
        {{{0x10, L"f", L"Kernel32"}, {0x20, L"g", L"kernel32"}}, {"Kernel32 (1)", " f", "kernel32 (1)", " g"}},
    };
    for (const Case& c : cases) {
        const auto model = Build(c.functions);
        EXPECT_EQ(Rows(*model), c.rows) << c.rows.front();
    }
}

TEST(FunctionsModel, FilterMatchesTheFullNameWithoutCaseAndDropsEmptyFolders)
{
    const std::vector<Spec> functions = {
        {0x10, L"CreateFileW", L"kernel32"}, {0x20, L"MessageBoxA", L"user32"}, {0x30, L"main", L""},
        {0x40, L"createThing", L"app.io"}};
    struct Case
    {
        std::wstring filter;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {L"", {"kernel32 (1)", " CreateFileW", "user32 (1)", " MessageBoxA", "main", "app (1)", " app.io (1)",
               "  createThing"}},
        {L"CREATE", {"kernel32 (1)", " CreateFileW", "app (1)", " app.io (1)", "  createThing"}},
        // The module is part of the full name.
        {L"User32.", {"user32 (1)", " MessageBoxA"}},
        {L"nothing", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Rows(*Build(functions, c.filter)), c.rows) << wxString(c.filter);
}

TEST(FunctionsModel, EqualSignaturesKeepBothRowsAndIndexTheLaterOne)
{
    const auto model = Build({{0x10, L"dup", L"m"}, {0x40, L"dup", L"m", 0x20}, {0x80, L"other", L"m"}});
    EXPECT_EQ(Rows(*model), (std::vector<std::string>{"m (3)", " dup", " dup", " other"}));
    const FunctionNode* indexed = model->FindBySignature(L"int m.dup()");
    ASSERT_NE(indexed, nullptr);
    EXPECT_EQ(indexed->GetStart(), 0x40u);
    EXPECT_EQ(model->FindBySignature(L"int dup()"), nullptr);

    // The bold row is the one whose range holds the location.
    model->SetLocation(0x15);
    wxDataViewItemArray rows;
    model->GetChildren(FunctionsModel::ItemOf(model->GetTopLevel().front().get()), rows);
    ASSERT_EQ(rows.size(), 3u);
    std::vector<bool> marked;
    for (const wxDataViewItem& row : rows) {
        wxDataViewItemAttr attribute;
        marked.push_back(model->GetAttr(row, 0, attribute));
        EXPECT_EQ(attribute.GetBold(), marked.back());
    }
    EXPECT_EQ(marked, (std::vector<bool>{true, false, false}));
    wxVariant size;
    model->GetValue(size, rows[1], 1);
    EXPECT_EQ(size.GetLong(), 0x20);
    EXPECT_FALSE(model->IsContainer(rows[0]));
}

TEST(FunctionsModel, EmptyAnnotationAndEmptyFolderMakeNoContainers)
{
    const auto empty = FunctionsModel::Build(nullptr, L"", FunctionsBuildTag{});
    EXPECT_TRUE(Rows(*empty).empty());
    EXPECT_TRUE(empty->IsContainer(wxDataViewItem()));
    const ModuleNode lonely(nullptr, L"a");
    EXPECT_FALSE(empty->IsContainer(FunctionsModel::ItemOf(&lonely)));
}

// A level longer than the toolkit's tree walks quickly is cut into range
// folders in its own order, each named by its first and last rows; the
// module folders among them keep their place, and every row keeps its
// signature entry and finds its way up through the range.
TEST(FunctionsModel, LongLevelsAreCutIntoRangeFolders)
{
    const std::size_t per = FunctionsModel::kRowsPerLevel;
    std::vector<Spec> specs;
    for (std::size_t i = 0; i < 2 * per + 5; ++i)
        specs.push_back({0x1000 + i * 0x10, L"f" + std::to_wstring(i), i == per ? L"lib" : L""});
    for (std::size_t i = 0; i < per + 1; ++i)
        specs.push_back({0x100000 + i * 0x10, L"g" + std::to_wstring(i), L"big"});
    const auto model = Build(specs);

    // The top level: f0..f999, the folder lib (made by f1000), f1001..f2004
    // and the folder big; big's 1001 functions are cut in two.
    auto names = [](const std::vector<std::shared_ptr<FunctionBaseNode>>& level) {
        std::vector<std::wstring> out;
        for (const auto& node : level) {
            const auto* range = dynamic_cast<const ModuleNode*>(node.get());
            out.push_back(range && range->IsRange()
                              ? range->GetName() + L" (" + std::to_wstring(range->GetChildren().size()) + L")"
                              : L"not a range");
        }
        return out;
    };
    EXPECT_EQ(names(model->GetTopLevel()), (std::vector<std::wstring>{L"f0 \u2026 f999 (1000)",
                                                                       L"lib \u2026 f1999 (1000)",
                                                                       L"f2000 \u2026 big (6)"}));
    const auto& tail = static_cast<const ModuleNode&>(*model->GetTopLevel().back()).GetChildren();
    const auto& big = static_cast<const ModuleNode&>(*tail.back());
    EXPECT_EQ(big.GetName(), L"big");
    EXPECT_EQ(names(big.GetChildren()),
              (std::vector<std::wstring>{L"g0 \u2026 g999 (1000)", L"g1000 \u2026 g1000 (1)"}));
    // Three ranges, the folders lib and big, two ranges in big, every function.
    EXPECT_EQ(Rows(*model).size(), 3 + 2 + 2 + (2 * per + 5) + (per + 1));
    // Rows() checked every row's parent on the way down.
    const FunctionNode* last = model->FindBySignature(L"int big.g1000()");
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(last->GetParent()->IsRange());
    EXPECT_EQ(last->GetParent()->GetParent()->GetName(), L"big");
}

// ---------------------------------------------------------------------------
// The worker

namespace {

// Records the generations delivered.
struct Deliveries
{
    std::mutex mutex;
    std::vector<std::uint64_t> generations;

    FunctionsBuildQueue::Deliver Receiver()
    {
        return [this](wxObjectDataPtr<FunctionsModel>& model) {
            std::lock_guard<std::mutex> lock(mutex);
            generations.push_back(model->GetTag().generation);
            model.reset(nullptr);
        };
    }
    std::vector<std::uint64_t> Get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return generations;
    }
};

bool WaitIdle(const FunctionsBuildQueue& queue)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!queue.IsIdle())
        if (std::chrono::steady_clock::now() > end)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
}

FunctionsBuildQueue::Request Request(std::uint64_t generation)
{
    return {FunctionsBuildTag{1, generation}, MakeFunctions({{0x10, L"f", L"a"}}), L""};
}

} // namespace

TEST(FunctionsBuildQueue, ARequestWhileOneRunsReplacesThePendingOne)
{
    Deliveries deliveries;
    FunctionsBuildQueue queue(deliveries.Receiver());
    queue.Hold(true);
    queue.Post(Request(1));
    // The first build runs (held before its delivery); the next requests
    // wait, each replacing the one before it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (queue.HasPending() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    queue.Post(Request(2));
    queue.Post(Request(3));
    EXPECT_TRUE(deliveries.Get().empty());
    queue.Hold(false);
    ASSERT_TRUE(WaitIdle(queue));
    EXPECT_EQ(deliveries.Get(), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(queue.GetDelivered(), 2u);

    queue.Post(Request(4));
    ASSERT_TRUE(WaitIdle(queue));
    EXPECT_EQ(deliveries.Get().back(), 4u);
}

TEST(FunctionsBuildQueue, EndingTheQueueDropsTheRunningBuildAndJoins)
{
    Deliveries deliveries;
    {
        FunctionsBuildQueue queue(deliveries.Receiver());
        queue.Hold(true);
        queue.Post(Request(1));
        queue.Post(Request(2));
    } // joins: neither build is delivered afterwards
    EXPECT_TRUE(deliveries.Get().empty());
}

} // namespace functionsmodel_test
