/*
 * Asks a Python function for the available scripts, shows them as a filtered tree and reports the
 * user's pick. The constructor, each text change and the retry timer call FillScripts, which locks
 * the interpreter, has ReadScripts refill m_scripts and has RebuildTree turn the matching entries
 * into items with their own copies. Selecting an item runs ShowScript, which fills the right-hand
 * panel and copies the entry to m_selected for the caller. The first fill must follow the creation
 * and sizing of the panels, since ShowMessage wraps its text to the tree's width.
 */
#include "gui/dialogs/scriptlister.h"

#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/text.h"
#include "engine/python/python.h"
#include "gui/app/pyrunner.h"
#include "gui/toolkit/format.h"
#include "gui/toolkit/host.h"
#include "gui/toolkit/theme.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/propgrid/propgrid.h>
#include <wx/propgrid/props.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/srchctrl.h>
#include <wx/stattext.h>

#include <iostream>
#include <map>
#include <stdexcept>

namespace py = pybind11;

namespace {

constexpr int kSearchId = 4;
constexpr int kTreeId = 7;
// This id and the next are also the results EndModal gives, so callers depend on their numbers.
constexpr int kLoadId = 8;
constexpr int kLoadAndRunId = 9;
// How soon a fill that met a running script is tried again.
constexpr int kRetryMs = 250;

// Item `index` of a get_scripts entry as a str; anything else stops the list.
py::str StrItem(const py::tuple& entry, std::size_t index)
{
    // The str check comes before the borrow, because reinterpret_borrow only adds a reference and
    // checks no type.
    py::object item = entry[index];
    if (!py::isinstance<py::str>(item))
        throw std::runtime_error("item " + std::to_string(index) + " is not a str");
    return py::reinterpret_borrow<py::str>(item);
}

wxString TextItem(const py::tuple& entry, std::size_t index)
{
    return wxString::FromUTF8(StrItem(entry, index).cast<std::string>());
}

std::uint64_t SizeItem(const py::tuple& entry, std::size_t index)
{
    py::object item = entry[index];
    // A Python bool is a subclass of int, so True would pass the first test alone and become a
    // size of 1.
    if (!PyLong_Check(item.ptr()) || PyBool_Check(item.ptr()))
        throw std::runtime_error("item " + std::to_string(index) + " is not an int");
    const unsigned long long size = PyLong_AsUnsignedLongLong(item.ptr());
    // A negative or too large int makes the conversion answer the highest 64-bit value, which is
    // also a valid size; only the pending Python error tells the two apart. It is cleared because
    // a C++ exception replaces it, and a leftover error would confuse the next Python call.
    if (PyErr_Occurred()) {
        PyErr_Clear();
        throw std::runtime_error("item " + std::to_string(index) + " is not a size in bytes");
    }
    return size;
}

ScriptEntry ToEntry(py::handle element)
{
    if (!py::isinstance<py::tuple>(element))
        throw std::runtime_error("not a tuple");
    const py::tuple entry = py::reinterpret_borrow<py::tuple>(element);
    // Longer tuples are accepted and their further items ignored; a shorter one is refused here,
    // before any item is read.
    if (entry.size() < 8)
        throw std::runtime_error("a tuple of " + std::to_string(entry.size()) + " items, not 8");
    ScriptEntry script;
    script.path = zefra::PathFromPython(StrItem(entry, 0));
    script.name = TextItem(entry, 1);
    script.size = SizeItem(entry, 2);
    script.category = TextItem(entry, 3);
    script.extra = TextItem(entry, 4);
    script.author = TextItem(entry, 5);
    script.description = TextItem(entry, 6);
    script.icon = StrItem(entry, 7).cast<std::string>();
    return script;
}

// Appends the entries of a get_scripts result to `scripts`, up to the first
// one that does not convert (which throws, naming it).
void AppendEntries(const py::object& result, std::vector<ScriptEntry>& scripts)
{
    // A str is itself a sequence and would otherwise be split into one bogus entry per character.
    if (py::isinstance<py::str>(result) || !PySequence_Check(result.ptr()))
        throw std::runtime_error("scriptscan.get_scripts did not return a sequence");
    // Copying into a list lets any sequence type be walked by index.
    const py::list elements(result);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        try {
            scripts.push_back(ToEntry(elements[i]));
        } catch (const std::exception& e) {
            // Entries are counted from one in the message: a bad size in the third tuple reads
            // "scriptscan.get_scripts: entry 3: item 2 is not an int", where the item number
            // counts from zero. The entries already appended stay in the vector.
            throw std::runtime_error("scriptscan.get_scripts: entry " + std::to_string(i + 1) + ": " + e.what());
        }
    }
}

