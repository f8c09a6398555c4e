#pragma once

#include <QDateTime>
#include <QtGlobal>

// The two clocks the governor reads. The tick's rates and the recovery
// back-off run on the monotonic clock, so a wall clock set back (or forward)
// by the user or by time sync never stalls or hurries a restart; audit times
// and the session start are wall-clock UTC. Tests substitute their own.
class GovernorClock
{
public:
    virtual ~GovernorClock() = default;
    // Milliseconds on a clock that never goes back; only differences mean anything.
    virtual qint64 monotonicMs() const;
    virtual QDateTime utcNow() const;
};
