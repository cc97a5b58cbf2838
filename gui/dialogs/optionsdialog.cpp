/*
 * Builds the preferences dialog from the stored configuration and writes the user's answers back.
 * The constructor adds the notebook pages one after another; their Add... helpers read a key,
 * create a control showing its value and usually append a field record to m_fields. SaveSettings
 * later walks that list through SaveField, which turns each control's state back into a stored
 * value. The font, token colours, services, corpora and a few network options are kept outside the
 * list and have their own saving steps. Until SaveSettings runs, edits to these settings live in
 * the controls and in vectors of the dialog, so a caller that skips it leaves the settings
 * unsaved.
 */
#include "gui/dialogs/optionsdialog.h"

#include "engine/core/environment.h"
#include "gui/app/configstore.h"
#include "gui/app/fontcheck.h"
#include "gui/app/openwithentry.h"
#include "gui/app/providerbutton.h"
#include "gui/app/settingskeys.h"
#include "gui/listing/tokenstyles.h"
#include "gui/app/userfolders.h"
#include "gui/toolkit/choice.h"
#include "gui/toolkit/host.h"
#include "gui/toolkit/labeledrow.h"

#include <wx/artprov.h>
#include <wx/bmpbuttn.h>
#include <wx/checkbox.h>
#include <wx/choicdlg.h>
#include <wx/filepicker.h>
#include <wx/fontpicker.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <climits>
#include <map>

namespace {

// The keys whose change needs a restart of the program.
bool NeedsRestart(const setting::Key& key)
{
    // The table holds the addresses of the global key objects, and the lookup below compares
    // addresses, not paths. Callers must therefore pass the setting object itself; a copy with the
    // same path would not be found.
    static const setting::Key* const keys[] = {
        &setting::InvalidateCache, &setting::PythonVirtualEnv, &setting::HiDPI,    &setting::DarkMode,
        &setting::IconScaleFactor, &setting::FontName,         &setting::FontSize, &setting::TabsAreSpace,
        &setting::TabsWidth,
    };
    return std::find(std::begin(keys), std::end(keys), &key) != std::end(keys);
}

// Turns literal labels into the array that AddChoice takes. The order matters, because for most
// choices the position of an item is the number that gets stored.
wxArrayString Items(std::initializer_list<const char*> items)
{
    wxArrayString result;
    for (const char* item : items)
        result.Add(item);
    return result;
}

// Lets save code treat folder and file pickers alike, since the two classes share no path accessor
// through wxWindow. The casts find the real type at run time; a null pointer or another kind of
// window falls through to the empty string.
wxString PickerPath(wxWindow* picker)
{
    if (auto* dir = dynamic_cast<wxDirPickerCtrl*>(picker))
        return dir->GetPath();
    if (auto* file = dynamic_cast<wxFilePickerCtrl*>(picker))
        return file->GetPath();
    return wxString();
}

// Counterpart of PickerPath for the reset buttons. A window that is neither kind of picker is left
// alone.
void SetPickerPath(wxWindow* picker, const wxString& path)
{
    if (auto* dir = dynamic_cast<wxDirPickerCtrl*>(picker))
        dir->SetPath(path);
    else if (auto* file = dynamic_cast<wxFilePickerCtrl*>(picker))
        file->SetPath(path);
}

} // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(OptionsDialog, wxDialog)
    EVT_BUTTON(OptionsDialog::ID_EDIT_CORPORA, OptionsDialog::OnEditCorpora)
    EVT_BUTTON(OptionsDialog::ID_EXPLORER_MENU, OptionsDialog::OnExplorerMenu)
    EVT_BUTTON(OptionsDialog::ID_RESET_USER_DATA, OptionsDialog::OnResetUserDataPath)
    EVT_BUTTON(OptionsDialog::ID_RESET_VIRTUAL_ENV, OptionsDialog::OnResetVirtualEnv)
    EVT_BUTTON(OptionsDialog::ID_RESET_SCRIPT, OptionsDialog::OnResetDefaultScript)
    EVT_FONTPICKER_CHANGED(OptionsDialog::ID_FONT, OptionsDialog::OnFontChanged)
wxEND_EVENT_TABLE()
// clang-format on

std::vector<IntelligenceServiceConfig> OptionsDialog::ListServices() const
{
    // An unset callback counts as an empty list. A callback that is set may throw, so both callers
    // run this inside a try block and show the message.
    return m_sources.services ? m_sources.services() : std::vector<IntelligenceServiceConfig>();
}

// Takes over the sources first, because each page builder below reads its values from m_sources.
OptionsDialog::OptionsDialog(wxWindow* parent, PreferenceSources sources)
    : wxDialog(parent, wxID_ANY, "Preferences", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      m_sources(std::move(sources))
{
    // Set before any child exists: children take over the dialog's font when they are created, and
    // the headings of the Intelligence page are made from a bold copy of it.
    SetFont(GetToolkitHost()->GetInterfaceFont());
    // The last open page comes from the cache, not from the configuration. Without a cache the
    // dialog opens on page 0.
    long pane = m_sources.cache ? ReadInteger(*m_sources.cache, setting::OptionsDialogPane) : 0;

    m_notebook = new wxNotebook(this, wxID_ANY);
    m_notebook->SetBackgroundColour(GetBackgroundColour());
    // Filled before the pages so the colour chooser has its list ready; its order is the one that
    // ChooseTokenColours converts to and from style numbers.
    m_styleNames = TokenStyleNames();

    // The order of these calls is the order of the tabs, and the cache remembers a page by its
    // position. Moving a call makes a remembered number open a different page.
    BuildGeneralPage();
    BuildInterfacePage();
    BuildAnalysisPage();
    BuildDataPage();
    BuildCodePage();
    BuildSourcePage();
    BuildIntelligencePage();

    // A stored page that does not exist opens the first one.
    if (pane < 0 || pane >= long(m_notebook->GetPageCount()))
        pane = 0;
    // The index is in range by now: with seven pages, a stored 7 or -1 has become 0, while 6 opens
    // the last tab.
    m_notebook->SetSelection(size_t(pane));

    // Wide enough for every tab: GTK would otherwise hide the last ones
    // behind scroll arrows.
    int tabs = 0;
    // Each tab counts as its caption's width plus 36 DIP for the padding around it. At 100%
    // scaling a caption 50 pixels wide adds 86 to the sum.
    for (size_t n = 0; n < m_notebook->GetPageCount(); ++n)
        tabs += m_notebook->GetTextExtent(m_notebook->GetPageText(n)).x + FromDIP(36);
    // Must come before SetSizerAndFit, which works out the dialog's size from the minimum sizes of
    // its children. The height of -1 leaves that dimension to the pages.
    m_notebook->SetMinSize(wxSize(tabs, -1));

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_notebook, 1, wxEXPAND | wxALL, FromDIP(10));
    sizer->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxALIGN_RIGHT | wxALL, FromDIP(10));
    SetSizerAndFit(sizer);
    SetIcons(wxArtProvider::GetIconBundle("wxART_PREFERENCES", "wxART_FRAME_ICON_C"));
    Centre();
}

OptionsDialog::~OptionsDialog() = default;

// ---------------------------------------------------------------------------
// Building

