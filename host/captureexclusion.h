#pragma once

#include <QList>
#include <QtGlobal>

class QWindow;

// Keeps the application's own windows out of its screen capture.
//
// On X11 no compositor-level exclusion exists; instead a window is registered
// here and the project's own screen grabber paints the window's visible area
// with the privacy fill. The grabber announces with setGrabberHonoursExclusion
// that it does so; until then apply() reports failure, so the user is told that
// the main window would show up in the stream.
class CaptureExclusion
{
public:
    // Excludes (or includes again) one top-level window. Returns false when the
    // exclusion cannot be honoured; *errorCode then holds an errno-style code.
    static bool apply(QWindow *window, bool exclude, unsigned long *errorCode);
    // The same for a window known only by its native id (another toolkit's).
    static void applyToWindowId(quintptr windowId, bool exclude);

    // Native ids of the windows currently excluded (read by the grabber on its thread).
    static QList<quintptr> excludedWindowIds();

    static void setGrabberHonoursExclusion(bool honoured);
    static bool grabberHonoursExclusion();
};
