// The address entry: what each kind of text resolves to through the mapping
// and the symbols of an analysis, its colour, its completion and its events.
#include "engine/core/analysis.h"
#include "engine/components.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "gui/toolkit/addressctrl.h"
#include "gui/toolkit/choice.h"
#include "tests/support/guitest.h"
#include "tests/support/analysisbuilder.h"

#include <gtest/gtest.h>
#include <wx/combo.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/textctrl.h>
#include <wx/tooltip.h>
#include <wx/uiaction.h>

#include <memory>
#include <string>
#include <vector>

namespace addressctrl_test {

namespace {

constexpr std::uint64_t kNone = AddressCtrl::kNone;
const wxColour kInvalid(255, 235, 235);

// The background the user sees: a combo control colours its text field.
wxColour EntryBackground(const AddressCtrl* ctrl)
{
    if (auto* combo = dynamic_cast<wxComboCtrl*>(ctrl->entryWindow))
        return combo->GetTextCtrl()->GetBackgroundColour();
    return ctrl->entryWindow->GetBackgroundColour();
}

// Symbols as a later code analysis would publish them.
class TestSymbols : public zefra::Symbols
{
public:
    using Symbols::Symbols;
    void Add(zefra::Address address, const wchar_t* name)
    {
        AddOwned(std::make_shared<zefra::Symbol>(address, 1, zefra::Symbol::LABEL, name, name));
    }
};

// One region: addresses 0x1000..0x10FF, file offsets 0x200..0x2FF, virtual
// addresses 0x401000..0x4010FF under the image base 0x400000.
std::shared_ptr<zefra::Analysis> MakeAnalysis(bool withSymbols)
{
    auto analysis = testsupport::MakeMappedAnalysis();
    if (withSymbols) {
        auto symbols = std::make_shared<TestSymbols>();
        symbols->Add(0x1000, L"EntryPoint");
        symbols->Add(0x1001, L"EntryPointEx");
        symbols->Add(0x1020, L"cafe");
        symbols->Add(0x1050, L"401030");  // a name that also reads as a mapped virtual address
        symbols->Add(0x1060, L"Alpha2");   // equal lengths: the lower address is met first
        symbols->Add(0x1070, L"Alpha1");
        symbols->Add(0x1080, L"Trail ");   // ends in a blank, which the parser trims away
        analysis->Annotate(symbols, false);
    }
    return analysis;
}

class AddressCtrlTest : public testing::Test
{
protected:
    void SetUp() override
    {
        frame = new wxFrame(nullptr, wxID_ANY, "address", wxPoint(20, 20), wxSize(500, 200));
        panel = new wxPanel(frame);
        sizer = new wxBoxSizer(wxVERTICAL);
        panel->SetSizer(sizer);
        panel->Bind(EVT_ADDRESS_CHANGED, [this](AddressEvent& e) { changed.push_back(e); });
        panel->Bind(EVT_ADDRESS_ENTER, [this](AddressEvent& e) { entered.push_back(e); });
    }
    void TearDown() override
    {
        frame->Destroy();
        guitest::Flush();
    }

    AddressCtrl* Make(std::shared_ptr<zefra::Analysis> analysis, const std::vector<std::string>& history = {})
    {
        auto* ctrl = new AddressCtrl(panel, 77, std::move(analysis), wxDefaultPosition, wxSize(400, -1), history);
        sizer->Add(ctrl, 0, wxEXPAND | wxALL, 10);
        panel->Layout();
        frame->Show();
        EXPECT_TRUE(guitest::WaitFor([&] { return frame->IsShownOnScreen(); }));
        guitest::Flush();
        return ctrl;
    }

    // Sets the text and returns the address it resolved to, after checking
    // that the colour and the last posted event agree with it.
    std::uint64_t Resolve(AddressCtrl* ctrl, const wxString& text)
    {
        changed.clear();
        ctrl->entry->SetValue(text);
        EXPECT_TRUE(changed.empty()) << "the event is posted, not sent";
        guitest::Flush();
        EXPECT_FALSE(changed.empty());
        if (!changed.empty()) {
            EXPECT_EQ(changed.back().GetAddress(), ctrl->address);
        }
        EXPECT_EQ(EntryBackground(ctrl) == kInvalid, ctrl->address == kNone) << text;
        return ctrl->address;
    }

