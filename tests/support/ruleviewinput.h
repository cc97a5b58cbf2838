// The rule views' filter controls driven as the user drives them, and the
// fixture the window tests of both views share.
#pragma once

#include "gui/app/configstore.h"
#include "gui/toolkit/theme.h"
#include "gui/views/rulefileview.h"
#include "tests/support/guitest.h"
#include "tests/support/settingguard.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/dataview.h>
#include <wx/srchctrl.h>
#include <wx/stc/stc.h>

#include <memory>

namespace testsupport {

/// Types `text` over the view's filter box as the user does (an empty text
/// deletes what it holds).
inline void TypeFilter(guitest::UserInput& input, RuleFileView* view, const wxString& text)
{
    ASSERT_TRUE(input.Focus(view->GetFilter()));
    input.Key('A', wxMOD_CONTROL);
    if (text.empty())
        input.Key(WXK_DELETE);
    else
        input.Type(text);
    guitest::Flush();
}

/// Clicks the view's "Only matching" box.
inline void ClickOnlyMatching(guitest::UserInput& input, RuleFileView* view)
{
    input.Click(view->GetOnlyMatching(), wxPoint(8, view->GetOnlyMatching()->GetSize().y / 2));
    guitest::Flush();
}

/// The cache's flag `key` (false when it is missing).
inline bool CachedFlag(const char* key)
{
    bool value = false;
    GetTestApp().GetCache()->Read(key, &value);
    return value;
}

/// The fixture of a rule view's tests: the view's "only matching" setting
/// (`onlyMatchingKey`) off at the start and put back after, the rule folder
/// (`Folder`), the window (`Window`) the test opens on it, and the input.
template <class Folder, class Window>
class RuleViewTest : public testing::Test
{
protected:
    explicit RuleViewTest(const char* onlyMatchingKey)
        : m_onlyMatchingKey(onlyMatchingKey)
        , m_onlyMatching(GetTestApp().GetCache(), onlyMatchingKey)
    {
    }

    void SetUp() override { GetTestApp().GetCache()->Write(m_onlyMatchingKey, false); }

    auto* View() const { return m_window->View(); }
    wxDataViewCtrl* List() const { return View()->GetList(); }
    void TypeFilter(const wxString& text) { testsupport::TypeFilter(m_input, View(), text); }
    void ClickOnlyMatching() { testsupport::ClickOnlyMatching(m_input, View()); }
    bool OnlyMatchingStored() const { return CachedFlag(m_onlyMatchingKey); }
    /// Loads another theme as the settings do (the current one comes back
    /// at the end) and checks that the view heard it: the list and the
    /// editor take its colours.
    void ExpectThemeFollowed()
    {
        struct Restore
        {
            wxString name = GetTestApp().GetThemeName();
            ~Restore()
            {
                GetTestApp().LoadTheme(name, true);
                guitest::Flush();
            }
        } restore;
        const wxColour before = GetTestApp().GetTheme().GetNormalBackground();
        ASSERT_EQ(List()->GetBackgroundColour(), before);
        GetTestApp().LoadTheme(restore.name == "dark" ? "vs" : "dark", true);
        guitest::Flush();
        const wxColour after = GetTestApp().GetTheme().GetNormalBackground();
        ASSERT_NE(after, before);
        EXPECT_EQ(List()->GetBackgroundColour(), after);
        EXPECT_EQ(View()->GetEditor()->StyleGetBackground(wxSTC_STYLE_DEFAULT), after);
    }

    const char* m_onlyMatchingKey;
    SettingGuard m_onlyMatching;
    Folder m_folder;
    std::unique_ptr<Window> m_window;
    guitest::UserInput m_input;
};

} // namespace testsupport
