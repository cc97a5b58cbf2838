// The symbols tree: categories, module folders of dotted names and their
// order, the cap on a folder's rows, expansion by search and "Expand all",
// Space on the selection, copy, previews, jumps and menus of leaves, and
// the CSV export, checked against nm and pefile on real files.
#include "engine/code/cfg.h"
#include "engine/code/components.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/data/components.h"
#include "gui/app/events.h"
#include "gui/views/symbolview.h"
#include "tests/gui/views/listviews.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/buildpaths.h"
#include "tests/support/commandoutput.h"
#include "tests/support/statuslog.h"

#include <wx/checkbox.h>
#include <wx/clipbrd.h>
#include <wx/srchctrl.h>
#include <wx/stattext.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

namespace symbolview_test {

namespace {

using listtest::RecordingPanel;
using listtest::SettingGuard;
using zefra::Symbol;

struct SymbolSpec
{
    zefra::Address address;
    Symbol::Type type;
    std::wstring name;
};

std::shared_ptr<zefra::Symbols> MakeSymbols(zefra::Analysis& analysis, const std::vector<SymbolSpec>& specs)
{
    auto symbols = std::make_shared<zefra::Symbols>();
    for (const SymbolSpec& s : specs)
        symbols->Add(Symbol(s.address, 1, s.type, s.name, s.name));
    return symbols;
}

class SymbolsViewTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "symbols", wxDefaultPosition, wxSize(900, 700));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_frame->Show();
        m_frame->Bind(wxEVT_CHAR_HOOK, &SymbolsViewTest::OnFrameKey, this);
        m_guards.push_back(std::make_unique<SettingGuard>(GetTestApp().GetCache(), "GUI/ExpandSymbols"));
        GetTestApp().GetCache()->Write("GUI/ExpandSymbols", false);
    }

    void TearDown() override
    {
        m_frame->Unbind(wxEVT_CHAR_HOOK, &SymbolsViewTest::OnFrameKey, this);
        m_frame->Destroy();
        guitest::Flush();
        m_guards.clear();
    }

    SymbolsView* NewView(std::shared_ptr<zefra::Analysis> analysis)
    {
        m_analysis = std::move(analysis);
        m_panel = new RecordingPanel(m_analysis, m_frame);
        m_panel->Hide();
        m_view = new SymbolsView(m_panel, m_frame);
        m_frame->GetSizer()->Add(m_view, 1, wxEXPAND);
        m_frame->Layout();
        guitest::Flush();
        return m_view;
    }

    SymbolsView* NewView(const std::vector<SymbolSpec>& specs)
    {
        auto analysis = testsupport::AnalysisBuilder(std::vector<std::uint8_t>(0x1000, 0))
                            .Build(GetTestApp().GetAnalysisEnvironment());
        NewView(analysis);
        analysis->Annotate(MakeSymbols(*analysis, specs), false);
        guitest::Flush();
        return m_view;
    }

    SymbolModel* Model() const { return m_view->GetModel(); }

    // The rows under a node (null: the top), as their Name cells.
    std::vector<wxString> Rows(const SymbolBaseNode* node) const
    {
        std::vector<wxString> out;
        for (const SymbolBaseNode* child : Model()->GetChildren(node))
            out.push_back(Model()->GetName(child));
        return out;
    }

    const SymbolBaseNode* Category(std::uint8_t type) const { return Model()->GetCategories()[type].get(); }

    const SymbolBaseNode* Child(const SymbolBaseNode* node, std::size_t n) const
    {
        const auto children = Model()->GetChildren(node);
        return n < children.size() ? children[n] : nullptr;
    }

    // A click on a shown node's row (in its Name cell, past any expander).
    void ClickNode(const SymbolBaseNode* node, int button = wxMOUSE_BTN_LEFT)
    {
        VirtualList* tree = m_view->GetTree();
        const long row = m_view->GetRow(node);
        ASSERT_GE(row, 0);
        const wxRect rect = tree->GetRowRect(static_cast<std::size_t>(row), 0);
        ASSERT_FALSE(rect.IsEmpty());
        guitest::UserInput input;
        input.Click(tree, wxPoint(rect.x + rect.width / 2, rect.y + rect.height / 2), button);
    }

    void OnFrameKey(wxKeyEvent& event)
    {
        ++m_keysAtFrame;
        event.Skip();
    }

    wxFrame* m_frame = nullptr;
    std::shared_ptr<zefra::Analysis> m_analysis;
    RecordingPanel* m_panel = nullptr;
    SymbolsView* m_view = nullptr;
    std::vector<std::unique_ptr<SettingGuard>> m_guards;
    int m_keysAtFrame = 0;
};

