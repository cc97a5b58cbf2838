// The set-type dialog, driven with real keys and clicks over types of its
// own: a reader of ".testtypes" files, registered here, gives structures
// built by hand (static and dynamic, dotted names, nested structures, a bit
// field, arrays of 32 and 33 structures, a type that cannot be laid) for
// files in the usertypes folder of a temporary data folder. Covered: the
// item selected at opening and its folders, the search filter from the
// second character, the two kind check boxes and the remembered dynamic
// one, folders and "<no type>" and what OK answers then, the layout of the
// fields pane (indents, headers, the value column, arrays element by
// element or whole), the bytes pane, and types that fail to load or lay.
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/structure.h"
#include "engine/core/usertype.h"
#include "gui/dialogs/typesdialog.h"
#include "gui/markup/bmleditor.h"
#include "gui/views/fieldvalue.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/settingguard.h"
#include "tests/support/testapp.h"
#include "tests/support/treeoutline.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/dataview.h>
#include <wx/srchctrl.h>
#include <wx/tokenzr.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace typesdialog_test {

namespace fs = std::filesystem;
using testsupport::SettingGuard;

namespace {

constexpr std::uint64_t kOffset = 0x10;

// Set by a test: the reader refuses the file "b.testtypes", as a reader of
// a broken file does.
std::atomic<bool> g_refuse{false};

fs::path TestRoot()
{
    return fs::temp_directory_path() / ("quorix-typesdialog-" + std::to_string(getpid()));
}

zefra::FieldPtr Struct(const std::string& name, std::vector<std::pair<std::string, zefra::FieldPtr>> members)
{
    auto structure = std::make_shared<zefra::Structure>(name);
    for (auto& [member, field] : members)
        structure->Add(member, field);
    return structure;
}

zefra::UserTypeDefinition Static(const std::string& name, const fs::path& file, zefra::FieldPtr field)
{
    return zefra::UserTypeDefinition(name, file, false,
                                     [field](const zefra::File&, std::uint64_t) { return field; });
}

// The types of the two test files: "a/b.testtypes" defines a.b.C, and
// "t.testtypes" the rest.
void ReadTestTypes(const zefra::AnalysisEnvironment&, const fs::path& file, const std::string& prefix,
                   zefra::UserTypeDefinitions& types)
{
    if (g_refuse && file.filename() == "b.testtypes")
        throw std::runtime_error(file.filename().string() + ":1: no types today");
    auto add = [&](zefra::UserTypeDefinition definition) {
        types[definition.GetName()] = std::move(definition);
    };
    if (prefix == "a.b.") {
        add(Static("a.b.C", file, Struct("C", {{"x", zefra::U32()}, {"y", zefra::U16()}})));
        return;
    }
    const auto deep = Struct("Deep", {{"z", zefra::U8()}});
    const auto inner = Struct("Inner", {{"a", zefra::U16()}, {"deep", deep}});
    add(Static("t.Nested", file, Struct("Nested", {{"head", zefra::U8()}, {"inner", inner}, {"tail", zefra::U8()}})));
    const auto pair = Struct("Pair", {{"p", zefra::U8()}});
    add(Static("t.Arr32", file, Struct("Arr32", {{"items", std::make_shared<zefra::ArrayField>("items", pair, 32)}})));
    add(Static("t.Arr33", file, Struct("Arr33", {{"items", std::make_shared<zefra::ArrayField>("items", pair, 33)}})));
    add(Static("t.Bits", file,
               Struct("Bits", {{"flags", std::make_shared<zefra::BitField>("flags", 1, false,
                                                                          std::vector<std::string>{"b0", "b1"})},
                               {"after", zefra::U8()}})));
    // Padding between its members, as a C compiler lays them.
    auto padded = std::make_shared<zefra::Structure>("Padded");
    padded->AddAt(0, "a", zefra::U8());
    padded->AddAt(4, "b", zefra::U32());
    add(Static("t.Padded", file, padded));
    add(Static("t.Wide", file,
               Struct("Wide", {{"data", std::make_shared<zefra::ArrayField>("data", zefra::U8(), 300)}})));
    // Sized by the byte at its offset, as a type written in Python may be.
    add(zefra::UserTypeDefinition("t.Dyn", file, true, [](const zefra::File& bytes, std::uint64_t offset) {
        const std::uint8_t* n = bytes.Read(offset, 1);
        if (!n)
            throw std::runtime_error("no count byte");
        return Struct("Dyn", {{"n", zefra::U8()}, {"body", std::make_shared<zefra::ArrayField>("body", zefra::U8(), *n % 4 + 1)}});
    }));
    add(zefra::UserTypeDefinition("t.Broken", file, false, [](const zefra::File&, std::uint64_t) -> zefra::FieldPtr {
        throw std::runtime_error("Broken cannot lie here");
    }));
}


// The texts of the items, sorted (the tree keeps the map's own order).
std::vector<std::string> Items(wxDataViewTreeCtrl* tree)
{
    std::vector<std::string> rows;
    for (std::string row : guitest::Outline(tree)) {
        row.erase(0, row.find_first_not_of(' '));
        if (row.back() != '/' && row.find("/ (") == std::string::npos)
            rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The folders that are open, sorted.
std::vector<std::string> Expanded(wxDataViewTreeCtrl* tree, const wxDataViewItem& parent = {})
{
    std::vector<std::string> open;
    for (int i = 0; i < tree->GetChildCount(parent); ++i) {
        const wxDataViewItem item = tree->GetNthChild(parent, i);
        if (!tree->IsContainer(item))
            continue;
        if (tree->IsExpanded(item))
            open.push_back(tree->GetItemText(item).utf8_string());
        for (const std::string& deeper : Expanded(tree, item))
            open.push_back(deeper);
    }
    std::sort(open.begin(), open.end());
    return open;
}

const std::vector<std::string> kStaticTypes = {"<no type>", "a.b.C",    "t.Arr32", "t.Arr33",
                                               "t.Bits",    "t.Broken", "t.Nested", "t.Padded", "t.Wide"};

wxDataViewItem Find(wxDataViewTreeCtrl* tree, const wxString& text, const wxDataViewItem& parent = {})
{
    for (int i = 0; i < tree->GetChildCount(parent); ++i) {
        const wxDataViewItem item = tree->GetNthChild(parent, i);
        if (tree->GetItemText(item) == text)
            return item;
        if (const wxDataViewItem found = Find(tree, text, item); found.IsOk())
            return found;
    }
    return {};
}

std::vector<std::string> Lines(const BinaryMarkupEditor* pane)
{
    std::vector<std::string> lines;
    for (const wxString& line : wxSplit(pane->GetText(), '\n', '\0'))
        lines.push_back(line.utf8_string());
    return lines;
}

// The fields pane without its first line, which names the defining file.
// (The document's text has no empty lines.)
std::vector<std::string> Fields(const BinaryMarkupEditor* pane)
{
    std::vector<std::string> lines = Lines(pane);
    if (!lines.empty())
        lines.erase(lines.begin());
    return lines;
}

TypesDialog::FieldValuePrinter Printer()
{
    return [](const zefra::StructAccess& field, const zefra::Analysis& analysis, BmlDocument& document,
              bool hexadecimal, unsigned charset, const std::array<unsigned, 7>& m, unsigned maxWidth) {
        PrintFieldValue(field, analysis, document, hexadecimal, charset,
                        FieldValueStyles{m[0], m[1], m[2], m[3], m[4], m[5], m[6]}, maxWidth);
    };
}

class TypesDialogTest : public testing::Test
{
public:
    static void SetUpTestSuite()
    {
        zefra::RegisterUserTypeReader(".testtypes", ReadTestTypes);
        const fs::path types = TestRoot() / "data" / "usertypes";
        fs::create_directories(types / "a");
        std::ofstream(types / "a" / "b.testtypes") << "C\n";
        std::ofstream(types / "t.testtypes") << "the rest\n";
        s_env = std::make_shared<zefra::AnalysisEnvironment>("", TestRoot() / "data", "", "", "", "");
        std::vector<std::uint8_t> bytes(1024);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i);
        s_analysis = s_env->NewAnalysis(std::make_shared<zefra::FileBuffer>(bytes, L"file.bin", L""));
        s_analysis->Run();
    }

    static void TearDownTestSuite()
    {
        s_analysis.reset();
        s_env.reset();
        std::error_code ignored;
        fs::remove_all(TestRoot(), ignored);
    }

    // The kind boxes start from their defaults; the stores get back what
    // they held.
    void SetUp() override
    {
        g_refuse = false;
        for (const char* key : {"GUI/ShowStaticTypes", "GUI/ShowDynamicTypes"}) {
            m_guards.push_back(std::make_unique<SettingGuard>(GetTestApp().GetCache(), key));
            GetTestApp().GetCache()->DeleteEntry(key);
        }
    }

    static std::unique_ptr<TypesDialog> Make(const wxString& typeName = wxString())
    {
        return std::make_unique<TypesDialog>(nullptr, s_analysis, kOffset, typeName, Printer());
    }

    // Shows the dialog modally; `act` runs inside its loop. Answers the code
    // it ended with.
    static int ShowModal(TypesDialog& dialog, const std::function<void(TypesDialog&)>& act)
    {
        guitest::WhenModal hook([&](wxDialog*) { act(dialog); });
        return dialog.ShowModal();
    }

    // A click on a tree row, as the user aims at it.
    void ClickRow(TypesDialog& dialog, const wxString& text)
    {
        wxDataViewTreeCtrl* tree = dialog.GetTree();
        const wxDataViewItem item = Find(tree, text);
        ASSERT_TRUE(item.IsOk()) << text;
        tree->EnsureVisible(item);
        guitest::Flush();
        const wxRect rect = tree->GetItemRect(item, tree->GetColumn(0));
        ASSERT_FALSE(rect.IsEmpty()) << text;
        m_input.Click(tree->GetMainWindow(), wxPoint(rect.x + std::min(rect.width / 2, 60), rect.y + rect.height / 2));
        guitest::Flush();
    }

    static wxString Selected(TypesDialog& dialog)
    {
        const wxDataViewItem item = dialog.GetTree()->GetSelection();
        return item.IsOk() ? dialog.GetTree()->GetItemText(item) : wxString("<nothing>");
    }

    static std::shared_ptr<zefra::AnalysisEnvironment> s_env;
    static std::shared_ptr<zefra::Analysis> s_analysis;
    guitest::UserInput m_input;
    std::vector<std::unique_ptr<SettingGuard>> m_guards;
};

std::shared_ptr<zefra::AnalysisEnvironment> TypesDialogTest::s_env;
std::shared_ptr<zefra::Analysis> TypesDialogTest::s_analysis;

// Opening with no type selects "<no type>" with every folder closed; opening
// on a.b.C selects it with a and a.b open. Dynamic types are hidden while
// the last dialog left their box unchecked.
TEST_F(TypesDialogTest, OpensOnTheAppliedTypeWithItsFoldersOpen)
{
    struct Case
    {
        const char* applied;
        const char* selected;
        std::vector<std::string> expanded;
    };
    const Case cases[] = {
        {"", "<no type>", {}},
        {"a.b.C", "a.b.C", {"a", "a.b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.applied);
        auto dialog = Make(c.applied);
        std::vector<std::string> expanded, items;
        wxString selected;
        ShowModal(*dialog, [&](TypesDialog& d) {
            expanded = Expanded(d.GetTree());
            items = Items(d.GetTree());
            selected = Selected(d);
        });
        EXPECT_EQ(expanded, c.expanded);
        EXPECT_EQ(items, kStaticTypes);
        EXPECT_EQ(selected, c.selected);
        EXPECT_EQ(dialog->GetTypeName(), c.applied);
        EXPECT_FALSE(dialog->GetDynamicCheck()->GetValue());
        EXPECT_TRUE(dialog->GetStaticCheck()->GetValue());
        EXPECT_EQ(dialog->GetTitle(), "Set type at offset #10");
    }
}

// One typed character leaves the tree as it is, the second filters it (any
// case) and opens the folders of the first match, clearing shows every type
// again.
TEST_F(TypesDialogTest, SearchFiltersFromTheSecondCharacter)
{
    auto dialog = Make();
    std::vector<std::string> all, one, two, cleared;
    std::vector<std::string> outline;
    ShowModal(*dialog, [&](TypesDialog& d) {
        all = Items(d.GetTree());
        ASSERT_TRUE(guitest::WaitForFocusIn(d.GetSearch())); // the search box has the focus at opening
        m_input.Type("A");
        one = Items(d.GetTree());
        m_input.Type("r");
        two = Items(d.GetTree());
        outline = guitest::Outline(d.GetTree());
        m_input.Key('A', wxMOD_CONTROL);
        m_input.Key(WXK_BACK);
        cleared = Items(d.GetTree());
    });
    EXPECT_EQ(all, kStaticTypes);
    EXPECT_EQ(one, kStaticTypes);
    EXPECT_EQ(two, (std::vector<std::string>{"<no type>", "t.Arr32", "t.Arr33"}));
    EXPECT_EQ(outline.size(), 4u);
    EXPECT_EQ(outline[1], "t/");
    EXPECT_EQ(cleared, kStaticTypes);
}

// Unchecking "Static types (C)" hides every C type; checking "Dynamic types
// (PY)" shows the Python one. The next dialog starts with the boxes as the
// last preview found them (a box changed after it is not remembered).
TEST_F(TypesDialogTest, KindBoxesFilterAndAreRememberedForTheNextDialog)
{
    std::vector<std::string> noStatic, both;
    {
        auto dialog = Make();
        ShowModal(*dialog, [&](TypesDialog& d) {
            guitest::ClickMiddle(m_input, d.GetStaticCheck());
            noStatic = Items(d.GetTree());
            guitest::ClickMiddle(m_input, d.GetDynamicCheck());
            ClickRow(d, "t.Dyn");
            guitest::ClickMiddle(m_input, d.GetStaticCheck());
            both = Items(d.GetTree());
        });
        EXPECT_EQ(dialog->GetTypeName(), "t.Dyn");
    }
    EXPECT_EQ(noStatic, (std::vector<std::string>{"<no type>"}));
    EXPECT_EQ(both, (std::vector<std::string>{"<no type>", "a.b.C", "t.Arr32", "t.Arr33", "t.Bits", "t.Broken",
                                              "t.Dyn", "t.Nested", "t.Padded", "t.Wide"}));
    auto next = Make();
    EXPECT_TRUE(next->GetDynamicCheck()->GetValue());
    EXPECT_FALSE(next->GetStaticCheck()->GetValue());
}

// A folder keeps the preview and the chosen type, and OK answers it;
// "<no type>" empties both panes and OK answers the empty name.
TEST_F(TypesDialogTest, FoldersKeepTheChoiceAndNoTypeClearsIt)
{
    struct Case
    {
        const char* last; // the row clicked last
        std::string answer;
        bool previewKept;
    };
    const Case cases[] = {{"a.b", "a.b.C", true}, {"<no type>", "", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last);
        auto dialog = Make();
        wxString fieldsBefore, bytesBefore, fieldsAfter, bytesAfter;
        const int code = ShowModal(*dialog, [&](TypesDialog& d) {
            ClickRow(d, "a.b.C");
            fieldsBefore = d.GetFieldsPane()->GetText();
            bytesBefore = d.GetBytesPane()->GetText();
            ClickRow(d, c.last);
            fieldsAfter = d.GetFieldsPane()->GetText();
            bytesAfter = d.GetBytesPane()->GetText();
            guitest::ClickOk(m_input, &d);
        });
        EXPECT_EQ(code, wxID_OK);
        EXPECT_EQ(dialog->GetTypeName(), c.answer);
        EXPECT_FALSE(fieldsBefore.empty());
        EXPECT_FALSE(bytesBefore.empty());
        EXPECT_EQ(fieldsAfter, c.previewKept ? fieldsBefore : wxString());
        EXPECT_EQ(bytesAfter, c.previewKept ? bytesBefore : wxString());
    }
}

// The fields of each type as laid at the offset: the file that defines it,
// a header line per structure before its first field, each level indented
// by 4, values from column 32; arrays of up to 32 structures element by
// element, longer ones and bit fields as one value. The bytes pane shows the
// fields' bytes as two hexadecimal digits separated by blanks.
TEST_F(TypesDialogTest, PreviewListsTheFieldsOfTheTypeAtTheOffset)
{
    struct Case
    {
        const char* type;
        // The fields pane up to each value (the first 32 columns).
        std::vector<std::string> names;
        std::string bytes;
    };
    auto row = [](const std::string& name) { return name + std::string(32 - name.size(), ' '); };
    std::vector<std::string> arr32 = {" \u25CF t.Arr32:", "    \u25CF items:"};
    std::string arr32Bytes;
    for (int i = 0; i < 32; ++i) {
        arr32.push_back("        \u25CF items[" + std::to_string(i) + "]:");
        arr32.push_back(row("            p: "));
        arr32Bytes += wxString::Format("%02X ", unsigned(kOffset + i)).utf8_string();
    }
    arr32Bytes.pop_back();
    const Case cases[] = {
        {"a.b.C", {" \u25CF a.b.C:", row("    x: "), row("    y: ")}, "10 11 12 13 14 15"},
        {"t.Nested",
         {" \u25CF t.Nested:", row("    head: "), "    \u25CF inner:", row("        a: "), "        \u25CF deep:",
          row("            z: "), row("    tail: ")},
         "10 11 12 13 14"},
        {"t.Bits", {" \u25CF t.Bits:", row("    flags: "), row("    after: ")}, "10 11"},
        {"t.Padded", {" \u25CF t.Padded:", row("    a: "), row("    b: ")}, "10 14 15 16 17"},
        {"t.Arr32", arr32, arr32Bytes},
        {"t.Arr33", {" \u25CF t.Arr33:", row("    items: ")}, ""},
    };
    auto dialog = Make();
    std::vector<std::vector<std::string>> fields;
    std::vector<std::string> firstLines;
    std::vector<wxString> bytes;
    ShowModal(*dialog, [&](TypesDialog& d) {
        for (const Case& c : cases) {
            ClickRow(d, c.type);
            fields.push_back(Fields(d.GetFieldsPane()));
            firstLines.push_back(Lines(d.GetFieldsPane()).front());
            bytes.push_back(d.GetBytesPane()->GetText());
        }
    });
    ASSERT_EQ(fields.size(), std::size(cases));
    const std::string definedIn = "// type defined in " + (TestRoot() / "data" / "usertypes").string();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.type);
        EXPECT_EQ(firstLines[i].rfind(definedIn, 0), 0u) << firstLines[i];
        std::vector<std::string> shown;
        for (const std::string& line : fields[i]) {
            // A value line: the name padded to column 32, then a value.
            const bool value = line.size() > 32 && line[31] == ' ' && line[32] != ' ' &&
                               line.find("\u25CF") == std::string::npos;
            shown.push_back(value ? line.substr(0, 32) : line);
        }
        EXPECT_EQ(shown, c.names);
        if (!c.bytes.empty()) {
            EXPECT_EQ(bytes[i], wxString::FromUTF8(c.bytes));
        }
    }
    // 33 elements: their 33 bytes as one field, in order.
    wxString arr33 = bytes.back();
    arr33.Replace("\n", " ");
    wxString expected;
    for (int i = 0; i < 33; ++i)
        expected += wxString::Format("%02X ", unsigned(kOffset + i));
    EXPECT_EQ(arr33, expected.Trim());
}

// Three hundred bytes wrap at the pane's width: every line fits the pane,
// and read in order they are the field's bytes.
TEST_F(TypesDialogTest, BytesWrapAtThePanesWidth)
{
    auto dialog = Make("t.Wide");
    std::vector<std::string> lines;
    int columns = 0;
    ShowModal(*dialog, [&](TypesDialog& d) {
        ClickRow(d, "a.b.C");
        ClickRow(d, "t.Wide");
        lines = Lines(d.GetBytesPane());
        columns = d.GetBytesPane()->GetClientSize().x / d.GetBytesPane()->GetCellWidth();
    });
    ASSERT_GT(lines.size(), 1u);
    std::string joined;
    for (const std::string& line : lines) {
        EXPECT_LE(static_cast<int>(line.size()), columns);
        joined += line + " ";
    }
    std::string expected;
    for (int i = 0; i < 300; ++i)
        expected += wxString::Format("%02X ", unsigned((kOffset + i) & 0xFF)).utf8_string();
    EXPECT_EQ(joined, expected);
}

// A type that cannot be laid at the offset says why in the fields pane,
// under the line naming its file; the bytes pane stays empty.
TEST_F(TypesDialogTest, ATypeThatCannotBeLaidSaysWhy)
{
    auto dialog = Make("t.Broken");
    std::vector<std::string> fields;
    wxString bytes;
    ShowModal(*dialog, [&](TypesDialog& d) {
        fields = Lines(d.GetFieldsPane());
        bytes = d.GetBytesPane()->GetText();
    });
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].rfind("// type defined in ", 0), 0u);
    EXPECT_EQ(fields[1], "Broken cannot lie here");
    EXPECT_EQ(bytes, "");
    EXPECT_EQ(dialog->GetTypeName(), "t.Broken");
}

