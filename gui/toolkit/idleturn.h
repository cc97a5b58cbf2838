// One piece of idle work a turn across the whole window. The toolkit hands
// one idle event to every window in turn, parents before their children,
// and a window that does a piece of work asks on it for another turn. A
// window that finds that request already made leaves its own piece for the
// turn asked for, so that the window answers the user between two pieces
// however many windows have one waiting.
#pragma once

#include <wx/event.h>

/// Whether a window that had this turn's idle event before did a piece of
/// work (and asked for the next turn).
inline bool IdlePieceTaken(const wxIdleEvent& event)
{
    return event.MoreRequested();
}