// Without symbols: the eight categories, each counting 0, none a folder.
TEST_F(SymbolsViewTest, EmptyCategories)
{
    auto analysis = testsupport::AnalysisBuilder(std::vector<std::uint8_t>(0x100, 0))
                        .Build(GetTestApp().GetAnalysisEnvironment());
    NewView(analysis);
    ASSERT_TRUE(Model());
    EXPECT_EQ(Rows(nullptr),
              (std::vector<wxString>{"LABELS (0 total)", "IMPORTS (0 total)", "EXPORTS (0 total)", "ENTRIES (0 total)",
                                     "FUNCTIONS (0 total)", "DATA (0 total)", "TYPEDEFS (0 total)",
                                     "INTERNAL (0 total)"}));
    for (std::uint8_t c = 0; c < 8; ++c)
        EXPECT_FALSE(Model()->IsContainer(Category(c))) << int(c);
    EXPECT_EQ(m_view->GetCountLabel()->GetLabel(), "0 symbol");
}

// A hidden view leaves its tree as it was until it is shown: building the
// tree of a large program takes seconds, and every view of a file is made
// when it opens.
TEST_F(SymbolsViewTest, AHiddenViewBuildsItsTreeWhenShown)
{
    auto analysis = testsupport::AnalysisBuilder(std::vector<std::uint8_t>(0x100, 0))
                        .Build(GetTestApp().GetAnalysisEnvironment());
    NewView(analysis);
    m_view->Hide();
    analysis->Annotate(MakeSymbols(*analysis, {{0x10, Symbol::FUNCTION, L"f"}, {0x20, Symbol::IMPORT, L"g"}}),
                       false);
    guitest::Flush();
    EXPECT_EQ(m_view->GetCountLabel()->GetLabel(), "0 symbol");
    m_view->Show();
    guitest::Flush();
    EXPECT_EQ(m_view->GetCountLabel()->GetLabel(), "2 symbols");
    EXPECT_EQ(Rows(Category(Symbol::FUNCTION)), std::vector<wxString>{"f"});
}

// Dotted names of imports, functions and type definitions make module
// folders: folders first, those with more children first, leaves by name
// without regard to case; exports keep their dots; empty components make
// no folder.
TEST_F(SymbolsViewTest, ModuleFoldersAndTheirOrder)
{
    NewView({{0x10, Symbol::IMPORT, L"a.b.c"}, {0x20, Symbol::IMPORT, L"a.d"},
             {0x30, Symbol::FUNCTION, L"m.two.x"}, {0x31, Symbol::FUNCTION, L"m.two.y"},
             {0x32, Symbol::FUNCTION, L"m.three.x"}, {0x33, Symbol::FUNCTION, L"m.three.y"},
             {0x34, Symbol::FUNCTION, L"m.three.z"}, {0x35, Symbol::FUNCTION, L"m.beta"},
             {0x36, Symbol::FUNCTION, L"m.Alpha"}, {0x40, Symbol::EXPORT, L"a.b"},
             {0x50, Symbol::TYPEDEF, L"x..y"}, {0x51, Symbol::TYPEDEF, L".hidden"}});
    EXPECT_EQ(m_view->GetCountLabel()->GetLabel(), "12 symbols");

    EXPECT_EQ(Rows(Category(Symbol::IMPORT)), std::vector<wxString>{"a (2)"});
    const SymbolBaseNode* a = Child(Category(Symbol::IMPORT), 0);
    EXPECT_EQ(Model()->GetName(Category(Symbol::IMPORT)), "IMPORTS (2 total)");
    EXPECT_EQ(Rows(a), (std::vector<wxString>{"b (1)", "d"}));
    EXPECT_EQ(Rows(Child(a, 0)), std::vector<wxString>{"c"});
    EXPECT_EQ(Child(a, 0)->parent, a);
    EXPECT_EQ(a->parent, Category(Symbol::IMPORT));
    EXPECT_EQ(Category(Symbol::IMPORT)->parent, nullptr);

    const SymbolBaseNode* m = Child(Category(Symbol::FUNCTION), 0);
    EXPECT_EQ(Rows(m), (std::vector<wxString>{"three (3)", "two (2)", "Alpha", "beta"}));

    EXPECT_EQ(Rows(Category(Symbol::EXPORT)), std::vector<wxString>{"a.b"});
    // "x..y": the folder x and the leaf y; ".hidden": a leaf at the top.
    EXPECT_EQ(Rows(Category(Symbol::TYPEDEF)), (std::vector<wxString>{"x (1)", "hidden"}));
    EXPECT_EQ(Rows(Child(Category(Symbol::TYPEDEF), 0)), std::vector<wxString>{"y"});

    // Leaves show their address; only they are activated.
    EXPECT_EQ(Model()->GetText(Child(a, 1), SymbolModel::COL_ADDRESS), wxString(m_analysis->ppa(0x20, false, false)));
    EXPECT_EQ(Model()->GetText(a, SymbolModel::COL_ADDRESS), "");
}

