#pragma once

#include "capture/capturedframe.h"

#include <QMutex>
#include <QWaitCondition>

#include <memory>

class ConversionCache;

// Hands frames from the capture thread to one encoder's own thread. It holds
// one frame: a newer frame replaces one still waiting, which counts as
// skipped, so a late encoder goes on with the newest picture and the capture
// never waits for it. Besides frames it carries wake-ups for other work (a
// run to finish) and the request to close.
class FrameMailbox
{
public:
    struct Delivery
    {
        SharedFrame frame;
        std::shared_ptr<ConversionCache> conversions; // shared by the encoders of this frame
    };

    // Any thread. True when a waiting frame was replaced (skipped).
    bool put(Delivery delivery);
    // Any thread: the taker wakes even without a frame.
    void wake();
    // Drops a waiting frame; true when there was one.
    bool clear();
    // Ends take() for good; a waiting frame is dropped.
    void close();

    // The taker's thread: waits for a frame, a wake-up or the close. False
    // once closed; otherwise *delivery holds the frame, or nothing after a wake-up.
    bool take(Delivery *delivery);

private:
    QMutex m_mutex;
    QWaitCondition m_ready;
    Delivery m_waiting;
    bool m_woken = false;
    bool m_closed = false;
};