bool Matches(const ScriptEntry& script, const wxString& filter)
{
    // An empty pattern matches without looking at the texts. Category and author are not searched.
    const std::wstring pattern = filter.ToStdWstring();
    return pattern.empty() || zefra::ContainsNoCase(script.name.ToStdWstring(), pattern) ||
           zefra::ContainsNoCase(script.description.ToStdWstring(), pattern);
}

} // namespace

ScriptListerDialog::ScriptListerDialog(wxWindow* parent, ToolkitHost& host, std::shared_ptr<zefra::Analysis> analysis)
    : wxDialog(parent, wxID_ANY, "Load and run script (beta)", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxCLOSE_BOX | wxMINIMIZE_BOX | wxMAXIMIZE_BOX | wxRESIZE_BORDER | wxSYSTEM_MENU),
      m_host(host), m_analysis(std::move(analysis)), m_retry(this)
{
    Freeze();
    // Precedes the creation of the panels so that their controls inherit the font.
    SetFont(m_host.GetInterfaceFont());
    SetIcon(wxArtProvider::GetIcon("wxART_FIND_SCRIPT", "wxART_FRAME_ICON_C"));

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(CreateListPanel(), 0, wxEXPAND | wxALL, FromDIP(3));
    row->Add(CreatePropertyPanel(), 1, wxEXPAND | wxALL, FromDIP(3));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(row, 1, wxEXPAND);
    sizer->Add(CreateButtons(), 0, wxEXPAND | wxLEFT | wxBOTTOM, FromDIP(20));
    SetSizerAndFit(sizer);

    Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, &ScriptListerDialog::OnSelectionChanged, this, kTreeId);
    Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, &ScriptListerDialog::OnItemActivated, this, kTreeId);
    // Tree labels are editable by default; the veto keeps a slow second click from renaming a
    // script.
    Bind(wxEVT_DATAVIEW_ITEM_START_EDITING, [](wxDataViewEvent& event) { event.Veto(); });
    Bind(wxEVT_TEXT, [this](wxCommandEvent&) { FillScripts(m_search->GetValue()); }, kSearchId);
    // Clearing raises a text event of its own, which refills the list through the handler above.
    Bind(wxEVT_SEARCHCTRL_CANCEL_BTN, [this](wxCommandEvent&) { m_search->Clear(); }, kSearchId);
    for (int id : {kLoadId, kLoadAndRunId})
        Bind(wxEVT_BUTTON, [this, id](wxCommandEvent&) { EndModal(id); }, id);
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { FillScripts(m_search->GetValue()); }, m_retry.GetId());
    m_properties->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        // The grid must still do its own resizing, so the event is skipped and the columns are
        // fitted afterwards, once the new width is in place. The call is queued on the grid, so it
        // is dropped if the grid is destroyed first.
        event.Skip();
        m_properties->CallAfter([grid = m_properties] { grid->FitColumns(); });
    });

    FillScripts(wxString());
    Thaw();
    CentreOnScreen();
    m_search->SetFocus();
}

ScriptListerDialog::~ScriptListerDialog()
{
    // Stopped before the members are destroyed, so that no retry reaches a dialog that is being
    // torn down.
    m_retry.Stop();
}

wxWindow* ScriptListerDialog::CreateListPanel()
{
    auto* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(300, -1)));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    m_search = new wxSearchCtrl(panel, kSearchId, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
    m_search->ShowCancelButton(true);
    sizer->Add(m_search, 0, wxEXPAND | wxBOTTOM, FromDIP(10));
    m_tree = new wxDataViewTreeCtrl(panel, kTreeId, wxDefaultPosition, FromDIP(wxSize(250, 530)),
                                    wxDV_NO_HEADER | wxDV_SINGLE);
    m_tree->SetFont(m_host.GetInterfaceFont());
    m_tree->AlwaysShowScrollbars(false, true);
    sizer->Add(m_tree, 1, wxEXPAND | wxBOTTOM, FromDIP(10));
    m_message = new wxStaticText(panel, wxID_ANY, wxString());
    m_message->SetForegroundColour(m_host.GetTheme().GetErrorForeground());
    // Hidden until ShowMessage has something to tell, so that the tree gets the space.
    m_message->Hide();
    sizer->Add(m_message, 0, wxEXPAND | wxBOTTOM, FromDIP(10));
    panel->SetSizer(sizer);
    return panel;
}

