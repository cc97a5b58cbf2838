/*
 * Edits a chain of transforms as a vertical column of panels, one per step. InsertTransform builds
 * a step, whose constructor makes an editor for each parameter; an editor's event updates the
 * stored value and calls NotifyChanged, which queues one event for listeners, who can then read
 * GetChain. The steps live both in m_controls and in the sizer, which holds step, arrow, step and
 * so on with the end marker last. Whatever inserts, removes or moves a step must keep the two in
 * the same order and then call Renumber, since the steps' buttons act on their stored position.
 */
#include "gui/dialogs/transformchain.h"

#include "gui/toolkit/host.h"
#include "gui/app/settingsread.h"
#include "gui/dialogs/pythoneditor.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/choice.h"
#include "gui/toolkit/entryctrls.h"
#include "gui/toolkit/rounded.h"
#include "gui/toolkit/theme.h"

#include <wx/artprov.h>
#include <wx/bmpbuttn.h>
#include <wx/checkbox.h>
#include <wx/log.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>
#include <wx/wupdlock.h>

#include <algorithm>
#include <cstdint>
#include <exception>

// Carries no data beyond its source: a listener reads the chain's current state when the event
// arrives.
wxDEFINE_EVENT(EVT_TRANSFORM_CHAIN_CHANGED, wxCommandEvent);

namespace {

using Kind = zefra::TransformParameter::Kind;

// The bars that show where a dragged transform would land.
const wxColour MarkerColour(255, 0, 0);

const zefra::TransformValue& ValueAt(const zefra::TransformParameter& parameter, std::size_t i,
                                     const std::vector<zefra::TransformValue>& values)
{
    // Values may be fewer than the parameters: with one value for three parameters, the second and
    // third take their defaults. The result refers into one of the arguments, so it must be copied
    // to outlive them.
    return i < values.size() ? values[i] : parameter.defaultValue;
}

// Refuses, before any window exists, a value whose alternative does not fit
// its parameter's kind (std::get throws std::bad_variant_access).
void CheckValues(const zefra::TransformInfo& info, const std::vector<zefra::TransformValue>& values)
{
    for (std::size_t i = 0; i < info.parameters.size(); ++i) {
        const zefra::TransformParameter& parameter = *info.parameters[i];
        // Defaults pass through the same check as given values.
        const zefra::TransformValue& value = ValueAt(parameter, i, values);
        switch (parameter.kind) {
        case Kind::FLAG: (void)std::get<bool>(value); break;
        case Kind::INTEGER: (void)std::get<std::int64_t>(value); break;
        case Kind::BYTES: (void)std::get<std::vector<std::uint8_t>>(value); break;
        case Kind::CODE:
        case Kind::CHOICE: (void)std::get<std::wstring>(value); break;
        default: break; // shown read-only, passed through as it is
        }
    }
}

wxWindow* MakeMarker(wxWindow* parent)
{
    // Thin and hidden at first. Its sizer item reserves the space even while hidden, so showing it
    // in a drag does not shift the steps under the mouse.
    auto* marker = new wxWindow(parent, wxID_ANY, wxDefaultPosition, wxSize(-1, parent->FromDIP(3)));
    marker->SetMinSize(wxSize(-1, parent->FromDIP(3)));
    marker->SetBackgroundColour(MarkerColour);
    marker->Hide();
    return marker;
}

void ShowMarker(wxWindow* marker, bool show)
{
    // Drag events come at every mouse move; without this test each one would repaint the marker.
    if (marker->IsShown() == show)
        return;
    marker->Show(show);
    marker->Refresh();
}

} // namespace

// ---- one step -----------------------------------------------------------------

