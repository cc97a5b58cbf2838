// Workspace events and the hub they travel through.
//
// The hub is the application object. Analysis, annotation and navigation
// events carry the 16-bit id of their analysis as event id, and listeners bind
// with the id of their own analysis, so two open files never see each other's
// events. Settings and theme events use id 0 and are bound for any id. Every
// hub handler calls Skip() so that all handlers of a type and id run.
#pragma once

#include <wx/event.h>

#include <cstdint>

// An event about one analysis; thread events so that engine threads may
// queue them.
class AnalysisEvent : public wxThreadEvent
{
public:
    AnalysisEvent(wxEventType type, int analysisId, std::int32_t value = 0)
        : wxThreadEvent(type, analysisId), m_value(value)
    {
    }

    // The analysis status for EVT_ANALYSIS_FINISHED, 0 otherwise.
    std::int32_t GetValue() const { return m_value; }
    void SetValue(std::int32_t value) { m_value = value; }

    // The overall progress 0-255 of EVT_ANALYSIS_PROGRESS.
    std::uint8_t GetProgress() const { return m_progress; }
    void SetProgress(std::uint8_t progress) { m_progress = progress; }

    wxEvent* Clone() const override { return new AnalysisEvent(*this); }

private:
    std::int32_t m_value = 0;
    std::uint8_t m_progress = 0;
};

// One annotation (named by its four-character tag) has been (re)computed.
class AnnotationEvent : public AnalysisEvent
{
public:
    AnnotationEvent(wxEventType type, int analysisId, std::uint32_t tag)
        : AnalysisEvent(type, analysisId), m_tag(tag)
    {
    }

    std::uint32_t GetTag() const { return m_tag; }

    wxEvent* Clone() const override { return new AnnotationEvent(*this); }

private:
    std::uint32_t m_tag;
};

// A move to a file range; the event object is the view or panel that moved.
class NavigationEvent : public AnalysisEvent
{
public:
    NavigationEvent(wxEventType type, int analysisId, std::uint64_t start, std::uint64_t end)
        : AnalysisEvent(type, analysisId), m_start(start), m_end(end)
    {
    }

    std::uint64_t GetStart() const { return m_start; }
    std::uint64_t GetEnd() const { return m_end; }

    wxEvent* Clone() const override { return new NavigationEvent(*this); }

private:
    std::uint64_t m_start;
    std::uint64_t m_end;
};

wxDECLARE_EVENT(EVT_PROJECT_OPENED, AnalysisEvent);
wxDECLARE_EVENT(EVT_PROJECT_CLOSED, AnalysisEvent);
wxDECLARE_EVENT(EVT_PROJECT_SWITCHED, AnalysisEvent);
wxDECLARE_EVENT(EVT_ANALYSIS_STARTED, AnalysisEvent);
wxDECLARE_EVENT(EVT_ANALYSIS_PROGRESS, AnalysisEvent);
wxDECLARE_EVENT(EVT_ANALYSIS_FINISHED, AnalysisEvent);
wxDECLARE_EVENT(EVT_FILE_UPDATED, AnalysisEvent);
wxDECLARE_EVENT(EVT_FILE_REPLACED, AnalysisEvent);
wxDECLARE_EVENT(EVT_ANNOTATION_FINISHED, AnnotationEvent);
wxDECLARE_EVENT(EVT_LOCATION_CHANGED, NavigationEvent);
wxDECLARE_EVENT(EVT_SELECTION_CHANGED, NavigationEvent);
wxDECLARE_EVENT(EVT_SETTINGS_CHANGED, wxCommandEvent);
wxDECLARE_EVENT(EVT_THEME_CHANGED, wxCommandEvent);
wxDECLARE_EVENT(EVT_VIEW_CHANGED, wxCommandEvent);
wxDECLARE_EVENT(EVT_HIGHLIGHTING_CHANGED, wxCommandEvent);
wxDECLARE_EVENT(EVT_PROJECT_LIST_CHANGED, wxCommandEvent);
// A project file was read off the GUI thread (ProjectPanel, for its analysis
// id): the event's int is the load's number, its payload what was read
// (std::shared_ptr<const zefra::ProjectContents>, empty on failure) and its
// string the reason of a failure. Queued by the reading thread.
wxDECLARE_EVENT(EVT_PROJECT_FILE_READ, wxThreadEvent);
// The news check stored a fresh "news.txt" in the application root (id 0);
// queued by the news check's thread.
wxDECLARE_EVENT(EVT_NEWS_UPDATED, wxThreadEvent);

// The event handler all workspace events travel through.
wxEvtHandler* GetHub();

// Posts a copy of `event` to the hub; for the GUI thread.
void PostToHub(const wxEvent& event);

// Queues `event` to the hub, taking ownership; safe from any thread.
void QueueToHub(wxEvent* event);

// Binds a handler's method to the hub for one id, or unbinds it: the same
// list serves a window's construction and its destruction.
template <class EventTag, class Method, class Handler>
void BindToHub(wxEvtHandler* hub, bool bind, const EventTag& type, Method method, Handler* handler, int id)
{
    if (bind)
        hub->Bind(type, method, handler, id);
    else
        hub->Unbind(type, method, handler, id);
}