wxWindow* ScriptListerDialog::CreatePropertyPanel()
{
    auto* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(800, -1)));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    m_title = new wxStaticText(panel, wxID_ANY, "Title", wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
    m_title->SetFont(m_host.GetInterfaceFont().Scaled(1.2f).Bold());
    m_title->Hide();
    sizer->Add(m_title, 0, wxEXPAND | wxBOTTOM, FromDIP(20));
    m_properties = new wxPropertyGrid(panel, wxID_ANY);
    const int lineHeight = m_properties->GetTextExtent("yt").y;
    // Room for the five rows ShowScript adds: with a text height of 16 and no display scaling this
    // is 5 * 16 + 5 * 10 = 130 pixels. A change in the number of rows there needs the same change
    // here.
    m_properties->SetMinSize(wxSize(-1, 5 * lineHeight + 5 * FromDIP(10)));
    m_properties->SetBackgroundColour(GetBackgroundColour());
    m_properties->SetMarginColour(GetBackgroundColour());
    m_properties->Hide();
    sizer->Add(m_properties, 0, wxEXPAND | wxALL, FromDIP(2));
    m_description = new wxStaticText(panel, wxID_ANY, "<no description>");
    m_description->Hide();
    sizer->Add(m_description, 1, wxEXPAND | wxALL, FromDIP(5));
    panel->SetSizer(sizer);
    return panel;
}

wxSizer* ScriptListerDialog::CreateButtons()
{
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->AddStretchSpacer();
    const int iconSize = m_host.GetIconSize(16);
    auto add = [&](int id, const wxString& label, const char* art) {
        auto* button = new wxButton(this, id, label);
        if (art)
            button->SetBitmap(wxArtProvider::GetBitmap(art, "wxART_OTHER_C", wxSize(iconSize, iconSize)), wxLEFT);
        row->Add(button, 0, wxLEFT | wxRIGHT, FromDIP(10));
    };
    add(kLoadId, "Load", "wxART_FILE_OPEN");
    add(kLoadAndRunId, "Load and Run", "wxART_GO_FORWARD");
    // Needs no handler of the dialog's own: wxDialog ends the modal loop for wxID_CANCEL itself.
    add(wxID_CANCEL, "Cancel", nullptr);
    return row;
}

void ScriptListerDialog::FillScripts(const wxString& filter)
{
    // A missing analysis, a missing interpreter object and an uninitialised Python end alike: an
    // empty list and a message.
    const std::shared_ptr<zefra::ZScript> python = m_analysis ? m_analysis->GetPyEnv() : nullptr;
    if (!python || !Py_IsInitialized()) {
        m_scripts.clear();
        ShowMessage("The Python interpreter is not running: no script can be listed.");
    } else {
        // A running script holds the interpreter for its whole run: the
        // dialog says so and asks again shortly instead of waiting.
        std::unique_lock<std::recursive_mutex> lock = TryLockInterpreter(*python);
        if (!lock.owns_lock()) {
            ShowMessage(kInterpreterBusy);
            // The early return leaves the tree and m_scripts as they were. The timer reads the
            // search field when it fires, so text typed meanwhile is used rather than this call's
            // filter.
            m_retry.StartOnce(kRetryMs);
            return;
        }
        // A text change may have got the lock while a retry was still pending; that retry would
        // only repeat this fill.
        m_retry.Stop();
        const std::string error = ReadScripts(*python);
        // The interpreter is released before the console and the window are updated, as neither
        // needs it.
        lock.unlock();
        if (!error.empty())
            std::cout << error << '\n' << std::flush;
        // An empty error hides the line, which also removes an earlier busy message.
        ShowMessage(wxString::FromUTF8(error));
    }
    RebuildTree(filter);
}

std::string ScriptListerDialog::ReadScripts(zefra::ZScript& python)
{
    const std::shared_ptr<zefra::AnalysisEnvironment> environment = m_analysis->GetEnvironment();
    // Held until the function returns, so the result object and a caught Python exception are both
    // released under it.
    py::gil_scoped_acquire gil;
    // What get_scripts prints is of no use here: the interpreter's output
    // text is taken before and after, so that it does not grow at each fill.
    python.TakeOutput();
    // Cleared before the call: after a failure the list holds just the entries converted ahead of
    // it, and the tree shows those beside the error.
    m_scripts.clear();
    std::string error;
    try {
        const py::object result = RunPythonFunction(python, "scriptscan", "get_scripts",
                                                    zefra::PathToPython(environment->GetDataPath()),
                                                    zefra::PathToPython(environment->GetUserDataPath()));
        AppendEntries(result, m_scripts);
    } catch (const std::exception& e) {
        error = e.what();
        // Drops a Python error that is still pending, so that the calls that follow start without
        // one.
        PyErr_Clear();
    }
    python.TakeOutput();
    return error;
}

