// The modal Python code editor (highlighting, folding, change marks and a
// syntax check after every change) and the button that views or edits a
// Python file on disk with it.
#pragma once

#include <wx/dialog.h>
#include <wx/panel.h>

#include <functional>
#include <memory>

namespace zefra {
class Analysis;
}
class ToolkitHost;
class wxButton;
class wxStyledTextCtrl;
class wxStyledTextEvent;

/// Posted (queued) by a PythonFileEditorButton to itself after the user saved
/// a changed file; the id is the button panel's window id, the event object
/// the panel.
wxDECLARE_EVENT(EVT_PYTHON_FILE_SAVED, wxCommandEvent);
/// Posted (queued) by a PythonEditorButton to itself after every "Save &&
/// Apply"; the id is the panel's window id, the event object the panel.
wxDECLARE_EVENT(EVT_PYTHON_CODE_EDITED, wxCommandEvent);

/// Answers the analysis whose Python interpreter checks the code, or null
/// when there is none (the check then says so).
using PythonCheckSource = std::function<std::shared_ptr<zefra::Analysis>()>;

class ScintillaEditorDialog : public wxDialog
{
public:
    /// Builds the dialog around `text`; read-only gives a "Close" button only
    /// and hides the syntax output. The dialog saves nothing: after the modal
    /// loop (wxID_OK for "Save && Apply") the caller reads GetEditor().
    ScintillaEditorDialog(ToolkitHost& host, PythonCheckSource check, wxWindow* parent, const wxPoint& pos,
                          const wxSize& size, const wxString& title, const wxString& text, bool readOnly);

    wxStyledTextCtrl* GetEditor() const { return m_editor; }
    wxStyledTextCtrl* GetOutput() const { return m_output; }
    /// "Save && Apply", or null in read-only mode.
    wxButton* GetApplyButton() const { return m_apply; }

private:
    void SetUpEditor();
    wxStyledTextCtrl* CreateOutput();
    wxSizer* CreateButtons();
    /// The text of calc.verify_syntax for the editor's text, or the failure's.
    wxString CheckSyntax() const;
    void ShowCheck(const wxString& result);

    void OnVerifySyntax(wxStyledTextEvent& event);
    void OnMarginClick(wxStyledTextEvent& event);

    ToolkitHost& m_host;
    PythonCheckSource m_check;
    wxStyledTextCtrl* m_editor = nullptr;
    wxStyledTextCtrl* m_output = nullptr;
    wxButton* m_apply = nullptr;
    int m_lineCount = 0;
    bool m_readOnly;

    wxDECLARE_EVENT_TABLE();
};

/// One button that opens a Python file in the editor dialog, read-only when
/// set so; an empty path leaves it without label and disabled.
class PythonFileEditorButton : public wxPanel
{
public:
    PythonFileEditorButton(const wxString& path, ToolkitHost& host, PythonCheckSource check, wxWindow* parent,
                           const wxPoint& pos, const wxSize& size, const wxString& search);

    /// Shows `path` ("Edit python file x.py" or "View ..."); empty disables.
    void SetFile(const wxString& path);
    /// The text selected (whole word, matching case) when the file opens.
    void SetSearchText(const wxString& search) { m_search = search; }
    /// View-only; takes effect on the label at the next SetFile.
    void SetReadOnly(bool readOnly) { m_readOnly = readOnly; }

    const wxString& GetFile() const { return m_path; }
    const wxString& GetSearchText() const { return m_search; }
    wxButton* GetButton() const { return m_button; }

private:
    wxString Verb() const { return m_readOnly ? "View" : "Edit"; }
    void OnClick(wxCommandEvent& event);

    wxString m_path;
    wxString m_search;
    ToolkitHost& m_host;
    PythonCheckSource m_check;
    bool m_readOnly = false;
    wxButton* m_button = nullptr;

    wxDECLARE_EVENT_TABLE();
};

/// One button that edits a piece of Python code it holds; after "Save &&
/// Apply" the code is the editor's text and EVT_PYTHON_CODE_EDITED follows.
class PythonEditorButton : public wxPanel
{
public:
    PythonEditorButton(const wxString& code, ToolkitHost& host, PythonCheckSource check, wxWindow* parent,
                       const wxString& label, const wxPoint& pos, const wxSize& size);

    const wxString& GetCode() const { return m_code; }
    void SetCode(const wxString& code) { m_code = code; }
    wxButton* GetButton() const { return m_button; }

private:
    void OnClick(wxCommandEvent& event);

    wxString m_code;
    ToolkitHost& m_host;
    PythonCheckSource m_check;
    wxButton* m_button = nullptr;

    wxDECLARE_EVENT_TABLE();
};
