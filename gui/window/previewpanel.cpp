/*
 * Fills the preview pane for whatever element, address or range it is handed. An entry point
 * checks the keep box and the analysis, chooses a preview kind, has Ensure create that kind's
 * window on first use, fills it and passes it to SetPreview, which swaps the visible window and
 * the header texts. ShowDataPopup stands apart: it opens a separate popup and ignores the keep
 * box. The slot table built in the constructor lives as long as the panel, while the windows in it
 * come and go. Application events clear the header first and then destroy the windows, so the next
 * request builds new ones.
 */
#include "gui/window/previewpanel.h"

#include "gui/app/disasmapp.h"
#include "gui/app/mainframe.h"
#include "gui/previews/anomalypreview.h"
#include "gui/previews/capapreview.h"
#include "gui/previews/datapopup.h"
#include "gui/previews/datapreview.h"
#include "gui/previews/functionpreview.h"
#include "gui/previews/proppreview.h"
#include "gui/previews/rangepreview.h"
#include "gui/previews/yarapreview.h"
#include "gui/toolkit/theme.h"

#include "engine/zefra.h"

#include <wx/checkbox.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <algorithm>


namespace {

// All ones means "no address": PreviewNote then leaves the subtitle empty instead of formatting
// the number.
constexpr std::uint64_t kNone = ~std::uint64_t(0);

// The title of an element without a name: what it is, in the user's words.
wxString ElementTitle(const zefra::Note& note, const PreviewDescriptor* kind)
{
    if (dynamic_cast<const zefra::Instruction*>(&note))
        return "Instruction";
    if (dynamic_cast<const zefra::String*>(&note))
        return "String";
    if (dynamic_cast<const zefra::Constant*>(&note))
        return "Constant";
    if (dynamic_cast<const zefra::PatternMatch*>(&note))
        return "Yara match";
    if (dynamic_cast<const zefra::CapaNote*>(&note))
        return "Capa match";
    // Without a kind the title is empty, and SetPreview takes an empty title as a sign to untick
    // and hide the keep box.
    return kind ? kind->caption : "";
}

wxString Ppa(const zefra::Analysis& analysis, std::uint64_t address, bool prefix)
{
    return wxString(analysis.ppa(address, prefix, false));
}

} // namespace

PreviewPanel::PreviewPanel(DisasmApp* app, wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE, "panel")
    , m_app(app)
{
    // No method adds or removes slots after this loop, so the reference that Ensure holds into the
    // vector stays valid while a factory runs.
    for (const PreviewDescriptor* kind : ListPreviews())
        m_slots.push_back({kind, nullptr});
    SetMinSize(wxSize(200, 200));
    SetFont(app->GetInterfaceFont());

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    m_header = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE, "panel");
    auto* header = new wxBoxSizer(wxHORIZONTAL);
    m_title = new wxStaticText(m_header, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxST_ELLIPSIZE_END,
                               "staticText");
    // The two stretch spacers share the spare width equally, which keeps the subtitle between the
    // title at the left and the keep box at the right.
    header->Add(m_title, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, FromDIP(5));
    header->AddStretchSpacer(1);
    m_subtitle = new wxStaticText(m_header, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                  wxST_ELLIPSIZE_END, "staticText");
    header->Add(m_subtitle, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(5));
    header->AddStretchSpacer(1);
    m_keep = new wxCheckBox(m_header, wxID_ANY, "keep", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "check");
    header->Add(m_keep, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(5));
    m_header->SetSizer(header);
    // FitHeader sets the label widths first; the skipped event then reaches the panel's own size
    // handling, which lays out the row with those widths.
    m_header->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        FitHeader();
        event.Skip();
    });

    sizer->Add(m_header, 0, wxEXPAND | wxTOP | wxBOTTOM, FromDIP(2));
    // Every preview made so far sits in this row. Sizers give no room to hidden windows, so the
    // one visible preview fills it.
    m_content = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(m_content, 1, wxEXPAND, 0);
    SetSizer(sizer);
    ApplyTheme();

    // Each preview is made when it is first shown, not here.
    app->Bind(EVT_THEME_CHANGED, &PreviewPanel::OnThemeChanged, this);
    app->Bind(EVT_PROJECT_SWITCHED, &PreviewPanel::OnReset, this);
    app->Bind(EVT_PROJECT_CLOSED, &PreviewPanel::OnReset, this);
    app->Bind(EVT_FILE_REPLACED, &PreviewPanel::OnReset, this);
    app->Bind(EVT_ANALYSIS_STARTED, &PreviewPanel::OnAnalysisStarted, this);
}

