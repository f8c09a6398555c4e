#pragma once

#include "actions/streamaction.h"
#include "capture/desktopduplicator.h"

#include <QString>

#include <functional>

// The governor's capture watchdog, one step per tick while the capture is
// meant to run: an unhealthy capture is restarted from its second unhealthy
// tick on, at most five times with a doubling pause (2, 4, 8, 16 s) between
// tries; when all five have failed, the 22nd unhealthy tick rolls back to the
// last known-good configuration. Fifteen healthy ticks without viewer drops
// make the configuration in force the known-good one. A capture that waits
// for a desktop service (PipeWire, the portal's back end) or for the
// desktop's dialog is not unhealthy: it starts by itself once that is back
// or answered, and restarts would only burn the tries.
class CaptureWatchdog
{
public:
    static constexpr int kMaxRestarts = 5;
    static constexpr int kRollbackTick = 22;

    // firstBackOffMs: the first pause, one tick of the governor (the later
    // ones double it).
    explicit CaptureWatchdog(qint64 firstBackOffMs = 2000) : m_firstBackOffMs(firstBackOffMs) {}

    // Submits an action and returns the verdict (0 allow).
    using Submit = std::function<qint32(const StreamAction &)>;

    struct Reading
    {
        DesktopDuplicator::State state = DesktopDuplicator::State::Idle;
        QString status;   // the capture's status text, for the restart's reason
        qint64 nowMs = 0; // monotonic: the back-off must not follow the wall clock
        bool knownGood = false;
        int drops = 0; // viewer packets dropped since the previous tick
        // The network rule has lowered quality and not yet restored it: no
        // known-good record meanwhile (as with drops, retried every tick).
        bool qualityLowered = false;
    };

    // A fault of the capture itself: it could not be set up, it was lost, or
    // reading a frame failed.
    static bool isFault(DesktopDuplicator::State state);
    // A state that a restart may cure: a fault, or a capture thread that
    // ended while it should run.
    static bool isUnhealthy(DesktopDuplicator::State state);

    // One tick. Returns true when the configuration in force is now known-good.
    bool step(const Reading &reading, const Submit &submit);

private:
    qint64 m_firstBackOffMs;
    int m_unhealthyTicks = 0;
    int m_restartRetries = 0;
    qint64 m_nextRetryAtMs = 0;
    int m_healthyTicks = 0;
};
