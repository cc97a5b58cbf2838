// The settings file reader (the program's config.ini form) and the analysis
// options its settings set.
#include "engine/core/settings.h"

#include "engine/core/analysis.h"
#include "engine/core/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

namespace settings_test {

namespace {

// Each call builds a separate analysis over a three-byte buffer in memory, so options applied in
// one step can't show up in the next.
std::shared_ptr<zefra::Analysis> NewAnalysis()
{
    return std::make_shared<zefra::Analysis>(
        std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>{1, 2, 3}, L"test.bin", L""), nullptr);
}

TEST(SettingsFile, ReadsGroupsEntriesAndTheStoresEscapes)
{
    // Line ends are mixed and the text opens with a UTF-8 byte order mark. If the mark were kept,
    // it would become part of the first key and the lookup of TopLevel would fail.
    const auto settings = zefra::SettingsFile::Parse("\xEF\xBB\xBF"
                                                     "TopLevel=top\r\n"
                                                     "; a comment\n"
                                                     "  # another\n"
                                                     "\n"
                                                     "[Analysis]\r\n"
                                                     "UserDataPath=/home/a b/data \n"
                                                     "Strings = 0\n"
                                                     "Quoted=\"  spaced \\\"quote\\\"  \"\n"
                                                     "Escapes=tab\\there\\nline\\\\back\\qdropped\n"
                                                     "Empty=\n"
                                                     "Strings=1\n"
                                                     "[GUI/DecompilerView] ; nested\n"
                                                     "HideCast=0\n"
                                                     "[odd\\]name]\n"
                                                     "key\\=with=value\n",
                                                     "config.ini");
    // A path is the group, a slash and the key; a leading slash and a "." step don't change what
    // is found. Unquoted values keep their trailing blank, and quotes protect blanks at both ends
    // but are not part of the value. An escaped ']' or '=' doesn't end the name: key\=with=value
    // splits at its second '='.
    const struct {
        const char* key;
        const char* value; // null: absent
    } cases[] = {
        {"TopLevel", "top"},
        {"Analysis/UserDataPath", "/home/a b/data "},
        {"analysis/userdatapath", "/home/a b/data "}, // names match in any case
        {"Analysis/Strings", "1"},                    // the later entry counts
        {"Analysis/Quoted", "  spaced \"quote\"  "},
        {"Analysis/Escapes", "tab\there\nline\\backdropped"}, // an unknown escape goes
        {"Analysis/Empty", ""},
        {"GUI/DecompilerView/HideCast", "0"},
        {"/GUI/./DecompilerView/HideCast", "0"},
        {"odd]name/key=with", "value"},
        {"Analysis/Missing", nullptr},
        {"Strings", nullptr}, // entries belong to their group
        {"HideCast", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Find tells an absent entry (null) from an empty one (pointer to ""), which is why
        // Missing and Empty expect different results.
        const std::string* value = settings.Find(c.key);
        if (!c.value) {
            EXPECT_EQ(value, nullptr);
        } else {
            // ASSERT rather than EXPECT, since the next line dereferences the pointer; a failure
            // here ends the whole test, not just this case.
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(*value, c.value);
        }
    }
}

TEST(SettingsFile, RefusesWhatIsNoSettingWithItsLine)
{
    const struct {
        // A std::string with an explicit length, because the NUL case must go past its zero byte:
        // 4 bytes for the first line, then b=2, the NUL and the newline make 9. A plain C string
        // would stop after b=2, which is a valid entry.
        std::string text;
        const char* error;
    } cases[] = {
        {"[Analysis]\nStrings=0\n[GUI\n", "config.ini:3: a group name without its closing ']'"},
        {"[Analysis]\nStrings 0\n", "config.ini:2: neither a group, a key=value line nor a comment: Strings 0"},
        {"[Analysis] Strings=0\n", "config.ini:1: text after the group name: Strings=0"},
        {"[Analysis]\n =0\n", "config.ini:2: a value without a key"},
        {std::string("a=1\nb=2\0\n", 9), "config.ini:2: a NUL byte: not a settings file"},
        // Bytes of the file are shown safely.
        {"\x7f" "ELF\x02\x01\x01\x1b[2J", "config.ini:1: neither a group, a key=value line nor a comment: "
                                              "\\x7FELF\\x02\\x01\\x01\\x1B[2J"},
    };
    // In the last case the literal is split after \x7f because a hex escape takes as many hex
    // digits as follow, and the E of ELF is one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            zefra::SettingsFile::Parse(c.text, "config.ini");
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // rfind from position 0 can match only at the start, so this is a prefix test: the
            // message may go on after the expected text.
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
    }
}

TEST(SettingsFile, ReadsNumbersAsTheStoreDoes)
{
    // Blanks after a value survive parsing, so it is ReadLong that has to accept the two behind
    // the 7.
    const auto settings = zefra::SettingsFile::Parse("[A]\nplain=12\nspaced=7  \nnegative=-3\n"
                                                     "word=yes\nhalf=1.5\nhex=0x10\nempty=\nhuge=99999999999999999999\n",
                                                     "config.ini");
    EXPECT_EQ(settings.ReadLong("A/plain", 0), 12);
    EXPECT_EQ(settings.ReadLong("A/spaced", 0), 7);
    EXPECT_EQ(settings.ReadLong("A/negative", 0), -3);
    // The fallback serves only for an absent entry; one that is present but unreadable throws
    // instead, as the loop below checks.
    EXPECT_EQ(settings.ReadLong("A/absent", 42), 42);
    // The whole value must be a decimal number: 1.5 is not cut to 1, nor 0x10 to 0. An empty value
    // is an error too, and huge, about 1e20, lies beyond the 64-bit limit of about 9.2e18.
    for (const char* key : {"A/word", "A/half", "A/hex", "A/empty", "A/huge"}) {
        SCOPED_TRACE(key);
        EXPECT_THROW(settings.ReadLong(key, 0), std::runtime_error);
    }
    try {
        settings.ReadLong("A/word", 0);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "config.ini:5: A/word is not a number: \"yes\"");
    }
}

