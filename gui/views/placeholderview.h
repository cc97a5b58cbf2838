// Stand-ins for the views whose classes do not exist yet: they name the view
// (and, for a file view, the address it stands at) and show nothing else.
#pragma once

#include "gui/views/view.h"

class wxStaticText;

/// A view that only names itself.
class PlaceholderView : public View
{
public:
    PlaceholderView(ViewHost* workspace, wxWindow* parent, int viewId, const wxString& name);
};

/// A file view that names itself and the address it stands at; it shows
/// exactly one address.
class PlaceholderFileView : public FileView
{
public:
    PlaceholderFileView(ViewHost* workspace, wxWindow* parent, int viewId, const wxString& name);

    std::pair<std::uint64_t, std::uint64_t> GetDisplayedRange() const override;
    std::uint64_t ShowOffset(std::uint64_t offset) override;

private:
    wxString m_name;
    wxStaticText* m_text;
    std::uint64_t m_shown = 0;
};