// A search text opens the whole tree; cleared with "Expand all" off, only
// the categories stay open; "Expand all" opens everything and is kept.
TEST_F(SymbolsViewTest, SearchAndExpandAll)
{
    NewView({{0x10, Symbol::IMPORT, L"kernel32.CreateFileA"}, {0x20, Symbol::IMPORT, L"kernel32.ReadFile"},
             {0x30, Symbol::IMPORT, L"user32.MessageBoxA"}, {0x40, Symbol::EXPORT, L"DllMain"}});
    const auto kernel = [&] { return Child(Category(Symbol::IMPORT), 0); };
    EXPECT_TRUE(m_view->IsExpanded(Category(Symbol::IMPORT)));
    EXPECT_FALSE(m_view->IsExpanded(kernel()));

    guitest::UserInput input;
    ASSERT_TRUE(input.Focus(m_view->GetSearch()));
    input.Type("file");
    guitest::Flush();
    EXPECT_EQ(Rows(Category(Symbol::IMPORT)), std::vector<wxString>{"kernel32 (2)"});
    EXPECT_EQ(Rows(Category(Symbol::EXPORT)), std::vector<wxString>{});
    EXPECT_TRUE(m_view->IsExpanded(kernel()));

    m_view->GetSearch()->SelectAll();
    input.Key(WXK_BACK);
    guitest::Flush();
    EXPECT_EQ(Rows(Category(Symbol::IMPORT)).size(), 2u);
    EXPECT_TRUE(m_view->IsExpanded(Category(Symbol::IMPORT)));
    EXPECT_FALSE(m_view->IsExpanded(kernel()));

    wxCheckBox* expandAll = m_view->GetExpandAll();
    input.Click(expandAll, wxPoint(8, expandAll->GetSize().y / 2));
    EXPECT_TRUE(expandAll->GetValue());
    EXPECT_TRUE(m_view->IsExpanded(kernel()));
    bool stored = false;
    EXPECT_TRUE(GetTestApp().GetCache()->Read("GUI/ExpandSymbols", &stored));
    EXPECT_TRUE(stored);
}

// A folder of 150,000 leaves shows 100,000 rows and counts all; expanding
// everything stays quick.
TEST_F(SymbolsViewTest, LargeFolderShowsItsFirstHundredThousand)
{
    std::vector<SymbolSpec> specs;
    specs.reserve(150000);
    for (int i = 0; i < 150000; ++i)
        specs.push_back({zefra::Address(0x100 + i), Symbol::IMPORT, wxString::Format("big.f%06d", i).ToStdWstring()});
    NewView(specs);
    const SymbolBaseNode* big = Child(Category(Symbol::IMPORT), 0);
    EXPECT_EQ(Model()->GetName(big), "big (150000)");
    const auto children = Model()->GetChildren(big);
    EXPECT_EQ(children.size(), 100000u);
    EXPECT_EQ(Model()->GetName(children.back()), "f099999");

    guitest::UserInput input;
    wxCheckBox* expandAll = m_view->GetExpandAll();
    input.Click(expandAll, wxPoint(8, expandAll->GetSize().y / 2));
    EXPECT_TRUE(m_view->IsExpanded(Child(Category(Symbol::IMPORT), 0)));
}

