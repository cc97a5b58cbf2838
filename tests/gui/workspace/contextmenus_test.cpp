// The workspace's right-click menus as built for each kind of element, for
// the selection, for an address and for lists, rules and text: their
// titles, labels, icons and enabled states, the client data of every menu
// that holds commands, commands sent from submenus as the toolkit reports
// them, the nested "Deref" menus down to their last level, and analyses
// that lack the user annotations or hold fields numbered as pointers that
// are not pointers.
#include "engine/code/assembly.h"
#include "engine/code/cfg.h"
#include "engine/code/components.h"
#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/field.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/structaccess.h"
#include "engine/core/structure.h"
#include "engine/core/user.h"
#include "engine/data/components.h"
#include "engine/signatures/signatures.h"
#include "gui/toolkit/format.h"
#include "gui/workspace/clientdata.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/guitest.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/artprov.h>
#include <wx/clipbrd.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/sizer.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace contextmenus_test {

namespace {

using namespace zefra;
using testsupport::AnalysisBuilder;
using testsupport::TestNote;

// ---------------------------------------------------------------------------
// Reading a menu back as rows: "label|art" for an item with its icon,
// "label|art|off" when disabled, ">label|art" for a submenu, "-" for a
// separator. The expected rows name the art id; the row read from the menu
// names it too when the item's icon is that id's image, else "icon?" (or
// "none" without an icon).

// The items of a menu below its title: GTK shows a menu's title as a
// first item and a separator.
std::vector<wxMenuItem*> Items(const wxMenu& menu)
{
    // The item list is copied into a vector so that the title rows can be dropped without touching
    // the menu itself. The pointers stay owned by the menu, so the result is good only while the
    // menu lives.
    std::vector<wxMenuItem*> items(menu.GetMenuItems().begin(), menu.GetMenuItems().end());
    // The title rows are recognised by shape, not by platform: a non-separator whose label equals
    // the title, directly followed by a separator. A toolkit that keeps the title out of the item
    // list fails this check and nothing is removed. An untitled menu is never shortened.
    if (!menu.GetTitle().empty() && items.size() >= 2 && !items[0]->IsSeparator() &&
        items[0]->GetItemLabelText() == menu.GetTitle() && items[1]->IsSeparator())
        items.erase(items.begin(), items.begin() + 2);
    return items;
}

// Two bitmaps cannot be compared directly, so the icon is checked by asking the art provider for
// the expected id at the same size and comparing pixels. Two art ids drawn with the same picture
// are therefore indistinguishable here.
bool SameImage(const wxBitmap& shown, const wxString& art)
{
    // An invalid bitmap has no size to ask the provider for, so this must come before the size is
    // used.
    if (!shown.IsOk())
        return false;
    // The bundle is rendered at the size the menu shows. At another size the pixels would differ
    // even for the right icon.
    const wxBitmap expected = wxArtProvider::GetBitmapBundle(art, "wxART_MENU_C").GetBitmap(shown.GetSize());
    if (!expected.IsOk() || expected.GetSize() != shown.GetSize())
        return false;
    const wxImage a = shown.ConvertToImage(), b = expected.ConvertToImage();
    // Pixels, not bytes: wxImage keeps three colour bytes per pixel in one block and one alpha
    // byte per pixel in another, hence n * 3 for the first comparison and n for the second.
    const std::size_t n = std::size_t(a.GetWidth()) * std::size_t(a.GetHeight());
    if (std::memcmp(a.GetData(), b.GetData(), n * 3) != 0)
        return false;
    // The alpha block is a null pointer in an image without alpha, so both images must agree on
    // having one before the blocks are compared.
    if (a.HasAlpha() != b.HasAlpha())
        return false;
    return !a.HasAlpha() || std::memcmp(a.GetAlpha(), b.GetAlpha(), n) == 0;
}

// Returns the part of a row between its bars, counted from 0, or an empty string when the row has
// fewer parts. For "Zero out|wxART_EDIT_DEL|off" and index 1, the first bar is at 8, the part
// starts at 9, the next bar is at 23, and the 14 characters between them are the art id.
std::string Field(const std::string& row, int index)
{
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) {
        start = row.find('|', start);
        if (start == std::string::npos)
            return {};
        // Steps past the bar just found; otherwise the next search would stop at the same bar
        // again.
        ++start;
    }
    // In the last part find returns npos, and npos - start is still far larger than what is left,
    // so substr stops at the end of the row.
    return row.substr(start, row.find('|', start) - start);
}

// Builds the rows from the menu's real labels, kinds and enabled states. The expected rows serve
// just to learn which art id to test an icon against, since a bitmap does not know the id it came
// from. A wrong expectation thus cannot leak a label or "off" into the result.
std::vector<std::string> Rows(const wxMenu& menu, const std::vector<std::string>& expected)
{
    std::vector<std::string> rows;
    std::size_t index = 0;
    for (const wxMenuItem* item : Items(menu)) {
        // Items beyond the expected list get an empty wish, so their icon reads as "icon?" or
        // "none". Callers that check just the head of a menu rely on this and cut the surplus rows
        // before comparing.
        const std::string want = index < expected.size() ? expected[index] : std::string();
        // Counted for separators too, so the expected list must hold a "-" row for each of them; a
        // missing one would shift the art ids of the rows below.
        ++index;
        if (item->IsSeparator()) {
            rows.push_back("-");
            continue;
        }
        // Help text is accepted on submenus alone; a plain item that carries one fails here for
        // every menu read through this function.
        EXPECT_TRUE(item->GetHelp().empty() || item->IsSubMenu()) << item->GetItemLabelText();
        std::string row = (item->IsSubMenu() ? ">" : "") + item->GetItemLabelText().utf8_string();
        const wxBitmap bitmap = item->GetBitmap();
        // Part 1 of the expected row is the art id. It survives into the result only if the icon
        // matches: a missing bitmap turns it into "none", and an unexpected or different one into
        // "icon?".
        std::string art = Field(want, 1);
        if (!bitmap.IsOk())
            art = "none";
        else if (art.empty() || art == "none" || !SameImage(bitmap, wxString(art)))
            art = "icon?";
        row += "|" + art;
        if (!item->IsEnabled())
            row += "|off";
        rows.push_back(row);
    }
    return rows;
}

// Comparing whole lists makes a failure print both, which shows a moved or missing row at once.
// Because it is an EXPECT, the test goes on afterwards.
void ExpectRows(const wxMenu& menu, const std::vector<std::string>& expected)
{
    EXPECT_EQ(Rows(menu, expected), expected);
}

std::vector<std::string> Labels(const wxMenu& menu)
{
    std::vector<std::string> labels;
    for (const wxMenuItem* item : Items(menu))
        labels.push_back(item->IsSeparator() ? "-" : item->GetItemLabelText().utf8_string());
    return labels;
}

