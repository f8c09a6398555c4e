#pragma once

#include "host/pipewireprobe.h"

#include <QString>

#include <atomic>

// Waits, on the calling thread and turning its event loop, for a desktop
// service that a Wayland capture needs and cannot start itself to come
// back: PipeWire, which answers again (its socket appears anew in the
// session's runtime folder), or the desktop portal's back end, whose name
// appears again on the session bus. A set cancel flag ends a wait within
// 50 ms.
class ServiceReturnWatch
{
public:
    // Until PipeWire answers, or what keeps it from answering is no longer
    // what `seen` says (a user is told something else then); *found is the
    // last finding. False when cancelled first.
    static bool waitForPipeWire(const std::atomic<bool> *cancel, const PipeWireProbe::Result &seen,
                                PipeWireProbe::Result *found);
    // Until busName has an owner or retryMs passed, whichever comes first: a
    // back end the bus starts on demand is started only by a request, so the
    // caller asks again either way. False when cancelled first.
    static bool waitForBusName(const QString &busName, const std::atomic<bool> *cancel, int retryMs);
};
