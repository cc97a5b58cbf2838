// Highlight options: the category options and their defaults, the keys the
// flags are stored under, and the pop-up that lists a view's options and
// switches them with a click, saving each change and announcing it.
#include "gui/app/configstore.h"
#include "gui/app/events.h"
#include "gui/dialogs/highlightdialog.h"
#include "gui/dialogs/highlightoptions.h"
#include "gui/markup/bmleditor.h"
#include "gui/toolkit/theme.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace highlight_test {

namespace {

// The fake view loads and saves through this store, and the tests read the same keys to see what
// was written. The pointer is not checked, so the test application must be running.
ConfigStore& Cache()
{
    return *GetTestApp().GetCache();
}

// A file view as the dialog sees it: options, flags loaded on first use from
// cache.ini, saves counted.
class FakeView : public HighlightTarget
{
public:
    // The defaults, kind 2 and no comparison, put the flags under "GUI/Highlighting/0/2/".
    FakeView(std::vector<HighlightOption> options, int kind = 2, bool comparison = false)
        : m_options(std::move(options)), m_kind(kind), m_comparison(comparison)
    {
    }

    std::vector<HighlightOption> GetHighlightOptions(bool comparison) const override
    {
        // Checks that the caller passes on the workspace kind it was given, since the returned
        // list is the same either way.
        EXPECT_EQ(comparison, m_comparison);
        return m_options;
    }
    std::size_t GetHighlightCount() override
    {
        // Every access to the flags loads them first, so it does not matter which method the
        // dialog calls first.
        Load();
        return flags.GetCount();
    }
    bool IsHighlightEnabled(std::size_t option) override
    {
        Load();
        return flags.IsEnabled(option);
    }
    void InvertHighlight(std::size_t option) override
    {
        Load();
        // Changes the flag in memory only; it reaches the cache when SaveHighlightOptions is
        // called.
        flags.Invert(option);
    }
    void SaveHighlightOptions() override
    {
        // Counted even when Save would write nothing, so the tests see each request to save.
        ++saves;
        flags.Save(Cache(), m_comparison, m_kind, m_options);
    }
    int GetHighlightKind() const override { return m_kind; }
    wxObject* GetHighlightSource() override { return &source; }

    HighlightFlags flags;
    int saves = 0;
    // Only the address of this object matters: the announcement has to carry it, which shows which
    // view changed.
    wxObject source;

private:
    void Load()
    {
        // Loading once is what keeps a change alive: a second load would overwrite an inverted
        // flag that is not saved yet.
        if (!flags.IsLoaded())
            flags.Load(Cache(), m_comparison, m_kind, m_options);
    }

    // The same list is used for loading and saving, so an index means the same option name in both
    // directions.
    std::vector<HighlightOption> m_options;
    int m_kind;
    bool m_comparison;
};

HighlightOption Plain(const std::string& name, const std::wstring& glyph = L"", bool enabled = true)
{
    return HighlightOption(name, glyph, MarkupStyle(*wxRED, *wxWHITE, *wxBLACK), enabled);
}

// The document's lines as laid out, blanks and empty lines included.
std::vector<wxString> Lines(const BinaryMarkupEditor& editor)
{
    std::vector<wxString> lines;
    const int height = editor.GetLineHeight();
    for (uint32_t i = 0; i < editor.GetElementCount(); ++i) {
        // Derives the row from the vertical position, which works because the lines share one
        // height and start at zero.
        const auto row = static_cast<std::size_t>(editor.GetElements()[i].y / height);
        // Growing to the row also creates the rows skipped on the way, so a blank line between two
        // options appears as an empty string. Blank lines at the end hold no element and do not
        // appear.
        if (lines.size() <= row)
            lines.resize(row + 1);
        lines[row] += editor.GetElementText(i);
    }
    return lines;
}

class HighlightTest : public testing::Test
{
protected:
    void SetUp() override
    {
        Cache().DeleteGroup("GUI/Highlighting");
        GetHub()->Bind(EVT_HIGHLIGHTING_CHANGED, &HighlightTest::OnChanged, this);
    }
    void TearDown() override
    {
        // The hub outlives the fixture, so the binding must go before the object does, or a later
        // event would call into a destroyed test.
        GetHub()->Unbind(EVT_HIGHLIGHTING_CHANGED, &HighlightTest::OnChanged, this);
        Cache().DeleteGroup("GUI/Highlighting");
        guitest::Flush();
    }
    void OnChanged(wxCommandEvent& event)
    {
        // Lets other handlers on the hub receive the event too.
        event.Skip();
        announced.push_back({event.GetId(), event.GetEventObject()});
    }