PreviewPanel::~PreviewPanel()
{
    // These calls mirror the bindings made on the application in the constructor, with the same
    // event and method. A binding added there needs its counterpart here, so that no handler runs
    // while the panel is being torn down.
    m_app->Unbind(EVT_THEME_CHANGED, &PreviewPanel::OnThemeChanged, this);
    m_app->Unbind(EVT_PROJECT_SWITCHED, &PreviewPanel::OnReset, this);
    m_app->Unbind(EVT_PROJECT_CLOSED, &PreviewPanel::OnReset, this);
    m_app->Unbind(EVT_FILE_REPLACED, &PreviewPanel::OnReset, this);
    m_app->Unbind(EVT_ANALYSIS_STARTED, &PreviewPanel::OnAnalysisStarted, this);
}

void PreviewPanel::ApplyTheme()
{
    const Theme& theme = m_app->GetTheme();
    // The previews below the header take their own colours.
    SetBackgroundColour(theme.gui.background);
    ApplyGuiColours(m_header, theme);
    Refresh();
}

void PreviewPanel::FitHeader()
{
    // A row too narrow for its items squeezes each of them, the keep box
    // below the size of its own check mark and label (which GTK reports as
    // a critical error on every layout): the labels give way first.
    m_title->SetMinSize(wxDefaultSize);
    // Both labels drop the width an earlier call gave them. Otherwise the early return below would
    // leave them narrowed after the pane has been widened again.
    m_subtitle->SetMinSize(wxDefaultSize);
    const int title = m_title->GetBestSize().x, subtitle = m_subtitle->GetBestSize().x;
    // The 15 units are the three borders of 5 set in the constructor: left of the title, right of
    // the subtitle and right of the keep box.
    int room = m_header->GetClientSize().x - FromDIP(15);
    if (m_keep->IsShown())
        room -= m_keep->GetBestSize().x;
    room = std::max(room, 0);
    if (title + subtitle <= room)
        return;
    // The title gets at least half the room, or whatever the subtitle leaves free if that is more,
    // but no more than it needs. With a room of 200, a title of 180 and a subtitle of 40 get 160
    // and 40; a title of 60 and a subtitle of 180 get 60 and 140.
    const int titleWidth = std::min(title, std::max(room / 2, room - subtitle));
    m_title->SetMinSize(wxSize(titleWidth, -1));
    m_subtitle->SetMinSize(wxSize(room - titleWidth, -1));
}

bool PreviewPanel::Kept() const
{
    return m_keep->IsChecked();
}

std::size_t PreviewPanel::FindSlot(const PreviewDescriptor* kind) const
{
    std::size_t index = 0;
    // A null kind matches no slot and runs to the end like an unregistered one, so callers need
    // only compare the result with the number of slots.
    while (index < m_slots.size() && (!kind || m_slots[index].kind != kind))
        ++index;
    return index;
}

Preview* PreviewPanel::GetPreview(const PreviewDescriptor* kind) const
{
    const std::size_t index = FindSlot(kind);
    return index < m_slots.size() ? m_slots[index].preview : nullptr;
}

Preview* PreviewPanel::Ensure(const PreviewDescriptor* kind)
{
    const std::size_t index = FindSlot(kind);
    if (index == m_slots.size())
        return nullptr;
    Slot& slot = m_slots[index];
    // A registered kind without a factory keeps a null window, which callers treat like an unknown
    // kind. A factory that exists must return a window, since it is used at once.
    if (!slot.preview && kind->create) {
        slot.preview = kind->create(this, m_app);
        // Hidden until SetPreview shows it; a visible newcomer would share the row with the
        // current preview.
        slot.preview->Hide();
        m_content->Add(slot.preview, 1, wxEXPAND, 0);
    }
    return slot.preview;
}