// Space toggles the one selected folder and never goes on to the window;
// in the search box it is a space; other keys go on.
TEST_F(SymbolsViewTest, SpaceTogglesTheSelectedFolder)
{
    NewView({{0x10, Symbol::IMPORT, L"kernel32.CreateFileA"}, {0x20, Symbol::EXPORT, L"DllMain"}});
    VirtualList* tree = m_view->GetTree();
    guitest::UserInput input;
    ASSERT_TRUE(input.Focus(tree));
    tree->UnselectAll();
    m_keysAtFrame = 0;
    input.Key(WXK_SPACE);
    EXPECT_EQ(m_keysAtFrame, 0);

    const SymbolBaseNode* kernel = Child(Category(Symbol::IMPORT), 0);
    tree->Select(static_cast<std::size_t>(m_view->GetRow(kernel)));
    EXPECT_FALSE(m_view->IsExpanded(kernel));
    input.Key(WXK_SPACE);
    EXPECT_TRUE(m_view->IsExpanded(kernel));
    input.Key(WXK_SPACE);
    EXPECT_FALSE(m_view->IsExpanded(kernel));
    EXPECT_EQ(m_keysAtFrame, 0);
    input.Key('x');
    EXPECT_EQ(m_keysAtFrame, 1);

    ASSERT_TRUE(input.Focus(m_view->GetSearch()));
    input.Type("a b");
    EXPECT_EQ(m_view->GetSearch()->GetValue(), "a b");
}

// A click on a folder's expander opens and closes it, the rows below
// following; Right opens the selected folder, Left closes it and, on a
// leaf, goes up to the folder.
TEST_F(SymbolsViewTest, ExpanderClickAndArrowKeys)
{
    NewView({{0x10, Symbol::IMPORT, L"kernel32.CreateFileA"}, {0x20, Symbol::IMPORT, L"kernel32.ReadFile"},
             {0x30, Symbol::LABEL, L"start"}});
    VirtualList* tree = m_view->GetTree();
    const SymbolBaseNode* labels = Category(Symbol::LABEL);
    const auto rowBelow = [&](const SymbolBaseNode* node) {
        const long row = m_view->GetRows()->FindRow(node);
        return m_view->GetRows()->GetNodeAt(static_cast<std::size_t>(row + 1));
    };
    // The first row, LABELS: its expander is the first step of the
    // indentation.
    const wxRect rect = tree->GetRowRect(static_cast<std::size_t>(m_view->GetRow(labels)), 0);
    ASSERT_FALSE(rect.IsEmpty());
    const wxPoint expander(rect.x + tree->FromDIP(16) / 2, rect.y + rect.height / 2);
    guitest::UserInput input;
    EXPECT_EQ(rowBelow(labels), Child(labels, 0));
    input.Click(tree, expander);
    EXPECT_FALSE(m_view->IsExpanded(labels));
    EXPECT_EQ(rowBelow(labels), Category(Symbol::IMPORT));
    input.Click(tree, expander);
    EXPECT_TRUE(m_view->IsExpanded(labels));
    EXPECT_EQ(rowBelow(labels), Child(labels, 0));

    const SymbolBaseNode* kernel = Child(Category(Symbol::IMPORT), 0);
    const SymbolBaseNode* first = Child(kernel, 0);
    ASSERT_TRUE(input.Focus(tree));
    tree->UnselectAll();
    tree->Select(static_cast<std::size_t>(m_view->GetRow(kernel)));
    input.Key(WXK_RIGHT);
    EXPECT_TRUE(m_view->IsExpanded(kernel));
    EXPECT_EQ(rowBelow(kernel), first);
    input.Key(WXK_LEFT);
    EXPECT_FALSE(m_view->IsExpanded(kernel));
    input.Key(WXK_RIGHT);
    tree->UnselectAll();
    tree->Select(static_cast<std::size_t>(m_view->GetRow(first)));
    input.Key(WXK_LEFT);
    const std::vector<std::size_t> selected = tree->GetSelectedRows();
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(m_view->GetRows()->GetNodeAt(selected.front()), kernel);
    EXPECT_TRUE(m_view->IsExpanded(kernel));
}

