#pragma once

#include "capture/capturedframe.h"

#include <QMutex>
#include <QWaitCondition>

#include <deque>
#include <memory>

class ConversionCache;

// Hands frames from the capture thread to one encoder's own thread. It holds
// a few frames at most: a frame that comes when it is full pushes out the
// oldest waiting one, which counts as skipped, so a late encoder catches up
// with the newest pictures and the capture never waits for it. A depth of
// more than one absorbs single slow frames (a key frame, a busy moment)
// without a skip, at the cost of that many frames of delay while it lasts.
// Besides frames it carries wake-ups for other work (a run to finish) and the
// request to close.
class FrameMailbox
{
public:
    struct Delivery
    {
        SharedFrame frame;
        std::shared_ptr<ConversionCache> conversions; // shared by the encoders of this frame
    };

    // Any thread. True when a waiting frame was pushed out (skipped).
    bool put(Delivery delivery);
    // Any thread: how many frames may wait, at least 1. Extra frames of a
    // smaller depth go at the next put().
    void setDepth(int frames);
    // Any thread: the taker wakes even without a frame.
    void wake();
    // Drops the waiting frames; returns how many there were.
    int clear();
    // Ends take() for good; waiting frames are dropped.
    void close();

    // The taker's thread: waits for a frame, a wake-up or the close, or at
    // most timeoutMs when that is not negative. False once closed; otherwise
    // *delivery holds the oldest waiting frame, or nothing after a wake-up
    // or the time-out.
    bool take(Delivery *delivery, int timeoutMs = -1);

private:
    QMutex m_mutex;
    QWaitCondition m_ready;
    std::deque<Delivery> m_waiting;
    int m_depth = 1;
    bool m_woken = false;
    bool m_closed = false;
};
