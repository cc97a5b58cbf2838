// The modeless "Transform selection" dialog: the catalogue of transforms,
// the chain editor, a live preview of the chain's output beside its input,
// chain templates, and the user's own transforms. The dialog never writes
// the analysed file: whoever opened it binds its three output buttons
// (ids 8, 9, 10) and Cancel, reads GetOutput and GetChain, and destroys it.
#pragma once

#include "engine/transform/transform.h"
#include "gui/dialogs/pythoneditor.h"
#include "gui/toolkit/latestreply.h"

#include <wx/dialog.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zefra {
class Analysis;
class AnalysisEnvironment;
class File;
}
class ToolkitHost;
class PythonFileEditorButton;
class BinaryMarkupEditor;
class TransformChainControl;
class WrapFitText;
class wxBitmapButton;
class wxButton;
class wxCheckBox;
class wxComboBox;
class wxDataViewEvent;
class wxDataViewTreeCtrl;
class wxGauge;
class wxRadioButton;
class wxSearchCtrl;
class wxStaticText;
class wxThreadEvent;
class wxTimer;
class wxTimerEvent;

/// One preview workspace of the dialog (hexadecimal, structure and
/// disassembly views of an analysis that is never run, address columns
/// hidden). The workspace layer makes them; the dialog sits below it.
class TransformPreview
{
public:
    virtual ~TransformPreview() = default;
    virtual wxWindow* GetWindow() = 0;
    /// Shows view 2, 3 or 4 (no focus, no view-changed notification).
    virtual void SwitchView(int viewId) = 0;
    /// The current view's Copy; true when it copied.
    virtual bool CopySelection() = 0;
    /// After the analysis' file was replaced: a file view beyond the new end
    /// goes to offset 0, and the views are told (file replaced, updated).
    virtual void FileReplaced() = 0;
};
using TransformPreviewFactory =
    std::function<std::unique_ptr<TransformPreview>(wxWindow* parent, std::shared_ptr<zefra::Analysis> analysis)>;

/// What the dialog takes from the program besides the toolkit's looks and
/// stores.
struct TransformDialogInputs
{
    /// The window the dialog stays over; none when null.
    wxWindow* parent = nullptr;
    /// Makes the previews' analyses and holds the built-in transforms
    /// (shown, where the user's are edited); none when null.
    std::shared_ptr<zefra::AnalysisEnvironment> environment;
    /// The most bytes a preview's output may hold, asked at each run.
    std::function<std::uint64_t()> outputLimit;
    /// Opens a page of the manual ("Help").
    std::function<void(const wxString& page)> openHelp;
    /// What the Python editors check the code with.
    PythonCheckSource pythonCheck;
    /// Makes the two preview workspaces.
    TransformPreviewFactory previews;
};

class TransformDialog : public wxDialog
{
public:
    /// Window ids the opener and the tests rely on.
    enum : int {
        ID_SEARCH = 4,
        ID_TREE = 7,
        ID_IN_PLACE = 8,
        ID_NEW_FILE = 9,
        ID_CLIPBOARD = 10,
        ID_PREVIEW_DONE = 11,
        ID_PREVIEW_STEP = 12,
        ID_TIMER = 13,
        ID_AUTO_PREVIEW = 14,
        ID_PREVIEW = 15,
        ID_HELP = 16,
        ID_HEXA = 17,
        ID_TEXT = 18,
        ID_DISASSEMBLY = 19,
        ID_REFRESH = 20,
        ID_SAVE_TEMPLATE = 24,
        ID_TEMPLATES = 25,
        ID_NEW_TRANSFORM = 26,
    };

    /// The input is the bytes to transform (named "input"); text mode is
    /// the text view's dialog. Templates live in the host's settings.
    TransformDialog(ToolkitHost& host, TransformDialogInputs inputs, std::shared_ptr<zefra::Transformer> transformer,
                    std::shared_ptr<zefra::File> input, bool textMode, zefra::TransformChain chain);
    /// Never waits for a running preview: it is cancelled and its result
    /// dropped.
    ~TransformDialog() override;

    /// The output of the last successful preview (the input before the
    /// first one); null while a preview runs or after a failed one.
    std::shared_ptr<zefra::File> GetOutput() const { return m_output; }
    /// The chain of the current or most recent preview run.
    const zefra::TransformChain& GetChain() const { return m_chain; }
    /// The chain the editor shows now.
    zefra::TransformChain GetEditedChain() const;
    bool IsTextMode() const { return m_textMode; }
    bool IsPreviewRunning() const { return m_running; }

    /// Binds the opener's handlers to the three output buttons, Cancel and
    /// the close box (`bind`), or takes them off again.
    template <class Opener>
    void BindOpener(Opener* opener, void (Opener::*onButton)(wxCommandEvent&),
                    void (Opener::*onClose)(wxCloseEvent&), bool bind)
    {
        for (int id : {int(ID_IN_PLACE), int(ID_NEW_FILE), int(ID_CLIPBOARD), int(wxID_CANCEL)}) {
            if (bind)
                Bind(wxEVT_BUTTON, onButton, opener, id);
            else
                Unbind(wxEVT_BUTTON, onButton, opener, id);
        }
        if (bind)
            Bind(wxEVT_CLOSE_WINDOW, onClose, opener);
        else
            Unbind(wxEVT_CLOSE_WINDOW, onClose, opener);
    }
    /// How an opener lets its dialog go: its handlers taken off first (the
    /// opener may go before the toolkit destroys the dialog), then hidden
    /// and destroyed. Clears `dialog`.
    template <class Opener>
    static void Dismiss(TransformDialog*& dialog, Opener* opener, void (Opener::*onButton)(wxCommandEvent&),
                        void (Opener::*onClose)(wxCloseEvent&))
    {
        TransformDialog* going = dialog;
        if (!going)
            return;
        dialog = nullptr;
        going->BindOpener(opener, onButton, onClose, false);
        going->Hide();
        going->Destroy();
    }