// Copy takes module folders by name and leaves by full name, not
// categories; a leaf previews and names itself in the status line; Enter
// jumps to the view of its kind; the menu is the function's or the
// address's.
TEST_F(SymbolsViewTest, CopyPreviewJumpAndMenus)
{
    NewView({{0x10, Symbol::IMPORT, L"kernel32.CreateFileA"}, {0x20, Symbol::EXPORT, L"DllMain"},
             {0x30, Symbol::LABEL, L"somewhere"}});
    VirtualList* tree = m_view->GetTree();
    const SymbolBaseNode* kernel = Child(Category(Symbol::IMPORT), 0);
    m_view->Expand(kernel);
    std::vector<std::size_t> rows;
    for (const SymbolBaseNode* node : {Category(Symbol::EXPORT), kernel, Child(kernel, 0)})
        rows.push_back(static_cast<std::size_t>(m_view->GetRow(node)));
    tree->SetSelectedRows(rows);
    StatusLog log;
    EXPECT_TRUE(m_view->Copy());
    ASSERT_FALSE(log.messages.empty());
    EXPECT_EQ(log.messages.back(), "2 symbols and/or modules copied");
    wxString copied;
    if (wxTheClipboard->Open()) {
        wxTextDataObject data;
        wxTheClipboard->GetData(data);
        copied = data.GetText();
        wxTheClipboard->Close();
    }
    EXPECT_TRUE(copied == "kernel32\nkernel32.CreateFileA" || copied == "kernel32.CreateFileA\nkernel32") << copied;

    struct Case
    {
        const SymbolBaseNode* node;
        const char* view;
        zefra::Address address;
    };
    const Case cases[] = {
        {Child(kernel, 0), "view 17 recorded", 0x10},
        {Child(Category(Symbol::EXPORT), 0), "view 18 recorded", 0x20},
        {Child(Category(Symbol::LABEL), 0), "view 22 recorded", 0x30},
    };
    guitest::UserInput input;
    for (const Case& c : cases) {
        ASSERT_TRUE(input.Focus(tree));
        tree->UnselectAll();
        log.messages.clear();
        ClickNode(c.node);
        ASSERT_FALSE(log.messages.empty());
        EXPECT_EQ(log.messages.back(), wxString(static_cast<const SymbolNode*>(c.node)->symbol->GetFullName()));
        input.Key(WXK_RETURN);
        ASSERT_FALSE(m_panel->requests.empty());
        EXPECT_EQ(m_panel->requests.back(), c.view);
        EXPECT_EQ(m_panel->lastAddress, c.address);
    }

    // No function at the leaf: the address menu; folders ask for nothing.
    m_panel->requests.clear();
    ClickNode(Child(kernel, 0), wxMOUSE_BTN_RIGHT);
    ASSERT_EQ(m_panel->requests.size(), 1u);
    EXPECT_EQ(m_panel->requests.back(), "address");
    ClickNode(kernel, wxMOUSE_BTN_RIGHT);
    EXPECT_EQ(m_panel->requests.size(), 1u);
}

// The export: every symbol holding the search text, by address and in
// stored order at one address, 0 references without any; hostile names
// stay text when Python's csv module reads them back.
TEST_F(SymbolsViewTest, ExportIsSafeAndReadsBack)
{
    const std::vector<SymbolSpec> specs = {
        {0x10, Symbol::EXPORT, L"=cmd|'/C calc'!A0"}, {0x10, Symbol::LABEL, L"second at 0x10"},
        {0x20, Symbol::IMPORT, L"dll.+func"},         {0x30, Symbol::FUNCTION, L"-neg"},
        {0x40, Symbol::VARIABLE, L"@at,\"quoted\"\nline"}, {0x50, Symbol::TYPEDEF, L"caf\u00e9::\u65e5\u672c"},
        {0x60, Symbol::ENTRY_POINT, L"entry"},        {0x70, Symbol::INTERNAL, L"internal"},
    };
    NewView(specs);
    const auto path = listtest::TempCsv("symbols");
    ASSERT_TRUE(m_view->ExportTo(wxString(path.string())));
    std::ifstream raw(path, std::ios::binary);
    std::string header;
    std::getline(raw, header);
    EXPECT_EQ(header.size() + 1, 42u);
    const auto rows = listtest::ReadCsvWithPython(path);
    ASSERT_EQ(rows.size(), specs.size() + 1);
    EXPECT_EQ(rows[0], (std::vector<std::wstring>{L"Name", L"Type", L"Address (VA)", L"Address (EA)", L"Xrefs"}));
    const wchar_t* types[] = {L"Label", L"Import", L"Export", L"EntryPoint", L"Function", L"Variable", L"Typedef",
                              L"Internal"};
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const auto& row = rows[i + 1];
        ASSERT_EQ(row.size(), 5u) << i;
        const bool formula = std::wstring(L"=+-@").find(specs[i].name.front()) != std::wstring::npos;
        EXPECT_EQ(row[0], (formula ? L"'" : L"") + specs[i].name) << i;
        EXPECT_EQ(row[1], types[specs[i].type]);
        EXPECT_EQ(row[3], std::to_wstring(specs[i].address));
        EXPECT_EQ(row[4], L"0");
    }
    std::filesystem::remove(path);
}

