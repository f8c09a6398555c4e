#pragma once

#include <QString>

#include <atomic>

// Waits, on the calling thread and turning its event loop, for a desktop
// service that a Wayland capture needs and cannot start itself to come
// back: PipeWire, whose socket appears again in the session's runtime
// folder, or the desktop portal's back end, whose name appears again on the
// session bus. A set cancel flag ends a wait within 50 ms.
class ServiceReturnWatch
{
public:
    // Until PipeWire takes connections again; false when cancelled first.
    static bool waitForPipeWire(const std::atomic<bool> *cancel);
    // Until busName has an owner or retryMs passed, whichever comes first: a
    // back end the bus starts on demand is started only by a request, so the
    // caller asks again either way. False when cancelled first.
    static bool waitForBusName(const QString &busName, const std::atomic<bool> *cancel, int retryMs);
};