void PreviewPanel::SetPreview(Preview* preview, const wxString& title, const wxString& subtitle)
{
    // Showing the same preview again skips the hiding, so it stays visible while its content and
    // the header change.
    if (m_current && m_current != preview)
        m_current->Hide();
    if (preview)
        preview->Show();
    m_title->SetLabel(title);
    m_subtitle->SetLabel(subtitle);
    if (title.empty()) {
        // The tick must go along with the box: Kept reads it even when the box is hidden, and the
        // pane would refuse new previews with nothing visible to untick.
        m_keep->SetValue(false);
        m_keep->Hide();
    } else {
        m_keep->Show();
    }
    m_current = preview;
    // Comes after the texts and the box are set, because it measures both labels and asks whether
    // the box is shown, and before Layout, which uses the widths it sets.
    FitHeader();
    Layout();

    wxString caption = "Preview";
    // The test for a null preview is needed because slots whose window is not made yet hold null
    // too, and each of them would add its caption.
    for (const Slot& slot : m_slots)
        if (preview && slot.preview == preview)
            caption += wxString(": ") + slot.kind->caption;
    MainFrame* window = m_app->GetWindow();
    // The caption belongs to the main window, so it changes only when that window exists and has
    // this very panel as its preview pane.
    if (window && window->GetPreviewPane() == static_cast<PreviewPane*>(this))
        window->SetPaneCaption(3, caption);
}

void PreviewPanel::DropPreviews()
{
    // The header texts and the keep box are left as they are here, which is why the event handlers
    // call Clear before this method.
    Freeze();
    // The slots point at windows that the content row is about to destroy.
    m_current = nullptr;
    m_content->Clear(true);
    // A null window makes Ensure call the factory again; the kinds stay in place.
    for (Slot& slot : m_slots)
        slot.preview = nullptr;
    Thaw();
}

void PreviewPanel::CreatePreviews()
{
    // Freezing nests, so the Thaw inside DropPreviews does not repaint before the outer one.
    Freeze();
    DropPreviews();
    for (Slot& slot : m_slots)
        Ensure(slot.kind);
    Thaw();
}

const PreviewDescriptor* PreviewPanel::ChooseKind(const zefra::Note& note)
{
    // The kinds accept disjoint sets of elements: the first that accepts
    // this one is the only one.
    for (const PreviewDescriptor* kind : ListPreviews())
        if (kind->accepts && kind->accepts(note))
            return kind;
    return FindPreview<RangePreview>();
}

void PreviewPanel::PreviewNote(std::shared_ptr<zefra::Analysis> analysis,
                               std::shared_ptr<zefra::Annotation> annotation, const zefra::Note* note,
                               std::uint64_t address)
{
    using namespace zefra;
    if (Kept() || !analysis || !note)
        return;
    // Remembered even if nothing can be shown in the end; OnAnalysisStarted compares it with the
    // analysis that starts a run.
    m_previewedId = analysis->GetId();
    Freeze();

    const PreviewDescriptor* kind = ChooseKind(*note);
    // A dynamic string is seen as the function that builds it.
    const Function* builder = nullptr;
    std::shared_ptr<Annotation> functions;
    if (const auto* constant = dynamic_cast<const Constant*>(note)) {
        // A constant used as an operand is best seen as its instruction;
        // else as the cross-references around it; else as typed data.
        if (ShowConstantElsewhere(analysis, *constant)) {
            // The nested PreviewNote call has already filled the pane and the header. Only this
            // call's own Freeze is left to be undone.
            Thaw();
            return;
        }
    } else if (const auto* capa = dynamic_cast<const CapaNote*>(note)) {
        // A capa note needs at least one entry and the scan it came from. Without either the kind
        // becomes null, which clears the pane below.
        if (capa->entries.empty() || !dynamic_cast<const CapaScan*>(annotation.get()))
            kind = nullptr;
    } else if (const auto* string = dynamic_cast<const String*>(note)) {
        // The function is looked up by the address asked for, and its annotation is kept to be
        // handed over with it. If no function contains the address, the string keeps its own kind.
        if (string->GetKind() == String::DYNAMIC) {
            auto all = analysis->GetOrCreate<Functions>();
            if ((builder = all->FindContaining(address)) != nullptr) {
                kind = FindPreview<FunctionPreview>();
                functions = all;
            }
        }
    }

    // A kind that is not part of the program shows nothing.
    Preview* preview = Ensure(kind);
    if (!preview) {
        Clear();
    } else {
        if (builder)
            preview->ShowElement(analysis, functions, *builder, address);
        else
            preview->ShowElement(analysis, annotation, *note, address);
        wxString title;
        // The header describes the element asked for, not the window used: a dynamic string shown
        // through its function still gets its own name or "String". That is why the kind is chosen
        // afresh here.
        if (const auto* named = dynamic_cast<const NamedNote*>(note))
            title = wxString(named->GetName());
        else
            title = ElementTitle(*note, ChooseKind(*note));
        SetPreview(preview, title, address == kNone ? wxString() : Ppa(*analysis, address, false));
    }
    Update();
    Thaw();
}

