// The keyboard paths that the strings and symbols views share through their
// base: Find puts the focus in the search box; Tab, Return and Down there
// hand it to the list, while other keys type into the box; the view's own
// focus is the list's.
#include "engine/core/analysis.h"
#include "gui/views/stringview.h"
#include "gui/views/symbolview.h"
#include "tests/gui/views/listviews.h"
#include "tests/support/analysisbuilder.h"

#include <wx/srchctrl.h>

#include <chrono>
#include <functional>

namespace searchlistview_test {

namespace {

using listtest::RecordingPanel;

struct ViewCase
{
    const char* name;
    std::function<SearchListView*(ViewHost*, wxWindow*)> make;
};

const ViewCase kViews[] = {
    {"strings", [](ViewHost* host, wxWindow* parent) -> SearchListView* { return new StringView(host, parent); }},
    {"symbols", [](ViewHost* host, wxWindow* parent) -> SearchListView* { return new SymbolsView(host, parent); }},
};

class SearchListViewTest : public testing::TestWithParam<ViewCase>
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "list", wxDefaultPosition, wxSize(1400, 600));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_frame->Show();
        m_analysis = testsupport::AnalysisBuilder(std::vector<std::uint8_t>(0x100, 0))
                         .Build(GetTestApp().GetAnalysisEnvironment());
        auto* panel = new RecordingPanel(m_analysis, m_frame);
        panel->Hide();
        m_view = GetParam().make(panel, m_frame);
        m_frame->GetSizer()->Add(m_view, 1, wxEXPAND);
        m_frame->Layout();
        guitest::Flush();
    }

    void TearDown() override
    {
        m_frame->Destroy();
        guitest::Flush();
    }

    wxFrame* m_frame = nullptr;
    std::shared_ptr<zefra::Analysis> m_analysis;
    SearchListView* m_view = nullptr;
};

TEST_P(SearchListViewTest, SearchBoxKeysHandTheFocusToTheList)
{
    guitest::UserInput input;
    ASSERT_TRUE(input.Focus(m_view->GetList()));
    for (const int key : {WXK_TAB, WXK_RETURN, WXK_DOWN}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(m_view->Find());
        ASSERT_TRUE(guitest::WaitForFocusIn(m_view->GetSearch()));
        input.Key(key);
        EXPECT_TRUE(guitest::WaitForFocusIn(m_view->GetList()));
    }
    // Any other key is the search text's.
    EXPECT_TRUE(m_view->Find());
    ASSERT_TRUE(guitest::WaitForFocusIn(m_view->GetSearch()));
    input.Type("q");
    guitest::Flush();
    EXPECT_EQ(m_view->GetSearch()->GetValue(), "q");
    EXPECT_TRUE(guitest::WaitForFocusIn(m_view->GetSearch()));
    m_view->SetFocus();
    EXPECT_TRUE(guitest::WaitForFocusIn(m_view->GetList()));
}

INSTANTIATE_TEST_SUITE_P(Views, SearchListViewTest, testing::ValuesIn(kViews),
                         [](const testing::TestParamInfo<ViewCase>& info) { return std::string(info.param.name); });

} // namespace

} // namespace searchlistview_test
