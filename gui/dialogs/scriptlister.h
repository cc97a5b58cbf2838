// "Load and run script (beta)": the ready-made scripts of the data folders
// as a tree grouped by category, filtered by a search text, with the
// selected script's properties beside it. The list comes from the data
// module scriptscan (get_scripts), asked again at every change of the
// search text. The dialog ends with 8 ("Load"), 9 ("Load and Run") or
// wxID_CANCEL; the caller then reads GetSelectedScript().
#pragma once

#include <wx/clntdata.h>
#include <wx/dialog.h>
#include <wx/timer.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace zefra {
class Analysis;
class ZScript;
}
class ToolkitHost;
class wxDataViewEvent;
class wxDataViewItem;
class wxSizer;
class wxDataViewTreeCtrl;
class wxPropertyGrid;
class wxSearchCtrl;
class wxStaticText;
class wxTreeEvent;

/// One script as get_scripts describes it.
struct ScriptEntry {
    std::filesystem::path path;
    wxString name;
    std::uint64_t size = 0;
    wxString category;
    /// Carried along, never shown.
    wxString extra;
    wxString author;
    wxString description;
    /// The art id of the script's icon in the tree.
    std::string icon;
};

/// A script item's client data: a copy of its entry.
class ScriptClientData : public wxClientData
{
public:
    explicit ScriptClientData(ScriptEntry entry) : m_entry(std::move(entry)) {}
    const ScriptEntry& GetEntry() const { return m_entry; }

private:
    ScriptEntry m_entry;
};

class ScriptListerDialog : public wxDialog
{
public:
    /// Modal over `parent` (the workspace); the scripts are asked with the
    /// interpreter of `analysis`.
    ScriptListerDialog(wxWindow* parent, ToolkitHost& host, std::shared_ptr<zefra::Analysis> analysis);
    ~ScriptListerDialog() override;

    /// Asks get_scripts again and rebuilds the tree with the entries whose
    /// name or description holds `filter` (any case; empty keeps all). A
    /// script running in the interpreter makes it say so in the dialog and
    /// try again shortly; errors show in the dialog.
    void FillScripts(const wxString& filter);

    /// The script last selected in the tree (every field empty before).
    const ScriptEntry& GetSelectedScript() const { return m_selected; }
    const std::vector<ScriptEntry>& GetScripts() const { return m_scripts; }
    wxDataViewTreeCtrl* GetTree() const { return m_tree; }
    wxSearchCtrl* GetSearch() const { return m_search; }
    wxPropertyGrid* GetProperties() const { return m_properties; }
    /// The line under the tree that tells errors and a busy interpreter.
    wxStaticText* GetMessage() const { return m_message; }

private:
    wxWindow* CreateListPanel();
    wxWindow* CreatePropertyPanel();
    wxSizer* CreateButtons();
    /// Calls get_scripts into m_scripts, holding the interpreter lock;
    /// answers the error that stopped the list, empty when none did.
    std::string ReadScripts(zefra::ZScript& python);
    /// The line under the tree; hidden when empty.
    void ShowMessage(const wxString& text);
    void RebuildTree(const wxString& filter);
    /// The properties of a script item; nothing for another item.
    void ShowScript(const wxDataViewItem& item);
    void OnSelectionChanged(wxDataViewEvent& event);
    void OnItemActivated(wxDataViewEvent& event);

    ToolkitHost& m_host;
    std::shared_ptr<zefra::Analysis> m_analysis;
    std::vector<ScriptEntry> m_scripts;
    ScriptEntry m_selected;
    wxSearchCtrl* m_search = nullptr;
    wxDataViewTreeCtrl* m_tree = nullptr;
    wxStaticText* m_message = nullptr;
    wxStaticText* m_title = nullptr;
    wxPropertyGrid* m_properties = nullptr;
    wxStaticText* m_description = nullptr;
    wxTimer m_retry;
};