// Asks for a label without recording a failure, so this is the helper for items that should be
// absent. Item and Submenu report a missing label as an error.
bool Has(const wxMenu& menu, const std::string& label)
{
    const auto labels = Labels(menu);
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Finds the first item with exactly this label, mnemonics and shortcut removed. A missing item
// fails the test but does not stop it, so callers that dereference the result need their own
// check.
wxMenuItem* Item(const wxMenu& menu, const std::string& label)
{
    for (wxMenuItem* item : Items(menu))
        if (!item->IsSeparator() && item->GetItemLabelText().utf8_string() == label)
            return item;
    ADD_FAILURE() << "no item " << label;
    return nullptr;
}

// The result is null in two cases: no such item, which Item has already reported, and a plain item
// that opens no submenu, which is not reported here.
wxMenu* Submenu(const wxMenu& menu, const std::string& label)
{
    wxMenuItem* item = Item(menu, label);
    return item ? item->GetSubMenu() : nullptr;
}

// Every menu of the tree that holds commands carries a client object; the
// submenus that hold commands of the menu itself (not the nested menus of
// other builders, listed in `nested`) carry one equal to the menu's.
template <class Data>
void ExpectSubmenusCarry(const wxMenu& menu, const std::vector<std::string>& nested = {})
{
    // The class is checked as well as the presence: a client object of another class casts to
    // null. The assertion leaves just this helper, not the calling test.
    const auto* own = dynamic_cast<const Data*>(menu.GetClientObject());
    ASSERT_NE(own, nullptr) << menu.GetTitle();
    // This reads the raw item list, since title rows and separators are no submenus and drop out
    // below. It goes one level down and does not descend into the submenus' own submenus.
    for (const wxMenuItem* item : menu.GetMenuItems()) {
        if (!item->IsSubMenu())
            continue;
        const std::string label = item->GetItemLabelText().utf8_string();
        if (std::find(nested.begin(), nested.end(), label) != nested.end())
            continue;
        const auto* copy = dynamic_cast<const Data*>(item->GetSubMenu()->GetClientObject());
        ASSERT_NE(copy, nullptr) << label;
        // A menu deletes its client object when it is destroyed, so the same object set on two
        // menus would be deleted twice. The copy must be equal but distinct.
        EXPECT_NE(copy, own) << label;
        // The checks are chosen at compile time, so one helper serves client data classes that
        // share no common getters. A class matching several conditions gets the checks of each.
        if constexpr (std::is_base_of_v<AddressClientData, Data>) {
            EXPECT_EQ(copy->GetAddress(), own->GetAddress()) << label;
        }
        if constexpr (std::is_base_of_v<NoteClientData, Data>) {
            EXPECT_EQ(copy->GetNote(), own->GetNote()) << label;
            EXPECT_EQ(copy->GetSize(), own->GetSize()) << label;
            EXPECT_EQ(copy->GetAnnotation(), own->GetAnnotation()) << label;
        }
        if constexpr (std::is_same_v<Data, wxStringClientData>) {
            EXPECT_EQ(copy->GetData(), own->GetData()) << label;
        }
        // Detects the classes that hold a list by their having GetElements, whatever their base.
        // The lists are compared as a whole, so order counts too.
        if constexpr (requires { own->GetElements(); }) {
            EXPECT_EQ(copy->GetElements(), own->GetElements()) << label;
        }
    }
}

// Sends the command of `label` in `menu` as GTK reports a chosen item: from
// the menu that holds it, whichever submenu that is.
void Choose(wxMenu& menu, const std::string& label)
{
    // The menu passed must be the one that directly holds the item, because the lookup does not
    // search submenus. For an entry below "Fill", pass the "Fill" submenu and not the top menu.
    wxMenuItem* item = Item(menu, label);
    ASSERT_NE(item, nullptr);
    // The event carries the menu it is sent from as its event object. That is what
    // GetMenuClientData reads, so sending from the wrong level would test the wrong client object.
    menu.SendEvent(item->GetId());
}

// Records the client data the command of an item finds, bound on the top
// menu before the workspace's handler (which it does not let run).
template <class Data>
struct FoundData
{
    // Borrowed from the menu, not copied: it must not be read after the menu is destroyed. It
    // stays null if the handler did not run or found no data of the wanted class, and `calls`
    // tells these two apart.
    const Data* data = nullptr;
    const wxObject* source = nullptr;
    int calls = 0;

    // Binds on `top` for the id of an item that may sit in a submenu `holder`, so the handler
    // running also proves that the event travels from the submenu up to the top. The lambda keeps
    // `this`, so the object must outlive any command sent after the call.
    void Watch(wxMenu& top, wxMenu& holder, const std::string& label)
    {
        wxMenuItem* item = Item(holder, label);
        ASSERT_NE(item, nullptr);
        top.Bind(
            wxEVT_MENU,
            [this](wxCommandEvent& event) {
                // The event is not skipped, so processing ends here and the real command, which
                // could change the analysis or open a dialog, does not run.
                ++calls;
                source = event.GetEventObject();
                data = GetMenuClientData<Data>(event);
            },
            item->GetId());
    }
};

// ---------------------------------------------------------------------------
// The fixture file: 0x400 bytes. Regions: .text at 0x1000 (file 0x200,
// virtual 0x401000 under the image base 0x400000), .bss at 0x2000 without
// file bytes, .low at 0x3000 (file 0x300, virtual 0x3000, below the image
// base, so without relative address).

void PutDword(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint64_t value, int width = 4)
{
    // Writes `width` bytes, lowest first, so a width of 8 stores a full qword despite the name:
    // 0x1020 becomes 20 10 00 00 00 00 00 00. Nothing checks the bounds; offset + width must not
    // pass the end of the vector.
    for (int i = 0; i < width; ++i)
        bytes[offset + std::size_t(i)] = std::uint8_t(value >> (8 * i));
}

std::vector<std::uint8_t> FixtureBytes()
{
    // The filler 0x90 is the one-byte x86 nop, so an address without planted data still decodes as
    // an instruction. It is also the value the content menus show for untouched bytes.
    std::vector<std::uint8_t> bytes(0x400, 0x90);
    // 0x1010 -> rva 0x1020 -> 0x1030 -> 0x1040 -> 0x1050: a chain of
    // relative addresses deeper than the menus follow.
    for (std::size_t at : {0x210u, 0x220u, 0x230u, 0x240u})
        PutDword(bytes, at, at - 0x200 + 0x1010, 8);
    // 0x1060: the dword is the file offset 0x250 (address 0x1050); the
    // qword is not an offset.
    PutDword(bytes, 0x260, 0x100000250ull, 8);
    // 0x1070: a virtual address, 0x401080.
    PutDword(bytes, 0x270, 0x401080, 8);
    return bytes;
}

// Addresses are positions in the mapping, neither file offsets nor virtual addresses. In .text,
// 0x1010 lies at file offset 0x1010 - 0x1000 + 0x200 = 0x210 and at virtual address 0x401010.
constexpr Address kChain = 0x1010;
constexpr Address kOffsetPlace = 0x1060;
constexpr Address kVaPlace = 0x1070;
// The string covers 0x1090 to 0x109D and ends before the structure at 0x10A0, which ends before
// the function at 0x10C0. The elements must not overlap, or a menu for one would pick up entries
// of its neighbour.
constexpr Address kString = 0x1090;
constexpr Address kStructure = 0x10A0;
constexpr Address kFunction = 0x10C0;

// A structure field numbered as a pointer whose definition is a plain
// number: the menus must not take it for a pointer.
using FakePointerField = BasicField<FIELD_POINTER_RVA32, std::uint32_t>;
using UnixTimeField = BasicField<FIELD_UNIX_TIME, std::uint32_t>;
using ArrayLikeField = BasicField<FIELD_ARRAY, std::uint8_t>;

// Elements whose annotation offers menu entries.
class MenuNotes : public testsupport::TestNotes
{
public:
    using TestNotes::TestNotes;
    // The one difference from the plain TestNotes base. The address menu test adds one annotation
    // of each class at the same place to show that this answer decides whether an element is
    // listed.
    bool HasMenuEntries() const override { return true; }
};

// An element that scripts reach.
class ScriptedNote : public LocalizedNote, public ScriptableNote
{
public:
    // The element sits at 0x1000 with 4 bytes, which is inside .text. Snippet and help are free so
    // that a test can leave either empty and see which part of the "Scripting" submenu goes away.
    ScriptedNote(std::wstring snippet, std::string help)
        : LocalizedNote(0x1000, 4), m_snippet(std::move(snippet)), m_help(std::move(help))
    {
    }
    // The analysis is ignored and the given text returned as is, so the labels can be checked
    // without any address conversion.
    std::wstring GetScriptSnippet(const std::shared_ptr<Analysis>&) const override { return m_snippet; }
    std::string GetScriptHelp() const override { return m_help; }

private:
    std::wstring m_snippet;
    std::string m_help;
};

// Makes n references at 0x1000, 0x1004, 0x1008 and so on, with the type cycling through 0 to 3.
// The fifth entry, index 4, is at 0x1010 and has type 0 again, which the expected icons of the
// cross-reference test depend on.
std::vector<Reference> ReferenceList(std::size_t n)
{
    std::vector<Reference> list;
    for (std::size_t i = 0; i < n; ++i)
        list.push_back({Address(0x1000 + 4 * i), 4, std::uint8_t(i % 4), 0});
    return list;
}

// The text has 14 characters in a one-byte codec, matching the size of 14. The fixture bytes at
// this place remain filler: what the menus show comes from this element and not from the file.
String UrlString()
{
    String url(kString, 14, String::SCAN, String::ASCII, L"http://x.test/");
    // In the string cases this is the one tag with which "Download and Analyze" is enabled; an
    // otherwise similar string tagged "PATH" has it disabled.
    url.SetTag("URL");
    return url;
}

class ContextMenuTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The panels need a real parent window. The sizer is set here so that Open can add a panel
        // and have it laid out at once.
        m_frame = new wxFrame(nullptr, wxID_ANY, "menus", wxDefaultPosition, wxSize(600, 400));
        m_frame->SetSizer(new wxBoxSizer(wxHORIZONTAL));
        m_frame->Show();
    }
    void TearDown() override
    {
        // wxWidgets defers the deletion of a top-level window, so the flush has to come after this
        // call and not before. Without it the frame and its panels could linger into the next
        // test.
        m_frame->Destroy();
        guitest::Flush();
    }

    ProjectPanel* Open(const std::shared_ptr<Analysis>& analysis)
    {
        // The frame is the parent and deletes the panel, which is why a raw pointer is returned. A
        // test that calls this in a loop collects several panels in the same frame until TearDown.
        auto* panel = new ProjectPanel(&GetTestApp(), analysis, m_frame, nullptr, wxDefaultSize, false);
        m_frame->GetSizer()->Add(panel, 1, wxEXPAND);
        m_frame->Layout();
        return panel;
    }

    // Returns the builder rather than the finished analysis, so that a test can add a selection, a
    // structure or a highlight to the common content before it calls Build.
    static AnalysisBuilder Full()
    {
        // The counts of cross references are picked around the limit of five list entries: 2 at
        // the chain, 5 at 0x3010 and 7 at the string. Tests name these counts in labels such as
        // "Cross-references (7)", so changing a list changes expected labels elsewhere.
        AnalysisBuilder builder(FixtureBytes(), L"fixture.bin");
        builder
            .Mapping(0x400000, {Region(0x1000, 0x100, 0x200, 0x100, 0x401000, true, L".text",
                                       Region::READABLE | Region::EXECUTABLE),
                                Region(0x2000, 0x100, 0, 0, 0x402000, true, L".bss"),
                                Region(0x3000, 0x100, 0x300, 0x100, 0x3000, true, L".low")})
            .Code(ARCH_X86)
            .Functions({{kFunction, 0x10, L"main", 0, L"", 0}})
            .Strings({UrlString(), String(0x3010, 4, String::SCAN, String::ASCII, L"abcd")})
            .CrossReferences({References(kChain, 4, ReferenceList(2)), References(kString, 14, ReferenceList(7)),
                              References(0x3010, 4, ReferenceList(5))})
            .Structure(kStructure, std::make_shared<U32Field>("number"), L"Header")
            .Comment(kChain, L"a comment")
            .Bookmark(3, kChain)
            .Bookmark(5, 0x1020);
        return builder;
    }

    // The analysis without any user annotation or selection, as a preview
    // workspace or a text file has it.
    static std::shared_ptr<Analysis> Bare()
    {
        // The mapping is kept because the menus still need addresses to format. There is no code,
        // no string, no structure and no bookmark.
        return AnalysisBuilder(FixtureBytes(), L"bare.txt")
            .Mapping(0x400000, {Region(0x1000, 0x100, 0x200, 0x100, 0x401000, true, L".text")})
            .Build();
    }

    wxFrame* m_frame = nullptr;
};

template <class T>
std::shared_ptr<T> Component(const std::shared_ptr<Analysis>& analysis)
{
    // Gives null when the analysis has no annotation under the tag, and also when the one it has
    // is of another class.
    return std::dynamic_pointer_cast<T>(analysis->GetAnnotation(T::tag));
}

// The element at the address, kept alive past the lookup (an instruction is
// made by the lookup's iterator).
std::shared_ptr<const Note> ElementAt(const std::shared_ptr<Annotation>& annotation, Address address)
{
    // The iterator must stay alive until the copy is taken below, because the element may belong
    // to it and not to the annotation.
    const auto it = annotation->find(address);
    if (it == annotation->end())
        return nullptr;
    if (auto kept = it.Get()->KeepCopy())
        return kept;
    // Shares ownership with the annotation but points at the element, so holding the result keeps
    // the whole annotation alive. This is right for elements stored in the annotation, the case
    // where KeepCopy gave nothing.
    return std::shared_ptr<const Note>(annotation, it.Get());
}

// ---------------------------------------------------------------------------
// Element menus: head and tail by element kind.

TEST_F(ContextMenuTest, AnElementOfNoKnownKindGetsTheTailAlone)
{
    auto analysis = Full().Build();
    ProjectPanel* panel = Open(analysis);
    // This class matches none of the kinds that have a head of their own, so the menu consists of
    // the common entries. The other tests can be read as this list plus what their kind adds.
    const TestNote note(0x1004, 4, NoteCategory(0), L"plain");
    // A null annotation is accepted: title, size and address come from the element alone.
    auto menu = panel->CreateContextMenu(nullptr, &note, 0x1004, false);
    EXPECT_EQ(menu->GetTitle(), "plain");
    ExpectRows(*menu, {"Copy Auto|wxART_COPY",
                       ">Copy as|wxART_COPY_C",
                       "-",
                       ">Fill|wxART_EDIT",
                       "-",
                       "Quick view|wxART_ZOOM_IN",
                       "Statistics|wxART_INFORMATION",
                       "-",
                       "Transform ...|wxART_TRANSFORM",
                       "Apply last transform chain|wxART_TRANSFORM|off",
                       "-",
                       "Select|wxART_SELECT",
                       "-",
                       "Goto|wxART_GOTO",
                       "Goto end|wxART_GOTO"});
    EXPECT_EQ(Item(*menu, "Copy as")->GetHelp(), "copy object as ...");
    ExpectRows(*Submenu(*menu, "Copy as"), {"Auto|wxART_COPY", "Binary|wxART_COPY_BINARY",
                                            "Ascii bytes|wxART_COPY_TEXT", "C string|wxART_COPY_C",
                                            "Hexadecimal bytes string|wxART_COPY_HEXA",
                                            "Disassembly|wxART_COPY_ASM", "Hexadecimal + Disassembly|wxART_COPY_ASM"});
    ExpectRows(*Submenu(*menu, "Fill"), {"Zero out|wxART_EDIT_DEL"});
    ExpectSubmenusCarry<NoteClientData>(*menu);
    // ExpectSubmenusCarry compares the copies with the menu's object, so the menu's own values
    // have to be checked against the element separately. Without this, equal but wrong data would
    // pass.
    const auto* data = dynamic_cast<const NoteClientData*>(menu->GetClientObject());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->GetAddress(), 0x1004u) << "a located element's start replaces the address";
    EXPECT_EQ(data->GetSize(), 4u);
}

