#include "framesourcelink.h"

#include <QObject>

// The monitor capture is developed alongside the encoders; until its class is
// in the tree, no object counts as a frame source here.
#if __has_include("capture/desktopduplicator.h")
#include "capture/desktopduplicator.h"
#define TAVREL_HAS_MONITOR_CAPTURE 1
#endif

bool setFrameSinkOn(QObject *source, QObject *owner, FrameSink sink)
{
#ifdef TAVREL_HAS_MONITOR_CAPTURE
    if (auto *capture = qobject_cast<DesktopDuplicator *>(source)) {
        capture->setFrameSink(owner, std::move(sink));
        return true;
    }
#else
    Q_UNUSED(owner);
    Q_UNUSED(sink);
#endif
    Q_UNUSED(source);
    return false;
}
