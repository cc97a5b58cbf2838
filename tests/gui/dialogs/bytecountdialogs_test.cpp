// The integer, move and copy dialogs driven as the user drives them: typed
// numbers in both bases, refused entries, the move's bounds (from the full
// 64-bit offsets, clamped to what the spin control holds) and choices, and
// the copies made with bytes added or removed at either end.
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "gui/app/configstore.h"
#include "gui/dialogs/bytecountdialogs.h"
#include "gui/toolkit/entryctrls.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/radiobox.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>

#include <climits>
#include <filesystem>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace bytecountdialogs_test {

namespace {

using guitest::ChooseRadio;
using guitest::ClickOk;
using guitest::Retype;
using guitest::UserInput;

std::vector<std::uint8_t> Ten()
{
    return {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
}

std::vector<std::uint8_t> BytesOf(const zefra::File& file)
{
    return file.ReadCopyVector(0, file.GetSize());
}

// ---------------------------------------------------------------------------
// Enter value

// Typed values in either base are taken; a text that is no number is refused
// with a message and the dialog stays open until it is mended.
TEST(IntegerDialog, TakesTypedValuesAndRefusesText)
{
    struct Case
    {
        bool hexadecimal;
        const char* typed;
        std::optional<std::int64_t> value; // none: refused first
    };
    const Case cases[] = {
        {true, "ff", 0xFF},
        {true, "-0x10", -16},
        {false, "-42", -42},
        {false, "12x", std::nullopt},
        {true, "", std::nullopt},
    };
    UserInput input;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        IntegerDialog dialog(nullptr, "How many bytes to insert?", 16, c.hexadecimal);
        EXPECT_EQ(dialog.GetTitle(), "Enter value");
        EXPECT_EQ(dialog.GetIntegerCtrl()->GetTextCtrl()->GetValue(), c.hexadecimal ? "0x10" : "16");
        std::vector<wxString> messages;
        guitest::WhenModal act([&](wxDialog*) {
            // The box has the focus and its text is selected: typing replaces it.
            EXPECT_TRUE(dialog.GetIntegerCtrl()->GetTextCtrl()->HasFocus());
            if (*c.typed)
                input.Type(c.typed);
            else
                input.Key(WXK_DELETE);
            ClickOk(input, &dialog);
            if (!c.value) {
                EXPECT_TRUE(dialog.IsModal()) << "refused";
                Retype(input, dialog.GetIntegerCtrl()->GetTextCtrl(), "7");
                ClickOk(input, &dialog);
            }
        });
        EXPECT_EQ(dialog.ShowModal(), wxID_OK);
        EXPECT_EQ(dialog.GetValue(), c.value.value_or(7));
        if (!c.value) {
            ASSERT_EQ(act.GetMessages().size(), 1u);
            EXPECT_TRUE(act.GetMessages()[0].EndsWith("is not a number")) << act.GetMessages()[0];
        } else {
            EXPECT_TRUE(act.GetMessages().empty());
        }
    }

    // Cancel keeps nothing.
    IntegerDialog dialog(nullptr, "Enter new selection size:", 5, false);
    guitest::WhenModal act([&](wxDialog*) {
        input.Type("99");
        input.Key(WXK_ESCAPE);
    });
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
}

// ---------------------------------------------------------------------------
// Move selection up or down

// A sparse file of `size` bytes, mapped: room for offsets beyond 4 GiB
// without the bytes.
class SparseFile
{
public:
    explicit SparseFile(std::uint64_t size)
        : m_path(std::filesystem::temp_directory_path() / ("move_dialog_" + std::to_string(::getpid())))
    {
        const int fd = ::open(m_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, off_t(size)), 0);
        ::close(fd);
    }
    ~SparseFile() { std::filesystem::remove(m_path); }
    std::shared_ptr<zefra::Analysis> Analysis() const
    {
        return std::make_shared<zefra::Analysis>(std::make_shared<zefra::FileMapped>(m_path), nullptr);
    }

private:
    std::filesystem::path m_path;
};

