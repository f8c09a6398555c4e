#pragma once

// Timers that QTimer::singleShot has armed on this thread and that have not
// fired yet. The toolkit keeps each one as a child of the thread's event
// dispatcher for its whole delay, even after the object it was armed for is
// gone. If a server's count grows with every connection it has seen, not
// just the ones it still holds, timers are piling up, and each one slows
// every timer start, stop and expiry on the thread.

#include <QAbstractEventDispatcher>

inline int pendingSingleShotTimers()
{
    return int(QAbstractEventDispatcher::instance()->children().size());
}