TEST_F(ContextMenuTest, AFunctionOffersCodePatternsNopFillsAndDumps)
{
    auto analysis = Full().Build();
    ProjectPanel* panel = Open(analysis);
    auto functions = Component<Functions>(analysis);
    // The last argument asks for the cross references of the place. The fixture has none at
    // 0x10C0, so no such submenu is expected although true is passed.
    auto menu = panel->CreateContextMenu(functions, functions->FindAt(kFunction), kFunction, true);
    EXPECT_EQ(menu->GetTitle(), "main");
    ExpectRows(*menu, {"Rename|wxART_TRANSFORM",
                       "Show call graph|wxART_GRAPH",
                       "Search in other files ... (exact)|wxART_CORPUS_SEARCH|off",
                       "-",
                       ">Add function to Yara|wxART_NOTE_MATCH",
                       "-",
                       "Copy Auto|wxART_COPY",
                       ">Copy as|wxART_COPY_C",
                       "-",
                       "Dump to file ...|wxART_DUMP",
                       ">Encapsulate in new ...|wxART_FILETYPE_ARCHIVE",
                       "-",
                       ">Fill|wxART_EDIT",
                       "-",
                       "Preview function|wxART_ZOOM_IN",
                       "Statistics|wxART_INFORMATION",
                       "-",
                       "Transform ...|wxART_TRANSFORM",
                       "Apply last transform chain|wxART_TRANSFORM|off",
                       "-",
                       ">Scripting|wxART_VIEW_SCRIPT",
                       "-",
                       "Select|wxART_SELECT",
                       "Magic select|wxART_MAGIC",
                       "-",
                       "Goto|wxART_GOTO",
                       "Goto end|wxART_GOTO"});
    // No Yara rule is open: the current rule's items show an empty name and
    // are disabled, the new rule's follow their own conditions.
    ExpectRows(*Submenu(*menu, "Add function to Yara"),
               {"Add to Yara rule  (ascii string)|wxART_NOTE_STRING|off",
                "Add to Yara rule  (hex pattern, with mask)|wxART_FIND_HEX|off",
                "Add to Yara rule  (disassembly)|wxART_DISASM|off",
                "Add to Yara rule  (disassembly, magic mask)|wxART_MAGIC|off", "-",
                "Add to new Yara rule (ascii string)|wxART_NOTE_STRING",
                "Add to new Yara rule (hex pattern, with mask)|wxART_FIND_HEX",
                "Add to new Yara rule (disassembly)|wxART_DISASM",
                "Add to new Yara rule (disassembly, magic mask)|wxART_MAGIC"});
    // "Fill with nop" comes on top of the single "Zero out" that an element without a kind gets,
    // and the second group does the reverse: it fills everything outside the function.
    ExpectRows(*Submenu(*menu, "Fill"),
               {"Zero out|wxART_EDIT_DEL", "Fill with nop|wxART_EDIT_DEL", "-",
                "Zero out all but this function|wxART_EDIT_ADD", "Fill with nop all but this function|wxART_EDIT_ADD"});
    ExpectRows(*Submenu(*menu, "Encapsulate in new ..."),
               {"PE file|wxART_FILETYPE_PROGRAM", "ELF file|wxART_FILETYPE_PROGRAM"});
    // The snippet names the function by virtual address: 0x10C0 plus the image base 0x400000 gives
    // 0x4010c0.
    ExpectRows(*Submenu(*menu, "Scripting"),
               {"Add analysis.get_annotation('FUNC').find(analysis.va_to_address(0x4010c0)) to script "
                "editor|wxART_VIEW_SCRIPT",
                "Copy analysis.get_annotation('FUNC').find(analysis.va_to_address(0x4010c0)) to clipboard|wxART_COPY",
                "-",
                "Scripting help|wxART_HELP"});
    ExpectSubmenusCarry<NoteClientData>(*menu);
}

TEST_F(ContextMenuTest, StringsByKindCodecAndTag)
{
    // Each case lists just what varies between strings. The labels common to every string are
    // written once in the loop, with "string" or "binary string" filled in.
    struct Case
    {
        const char* name;
        String string;
        const char* yaraSubmenu;
        const char* open;
        bool download;
        const char* textItem;    // first item of the Yara submenu
        const char* newTextItem; // first item of the new-rule group
        bool disassembly;
    };
    // With codec NONE the wording changes to "binary string", and both new-rule text forms that a
    // readable string could use are out of reach: the ascii item is there but disabled.
    String binary(0x1004, 4, String::SCAN, String::NONE, L"\x01\x02\x03\x04");
    // This kind turns the usual choice round: the disassembly form is enabled and the ascii form
    // disabled. It is the one case of the table with `disassembly` set.
    String dynamic(0x1004, 4, String::DYNAMIC, String::ASCII, L"stck");
    // Four characters in UTF-16 take the 8 bytes given as the size. The last one is above 127,
    // which is what makes the menu offer the ascii-string form, still enabled, in place of the
    // plain "(string)" form.
    String accented(0x1004, 8, String::SCAN, String::UTF16, L"caf\u00e9");
    String plain(0x1004, 4, String::SCAN, String::ASCII, L"text");
    plain.SetTag("PATH");
    const Case cases[] = {
        {"url", UrlString(), "Add string to Yara", "Open string", true, "Add to Yara rule  (string)|wxART_NOTE_STRING|off",
         "Add to new Yara rule (string)|wxART_SIG_ADD", false},
        {"other tag", plain, "Add string to Yara", "Open string", false,
         "Add to Yara rule  (string)|wxART_NOTE_STRING|off", "Add to new Yara rule (string)|wxART_SIG_ADD", false},
        {"above 127", accented, "Add string to Yara", "Open string", false,
         "Add to Yara rule  (ascii string)|wxART_NOTE_STRING|off",
         "Add to new Yara rule (ascii string)|wxART_NOTE_STRING", false},
        {"binary", binary, "Add binary string to Yara", "Open binary string", false,
         "Add to Yara rule  (ascii string)|wxART_NOTE_STRING|off",
         "Add to new Yara rule (ascii string)|wxART_NOTE_STRING|off", false},
        {"kind 3", dynamic, "Add string to Yara", "Open string", false,
         "Add to Yara rule  (ascii string)|wxART_NOTE_STRING|off",
         "Add to new Yara rule (ascii string)|wxART_NOTE_STRING|off", true},
    };
    auto analysis = Full().Build();
    ProjectPanel* panel = Open(analysis);
    // Apart from the one at kString, these strings are not part of the analysis' own list. The
    // menu works from the element passed to it, so a local object does, as long as it outlives the
    // menu.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto menu = panel->CreateContextMenu(Component<Strings>(analysis), &c.string, c.string.GetStart(), false);
        // One side is made a std::string so that the texts are compared and not the two pointers.
        const std::string noun = c.yaraSubmenu == std::string("Add binary string to Yara") ? "binary string" : "string";
        const std::vector<std::string> head = {
            std::string(c.open) + "|wxART_FILE_OPEN",
            std::string(c.open) + " in new tab|wxART_FILE_OPEN_NEW",
            "Dump " + noun + " |wxART_DUMP",
            "-",
            "Search in current file ...|wxART_FIND",
            "Search in other files ...|wxART_CORPUS_SEARCH|off",
            std::string("Download and Analyze|wxART_DOWNLOAD") + (c.download ? "" : "|off"),
            "-",
            std::string(">") + c.yaraSubmenu + "|wxART_NOTE_MATCH",
        };
        auto rows = Rows(*menu, head);
        // Cuts the rows below the head, whose icons were read without an expectation. The minimum
        // keeps a menu that is too short from being padded with empty rows, so the failure shows
        // its real length.
        rows.resize(std::min(rows.size(), head.size()));
        EXPECT_EQ(rows, head);
        wxMenu* yara = Submenu(*menu, c.yaraSubmenu);
        ASSERT_NE(yara, nullptr);
        const auto yaraRows = Labels(*yara);
        EXPECT_EQ(Rows(*yara, {c.textItem})[0], c.textItem);
        // Four items for the open rule and a separator come first, so the new rule's first item is
        // row 5. The five empty rows merely move the art id to that position.
        EXPECT_EQ(Rows(*yara, {"", "", "", "", "", c.newTextItem})[5], c.newTextItem);
        EXPECT_EQ(Item(*yara, "Add to new Yara rule (disassembly)")->IsEnabled(), c.disassembly);
        EXPECT_TRUE(Has(*menu, "Copy " + std::string(noun == "string" ? "String" : "Binary string")));
        EXPECT_EQ(Labels(*Submenu(*menu, "Fill")),
                  (std::vector<std::string>{"Zero out", "-", "Zero out all but this string"}));
        // Adding the image base by hand holds because the strings of the table lie in .text:
        // 0x1090 becomes 0x401090. For a string in .low it would be wrong, as that region's
        // virtual addresses are below the base.
        const std::string snippet =
            wxString::Format("analysis.get_annotation('STR').find(analysis.va_to_address(0x%llx))",
                             static_cast<unsigned long long>(c.string.GetStart() + 0x400000))
                .utf8_string();
        auto tail = Labels(*menu);
        // Leaves the part from "Transform ..." on, so the tail is compared exactly however long
        // the head is. If the item were missing, the whole list would be erased and the comparison
        // below would fail.
        tail.erase(tail.begin(), std::find(tail.begin(), tail.end(), "Transform ..."));
        EXPECT_EQ(tail, (std::vector<std::string>{"Transform ...", "Apply last transform chain", "-", "Scripting", "-",
                                                  "Select", "-", "Goto", "Goto end"}));
        EXPECT_EQ(Labels(*Submenu(*menu, "Scripting")),
                  (std::vector<std::string>{"Add " + snippet + " to script editor",
                                            "Copy " + snippet + " to clipboard", "-", "Scripting help"}));
        // A string element never gets the "String %s" menu of its place.
        for (const std::string& label : Labels(*menu))
            EXPECT_NE(label.rfind("String ", 0), 0u) << label;
    }
}

