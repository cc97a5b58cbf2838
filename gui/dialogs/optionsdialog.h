// "Preferences": seven pages of settings, read from the stores when the
// dialog is built and written back, all at once, by SaveSettings after OK.
#pragma once

#include "gui/app/intelligenceservices.h"
#include "gui/dialogs/corpusdlg.h"

#include <wx/arrstr.h>
#include <wx/dialog.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

class ConfigStore;
class ProviderSplitButton;
class wxBookCtrlBase;
class wxButton;
class wxCheckBox;
class wxCommandEvent;
class wxFontPickerCtrl;
class wxFontPickerEvent;
class wxPanel;
class wxScrolledWindow;
class wxSizer;
class wxSpinCtrl;
class wxTextCtrl;
class wxWindow;

namespace setting {
struct Key;
}
namespace zefra {
class AnalysisEnvironment;
}

/// What the preferences edit and offer, handed over by the window that opens
/// them.
struct PreferenceSources
{
    ConfigStore* config = nullptr; ///< config.ini, edited
    ConfigStore* cache = nullptr;  ///< cache.ini, the page shown last; may be null
    /// The scripts folder and the provider list; may be null.
    std::shared_ptr<zefra::AnalysisEnvironment> environment;
    wxArrayString themes;          ///< the theme names offered
    /// The threat-intelligence services whose settings are edited; none
    /// when empty.
    IntelligenceServiceLister services;
};

class OptionsDialog : public wxDialog
{
public:
    // Identifiers of the controls the event table dispatches on.
    enum
    {
        ID_EDIT_CORPORA = 1,
        ID_EXPLORER_MENU = 2,
        ID_RESET_USER_DATA = 3,
        ID_FONT = 4,
        ID_RESET_SCRIPT = 6,
        ID_RESET_VIRTUAL_ENV = 7,
    };

    /// Builds every page from the stores; opens on "GUI/OptionsDialogPane".
    OptionsDialog(wxWindow* parent, PreferenceSources sources);
    ~OptionsDialog() override;

    /// Writes every setting (after OK); asks about a new user data folder and
    /// announces a needed restart.
    void SaveSettings();

    wxBookCtrlBase* GetNotebook() const { return m_notebook; }
    /// The control that edits a fixed key (by its path), or null.
    wxWindow* FindField(const wxString& path) const;
    /// The style button and current value of one token kind.
    wxButton* GetTokenButton(bool disassembly, std::size_t kind) const;
    int GetTokenStyle(bool disassembly, std::size_t kind) const;
    const std::vector<CorpusRow>& GetCorpusRows() const { return m_corpusRows; }
    wxFontPickerCtrl* GetFontPicker() const { return m_fontPicker; }
    ProviderSplitButton* GetProviderButton() const { return m_provider; }

private:
    // How a control maps to its stored value.
    enum class FieldKind
    {
        Check,
        CheckInverted,   // the box shows the inverse of the stored flag
        Spin,
        Choice,          // item = stored value
        ChoiceFirstView, // item = stored value - 1
        ChoicePureText,  // item = min(stored - 1, 3); "Source" stores 10
        ThemeChoice,     // the theme's name
        DirPicker,
        FilePicker,
        Text,
    };
    struct Field
    {
        const setting::Key* key;
        FieldKind kind;
        wxWindow* control;
        long stored; // what was stored when the dialog was built
    };
    struct ServiceRecord
    {
        wxCheckBox* enable = nullptr;
        std::vector<wxWindow*> controls;
    };

    // One row of a page's table: a check box, or a spin box for an integer key.
    struct Row
    {
        const char* label;
        const setting::Key& key;
        const char* help;
    };

    wxScrolledWindow* AddPage(const wxString& title, bool scrolls);
    std::vector<IntelligenceServiceConfig> ListServices() const;
    // Gives `window` the two-column grid of labelled rows.
    void SetRowGrid(wxWindow* window);
    // A panel of labelled rows, added below the others of `column`.
    wxPanel* AddRowPanel(wxWindow* page, wxSizer* column);
    void AddRows(wxWindow* page, std::span<const Row> rows);
    wxWindow* AddCheck(wxWindow* page, const wxString& label, const setting::Key& key, const wxString& help,
                       bool inverted = false);
    wxSpinCtrl* AddSpin(wxWindow* page, const wxString& label, const setting::Key& key, const wxString& help);
    wxWindow* AddChoice(wxWindow* page, const wxString& label, const setting::Key& key, const wxString& help,
                        const wxArrayString& items, FieldKind kind);
    wxWindow* AddPickerRow(wxWindow* page, const wxString& label, const setting::Key& key, const wxString& help,
                           int resetId, const wxString& resetTip, bool file);
    void AddTokenRows(wxWindow* page, bool disassembly);
    void AddCorpusRow(const wxString& name, const wxString& path);

    void BuildGeneralPage();
    void BuildInterfacePage();
    void BuildAnalysisPage();
    void BuildDataPage();
    void BuildCodePage();
    void BuildSourcePage();
    void BuildIntelligencePage();

    // Writes one key; a key of the restart list compares first.
    void WriteFlag(const setting::Key& key, bool value);
    void WriteInteger(const setting::Key& key, long value);
    void WriteText(const setting::Key& key, const wxString& value);
    void SaveField(const Field& field);
    bool SaveServices();

    void ChooseTokenColours(bool disassembly, std::size_t kind, wxButton* button);
    void OnEditCorpora(wxCommandEvent& event);
    void OnExplorerMenu(wxCommandEvent& event);
    void OnResetUserDataPath(wxCommandEvent& event);
    void OnResetVirtualEnv(wxCommandEvent& event);
    void OnResetDefaultScript(wxCommandEvent& event);
    void OnFontChanged(wxFontPickerEvent& event);

    PreferenceSources m_sources;
    wxBookCtrlBase* m_notebook = nullptr;
    std::vector<Field> m_fields;
    wxWindow* m_virtualEnv = nullptr;
    wxWindow* m_userData = nullptr;
    wxWindow* m_defaultScript = nullptr;
    wxFontPickerCtrl* m_fontPicker = nullptr;

    std::vector<int> m_asmStyles;
    std::vector<int> m_cStyles;
    std::vector<wxButton*> m_asmButtons;
    std::vector<wxButton*> m_cButtons;
    wxArrayString m_styleNames;

    std::vector<ServiceRecord> m_services;
    wxScrolledWindow* m_intelligencePage = nullptr;
    wxPanel* m_corpusPanel = nullptr;
    std::vector<CorpusRow> m_corpusRows;
    wxCheckBox* m_sslVerify = nullptr;
    wxSpinCtrl* m_timeout = nullptr;
    wxTextCtrl* m_endPoint = nullptr;
    ProviderSplitButton* m_provider = nullptr;

    bool m_restart = false;

    wxDECLARE_EVENT_TABLE();
};
