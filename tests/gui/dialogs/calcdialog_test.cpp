// The calculator, driven with real keys and clicks: its evaluation through
// the data module calc after the user stops typing, the hexadecimal display
// and the numbers it reads, the goto buttons after the mapping, errors, the
// last good input, and a window that stays responsive while Python is busy
// (a long evaluation replaced or closed, a script holding the interpreter).
// The module's own answers are tested through the function runner.
#include "engine/core/environment.h"
#include "gui/app/configstore.h"
#include "gui/app/pymodule.h"
#include "gui/app/pyrunner.h"
#include "gui/dialogs/calcdialog.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/heldinterpreter.h"
#include "tests/support/settingguard.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace calcdialog_test {

namespace {

using testsupport::AnalysisBuilder;
using zefra::Region;

const wxColour kErrorBackground(255, 235, 235);
constexpr std::uint64_t kLocation = 0x1234;
// A loop of Python instructions that would run for days.
const char* const kEndless = "any(i < 0 for i in range(10**15))";

void StartInterpreter()
{
    if (!Py_IsInitialized())
        SetScriptEnvironment(GetTestApp().GetAnalysisEnvironment());
}

// 0x110 bytes counting up (byte i is i), image base 0x400000:
//   addresses 0x1000..0x10FF: file 0x000..0x0FF, VA 0x401000.. (RVA 0x1000..)
//   addresses 0x2000..0x200F: file 0x100..0x10F, VA 0x1003FFFF0.. (RVA
//   0xFFFFFFF0..0xFFFFFFFF, so the mapping itself knows RVA 0xFFFFFFFF)
// The selection is the addresses 0x1010..0x101F.
std::shared_ptr<zefra::Analysis> MakeAnalysis(bool select = true)
{
    StartInterpreter();
    AnalysisBuilder builder(testsupport::SteppedBytes(0x110, 1), L"calc.bin");
    builder.Mapping(0x400000, {Region(0x1000, 0x100, 0, 0x100, 0x401000, true, L".text"),
                               Region(0x2000, 0x10, 0x100, 0x10, 0x1003FFFF0ull, true, L".high")});
    if (select)
        builder.Select(0x1010, 0x1020);
    return builder.Build(GetTestApp().GetAnalysisEnvironment());
}

class CalcDialogTest : public testing::Test
{
protected:
    void SetUp() override
    {
        GetTestApp().GetCache()->Write("GUI/LastCalcInput", wxString());
        GetTestApp().GetCache()->Write("GUI/ShowHexadecimalNumbers", true);
        m_analysis = MakeAnalysis();
        ASSERT_NE(m_analysis, nullptr);
    }

    void TearDown() override
    {
        if (m_dialog)
            m_dialog->Destroy();
        guitest::Flush();
    }

    // Opens the calculator over m_analysis (the workspace in front) without
    // waiting for its first evaluation.
    CalcDialog* Open()
    {
        CalcContext context;
        context.current = [this] { return std::make_pair(m_analysis, kLocation); };
        context.show = [this](std::uint16_t id, std::uint64_t address) { m_shown.emplace_back(id, address); };
        m_dialog = new CalcDialog(GetTestApp(), nullptr, std::move(context));
        m_dialog->Show();
        EXPECT_TRUE(guitest::WaitFor([&] { return m_dialog->IsShownOnScreen(); }));
        guitest::Settle();
        EXPECT_TRUE(m_input.Focus(m_dialog->GetInput()));
        return m_dialog;
    }

    bool WaitEvaluated() { return guitest::WaitFor([&] { return !m_dialog->IsEvaluating(); }); }

    // Types `text` over the input and waits for its evaluation.
    void Enter(const wxString& text)
    {
        guitest::Retype(m_input, m_dialog->GetInput(), text);
        ASSERT_EQ(m_dialog->GetInput()->GetValue(), text);
        ASSERT_TRUE(WaitEvaluated()) << text;
    }

    wxString Output() const { return m_dialog->GetOutput()->GetValue(); }
    bool ShowsError() const
    {
        return m_dialog->GetOutput()->GetBackgroundColour() == kErrorBackground &&
               m_dialog->GetOutput()->GetForegroundColour() == *wxBLACK;
    }
    wxString LastInput() const { return GetTestApp().GetCache()->Read("GUI/LastCalcInput", "(none)"); }

    // Whether the interpreter is free again (a running evaluation ended).
    bool InterpreterFree() const
    {
        return guitest::WaitFor([&] { return TryLockInterpreter(*m_analysis->GetPyEnv()).owns_lock(); });
    }