// The bounds of the custom amount and the amounts of the three choices. The
// bounds come from the full offsets, clamped to 32 bits: an offset whose low
// 32 bits are small still allows the whole negative range.
TEST(MoveDialog, AmountsAndBoundsComeFromTheFullOffsets)
{
    struct Case
    {
        std::uint64_t first, end, size;
        int lowest, highest;
        std::int64_t top, bottom;
    };
    const std::uint64_t G = 1ull << 32;
    const Case cases[] = {
        {0x100, 0x200, 0x1000, -256, 3584, -0x100, 0xE00},
        {0, 0x1000, 0x1000, 0, 0, 0, 0},
        {G + 0x100, G + 0x200, G + 0x300, INT_MIN, 0x100, -std::int64_t(G + 0x100), 0x100},
        {G, G + 0x10, 6 * G, INT_MIN, INT_MAX, -std::int64_t(G), std::int64_t(5 * G - 0x10)},
        {0x10, 0x20, G + 0x30, -16, INT_MAX, -0x10, std::int64_t(G + 0x10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.first << "-" << c.end << " of " << c.size);
        std::optional<SparseFile> sparse;
        std::shared_ptr<zefra::Analysis> analysis;
        if (c.size > 0x10000) {
            sparse.emplace(c.size);
            analysis = sparse->Analysis();
        } else {
            analysis = testsupport::AnalysisBuilder(std::vector<std::uint8_t>(c.size, 0)).Build();
        }
        MoveDialog dialog(nullptr, analysis, c.first, c.end);
        EXPECT_EQ(dialog.GetTitle(), "Move selection up or down");
        EXPECT_EQ(dialog.GetAmountCtrl()->GetMin(), c.lowest);
        EXPECT_EQ(dialog.GetAmountCtrl()->GetMax(), c.highest);
        EXPECT_EQ(dialog.GetAmountCtrl()->GetValue(), 0);
        EXPECT_EQ(dialog.GetChoiceBox()->GetSelection(), MoveDialog::MoveCustom);
        EXPECT_EQ(dialog.GetMoveAmount(), 0);
        dialog.GetChoiceBox()->SetSelection(MoveDialog::MoveToTop);
        EXPECT_EQ(dialog.GetMoveAmount(), c.top);
        dialog.GetChoiceBox()->SetSelection(MoveDialog::MoveToBottom);
        EXPECT_EQ(dialog.GetMoveAmount(), c.bottom);
    }
}

// The choices with the keyboard: a choice other than the custom amount
// disables the spin control, the custom one enables it again; typed amounts
// stay within the bounds, and the arrow keys step the amount.
TEST(MoveDialog, TheChoiceAndTheSpinControlFollowTheUser)
{
    auto analysis = testsupport::AnalysisBuilder(std::vector<std::uint8_t>(0x1000, 0)).Build();
    UserInput input;
    struct Step
    {
        int choice;          // -1: type `typed` in the spin control instead
        const char* typed;
        std::int64_t amount; // GetMoveAmount afterwards
    };
    const Step steps[] = {
        {-1, "-300", -256},
        {MoveDialog::MoveToTop, "", -0x100},
        {MoveDialog::MoveToBottom, "", 0xE00},
        {MoveDialog::MoveCustom, "", -256},
        {-1, "5000", 3584},
        {-1, "77", 77},
    };
    MoveDialog dialog(nullptr, analysis, 0x100, 0x200);
    guitest::WhenModal act([&](wxDialog*) {
        wxSpinCtrl* spin = dialog.GetAmountCtrl();
        EXPECT_TRUE(spin->HasFocus() || spin->IsDescendant(wxWindow::FindFocus()));
        for (const Step& step : steps) {
            SCOPED_TRACE(testing::Message() << step.choice << " " << step.typed);
            if (step.choice >= 0) {
                ChooseRadio(input, dialog.GetChoiceBox(), step.choice);
                EXPECT_EQ(spin->IsEnabled(), step.choice == MoveDialog::MoveCustom);
            } else {
                Retype(input, spin, step.typed);
                input.Key(WXK_TAB); // leaving the field takes the text
                EXPECT_EQ(dialog.GetChoiceBox()->GetSelection(), MoveDialog::MoveCustom);
            }
            EXPECT_EQ(dialog.GetMoveAmount(), step.amount);
        }
        // The up arrow in the field steps the amount.
        ASSERT_TRUE(input.Focus(spin));
        input.Key(WXK_UP);
        EXPECT_EQ(spin->GetValue(), 78);
        ClickOk(input, &dialog);
    });
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    EXPECT_EQ(dialog.GetMoveAmount(), 78);
}

// ---------------------------------------------------------------------------
// Open copy of file

// Copies of a 10-byte file with bytes added or removed at either end, as the
// user asks for them: the amount typed, the place chosen, the name kept or
// cleared.
TEST(CloneDialog, CopiesWithBytesAddedOrRemovedAtEitherEnd)
{
    struct Case
    {
        const char* typed;    // amount, in the box's hexadecimal form
        int where;            // 0 beginning, 1 end
        const char* name;     // null: keep the proposed name
        std::vector<std::uint8_t> bytes;
        const wchar_t* copyName;
    };
    const Case cases[] = {
        {"0", 1, nullptr, Ten(), L"Copy of ten.bin"},
        {"4", 0, nullptr, {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, L"Copy of ten.bin"},
        {"4", 1, "", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0}, L"Copy"},
        {"-3", 0, "tail", {4, 5, 6, 7, 8, 9, 10}, L"tail"},
        {"-3", 1, nullptr, {1, 2, 3, 4, 5, 6, 7}, L"Copy of ten.bin"},
        {"-0xa", 1, nullptr, {}, L"Copy of ten.bin"},
    };
    auto file = std::make_shared<zefra::FileBuffer>(Ten(), L"ten.bin", L"");
    GetTestApp().GetCache()->Write("GUI/ShowHexadecimalNumbers", true);
    UserInput input;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        std::vector<std::uint64_t> asked;
        CloneDialog dialog(nullptr, file, [&](std::uint64_t bytes) {
            asked.push_back(bytes);
            return true;
        });
        EXPECT_EQ(dialog.GetTitle(), "Open copy of file");
        EXPECT_EQ(dialog.GetNameField()->GetValue(), "Copy of ten.bin");
        guitest::WhenModal act([&](wxDialog*) {
            EXPECT_FALSE(dialog.GetWhereBox()->IsEnabled());
            EXPECT_EQ(dialog.GetWhereBox()->GetSelection(), 1);
            EXPECT_TRUE(dialog.GetAmountCtrl()->GetTextCtrl()->HasFocus());
            input.Type(c.typed);
            guitest::Flush();
            EXPECT_EQ(dialog.GetWhereBox()->IsEnabled(), c.bytes.size() != 10);
            if (dialog.GetWhereBox()->IsEnabled())
                ChooseRadio(input, dialog.GetWhereBox(), c.where);
            if (c.name)
                Retype(input, dialog.GetNameField(), c.name);
            ClickOk(input, &dialog);
        });
        ASSERT_EQ(dialog.ShowModal(), wxID_OK);
        EXPECT_TRUE(act.GetMessages().empty());
        EXPECT_EQ(asked, std::vector<std::uint64_t>{c.bytes.size()});
        const auto copy = dialog.MakeCopy();
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(BytesOf(*copy), c.bytes);
        EXPECT_EQ(copy->GetName(), c.copyName);
        EXPECT_TRUE(copy->GetPath().empty());
    }
    EXPECT_EQ(BytesOf(*file), Ten()) << "the file itself is untouched";
}

