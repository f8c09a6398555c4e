/*
 * Default clock readings: steady-clock milliseconds that never go back, and the current wall-clock
 * time in UTC.
 */
#include "governance/governorclock.h"

#include <chrono>

qint64 GovernorClock::monotonicMs() const
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

QDateTime GovernorClock::utcNow() const
{
    return QDateTime::currentDateTimeUtc();
}
