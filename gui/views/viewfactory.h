// The kinds of views of a workspace. Each view kind describes itself once,
// in a ViewDescriptor registered beside its class (a ViewRegistration in the
// view's own source file): its id, name, icon, function key, help page, how
// it is made and which finished result brings it to the front. The toolbar's
// view chooser, the View menu, the view commands and the workspace read the
// descriptors here; none of them keeps its own list of views.
#pragma once

#include "engine/core/tag.h"

#include <wx/string.h>

#include <vector>

namespace zefra {
class Annotation;
}
class ViewHost;
class View;
class wxConfigBase;
class wxWindow;

struct ViewDescriptor
{
    /// Makes the view for `workspace` as a child of `parent`; `inMainWindow`
    /// is false in preview workspaces, whose data views only show.
    using Factory = View* (*)(ViewHost* workspace, wxWindow* parent, bool inMainWindow);
    /// The status line that counts a finished result, or an empty text when
    /// the result is not of the kind the view shows.
    using ResultStatus = wxString (*)(const zefra::Annotation& result);

    /// The line of the View > Main view menu that leads to the view; the
    /// first view of a pair holds the pair's line.
    struct MenuLine
    {
        int position = 0;           ///< place in the menu, from 1; 0 for no line
        const char* label = "";     ///< with its mnemonic, without the key
        const char* help = "";      ///< the status-bar help
    };

    int id = 0;                     ///< ViewKind; stored in project files and settings
    const char* name = "";          ///< as the user reads it ("Hexadecimal")
    const char* icon = "";          ///< art id of the toolbar's row
    int functionKey = 0;            ///< 1 to 11 for F1 to F11
    /// The alias (17-21, "last used view of the pair") when the function key
    /// switches between two views, else 0.
    int pair = 0;
    bool secondOfPair = false;      ///< reached by pressing the key twice
    const char* helpPage = "";      ///< the user manual's page ("/ui/views/....html")
    /// A boolean setting (default true) that switches the view off, or null.
    const char* enableSetting = nullptr;
    Factory create = nullptr;       ///< null for a slot the workspace fills itself
    MenuLine menu;
    /// A result whose end brings the view to the front (a lookup the user
    /// started), with its status line; 0 for none.
    zefra::Tag frontTag = 0;
    ResultStatus frontStatus = nullptr;

    /// The command id of the view's menu line: the pair's alias for the first
    /// view of a pair, else the view's own id (cmd::ViewBase + this).
    int GetMenuTarget() const { return pair && !secondOfPair ? pair : id; }
    /// The key as the toolbar shows it: "F2", "F2 x2".
    wxString GetKeyText() const;
    /// Whether the view is switched on in `config` (null: the defaults).
    bool IsEnabled(wxConfigBase* config) const;
};

/// The status line of a finished lookup result of type `Result` ("3 corpus
/// hits", `what` being "corpus hits"); empty for a result of another type.
/// For ViewDescriptor::frontStatus.
template <class Result>
wxString CountHitsOf(const zefra::Annotation& result, const char* what)
{
    const auto* found = dynamic_cast<const Result*>(&result);
    return found ? wxString::Format("%zu %s", found->GetHitCount(), what) : wxString();
}

/// Registers a view kind at start-up; a view's source file holds one, at
/// namespace scope, beside the class.
class ViewRegistration
{
public:
    explicit ViewRegistration(const ViewDescriptor& descriptor);
};

/// The descriptor of a view kind, or null (0, the aliases 17-22, an unknown id).
const ViewDescriptor* FindView(int viewId);
/// Every registered view kind in the order of the keys: F1, F2, F2 x2, F3, ...
std::vector<const ViewDescriptor*> ListViews();

/// Creates the view of `viewId` for `workspace` as a child of `parent`; null
/// for an id without a view of its own (0, 10, 17 and above).
View* CreateView(ViewHost* workspace, wxWindow* parent, int viewId, bool inMainWindow);
/// The two source views behind id 10: decompiled functions and decompiled
/// text; the workspace puts the one that suits the decompiler in slot 10.
View* CreateFunctionSourceView(ViewHost* workspace, wxWindow* parent);
View* CreateTextSourceView(ViewHost* workspace, wxWindow* parent);

/// The name of a view kind as the user reads it ("Hexadecimal").
wxString GetViewName(int viewId);

