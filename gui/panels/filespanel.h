// The side panel of the "files" pane (work in progress).
#pragma once

#include "gui/panels/sidetree.h"

class FilesPanel : public SideTreePanel
{
public:
    FilesPanel(DisasmApp* app, wxWindow* parent);

protected:
    void OnProjectSwitched(AnalysisEvent& event) override { event.Skip(); }
    void OnProjectClosed(AnalysisEvent& event) override { event.Skip(); }
    void Rebuild(AnnotationEvent& event) override { event.Skip(); }
    void RebuildFiltered() override {}
    void OnSelectionChanged(wxDataViewEvent&) override {}
    void OnItemActivated(wxDataViewEvent&) override {}
    void OnContextMenu(wxDataViewEvent&) override {}
};