    testsupport::SettingGuard m_lastInput{GetTestApp().GetCache(), "GUI/LastCalcInput"};
    testsupport::SettingGuard m_hexadecimal{GetTestApp().GetCache(), "GUI/ShowHexadecimalNumbers"};
    std::shared_ptr<zefra::Analysis> m_analysis;
    wxWeakRef<CalcDialog> m_dialog;
    std::vector<std::pair<std::uint16_t, std::uint64_t>> m_shown;
    guitest::UserInput m_input;
};

// A number is shown in hexadecimal while the box is ticked; a click on the
// box evaluates again and shows the text as returned.
TEST_F(CalcDialogTest, HexadecimalOutputFollowsTheCheckBox)
{
    Open();
    ASSERT_TRUE(WaitEvaluated());
    Enter("4096");
    EXPECT_EQ(Output(), "0x1000");
    EXPECT_TRUE(m_dialog->GetHexadecimal()->IsEnabled());
    EXPECT_EQ(m_dialog->GetValue(), 4096u);
    guitest::ClickMiddle(m_input, m_dialog->GetHexadecimal());
    ASSERT_FALSE(m_dialog->GetHexadecimal()->GetValue());
    ASSERT_TRUE(WaitEvaluated());
    EXPECT_EQ(Output(), "4096");
    EXPECT_FALSE(ShowsError());
    guitest::ClickMiddle(m_input, m_dialog->GetHexadecimal());
    ASSERT_TRUE(WaitEvaluated());
    EXPECT_EQ(Output(), "0x1000");
}

// The returned text is read with its base ("0x" hexadecimal, a leading 0
// octal) and must be a number as a whole; anything else disables the box.
TEST_F(CalcDialogTest, ResultTextsAreReadAsNumbersWithTheirBase)
{
    struct Case
    {
        const char* expression;
        const char* shown;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"'0x10'", "0x10", 16},
        {"'010'", "0x8", 8},
        {"'0X1F'", "0x1f", 31},
        {"v", "0x1234", kLocation},
        {"2**64 - 1", "0xffffffffffffffff", ~std::uint64_t(0)},
        {"'12ab'", "12ab", std::nullopt},
        {"'08'", "08", std::nullopt},
        {"'0x'", "0x", std::nullopt},
        {"'-1'", "-1", std::nullopt},
        {"' 7'", " 7", std::nullopt},
        {"2**64", "18446744073709551616", std::nullopt},
        {"b'MZ'", "b'MZ'", std::nullopt},
    };
    Open();
    ASSERT_TRUE(WaitEvaluated());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        Enter(c.expression);
        EXPECT_EQ(Output(), c.shown);
        EXPECT_FALSE(ShowsError());
        EXPECT_EQ(m_dialog->GetHexadecimal()->IsEnabled(), c.value.has_value());
        if (c.value) {
            EXPECT_EQ(m_dialog->GetValue(), *c.value);
        }
    }
}

// Each goto button is enabled when the mapping has the value as its kind of
// address; RVA 0xFFFFFFFF never counts, though this mapping knows it.
TEST_F(CalcDialogTest, GotoButtonsFollowTheMapping)
{
    ASSERT_NE(m_analysis->GetMapping()->Rva2Ea(0xFFFFFFFFu), zefra::kNoAddress);
    struct Case
    {
        const char* expression;
        bool va, rva, offset;
    };
    const Case cases[] = {
        {"0x1000", false, true, false},      {"0x401000", true, false, false},
        {"0x10", false, false, true},        {"4294967294", false, true, false},
        {"4294967295", false, false, false}, {"0x1003FFFFF", true, false, false},
        {"'text'", false, false, false},
    };
    Open();
    ASSERT_TRUE(WaitEvaluated());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        Enter(c.expression);
        EXPECT_EQ(m_dialog->GetGotoVa()->IsEnabled(), c.va);
        EXPECT_EQ(m_dialog->GetGotoRva()->IsEnabled(), c.rva);
        EXPECT_EQ(m_dialog->GetGotoOffset()->IsEnabled(), c.offset);
    }
}

