/*
 * Defines the workspace event types and sends events to the application object. Both senders look
 * the hub up on each call, so an event sent while no application object exists is dropped.
 */
#include "gui/app/events.h"

#include <wx/app.h>

wxDEFINE_EVENT(EVT_PROJECT_OPENED, AnalysisEvent);
wxDEFINE_EVENT(EVT_PROJECT_CLOSED, AnalysisEvent);
wxDEFINE_EVENT(EVT_PROJECT_SWITCHED, AnalysisEvent);
wxDEFINE_EVENT(EVT_ANALYSIS_STARTED, AnalysisEvent);
wxDEFINE_EVENT(EVT_ANALYSIS_PROGRESS, AnalysisEvent);
wxDEFINE_EVENT(EVT_ANALYSIS_FINISHED, AnalysisEvent);
wxDEFINE_EVENT(EVT_FILE_UPDATED, AnalysisEvent);
wxDEFINE_EVENT(EVT_FILE_REPLACED, AnalysisEvent);
wxDEFINE_EVENT(EVT_ANNOTATION_FINISHED, AnnotationEvent);
wxDEFINE_EVENT(EVT_LOCATION_CHANGED, NavigationEvent);
wxDEFINE_EVENT(EVT_SELECTION_CHANGED, NavigationEvent);
wxDEFINE_EVENT(EVT_SETTINGS_CHANGED, wxCommandEvent);
wxDEFINE_EVENT(EVT_THEME_CHANGED, wxCommandEvent);
wxDEFINE_EVENT(EVT_VIEW_CHANGED, wxCommandEvent);
wxDEFINE_EVENT(EVT_HIGHLIGHTING_CHANGED, wxCommandEvent);
wxDEFINE_EVENT(EVT_PROJECT_LIST_CHANGED, wxCommandEvent);
wxDEFINE_EVENT(EVT_PROJECT_FILE_READ, wxThreadEvent);
wxDEFINE_EVENT(EVT_NEWS_UPDATED, wxThreadEvent);

wxEvtHandler* GetHub()
{
    return wxTheApp;
}

// AddPendingEvent queues what the event's Clone() returns, so the caller's own event may live on
// the stack.
void PostToHub(const wxEvent& event)
{
    if (wxEvtHandler* hub = GetHub())
        hub->AddPendingEvent(event);
}

void QueueToHub(wxEvent* event)
{
    // QueueEvent takes the pointer over; without a hub, deleting it here keeps the ownership
    // promise.
    if (wxEvtHandler* hub = GetHub())
        hub->QueueEvent(event);
    else
        delete event;
}