TEST_F(ContextMenuTest, AnElementOnAStringGetsTheStringMenuWithItsOwnCrossReferences)
{
    auto analysis = Full().Build();
    ProjectPanel* panel = Open(analysis);
    // A two-byte element that is no string but starts where one does. The string has to be reached
    // through a submenu of its own, while the element keeps the title and the tail.
    const TestNote over(kString, 2, NoteCategory(0), L"over");
    auto with = panel->CreateContextMenu(nullptr, &over, kString, true);
    wxMenu* string = Submenu(*with, "String http://x.test/");
    ASSERT_NE(string, nullptr);
    EXPECT_TRUE(Has(*with, "Cross-references (7)"));
    EXPECT_TRUE(Has(*string, "Cross-references (7)")) << "the string's own references";
    // The reference list opens directly on its entries. A copy of itself inside would mean that
    // the builder adds the submenu to its own menu.
    EXPECT_FALSE(Has(*Submenu(*string, "Cross-references (7)"), "Cross-references (7)"));
    // The nested menu must answer for the string and not for the element it was opened on;
    // otherwise its commands would act on the two bytes of the outer note.
    const auto* stringData = dynamic_cast<const NoteClientData*>(string->GetClientObject());
    ASSERT_NE(stringData, nullptr);
    EXPECT_EQ(stringData->GetAddress(), kString);
    EXPECT_NE(dynamic_cast<const String*>(stringData->GetNote()), nullptr);

    auto without = panel->CreateContextMenu(nullptr, &over, kString, false);
    EXPECT_FALSE(Has(*without, "Cross-references (7)"));
    // Neither a string nor a reference starts at 0x1004, so even with cross references asked for,
    // no submenu of either sort may appear.
    const TestNote elsewhere(0x1004, 2, NoteCategory(0), L"elsewhere");
    auto none = panel->CreateContextMenu(nullptr, &elsewhere, 0x1004, true);
    for (const std::string& label : Labels(*none)) {
        // rfind with start position 0 can match just at the beginning, so this tests for a prefix
        // and also catches labels with any count behind the word.
        EXPECT_NE(label.rfind("Cross-references", 0), 0u) << label;
        EXPECT_NE(label.rfind("String ", 0), 0u) << label;
    }
}

TEST_F(ContextMenuTest, CrossReferenceListsShowFiveEntriesAndRunTheirClosures)
{
    auto analysis = Full().Build();
    ProjectPanel* panel = Open(analysis);
    auto xrefs = Component<CrossReference>(analysis);
    // Seven references exceed the limit, so five entries and "more ..." are expected. The list of
    // exactly five below shows that the extra item comes only when something is left out.
    auto seven = panel->CreateContextMenu(xrefs, xrefs->FindAt(kString), kString, true);
    std::vector<std::string> expected;
    // Indexed by entry, not by type. The types run 0, 1, 2, 3, 0, so the last icon repeats the
    // first.
    const char* arts[] = {"wxART_REFERENCE_CODE", "wxART_REFERENCE_DATA", "wxART_REFERENCE_SYMBOL",
                          "wxART_REFERENCE_STRUCTURE", "wxART_REFERENCE_CODE"};
    for (int i = 0; i < 5; ++i)
        expected.push_back(FormatAddress(0x1000 + 4 * i, analysis, false).utf8_string() + "|" + arts[i]);
    expected.push_back("more ...|wxART_NOTE_REFERENCE");
    ExpectRows(*seven, expected);

    auto five = panel->CreateContextMenu(xrefs, xrefs->FindAt(0x3010), 0x3010, true);
    EXPECT_EQ(Items(*five).size(), 5u);
    EXPECT_FALSE(Has(*five, "more ..."));

    // The third entry's command shows its address.
    Choose(*seven, FormatAddress(0x1008, analysis, false).utf8_string());
    // Entry i refers to 0x1000 + 4 * i, so index 2 gives 0x1008. A closure that captured the loop
    // state wrongly would land on another entry's address.
    EXPECT_EQ(panel->GetCurrentOffset(), 0x1008u);
}