    /// Templates stored under "/Transforms/Templates", ordered by name.
    std::map<wxString, std::string> GetTemplates() const;
    void RefreshTemplateList();
    /// Refills the catalogue tree; false when the catalogue cannot be read
    /// (after the message, the dialog asks to be closed).
    bool FillTransformTree(const std::string& filter, bool reload, const std::string& select);
    /// Shows in the info text why transforms of the user's file were left
    /// out, when any were.
    void ShowUserErrors();

    TransformChainControl* GetChainControl() const { return m_chainControl; }
    wxDataViewTreeCtrl* GetTree() const { return m_tree; }
    TransformPreview* GetInputPreview() const { return m_inputPreview.get(); }
    TransformPreview* GetOutputPreview() const { return m_outputPreview.get(); }
    BinaryMarkupEditor* GetErrorText() const { return m_errorText; }
    WrapFitText* GetInfoText() const { return m_info; }

private:
    struct Worker; // what a preview run shares with its thread

    void CreateLeftColumn(wxSizer* row);
    void CreateChainColumn(wxSizer* row);
    void CreatePreviewColumn(wxSizer* row);
    // The dialog's own parts in the program's colours (the previews and
    // the steps of the chain take theirs where they are made).
    void ApplyTheme();
    wxSizer* CreateButtons();

    void OnSearch(wxCommandEvent& event);
    void OnTransformSelected(wxDataViewEvent& event);
    void OnTransformActivated(wxDataViewEvent& event);
    void OnTransformBeginDrag(wxDataViewEvent& event);
    void OnTimer(wxTimerEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnPreviewFinished(wxThreadEvent& event);
    void OnPreviewStep(wxThreadEvent& event);
    void OnPreview(wxCommandEvent& event);
    void OnHelp(wxCommandEvent& event);
    void OnAutoPreview(wxCommandEvent& event);
    void OnPreviewMode(wxCommandEvent& event);
    void OnRefresh(wxCommandEvent& event);
    void OnLoadTemplate(wxCommandEvent& event);
    void OnSaveTemplate(wxCommandEvent& event);
    void CreateUserTransform(wxCommandEvent& event);
    void OnKeyboardDown(wxKeyEvent& event);
    void OnPythonFileSaved(wxCommandEvent& event);
    void OnChainChanged(wxCommandEvent& event);

    void StartPreview();
    /// The body of a preview thread: the enabled links in order, one step
    /// event per finished link, one final event.
    static void RunChain(const std::shared_ptr<Worker>& worker);
    void ShowPreviewError(const wxString& text);
    /// The output file becomes `bytes`; the output preview shows it.
    void ShowOutput(std::vector<std::uint8_t> bytes);
    void SetOutputButtons(bool enable);
    /// Ctrl+C with the focus in a preview: its view copies. False when the
    /// focus is in neither preview.
    bool CopyFromPreview();

    ToolkitHost& m_host;
    TransformDialogInputs m_inputs;
    LatestReplies m_replies; // the preview runs' events
    std::shared_ptr<zefra::Transformer> m_transformer;
    bool m_textMode;

    wxSearchCtrl* m_search = nullptr;
    wxDataViewTreeCtrl* m_tree = nullptr;
    WrapFitText* m_info = nullptr;
    PythonFileEditorButton* m_pythonFile = nullptr;
    TransformChainControl* m_chainControl = nullptr;
    wxComboBox* m_templates = nullptr;
    wxButton* m_previewButton = nullptr;
    wxCheckBox* m_autoPreview = nullptr;
    wxGauge* m_gauge = nullptr;
    wxRadioButton* m_modes[3] = {};
    wxStaticText* m_inputSize = nullptr;
    wxStaticText* m_outputSize = nullptr;
    BinaryMarkupEditor* m_errorText = nullptr;
    wxButton* m_inPlace = nullptr;
    wxButton* m_newFile = nullptr;
    wxButton* m_clipboard = nullptr;

    std::shared_ptr<zefra::File> m_input;
    std::shared_ptr<zefra::File> m_output;
    std::shared_ptr<zefra::Analysis> m_inputAnalysis;
    std::shared_ptr<zefra::Analysis> m_outputAnalysis;
    std::unique_ptr<TransformPreview> m_inputPreview;
    std::unique_ptr<TransformPreview> m_outputPreview;

    std::unique_ptr<wxTimer> m_timer;
    bool m_running = false;
    bool m_previewDeferred = false;
    std::size_t m_nextStep = 0;
    std::shared_ptr<Worker> m_worker; // the run in progress, or null
    zefra::TransformChain m_chain;

    wxDECLARE_EVENT_TABLE();
};
