// The side panel of the "code" pane: the functions of the shown workspace
// in folders of their module, filtered by typing. Its tree is built on a
// worker (FunctionsBuildQueue) and swapped in when it arrives; only the
// newest build for the shown analysis is applied.
#pragma once

#include "gui/panels/functionsmodel.h"
#include "gui/panels/sidetree.h"

#include <memory>

class FunctionsPanel : public SideTreePanel
{
public:
    /// The window id of the thread event that brings a built model.
    static constexpr int ModelReadyId = 6;

    FunctionsPanel(DisasmApp* app, wxWindow* parent);
    ~FunctionsPanel() override;

    /// The model the tree shows.
    FunctionsModel* GetModel() const;
    /// The annotation of the model shown; empty before the first build and
    /// after the shown workspace closed.
    const std::shared_ptr<const zefra::Functions>& GetFunctions() const { return m_functions; }
    /// The start of the last location received, from any workspace.
    std::uint64_t GetLocation() const { return m_location; }
    FunctionsBuildQueue& GetBuilds() { return *m_builds; }

protected:
    void OnProjectSwitched(AnalysisEvent& event) override;
    void OnProjectClosed(AnalysisEvent& event) override;
    void Rebuild(AnnotationEvent& event) override;
    void RebuildFiltered() override;
    void OnSelectionChanged(wxDataViewEvent& event) override;
    void OnItemActivated(wxDataViewEvent& event) override;
    void OnContextMenu(wxDataViewEvent& event) override;

private:
    void OnModelReady(wxThreadEvent& event);
    void OnLocationChanged(NavigationEvent& event);
    /// Called on the worker: queues the model to the panel.
    void Deliver(wxObjectDataPtr<FunctionsModel>& model);
    void SetModel(wxObjectDataPtr<FunctionsModel> model);
    /// The model shown when it was built for the shown analysis, else null:
    /// rows of another workspace lead to no action in this one.
    FunctionsModel* GetShownModel() const;
    /// The function rows among the tree's selected items, in selection order.
    std::vector<const FunctionNode*> SelectedFunctions() const;

    std::uint64_t m_location = 0;
    int m_locationAnalysis = -1; // the workspace m_location is a place of
    std::shared_ptr<const zefra::Functions> m_functions;
    std::uint64_t m_generation = 0; // of the newest build asked for
    std::unique_ptr<FunctionsBuildQueue> m_builds;
};