    wxFrame* frame = nullptr;
    wxPanel* panel = nullptr;
    wxBoxSizer* sizer = nullptr;
    std::vector<AddressEvent> changed;
    std::vector<AddressEvent> entered;
};

TEST_F(AddressCtrlTest, ResolvesEachKindOfText)
{
    auto* ctrl = Make(MakeAnalysis(true));
    struct Case
    {
        const char* text;
        std::uint64_t address;
    };
    const Case cases[] = {
        {"401010", 0x1010},              // virtual address
        {"0x401010", 0x1010},            // with the prefix
        {"  401010\t", 0x1010},          // blanks around are trimmed
        {"@1010", 0x1010},               // relative virtual address
        {"@0x10ff", 0x10FF},
        {"@100001010", kNone},           // wider than 32 bits: not wrapped onto 0x1010
        {"@2000", kNone},                // unmapped
        {"#210", 0x1010},                // file offset
        {"#2ff", 0x10FF},
        {"#300", kNone},                 // past the region
        {"#", kNone},
        {"@", kNone},
        {"#zz", kNone},                  // not hexadecimal, and never a symbol search
        {"#cafe", kNone},
        {"@cafe", kNone},
        {"#FFFFFFFFFFFFFFFFF", kNone},   // out of range
        {"cafe", 0x1020},                // hexadecimal, but not a mapped address: the symbol
        {"401030", 0x1030},              // a mapped address wins over the symbol of that name
        {"EntryPoint", 0x1000},
        {"EntryPointEx", 0x1001},
        {"entrypoint", kNone},           // names match case-sensitively ...
        {"", kNone},
        {"   ", kNone},
        {"nosuchname", kNone},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Resolve(ctrl, c.text), c.address) << c.text;
    EXPECT_EQ(changed.back().GetId(), 77);
    EXPECT_EQ(changed.back().GetEventObject(), ctrl);
}

TEST_F(AddressCtrlTest, CompletesTheShortestSymbolName)
{
    auto* ctrl = Make(MakeAnalysis(true));
    EXPECT_EQ(Resolve(ctrl, "Ent"), 0x1000u);
    EXPECT_EQ(ctrl->GetValue(), "EntryPoint");
    long from = 0, to = 0;
    ctrl->entry->GetSelection(&from, &to);
    EXPECT_EQ(from, 3);
    EXPECT_EQ(to, 10);
    // One for the completed text (parsed within the outer parse), one for the
    // text that was typed; both carry the symbol.
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0].GetAddress(), 0x1000u);
    EXPECT_EQ(changed[1].GetAddress(), 0x1000u);

    EXPECT_EQ(Resolve(ctrl, "Alp"), 0x1060u);
    EXPECT_EQ(ctrl->GetValue(), "Alpha2");

    // The completed name resolves only without its trailing blank trimmed
    // off, so the nested parse finds no exact name: it must stop there.
    EXPECT_EQ(Resolve(ctrl, "Tra"), kNone);
    EXPECT_EQ(ctrl->GetValue(), "Trail ");
}

TEST_F(AddressCtrlTest, TypingCompletesAndBackspaceDoesNot)
{
    auto* ctrl = Make(MakeAnalysis(true));
    ctrl->entryWindow->SetFocus();
    ASSERT_TRUE(guitest::WaitFor([&] { return ctrl->entryWindow->HasFocus(); }));
    wxUIActionSimulator sim;
    sim.Text("Ent");
    ASSERT_TRUE(guitest::WaitFor([&] { return ctrl->GetValue() == "EntryPoint" && ctrl->address == 0x1000; }))
        << ctrl->GetValue();
    long from = 0, to = 0;
    ctrl->entry->GetSelection(&from, &to);
    EXPECT_EQ(from, 3);
    EXPECT_EQ(to, 10);

    sim.Char(WXK_BACK);
    ASSERT_TRUE(guitest::WaitFor([&] { return ctrl->GetValue() == "Ent"; })) << ctrl->GetValue();
    guitest::Flush();
    EXPECT_EQ(ctrl->address, kNone);
    EXPECT_EQ(EntryBackground(ctrl), kInvalid);

    // Typing again completes again.
    sim.Char('r');
    ASSERT_TRUE(guitest::WaitFor([&] { return ctrl->GetValue() == "EntryPoint"; })) << ctrl->GetValue();
    EXPECT_EQ(ctrl->address, 0x1000u);
}

TEST_F(AddressCtrlTest, EnterIsPostedOnlyForAnAddress)
{
    auto* ctrl = Make(MakeAnalysis(true));
    ctrl->entryWindow->SetFocus();
    ASSERT_TRUE(guitest::WaitFor([&] { return ctrl->entryWindow->HasFocus(); }));
    wxUIActionSimulator sim;

    ctrl->entry->SetValue("#nothex");
    guitest::Flush();
    sim.Char(WXK_RETURN);
    guitest::WaitFor([&] { return !entered.empty(); }, std::chrono::milliseconds(300));
    EXPECT_TRUE(entered.empty());

    ctrl->entry->SetValue("#210");
    guitest::Flush();
    sim.Char(WXK_RETURN);
    ASSERT_TRUE(guitest::WaitFor([&] { return !entered.empty(); }));
    guitest::Flush();
    ASSERT_EQ(entered.size(), 1u);
    EXPECT_EQ(entered[0].GetAddress(), 0x1010u);
    EXPECT_EQ(entered[0].GetId(), 77);
    EXPECT_EQ(entered[0].GetEventObject(), ctrl);
}