// On real files: every function symbol nm lists in the ELF fixture, and
// every named export pefile lists in a MinGW DLL, is in the export at its
// virtual address.
TEST_F(SymbolsViewTest, ExportMatchesNmAndPefile)
{
    struct Case
    {
        std::filesystem::path file;
        std::string reference; // lines "address name"
    };
    std::vector<Case> cases;
    const std::filesystem::path elf = std::filesystem::path(buildpaths::FixtureDir()) / "sample-native.elf";
    if (std::filesystem::exists(elf)) {
        std::string lines;
        std::istringstream nm(RunCommand("nm --defined-only '" + elf.string() + "'"));
        for (std::string line; std::getline(nm, line);) {
            std::istringstream f(line);
            std::string address, type, name;
            if ((f >> address >> type >> name) && (type == "T" || type == "t"))
                lines += std::to_string(std::stoull(address, nullptr, 16)) + " " + name + "\n";
        }
        cases.push_back({elf, lines});
    }
    const std::filesystem::path dll = "/usr/lib/gcc/x86_64-w64-mingw32/12-win32/libgcc_s_seh-1.dll";
    if (std::filesystem::exists(dll)) {
        const std::string base = RunCommand("/usr/bin/python3 -c \"import pefile,sys; "
                                            "print(pefile.PE(sys.argv[1], fast_load=True).OPTIONAL_HEADER.ImageBase)\" '" +
                                            dll.string() + "'");
        std::string lines;
        for (const PefileExport& e : PefileExports(dll))
            if (!e.name.empty() && !base.empty())
                lines += std::to_string(std::stoull(base) + e.rva) + " " + e.name + "\n";
        cases.push_back({dll, lines});
    }
    if (cases.empty())
        GTEST_SKIP() << "no fixture";
    for (const Case& c : cases) {
        auto file = std::make_shared<zefra::CFile>(c.file.string());
        auto analysis = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(file);
        ASSERT_TRUE(analysis);
        analysis->Run();
        m_frame->GetSizer()->Clear(true);
        NewView(analysis);
        AnnotationEvent symbols(EVT_ANNOTATION_FINISHED, analysis->GetId(), zefra::Symbols::tag);
        GetTestApp().ProcessEvent(symbols);
        const auto path = listtest::TempCsv("symbols-real");
        ASSERT_TRUE(m_view->ExportTo(wxString(path.string())));
        std::multimap<std::wstring, std::wstring> exported; // name -> VA
        for (const auto& row : listtest::ReadCsvWithPython(path))
            if (row.size() == 5)
                exported.emplace(row[0], row[2]);
        std::istringstream reference(c.reference);
        std::size_t checked = 0;
        for (std::string line; std::getline(reference, line);) {
            const std::size_t space = line.find(' ');
            const std::wstring va = wxString(line.substr(0, space)).ToStdWstring();
            const std::wstring name = wxString::FromUTF8(line.substr(space + 1)).ToStdWstring();
            bool found = false;
            for (auto [it, end] = exported.equal_range(name); it != end; ++it)
                found = found || it->second == va;
            EXPECT_TRUE(found) << c.file << ": " << line;
            ++checked;
        }
        EXPECT_GT(checked, 3u) << c.file;
        std::filesystem::remove(path);
    }
}

} // namespace

} // namespace symbolview_test
