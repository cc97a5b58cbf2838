// A tree control's rows as text, for comparing what a tree shows.
#pragma once

#include <wx/dataview.h>

#include <string>
#include <vector>

namespace guitest {

// The rows below `parent` in order: a folder "name/" (with " (collapsed)"
// when it is closed), then its rows indented by two blanks.
inline std::vector<std::string> Outline(wxDataViewTreeCtrl* tree, const wxDataViewItem& parent = {},
                                        const std::string& indent = "")
{
    std::vector<std::string> rows;
    for (int i = 0; i < tree->GetChildCount(parent); ++i) {
        const wxDataViewItem item = tree->GetNthChild(parent, i);
        const std::string text = tree->GetItemText(item).utf8_string();
        if (tree->IsContainer(item)) {
            rows.push_back(indent + text + "/" + (tree->IsExpanded(item) ? "" : " (collapsed)"));
            for (const std::string& row : Outline(tree, item, indent + "  "))
                rows.push_back(row);
        } else {
            rows.push_back(indent + text);
        }
    }
    return rows;
}

} // namespace guitest
