// App life-cycle events that a host app posts to libviro.
//
// The library checks the stored login each time the app becomes active and
// saves it when the app goes to the background. A desktop host posts
// BecameActive when its window gains focus or at start-up and
// EnteredBackground when it is hidden, suspended or about to quit; a
// command-line host posts them around its own work.
#pragma once

#include <viro/export.h>

namespace viro {

enum class AppEvent {
    BecameActive,
    EnteredBackground,
};

// Delivers the event to the library's observers synchronously on the calling
// thread; returns when they are done. Safe from any thread.
VIRO_EXPORT void postAppEvent(AppEvent event);

}  // namespace viro
