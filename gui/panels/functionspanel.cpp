/*
 * Shows the functions of the current analysis as a filtered tree and acts on its rows with a
 * preview, a jump or a menu. Rebuild posts a numbered request to the build queue; the worker
 * answers through Deliver and a queued event, and OnModelReady swaps the model in on the GUI
 * thread if its number is still the newest. Until then the tree may hold rows of another
 * workspace, so actions on a function check GetShownModel first.
 */
#include "gui/panels/functionspanel.h"

#include "gui/app/disasmapp.h"
#include "gui/app/previewpane.h"
#include "gui/views/view.h"
#include "gui/workspace/projectpanel.h"

#include "engine/code/cfg.h"
#include "engine/core/analysis.h"

#include <wx/menu.h>

namespace {
const SideTreePanel::Frame kFrame{7, "Filter the functions by name", true, true, "long", false, 2, true, false};
constexpr std::uint32_t kFunctionsTag = zefra::MakeTag("FUNC");
constexpr std::uint32_t kSymbolsTag = zefra::MakeTag("SYMS");
} // namespace

FunctionsPanel::FunctionsPanel(DisasmApp* app, wxWindow* parent) : SideTreePanel(app, parent, kFrame)
{
    m_builds = std::make_unique<FunctionsBuildQueue>([this](wxObjectDataPtr<FunctionsModel>& model) { Deliver(model); });
    // A new wx model starts with one reference and AssociateModel adds its own, so the DecRef
    // leaves the tree as the sole owner.
    m_tree->AssociateModel(new FunctionsModel(nullptr, FunctionsBuildTag{}));
    m_tree->GetModel()->DecRef();
    FinishFrame();
    Bind(wxEVT_THREAD, &FunctionsPanel::OnModelReady, this, ModelReadyId);
    m_app->Bind(EVT_LOCATION_CHANGED, &FunctionsPanel::OnLocationChanged, this);
}

// The worker calls Deliver on this panel, so it has to be joined here, before the base class that
// receives the events is taken down.
FunctionsPanel::~FunctionsPanel()
{
    m_app->Unbind(EVT_LOCATION_CHANGED, &FunctionsPanel::OnLocationChanged, this);
    // Cancels the running build and joins the worker; a model it queued
    // already goes with the panel's pending events.
    m_builds.reset();
}

FunctionsModel* FunctionsPanel::GetModel() const
{
    return static_cast<FunctionsModel*>(m_tree->GetModel());
}

FunctionsModel* FunctionsPanel::GetShownModel() const
{
    FunctionsModel* model = GetModel();
    return model && m_analysis && model->GetTag().analysisId == m_analysis->GetId() ? model : nullptr;
}

// ---------------------------------------------------------------------------
// Builds

void FunctionsPanel::Rebuild(AnnotationEvent& event)
{
    event.Skip();
    if (!ShowsAnalysis(event.GetId()))
        return;
    if (event.GetTag() != kFunctionsTag && event.GetTag() != kSymbolsTag)
        return;
    // A fresh empty annotation when 'FUNC' is not there yet: the tree empties.
    std::shared_ptr<const zefra::Functions> functions = m_analysis->GetOrCreate<zefra::Functions>();
    // Raising the number at once makes a model already queued for an earlier request fail the test
    // in OnModelReady. The caption counts all functions, whatever the filter lets through.
    const FunctionsBuildTag tag{m_analysis->GetId(), ++m_generation};
    SetCaption(wxString::Format("code (%zd)", functions->size()));
    m_builds->Post({tag, std::move(functions), GetFilter().ToStdWstring()});
}

void FunctionsPanel::RebuildFiltered()
{
    if (ShownHas(kFunctionsTag))
        RebuildTag(kFunctionsTag);
}

void FunctionsPanel::Deliver(wxObjectDataPtr<FunctionsModel>& model)
{
    // SetPayload copies the handle and so raises the count to two. The reset must come before
    // wxQueueEvent, because after it the GUI thread may change the count as well.
    auto* event = new wxThreadEvent(wxEVT_THREAD, ModelReadyId);
    event->SetPayload(model);
    model.reset(nullptr); // the event holds the only reference from here on
    wxQueueEvent(this, event);
}

void FunctionsPanel::OnModelReady(wxThreadEvent& event)
{
    // If requests 4 and 5 were posted, the model of 4 finds m_generation at 5 and is dropped.
    wxObjectDataPtr<FunctionsModel> model = event.GetPayload<wxObjectDataPtr<FunctionsModel>>();
    // A build for a workspace no longer shown, or older than one asked for
    // since, is dropped: its rows would lead into the wrong workspace.
    if (!model || !ShowsAnalysis(model->GetTag().analysisId) || model->GetTag().generation != m_generation)
        return;
    SetModel(model);
    // Range folders of a long top level stay closed: opened, each would
    // cost what the cut saved.
    for (const auto& node : model->GetTopLevel())
        if (const auto* folder = dynamic_cast<const ModuleNode*>(node.get()); folder && !folder->IsRange())
            m_tree->Expand(FunctionsModel::ItemOf(node.get()));
}