    // Clicks the element whose text is `text` (the first one), as the user does.
    static void ClickText(BinaryMarkupEditor* editor, const wxString& text)
    {
        const auto& elements = editor->GetElements();
        for (uint32_t i = 0; i < elements.size(); ++i) {
            // The whole element text must match, so a name that merely contains the text is passed
            // over.
            if (editor->GetElementText(i) != text)
                continue;
            const wxRect r = elements[i].Rect();
            // Elements are placed in document coordinates, while a mouse event uses window
            // coordinates, so the scroll offset has to be applied. The point is worked out before
            // the first event because handling a click may lay out the elements anew.
            const wxPoint at = editor->CalcScrolledPosition(wxPoint(r.x + r.width / 2, r.y + r.height / 2));
            for (wxEventType type : {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP}) {
                wxMouseEvent mouse(type);
                mouse.SetPosition(at);
                // The button counts as held during the press and as up in the release.
                mouse.m_leftDown = type == wxEVT_LEFT_DOWN;
                mouse.SetEventObject(editor);
                editor->GetEventHandler()->ProcessEvent(mouse);
            }
            // Leaves at once, since the element list may no longer be the one the loop started
            // with.
            return;
        }
        ADD_FAILURE() << "no element " << text;
    }

    struct Announcement
    {
        int id;
        wxObject* object;
    };
    std::vector<Announcement> announced;
};

TEST_F(HighlightTest, CategoryOptionsFollowTheThemeAndTheWorkspaceKind)
{
    const Theme& theme = GetTestApp().GetTheme();
    for (bool comparison : {false, true}) {
        const std::vector<HighlightOption> options = MakeCategoryOptions(theme, comparison);
        ASSERT_EQ(options.size(), 12u);
        for (std::size_t i = 0; i < options.size(); ++i) {
            const HighlightOption& option = options[i];
            // The position in the list ties everything together: option i has name i and takes its
            // three colours from palette slot i.
            EXPECT_EQ(option.name, kCategoryNames[i]);
            EXPECT_TRUE(option.glyph.empty());
            EXPECT_EQ(option.style.text, theme.GetPaletteForeground(unsigned(i)));
            ASSERT_NE(option.style.brush, nullptr);
            EXPECT_EQ(option.style.brush->GetColour(), theme.GetPaletteBackground(unsigned(i)));
            ASSERT_NE(option.style.pen, nullptr);
            EXPECT_EQ(option.style.pen->GetColour(), theme.GetPaletteBorder(unsigned(i)));
            EXPECT_EQ(option.style.pen->GetWidth(), 1);
            // A comparison starts with DIFF alone switched on, any other workspace with everything
            // except ANOMALY.
            const bool expected = comparison ? option.name == "DIFF" : option.name != "ANOMALY";
            EXPECT_EQ(option.enabledByDefault, expected) << option.name << " " << comparison;
        }
    }
    // These pin the order of the names. The loop above would still pass if two of them traded
    // places.
    EXPECT_STREQ(kCategoryNames[0], "HEADERS");
    EXPECT_STREQ(kCategoryNames[7], "ANOMALY");
    EXPECT_STREQ(kCategoryNames[11], "DIFF");
}

TEST_F(HighlightTest, FlagsAreStoredPerWorkspaceKindAndViewId)
{
    EXPECT_EQ(HighlightKey(false, 2, "HEADERS"), "GUI/Highlighting/0/2/HEADERS");
    EXPECT_EQ(HighlightKey(true, 4, "User comments"), "GUI/Highlighting/1/4/User comments");

    const std::vector<HighlightOption> options = {Plain("A"), Plain("B", L"", false)};
    HighlightFlags flags;
    // Nothing loaded: saving writes nothing, every query is false.
    flags.Save(Cache(), false, 2, options);
    EXPECT_FALSE(Cache().HasGroup("GUI/Highlighting"));
    EXPECT_FALSE(flags.IsEnabled(0));

    flags.Load(Cache(), false, 2, options);
    EXPECT_TRUE(flags.IsEnabled(0));
    EXPECT_FALSE(flags.IsEnabled(1));
    // An index past the two options reads as off instead of failing.
    EXPECT_FALSE(flags.IsEnabled(5));
    flags.Invert(1);
    flags.Invert(9); // outside: ignored
    flags.Save(Cache(), false, 2, options);
    // B is off by default, so a stored true can only come from the inversion.
    EXPECT_TRUE(Cache().ReadBool("GUI/Highlighting/0/2/B", false));

    // The comparison workspace and another view id keep their own choice.
    HighlightFlags comparison, other, same;
    // Their keys start with "1/2" and "0/3", where nothing was stored, so B falls back to its
    // default of off. Only the third set, loaded from "0/2", finds the saved choice.
    comparison.Load(Cache(), true, 2, options);
    other.Load(Cache(), false, 3, options);
    same.Load(Cache(), false, 2, options);
    EXPECT_FALSE(comparison.IsEnabled(1));
    EXPECT_FALSE(other.IsEnabled(1));
    EXPECT_TRUE(same.IsEnabled(1));

    same.SetAll(false);
    EXPECT_FALSE(same.AnyEnabled());
    same.SetAll(true);
    EXPECT_TRUE(same.AnyEnabled());
    EXPECT_EQ(same.GetCount(), 2u);
}

TEST_F(HighlightTest, ListAlignsGlyphsAndPadsLines)
{
    // With the nine columns in front, the square and the blanks, 70 letters make a line of 82,
    // past the padded width of 64.
    const std::string longName(70, 'n');
    FakeView view({Plain("one", L"a"), Plain("six", L"abcdef"), Plain("seven", L"abcdefg", false), Plain("none"),
                   Plain(longName)});
    HighlightDialog dialog(view, nullptr, false);
    EXPECT_EQ(dialog.GetTitle(), "Highlight annotations");
    EXPECT_FALSE(dialog.HasFlag(wxCAPTION));
    const std::vector<wxString> lines = Lines(*dialog.GetEditor());
    // The heading and a blank line, then five options with four blank lines between them: 2 + 5 +
    // 4.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "Choose what to highlight:");
    EXPECT_EQ(lines[1], "");
    const wxString on(L"\u25A0"), off(L"\u25A1");
    const auto padded = [](wxString line) {
        if (line.length() < 64)
            line.append(64 - line.length(), ' ');
        return line;
    };
    // After one blank, the sample is right-aligned in six columns, followed by two blanks and the
    // square. "a" gets five blanks of filling and "abcdef" none. "abcdefg" is one too wide and
    // pushes the rest of its line one column to the right.
    EXPECT_EQ(lines[2], padded("      a  " + on + " one "));
    EXPECT_EQ(lines[4], padded(" abcdef  " + on + " six "));
    EXPECT_EQ(lines[6], padded(" abcdefg  " + off + " seven "));
    EXPECT_EQ(lines[8], padded("         " + on + " none "));
    EXPECT_EQ(lines[10], "         " + on + " " + longName + " ");
    for (std::size_t i : {3u, 5u, 7u, 9u})
        EXPECT_EQ(lines[i], "") << i;
    EXPECT_EQ(lines[2].length(), 64u);
}

TEST_F(HighlightTest, AViewWithoutOptionsShowsTheHeadingOnly)
{
    FakeView view({});
    HighlightDialog dialog(view, nullptr, false);
    EXPECT_EQ(Lines(*dialog.GetEditor()), (std::vector<wxString>{"Choose what to highlight:"}));
    // The blank line after the heading holds no element, so Lines cannot show it; the count of the
    // last break does.
    EXPECT_EQ(dialog.GetEditor()->GetLineBreaks().back().count, 2u);
}

TEST_F(HighlightTest, ClicksSwitchSaveAndAnnounce)
{
    // A comparison with view id 4, hence the keys under "1/4". HEADERS starts off and only DIFF is
    // on.
    FakeView view(MakeCategoryOptions(GetTestApp().GetTheme(), true), 4, true);
    HighlightDialog dialog(view, nullptr, true);
    dialog.Show();
    // The list has to be laid out before a click can be aimed at an element.
    guitest::Flush();
    BinaryMarkupEditor* editor = dialog.GetEditor();
    EXPECT_FALSE(view.IsHighlightEnabled(0));

    ClickText(editor, "HEADERS");
    EXPECT_TRUE(view.IsHighlightEnabled(0));
    EXPECT_EQ(view.saves, 1);
    EXPECT_TRUE(Cache().ReadBool("GUI/Highlighting/1/4/HEADERS", false));
    // Saving writes every option of the list.
    EXPECT_TRUE(Cache().HasEntry("GUI/Highlighting/1/4/DIFF"));
    // Row 2 is the first option, after the heading and the blank line. The square has already
    // turned black, before pending events are handled.
    EXPECT_NE(Lines(*editor)[2].Find(L"\u25A0 HEADERS"), wxNOT_FOUND);
    // The announcement is looked for only after pending events are handled, so it may arrive later
    // than the click itself.
    guitest::Flush();
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].id, 4);
    EXPECT_EQ(announced[0].object, &view.source);

    // The second click on the name returns to the first state, saving again.
    ClickText(editor, "HEADERS");
    EXPECT_FALSE(view.IsHighlightEnabled(0));
    EXPECT_EQ(view.saves, 2);
    EXPECT_FALSE(Cache().ReadBool("GUI/Highlighting/1/4/HEADERS", true));
    EXPECT_NE(Lines(*editor)[2].Find(L"\u25A1 HEADERS"), wxNOT_FOUND);

    // The state glyph toggles too: DIFF is the only one on, so its square
    // is the only black one.
    ClickText(editor, L"\u25A0");
    EXPECT_FALSE(view.IsHighlightEnabled(11));
    EXPECT_FALSE(Cache().ReadBool("GUI/Highlighting/1/4/DIFF", true));
    guitest::Flush();
    // One announcement for each of the three clicks, none merged or dropped.
    EXPECT_EQ(announced.size(), 3u);
}

