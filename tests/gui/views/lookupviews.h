// What the window tests of the lookup views (corpus, intelligence,
// similarity) share: a shown frame holding the view over a hidden workspace
// on an analysis the test builds, the view made when the test opens it, and
// the view's CSV export read back.
#pragma once

#include "engine/core/analysis.h"
#include "tests/gui/views/listviews.h"
#include "tests/support/guitest.h"
#include "tests/support/recordingpanel.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/sizer.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace lookuptest {

// The bytes of a file; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The fixture of one lookup view's tests; `Panel` is the workspace the view
// is made in.
template <class View, class Panel = testsupport::RecordingPanel>
class LookupViewTest : public testing::Test
{
protected:
    // The frame (`title`, `size`) and the workspace on `analysis`; called by
    // the test's SetUp.
    void MakeWindow(const char* title, wxSize size, std::shared_ptr<zefra::Analysis> analysis)
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, size);
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_frame->Show();
        m_analysis = std::move(analysis);
        m_panel = new Panel(m_analysis, m_frame);
        m_panel->Hide();
    }

    void TearDown() override
    {
        m_frame->Destroy();
        guitest::Flush();
    }

    // Makes the view and shows it in the frame.
    void Open()
    {
        m_view = new View(m_panel, m_frame);
        m_frame->GetSizer()->Add(m_view, 1, wxEXPAND);
        m_frame->Layout();
        guitest::Flush();
    }

    // What the view's export to a new file (named after `stem`) writes after
    // its header line, which must be `header`.
    std::string Export(const char* stem, std::string_view header)
    {
        const std::filesystem::path path = listtest::TempCsv(stem);
        EXPECT_TRUE(m_view->ExportTo(wxString::FromUTF8(path.string())));
        const std::string text = ReadFile(path);
        std::filesystem::remove(path);
        EXPECT_EQ(text.substr(0, header.size()), header);
        return text.size() >= header.size() ? text.substr(header.size()) : text;
    }

    wxFrame* m_frame = nullptr;
    std::shared_ptr<zefra::Analysis> m_analysis;
    Panel* m_panel = nullptr;
    View* m_view = nullptr;
    guitest::UserInput m_input;
};

} // namespace lookuptest