void ScriptListerDialog::ShowMessage(const wxString& text)
{
    // The label is set anew before each wrap because Wrap writes its line breaks into the label.
    // Layout then gives the space of a hidden line back to the tree.
    m_message->SetLabel(text);
    m_message->Wrap(m_tree->GetSize().x);
    m_message->Show(!text.empty());
    m_message->GetParent()->Layout();
}

void ScriptListerDialog::RebuildTree(const wxString& filter)
{
    // This also deletes the items' client data, so pointers obtained from GetItemData do not
    // outlive a rebuild.
    m_tree->DeleteAllItems();
    const wxBitmapBundle opened = wxArtProvider::GetBitmapBundle("wxART_FOLDER_OPEN", "wxART_OTHER_C");
    const wxBitmapBundle closed = wxArtProvider::GetBitmapBundle("wxART_FOLDER_CLOSED", "wxART_OTHER_C");
    std::map<wxString, wxDataViewItem> categories;
    std::map<std::string, wxBitmapBundle> icons;
    for (const ScriptEntry& script : m_scripts) {
        if (!Matches(script, filter))
            continue;
        // Left invalid for a script without category, which makes the tree's root its parent.
        wxDataViewItem parent;
        if (!script.category.empty()) {
            // A category node is created at its first matching script, so a filter leaves no empty
            // categories. Two matching scripts of category "Net" share one node, and nodes appear
            // in the order of those first scripts, not in the map's order.
            auto [found, added] = categories.try_emplace(script.category);
            if (added) {
                found->second = m_tree->AppendContainer(wxDataViewItem(), script.category);
                m_tree->SetItemIcon(found->second, closed);
                m_tree->SetItemExpandedIcon(found->second, opened);
            }
            parent = found->second;
        }
        // Scripts that share an art id share one bundle, which is fetched once per rebuild.
        auto [icon, added] = icons.try_emplace(script.icon);
        if (added)
            icon->second = wxArtProvider::GetBitmapBundle(wxString::FromUTF8(script.icon), "wxART_OTHER_C");
        // The tree takes ownership of the client data. The index -1 means no image list entry; the
        // icon is set separately.
        const wxDataViewItem item = m_tree->AppendItem(parent, script.name, -1, new ScriptClientData(script));
        m_tree->SetItemIcon(item, icon->second);
    }
    // Expanded once they have their scripts: an empty node does not expand.
    for (const auto& [category, node] : categories)
        m_tree->Expand(node);
}

void ScriptListerDialog::ShowScript(const wxDataViewItem& item)
{
    // Category nodes carry no client data, so the cast gives null for them and the panel keeps
    // what it showed.
    const auto* data = item.IsOk() ? dynamic_cast<const ScriptClientData*>(m_tree->GetItemData(item)) : nullptr;
    if (!data)
        return;
    const ScriptEntry& script = data->GetEntry();
    m_title->SetLabel(script.name);
    m_title->Show();
    m_description->SetLabel(script.description);
    m_description->Wrap(m_description->GetParent()->GetClientSize().x - FromDIP(10));
    m_properties->Clear();
    const std::pair<const char*, wxString> rows[] = {
        {"Name", script.name},
        {"Path", wxString(script.path.c_str(), *wxConvFileName)},
        {"Size", FormatHumanSize(script.size)},
        {"Category", script.category},
        {"Author", script.author},
    };
    for (const auto& [label, value] : rows) {
        // The lowercased label is the property's internal name, under which it is then found to be
        // made read-only: "Path" is stored as "path".
        wxString name(label);
        m_properties->Append(new wxStringProperty(label, name.Lower(), value));
        m_properties->SetPropertyReadOnly(name.Lower());
    }
    m_description->Show();
    m_properties->Show();
    m_properties->FitColumns();
    m_description->GetParent()->Layout();
    // A copy rather than a pointer, because the next refill destroys the item's entry.
    m_selected = script;
}

void ScriptListerDialog::OnSelectionChanged(wxDataViewEvent& event)
{
    ShowScript(event.GetItem());
}

void ScriptListerDialog::OnItemActivated(wxDataViewEvent& event)
{
    ShowScript(event.GetItem());
    EndModal(kLoadAndRunId);
}
