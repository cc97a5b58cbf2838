// One row of a settings grid: a label, a control and a help icon.
#pragma once

#include <wx/string.h>

class wxStaticText;
class wxWindow;

// Appends to the two-column grid sizer of the control's parent a label
// "%s:" and, in the second column, the control (stretched) followed by a
// help icon when `help` is not empty; the help text becomes the tooltip of
// the icon and of the control. Returns the label.
wxStaticText* AddLabeledRow(wxWindow* control, const wxString& label, const wxString& help);
