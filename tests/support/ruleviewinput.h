// The rule views' filter controls driven as the user drives them, for the
// window tests of both views.
#pragma once

#include "gui/app/configstore.h"
#include "gui/views/rulefileview.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/srchctrl.h>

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

} // namespace testsupport