// A goto shows the converted address in the analysis' workspace and closes
// the calculator.
TEST_F(CalcDialogTest, GotoShowsTheAddressAndCloses)
{
    struct Case
    {
        const char* expression;
        wxButton* (CalcDialog::*button)() const;
        std::uint64_t address;
    };
    const Case cases[] = {
        {"0x401020", &CalcDialog::GetGotoVa, 0x1020},
        {"0x1000", &CalcDialog::GetGotoRva, 0x1000},
        {"0x105", &CalcDialog::GetGotoOffset, 0x2005},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        m_shown.clear();
        Open();
        ASSERT_TRUE(WaitEvaluated());
        Enter(c.expression);
        wxButton* button = (m_dialog.get()->*c.button)();
        ASSERT_TRUE(button->IsEnabled());
        guitest::ClickMiddle(m_input, button);
        EXPECT_TRUE(guitest::WaitFor([&] { return !m_dialog; }));
        ASSERT_EQ(m_shown.size(), 1u);
        EXPECT_EQ(m_shown[0].first, m_analysis->GetId());
        EXPECT_EQ(m_shown[0].second, c.address);
    }
}

// An expression that raises: the runner's message on the light red
// background, nothing to read as a number, and the last good input kept.
// The next good evaluation clears the colouring and is remembered.
TEST_F(CalcDialogTest, AnErrorIsShownInRedAndKeepsTheLastGoodInput)
{
    Open();
    ASSERT_TRUE(WaitEvaluated());
    Enter("0x1000");
    EXPECT_EQ(LastInput(), "0x1000");
    Enter("1/0");
    EXPECT_TRUE(Output().StartsWith("Python failed running calc: ZeroDivisionError")) << Output();
    EXPECT_TRUE(ShowsError());
    EXPECT_FALSE(m_dialog->GetHexadecimal()->IsEnabled());
    EXPECT_FALSE(m_dialog->GetGotoRva()->IsEnabled());
    EXPECT_EQ(LastInput(), "0x1000");
    Enter("0x1000 + 1");
    EXPECT_EQ(Output(), "0x1001");
    EXPECT_FALSE(ShowsError());
    EXPECT_EQ(m_dialog->GetOutput()->GetBackgroundColour(), m_dialog->GetInput()->GetBackgroundColour());
    EXPECT_EQ(LastInput(), "0x1000 + 1");
}

// The calculator opens on the last input (the workspace's address command
// writes it there) and evaluates it at once.
TEST_F(CalcDialogTest, OpensOnTheLastInput)
{
    GetTestApp().GetCache()->Write("GUI/LastCalcInput", "0x1a2b");
    GetTestApp().GetCache()->Write("GUI/ShowHexadecimalNumbers", false);
    Open();
    EXPECT_EQ(m_dialog->GetInput()->GetValue(), "0x1a2b");
    EXPECT_FALSE(m_dialog->GetHexadecimal()->GetValue());
    ASSERT_TRUE(WaitEvaluated());
    EXPECT_EQ(Output(), "6699");
}

TEST_F(CalcDialogTest, WithoutAnAnalysisSaysSo)
{
    m_analysis.reset();
    Open();
    ASSERT_TRUE(WaitEvaluated());
    EXPECT_EQ(Output(), "not analysis avilable");
    EXPECT_TRUE(ShowsError());
    EXPECT_FALSE(m_dialog->GetGotoVa()->IsEnabled());
}

// While a script holds the interpreter the calculator says so, stays
// usable, and evaluates once the script is done.
TEST_F(CalcDialogTest, ABusyInterpreterIsRetried)
{
    HeldInterpreter held(*m_analysis->GetPyEnv());
    GetTestApp().GetCache()->Write("GUI/LastCalcInput", "4096");
    Open();
    ASSERT_TRUE(guitest::WaitFor([&] { return Output() == kInterpreterBusy; })) << Output();
    EXPECT_FALSE(ShowsError());
    guitest::Retype(m_input, m_dialog->GetInput(), "4097");
    ASSERT_TRUE(guitest::WaitFor([&] { return Output() == kInterpreterBusy && m_dialog->IsEvaluating(); }));
    held.Release();
    ASSERT_TRUE(guitest::WaitFor([&] { return Output() == "0x1001"; })) << Output();
    EXPECT_EQ(LastInput(), "4097");
}

