// Creation of a workspace's views by view id: the one place that knows which
// class stands behind each id.
#pragma once

class ViewHost;
class View;
class wxString;
class wxWindow;

/// Creates the view of `viewId` (1-9, 11-16) for `workspace` as a child of
/// `parent`; null for an id without a view of its own (0, 10, 17 and above).
/// `inMainWindow` is false in preview workspaces, whose data views only show.
View* CreateView(ViewHost* workspace, wxWindow* parent, int viewId, bool inMainWindow);
/// The two source views behind id 10: decompiled functions and decompiled
/// text; the workspace puts the one that suits the decompiler in slot 10.
View* CreateFunctionSourceView(ViewHost* workspace, wxWindow* parent);
View* CreateTextSourceView(ViewHost* workspace, wxWindow* parent);

/// The name of a view kind as the user reads it ("Hexadecimal").
wxString GetViewName(int viewId);