TEST_F(AddressCtrlTest, WithoutSymbolsNamesResolveToNothing)
{
    auto analysis = MakeAnalysis(false);
    auto* ctrl = Make(analysis);
    EXPECT_EQ(Resolve(ctrl, "EntryPoint"), kNone);
    EXPECT_EQ(Resolve(ctrl, "401000"), 0x1000u);
    // The missing annotation is skipped, not looked up.
    for (const auto& entry : analysis->GetLog())
        EXPECT_NE(entry.code, 3) << entry.ToString();
}

TEST_F(AddressCtrlTest, PlainFieldHelpIconAndFirstEvent)
{
    auto* ctrl = Make(MakeAnalysis(true));
    EXPECT_NE(dynamic_cast<wxTextCtrl*>(ctrl->entryWindow), nullptr);
    EXPECT_EQ(ctrl->entryWindow->GetName(), "text");
    EXPECT_TRUE(ctrl->entryWindow->HasFlag(wxTE_PROCESS_ENTER));
    // The empty text was parsed on construction: red, and one event for it.
    EXPECT_EQ(ctrl->address, kNone);
    EXPECT_EQ(EntryBackground(ctrl), kInvalid);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].GetAddress(), kNone);
    EXPECT_EQ(ctrl->entryWindow->GetForegroundColour(), *wxBLACK);
    EXPECT_EQ(Resolve(ctrl, "401000"), 0x1000u);
    EXPECT_FALSE(ctrl->entryWindow->UseForegroundColour()) << "back to the default colours";
    EXPECT_FALSE(ctrl->entryWindow->UseBackgroundColour());

    auto* help = dynamic_cast<wxStaticBitmap*>(wxWindow::FindWindowByName("staticBitmap", ctrl));
    ASSERT_NE(help, nullptr);
    ASSERT_NE(help->GetToolTip(), nullptr);
    EXPECT_EQ(help->GetToolTip()->GetTip(), "Address can be either:\n- 40125a -> virtual address\n- @125a -> RVA\n"
                                            "- #65a -> file offset\n- EntryPoint -> symbol name");
    EXPECT_TRUE(help->GetBitmap().IsOk());
}

TEST_F(AddressCtrlTest, HistoryGivesACombo)
{
    auto* ctrl = Make(MakeAnalysis(true), {"401010", "cafe", "@10"});
    auto* combo = dynamic_cast<wxComboCtrl*>(ctrl->entryWindow);
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->GetName(), "comboBox");
    EXPECT_EQ(combo->GetValue(), "401010");
    long from = 0, to = 0;
    combo->GetSelection(&from, &to);
    EXPECT_EQ(from, 0);
    EXPECT_EQ(to, 6);
    auto* popup = dynamic_cast<wxListViewComboPopup*>(combo->GetPopupControl());
    ASSERT_NE(popup, nullptr);
    ASSERT_EQ(popup->GetCount(), 3u);
    EXPECT_EQ(popup->GetString(0), "401010");
    EXPECT_EQ(popup->GetString(2), "@10");

    // The first entry was parsed on construction.
    EXPECT_EQ(ctrl->address, 0x1010u);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].GetAddress(), 0x1010u);

    // Editing the combo's text parses it like the plain field.
    EXPECT_EQ(Resolve(ctrl, "#zz"), kNone);
    EXPECT_EQ(Resolve(ctrl, "cafe"), 0x1020u);
    EXPECT_EQ(Resolve(ctrl, "Ent"), 0x1000u);
    EXPECT_EQ(combo->GetValue(), "EntryPoint");
    combo->GetSelection(&from, &to);
    EXPECT_EQ(from, 3);
    EXPECT_EQ(to, 10);
}

TEST_F(AddressCtrlTest, EventsCloneWithTheirAddress)
{
    AddressEvent event(EVT_ADDRESS_ENTER, 5, 0x1234);
    std::unique_ptr<wxEvent> copy(event.Clone());
    auto* clone = dynamic_cast<AddressEvent*>(copy.get());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->GetAddress(), 0x1234u);
    EXPECT_EQ(clone->GetEventType(), EVT_ADDRESS_ENTER);
    EXPECT_EQ(clone->GetId(), 5);
    EXPECT_NE(EVT_ADDRESS_CHANGED, EVT_ADDRESS_ENTER);
}

} // namespace

} // namespace addressctrl_test