void FunctionsPanel::SetModel(wxObjectDataPtr<FunctionsModel> model)
{
    // Only the workspace's own location marks its rows: one remembered from
    // another workspace (or a closed one) marks nothing.
    model->SetLocation(model->GetTag().analysisId == m_locationAnalysis ? m_location : ~std::uint64_t{0});
    // The model replaced may be freed with a closed workspace.
    SettleRows();
    ChangeRowsQuietly([&] { m_tree->AssociateModel(model.get()); });
    // Changed together with the model, so that the row handlers pair a function with the
    // annotation that owns it.
    m_functions = model->GetFunctions();
}

// ---------------------------------------------------------------------------
// Following the workspaces

void FunctionsPanel::OnProjectSwitched(AnalysisEvent& event)
{
    event.Skip();
    ShowAnalysisOf(event.GetId());
    if (ShownHas(kFunctionsTag))
        RebuildTag(kFunctionsTag);
}

void FunctionsPanel::OnProjectClosed(AnalysisEvent& event)
{
    event.Skip();
    if (!ShowsAnalysis(event.GetId()))
        return;
    ++m_generation; // a build still on its way is for the closed workspace
    // The tree gets the empty model while m_analysis is still held, so the rows are gone before
    // this handle lets go of the analysis.
    SetModel(wxObjectDataPtr<FunctionsModel>(new FunctionsModel(nullptr, FunctionsBuildTag{})));
    m_analysis.reset();
    m_functions.reset();
}

void FunctionsPanel::OnLocationChanged(NavigationEvent& event)
{
    event.Skip();
    // Kept for a workspace that is not shown too: SetModel compares the pair later to mark the row
    // in a model that arrives after this event.
    m_location = event.GetStart();
    m_locationAnalysis = event.GetId();
    if (!ShowsAnalysis(event.GetId()) || !ShownHas(kFunctionsTag))
        return;
    FunctionsModel* model = GetShownModel();
    if (!model)
        return;
    model->SetLocation(m_location);
    const auto functions = m_analysis->GetAnnotation<zefra::Functions>();
    if (!functions)
        return;
    const auto& elements = functions->GetElements();
    // The location may lie inside a function, so the containing one is found by address and then
    // matched to its row by signature. A function hidden by the filter has no row, and nothing is
    // scrolled.
    const auto found = zefra::FindNoteContaining(elements, m_location);
    if (found == elements.end())
        return;
    const FunctionNode* node = model->FindBySignature(found->second.GetPrototype().GetFullSig(false));
    if (!node)
        return;
    const wxDataViewItem item = FunctionsModel::ItemOf(node);
    model->ItemChanged(item);
    m_tree->EnsureVisible(item);
    m_tree->Refresh(); // the row marked before loses its mark
}

// ---------------------------------------------------------------------------
// Rows

std::vector<const FunctionNode*> FunctionsPanel::SelectedFunctions() const
{
    std::vector<const FunctionNode*> functions;
    // The nodes belong to the shown model, so the result must not be kept past a swap. A selected
    // folder is left out and does not stand for its functions.
    if (!GetShownModel())
        return functions;
    wxDataViewItemArray items;
    m_tree->GetSelections(items);
    for (const wxDataViewItem& item : items)
        if (const auto* node = dynamic_cast<const FunctionNode*>(FunctionsModel::NodeOf(item)))
            functions.push_back(node);
    return functions;
}

void FunctionsPanel::OnSelectionChanged(wxDataViewEvent& event)
{
    const auto* node = dynamic_cast<const FunctionNode*>(FunctionsModel::NodeOf(event.GetItem()));
    PreviewPane* preview = GetPreviewPane();
    if (!node || !preview || !GetShownModel())
        return;
    // The function lives in the annotation the model was built from, which may differ from the
    // analysis' present one while a newer build is on its way.
    auto annotation = std::const_pointer_cast<zefra::Functions>(m_functions);
    preview->PreviewNote(m_analysis, annotation, &node->GetFunction(), node->GetStart());
}

void FunctionsPanel::OnItemActivated(wxDataViewEvent& event)
{
    const wxDataViewItem item = event.GetItem();
    const auto* node = dynamic_cast<const FunctionNode*>(FunctionsModel::NodeOf(item));
    if (!node) {
        ToggleItem(item);
        return;
    }
    ProjectPanel* project = GetCurrentProject();
    if (!project || !GetShownModel())
        return;
    // The source view is kept when it is the current one; any other view leads to VIEW_LAST_CODE.
    const int view = project->GetCurrentViewId() == VIEW_SOURCE ? VIEW_SOURCE : VIEW_LAST_CODE;
    project->ViewAs(node->GetStart(), view, true, true);
}

void FunctionsPanel::OnContextMenu(wxDataViewEvent& event)
{
    const std::vector<const FunctionNode*> selected = SelectedFunctions();
    ProjectPanel* project = FindShownProject();
    if (!project || selected.empty())
        return;
    std::unique_ptr<wxMenu> menu;
    if (selected.size() == 1) {
        menu = project->CreateContextMenu(m_functions, &selected.front()->GetFunction(), selected.front()->GetStart(),
                                          true);
    } else {
        std::vector<std::shared_ptr<const zefra::Function>> functions;
        // Each pointer names one function but shares ownership of the whole annotation, so the
        // functions stay valid even if the model is swapped while they are held.
        for (const FunctionNode* node : selected)
            functions.emplace_back(m_functions, &node->GetFunction());
        menu = project->CreateMultiFunctionsMenu(std::move(functions));
    }
    PopupMenuAt(menu.release(), event);
}