wxScrolledWindow* OptionsDialog::AddPage(const wxString& title, bool scrolls)
{
    // The notebook owns the page. Both sorts of page are scrolled windows, so callers get one type
    // whether or not scrolling is wanted.
    auto* page = new wxScrolledWindow(m_notebook, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                      scrolls ? wxVSCROLL : 0);
    // A rate of 0 switches scrolling off in that direction: horizontally for both sorts,
    // vertically for fixed pages, whose whole content has to fit in the dialog.
    page->SetScrollRate(0, scrolls ? 16 : 0);
    SetRowGrid(page);
    // The last argument selects the page, and it is true just for the first one, while the
    // notebook is still empty.
    m_notebook->AddPage(page, title, m_notebook->GetPageCount() == 0);
    return page;
}

void OptionsDialog::SetRowGrid(wxWindow* window)
{
    // Two columns, label and control, with 20 DIP between them. The grid fills cell by cell, so
    // whatever adds to it must add in pairs or all later rows shift by one column.
    auto* grid = new wxFlexGridSizer(2, 0, FromDIP(20));
    // Column 1 holds the controls and takes the spare width when the dialog grows; the labels keep
    // their natural width.
    grid->AddGrowableCol(1);
    window->SetSizer(grid);
}

// Gives a section of a page its own two-column grid inside a vertical column. Headings can then
// stand between sections, and one section can be emptied and refilled without touching the others.
wxPanel* OptionsDialog::AddRowPanel(wxWindow* page, wxSizer* column)
{
    auto* panel = new wxPanel(page);
    SetRowGrid(panel);
    column->Add(panel, 0, wxEXPAND);
    return panel;
}

void OptionsDialog::AddRows(wxWindow* page, std::span<const Row> rows)
{
    // The key's type picks the control: Integer gives a spin box, any other type a check box. A
    // key whose value is chosen from named items therefore needs its own AddChoice call instead of
    // a table row.
    for (const Row& row : rows) {
        if (row.key.type == setting::Type::Integer)
            AddSpin(page, row.label, row.key, row.help);
        else
            AddCheck(page, row.label, row.key, row.help);
    }
}

// With inverted set, the box shows the opposite of the stored flag, for labels worded the other
// way round. A stored true then appears unticked, and SaveField negates it again, so an untouched
// box writes true back.
wxWindow* OptionsDialog::AddCheck(wxWindow* page, const wxString& label, const setting::Key& key,
                                  const wxString& help, bool inverted)
{
    auto* box = new wxCheckBox(page, wxID_ANY, wxString());
    const bool stored = ReadFlag(*m_sources.config, key);
    box->SetValue(inverted ? !stored : stored);
    AddLabeledRow(box, label, help);
    // The record keeps the address of the key and not a copy. Key objects must outlive the dialog,
    // and their identity is what NeedsRestart and SaveField test later.
    m_fields.push_back({&key, inverted ? FieldKind::CheckInverted : FieldKind::Check, box, stored ? 1 : 0});
    return box;
}

// The key supplies the range, the step and the clamping of the starting value. Saving clamps with
// the same key, so an edit to its limits reaches both ends.
wxSpinCtrl* OptionsDialog::AddSpin(wxWindow* page, const wxString& label, const setting::Key& key,
                                   const wxString& help)
{
    const long stored = ReadInteger(*m_sources.config, key);
    auto* spin = new wxSpinCtrl(page, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS,
                                int(key.min), int(key.max), int(setting::Clamp(key, stored)));
    // wxSpinCtrl already steps by 1, so only other steps need to be set.
    if (key.step != 1)
        spin->SetIncrement(int(key.step));
    AddLabeledRow(spin, label, help);
    m_fields.push_back({&key, FieldKind::Spin, spin, stored});
    return spin;
}

// Shows a key as a list of named items. The kind says how a stored value maps to an item position,
// and SaveField must apply the exact reverse, so a new kind needs a branch in both places.
wxWindow* OptionsDialog::AddChoice(wxWindow* page, const wxString& label, const setting::Key& key,
                                   const wxString& help, const wxArrayString& items, FieldKind kind)
{
    auto* choice = new MyChoice(page, wxID_ANY, wxDefaultPosition, wxSize(FromDIP(325), -1), items);
    long stored = 0;
    if (kind == FieldKind::ThemeChoice) {
        // A theme is stored by name, not by position, so the list can gain or lose themes without
        // changing which one is meant. The false asks for a search that ignores case.
        const wxString name = ReadText(*m_sources.config, key);
        choice->SetSelection(choice->GetPopup()->FindString(name, false));
    } else {
        // For ChoiceFirstView stored numbers start at 1, so 3 selects item 2. For ChoicePureText 1
        // to 3 select items 0 to 2 and anything from 4 up selects item 3: a stored 10 gives min(9,
        // 3) = 3. A stored 0 gives -1 in both, which selects nothing. The raw number stays in
        // "stored" for that case.
        stored = ReadInteger(*m_sources.config, key);
        long item = stored;
        if (key.type == setting::Type::Index && key.max == 1 && kind == FieldKind::Choice)
            item = ReadFlag(*m_sources.config, key) ? 1 : 0; // read as a flag
        else if (kind == FieldKind::ChoiceFirstView)
            item = stored - 1;
        else if (kind == FieldKind::ChoicePureText)
            item = std::min(stored - 1, 3L);
        // A value that matches no item shows none and is saved back unchanged.
        if (item >= 0 && item < long(items.size()))
            choice->SetSelection(int(item));
    }
    // Comes after the selection is set and adds the label and the help to the page's grid.
    AddLabeledRow(choice, label, help);
    // The unconverted stored number goes into the record; SaveField falls back on it when nothing
    // is selected. For a theme it stays 0 and is not used.
    m_fields.push_back({&key, kind, choice, stored});
    return choice;
}