// "10**10**10" typed a key at a time: every prefix is evaluated while the
// window goes on handling events, and the whole is refused with a clear
// error rather than computed.
TEST_F(CalcDialogTest, AHugePowerTypedKeyByKeyKeepsTheWindowResponsive)
{
    Open();
    ASSERT_TRUE(WaitEvaluated());
    guitest::Retype(m_input, m_dialog->GetInput(), "1");
    using Clock = std::chrono::steady_clock;
    Clock::time_point last = Clock::now();
    Clock::duration longest{};
    wxTimer ticker;
    ticker.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        const Clock::time_point now = Clock::now();
        longest = std::max(longest, now - last);
        last = now;
    });
    ticker.Start(20);
    for (const char key : std::string("0**10**10")) {
        m_input.Type(wxString(key));
        guitest::WaitFor([] { return false; }, std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(WaitEvaluated());
    ticker.Stop();
    EXPECT_EQ(m_dialog->GetInput()->GetValue(), "10**10**10");
    EXPECT_TRUE(Output().Contains("LimitError: '**' refused")) << Output();
    EXPECT_TRUE(ShowsError());
    // A generous bound: a window waiting for the power would stop for hours.
    EXPECT_LT(longest, std::chrono::seconds(2));
}

// A newer input interrupts an evaluation that would never end, and its
// result is shown at once.
TEST_F(CalcDialogTest, ANewerInputInterruptsALongEvaluation)
{
    Open();
    ASSERT_TRUE(WaitEvaluated());
    guitest::Retype(m_input, m_dialog->GetInput(), kEndless);
    ASSERT_TRUE(guitest::WaitFor([&] { return !TryLockInterpreter(*m_analysis->GetPyEnv()).owns_lock(); }));
    Enter("7");
    EXPECT_EQ(Output(), "0x7");
    EXPECT_EQ(LastInput(), "7");
    EXPECT_TRUE(InterpreterFree());
}

// Closing the calculator stops its evaluation without waiting for it.
TEST_F(CalcDialogTest, CancelClosesAndStopsTheEvaluation)
{
    Open();
    ASSERT_TRUE(WaitEvaluated());
    guitest::Retype(m_input, m_dialog->GetInput(), kEndless);
    ASSERT_TRUE(guitest::WaitFor([&] { return !TryLockInterpreter(*m_analysis->GetPyEnv()).owns_lock(); }));
    guitest::ClickMiddle(m_input, m_dialog->FindWindow(wxID_CANCEL));
    EXPECT_TRUE(guitest::WaitFor([&] { return !m_dialog; }));
    EXPECT_TRUE(InterpreterFree());
}

// ---- the data module ---------------------------------------------------------------

// calc.run of the data folder: the names of the help text over the file and
// its selection, results as text, and the operators whose one native call
// could keep the interpreter busy refused with a clear error.
TEST(CalcModule, RunAnswersForEachExpression)
{
    const auto analysis = MakeAnalysis();
    const auto unselected = MakeAnalysis(false);
    ASSERT_TRUE(analysis && unselected);
    struct Case
    {
        std::string expression;
        std::string answer; // the text, or the start of the failure after "calc: "
        bool selected = true;
    };
    const Case cases[] = {
        {"a is analysis and a.file.size", "272"},
        {"v", "4660"},
        {"s, S", "(16, 32)"},
        {"s, S", "(None, None)", false},
        {"read(0x10, 4)", "b'\\x10\\x11\\x12\\x13'"},
        {"read(0x10e, 8)", "b'\\x0e\\x0f'"},
        {"uint8(0xff), int8(0xff)", "(255, -1)"},
        {"uint16(0x10), uint16(0x10, msb=True)", "(4368, 4113)"},
        {"int32(0x100, True), uint64(0x100)", "(66051, 506097522914230528)"},
        {"struct.unpack('<H', read(0, 2))[0]", "256"},
        {" 'text' ", "text"},
        {"None", "None"},
        {"2**100", "1267650600228229401496703205376"},
        {"10**10**10", "LimitError: '**' refused"},
        {"pow(7, 10**12)", "LimitError: '**' refused"},
        {"1 << 2**40", "LimitError: '<<' refused"},
        {"b'a' * 10**9", "LimitError: '*' refused"},
        {"10**9 * [0]", "LimitError: '*' refused"},
        {"read(0, 2**30)", "LimitError: read refused"},
        {"uint32(0x10e)", "ValueError: cannot read 4 bytes at offset 0x10e"},
        {"x = 1", "SyntaxError"},
    };
    std::shared_ptr<zefra::ZScript> python = analysis->GetPyEnv();
    ASSERT_NE(python, nullptr);
    std::lock_guard<std::recursive_mutex> lock(python->GetPybindLock());
    pybind11::gil_scoped_acquire gil;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        std::string answer;
        try {
            answer = RunPythonFunction(*python, "calc", "run", c.expression, c.selected ? analysis : unselected,
                                       kLocation)
                         .cast<std::string>();
        } catch (const std::exception& e) {
            const std::string text = e.what();
            const std::string prefix = "Python failed running calc: ";
            ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
            answer = text.substr(prefix.size(), c.answer.size());
        }
        EXPECT_EQ(answer, c.answer);
    }
    python->TakeOutput();
}

} // namespace

} // namespace calcdialog_test