TEST_F(ContextMenuTest, StructureFieldsByTypeCode)
{
    struct Case
    {
        const char* name;
        std::shared_ptr<const zefra::Field> field;
        std::vector<std::string> head;
        const char* copy;
    };
    // The last two cases have the same type code but different classes. The edit and copy labels
    // follow the code and are the same for both, while the jump to the target needs a real pointer
    // field and is missing from the second.
    const Case cases[] = {
        {"number", std::make_shared<U32Field>("n"),
         {"Display in structure view|wxART_ZOOM_IN", "Edit numerical field|wxART_EDIT"}, "Copy number"},
        {"array", std::make_shared<ArrayLikeField>("a"),
         {"Display in structure view|wxART_ZOOM_IN", "Quick view|wxART_EDIT"}, "Copy expanded structure"},
        {"date", std::make_shared<UnixTimeField>("t"),
         {"Display in structure view|wxART_ZOOM_IN", "Edit date|wxART_EDIT"}, "Copy date"},
        // 0x1010 holds 0x1020, a relative address.
        {"pointer", std::make_shared<PointerField>(FIELD_POINTER_RVA32, "p", nullptr),
         {"Go to pointer target (set below)|wxART_GOTO",
          "Display in structure view|wxART_ZOOM_IN", "Edit pointer address|wxART_EDIT"},
         "Copy pointer"},
        {"not a pointer", std::make_shared<FakePointerField>("p"),
         {"Display in structure view|wxART_ZOOM_IN", "Edit pointer address|wxART_EDIT"}, "Copy pointer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The analysis is built anew for each case because the field under test sits at the same
        // address each time. The common structure at 0x10A0 stays beside it.
        auto analysis = Full().Structure(kChain, c.field, L"field").Build();
        ProjectPanel* panel = Open(analysis);
        auto structures = Component<FileStructure>(analysis);
        auto menu = panel->CreateContextMenu(structures, structures->FindAt(kChain), kChain, false);
        // A copy, since the table is const and its first pointer row is a placeholder to be
        // replaced by the formatted address.
        auto head = c.head;
        // The formatted target depends on the analysis.
        if (std::string(c.name) == "pointer")
            head[0] = "Go to pointer target (" + FormatAddress(0x1020, analysis, true).utf8_string() + ")|wxART_GOTO";
        auto rows = Rows(*menu, head);
        // If the menu were shorter than the head, this would add empty rows, which cannot equal an
        // expected row, so the comparison still fails.
        rows.resize(head.size());
        EXPECT_EQ(rows, head);
        EXPECT_TRUE(Has(*menu, c.copy));
        // Fails when a field other than the array offers "Quick view". For the array the item is
        // already required by its head above.
        EXPECT_FALSE(Has(*menu, "Quick view") && std::string(c.name) != "array");
        EXPECT_FALSE(Has(*menu, "Add field to Yara")) << "a field has no Yara noun";
    }
}

TEST_F(ContextMenuTest, AnUnresolvedPointerHasNoJumpAndUserTypesAreOffered)
{
    // 0x1060 holds 0x250 as its dword: not a relative address.
    auto analysis = Full()
                        .Structure(kOffsetPlace, std::make_shared<PointerField>(FIELD_POINTER_RVA32, "p", nullptr), L"p")
                        .Build();
    // The user type is stored through the undo manager as an edit in the workspace would be. It
    // has to exist before the menu is built, since the third row of the head is there because of
    // it.
    ASSERT_TRUE(analysis->GetUndoRedoManager().Do(
        std::make_shared<UserTypeOperation>(kOffsetPlace, UserType(kOffsetPlace, 4, "DWORD"))));
    ProjectPanel* panel = Open(analysis);
    auto structures = Component<FileStructure>(analysis);
    auto menu = panel->CreateContextMenu(structures, structures->FindAt(kOffsetPlace), kOffsetPlace, false);
    // The pointer case of the previous test has a "Go to pointer target" row on top. Here the list
    // begins with the next row, which shows that the jump is left out and not merely disabled.
    const std::vector<std::string> head = {"Display in structure view|wxART_ZOOM_IN",
                                           "Edit pointer address|wxART_EDIT",
                                           "Edit/delete user data type|wxART_VIEW_TYPES"};
    auto rows = Rows(*menu, head);
    rows.resize(head.size());
    EXPECT_EQ(rows, head);
}

TEST_F(ContextMenuTest, AnInstructionNamesTheUserAnnotationsFoundThere)
{
    auto analysis = Full().Build();
    // The highlight is placed at 0x1000 and the fixture's comment at 0x1010, so each of the two
    // addresses has one kind of annotation and lacks the other.
    ASSERT_TRUE(analysis->GetUndoRedoManager().Do(std::make_shared<UserHighlightOperation>(
        0x1000, 2, NoteCategory(0), L"mark", L"")));
    ProjectPanel* panel = Open(analysis);
    auto assembly = Component<Assembly>(analysis);
    struct Case
    {
        Address address;
        const char* comment;
        const char* highlight;
    };
    // The cases mirror each other: at 0x1010 the comment item reads "Edit/delete" and the
    // annotation item "Add", and at 0x1000 it is the other way round. Swapped lookups would fail
    // both.
    for (const Case& c : {Case{kChain, "Edit/delete comment", "Add user annotation"},
                          Case{0x1000, "Add comment", "Edit/delete user annotation"}}) {
        // The handle is kept in a local because the menu is given a bare pointer. An instruction
        // made on the fly would otherwise be gone before the menu is used.
        const auto insn = ElementAt(assembly, c.address);
        ASSERT_NE(insn, nullptr);
        auto menu = panel->CreateContextMenu(assembly, insn.get(), c.address, false);
        const std::vector<std::string> head = {"Decompile there|wxART_VIEW_DECOMPILER|off", "-",
                                               std::string(c.comment) + "|wxART_COMMENTS",
                                               std::string(c.highlight) + "|wxART_HIGHLIGHT",
                                               "Force function start|wxART_TAB_FUNCTIONS",
                                               ">Add opcode to Yara|wxART_NOTE_MATCH"};
        auto rows = Rows(*menu, head);
        rows.resize(head.size());
        EXPECT_EQ(rows, head);
        EXPECT_TRUE(Has(*menu, "View opcode encoding"));
        EXPECT_TRUE(Has(*menu, "Magic select"));
        EXPECT_FALSE(Has(*menu, "Statistics"));
        EXPECT_FALSE(Has(*menu, "Goto end"));
    }
}

TEST_F(ContextMenuTest, ElementsWithFixedHeads)
{
    auto analysis = Full().Build();
    ProjectPanel* panel = Open(analysis);
    // Name and identifier differ on purpose: the label has to show the name, and the client data
    // of the rule's submenu has to carry the identifier, by which its commands look the rule up.
    auto rule = std::make_shared<ScanRule>();
    rule->name = "Shown name";
    rule->id = "rule_id";
    rule->matched = true;
    const PatternMatch match(0x1000, 4, rule);
    const VirtualFile entry(L"dir/inner.bin", 12);
    const UserHighlight highlight(0x1000, 4, NoteCategory(0), L"mark", L"text");
    const SubFile carved(0x1000, 0x10, L"carved.bin", nullptr, nullptr);
    // U+0141 keeps 0x41, the letter A, when cut to its low 8 bits, so the Yara label is expected
    // to read "CRCA". The original name stays as it is in the element.
    const Constant constant(0x1000, 4, L"CRC\u0141", "crc", false);

    // A file of the virtual file system: three items and nothing more; the
    // menu holds the file as its element, which its commands read.
    auto vfs = panel->CreateContextMenu(nullptr, &entry, 0, true);
    EXPECT_EQ(vfs->GetTitle(), "dir/inner.bin");
    ExpectRows(*vfs, {"Open|wxART_FILE_OPEN", "Open (new tab)|wxART_FILE_OPEN_NEW", "Dump to file ...|wxART_DUMP"});
    const auto* vfsData = dynamic_cast<const NoteClientData*>(vfs->GetClientObject());
    ASSERT_NE(vfsData, nullptr);
    // Pointer identity: the menu refers to the very element it was given. Locals such as these
    // must therefore live as long as their menus.
    EXPECT_EQ(vfsData->GetNote(), &entry);

    auto yara = panel->CreateContextMenu(nullptr, &match, 0x1000, false);
    auto rows = Rows(*yara, {">Yara rule Shown name|wxART_NOTE_MATCH"});
    EXPECT_EQ(rows.front(), ">Yara rule Shown name|wxART_NOTE_MATCH");
    EXPECT_TRUE(Has(*yara, "View Yara rule"));
    EXPECT_TRUE(Has(*yara, "Copy pattern"));
    // The rule's submenu is excluded because it carries a string and not a note, which is checked
    // right after.
    ExpectSubmenusCarry<NoteClientData>(*yara, {"Yara rule Shown name"});
    const auto* ruleData = dynamic_cast<const wxStringClientData*>(Submenu(*yara, "Yara rule Shown name")->GetClientObject());
    ASSERT_NE(ruleData, nullptr);
    EXPECT_EQ(ruleData->GetData(), "rule_id");

    auto user = panel->CreateContextMenu(nullptr, &highlight, 0x1000, false);
    rows = Rows(*user, {"Edit user annotation|wxART_TRANSFORM", "Delete user annotation|wxART_DELETE", "-",
                        "Open|wxART_FILE_OPEN", "Open (new tab)|wxART_FILE_OPEN_NEW", "-"});
    // Six rows cover the head with both its separators. The list is written out again below
    // because Rows needs it for the icons before the comparison can be made.
    rows.resize(6);
    EXPECT_EQ(rows, (std::vector<std::string>{"Edit user annotation|wxART_TRANSFORM",
                                              "Delete user annotation|wxART_DELETE", "-", "Open|wxART_FILE_OPEN",
                                              "Open (new tab)|wxART_FILE_OPEN_NEW", "-"}));
    EXPECT_TRUE(Has(*user, "View user note"));

    auto sub = panel->CreateContextMenu(nullptr, &carved, 0x1000, false);
    EXPECT_EQ(Labels(*sub)[0], "Open");
    EXPECT_TRUE(Has(*sub, "Preview file"));
    EXPECT_TRUE(Has(*sub, "Dump to file ..."));
    EXPECT_EQ(Labels(*Submenu(*sub, "Fill")).back(), "Zero out all but this carved file");

    // A constant: its name cut to 8 bits as the Yara noun, the ascii-string
    // form, no disassembly.
    auto known = panel->CreateContextMenu(nullptr, &constant, 0x1000, false);
    // Builds the label from the character code of the cut letter, so the expectation states the
    // 8-bit rule instead of hiding it in a literal.
    const std::string noun = "Add CRC" + wxString(wxUniChar(0x41)).utf8_string() + " to Yara";
    ASSERT_TRUE(Has(*known, noun)) << ::testing::PrintToString(Labels(*known));
    wxMenu* constantYara = Submenu(*known, noun);
    EXPECT_TRUE(Item(*constantYara, "Add to new Yara rule (ascii string)")->IsEnabled());
    EXPECT_FALSE(Item(*constantYara, "Add to new Yara rule (disassembly)")->IsEnabled());
    EXPECT_TRUE(Has(*known, "Copy Constant bytes"));
    // The row passed in has no "|off" but the result has it. Just the art id is taken from the
    // argument; the disabled state is read from the item.
    EXPECT_EQ(Rows(*known, {"Search in other files ...|wxART_CORPUS_SEARCH"})[0],
              "Search in other files ...|wxART_CORPUS_SEARCH|off");
}

TEST_F(ContextMenuTest, ScriptingSubmenuFollowsTheElementsHelpAndSnippet)
{
    auto analysis = Full().Build();
    ProjectPanel* panel = Open(analysis);
    // The three notes cover the combinations: with both texts there are all four rows, with help
    // alone just the help item, and with a snippet but no help there is no submenu at all. So the
    // help text decides on the submenu and the snippet on its first two items.
    const ScriptedNote both(L"q.at(0x1000)", "help/notes.html");
    const ScriptedNote helpOnly(L"", "help/notes.html");
    const ScriptedNote neither(L"q.at(0x1000)", "");
    auto menu = panel->CreateContextMenu(nullptr, &both, 0x1000, false);
    ExpectRows(*Submenu(*menu, "Scripting"),
               {"Add q.at(0x1000) to script editor|wxART_VIEW_SCRIPT", "Copy q.at(0x1000) to clipboard|wxART_COPY",
                "-", "Scripting help|wxART_HELP"});
    ExpectSubmenusCarry<NoteClientData>(*menu);
    // The menu is a temporary that lives to the end of the full expression, and with it the
    // submenu it owns. Storing the submenu pointer for a later statement would leave it dangling.
    EXPECT_EQ(Labels(*Submenu(*panel->CreateContextMenu(nullptr, &helpOnly, 0x1000, false), "Scripting")),
              std::vector<std::string>{"Scripting help"});
    EXPECT_FALSE(Has(*panel->CreateContextMenu(nullptr, &neither, 0x1000, false), "Scripting"));
}

// The menus of a string and of a function copy the element's own snippet
// when its item is chosen, and say so in the status line.
TEST_F(ContextMenuTest, StringsAndFunctionsCopyTheirScriptSnippets)
{
    auto analysis = Full().Build();
    ProjectPanel* panel = Open(analysis);
    // Held as the base class so that strings and functions fit into one table and one loop.
    const std::shared_ptr<Annotation> strings = Component<Strings>(analysis);
    const std::shared_ptr<Annotation> functions = Component<Functions>(analysis);
    struct Case
    {
        std::shared_ptr<Annotation> annotation;
        Address address;
        wxString snippet;
    };
    // The second string lies in .low, whose virtual addresses equal its mapping addresses. Its
    // snippet therefore says 0x3010, while the one in .text gains the image base and says
    // 0x401090.
    const Case cases[] = {
        {strings, kString, "analysis.get_annotation('STR').find(analysis.va_to_address(0x401090))"},
        {strings, 0x3010, "analysis.get_annotation('STR').find(analysis.va_to_address(0x3010))"},
        {functions, kFunction, "analysis.get_annotation('FUNC').find(analysis.va_to_address(0x4010c0))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.snippet.utf8_string());
        const auto element = ElementAt(c.annotation, c.address);
        ASSERT_NE(element, nullptr);
        auto menu = panel->CreateContextMenu(c.annotation, element.get(), c.address, false);
        wxMenu* scripting = Submenu(*menu, "Scripting");
        ASSERT_NE(scripting, nullptr);
        // A known text is put on the clipboard first, so a command that copies nothing cannot pass
        // on the text left by the previous case. The locker closes the clipboard at the end of the
        // if, which it must before the command opens it.
        if (wxClipboardLocker locker; !!locker)
            wxTheClipboard->SetData(new wxTextDataObject("before"));
        // Created right before the command, because the comparison below demands exactly one
        // message.
        StatusLog log;
        Choose(*scripting, ("Copy " + c.snippet + " to clipboard").utf8_string());
        wxString pasted;
        if (wxClipboardLocker locker; !!locker) {
            wxTextDataObject text;
            if (wxTheClipboard->GetData(text))
                pasted = text.GetText();
        }
        EXPECT_EQ(pasted, c.snippet);
        EXPECT_EQ(log.messages, std::vector<wxString>{c.snippet + " copied to clipboard"});
    }
}

// ---------------------------------------------------------------------------
// The selection.

TEST_F(ContextMenuTest, TheSelectionMenu)
{
    // The end is exclusive: 0x1000 to 0x1010 selects 0x10 bytes, which is the size the client data
    // must report. The title writes the same range with an outward bracket at its end.
    auto analysis = Full().Select(0x1000, 0x1010).Build();
    // The highlight starts where the selection starts, and the menu is expected to say
    // "Edit/delete user annotation ..." for it.
    ASSERT_TRUE(analysis->GetUndoRedoManager().Do(std::make_shared<UserHighlightOperation>(
        0x1000, 2, NoteCategory(0), L"mark", L"")));
    ProjectPanel* panel = Open(analysis);
    auto menu = panel->CreateSelectionMenu();
    EXPECT_EQ(menu->GetTitle(), wxString::Format("SELECTION: [%s-%s[", FormatAddress(0x1000, analysis, true),
                                                 FormatAddress(0x1010, analysis, true)));
    ExpectRows(*menu, {"Open|wxART_FILE_OPEN",
                       "Open (new tab)|wxART_FILE_OPEN_NEW",
                       "-",
                       "Magic select|wxART_MAGIC",
                       "Edit/delete user annotation ...|wxART_HIGHLIGHT",
                       "Change selection size ...|wxART_SELECT",
                       "Shift selected bytes up/down ...|wxART_RESIZE",
                       "Remove selected bytes|wxART_FILE_DELETE",
                       "-",
                       "Search in current file ...|wxART_FIND",
                       "Search in other files ...|wxART_CORPUS_SEARCH|off",
                       "Download selected url and Analyze|wxART_DOWNLOAD",
                       "-",
                       ">Add selection to Yara|wxART_NOTE_MATCH",
                       "-",
                       "Copy Bytes|wxART_COPY",
                       ">Copy as|wxART_COPY_C",
                       "-",
                       "Dump to file ...|wxART_DUMP",
                       ">Encapsulate in new ...|wxART_FILETYPE_ARCHIVE",
                       "-",
                       ">Fill|wxART_EDIT",
                       "-",
                       "Statistics|wxART_INFORMATION",
                       "-",
                       "Transform ...|wxART_TRANSFORM",
                       "Apply last transform chain|wxART_TRANSFORM|off",
                       "-",
                       "Goto|wxART_GOTO",
                       "Goto end|wxART_GOTO"});
    EXPECT_TRUE(Item(*Submenu(*menu, "Add selection to Yara"), "Add to new Yara rule (disassembly)")->IsEnabled());
    EXPECT_EQ(Labels(*Submenu(*menu, "Fill")),
              (std::vector<std::string>{"Zero out", "-", "Zero out all but this bytes range"}));
    ExpectSubmenusCarry<NoteClientData>(*menu);
    // The object was just seen to be a NoteClientData, and here it is read as a range. Handlers
    // that need just an address and a size can serve elements and the selection alike.
    const auto* data = dynamic_cast<const RangeClientData*>(menu->GetClientObject());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->GetAddress(), 0x1000u);
    EXPECT_EQ(data->GetSize(), 0x10u);
}

TEST_F(ContextMenuTest, NoSelectionGivesAnEmptyMenu)
{
    // Three ways to have nothing selected: no selection made, a selection with equal start and
    // end, and an analysis built without one. The result must be the same, with no title and no
    // client object that a command could act on.
    for (auto analysis : {Full().Build(), Full().Select(0x1000, 0x1000).Build(), Bare()}) {
        ProjectPanel* panel = Open(analysis);
        auto menu = panel->CreateSelectionMenu();
        EXPECT_TRUE(menu->GetTitle().empty());
        EXPECT_EQ(Items(*menu).size(), 0u);
        EXPECT_EQ(menu->GetClientObject(), nullptr);
    }
}

// ---------------------------------------------------------------------------
// The address menu.

TEST_F(ContextMenuTest, TheAddressMenu)
{
    auto analysis = Full().Build();
    ProjectPanel* panel = Open(analysis);
    // The second argument is false, so elements of the annotations get no menus here. The third is
    // the nesting depth, which is 0 for a menu opened by the user.
    auto menu = panel->CreateAddressMenu(kChain, false, 0);
    EXPECT_EQ(menu->GetTitle(), wxString(analysis->ppa(kChain, false, false)));
    const std::string here = FormatAddress(kChain, analysis, true).utf8_string();
    // Several labels depend on what the fixture puts at 0x1010: two references, a comment, hence
    // "Edit/delete comment", but no highlight and no user type, hence "Add" and "Set". The last
    // row comes from the bytes there, which hold the relative address 0x1020.
    ExpectRows(*menu, {">Cross-references (2)|wxART_NOTE_REFERENCE",
                       "-",
                       "Preview data at " + here + "|wxART_INFORMATION",
                       "Disassemble at " + here + "|wxART_VIEW_ASM",
                       "Decompile at " + here + "|wxART_VIEW_DECOMPILER|off",
                       "-",
                       "Edit bytes at " + here + "|wxART_EDIT",
                       "Insert bytes at " + here + " ...|wxART_FILE_ADD",
                       "-",
                       "Add/edit label|wxART_REFERENCE_SYMBOL",
                       "Edit/delete comment|wxART_COMMENTS",
                       "Force function start|wxART_TAB_FUNCTIONS",
                       "Add user annotation|wxART_HIGHLIGHT",
                       "Set user data type|wxART_VIEW_TYPES",
                       "-",
                       ">Copy address " + here + "|wxART_COPY",
                       ">Copy content at [" + here + "]|wxART_COPY",
                       "-",
                       ">Toggle bookmark|wxART_BOOKMARK",
                       "-",
                       "Goto " + here + "|wxART_GOTO",
                       "Calculate address...|wxART_CALC",
                       "-",
                       ">Deref [ <RVA> ] (@1020)|wxART_GOTO_RVA"});
    EXPECT_EQ(Item(*menu, "Copy address " + here)->GetHelp(), "Copy current address as ...");
    EXPECT_EQ(Item(*menu, "Copy content at [" + here + "]")->GetHelp(), "Copy content at address ...");
    EXPECT_EQ(Item(*menu, "Toggle bookmark")->GetHelp(), "Set or delete bookmark at address ...");
    // One place in three notations: virtual address 0x401010, file offset 0x210 and relative
    // address 0x1010. The prefixes 0x, # and @ tell them apart.
    ExpectRows(*Submenu(*menu, "Copy address " + here),
               {"Copy Va (0x401010)|wxART_COPY", "Copy Offset (#210)|wxART_COPY", "Copy Rva (@1010)|wxART_COPY"});
    // The bytes are 20 10 00 00 00 00 00 00, read lowest first: the byte is 0x20, and from the
    // word on each value is 0x1020 because the rest is zero.
    ExpectRows(*Submenu(*menu, "Copy content at [" + here + "]"),
               {"Copy Byte (0x20)|wxART_COPY", "Copy Word (#1020)|wxART_COPY", "Copy Dword (0x1020)|wxART_COPY",
                "Copy Qword (0x1020)|wxART_COPY"});
    std::vector<std::string> bookmarks;
    // The fixture sets bookmark 3 to this very address and 5 to 0x1020; the others are free. The
    // trailing space in the last two forms is part of the label, since the "(this one)" note would
    // follow it.
    for (unsigned n = 1; n <= 9; ++n) {
        const std::string where = n == 3   ? FormatAddress(kChain, analysis, false).utf8_string() + " (this one)"
                                  : n == 5 ? FormatAddress(0x1020, analysis, false).utf8_string() + " "
                                           : "- ";
        bookmarks.push_back(std::to_string(n) + ": " + where + "|wxART_BOOKMARK");
    }
    ExpectRows(*Submenu(*menu, "Toggle bookmark"), bookmarks);
        // The bookmark items carry closures instead.
    ExpectSubmenusCarry<AddressClientData>(*menu, {"Cross-references (2)", "Deref [ <RVA> ] (@1020)", "Toggle bookmark"});
    // The nested menu is excluded from the check above because its address differs: it must carry
    // the target 0x1020 and not the place 0x1010 that holds the value.
    const auto* deref = dynamic_cast<const AddressClientData*>(Submenu(*menu, "Deref [ <RVA> ] (@1020)")->GetClientObject());
    ASSERT_NE(deref, nullptr);
    EXPECT_EQ(deref->GetAddress(), 0x1020u);
}

TEST_F(ContextMenuTest, DerefMenusFollowTheValueThreeLevelsDeep)
{
    auto analysis = Full().Build();
    ProjectPanel* panel = Open(analysis);
    // `level` walks down inside this menu, so the owner has to stay alive for the whole test.
    auto menu = panel->CreateAddressMenu(kChain, false, 0);
    wxMenu* level = menu.get();
    // The links are 0x1010 to 0x1020 to 0x1030 to 0x1040. The place 0x1040 holds a valid address
    // as well, so the missing fourth entry is due to the depth limit and not to the end of the
    // chain.
    const char* labels[] = {"Deref [ <RVA> ] (@1020)", "Deref [ <RVA> ] (@1030)", "Deref [ <RVA> ] (@1040)"};
    for (const char* label : labels) {
        // Checked with Has first so that a failure prints the labels of that level and stops the
        // test before a null submenu is followed.
        ASSERT_TRUE(Has(*level, label)) << ::testing::PrintToString(Labels(*level));
        level = Submenu(*level, label);
    }
    // Depth 3: no "Deref" entry and no separator for them.
    EXPECT_EQ(Labels(*level).back(), "Calculate address...");
    EXPECT_EQ(dynamic_cast<const AddressClientData*>(level->GetClientObject())->GetAddress(), 0x1040u);
}

TEST_F(ContextMenuTest, AddressMenuCasesByPlace)
{
    struct Case
    {
        const char* name;
        Address address;
        std::vector<std::string> derefs;
        std::vector<std::string> content; // empty: no content submenu
        bool offset, rva;
    };
    // At 0x1060 the bytes are 50 02 00 00 01 00 00 00: the dword 0x250 is a file offset, but the
    // qword 0x100000250 is too large for one. At 0x30FF a single byte is left before the end of
    // the file, so no word is offered. At 0x2000 there is nothing to read at all.
    const Case cases[] = {
        {"offset from the dword", kOffsetPlace, {"Deref [ <Offset> ] (#250)"},
         {"Copy Byte (0x50)", "Copy Word (#250)", "Copy Dword (0x250)", "Copy Qword (0x100000250)"}, true, true},
        {"virtual address", kVaPlace, {"Deref [ <VA> ] (0x401080)"},
         {"Copy Byte (0x80)", "Copy Word (#1080)", "Copy Dword (0x401080)", "Copy Qword (0x401080)"}, true, true},
        {"last byte of the file", 0x30FF, {}, {"Copy Byte (0x90)"}, true, false},
        {"no file bytes", 0x2000, {}, {}, false, true},
    };
    auto analysis = Full().Build();
    ProjectPanel* panel = Open(analysis);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto menu = panel->CreateAddressMenu(c.address, false, 0);
        const std::string here = FormatAddress(c.address, analysis, true).utf8_string();
        // Collected by prefix instead of looked up, so that an additional "Deref" entry of another
        // notation would also be noticed.
        std::vector<std::string> derefs;
        for (const std::string& label : Labels(*menu))
            if (label.rfind("Deref", 0) == 0)
                derefs.push_back(label);
        EXPECT_EQ(derefs, c.derefs);
        if (c.derefs.empty()) {
            EXPECT_EQ(Labels(*menu).back(), "Calculate address...");
        }
        const std::string content = "Copy content at [" + here + "]";
        if (c.content.empty()) {
            EXPECT_FALSE(Has(*menu, content));
        } else {
            EXPECT_EQ(Labels(*Submenu(*menu, content)), c.content);
        }
        wxMenu* copy = Submenu(*menu, "Copy address " + here);
        ASSERT_NE(copy, nullptr);
        // The rows of this submenu stand in the order virtual address, offset, relative address,
        // so 1 and 2 are the two that may not exist for a place. The items stay in the menu and
        // are disabled.
        EXPECT_EQ(Items(*copy)[1]->IsEnabled(), c.offset);
        EXPECT_EQ(Items(*copy)[2]->IsEnabled(), c.rva);
        // "Goto" is expected to follow the file offset: at 0x2000, which has no bytes in the file,
        // it is disabled even though the place has a virtual and a relative address.
        EXPECT_EQ(Item(*menu, "Goto " + here)->IsEnabled(), c.offset);
    }
    // The offset menu leads to the dword's target.
    auto menu = panel->CreateAddressMenu(kOffsetPlace, false, 0);
    // File offset 0x250 belongs to .text, which starts at 0x200 in the file and at 0x1000 in the
    // mapping, so the target is 0x1050.
    EXPECT_EQ(dynamic_cast<const AddressClientData*>(Submenu(*menu, "Deref [ <Offset> ] (#250)")->GetClientObject())
                  ->GetAddress(),
              0x1050u);
}

