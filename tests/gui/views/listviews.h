// What the strings and symbols view tests share: a workspace that records
// the menus and decoding its views ask for, a frame to hold a view, settings
// put back after a test, and Python's csv reader for the exports.
#pragma once

#include "engine/data/components.h"
#include "gui/app/configstore.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/guitest.h"
#include "tests/support/settingguard.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/sizer.h>

#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace listtest {

// A workspace whose menu builders and decoding only record the request: the
// menus themselves belong to the workspace's own tests.
class RecordingPanel : public ProjectPanel
{
public:
    RecordingPanel(std::shared_ptr<zefra::Analysis> analysis, wxWindow* parent)
        : ProjectPanel(&GetTestApp(), std::move(analysis), parent, nullptr, wxDefaultSize, false)
    {
    }

    std::unique_ptr<wxMenu> CreateContextMenu(std::shared_ptr<const zefra::Annotation> annotation, const zefra::Note* note,
                                              std::uint64_t address, bool) override
    {
        requests.push_back("element");
        lastAnnotation = annotation;
        lastNote = note;
        lastAddress = address;
        return nullptr;
    }
    std::unique_ptr<wxMenu> CreateAddressMenu(std::uint64_t address, bool, int) override
    {
        requests.push_back("address");
        lastAddress = address;
        return nullptr;
    }
    std::unique_ptr<wxMenu> CreateMultiStringsMenu(std::vector<std::shared_ptr<const zefra::String>> strings) override
    {
        requests.push_back("strings");
        lastStrings = std::move(strings);
        return nullptr;
    }
    void DecodeSelection(const zefra::LocalizedNote* element) override
    {
        requests.push_back("decode");
        decoded = dynamic_cast<const zefra::String*>(element);
    }
    void ViewAs(std::uint64_t address, int viewId, bool record, bool) override
    {
        requests.push_back("view " + std::to_string(viewId) + (record ? " recorded" : ""));
        lastAddress = address;
    }

    std::vector<std::string> requests;
    std::shared_ptr<const zefra::Annotation> lastAnnotation;
    const zefra::Note* lastNote = nullptr;
    std::uint64_t lastAddress = 0;
    std::vector<std::shared_ptr<const zefra::String>> lastStrings;
    const zefra::String* decoded = nullptr;
};

using testsupport::SettingGuard;

// The rows of a CSV file as Python's csv module reads them (UTF-8, as a
// spreadsheet importer would): the test compares what the user would see.
inline std::vector<std::vector<std::wstring>> ReadCsvWithPython(const std::filesystem::path& path)
{
    // Each field comes back as the hexadecimal digits of its UTF-8 bytes
    // ("-" when empty), so that no character is lost on the way.
    const std::filesystem::path script = path.string() + ".py";
    if (FILE* f = std::fopen(script.c_str(), "w")) {
        std::fputs("import csv, sys\n"
                   "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                   "    for row in csv.reader(f):\n"
                   "        print(' '.join(x.encode('utf-8').hex() or '-' for x in row))\n",
                   f);
        std::fclose(f);
    }
    std::vector<std::vector<std::wstring>> rows;
    const std::string command = "python3 '" + script.string() + "' '" + path.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return rows;
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0);
    std::filesystem::remove(script);
    std::vector<std::wstring> row;
    std::string field;
    auto finishField = [&] {
        std::string bytes;
        if (field != "-")
            for (std::size_t i = 0; i + 1 < field.size(); i += 2)
                bytes.push_back(static_cast<char>(std::stoi(field.substr(i, 2), nullptr, 16)));
        row.push_back(wxString::FromUTF8(bytes.data(), bytes.size()).ToStdWstring());
        field.clear();
    };
    for (char c : out) {
        if (c == ' ') {
            finishField();
        } else if (c == '\n') {
            finishField();
            rows.push_back(std::move(row));
            row.clear();
        } else {
            field.push_back(c);
        }
    }
    return rows;
}

// A fresh temporary file path of the test.
inline std::filesystem::path TempCsv(const char* name)
{
    return std::filesystem::temp_directory_path() /
           (std::string("quorix-") + name + "-" + std::to_string(::getpid()) + ".csv");
}

} // namespace listtest