TEST_F(HighlightTest, ClickOnTheSampleTogglesItsOption)
{
    FakeView view({Plain("Dim 00s and FFs", L"00", false), Plain("User comments", L";")});
    HighlightDialog dialog(view, nullptr, false);
    dialog.Show();
    guitest::Flush();
    // The option's name contains "00" too, but ClickText compares whole elements, so this hits the
    // sample and not the name.
    ClickText(dialog.GetEditor(), "00");
    EXPECT_TRUE(view.IsHighlightEnabled(0));
    // The neighbour keeps its default, so the click changed its own option only.
    EXPECT_TRUE(view.IsHighlightEnabled(1));
    EXPECT_TRUE(Cache().ReadBool("GUI/Highlighting/0/2/Dim 00s and FFs", false));
}

// The pop-up opens on a Tab key press and must survive that Tab's release;
// Tab or Escape pressed and released while it is open closes it. Other keys
// are passed on.
TEST_F(HighlightTest, OnlyATabOrEscapePressedWhileOpenClosesThePopUp)
{
    for (int key : {WXK_TAB, WXK_ESCAPE}) {
        SCOPED_TRACE(key);
        FakeView view({Plain("A")});
        HighlightDialog dialog(view, nullptr, false);
        // Recorded while the pop-up is open and checked after it has closed, so a failed
        // expectation does not interrupt the key sequence.
        bool openAfterRelease = false, openAfterOther = false;
        guitest::UserInput input;
        // Has to be set up before ShowModal, which blocks until the pop-up closes; the keys in it
        // are sent while the pop-up is open.
        guitest::WhenModal act([&](wxDialog*) {
            ASSERT_TRUE(input.Focus(dialog.GetEditor()));
            // The release of the key that opened it.
            input.KeyUp(key);
            openAfterRelease = dialog.IsModal();
            input.Key('a');
            openAfterOther = dialog.IsModal();
            input.Key(key);
        });
        // Pressed before the pop-up shows, as the Tab that opens it is.
        input.KeyDown(key);
        // The result is specific to closing by key, so a pop-up that ended in another way would
        // fail here.
        EXPECT_EQ(dialog.ShowModal(), HighlightDialog::ClosedByKey);
        EXPECT_TRUE(openAfterRelease);
        EXPECT_TRUE(openAfterOther);
        // Closing saves nothing, because saving belongs to a switched option and none was
        // switched.
        EXPECT_EQ(view.saves, 0);
    }
}

} // namespace

} // namespace highlight_test
