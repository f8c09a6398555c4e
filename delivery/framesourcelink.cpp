/*
 * Only a DesktopDuplicator counts as a frame source; any other object, or null, gives false.
 */
#include "framesourcelink.h"

#include "capture/desktopduplicator.h"

#include <QObject>

bool setFrameSinkOn(QObject *source, QObject *owner, FrameSink sink)
{
    if (auto *capture = qobject_cast<DesktopDuplicator *>(source)) {
        capture->setFrameSink(owner, std::move(sink));
        return true;
    }
    return false;
}
