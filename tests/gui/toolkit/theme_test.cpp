/*
 * Checks how colour text is parsed, how a theme record is built from ini text, and how the
 * application loads themes and picks icon sizes and fonts. The record tests write ini text to a
 * temporary file, build a Theme from its path and compare its getters with colours made by C().
 * They therefore rest on ParseColour, which the first two tests check on its own. The last three
 * tests use the running application object and its configuration, so what they change there
 * outlasts them.
 */
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/toolkit/theme.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/config.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/testing.h>

#include <filesystem>
#include <fstream>

namespace theme_test {

namespace {

namespace fs = std::filesystem;

// A theme file in a temporary folder, removed with the object.
class ThemeFile
{
public:
    explicit ThemeFile(const std::string& text)
    {
        std::string pattern = (fs::temp_directory_path() / "quorix-theme-XXXXXX").string();
        // mkdtemp writes the folder's final name over the X's, so it needs the writable buffer of
        // a std::string, not a literal.
        m_dir = mkdtemp(pattern.data());
        m_path = m_dir / "t.ini";
        // The unnamed stream is closed at the end of this statement, so the text is in the file
        // before a Theme opens it.
        std::ofstream(m_path) << text;
    }
    // With ThemeFile(text).Path() passed straight to a Theme, this runs at the end of that
    // declaration. The getters are called after the folder is gone, so Theme has to read all it
    // needs in its constructor.
    ~ThemeFile() { fs::remove_all(m_dir); }
    wxString Path() const { return wxString::FromUTF8(m_path.string()); }

private:
    fs::path m_dir;
    fs::path m_path;
};

wxColour C(const char* text)
{
    wxColour colour;
    EXPECT_TRUE(ParseColour(text, colour)) << text;
    return colour;
}

TEST(ColourText, AcceptedForms)
{
    struct Case { const char* text; int r, g, b, a; };
    // Short forms double each digit (#abc is aa bb cc), channels out of range are clamped (300 to
    // 255, -5 to 0), and an alpha of 0.5, which is 127.5 of 255, is expected as 128.
    const Case cases[] = {
        {"#ffcccc", 255, 204, 204, 255},   {"#FfCcCc", 255, 204, 204, 255},
        {"#abc", 0xaa, 0xbb, 0xcc, 255},   {"#abc8", 0xaa, 0xbb, 0xcc, 0x88},
        {"#11223344", 0x11, 0x22, 0x33, 0x44}, {"  #000000  ", 0, 0, 0, 255},
        {"rgb(1, 2, 3)", 1, 2, 3, 255},    {"RGB( 300 ,-5, 7 )", 255, 0, 7, 255},
        {"rgba(10,20,30,0.5)", 10, 20, 30, 128}, {"RGBA(10, 20, 30, 0)", 10, 20, 30, 0},
        {"red", 255, 0, 0, 255},           {"WHITE", 255, 255, 255, 255},
    };
    for (const Case& c : cases) {
        wxColour colour;
        ASSERT_TRUE(ParseColour(c.text, colour)) << c.text;
        EXPECT_EQ(colour, wxColour(c.r, c.g, c.b, c.a)) << c.text;
    }
}

TEST(ColourText, RejectedForms)
{
    for (const char* text : {"", "#", "#12", "#12345", "#1234567", "#gggggg", "rgb(1,2)", "rgb(1,2,3,4)",
                             "rgba(1,2,3)", "rgb 1,2,3", "rgba(1,2,3,x)", "no-such-colour", "rgb(1,2,3"}) {
        // Starts from a known colour to show that a rejected text leaves the output untouched.
        wxColour colour(1, 2, 3);
        EXPECT_FALSE(ParseColour(text, colour)) << text;
        EXPECT_EQ(colour, wxColour(1, 2, 3)) << text;
    }
}

TEST(ThemeRecord, BuiltInDefaults)
{
    const Theme theme(ThemeFile("").Path());
    EXPECT_EQ(theme.GetSelectedBackground(), C("#ffcccc"));
    EXPECT_EQ(theme.GetNormalBackground(), C("#f2f2f2"));
    EXPECT_EQ(theme.GetNormalBackgroundAlt(), C("#dddddd"));
    EXPECT_EQ(theme.gui.border, C("#dddddd"));
    EXPECT_EQ(theme.GetGroupLabelShadow(), C("#444444"));
    ASSERT_EQ(theme.palette.size(), 8u);
    // No palette in the file: 6 and 7 copy 0 and 1.
    EXPECT_EQ(theme.GetPaletteBorder(6), C("#777711"));
    EXPECT_EQ(theme.GetPaletteBackground(7), C("#eeddee"));
    EXPECT_EQ(theme.GetStructureHeaderColour(0), C("#777711"));
    EXPECT_EQ(theme.GetStructureHeaderColour(4), C("#111177"));
    EXPECT_EQ(theme.GetStructureHeaderColour(5), C("#117777"));
    EXPECT_EQ(theme.GetRvaForeground(), C("#101010"));
    EXPECT_EQ(theme.GetVaBackground(), C("#ddeedd"));
    EXPECT_EQ(theme.GetOffsetBorder(), C("#111177"));
    // Palette indices wrap at the eight entries: 9 reads entry 1.
    EXPECT_EQ(theme.GetPaletteForeground(9), theme.GetPaletteForeground(1));
    EXPECT_FALSE(theme.IsDark());
    EXPECT_EQ(theme.GetInfoBackground(), C("#bbf3fe"));
    EXPECT_EQ(theme.GetLevelBackground(5), theme.GetErrorBackground());
    EXPECT_EQ(theme.GetLevelForeground(1), C("#44A942"));
    // Levels without colours give transparent black, which is a valid wxColour, unlike the
    // default-constructed one.
    for (int level : {0, 6, 7, 255})
        EXPECT_EQ(theme.GetLevelBackground(std::uint8_t(level)), wxColour(0, 0, 0, 0));
}

TEST(ThemeRecord, PaletteRuleCopiesLeadingEntries)
{
    // Only entry 1 defined: N is 6, entries 2..6 copy entry 1, entry 7 entry 0.
    const ThemeFile file("[Normal]\nForegroundColor=#010203\nBackgroundAltColor=#040506\n"
                         "[Palette/1]\nBackgroundColor=#123456\n");
    const Theme theme(file.Path());
    EXPECT_EQ(theme.GetPaletteBackground(1), C("#123456"));
    EXPECT_EQ(theme.GetPaletteForeground(1), C("#010203")); // Normal foreground
    EXPECT_EQ(theme.GetPaletteBorder(1), C("#040506"));     // Normal alternate background
    // Entry 0 comes before the one defined, so it keeps its built-in colour instead of copying
    // entry 1.
    EXPECT_EQ(theme.GetPaletteBackground(0), C("#eeeedd"));
    for (unsigned i = 2; i <= 6; ++i)
        EXPECT_EQ(theme.GetPaletteBackground(i), C("#123456")) << i;
    EXPECT_EQ(theme.GetPaletteBackground(7), C("#eeeedd"));

    // Entries 0..3 defined: 4..7 copy 0..3; the address colours follow.
    std::string text;
    // Gives entries 0..3 the distinct borders #000001..#000004, so that a copy from the wrong
    // entry shows.
    for (int i = 0; i < 4; ++i)
        text += "[Palette/" + std::to_string(i) + "]\nBorderColor=#00000" + std::to_string(i + 1) + "\n";
    const Theme four(ThemeFile(text).Path());
    for (unsigned i = 4; i < 8; ++i)
        EXPECT_EQ(four.GetPaletteBorder(i), four.GetPaletteBorder(i - 4)) << i;
    // Entries 0 and 4 now hold #000001, entries 2 and 6 #000003; both getters follow the palette
    // instead of keeping the built-in #111177 and #777711.
    EXPECT_EQ(four.GetOffsetBorder(), C("#000001"));
    EXPECT_EQ(four.GetStructureHeaderColour(0), C("#000003"));
}

TEST(ThemeRecord, ValuesAndShadow)
{
    const ThemeFile file("[Normal]\nBackgroundColor=rgb(127,128,128)\n[Selected]\nBackgroundColor=bogus\n"
                         "[GroupLabel]\nShadowEnabled=false\nShadowColor=#ff0000\n"
                         "[Address/Rva]\nForegroundColor=bogus\n[Structure]\nNumberField=#abcdef80\n");
    const Theme theme(file.Path());
    // The edge of the rule: 127,128,128 counts as dark, while 128,128,128 below does not.
    EXPECT_TRUE(theme.IsDark());
    EXPECT_EQ(theme.GetInfoBackground(), C("#226baa"));
    EXPECT_EQ(theme.GetSelectedBackground(), C("#ffcccc")); // unreadable: default
    // ShadowEnabled=false wins over the ShadowColor given beside it.
    EXPECT_EQ(theme.GetGroupLabelShadow(), wxColour(0, 0, 0, 0));
    EXPECT_FALSE(theme.GetRvaForeground().IsOk()); // Address keys: invalid
    EXPECT_EQ(theme.GetNumberFieldColour(), wxColour(0xab, 0xcd, 0xef, 0x80));

    const Theme grey(ThemeFile("[Normal]\nBackgroundColor=#808080\n").Path());
    EXPECT_FALSE(grey.IsDark());
}

TEST(ThemeRecord, PaletteContrastPicksMostDistinctColumn)
{
    const Theme theme(ThemeFile("").Path());
    // Against the light background the dark borders differ most from it and
    // from each other; the foregrounds are all equal and score 0.
    EXPECT_EQ(theme.GetPaletteContrast(2, theme.GetNormalBackground()), theme.GetPaletteBorder(2));
    // Sums the absolute differences of the channels, 10 + 10 + 5, so a rise in red does not cancel
    // a fall in green.
    EXPECT_EQ(ColourDistance(wxColour(10, 20, 30), wxColour(20, 10, 35)), 25u);
}

// The application's loader, against the data folder of the test root.
TEST(ThemeLoading, ListAndLoad)
{
    auto& app = wxGetApp();
    const wxArrayString names = app.ListThemes();
    ASSERT_FALSE(names.empty());
    // "lite" leads the list although "dark" would sort before it.
    EXPECT_EQ(names[0], "lite");
    EXPECT_NE(names.Index("vs"), wxNOT_FOUND);
    EXPECT_NE(names.Index("dark"), wxNOT_FOUND);

    wxConfigBase& config = *app.GetConfig();

    int notified = 0;
    // Skips the event so that other handlers of the theme change still get it.
    auto count = [&](wxCommandEvent& e) { ++notified; e.Skip(); };
    app.Bind(EVT_THEME_CHANGED, count);

    app.LoadTheme("dark", true);
    // The new theme and the stored name are in place when LoadTheme returns, before the event is
    // delivered.
    EXPECT_TRUE(app.GetTheme().IsDark());
    EXPECT_EQ(config.Read("GUI/Theme", ""), "dark");
    EXPECT_EQ(notified, 0); // posted, not sent
    EXPECT_TRUE(guitest::WaitFor([&] { return notified == 1; }));

    // An empty name selects "lite" and stores that name, not the empty one.
    app.LoadTheme("", false);
    EXPECT_EQ(config.Read("GUI/Theme", ""), "lite");
    EXPECT_EQ(app.GetTheme().GetNormalBackground(), C("#f2f2f2"));

    {
        // The expected dialog is answered with OK by the test hook; without it the modal message
        // would wait for a user.
        wxTEST_DIALOG(app.LoadTheme("no-such-theme", false),
                      wxExpectModal<wxMessageDialog>(wxID_OK).Describe("missing theme message"));
    }
    EXPECT_EQ(config.Read("GUI/Theme", ""), "lite");

    app.LoadTheme("vs", false);
    guitest::Flush();
    // Unbind finds the handler by the same functor object, hence the named lambda. It must run
    // before `notified` goes out of scope, so use no ASSERT after the Bind: it would return early
    // and leave the handler bound.
    app.Unbind(EVT_THEME_CHANGED, count);
}

// A size between two steps goes up to the next (17 to 24); sizes outside the steps end at 16 or
// 96.
TEST(AppServices, IconSizeRule)
{
    auto& app = wxGetApp();
    for (int n : {16, 24, 32, 48, 64, 96})
        EXPECT_EQ(app.GetIconSize(n), n) << n;
    EXPECT_EQ(app.GetIconSize(17), 24);
    EXPECT_EQ(app.GetIconSize(500), 96);
    EXPECT_EQ(app.GetIconSize(1), 16);
}

TEST(AppServices, Fonts)
{
    auto& app = wxGetApp();
    EXPECT_TRUE(app.GetFont(false).IsOk());
    EXPECT_TRUE(app.GetFont(false).IsFixedWidth());
    // The argument asks for the bold face; 700 is the numeric weight of bold.
    EXPECT_EQ(app.GetFont(true).GetNumericWeight(), 700);
    EXPECT_EQ(app.GetInterfaceFont().GetPointSize(), 10);
}

} // namespace

} // namespace theme_test
