// Where a markup column draws its group labels, read back from its SVG
// export (which paints as the screen does), and the label that covers text
// of the group it names. The byte views' tests share it.
#pragma once

#include "gui/markup/bmleditor.h"

#include <gtest/gtest.h>
#include <wx/filename.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace labeltest {

struct DrawnLabel
{
    wxString text; ///< as drawn, without the blanks around it
    int x = 0, baseline = 0, width = 0;
};

// The texts the SVG export of `column` draws that are labels of its groups.
inline std::vector<DrawnLabel> DrawnLabels(BinaryMarkupEditor* column)
{
    std::vector<DrawnLabel> out;
    const wxString path = wxFileName::CreateTempFileName("quorix-labels");
    EXPECT_TRUE(column->ExportSvg(path));
    std::ifstream in(path.ToStdString());
    std::stringstream svg;
    svg << in.rdbuf();
    wxRemoveFile(path);
    const std::string text = svg.str();
    static const std::regex element(R"(<text([^>]*)>([^<]*)</text>)");
    static const std::regex number(R"re(\b(x|y|textLength)="(-?[0-9.]+)")re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), element); it != std::sregex_iterator(); ++it) {
        // Labels carry their blanks (" name "): a text of the page that
        // only equals a name is not taken for its label.
        const wxString raw = wxString::FromUTF8((*it)[2].str());
        const wxString drawn = wxString(raw).Strip(wxString::both);
        bool isLabel = false;
        for (const BmlGroup& g : column->GetGroups())
            isLabel |= !drawn.empty() && g.label == raw;
        if (!isLabel)
            continue;
        DrawnLabel label;
        label.text = drawn;
        column->GetTextExtent(wxString::FromUTF8((*it)[2].str()), &label.width, nullptr, nullptr, nullptr,
                              &column->GetNormalFont());
        const std::string attributes = (*it)[1].str();
        for (auto a = std::sregex_iterator(attributes.begin(), attributes.end(), number); a != std::sregex_iterator();
             ++a) {
            const int value = int(std::stod((*a)[2].str()));
            if ((*a)[1] == "x")
                label.x = value;
            else if ((*a)[1] == "y")
                label.baseline = value;
            else
                label.width = value;
        }
        out.push_back(label);
    }
    return out;
}

// "label over 'text'" for each drawn label that lies on a character of the
// group it names; empty when none does.
inline std::vector<std::string> LabelsOverTheirText(BinaryMarkupEditor* column)
{
    std::vector<std::string> faults;
    const auto& groups = column->GetGroups();
    const auto& elements = column->GetElements();
    for (const DrawnLabel& label : DrawnLabels(column))
        for (const BmlGroup& g : groups) {
            if (g.IsEmpty() || wxString(g.label).Strip(wxString::both) != label.text)
                continue;
            for (uint32_t i = g.first; i <= g.last; ++i) {
                const BmlElement& e = elements[i];
                const bool sameLine = label.baseline > e.y && label.baseline <= e.y + e.height;
                const bool overlaps = label.x < e.x + e.width && e.x < label.x + label.width;
                if (sameLine && overlaps && !e.blank)
                    faults.push_back("label " + label.text.ToStdString() + " over '" +
                                     column->GetElementText(i).ToStdString() + "'");
            }
        }
    return faults;
}

} // namespace labeltest