TEST_F(ContextMenuTest, AddressMenuAnnotationsStringsAndStructures)
{
    auto analysis = Full().Build();
    ProjectPanel* panel = Open(analysis);
    // All ones: the title alone.
    auto none = panel->CreateAddressMenu(~std::uint64_t(0), true, 0);
    EXPECT_EQ(Items(*none).size(), 0u);
    EXPECT_EQ(none->GetClientObject(), nullptr);
    EXPECT_EQ(none->GetTitle(), wxString(analysis->ppa(~std::uint64_t(0), false, false)));

    // A string: once as "String %s" and, with the annotations, once more
    // under its own name.
    auto plain = panel->CreateAddressMenu(kString, false, 0);
    auto with = panel->CreateAddressMenu(kString, true, 0);
    // Takes the labels up to the first separator, which is where the nested menus stand. Comparing
    // this part exactly also proves that no unexpected element is listed.
    const auto top = [](const wxMenu& menu) {
        std::vector<std::string> labels;
        for (const std::string& label : Labels(menu)) {
            if (label == "-")
                break;
            labels.push_back(label);
        }
        return labels;
    };
    EXPECT_EQ(top(*plain), (std::vector<std::string>{"String http://x.test/", "Cross-references (7)"}));
    EXPECT_EQ(top(*with),
              (std::vector<std::string>{"String http://x.test/", "Cross-references (7)", "http://x.test/"}));
    wxMenu* nested = Submenu(*with, "http://x.test/");
    const auto* nestedData = dynamic_cast<const NoteClientData*>(nested->GetClientObject());
    ASSERT_NE(nestedData, nullptr);
    EXPECT_EQ(nestedData->GetAddress(), kString);

    // The elements of annotations that offer menu entries get menus of their
    // own, with their category's icon; a structure leaves out "Set user
    // data type".
    auto listed = std::make_shared<MenuNotes>(*analysis, MakeTag("TMNU"));
    // The category decides the icon expected for the nested menu, wxART_NOTE_MATCH. The second
    // note, 8 bytes further on, has the same category and no name.
    listed->Add(TestNote(kStructure, 4, NoteCategory::MATCH, L"listed"));
    listed->Add(TestNote(kStructure + 8, 4, NoteCategory::MATCH, L""));
    analysis->Annotate(listed, false);
    // The same kind of note at the same place, in an annotation without menu entries. It is absent
    // from the exact list checked below.
    auto unlisted = std::make_shared<testsupport::TestNotes>(*analysis, MakeTag("TNOM"));
    unlisted->Add(TestNote(kStructure, 4, NoteCategory::DATA, L"unlisted"));
    analysis->Annotate(unlisted, false);
    auto structure = panel->CreateAddressMenu(kStructure, true, 0);
    EXPECT_EQ(top(*structure), (std::vector<std::string>{"listed", "Header"}));
    EXPECT_EQ(Rows(*structure, {">listed|wxART_NOTE_MATCH"})[0], ">listed|wxART_NOTE_MATCH");
    const auto* listedData = dynamic_cast<const NoteClientData*>(Submenu(*structure, "listed")->GetClientObject());
    ASSERT_NE(listedData, nullptr);
    // Commands of the nested menu need the annotation as well as the element, so its client data
    // has to name the one the element came from.
    EXPECT_EQ(listedData->GetAnnotation(), listed);
    EXPECT_FALSE(Has(*structure, "Set user data type"));
    EXPECT_TRUE(Has(*structure, "Add user annotation")) << "the items follow the nested menus";
    EXPECT_FALSE(Has(*panel->CreateAddressMenu(kStructure, false, 0), "listed"));
    // A nameless element is left out.
    EXPECT_EQ(Labels(*panel->CreateAddressMenu(kStructure + 8, true, 0)).front().rfind("Preview data at", 0), 0u);
}