// Removing more bytes than the file holds is refused with a message, and so
// is a size the memory check declines; the dialog stays open both times.
TEST(CloneDialog, RefusesTooManyBytesRemovedAndADeclinedSize)
{
    auto file = std::make_shared<zefra::FileBuffer>(Ten(), L"ten.bin", L"");
    GetTestApp().GetCache()->Write("GUI/ShowHexadecimalNumbers", true);
    UserInput input;
    std::vector<std::uint64_t> asked;
    bool accept = false;
    CloneDialog dialog(nullptr, file, [&](std::uint64_t bytes) {
        asked.push_back(bytes);
        return accept;
    });
    guitest::WhenModal act([&](wxDialog*) {
        input.Type("-0xb");
        ClickOk(input, &dialog);
        EXPECT_TRUE(dialog.IsModal());
        EXPECT_TRUE(asked.empty()) << "refused before the memory check";

        Retype(input, dialog.GetAmountCtrl()->GetTextCtrl(), "0x7fffffffffffffff");
        ClickOk(input, &dialog);
        EXPECT_TRUE(dialog.IsModal());
        EXPECT_EQ(asked, std::vector<std::uint64_t>{0x7fffffffffffffffull + 10});

        accept = true;
        Retype(input, dialog.GetAmountCtrl()->GetTextCtrl(), "0x10");
        ClickOk(input, &dialog);
    });
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    ASSERT_EQ(act.GetMessages().size(), 1u);
    EXPECT_EQ(act.GetMessages()[0], "Cannot remove 11 bytes from a file of 10 bytes");
    EXPECT_EQ(dialog.MakeCopy()->GetSize(), 26u);
}

// A size that cannot be allocated gives no copy (and no crash), even when the
// memory check was talked into it.
TEST(CloneDialog, ASizeBeyondMemoryGivesNoCopy)
{
    auto file = std::make_shared<zefra::FileBuffer>(Ten(), L"ten.bin", L"");
    CloneDialog dialog(nullptr, file, nullptr);
    dialog.GetAmountCtrl()->GetTextCtrl()->SetValue("0x7ffffffffffffff0");
    guitest::Flush();
    EXPECT_EQ(dialog.MakeCopy(), nullptr);
}

} // namespace

} // namespace bytecountdialogs_test
