#include "gui/workspace/transformpreview.h"

#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/markup/bmleditor.h"
#include "gui/views/asmview.h"
#include "gui/views/hexview.h"
#include "gui/views/textview.h"
#include "gui/views/view.h"
#include "gui/workspace/projectpanel.h"

#include <wx/weakref.h>

namespace {

constexpr int kPreviewViews[] = {VIEW_HEXA, VIEW_STRUCTURE, VIEW_DISASSEMBLY};

// The column that shows addresses at the left of a view; null for a view
// without one.
wxWindow* AddressColumn(View* view)
{
    if (auto* hex = dynamic_cast<HexView*>(view))
        return hex->GetGutter();
    if (auto* text = dynamic_cast<TextView*>(view))
        return text->GetAddressColumn();
    if (auto* listing = dynamic_cast<AsmView*>(view))
        return listing->GetGutter();
    return nullptr;
}

// A workspace that is not registered with the main window: it has no tab,
// is never run and hands no command to the window.
class PreviewWorkspace : public TransformPreview
{
public:
    PreviewWorkspace(DisasmApp* app, wxWindow* parent, std::shared_ptr<zefra::Analysis> analysis)
        : m_analysis(analysis)
    {
        const wxSize size(-1, parent->FromDIP(200));
        auto* panel = new ProjectPanel(app, std::move(analysis), parent, nullptr, size, false, false);
        m_panel = panel;
        panel->SetMinSize(size);
        panel->CreateViews(std::set<int>(std::begin(kPreviewViews), std::end(kPreviewViews)));
        // A preview shows bytes, not where they lie: the input is a slice
        // and the output has no address of its own.
        for (int id : kPreviewViews) {
            View* view = panel->GetView(id);
            if (wxWindow* column = AddressColumn(view)) {
                column->Hide();
                view->Layout();
            }
        }
        panel->SwitchView(VIEW_HEXA, false, true);
    }

    wxWindow* GetWindow() override { return m_panel.get(); }

    void SwitchView(int viewId) override
    {
        if (ProjectPanel* panel = m_panel.get())
            panel->SwitchView(viewId, false, true);
    }

    bool CopySelection() override
    {
        ProjectPanel* panel = m_panel.get();
        View* view = panel ? panel->GetCurrentView() : nullptr;
        return view && view->Copy();
    }

    void FileReplaced() override
    {
        ProjectPanel* panel = m_panel.get();
        if (!panel)
            return;
        const auto file = m_analysis->GetFile();
        const std::uint64_t size = file ? file->GetSize() : 0;
        if (auto* view = dynamic_cast<FileView*>(panel->GetCurrentView()))
            if (view->GetCurrentOffset() != 0 && view->GetCurrentOffset() >= size)
                view->GoTo(0);
        const int id = m_analysis->GetId();
        QueueToHub(new AnalysisEvent(EVT_FILE_REPLACED, id));
        QueueToHub(new AnalysisEvent(EVT_FILE_UPDATED, id));
    }

private:
    std::shared_ptr<zefra::Analysis> m_analysis;
    // The window belongs to its parent, which may destroy it first.
    wxWeakRef<ProjectPanel> m_panel;
};

} // namespace

TransformPreviewFactory MakeTransformPreviewFactory(DisasmApp* app)
{
    return [app](wxWindow* parent, std::shared_ptr<zefra::Analysis> analysis) -> std::unique_ptr<TransformPreview> {
        return std::make_unique<PreviewWorkspace>(app, parent, std::move(analysis));
    };
}

TransformDialogInputs MakeTransformDialogInputs(DisasmApp* app)
{
    TransformDialogInputs inputs;
    inputs.parent = app->GetWindow();
    inputs.environment = app->GetAnalysisEnvironment();
    inputs.outputLimit = [app] { return app->GetMemoryGuardLimit(); };
    inputs.openHelp = [app](const wxString& page) {
        if (MainFrame* window = app->GetWindow())
            window->OpenHelpPage(page);
    };
    inputs.pythonCheck = [app] { return app->GetCurrentAnalysis(); };
    inputs.previews = MakeTransformPreviewFactory(app);
    return inputs;
}