bool PreviewPanel::ShowConstantElsewhere(const std::shared_ptr<zefra::Analysis>& analysis,
                                         const zefra::Constant& constant)
{
    using namespace zefra;
    const Address start = constant.GetStart();
    if (constant.IsInCode()) {
        auto functions = analysis->GetOrCreate<Functions>();
        auto cfg = analysis->GetOrCreate<CFG>();
        // Functions and CFG are created when absent, but the instructions are only looked up and
        // may be null; the cross-references are tried then.
        auto instructions = analysis->GetAnnotation<Assembly>();
        if (instructions && functions->FindContaining(start)) {
            // A constant may lie inside an instruction, while the lookup below goes by the
            // instruction's start. For a constant at 0x1002 in an instruction at 0x1000, s becomes
            // 0x1000; with no known start the constant's own address is tried.
            Address s = cfg->GetInstructionStart(start);
            if (s == kNoAddress)
                s = start;
            auto it = instructions->find(s);
            if (!it.AtEnd()) {
                PreviewNote(analysis, instructions, it.Get(), s);
                return true;
            }
        }
    }
    auto xrefs = analysis->GetOrCreate<CrossReference>();
    // The preview is given the start of the references found, so the subtitle can name an address
    // before the constant's own.
    if (const References* references = xrefs->FindContaining(start)) {
        PreviewNote(analysis, xrefs, references, references->GetStart());
        return true;
    }
    return false;
}

void PreviewPanel::PreviewAddress(std::shared_ptr<zefra::Analysis> analysis, std::uint32_t tag,
                                  std::uint64_t address)
{
    if (Kept() || !analysis || !analysis->HasAnnotation(tag))
        return;
    m_previewedId = analysis->GetId();
    std::shared_ptr<zefra::Annotation> annotation = analysis->GetAnnotation(tag);
    if (!annotation)
        return;
    auto it = annotation->find(address);
    // An address without an element empties the pane, whereas a missing annotation above leaves
    // the current preview standing.
    if (it.AtEnd()) {
        Clear();
        return;
    }
    PreviewNote(analysis, annotation, it.Get(), address);
}

template <class Kind, class Fill>
void PreviewPanel::ShowSimple(const std::shared_ptr<zefra::Analysis>& analysis, const wxString& title,
                              const wxString& subtitle, const Fill& fill)
{
    // Callers have checked the keep box and the analysis already; the pointer is used here without
    // a test.
    m_previewedId = analysis->GetId();
    Freeze();
    // The kind's factory makes a preview of its own class.
    if (auto* preview = static_cast<Kind*>(Ensure(FindPreview<Kind>()))) {
        // Filled while a new preview is still hidden, then shown. The fill runs before this method
        // returns, so the callers' lambdas may capture their arguments by reference.
        fill(*preview);
        SetPreview(preview, title, subtitle);
    } else {
        Clear();
    }
    Thaw();
    Update();
}

void PreviewPanel::PreviewTypedData(std::shared_ptr<zefra::Analysis> analysis, std::uint64_t address)
{
    if (Kept() || !analysis)
        return;
    ShowSimple<DataPreview>(analysis, "Data", Ppa(*analysis, address, true),
                            [&](DataPreview& data) { data.Update(analysis, address); });
}

void PreviewPanel::PreviewRange(std::shared_ptr<zefra::Analysis> analysis, std::uint64_t start, std::uint64_t size)
{
    if (Kept() || !analysis)
        return;
    // An empty range names its start as its last address, not the one before.
    const std::uint64_t last = size ? start + size - 1 : start;
    // The last address is inclusive: start 0x1000 with size 0x10 names 0x1000 and 0x100F, and size
    // 0 names 0x1000 twice.
    ShowSimple<RangePreview>(
        analysis, "Histogram",
        wxString::Format(" [%s -- %s]", Ppa(*analysis, start, false), Ppa(*analysis, last, false)),
        [&](RangePreview& range) { range.Update(analysis, start, size); });
}

