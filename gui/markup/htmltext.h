// HTML pages (the manual) as the markup viewer's text: headings, paragraphs,
// lists and table rows become lines, bold text and key names bold, links
// their text followed by the link's target as a link of the viewer.
#pragma once

#include <wx/string.h>

struct MarkupPage
{
    wxString title;  ///< the page's <title>, empty without one
    wxString markup; ///< the markup text language of WikiDialog
};

/// Converts an HTML page. Unknown tags are dropped with their brackets; the
/// contents of head, style and script are left out; text that would read as
/// a markup tag is escaped. Never fails: broken HTML gives its text.
MarkupPage HtmlToMarkup(const wxString& html);
