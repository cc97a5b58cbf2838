// The chain editor of the transform dialog: a scrolled column of steps, one
// per transform of the chain, each with an editor per parameter and buttons
// to move, switch off and delete it. Transforms arrive from the catalogue
// tree by activation or by drag and drop.
#pragma once

#include "engine/transform/transform.h"
#include "gui/dialogs/pythoneditor.h"

#include <wx/dnd.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>

#include <memory>
#include <vector>

class ToolkitHost;
class RoundedTitlePanel;
class TransformChainControl;
class wxBitmapButton;
class wxBitmapToggleButton;

/// Sent (queued with AddPendingEvent) by the chain editor after every
/// insertion, removal, move, value change and enable toggle; the id is the
/// editor's window id, the event object the editor.
wxDECLARE_EVENT(EVT_TRANSFORM_CHAIN_CHANGED, wxCommandEvent);

/// One step of the chain.
class TransformControl : public wxPanel
{
public:
    /// Step colours (the theme's Info, Success and Error groups).
    enum class State { Waiting, Done, Failed };

    /// Builds the step for `info` at `position` of a chain of `count` steps.
    /// `values` are taken by position; missing ones take the defaults. A
    /// value of the wrong alternative for its parameter's kind throws
    /// std::bad_variant_access.
    TransformControl(TransformChainControl* parent, ToolkitHost& host, const zefra::TransformInfo& info,
                     std::size_t position, std::size_t count, const std::vector<zefra::TransformValue>& values);

    const zefra::TransformInfo& GetInfo() const { return m_info; }
    std::size_t GetPosition() const { return m_position; }
    /// Sets the position and the move buttons' states.
    void SetPosition(std::size_t position, std::size_t count);
    std::vector<zefra::TransformValue> GetParameters() const;
    bool IsEnabledStep() const;
    void SetState(State state);
    State GetState() const { return m_state; }
    /// The red bar above the step shown while a drag hovers over it.
    void ShowDropMarker(bool show);
    bool IsDropMarkerShown() const;

    wxBitmapButton* GetMoveUpButton() const { return m_moveUp; }
    wxBitmapButton* GetMoveDownButton() const { return m_moveDown; }
    wxBitmapToggleButton* GetEnableToggle() const { return m_toggle; }
    wxBitmapButton* GetDeleteButton() const { return m_delete; }
    /// The editor window of parameter i (null for a kind without editor).
    wxWindow* GetEditor(std::size_t i) const;

private:
    struct Parameter {
        wxWindow* editor = nullptr;
        std::string name;
        zefra::TransformValue value;
    };
    Parameter* FindParameter(wxEvent& event);

    void OnBoolChanged(wxCommandEvent& event);
    void OnIntegerChanged(wxCommandEvent& event);
    void OnBytesChanged(wxCommandEvent& event);
    void OnCodeChanged(wxCommandEvent& event);
    void OnChoiceChanged(wxCommandEvent& event);
    void OnToggle(wxCommandEvent& event);
    void OnMoveUp(wxCommandEvent& event);
    void OnMoveDown(wxCommandEvent& event);
    void OnDelete(wxCommandEvent& event);

    TransformChainControl* m_chain;
    ToolkitHost& m_host;
    zefra::TransformInfo m_info;
    std::size_t m_position = 0;
    State m_state = State::Waiting;
    RoundedTitlePanel* m_title = nullptr;
    wxWindow* m_marker = nullptr;
    wxBitmapButton* m_moveUp = nullptr;
    wxBitmapButton* m_moveDown = nullptr;
    wxBitmapToggleButton* m_toggle = nullptr;
    wxBitmapButton* m_delete = nullptr;
    std::vector<Parameter> m_parameters;
};

/// Receives transform names dragged from the catalogue tree.
class TransformDropTarget : public wxTextDropTarget
{
public:
    explicit TransformDropTarget(TransformChainControl* chain) : m_chain(chain) {}
    wxDragResult OnDragOver(wxCoord x, wxCoord y, wxDragResult def) override;
    void OnLeave() override;
    bool OnDropText(wxCoord x, wxCoord y, const wxString& text) override;

private:
    TransformChainControl* m_chain;
};

class TransformChainControl : public wxScrolledWindow
{
public:
    /// `pythonCheck` is what the code parameters' editors check with.
    TransformChainControl(std::shared_ptr<zefra::Transformer> transformer, ToolkitHost& host,
                          PythonCheckSource pythonCheck, wxWindow* parent, wxWindowID id,
                          const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                          long style = wxTAB_TRAVERSAL | wxBORDER_NONE);

    /// The steps as a chain; a switched-off step is a link with an empty name.
    zefra::TransformChain GetChain() const;
    /// The steps as a template keeps them: switched-off steps keep their
    /// name and are marked disabled.
    zefra::TransformChain GetTemplateChain() const;
    /// Inserts a step at `position` (clamped to the end); empty values: defaults.
    void InsertTransform(const zefra::TransformInfo& info, std::size_t position,
                         const std::vector<zefra::TransformValue>& values);
    /// Inserts the transform named by `text` before the step under (x, y),
    /// else at the end. Text that names no transform is ignored (false).
    bool DropTransform(wxCoord x, wxCoord y, const wxString& text);
    /// Replaces every step; an unknown name throws (the steps before it stay).
    /// Links marked disabled come in switched off.
    void SetChain(const zefra::TransformChain& chain);
    void RemoveTransform(std::size_t position);
    void MoveUp(std::size_t position);
    void MoveDown(std::size_t position);
    void NotifyChanged();
    /// The position of a child in the sizer, 0 when absent.
    int GetSizerIndex(wxWindow* window) const;

    const std::vector<TransformControl*>& GetControls() const { return m_controls; }
    wxWindow* GetEndMarker() const { return m_endMarker; }
    /// The separator arrows, top to bottom (for tests).
    std::vector<wxWindow*> GetArrows() const;
    const std::shared_ptr<zefra::Transformer>& GetTransformer() const { return m_transformer; }
    const PythonCheckSource& GetPythonCheck() const { return m_pythonCheck; }

private:
    friend class TransformDropTarget;
    void Renumber();

    ToolkitHost& m_host;
    PythonCheckSource m_pythonCheck;
    std::shared_ptr<zefra::Transformer> m_transformer;
    std::vector<TransformControl*> m_controls;
    wxWindow* m_endMarker = nullptr;
};