// Each kind of element the workspace has a menu for is offered by the menu
// of the address where its annotation finds it (the element's start), with the menu that kind's builder makes (its
// first item shows which); capability matches, whose elements have no menu
// of their own, are not.
TEST_F(ContextMenuTest, AddressMenusOfferTheElementsThatHaveMenus)
{
    // Derived in order to reach the element map and put a carved file in directly, without running
    // a search. The map is keyed by start, so a second file at the same start would replace the
    // first.
    struct CarvedFiles : SubFiles
    {
        using SubFiles::SubFiles;
        void Put(const SubFile& file) { m_elements[file.GetStart()] = file; }
    };
    // The added elements get addresses with no string, cross reference or other element of the
    // fixture, so the nested menu seen in each case can come from one annotation alone.
    auto analysis = Full()
                        .Highlight(0x1030, 4, NoteCategory::DATA, L"mark", L"text")
                        .Constants({Constant(0x1040, 4, L"CRC32", "crc", false)})
                        .CapaMatches({{0x1050, {"encode data using XOR"}}})
                        .Build();
    auto carved = std::make_shared<CarvedFiles>(*analysis);
    carved->Put(SubFile(0x1080, 8, L"carved.bin", nullptr, nullptr));
    analysis->Annotate(carved, false);
    ProjectPanel* panel = Open(analysis);

    struct Case
    {
        Address address;
        Tag tag;
        std::string name, firstItem;
    };
    const Case cases[] = {
        {kFunction, Functions::tag, "main", "Rename"},
        {kStructure, FileStructure::tag, "Header", "Display in structure view"},
        {0x1030, UserHighlights::tag, "mark", "Edit user annotation"},
        {0x1040, Constants::tag, "CRC32", "Search in other files ..."},
        {0x1080, SubFiles::tag, "carved.bin", "Open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto menu = panel->CreateAddressMenu(c.address, true, 0);
        // Has guards the lookup: a missing entry is then reported once, with the labels that were
        // found, instead of first by Item without them.
        wxMenu* element = Has(*menu, c.name) ? Submenu(*menu, c.name) : nullptr;
        ASSERT_NE(element, nullptr) << ::testing::PrintToString(Labels(*menu));
        EXPECT_EQ(Labels(*element).front(), c.firstItem);
        const auto* data = dynamic_cast<const NoteClientData*>(element->GetClientObject());
        ASSERT_NE(data, nullptr);
        // The first item shows which builder made the menu, and this shows that it was given the
        // right annotation.
        EXPECT_EQ(data->GetAnnotation(), analysis->GetAnnotation(c.tag));
        // Without the annotations only strings and cross references head it.
        EXPECT_FALSE(Has(*panel->CreateAddressMenu(c.address, false, 0), c.name));
    }
    // The first entry is already the common "Preview data at", so nothing is listed above it for
    // the capability match at 0x1050.
    EXPECT_EQ(Labels(*panel->CreateAddressMenu(0x1050, true, 0)).front().rfind("Preview data at", 0), 0u);
}

TEST_F(ContextMenuTest, TextsFromTheFileStayPlainTextInLabels)
{
    // Longer than the label limit: 300 characters are expected to come out as the first 200 and
    // three dots.
    const std::wstring longText(300, L'x');
    auto analysis = AnalysisBuilder(FixtureBytes(), L"texts.bin")
                        .Mapping(0x400000, {Region(0x1000, 0x100, 0x200, 0x100, 0x401000, true, L".text")})
                        .Strings({String(0x1004, 6, String::SCAN, String::ASCII, L"a&b\tc"),
                                  String(0x1020, 300, String::SCAN, String::ASCII, longText)})
                        .Build();
    ProjectPanel* panel = Open(analysis);
    // "&" is no mnemonic and the tab starts no shortcut.
    auto menu = panel->CreateAddressMenu(0x1004, true, 0);
    // The ampersand must be escaped in the menu, or wxWidgets would swallow it as a mnemonic mark.
    // The tab is replaced by a space, since what follows a tab in a label is taken as a shortcut.
    EXPECT_EQ(Labels(*menu)[0], "String a&b c");
    EXPECT_EQ(Labels(*menu)[1], "a&b c");
    // The same text reaches the label by another way here, through the "String" submenu of an
    // element's menu, so the cleaning has to hold there too.
    const TestNote over(0x1004, 1, NoteCategory(0), L"over");
    EXPECT_TRUE(Has(*panel->CreateContextMenu(nullptr, &over, 0x1004, false), "String a&b c"));
    // A long string is cut.
    EXPECT_EQ(Labels(*panel->CreateAddressMenu(0x1020, false, 0))[0], "String " + std::string(200, 'x') + "...");
}

// ---------------------------------------------------------------------------
// Commands sent from submenus find their data.

TEST_F(ContextMenuTest, CommandsFromSubmenusFindTheirMenusData)
{
    auto analysis = Full().Build();
    ProjectPanel* panel = Open(analysis);
    auto functions = Component<Functions>(analysis);
    const Function* main = functions->FindAt(kFunction);
    auto menu = panel->CreateContextMenu(functions, main, kFunction, false);
    wxMenu* fill = Submenu(*menu, "Fill");
    ASSERT_NE(fill, nullptr);
    // Watched as a range although the menu was built for an element, since the "Zero out" handler
    // needs an address and a size and nothing more.
    FoundData<RangeClientData> found;
    found.Watch(*menu, *fill, "Zero out");
    Choose(*fill, "Zero out");
    ASSERT_EQ(found.calls, 1);
    // The handler is bound on the top menu, yet the event still names the submenu as its source.
    // The data is read from that source, which is why each submenu with commands needs a client
    // object of its own.
    EXPECT_EQ(found.source, fill);
    ASSERT_NE(found.data, nullptr) << "a note's data is a range";
    EXPECT_EQ(found.data->GetAddress(), kFunction);
    EXPECT_EQ(found.data->GetSize(), 0x10u);

    // The bookmark items run their closures with the menu's address.
    auto address = panel->CreateAddressMenu(0x1004, false, 0);
    Choose(*Submenu(*address, "Toggle bookmark"), "7: - ");
    // Bookmark 7 was free, so its item read "7: - " with the space at the end, and choosing it
    // sets the bookmark to the menu's address.
    EXPECT_EQ(Component<UserBookmarks>(analysis)->GetBookmark(7), 0x1004u);
    // The labels are fixed when the menu is built, so a new menu is needed to see the bookmark
    // just set. Choosing the same number again at its own address removes it.
    address = panel->CreateAddressMenu(0x1004, false, 0);
    const std::string set = "7: " + FormatAddress(0x1004, analysis, false).utf8_string() + " (this one)";
    Choose(*Submenu(*address, "Toggle bookmark"), set);
    EXPECT_EQ(Component<UserBookmarks>(analysis)->GetBookmark(7), kNoAddress);

    // A command inside a nested "Deref" menu acts on its target.
    address = panel->CreateAddressMenu(kChain, false, 0);
    // Points into the menu assigned just above. The next assignment to `address` would destroy it.
    wxMenu* deref = Submenu(*address, "Deref [ <RVA> ] (@1020)");
    FoundData<AddressClientData> target;
    // The nested menu is both holder and place of the handler here, as the test asks which address
    // the command finds and not how far the event travels.
    target.Watch(*deref, *deref, "Calculate address...");
    Choose(*deref, "Calculate address...");
    ASSERT_NE(target.data, nullptr);
    EXPECT_EQ(target.data->GetAddress(), 0x1020u);
}

TEST_F(ContextMenuTest, AHandlerFindsNothingInAMenuOfAnotherClass)
{
    wxMenu withAddress, withText, without;
    // The menu takes ownership of the object and deletes it, so these need no delete although the
    // menus are on the stack.
    withAddress.SetClientObject(new AddressClientData(4));
    withText.SetClientObject(new wxStringClientData("x"));
    for (wxMenu* menu : {&withAddress, &withText, &without}) {
        // The event is made by hand and given just a source, because the class check in
        // GetMenuClientData depends on nothing else.
        wxCommandEvent event(wxEVT_MENU, 1);
        event.SetEventObject(menu);
        EXPECT_EQ(GetMenuClientData<NoteClientData>(event), nullptr);
        EXPECT_EQ(GetMenuClientData<MultiStringsClientData>(event), nullptr);
        // An address alone is not a range: the lookup works from a derived class to its base and
        // not the other way, so a handler that needs a size gets null instead of a wrong object.
        EXPECT_EQ(GetMenuClientData<RangeClientData>(event), nullptr);
    }
    wxCommandEvent event(wxEVT_MENU, 1);
    event.SetEventObject(&withAddress);
    // The counterpart to the null results: with the right class the same menu does give its data,
    // so the checks above do not pass merely because the lookup finds nothing.
    EXPECT_NE(GetMenuClientData<AddressClientData>(event), nullptr);
}

// ---------------------------------------------------------------------------
// Lists, rules and text.

TEST_F(ContextMenuTest, MenusOfSeveralSelectedEntries)
{
    auto analysis = Full().Build();
    ProjectPanel* panel = Open(analysis);
    auto strings = Component<Strings>(analysis);
    auto functions = Component<Functions>(analysis);
    std::vector<std::shared_ptr<const String>> twoStrings = {strings->GetStrings()[0], strings->GetStrings()[1]};
    // A handle that shares ownership with the annotation and points at the function stored in it,
    // as the menu takes shared pointers while FindAt returns a plain one.
    std::vector<std::shared_ptr<const Function>> oneFunction = {
        std::shared_ptr<const Function>(functions, functions->FindAt(kFunction))};
    std::vector<std::shared_ptr<const Note>> files = {std::make_shared<SubFile>(0x1000, 4, L"a", nullptr, nullptr),
                                                      std::make_shared<SubFile>(0x1004, 4, L"b", nullptr, nullptr)};

    auto stringMenu = panel->CreateMultiStringsMenu(twoStrings);
    // The count is put in front of a fixed plural, so a single function below reads "1 functions
    // selected".
    EXPECT_EQ(stringMenu->GetTitle(), "2 strings selected");
    ExpectRows(*stringMenu, {"Copy all|wxART_COPY_TEXT", "-", "Add to Yara rule  (string)|wxART_VIEW_SIGS|off",
                             "Add to new Yara rule (string)|wxART_SIG_ADD", "-", ">Fill|wxART_EDIT"});
    ExpectRows(*Submenu(*stringMenu, "Fill"),
               {"Zero out|wxART_EDIT_DEL", "-", "Zero out all but these strings|wxART_EDIT_ADD"});
    ExpectSubmenusCarry<MultiStringsClientData>(*stringMenu);

    auto functionMenu = panel->CreateMultiFunctionsMenu(oneFunction);
    EXPECT_EQ(functionMenu->GetTitle(), "1 functions selected");
    ExpectRows(*functionMenu,
               {"Copy function names|wxART_COPY_TEXT", "-", "Add to Yara rule  (disassembly)|wxART_DISASM|off",
                "Add to Yara rule  (disassembly, magic mask)|wxART_MAGIC|off",
                "Add to new Yara rule (disassembly)|wxART_DISASM",
                "Add to new Yara rule (disassembly, magic mask)|wxART_MAGIC", "-", ">Fill|wxART_EDIT"});
    ExpectRows(*Submenu(*functionMenu, "Fill"),
               {"Zero out|wxART_EDIT_DEL", "Fill with nop|wxART_EDIT_DEL", "-",
                "Zero out all but these functions|wxART_EDIT_ADD",
                "Fill with nop all but these functions|wxART_EDIT_ADD"});
    ExpectSubmenusCarry<MultiFunctionsClientData>(*functionMenu);

    auto fileMenu = panel->CreateMultiFilesMenu(files);
    EXPECT_EQ(fileMenu->GetTitle(), "2 files selected");
    ExpectRows(*fileMenu, {"Dump all to ...|wxART_DUMP"});
    ASSERT_NE(dynamic_cast<const MultiFilesClientData*>(fileMenu->GetClientObject()), nullptr);
    // The vectors hold shared pointers, so equality means the same objects in the same order, not
    // copies with equal content.
    EXPECT_EQ(dynamic_cast<const MultiFilesClientData*>(fileMenu->GetClientObject())->GetElements(), files);

    // The handles keep the elements when the analysis lets go of them.
    FoundData<MultiStringsClientData> found;
    wxMenu* fill = Submenu(*stringMenu, "Fill");
    // The watch is set up while the lists still exist. The test then drops its own handles and
    // replaces the strings in the analysis, and sends the command last, so the text read at the
    // end must come through the handles in the client data.
    found.Watch(*stringMenu, *fill, "Zero out all but these strings");
    twoStrings.clear();
    strings.reset();
    analysis->Annotate(Strings::FromList({}), false);
    Choose(*fill, "Zero out all but these strings");
    ASSERT_NE(found.data, nullptr);
    ASSERT_EQ(found.data->GetElements().size(), 2u);
    EXPECT_EQ(found.data->GetElements()[0]->GetText(), L"http://x.test/");

    // Empty lists: the title alone.
    std::unique_ptr<wxMenu> empty[] = {panel->CreateMultiStringsMenu({}), panel->CreateMultiFunctionsMenu({}),
                                       panel->CreateMultiFilesMenu({})};
    // With no client object and no items there is no command that could run on an empty list.
    for (const auto& menu : empty) {
        EXPECT_EQ(Items(*menu).size(), 0u);
        EXPECT_EQ(menu->GetClientObject(), nullptr);
    }
    EXPECT_EQ(panel->CreateMultiStringsMenu({})->GetTitle(), "0 strings selected");
}

TEST_F(ContextMenuTest, RuleAndTextMenus)
{
    auto analysis = Full().Build();
    ProjectPanel* panel = Open(analysis);
    ScanRule rule;
    rule.name = "Readable name";
    rule.id = "rule_identifier";
    auto yara = panel->CreateYaraRuleMenu(rule);
    EXPECT_EQ(yara->GetTitle(), "Readable name");
    // The identifier and not the title is stored, because the scan commands look a rule up by it;
    // the message checked below quotes it.
    EXPECT_EQ(dynamic_cast<const wxStringClientData*>(yara->GetClientObject())->GetData(), "rule_identifier");
    ExpectRows(*yara, {"Open rule in editor|wxART_VIEW_SIGS", "Find matching patterns in current file|wxART_FIND",
                       "Scan other files ...|wxART_CORPUS_SEARCH",
                       "Scan other files (partial matches allowed) ...|wxART_CORPUS_SEARCH"});
    // Both scans look the rule up by its identifier in the last Yara scan,
    // which this analysis does not have.
    for (const char* item : {"Scan other files ...", "Scan other files (partial matches allowed) ..."}) {
        // Has to exist before the command is sent, since a modal dialog would otherwise wait for
        // an answer that never comes. It is made anew in each round, so the messages of the first
        // scan do not count for the second.
        guitest::WhenModal answer([](wxDialog*) {});
        Choose(*yara, item);
        EXPECT_EQ(answer.GetMessages(), (std::vector<wxString>{"The last Yara scan has no rule rule_identifier"}))
            << item;
    }

    capa::RuleDefinition capaRule;
    // A capability rule is given just a name here, which serves both as the title and as the
    // stored key.
    capaRule.name = "encrypt data using RC4";
    auto capaMenu = panel->CreateCapaRuleMenu(capaRule);
    EXPECT_EQ(capaMenu->GetTitle(), "encrypt data using RC4");
    EXPECT_EQ(dynamic_cast<const wxStringClientData*>(capaMenu->GetClientObject())->GetData(),
              "encrypt data using RC4");
    ExpectRows(*capaMenu, {"Open rule in editor|wxART_VIEW_CAPA", "Find matches in current file|wxART_FIND"});

    auto text = panel->CreateStringMenu("some text");
    EXPECT_EQ(text->GetTitle(), "string menu");
    // The last row is a separator with nothing below it, and Rows reports it like any other, so it
    // belongs to the expected list.
    ExpectRows(*text, {"Copy|wxART_COPY",
                       "-",
                       "Open as utf8|wxART_FILE_OPEN",
                       "Open in new tab as utf8|wxART_FILE_OPEN_NEW",
                       "Dump to file (utf8)|wxART_DUMP",
                       "-",
                       "Download and Analyze|wxART_DOWNLOAD",
                       "-",
                       "Search in current file ...|wxART_FIND",
                       "Search in other files ...|wxART_CORPUS_SEARCH|off",
                       "-",
                       ">Add selection to Yara|wxART_NOTE_MATCH",
                       "-"});
    // Plain text has no bytes at a place in the file, and this submenu has two items in place of
    // the pattern and disassembly forms that elements offer.
    ExpectRows(*Submenu(*text, "Add selection to Yara"),
               {"Add to Yara rule  (string)|wxART_VIEW_SIGS|off", "Add to new Yara rule (string)|wxART_SIG_ADD"});
    ExpectSubmenusCarry<wxStringClientData>(*text);
}

// ---------------------------------------------------------------------------
// Analyses without the user annotations or the selection (preview
// workspaces, text files) still get every menu.

TEST_F(ContextMenuTest, MenusOfAnAnalysisWithoutUserAnnotations)
{
    auto analysis = Bare();
    ProjectPanel* panel = Open(analysis);
    StatusLog log;
    // The annotations' elements are asked for although the analysis has none of the user ones, so
    // the lookups themselves are exercised. The labels then take their "Add" form.
    auto address = panel->CreateAddressMenu(kChain, true, 0);
    EXPECT_TRUE(Has(*address, "Add comment"));
    EXPECT_TRUE(Has(*address, "Force function start"));
    EXPECT_TRUE(Has(*address, "Add user annotation"));
    // Without a bookmark annotation the nine numbers are still offered, and they read as free.
    EXPECT_EQ(Labels(*Submenu(*address, "Toggle bookmark"))[0], "1: - ");
    const TestNote note(0x1004, 4, NoteCategory(0), L"plain");
    EXPECT_TRUE(Has(*panel->CreateContextMenu(nullptr, &note, 0x1004, true), "Goto end"));
    // Made by hand because this analysis has no code annotation to find an instruction in. It
    // covers the item labels that depend on user comments at its address.
    const Instruction insn(0x1000, 1, 0);
    EXPECT_TRUE(Has(*panel->CreateContextMenu(nullptr, &insn, 0x1000, true), "Add comment"));
    EXPECT_EQ(Items(*panel->CreateSelectionMenu()).size(), 0u);
    // Nothing was logged as missing: the menus did not ask for the user
    // annotations as if they were expected.
    for (const auto& entry : analysis->GetLog())
        EXPECT_EQ(entry.message.find("missing annotation"), std::string::npos) << entry.message;
}

} // namespace

} // namespace contextmenus_test
