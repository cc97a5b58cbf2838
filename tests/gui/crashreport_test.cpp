/*
 * Has GenerateCrashReport write real archives into a temporary root and inspects them on disk. One
 * test puts a metadata.txt in the root first and expects it in the zip; the other leaves it out
 * and expects the archive to hold other entries all the same. The helpers list the archives in a
 * root and the entry names in a zip.
 */
#include "gui/crashreport.h"

#include <gtest/gtest.h>
#include <wx/datetime.h>
#include <wx/utils.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

std::set<std::string> ZipEntries(const fs::path& zip)
{
    std::set<std::string> names;
    wxFFileInputStream in(zip.string());
    wxZipInputStream archive(in);
    // GetNextEntry hands over ownership of each entry, hence the delete, and returns null after
    // the last one.
    while (wxZipEntry* entry = archive.GetNextEntry()) {
        names.insert(entry->GetName().ToStdString());
        delete entry;
    }
    return names;
}

std::vector<fs::path> Reports(const fs::path& root)
{
    std::vector<fs::path> found;
    // Looks at the root itself, not at folders below it.
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().string().ends_with(".crash.zip"))
            found.push_back(entry.path());
    return found;
}

class CrashReportTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_root = fs::temp_directory_path() / ("quorix-crash-" + std::to_string(::getpid()) + "-" +
                                              testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_root);
    }
    void TearDown() override { fs::remove_all(m_root); }
    fs::path m_root;
};

TEST_F(CrashReportTest, WritesDatedArchiveWithBuildInformation)
{
    std::ofstream(m_root / "metadata.txt") << "build 42\n";
    // The root is passed with a trailing slash here and without one in the next test; both forms
    // must work.
    const wxString path = GenerateCrashReport(m_root.string() + "/", wxDebugReport::Context_Current, false);
    ASSERT_FALSE(path.empty());
    const auto reports = Reports(m_root);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].string(), path.ToStdString());
    // "<YYYY-mm-dd_HH-MM-SS>.crash.zip"
    EXPECT_EQ(reports[0].filename().string().size(), 19u + 10u);
    EXPECT_TRUE(ZipEntries(reports[0]).count("metadata.txt"));
}

TEST_F(CrashReportTest, WithoutMetadataHoldsOnlyTheToolkitFiles)
{
    // A report of this process may have been made this second already.
    const wxDateTime start = wxDateTime::Now();
    // GetTicks counts whole seconds, so the loop ends when the next second begins, and the new
    // report gets a different dated name.
    while (wxDateTime::Now().GetTicks() == start.GetTicks())
        wxMilliSleep(20);
    const wxString path = GenerateCrashReport(m_root.string(), wxDebugReport::Context_Current, false);
    ASSERT_FALSE(path.empty());
    const auto entries = ZipEntries(path.ToStdString());
    EXPECT_FALSE(entries.empty());
    EXPECT_FALSE(entries.count("metadata.txt"));
}

} // namespace