TransformControl::TransformControl(TransformChainControl* parent, ToolkitHost& host, const zefra::TransformInfo& info,
                                   std::size_t position, std::size_t count,
                                   const std::vector<zefra::TransformValue>& values)
    : m_chain(parent), m_host(host), m_info(info), m_position(position)
{
    // Comes before Create, so a bad value throws while the chain still has no new child window.
    CheckValues(m_info, values);
    Create(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE, "panel");
    wxWindowUpdateLocker freeze(this);

    const int five = FromDIP(5);
    const int iconSize = m_host.GetIconSize(16);
    const wxString name = wxString::FromUTF8(m_info.name);

    m_title = new RoundedTitlePanel(this, wxID_ANY, name);
    m_title->SetBackgroundColour(m_host.GetTheme().gui.background);
    m_title->SetFont(m_host.GetFont(true).Scaled(1.2f));

    // The title bar: [icon] name ... help, up, down, toggle, delete.
    wxPanel* bar = m_title->GetTitleBar();
    wxSizer* barSizer = bar->GetSizer();
    auto* icon = new wxStaticBitmap(bar, wxID_ANY, GetArtBitmap(wxString::FromUTF8(m_info.icon), iconSize));
    barSizer->Insert(1, icon, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, five);
    // The buttons go into the sizer nested in the bar's last item, or straight into the bar's own
    // sizer when that item is not a sizer.
    wxSizer* controls = barSizer->GetItem(barSizer->GetItemCount() - 1)->GetSizer();
    if (!controls)
        controls = barSizer;

    auto* help = new wxStaticBitmap(bar, wxID_ANY, GetArtBitmap("wxART_HELP", iconSize));
    help->SetToolTip(wxString::Format("%s: \n%s", name, wxString::FromUTF8(m_info.description)));
    controls->Add(help, 0, wxALIGN_CENTER_VERTICAL);
    m_moveUp = new wxBitmapButton(bar, wxID_ANY, GetArtBitmap("wxART_GO_UP", iconSize));
    m_moveUp->SetToolTip("Move up");
    controls->Add(m_moveUp, 0, wxALIGN_CENTER_VERTICAL);
    m_moveDown = new wxBitmapButton(bar, wxID_ANY, GetArtBitmap("wxART_GO_DOWN", iconSize));
    m_moveDown->SetToolTip("Move down");
    controls->Add(m_moveDown, 0, wxALIGN_CENTER_VERTICAL);
    controls->AddSpacer(five);
    // The plain bitmap is the disabled look and the pressed one the enabled look; a new step
    // starts pressed. SetValue raises no toggle event, so this start is not reported as a change.
    m_toggle = new wxBitmapToggleButton(bar, wxID_ANY, GetArtBitmap("wxART_DONOTUSE", iconSize),
                                        wxDefaultPosition, wxSize(FromDIP(64), -1));
    m_toggle->SetBitmapPressed(GetArtBitmap("wxART_USE", iconSize));
    m_toggle->SetValue(true);
    m_toggle->SetToolTip("Enable / disable this operation");
    controls->Add(m_toggle, 0, wxALIGN_CENTER_VERTICAL);
    controls->AddSpacer(five);
    m_delete = new wxBitmapButton(bar, wxID_ANY, GetArtBitmap("wxART_DELETE", iconSize));
    m_delete->SetToolTip("Delete this operation");
    controls->Add(m_delete, 0, wxALIGN_CENTER_VERTICAL);

    m_moveUp->Bind(wxEVT_BUTTON, &TransformControl::OnMoveUp, this);
    m_moveDown->Bind(wxEVT_BUTTON, &TransformControl::OnMoveDown, this);
    m_toggle->Bind(wxEVT_TOGGLEBUTTON, &TransformControl::OnToggle, this);
    m_delete->Bind(wxEVT_BUTTON, &TransformControl::OnDelete, this);

    // The parameters, one row each.
    auto* panel = new wxPanel(m_title, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    panel->SetBackgroundColour(m_host.GetTheme().gui.background);
    panel->SetForegroundColour(m_host.GetTheme().gui.foreground);
    auto* rows = new wxBoxSizer(wxVERTICAL);
    // Read once per step: a changed setting shows in steps built later, not in those already open.
    const bool hexadecimal = ReadBool(m_host.GetCacheStore(), "GUI/ShowHexadecimalNumbers", true);
    for (std::size_t i = 0; i < m_info.parameters.size(); ++i) {
        const zefra::TransformParameter& parameter = *m_info.parameters[i];
        // The record's copy of the value is what GetParameters returns, not the editor's content.
        // Each change handler must therefore write to it before notifying.
        Parameter record{nullptr, parameter.name, ValueAt(parameter, i, values)};
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        row->Add(new wxStaticText(panel, wxID_ANY, wxString::Format("%s:  ", wxString::FromUTF8(parameter.name))),
                 0, wxALIGN_CENTER_VERTICAL);
        wxWindow* shown = nullptr;
        switch (parameter.kind) {
        case Kind::FLAG: {
            auto* box = new wxCheckBox(panel, wxID_ANY, wxString());
            box->SetValue(std::get<bool>(record.value));
            // Each handler is bound only to editors of its own kind, which is what makes the
            // static_cast in it valid.
            box->Bind(wxEVT_CHECKBOX, &TransformControl::OnBoolChanged, this);
            record.editor = box;
            break;
        }
        case Kind::INTEGER: {
            auto* entry = new IntegerCtrl(panel, wxID_ANY, std::get<std::int64_t>(record.value), wxDefaultPosition,
                                          wxDefaultSize, hexadecimal);
            entry->Bind(EVT_INTEGER_CHANGED, &TransformControl::OnIntegerChanged, this);
            record.editor = entry;
            break;
        }
        case Kind::BYTES: {
            auto* entry = new InlineDataCtrl(panel, wxID_ANY, wxDefaultPosition, wxSize(FromDIP(300), -1));
            entry->SetMinSize(wxSize(FromDIP(300), -1));
            const auto& bytes = std::get<std::vector<std::uint8_t>>(record.value);
            entry->SetData(bytes.data(), bytes.size());
            entry->Bind(EVT_INLINEDATA_CHANGED, &TransformControl::OnBytesChanged, this);
            record.editor = entry;
            break;
        }
        case Kind::CODE: {
            // The button keeps its own copy of the code; OnCodeChanged fetches it after the user
            // has applied an edit.
            auto* button = new PythonEditorButton(wxString(std::get<std::wstring>(record.value)), m_host,
                                                  m_chain->GetPythonCheck(), panel, "Edit python code",
                                                  wxDefaultPosition, wxDefaultSize);
            button->Bind(EVT_PYTHON_CODE_EDITED, &TransformControl::OnCodeChanged, this);
            record.editor = button;
            break;
        }
        case Kind::CHOICE: {
            wxArrayString choices;
            for (const std::string& choice : parameter.choices)
                choices.Add(wxString::FromUTF8(choice));
            auto* choice = new MyChoice(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, choices);
            const int found = choices.Index(wxString(std::get<std::wstring>(record.value)), true);
            choice->SetSelection(found == wxNOT_FOUND ? 0 : found);
            choice->Bind(wxEVT_CHOICE, &TransformControl::OnChoiceChanged, this);
            record.editor = choice;
            break;
        }
        default: {
            // No editor: the value is shown and goes back unchanged.
            const float* number = std::get_if<float>(&record.value);
            shown = new wxTextCtrl(panel, wxID_ANY, number ? wxString::Format("%g", double(*number)) : wxString("?"),
                                   wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
            break;
        }
        }
        if (record.editor)
            record.editor->SetClientData(reinterpret_cast<void*>(std::uintptr_t(i)));
        row->Add(record.editor ? record.editor : shown, 1, wxEXPAND);
        rows->Add(row, 0, wxEXPAND | wxALL, five);
        m_parameters.push_back(std::move(record));
    }
    if (m_parameters.empty())
        rows->Add(new wxStaticText(panel, wxID_ANY, "// no parameter"), 0, wxEXPAND | wxALL, five);
    panel->SetSizer(rows);
    m_title->GetContentSizer()->Add(panel, 1, wxEXPAND | wxALL, FromDIP(2));
    // Needs m_title, and gives the step its colours before it is first shown.
    SetState(State::Waiting);

    // Puts the focus on the first parameter that can be edited, so a step just added is ready for
    // typing.
    for (const Parameter& parameter : m_parameters)
        if (parameter.editor) {
            parameter.editor->SetFocus();
            break;
        }

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    m_marker = MakeMarker(this);
    sizer->Add(m_marker, 0, wxEXPAND | wxRESERVE_SPACE_EVEN_IF_HIDDEN);
    sizer->Add(m_title, 1, wxEXPAND);
    SetSizer(sizer);
    // Comes last because it enables or disables the move buttons created above.
    SetPosition(position, count);
}

void TransformControl::SetPosition(std::size_t position, std::size_t count)
{
    m_position = position;
    // Written without subtracting from count, which is unsigned. Of three steps, position 0 can
    // only go down, position 2 only up since 2 + 1 is not below 3; a single step can do neither.
    m_moveUp->Enable(position > 0);
    m_moveDown->Enable(position + 1 < count);
}

std::vector<zefra::TransformValue> TransformControl::GetParameters() const
{
    // One value per parameter, in the order of the transform's parameter list, including those
    // shown without an editor.
    std::vector<zefra::TransformValue> values;
    values.reserve(m_parameters.size());
    for (const Parameter& parameter : m_parameters)
        values.push_back(parameter.value);
    return values;
}

bool TransformControl::IsEnabledStep() const
{
    // The button itself holds the enabled state; there is no second copy to keep in step.
    return m_toggle->GetValue();
}

void TransformControl::SetState(State state)
{
    m_state = state;
    const Theme& theme = m_host.GetTheme();
    wxColour foreground, background;
    // Changes looks only and does not notify the chain, so a listener can set states while it
    // handles a change without causing another one.
    switch (state) {
    case State::Waiting:
        foreground = theme.GetInfoForeground();
        background = theme.GetInfoBackground();
        break;
    case State::Done:
        foreground = theme.GetSuccessForeground();
        background = theme.GetSuccessBackground();
        break;
    case State::Failed:
        foreground = theme.GetErrorForeground();
        background = theme.GetErrorBackground();
        break;
    }
    m_title->SetForegroundColour(foreground);
    // The pair is used crosswise: the theme's background colour becomes the title's text colour.
    m_title->SetTitleForegroundColour(background);
    m_title->Refresh();
}

void TransformControl::ShowDropMarker(bool show)
{
    ShowMarker(m_marker, show);
}

bool TransformControl::IsDropMarkerShown() const
{
    return m_marker->IsShown();
}

wxWindow* TransformControl::GetEditor(std::size_t i) const
{
    // Null has two meanings here: no such parameter, or a parameter that is shown without an
    // editor.
    return i < m_parameters.size() ? m_parameters[i].editor : nullptr;
}

TransformControl::Parameter* TransformControl::FindParameter(wxEvent& event)
{
    // The source may be a window inside an editor (the entry of a panel).
    for (auto* window = wxDynamicCast(event.GetEventObject(), wxWindow); window && window != this;
         window = window->GetParent()) {
        const auto i = reinterpret_cast<std::uintptr_t>(window->GetClientData());
        // Both tests are needed: the range check rejects unrelated client data, and the pointer
        // comparison rejects windows whose null data reads as index 0.
        if (i < m_parameters.size() && m_parameters[i].editor == window)
            return &m_parameters[i];
    }
    return nullptr;
}

void TransformControl::OnBoolChanged(wxCommandEvent& event)
{
    Parameter* parameter = FindParameter(event);
    if (!parameter)
        return;
    parameter->value = static_cast<wxCheckBox*>(parameter->editor)->GetValue();
    m_chain->NotifyChanged();
}

void TransformControl::OnIntegerChanged(wxCommandEvent& event)
{
    Parameter* parameter = FindParameter(event);
    if (!parameter)
        return;
    parameter->value = static_cast<IntegerCtrl*>(parameter->editor)->value;
    m_chain->NotifyChanged();
}

void TransformControl::OnBytesChanged(wxCommandEvent& event)
{
    Parameter* parameter = FindParameter(event);
    if (!parameter)
        return;
    // The entry reports each parse, its first one and those of text set by
    // the program included: only a different value is a change.
    zefra::TransformValue value = static_cast<InlineDataCtrl*>(parameter->editor)->data;
    // Without this test, building a step or setting its data would announce changes the user did
    // not make.
    if (value == parameter->value)
        return;
    parameter->value = std::move(value);
    m_chain->NotifyChanged();
}

void TransformControl::OnCodeChanged(wxCommandEvent& event)
{
    Parameter* parameter = FindParameter(event);
    if (!parameter)
        return;
    // Converted to std::wstring, the alternative that CheckValues demands for code.
    parameter->value = static_cast<PythonEditorButton*>(parameter->editor)->GetCode().ToStdWstring();
    m_chain->NotifyChanged();
}

void TransformControl::OnChoiceChanged(wxCommandEvent& event)
{
    Parameter* parameter = FindParameter(event);
    if (!parameter)
        return;
    auto* choice = static_cast<MyChoice*>(parameter->editor);
    const int selection = choice->GetSelection();
    // A negative index means that nothing is selected; the stored value then stays.
    if (selection < 0)
        return;
    // The text of the choice is stored, not its index, because the transform's value is a string.
    parameter->value = choice->GetString(selection).ToStdWstring();
    m_chain->NotifyChanged();
}

void TransformControl::OnToggle(wxCommandEvent&)
{
    // Nothing to store: GetChain and GetTemplateChain ask the button through IsEnabledStep.
    m_chain->NotifyChanged();
}

void TransformControl::OnMoveUp(wxCommandEvent&)
{
    try {
        // Can run at once, unlike a deletion: a move reorders the windows but destroys neither the
        // step nor the button being clicked. Renumber keeps m_position current after earlier
        // changes.
        m_chain->MoveUp(m_position);
    } catch (const std::exception& e) {
        wxLogStatus("Cannot move the operation: %s", e.what());
    }
}

void TransformControl::OnMoveDown(wxCommandEvent&)
{
    try {
        m_chain->MoveDown(m_position);
    } catch (const std::exception& e) {
        wxLogStatus("Cannot move the operation: %s", e.what());
    }
}

void TransformControl::OnDelete(wxCommandEvent&)
{
    // This step (and the button being clicked) goes away: remove it once
    // the click has been handled, at the position it has then.
    TransformChainControl* chain = m_chain;
    // Queued on the chain and not on the step, as a call pending on a destroyed window is dropped.
    // The captured step pointer is only compared, so a second click queued for a step already
    // removed finds nothing and does no harm.
    chain->CallAfter([chain, self = this] {
        const auto& controls = chain->GetControls();
        const auto found = std::find(controls.begin(), controls.end(), self);
        if (found == controls.end())
            return;
        try {
            chain->RemoveTransform(std::size_t(found - controls.begin()));
        } catch (const std::exception& e) {
            wxLogStatus("Cannot delete the operation: %s", e.what());
        }
    });
}

// ---- dragging transforms in ---------------------------------------------------

wxDragResult TransformDropTarget::OnDragOver(wxCoord x, wxCoord y, wxDragResult)
{
    bool over = false;
    int bottom = 0;
    // The step under the mouse shows its marker, as the drop would land above it, and the other
    // steps hide theirs in the same pass.
    for (TransformControl* control : m_chain->m_controls) {
        const wxRect rect = control->GetRect();
        const bool inside = rect.Contains(x, y);
        control->ShowDropMarker(inside);
        over = over || inside;
        bottom = std::max(bottom, rect.GetBottom());
    }
    // Below the last step means appending. With steps ending at 100 and 210, y = 300 shows the end
    // marker, while y = 105, on the arrow between them, is on no step and not below the last one,
    // so the drag is refused there. In an empty chain bottom stays 0.
    const bool below = wxRect(m_chain->GetClientSize()).Contains(x, y) && y > bottom;
    ShowMarker(m_chain->m_endMarker, below);
    return over || below ? wxDragCopy : wxDragCancel;
}

void TransformDropTarget::OnLeave()
{
    for (TransformControl* control : m_chain->m_controls)
        control->ShowDropMarker(false);
    ShowMarker(m_chain->m_endMarker, false);
}

bool TransformDropTarget::OnDropText(wxCoord x, wxCoord y, const wxString& text)
{
    // Hides the markers before the steps are rearranged, whether or not the text proves to be a
    // transform.
    OnLeave();
    return m_chain->DropTransform(x, y, text);
}

// ---- the chain ----------------------------------------------------------------

TransformChainControl::TransformChainControl(std::shared_ptr<zefra::Transformer> transformer, ToolkitHost& host,
                                             PythonCheckSource pythonCheck, wxWindow* parent, wxWindowID id,
                                             const wxPoint& pos, const wxSize& size, long style)
    : wxScrolledWindow(parent, id, pos, size, style | wxBORDER_NONE, "panel"), m_host(host),
      m_pythonCheck(std::move(pythonCheck)), m_transformer(std::move(transformer))
{
    // The window takes ownership of the drop target.
    SetDropTarget(new TransformDropTarget(this));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    m_endMarker = MakeMarker(this);
    // The end marker is the sizer's first item and stays its last: steps and arrows are inserted
    // before it, so its index is the place to append.
    sizer->Add(m_endMarker, 0, wxEXPAND | wxTOP | wxBOTTOM | wxRESERVE_SPACE_EVEN_IF_HIDDEN, FromDIP(4));
    SetSizer(sizer);
}

zefra::TransformChain TransformChainControl::GetChain() const
{
    zefra::TransformChain chain;
    for (const TransformControl* control : m_controls) {
        chain.Add(control->GetInfo().name, control->GetParameters());
        // A disabled step keeps its link and its values but loses its name, so links and controls
        // still match by index: A, disabled B and C give the names "A", "" and "C".
        if (!control->IsEnabledStep())
            chain.GetLinks().back().name.clear();
    }
    return chain;
}

zefra::TransformChain TransformChainControl::GetTemplateChain() const
{
    zefra::TransformChain chain;
    for (const TransformControl* control : m_controls)
        chain.Add(control->GetInfo().name, control->GetParameters(), !control->IsEnabledStep());
    return chain;
}

void TransformChainControl::InsertTransform(const zefra::TransformInfo& info, std::size_t position,
                                            const std::vector<zefra::TransformValue>& values)
{
    {
        wxWindowUpdateLocker freeze(this);
        const std::size_t count = m_controls.size();
        // Any position past the end means append.
        position = std::min(position, count);
        // Built as if it were last; Renumber gives the real positions below. The constructor can
        // throw, so it runs before the sizer or m_controls is touched.
        auto* control = new TransformControl(this, m_host, info, count, count + 1, values);
        // There is one arrow fewer than there are steps, so the first step comes without one.
        auto* arrow = count ? new wxStaticBitmap(this, wxID_ANY,
                                                 wxArtProvider::GetBitmapBundle("wxART_GO_DOWN", "wxART_OTHER_C",
                                                                                wxSize(16, 16)))
                            : nullptr;
        wxSizer* sizer = GetSizer();
        const int five = FromDIP(5);
        // Index of the item the new step has to precede. Inserting X at 1 into A, arrow, B, end
        // gives 2 and then A, arrow, X, arrow, B, end. Appending gives 3, where X goes in and the
        // arrow then pushes it down: A, arrow, B, arrow, X, end.
        const int at = GetSizerIndex(position == count ? m_endMarker : m_controls[position]);
        sizer->Insert(at, control, 0, wxEXPAND | wxLEFT | wxRIGHT, five);
        // Appending puts the arrow above the new step; inserting puts it
        // between the new step and the one that was there.
        if (arrow)
            sizer->Insert(position == count ? at : at + 1, arrow, 0, wxALIGN_CENTER_HORIZONTAL | wxTOP, FromDIP(4));
        m_controls.insert(m_controls.begin() + std::ptrdiff_t(position), control);
        // The virtual size must grow with the content, or the new step could not be scrolled to.
        FitInside();
        Layout();
        Renumber();
    }
    NotifyChanged();
}

bool TransformChainControl::DropTransform(wxCoord x, wxCoord y, const wxString& text)
{
    if (!m_transformer)
        return false;
    zefra::TransformInfo info;
    try {
        // Throws for a name that is not known, which is how foreign text is told from a transform.
        info = m_transformer->GetTransform(std::string(text.mb_str()));
    } catch (const std::exception&) {
        return false; // text that names no transform, dragged in from elsewhere
    }
    // A drop on a step inserts before it, as its marker showed; a drop elsewhere appends.
    std::size_t position = m_controls.size();
    for (std::size_t i = 0; i < m_controls.size(); ++i)
        if (m_controls[i]->GetRect().Contains(x, y)) {
            position = i;
            break;
        }
    try {
        // The empty value list makes every parameter start at its default.
        InsertTransform(info, position, {});
    } catch (const std::exception& e) {
        wxLogStatus("Cannot add %s: %s", text, e.what());
        return false;
    }
    if (position + 1 == m_controls.size()) {
        const int step = FromDIP(32);
        Scroll(-1, GetClientSize().y / step);
    }
    return true;
}

void TransformChainControl::SetChain(const zefra::TransformChain& chain)
{
    wxWindowUpdateLocker freeze(this);
    // Each removal and each insertion queues its own event: replacing two steps by three queues
    // five. They are handled after this method has returned, so listeners see the finished chain.
    while (!m_controls.empty())
        RemoveTransform(0);
    for (const zefra::TransformChain::Link& link : chain.GetLinks()) {
        // An empty chain can be set without a transformer; a link that has to be looked up cannot.
        // When this or the lookup throws, the old steps are gone and the links before the failing
        // one are in place.
        if (!m_transformer)
            throw std::invalid_argument("unknown transform '" + link.name + "'");
        InsertTransform(m_transformer->GetTransform(link.name), m_controls.size(), link.values);
        // Setting the button raises no event, but the one queued by the insertion is still pending
        // and will find the step disabled.
        if (link.disabled)
            m_controls.back()->GetEnableToggle()->SetValue(false);
    }
}

void TransformChainControl::RemoveTransform(std::size_t position)
{
    if (position >= m_controls.size())
        return;
    wxSizer* sizer = GetSizer();
    TransformControl* control = m_controls[position];
    // The index, the last flag and the arrow flag describe the column before the removal, so they
    // are taken before anything is detached or erased.
    const int at = GetSizerIndex(control);
    const bool last = position + 1 == m_controls.size();
    const bool hasArrow = m_controls.size() >= 2;
    sizer->Detach(control);
    control->Destroy();
    if (hasArrow) {
        // The arrow above a last step, else the one below it (now at `at`).
        const int arrowAt = last ? at - 1 : at;
        // Fetched before Detach, which deletes the sizer item but leaves the window alive; the
        // window must then be destroyed separately.
        wxWindow* arrow = sizer->GetItem(std::size_t(arrowAt))->GetWindow();
        sizer->Detach(arrowAt);
        if (arrow)
            arrow->Destroy();
    }
    m_controls.erase(m_controls.begin() + std::ptrdiff_t(position));
    Renumber();
    FitInside();
    Layout();
    NotifyChanged();
}

void TransformChainControl::MoveUp(std::size_t position)
{
    // The test for 0 also keeps the subtraction below from wrapping around.
    if (position == 0 || position >= m_controls.size())
        return;
    // Moving a step up is the same exchange as moving its upper neighbour down.
    MoveDown(position - 1);
}

void TransformChainControl::MoveDown(std::size_t position)
{
    // Adding on the left avoids the wrap that size() - 1 would have in an empty chain.
    if (position + 1 >= m_controls.size())
        return;
    {
        wxWindowUpdateLocker freeze(this);
        // Both pointers are taken before the swap, so they still name the steps by their old order
        // when the sizer is updated.
        TransformControl* first = m_controls[position];
        TransformControl* second = m_controls[position + 1];
        std::swap(m_controls[position], m_controls[position + 1]);
        // Through a placeholder, so that the arrows stay where they are.
        wxSizer* sizer = GetSizer();
        auto* placeholder = new wxPanel(this);
        // Replacing the first step directly by the second would put the second into the sizer
        // twice. The three replacements exchange them, after which the placeholder belongs to no
        // sizer item and is destroyed.
        sizer->Replace(first, placeholder);
        sizer->Replace(second, first);
        sizer->Replace(placeholder, second);
        placeholder->Destroy();
        Renumber();
        Layout();
    }
    NotifyChanged();
}

void TransformChainControl::NotifyChanged()
{
    wxCommandEvent event(EVT_TRANSFORM_CHAIN_CHANGED, GetId());
    event.SetEventObject(this);
    event.ResumePropagation(wxEVENT_PROPAGATE_MAX);
    // Queued rather than handled at once: callers can finish their own changes, and a listener
    // never runs in the middle of an editor's handler. Calls are not merged, so each one yields an
    // event. Propagation lets an enclosing window handle it.
    AddPendingEvent(event);
}

int TransformChainControl::GetSizerIndex(wxWindow* window) const
{
    const wxSizerItemList& items = GetSizer()->GetChildren();
    int index = 0;
    for (const wxSizerItem* item : items) {
        if (item->GetWindow() == window)
            return index;
        ++index;
    }
    // A window that is not in the sizer also gives 0, the same as the first item, so callers must
    // pass one that is.
    return 0;
}

std::vector<wxWindow*> TransformChainControl::GetArrows() const
{
    std::vector<wxWindow*> arrows;
    for (const wxSizerItem* item : GetSizer()->GetChildren())
        if (auto* bitmap = dynamic_cast<wxStaticBitmap*>(item->GetWindow()))
            arrows.push_back(bitmap);
    return arrows;
}

void TransformChainControl::Renumber()
{
    for (std::size_t i = 0; i < m_controls.size(); ++i)
        m_controls[i]->SetPosition(i, m_controls.size());
}