void PreviewPanel::PreviewYaraMatch(std::shared_ptr<zefra::Analysis> analysis,
                                    std::shared_ptr<zefra::Signatures> signatures, const zefra::ScanRule& rule)
{
    if (Kept() || !analysis)
        return;
    // The shared pointer made below points at the rule but counts as an owner of the signatures,
    // so the rule must live inside the signatures passed along with it.
    ShowSimple<YaraPreview>(analysis, wxString::FromUTF8(rule.name), wxString(rule.category),
                            [&](YaraPreview& yara) {
                                // The rule belongs to the signatures handed with
                                // it: the preview holds it through them.
                                yara.Update(analysis, signatures,
                                            std::shared_ptr<const zefra::ScanRule>(signatures, &rule));
                            });
}

void PreviewPanel::PreviewCapaRule(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::CapaScan> capa,
                                   const zefra::capa::RuleEvaluation& evaluation)
{
    if (Kept() || !analysis)
        return;
    // An evaluation without a rule gives an empty title, and with it a preview that has no keep
    // box.
    const wxString title = evaluation.rule ? wxString::FromUTF8(evaluation.rule->GetName()) : wxString();
    ShowSimple<CapaPreview>(analysis, title, wxString(),
                            [&](CapaPreview& rule) { rule.Update(analysis, capa, &evaluation); });
}

void PreviewPanel::PreviewStructure(std::shared_ptr<zefra::Analysis> analysis,
                                    std::shared_ptr<zefra::Annotation> annotation,
                                    const zefra::StructAccess& structure, std::uint64_t address)
{
    if (Kept() || !analysis)
        return;
    ShowSimple<PropPreview>(analysis, wxString(structure.GetName()), wxString(), [&](PropPreview& properties) {
        properties.View(analysis, annotation, structure, address, true);
    });
}

void PreviewPanel::PreviewAnomaly(std::shared_ptr<zefra::Analysis> analysis,
                                  std::shared_ptr<zefra::Anomalies> anomalies,
                                  std::shared_ptr<const zefra::AnomalyRecord> record)
{
    // The record is needed even before the preview, since the header takes its name and category.
    if (Kept() || !analysis || !record)
        return;
    ShowSimple<AnomalyPreview>(analysis, wxString(record->name), wxString(record->category),
                               [&](AnomalyPreview& anomaly) { anomaly.Update(analysis, anomalies, record.get()); });
}

void PreviewPanel::ShowDataPopup(wxWindow* view, std::shared_ptr<zefra::Analysis> analysis, std::uint64_t address,
                                 int viewId, const wxRect& screenRect)
{
    if (!view || !analysis)
        return;
    // A hover must never end the program: an engine that cannot copy the
    // analysis (every analysis id in use) only leaves a status line.
    try {
        auto* popup = new DataPopup(view, m_app, std::move(analysis), address, viewId);
        // The rectangle is in screen coordinates, as Position expects; the popup is placed next to
        // it, not over it.
        popup->Position(screenRect.GetPosition(), screenRect.GetSize());
        popup->Popup();
    } catch (const std::exception& error) {
        wxLogStatus("The data popup could not open: %s", error.what());
    }
}

void PreviewPanel::OnThemeChanged(wxCommandEvent& event)
{
    event.Skip();
    ApplyTheme();
    // Clear resets the header and the keep box, and dropping the windows has each preview built
    // again under the new theme.
    Clear();
    DropPreviews();
}

void PreviewPanel::OnReset(AnalysisEvent& event)
{
    event.Skip();
    // A kept preview goes as well: Clear unticks the box, so the next request is accepted.
    Clear();
    DropPreviews();
}

void PreviewPanel::OnAnalysisStarted(AnalysisEvent& event)
{
    event.Skip();
    // Runs of other analyses leave the pane alone. The id is that of the last analysis previewed
    // and outlives a Clear.
    if (event.GetId() != m_previewedId)
        return;
    Clear();
    DropPreviews();
}