// Builds a row of path picker, reset button and help icon. The reset button has to sit between the
// other two, so the row is put together here instead of by AddLabeledRow.
wxWindow* OptionsDialog::AddPickerRow(wxWindow* page, const wxString& label, const setting::Key& key,
                                      const wxString& help, int resetId, const wxString& resetTip, bool file)
{
    const wxString stored = ReadText(*m_sources.config, key);
    wxWindow* picker = nullptr;
    if (file) {
        // The browse dialog starts in the resolved "scripts" folder when an environment is given.
        // Otherwise the folder stays empty and the picker keeps its own starting place.
        wxString folder;
        if (const auto& environment = m_sources.environment)
            folder = wxString(environment->ResolveDataPath("scripts").native());
        // wxFLP_USE_TEXTCTRL adds an edit field, so a path can also be typed or deleted by hand.
        // The stored path is shown as it is read.
        auto* filePicker = new wxFilePickerCtrl(page, wxID_ANY, stored, "Select a file", "*.py", wxDefaultPosition,
                                                wxSize(FromDIP(400), -1),
                                                wxFLP_OPEN | wxFLP_FILE_MUST_EXIST | wxFLP_USE_TEXTCTRL);
        if (!folder.empty())
            filePicker->SetInitialDirectory(folder);
        picker = filePicker;
    } else {
        picker = new wxDirPickerCtrl(page, wxID_ANY, stored, "Select a directory", wxDefaultPosition,
                                     wxSize(FromDIP(400), -1), wxDIRP_DIR_MUST_EXIST | wxDIRP_USE_TEXTCTRL);
    }
    picker->SetToolTip(help);
    // One size for both images, scaled by the toolkit host, so the button and the help icon match.
    const int size = GetHostIconSize(16);
    // The event table connects resetId to a handler that clears one particular picker. Each picker
    // row needs an id and a handler of its own.
    auto* reset = new wxBitmapButton(
        page, resetId, wxArtProvider::GetBitmapBundle("wxART_DONOTUSE", "wxART_BUTTON_C").GetBitmap(wxSize(size, size)));
    reset->SetToolTip(resetTip);
    auto* icon = new wxStaticBitmap(
        page, wxID_ANY, wxArtProvider::GetBitmapBundle("wxART_HELP", "wxART_BUTTON_C").GetBitmap(wxSize(size, size)));
    icon->SetToolTip(help);

    // Only the picker has a proportion of 1, so it absorbs extra width while the button and the
    // icon stay at their size.
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(picker, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(5));
    row->Add(reset, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(5));
    row->Add(icon, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(5));
    // Relies on the grid that AddPage installed. The label and the whole row are added as one
    // pair, which keeps the two columns in step.
    wxSizer* grid = page->GetSizer();
    grid->Add(new wxStaticText(page, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL | wxALL, FromDIP(2));
    grid->Add(row, 1, wxEXPAND | wxALL, FromDIP(2));
    // The kind is chosen by the same flag as the control, though PickerPath would tell the two
    // apart by itself. The stored number means nothing for a path and is left at 0.
    m_fields.push_back({&key, file ? FieldKind::FilePicker : FieldKind::DirPicker, picker, 0});
    return picker;
}

void OptionsDialog::BuildGeneralPage()
{
    using namespace setting;
    // A fixed page: all of its rows must fit, as no scroll bar will appear.
    wxWindow* page = AddPage("General", false);

    // Scripts always run in the system's Python 3.11: there is no
    // interpreter of the program's own to choose.
    m_virtualEnv = AddPickerRow(
        page, "Python virtual env", PythonVirtualEnv,
        "(requires restart) Scripts run in the system's Python 3.11. Select a virtual environment of it here to "
        "use its packages instead of the global ones.\nThis should point to the parent folder of the .ve or .env "
        "directory. Note that this setting only affects _the GUI_, not the headless python library (which will "
        "always use your current venv).",
        ID_RESET_VIRTUAL_ENV, "Reset / no virtual env", false);
    AddCheck(page, "Developer mode", InvalidateCache,
             "Quorix will reload all python modules and data caches whenever you hit Ctrl+R or start a new "
             "analysis, which is very useful if you are patching python or data files in data/.\n/!\\ This will "
             "(very) slowly leak memory after every reload because of how some python modules are initialized");
    // Its record in m_fields makes the row findable, but SaveField passes over this key.
    // SaveSettings writes it separately because a changed folder leads to a question.
    m_userData = AddPickerRow(
        page, "User data directory", UserDataPath,
        "Here you can choose your user data directory, where all your modifications to Quorix are saved. It will "
        "take precedence over the <app>/data/ directory. The directory must have the same structure as the "
        "normal data/ one (Quorix will assist you there). Useful if you want to customize quorix without taking "
        "the risk that your modifications be overwritten by the next update",
        ID_RESET_USER_DATA, "Reset / do not use any user directory", false);
    // The saved number is the item's position plus one, from 1 for "Summary" to 8 for "Yara
    // signatures". Reordering or inserting items changes what already stored numbers mean.
    AddChoice(page, "Startup view", FirstView, "The view that should be displayed when a new file is analyzed",
              Items({"Summary", "Hexadecimal", "Structure", "Disasm", "Proximity", "Symbols", "Strings",
                     "Yara signatures"}),
              FieldKind::ChoiceFirstView);
    // The first three views are saved as 1, 2 and 3, but "Source" is saved as 10, so it does not
    // collide with the fourth view of the list above.
    AddChoice(page, "Startup view (text files)", FirstViewPureText,
              "The view that should be displayed when a new text file is analyzed",
              Items({"Summary", "Hexadecimal", "Structure", "Source"}), FieldKind::ChoicePureText);
    AddCheck(page, "Open new files in new tab", NewFileInNewTab,
             "New files opened by the user are opened in a new tab (otherwise replaces current project)");
    AddCheck(page, "Auto switch to Yara editor", SwitchToYaraEditor,
             "If checked, Quorix will switch to the Yara editor view every time you add a new pattern to the "
             "current Yara rule");
    AddCheck(page, "Jump to entry point", JumpToEntryPoint,
             "If checked, Quorix will automatically jump to the entry point of newly analyzed files (if any)");
    AddCheck(page, "Show tips at startup", ShowTipsAtStartup,
             "Display the 'Did you know' dialog when the program starts");
    AddSpin(page, "Big File mode threshold (MB)", BigFileThreshold,
            "Files bigger than this number of megabytes will popup the Big File Mode dialog. Set to zero to never "
            "show the dialog.");
    // This button stands for an action and has no key behind it, so it gets no record in m_fields.
    AddLabeledRow(new wxButton(page, ID_EXPLORER_MENU, "Add to explorer context menu"), "System integration",
                  "Add an 'Open with Quorix' action to the file manager's context menu");
    AddCheck(page, "Reanalyse file after insert/delete", ReanalyseAfterEdit,
             "Immediately reanalyse the current file after bytes insert and/or remove operations. You should leave "
             "this to true, otherwise the GUI can get a bit buggy.");
    // The final true asks for a file picker limited to Python files; the other two picker rows on
    // this page choose folders.
    m_defaultScript = AddPickerRow(
        page, "Default script", DefaultScript,
        "Here you can select which script is preloaded in the script editor window (F8) when running a new "
        "analysis. Leaving this empty will load a default 'import quorix' script. Note that the script loaded in "
        "the editor can be run using the shortcut Ctrl+Enter.",
        ID_RESET_SCRIPT, "Reset / do not load any script", true);
}

void OptionsDialog::BuildInterfacePage()
{
    using namespace setting;
    wxWindow* page = AddPage("Interface", false);

    // Reading both keys records them; the picker shows the font in use.
    ReadText(*m_sources.config, FontName);
    // The results are dropped on purpose: the calls matter for their effect on the configuration,
    // not for the values.
    ReadInteger(*m_sources.config, FontSize);
    // Not part of m_fields, since one control supplies two keys. SaveSettings splits the chosen
    // font into face name and point size, and ID_FONT sends each change through OnFontChanged
    // first.
    m_fontPicker = new wxFontPickerCtrl(page, ID_FONT, GetToolkitHost()->GetFont(), wxDefaultPosition, wxDefaultSize,
                                        wxFNTP_FONTDESC_AS_LABEL | wxFNTP_USEFONT_FOR_LABEL);
    AddLabeledRow(m_fontPicker, "Font",
                  "(requires restart) Font to be used in views. /!\\ this needs to be a monospace font. Safe picks "
                  "are Consolas for Windows or DejaVu Sans Mono for Linux");
    // The item texts are the theme names themselves, and the selected text is what gets saved.
    AddChoice(page, "Theme", ThemeName, "Color theme used in Quorix (defined in data/themes).", m_sources.themes,
              FieldKind::ThemeChoice);
    AddCheck(page, "Enable Hi-DPI", HiDPI,
             "(requires restart) Should quorix use hi-dpi graphics? Uncheck this if you have a hi-dpi screen and you "
             "want more display performance (~100% speedup))");
    // Saved as the item's position: 0 for System, 1 for Light, 2 for Dark.
    AddChoice(page, "Dark Mode", DarkMode,
              "Behavior of dark mode. System = whatever you have chosen system-wide. Theme = use best-suited for "
              "current theme",
              Items({"System", "Light", "Dark"}), FieldKind::Choice);
    AddSpin(page, "Icon scale factor (in percent)", IconScaleFactor,
            "(requires restart) If some icons are too small or too big, like the question mark there or the ones in "
            "the status bar, you can adjust their size here. >100% means the icons be bigger, <100% means smaller. "
            "This is useful for some linux distributions, when hi-dpi scaling is not reported correctly");
    AddCheck(page, "Fast scrolling", FastScroll,
             "If checked, Quorix will lower the render quality in data view while you scroll, slightly increasing "
             "performance (~20% speedup while scrolling)");
    AddCheck(page, "Enable DNA view", EnableDNA,
             "(requires restart) Enable the (not very used) DNA view (accessible through the view selector, or via "
             "F4 x2). Disabling it saves a couple of CPU cycles and some memory");
    AddCheck(page, "Expand tabs in editor", TabsAreSpace,
             "(requires restart) If script editor and yara rule editor will use space instead of tabs when the Tab "
             "key is pressed");
    AddSpin(page, "Tabs width", TabsWidth, "(requires restart) How many spaces is a tab character?");
}

void OptionsDialog::BuildAnalysisPage()
{
    using namespace setting;
    wxWindow* page = AddPage("Analysis Setup", false);
    // Placed ahead of the table so that it heads the page; AddRows appends its rows in table order
    // below it.
    AddSpin(page, "Number of threads", NumberOfThreads,
            "Number of threads used for the analysis. Most analyses can be run in parallel, provided they do not "
            "access the same resource (like the python interpreter). 4 should be a good number, above this the "
            "benefits are small, except for corpus searches. 0 = number of CPU cores");

    // Check boxes, with the spin boxes of integer keys at their places.
    static const Row rows[] = {
        {"CFG reconstruction", Cfg, "If checked, Quorix will perform CFG reconstruction (recommanded)"},
        {"    CFG - Function prolog search", CfgLinearSweep,
         "If checked, Quorix will perform a function prolog pattern search and try to discover dead functions "
         "(only for supported cpus)"},
        {"    CFG - Use markov model", CfgUseMarkov,
         "If checked, Quorix will use a pre-trained markov chain to improve the CFG reconstruction algorithm "
         "(useful for obfuscated malware, only for supported cpus)"},
        {"    CFG - Follow code references", CfgFollowCodeRef,
         "If checked, Quorix will follow indirect references in code (like mov eax, <offset>) during CFG "
         "reconstruction"},
        {"    CFG - Follow data references", CfgFollowDataRef,
         "If checked, Quorix will follow indirect references in data (like dd <offset>) during CFG reconstruction"},
        {"Debug information", Debug,
         "If checked, Quorix will parse embedded debug information (could be pdb, cv, .net metadata, golang "
         "symboltable, etc)"},
        {"    Debug - demangle symbols", DebugDemangleSymbols, "If checked, Quorix will try to demangle C++ symbols"},
        {"    Debug - deobfuscate symbols", DebugDeobfuscateSymbols,
         "If checked, Quorix will detect unicode-obfuscated symbol and replace them with #obfuscated_id_#xxx"},
        {"Function discovery", Functions,
         "If checked, Quorix will perform function discovery (useless without CFG reconstruction, debug "
         "information also helps)"},
        {"Flirt signatures", Flirt, "If checked, Quorix apply FLIRT patterns found in data/flirt/"},
        {"    Flirt - Min. trivial fn size", FlirtMinTrivialFunctionSize,
         "Minimum size for matched functions when only matching by pattern (i.e. no reference match and/or "
         "trailing bytes). Increasing this value helps to reduce FLIRT false positives on small functions."},
        {"Tilmarex offline check", TilmarexOffline,
         "If checked, Quorix will use its limited OFFLINE tilmarex database to scan the sample for MALWARE hits"},
        {"Carve files", Subfiles, "If checked, Quorix will scan for known embedded files"},
        {"Cross reference", Xref, "If checked, Quorix will cross references"},
        {"Entropy", Entropy,
         "If checked, Quorix will compute file's entropy. Disabling this will also disable md5/sha1/sha256 "
         "computation"},
        {"    Entropy - grain", EntropyResolution, ""},
        {"Loop discovery", Loops,
         "If checked, Quorix will perform local loop aka strongly connected components discovery (mostly to "
         "provide visual hints)"},
        {"Stack analysis", Stack,
         "If checked, Quorix will perform stack analysis for PYC and .NET files. Required for PYC/.NET "
         "decompilation"},
        {"Strings scan", Strings,
         "If checked, Quorix will scan for strings (different algorithms are used, depending on file type)"},
        {"    Strings scan - minimum string size", StringsMinSize,
         "minimum size of string in characters for the linear sweep algorithm"},
        {"    Dynamic strings (ascii)", StringsDynamicAscii,
         "If checked, Quorix will scan for ascii strings built on the stack"},
        {"    Dynamic strings (binary buffers)", StringsDynamicBuffers,
         "If checked, Quorix will scan for binary buffer constructed on the stack"},
        {"Constants scan", Constants,
         "If checked, Quorix will scan for constants using definitions in data/constants/"},
        {"Yara scan", Yara, "If checked, Quorix will scan for yara signatures using definitions in data/signatures/"},
        {"Anomalies scan", Anomalies,
         "If checked, Quorix will looks for file anomalies using scanners in data/anomalies/"},
    };
    // Leading blanks in a label merely indent it under the row above. Clearing a parent box here
    // neither disables nor clears the indented ones, and each row is saved independently.
    AddRows(page, rows);
}

void OptionsDialog::BuildDataPage()
{
    using namespace setting;
    wxWindow* page = AddPage("Data view", false);
    // Structure is item 0 and Hexadecimal item 1, so this reads as a yes/no answer to "start in
    // hexadecimal". AddChoice can read such a key as a flag for that reason.
    AddChoice(page, "Initial mode", DataFirstViewHex,
              "The mode that should be first displayed when switching to data view",
              Items({"Structure", "Hexadecimal"}), FieldKind::Choice);
    // The position in this list is the stored charset number, 0 for Ascii up to 4 for CP1252. New
    // charsets belong at the end.
    AddChoice(page, "Charset", Charset, "Charset to use for textual representation of bytes",
              Items({"Ascii", "IBM/CP437", "DOS Cyrilic/CP866", "DOS Latin-1/CP850", "Ansi/CP1252"}),
              FieldKind::Choice);
    static const Row rows[] = {
        {"Show annotations names", DataLabels, "Display annotations names as rounded labels"},
        {"Show entropy scroll helper", DataScrollEntropy, "Display the entropy heat map on the left of the scrollbar"},
        {"Show annotation scroll helper", DataScrollAnnotation,
         "Display the annotation map on the left of the scrollbar"},
        {"Hexa block size (hexadecimal view)", HexaBlockWidth,
         "Size (in bytes) of colored columns displayed in hexadecimal view. Default to 8. Note that the "
         "hexadecimal view only displays multiples of <block size> * 2 bytes on a single lines"},
        {"Group bytes in same block (hexadecimal view)", HexaGroupBytes,
         "Bytes in the same colored block will be grouped (i.e. no space between bytes)"},
        {"Max displayed blocks (hexadecimal view)", MaxHexaBlock,
         "Maximal number of blocks displayed in hexadecimal view."},
        {"Min displayed blocks (hexadecimal view)", MinHexaBlock,
         "Minimum number of blocks displayed in hexadecimal view."},
        {"Max bytes (structure view)", MaxStructColumns,
         "Maximal number of bytes displayed in structure view on a single line."},
        {"Min bytes (structure view)", MinStructColumns,
         "Minimum number of bytes displayed in structure view on a single line."},
        {"Show cross-references when hovering addresses", DataShowXrefOnHover,
         "Display cross-references in the quick view panel when hovering address fields (text/struct view)"},
    };
    // Spin boxes and check boxes mix freely in this table. Each limit is taken from its own key,
    // so a minimum and a maximum in neighbouring rows are not compared with each other.
    AddRows(page, rows);
}

void OptionsDialog::BuildCodePage()
{
    using namespace setting;
    // Scrollable because a button row for each disassembly token kind follows the ordinary
    // options.
    wxWindow* page = AddPage("Code view", true);
    AddChoice(page, "Initial mode", CodeFirstViewAsm,
              "The mode that should be first displayed when switching to code view",
              Items({"Proximity", "Disassembly"}), FieldKind::Choice);
    // Stored by position, from 0 for the longest exclusion list to 4 for offsets alone.
    AddChoice(page, "Magic selection mask", MagicMaskMode,
              "Fine-tune which part of disassembly the 'Magic Mask' action should exclude",
              Items({"Exclude offsets + displacements + registers + constants",
                     "Exclude offsets + displacements + constants", "Exclude offsets + displacements + registers",
                     "Exclude offsets + displacements", "Exclude offsets"}),
              FieldKind::Choice);
    AddCheck(page, "Disasm - Quick jumps", QuickJumps,
             "Display 1..9 quick jump keyboard shortcuts in disassembly listing");
    AddCheck(page, "Disasm - Local labels", LocalLabels,
             "intra-function labels are renamed to .1, .2 ... .N (nasm style)");
    // The levels rise with the position, from 0 for no stack information to 3 for the full stack,
    // and that position is the stored number.
    AddChoice(page, "Disasm - Stack analysis details level", StackDetails,
              "Control the verbosity of stack analysis comments in the disassembly (currently only for PYC and .NET "
              "binaries)",
              Items({"No stack information", "Assigned values", "Assigned values + top of stack",
                     "Assigned values + full stack"}),
              FieldKind::Choice);
    AddCheck(page, "Show cross-references when hovering addresses", AsmShowXrefOnHover,
             "Display cross-references in the quick view panel when hovering addresses");
    // True selects the disassembly token table together with the style and button vectors that go
    // with it.
    AddTokenRows(page, true);
}

void OptionsDialog::BuildSourcePage()
{
    using namespace setting;
    wxWindow* page = AddPage("Source code view", true);
    AddChoice(page, "Initial mode", FunctionFirstViewDecomp,
              "The mode that should be first displayed when switching to function view",
              Items({"DNA", "Decompiler"}), FieldKind::Choice);
    AddCheck(page, "Show cross-references when hovering addresses", CShowXrefOnHover,
             "Display cross-references in the quick view panel when hovering addresses");
    AddTokenRows(page, false);
}

void OptionsDialog::AddTokenRows(wxWindow* page, bool disassembly)
{
    // One function serves both languages: the flag picks the token table, its length, the key
    // function and the two vectors. These must stay matched, since later code uses one index for
    // all of them.
    const TokenKind* kinds = disassembly ? AsmTokenKinds : CTokenKinds;
    const std::size_t count = disassembly ? AsmTokenKindCount : CTokenKindCount;
    std::vector<int>& styles = disassembly ? m_asmStyles : m_cStyles;
    std::vector<wxButton*>& buttons = disassembly ? m_asmButtons : m_cButtons;
    for (std::size_t n = 0; n < count; ++n) {
        const wxString key = disassembly ? AsmTokenKey(kinds[n]) : CTokenKey(kinds[n]);
        // The default comes from the token's table entry, so each kind can have its own colour
        // before the user chooses one.
        const int value = ReadTokenStyle(*m_sources.config, key, kinds[n].def);
        // Styles and buttons are appended once per kind and in table order. Position 5 in either
        // vector thus belongs to entry 5 of the token table, which is how SaveSettings finds the
        // key.
        styles.push_back(value);
        auto* button = new wxButton(page, wxID_ANY, TokenStyleName(value), wxDefaultPosition,
                                    wxSize(FromDIP(225), -1));
        buttons.push_back(button);
        // Captures the index by value and not a reference to the style: the vector may still grow
        // in later rounds and move its elements. The click handler looks the entry up again.
        button->Bind(wxEVT_BUTTON, [this, disassembly, n, button](wxCommandEvent&) {
            ChooseTokenColours(disassembly, n, button);
        });
        AddLabeledRow(button,
                      wxString::Format(disassembly ? "Disasm - %s" : "Decompiler - %s", kinds[n].name),
                      wxString::Format("which theme color to use for the %s token type", kinds[n].name));
    }
}

void OptionsDialog::BuildIntelligencePage()
{
    using namespace setting;
    // Does not go through AddPage, because this page stacks headings, panels and a button in a
    // column, while AddPage would install a single two-column grid.
    auto* page = new wxScrolledWindow(m_notebook, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL);
    page->SetScrollRate(0, 16);
    // Kept so that OnEditCorpora can lay the page out again after the number of corpus rows has
    // changed.
    m_intelligencePage = page;
    m_notebook->AddPage(page, "Intelligence", false);
    auto* column = new wxBoxSizer(wxVERTICAL);
    page->SetSizer(column);
    // A copy, so making it bold leaves the dialog's own font as it was.
    wxFont headingFont = GetFont();
    headingFont.MakeBold();
    // Captures by reference, which holds because the lambda is called just within this function.
    const auto heading = [&](const wxString& text) {
        auto* label = new wxStaticText(page, wxID_ANY, text);
        label->SetFont(headingFont);
        // The whole width: a label measured in the normal font would wrap
        // the bold text and lose its second line.
        column->Add(label, 0, wxEXPAND | wxTOP | wxBOTTOM, FromDIP(5));
    };

    // 1. The services of the engine.
    heading("Threat intelligence services:");
    wxPanel* servicePanel = AddRowPanel(page, column);
    wxSizer* serviceGrid = servicePanel->GetSizer();
    // Covers both the callback and the building of the rows. If anything throws, the dialog still
    // opens with its other pages usable.
    try {
        for (const IntelligenceServiceConfig& service : ListServices()) {
            const wxString name = wxString::FromUTF8(service.name);
            ServiceRecord record;
            record.enable = new wxCheckBox(servicePanel, wxID_ANY, wxString());
            // A service without a stored answer counts as enabled.
            record.enable->SetValue(m_sources.config->ReadBool(ServiceEnableKey(name), true));
            AddLabeledRow(record.enable, wxString::Format("Enable %s", name),
                          wxString::Format("%s service will be used during intelligence checks", name));
            for (const IntelligenceSetting& entry : service.settings) {
                const wxString settingName = wxString::FromUTF8(entry.name);
                const wxString key = ServiceSettingKey(name, settingName);
                const wxSize size(FromDIP(400), -1);
                wxWindow* control = nullptr;
                // The type of the setting's default value picks the control: bool gives a check
                // box, a 32-bit integer a spin box and otherwise a text field. The default itself
                // is shown when the key has not been stored.
                if (const bool* flag = std::get_if<bool>(&entry.value)) {
                    auto* box = new wxCheckBox(servicePanel, wxID_ANY, wxString(), wxDefaultPosition, size);
                    box->SetValue(m_sources.config->ReadBool(key, *flag));
                    control = box;
                } else if (const std::int32_t* number = std::get_if<std::int32_t>(&entry.value)) {
                    // Read as long but shown in an int control. Where long has 64 bits, a stored
                    // 5000000000 would not survive the conversion, so it is clamped to 2147483647
                    // first.
                    const long stored = m_sources.config->ReadLong(key, *number);
                    control = new wxSpinCtrl(servicePanel, wxID_ANY, wxEmptyString, wxDefaultPosition, size,
                                             wxSP_ARROW_KEYS, INT_MIN, INT_MAX,
                                             int(std::clamp<long>(stored, INT_MIN, INT_MAX)));
                } else {
                    // The remaining alternative has to be a string. std::get throws for any other
                    // type, and the catch below would report it.
                    const wxString text =
                        m_sources.config->Read(key, wxString::FromUTF8(std::get<std::string>(entry.value)));
                    // Secrets (passwords, keys, tokens) are typed blind.
                    const wxString lower = settingName.Lower();
                    // The test works on the lower-case name and accepts a match anywhere in it:
                    // "ApiKey" becomes "apikey", contains "key" and is masked, while "Username" is
                    // shown in clear.
                    const bool secret = lower.Contains("password") || lower.Contains("key") ||
                                        lower.Contains("token") || lower.Contains("secret");
                    const long style = secret ? wxTE_PASSWORD : 0;
                    control = new wxTextCtrl(servicePanel, wxID_ANY, text, wxDefaultPosition, size, style);
                }
                // Appended in the order of service.settings, which is how SaveServices pairs a
                // control with its setting.
                record.controls.push_back(control);
                AddLabeledRow(control, wxString::Format("%s %s", name, settingName),
                              wxString::FromUTF8(entry.description));
            }
            // Two spacers, one for each column, make a blank row between services. A single one
            // would push the next label into the control column.
            serviceGrid->AddSpacer(FromDIP(15));
            serviceGrid->AddSpacer(FromDIP(15));
            // Added only once all its controls exist. Records follow the order of the service
            // list, so the same index leads to both when saving.
            m_services.push_back(std::move(record));
        }
    } catch (const std::exception& e) {
        wxMessageBox(wxString::FromUTF8(e.what()), IntelligenceErrorCaption, wxOK | wxICON_ERROR, this);
        // The rows of a service that was being built stay visible but are
        // never saved: the list is empty.
        m_services.clear();
    }

    // 2. The local corpora.
    heading("Local samples corpus:");
    // Kept as a member because corpus rows are created here, and later destroyed and recreated by
    // OnEditCorpora.
    m_corpusPanel = AddRowPanel(page, column);
    if (ConfigStore* config = m_sources.config) {
        const wxString group = config->ResolveKey("/Corpus");
        if (config->HasGroup(group)) {
            // Enumeration works on the current path, so the group is entered first; the entry
            // names are then relative to it as well.
            config->SetPath(group);
            wxString entry;
            long cookie = 0;
            std::vector<std::pair<wxString, wxString>> corpora;
            // Copies all names and paths before any row is made, so the enumeration finishes and
            // the path can be put back before controls are created.
            for (bool more = config->GetFirstEntry(entry, cookie); more; more = config->GetNextEntry(entry, cookie))
                corpora.emplace_back(entry, config->Read(entry, wxString()));
            // Back to the root, so that later relative keys are not looked up inside the corpus
            // group.
            config->SetPath("/");
            for (const auto& [name, path] : corpora)
                AddCorpusRow(name, path);
        }
    }
    column->Add(new wxButton(page, ID_EDIT_CORPORA, "Add/Remove Corpus"), 0, wxTOP | wxBOTTOM, FromDIP(5));

    // 3. The rest.
    heading("Misc. options:");
    // The controls in this section have no record in m_fields. SaveSettings writes them itself,
    // and FindField lists three of them by hand, so a new option here needs an entry in both
    // places.
    wxPanel* miscPanel = AddRowPanel(page, column);
    m_sslVerify = new wxCheckBox(miscPanel, wxID_ANY, wxString());
    m_sslVerify->SetValue(ReadFlag(*m_sources.config, SslVerify));
    AddLabeledRow(m_sslVerify, "Validate SSL certificates",
                  "For all HTTP-based services (TI checks, Tilmarex), enforce that the SLL certificates are valid. "
                  "Disable this option if your company does HTTPS MitM");
    // Range and starting value come from the Timeout key, and the same clamp is applied again on
    // saving.
    m_timeout = new wxSpinCtrl(miscPanel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS,
                               int(Timeout.min), int(Timeout.max),
                               int(Clamp(Timeout, ReadInteger(*m_sources.config, Timeout))));
    AddLabeledRow(m_timeout, "HTTP query timeout", "Default query timeout (in seconds) for intelligence requests");
    m_endPoint = new wxTextCtrl(miscPanel, wxID_ANY, ReadText(*m_sources.config, TilmarexEndPoint), wxDefaultPosition,
                                wxSize(FromDIP(400), -1));
    AddLabeledRow(m_endPoint, "Tilmarex server",
                  "Which API endpoint should be used for online tilmarex similarity lookups (Ctrl+K)? No server "
                  "is preset: enter the address of the tilmarex server you use, such as "
                  "https://host/api/v1. Empty: online lookups are not made.");
    // Holds a provider name and a label, each with its own key; both are saved, so the button can
    // show its caption again next time.
    m_provider = new ProviderSplitButton(m_sources.environment.get(), miscPanel, wxID_ANY,
                                         ReadText(*m_sources.config, DefaultTilmarexProvider),
                                         ReadText(*m_sources.config, DefaultTilmarexProviderLabel), wxNullBitmap);
    AddLabeledRow(m_provider, "Default tilmarex online provider",
                  "Which provider should perform the tilmarex online query when you click on the button in the "
                  "summary view or hit Ctrl+K. Note that it only impacts on-demand *online* queries, this won't "
                  "impact the automatic offline tilmarex query.");
}

// Used for the stored corpora and for those named in the corpus dialog. A new corpus arrives with
// an empty path, which the user then fills in through the picker.
void OptionsDialog::AddCorpusRow(const wxString& name, const wxString& path)
{
    auto* picker = new wxDirPickerCtrl(m_corpusPanel, wxID_ANY, path, "Select a directory", wxDefaultPosition,
                                       wxSize(FromDIP(400), -1),
                                       wxDIRP_DIR_MUST_EXIST | wxDIRP_USE_TEXTCTRL | wxDIRP_SMALL, wxDefaultValidator,
                                       "dirpicker");
    wxStaticText* label =
        AddLabeledRow(picker, name, wxString::Format("Path to samples directory for corpus %s", name));
    // The label is kept with the picker because the corpus name is read back from the row. Both
    // windows belong to m_corpusPanel, so these pointers are valid only until its sizer is
    // cleared.
    m_corpusRows.push_back({label, picker});
}

// ---------------------------------------------------------------------------
// Immediate actions

void OptionsDialog::OnResetUserDataPath(wxCommandEvent&)
{
    // Empties the control and nothing else. The configuration changes when the settings are saved,
    // so cancelling the dialog brings the old path back.
    SetPickerPath(m_userData, wxString());
}

void OptionsDialog::OnResetVirtualEnv(wxCommandEvent&)
{
    SetPickerPath(m_virtualEnv, wxString());
}

void OptionsDialog::OnResetDefaultScript(wxCommandEvent&)
{
    SetPickerPath(m_defaultScript, wxString());
}

void OptionsDialog::OnExplorerMenu(wxCommandEvent&)
{
    // Takes effect as soon as the button is pressed, without waiting for SaveSettings.
    RegisterExplorerMenu(this);
}

void OptionsDialog::OnFontChanged(wxFontPickerEvent& event)
{
    // A font that fails the check is replaced by the one the program is using, not by the previous
    // pick. SaveSettings reads the picker, so a rejected font is not stored.
    if (!RunFontSelfCheck(event.GetFont(), this))
        m_fontPicker->SetSelectedFont(GetToolkitHost()->GetFont());
}

void OptionsDialog::OnEditCorpora(wxCommandEvent&)
{
    {
        // The inner block destroys the corpus dialog before focus is given back to this window.
        CorpusDlg dialog(this, m_corpusRows);
        if (dialog.ShowModal() == wxID_OK) {
            // Remembers the folders by corpus name before the rows go away, including paths edited
            // since the dialog opened. If two rows share a name, the later one wins.
            std::map<wxString, wxString> folders;
            for (const CorpusRow& row : m_corpusRows) {
                const wxString name = GetCorpusName(row);
                if (!name.empty())
                    folders[name] = row.picker->GetPath();
            }
            // The list is emptied before the windows are destroyed, so it does not hold pointers
            // to deleted controls. Clear(true) deletes the windows along with their sizer items.
            m_corpusRows.clear();
            m_corpusPanel->GetSizer()->Clear(true);
            // Rebuilds the rows in the order of the returned names. With A and B before and A and
            // C after, A keeps its folder, B disappears and C starts empty. A renamed corpus
            // counts as new and loses its path.
            for (const wxString& name : dialog.GetNames()) {
                const auto known = folders.find(name);
                AddCorpusRow(name, known != folders.end() ? known->second : wxString());
            }
            // The virtual size must follow the new number of rows, or the scroll bar would still
            // match the old content.
            m_intelligencePage->FitInside();
            m_intelligencePage->Layout();
        }
    }
    SetFocus();
}

// Changes the style vector and the button's caption. The configuration gets the new number when
// SaveSettings runs.
void OptionsDialog::ChooseTokenColours(bool disassembly, std::size_t kind, wxButton* button)
{
    std::vector<int>& styles = disassembly ? m_asmStyles : m_cStyles;
    if (kind >= styles.size())
        return;
    wxSingleChoiceDialog chooser(button->GetParent(), "Chose new style", "Token colors", m_styleNames);
    // Style numbers begin at -2 while list positions begin at 0: style -2 is item 0 and style 0 is
    // item 2. A style outside the list leaves the chooser's initial selection alone.
    const int current = styles[kind] + 2;
    if (current >= 0 && current < int(m_styleNames.size()))
        chooser.SetSelection(current);
    if (chooser.ShowModal() != wxID_OK)
        return;
    const int item = chooser.GetSelection();
    // Guards both the subtraction and the caption lookup against a missing selection.
    if (item < 0 || item >= int(m_styleNames.size()))
        return;
    // Reverses the shift above, so picking item 5 stores style 3.
    styles[kind] = item - 2;
    button->SetLabel(m_styleNames[size_t(item)]);
}

// ---------------------------------------------------------------------------
// Reading back

wxWindow* OptionsDialog::FindField(const wxString& path) const
{
    // Paths are compared without regard to case. The general list is searched first and the
    // separately kept controls after it.
    for (const Field& field : m_fields)
        if (path.IsSameAs(field.key->path, false))
            return field.control;
    // The intelligence page's own rows, saved after the services.
    const std::pair<const setting::Key*, wxWindow*> misc[] = {
        {&setting::SslVerify, m_sslVerify}, {&setting::Timeout, m_timeout}, {&setting::TilmarexEndPoint, m_endPoint}};
    for (const auto& [key, control] : misc)
        if (path.IsSameAs(key->path, false))
            return control;
    // Also the answer for settings that have no single control on record, such as the font keys,
    // the tilmarex provider and the token colours.
    return nullptr;
}

wxButton* OptionsDialog::GetTokenButton(bool disassembly, std::size_t kind) const
{
    const auto& buttons = disassembly ? m_asmButtons : m_cButtons;
    // An index past the table gives null instead of reading beyond the vector.
    return kind < buttons.size() ? buttons[kind] : nullptr;
}

int OptionsDialog::GetTokenStyle(bool disassembly, std::size_t kind) const
{
    const auto& styles = disassembly ? m_asmStyles : m_cStyles;
    // An unknown index yields 0, which is also a real style number, so the result alone does not
    // show whether the token kind exists.
    return kind < styles.size() ? styles[kind] : 0;
}

// ---------------------------------------------------------------------------
// Saving

void OptionsDialog::WriteFlag(const setting::Key& key, bool value)
{
    ConfigStore& config = *m_sources.config;
    // The comparison has to come before the write, which would make both sides equal. The new
    // value doubles as the default, so a key that is not stored yet does not count as changed.
    // m_restart is only raised here, so one changed key is enough for the notice.
    if (NeedsRestart(key) && config.ReadBool(key.path, value) != value)
        m_restart = true;
    config.Write(key.path, value);
}

void OptionsDialog::WriteInteger(const setting::Key& key, long value)
{
    ConfigStore& config = *m_sources.config;
    // The same order as in WriteFlag. For IconScaleFactor, going from a stored 100 to 150 asks for
    // a restart, while saving 100 again does not.
    if (NeedsRestart(key) && config.ReadLong(key.path, value) != value)
        m_restart = true;
    config.Write(key.path, value);
}

void OptionsDialog::WriteText(const setting::Key& key, const wxString& value)
{
    ConfigStore& config = *m_sources.config;
    // Text is compared exactly, so a difference in case alone counts as a change.
    if (NeedsRestart(key) && config.Read(key.path, value) != value)
        m_restart = true;
    config.Write(key.path, value);
}

// Undoes the conversion made when the field was added. The static casts trust the recorded kind,
// so the kind and the control must be set together in the Add... helpers.
void OptionsDialog::SaveField(const Field& field)
{
    const setting::Key& key = *field.key;
    switch (field.kind) {
    case FieldKind::Check:
        WriteFlag(key, static_cast<wxCheckBox*>(field.control)->GetValue());
        break;
    case FieldKind::CheckInverted:
        WriteFlag(key, !static_cast<wxCheckBox*>(field.control)->GetValue());
        break;
    case FieldKind::Spin:
        // Clamped again before it is stored, even though the control already has the key's limits.
        WriteInteger(key, setting::Clamp(key, static_cast<wxSpinCtrl*>(field.control)->GetValue()));
        break;
    case FieldKind::Choice:
    case FieldKind::ChoiceFirstView:
    case FieldKind::ChoicePureText: {
        const int item = static_cast<MyChoice*>(field.control)->GetSelection();
        // Starts from the number read when the dialog was built. A value that matched no item is
        // thereby kept unless the user picks something.
        long value = field.stored;
        if (item >= 0) {
            // Position 2 is saved as 2 for a plain choice and as 3 for the startup view. For text
            // files positions 0 to 2 become 1 to 3, and position 3 becomes 10 because 3 + 1 is no
            // longer below 4.
            value = item;
            if (field.kind == FieldKind::ChoiceFirstView)
                value = item + 1;
            else if (field.kind == FieldKind::ChoicePureText)
                value = item + 1 < 4 ? item + 1 : 10;
        }
        WriteInteger(key, value);
        break;
    }
    case FieldKind::ThemeChoice: {
        auto* choice = static_cast<MyChoice*>(field.control);
        // A stored theme missing from the list shows no selection. Its name is then read and
        // written back, so it returns if the theme does.
        if (choice->GetSelection() >= 0)
            WriteText(key, choice->GetValue());
        else
            WriteText(key, ReadText(*m_sources.config, key));
        break;
    }
    case FieldKind::DirPicker:
    case FieldKind::FilePicker:
        // Compared by address, like the restart keys. The user data path is left for SaveSettings,
        // which needs the old value to notice a change.
        if (&key != &setting::UserDataPath)
            WriteText(key, PickerPath(field.control));
        break;
    case FieldKind::Text:
        break;
    }
}

// Writes the whole dialog back. The order counts: general fields first, then the separately kept
// settings, then services, and the corpora and network options only if the services could be
// listed.
void OptionsDialog::SaveSettings()
{
    using namespace setting;
    ConfigStore* config = m_sources.config;
    if (!config)
        return;
    // Cleared on each call, so the notice at the end reflects this save and not an earlier one.
    m_restart = false;
    // The open page is remembered in the cache, apart from the real settings, and is skipped when
    // there is no cache.
    if (ConfigStore* cache = m_sources.cache)
        cache->Write(OptionsDialogPane.path, long(m_notebook->GetSelection()));

    for (const Field& field : m_fields)
        SaveField(field);
    const wxFont font = m_fontPicker->GetSelectedFont();
    // An invalid font leaves both font keys as they are. A valid one goes through the checking
    // writers, so a new face or size raises the restart notice.
    if (font.IsOk()) {
        WriteText(FontName, font.GetFaceName());
        WriteInteger(FontSize, font.GetPointSize());
    }
    // Written directly and not through WriteInteger, so a new token colour does not ask for a
    // restart. The vector index is also the index in the token table.
    for (std::size_t n = 0; n < m_asmStyles.size(); ++n)
        config->Write(AsmTokenKey(AsmTokenKinds[n]), long(m_asmStyles[n]));
    for (std::size_t n = 0; n < m_cStyles.size(); ++n)
        config->Write(CTokenKey(CTokenKinds[n]), long(m_cStyles[n]));

    const wxString userData = PickerPath(m_userData);
    // Must be worked out before the write on the next line, after which the old path is gone.
    const bool userDataChanged = config->Read(UserDataPath.path, userData) != userData;
    config->Write(UserDataPath.path, userData);
    // Resetting the path to empty is also a change, but there is no folder to prepare then, so no
    // question is asked.
    if (userDataChanged && !userData.empty()) {
        const int answer = wxMessageBox(
            "The user data directory changed, shall I create the initial directories structure there?",
            "User data directory changed", wxYES_NO | wxICON_QUESTION, this);
        if (answer == wxYES) {
            // Runs after the path has been stored, so declining or a failed set-up still leaves
            // the new directory selected.
            EnsureDefaultYaraFile(userData);
            // The set-up skips what it cannot create: the folders tell.
            if (wxFileName::DirExists(wxFileName(userData, "").GetPathWithSep() + "signatures"))
                wxMessageBox("User dir structure created", "Success", wxOK | wxICON_INFORMATION, this);
            else
                wxMessageBox("Could not create user dir structure", "Error", wxOK | wxICON_ERROR, this);
        }
    }

    config->Write(DefaultTilmarexProvider.path, m_provider->GetProviderName());
    config->Write(DefaultTilmarexProviderLabel.path, m_provider->GetProviderLabel());

    // When the services cannot be listed, the save ends here. The stored corpora are not deleted,
    // because that happens further down.
    if (!SaveServices())
        return;

    // The group is dropped and written anew, since writing the current rows alone would leave
    // removed corpora behind.
    config->DeleteGroup("Corpus");
    for (const CorpusRow& row : m_corpusRows) {
        // The name becomes the last part of the key, so a row without one is skipped.
        const wxString name = GetCorpusName(row);
        if (!name.empty())
            config->Write("/Corpus/" + name, row.picker->GetPath());
    }
    config->Write(SslVerify.path, m_sslVerify->GetValue());
    config->Write(Timeout.path, Clamp(Timeout, m_timeout->GetValue()));
    config->Write(TilmarexEndPoint.path, m_endPoint->GetValue());
    // Comes after the last write, so that one flush covers them all.
    config->Flush();

    if (m_restart)
        wxMessageBox("Please restart the application for your changes to take effect", "Requires restart",
                     wxOK | wxCENTRE, this);
}

// Fetches the list again instead of keeping the one used for building, and pairs it with the
// records by position. The result tells SaveSettings whether to go on.
bool OptionsDialog::SaveServices()
{
    ConfigStore& config = *m_sources.config;
    std::vector<IntelligenceServiceConfig> services;
    try {
        services = ListServices();
    } catch (const std::exception& e) {
        wxMessageBox(wxString::FromUTF8(e.what()), IntelligenceErrorCaption, wxOK | wxICON_ERROR, this);
        // Returned before any service key has been written.
        return false;
    }
    // The list may have changed since the dialog was built: only the
    // services and settings that have a control are written.
    for (std::size_t i = 0; i < services.size() && i < m_services.size(); ++i) {
        const wxString name = wxString::FromUTF8(services[i].name);
        const ServiceRecord& record = m_services[i];
        // The key is built from the service's current name, while the tick comes from the record
        // at the same index.
        config.Write(setting::ServiceEnableKey(name), record.enable->GetValue());
        for (std::size_t j = 0; j < services[i].settings.size() && j < record.controls.size(); ++j) {
            const wxString key = setting::ServiceSettingKey(name, wxString::FromUTF8(services[i].settings[j].name));
            wxWindow* control = record.controls[j];
            // Finds out the control's type at run time, as the record holds plain windows. The
            // branches mirror the three controls made by BuildIntelligencePage, so a new kind of
            // control there needs a branch here.
            if (auto* text = dynamic_cast<wxTextCtrl*>(control))
                config.Write(key, text->GetValue());
            else if (auto* box = dynamic_cast<wxCheckBox*>(control))
                config.Write(key, box->GetValue());
            else if (auto* spin = dynamic_cast<wxSpinCtrl*>(control))
                config.Write(key, long(spin->GetValue()));
        }
    }
    // Also reached when there are no services at all, so an empty list does not stop the rest of
    // the save.
    return true;
}