TEST(SettingsFile, LoadNamesTheFileInItsErrors)
{
    // The process id in the name keeps test processes running at the same time out of each other's
    // folder.
    const auto dir = std::filesystem::temp_directory_path() / ("quorix-settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "config.ini";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Load opens it.
    std::ofstream(path) << "[Analysis]\nStrings=0\nbroken\n";
    try {
        zefra::SettingsFile::Load(path);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind(path.string() + ":3: ", 0), 0u) << e.what();
    }
    EXPECT_THROW(zefra::SettingsFile::Load(dir / "missing.ini"), std::runtime_error);
    EXPECT_THROW(zefra::SettingsFile::Load(dir), std::runtime_error); // a folder reads as nothing
    std::filesystem::remove_all(dir);
}

TEST(AnalysisSettings, SetTheOptionsOfTheTable)
{
    // Without settings every option takes the setting's default.
    auto analysis = NewAnalysis();
    zefra::ApplyAnalysisSettings(*analysis, zefra::SettingsFile());
    // Here and below the fallback passed in differs from the expected value, so an option that was
    // never set fails the check instead of passing by its fallback.
    EXPECT_FALSE(analysis->GetOptionBool("str_disable", true));
    EXPECT_TRUE(analysis->GetOptionBool("invalidate_cache", false));
    EXPECT_EQ(analysis->GetOptionInt("str_minsize", 0), 4);
    EXPECT_EQ(analysis->GetOptionInt("etpy_resolution", 0), 512);

    // Each kind of row: a number, a switch, a switch reversed.
    const auto settings = zefra::SettingsFile::Parse("[Analysis]\nStrings=0\nStringsMinSize=9\n"
                                                     "InvalidateCache=0\nYara=1\nFlirt=2\n",
                                                     "config.ini");
    analysis = NewAnalysis();
    zefra::ApplyAnalysisSettings(*analysis, settings);
    // The reversed kind: Strings=0 turns str_disable on, just as Yara=1 turns sign_disable off
    // further down.
    EXPECT_TRUE(analysis->GetOptionBool("str_disable", false));
    EXPECT_EQ(analysis->GetOptionInt("str_minsize", 0), 9);
    EXPECT_FALSE(analysis->GetOptionBool("invalidate_cache", true));
    EXPECT_FALSE(analysis->GetOptionBool("sign_disable", true));
    EXPECT_FALSE(analysis->GetOptionBool("flirt_disable", true)); // any non-zero number is on

    // Settings never replace a forced option.
    analysis = NewAnalysis();
    // The third argument forces the option. The same settings turned str_disable on in the step
    // before, so its staying false shows that the forced value won.
    analysis->SetOptionBool("str_disable", false, true);
    zefra::ApplyAnalysisSettings(*analysis, settings);
    EXPECT_FALSE(analysis->GetOptionBool("str_disable", true));

    // A setting that is no number stops the whole.
    EXPECT_THROW(zefra::ApplyAnalysisSettings(*NewAnalysis(), zefra::SettingsFile::Parse("[Analysis]\nYara=off\n", "c")),
                 std::runtime_error);
}

} // namespace

} // namespace settings_test