// A type file that cannot be read costs only its own types: at opening and
// on reload the others are offered and the bytes pane says which file was
// left out and why; no message box stops the user.
TEST_F(TypesDialogTest, ATypeFileThatCannotBeReadIsLeftOutAndSaid)
{
    const wxString said = "Type files left out (the other types are loaded):\nb.testtypes:1: no types today";
    {
        g_refuse = true;
        guitest::ModalAnswerer answerer(wxID_OK);
        auto dialog = Make("a.b.C");
        EXPECT_TRUE(answerer.GetMessages().empty());
        const std::vector<std::string> items = Items(dialog->GetTree());
        EXPECT_EQ(items.size(), 8u);
        EXPECT_EQ(std::count(items.begin(), items.end(), "a.b.C"), 0);
        EXPECT_EQ(dialog->GetBytesPane()->GetText(), said);
        EXPECT_EQ(dialog->GetTypeName(), "");
    }
    g_refuse = false;
    auto dialog = Make("a.b.C");
    wxString bytes;
    std::vector<std::string> items;
    ShowModal(*dialog, [&](TypesDialog& d) {
        g_refuse = true;
        guitest::ClickMiddle(m_input, d.FindWindow(7));
        bytes = d.GetBytesPane()->GetText();
        items = Items(d.GetTree());
    });
    EXPECT_EQ(bytes, said);
    EXPECT_EQ(items.size(), 8u);
    EXPECT_EQ(std::count(items.begin(), items.end(), "a.b.C"), 0);
}

} // namespace

} // namespace typesdialog_test
