#pragma once

#include "capture/capturedframe.h"

#include <QMutex>

#include <memory>
#include <vector>

// Recycles frame buffers: a full-size frame allocated for every present
// would cost thousands of page faults each time. A frame goes back to the
// pool when its last holder lets go, from whichever thread that is; the pool
// keeps up to keepFrames of the latest size and frees the rest. keepFrames
// should cover every frame that can be in flight at once: a frame freed on
// return is allocated and faulted in again at the next surge.
class FramePool : public std::enable_shared_from_this<FramePool>
{
public:
    static std::shared_ptr<FramePool> create(int keepFrames = 4);

    // A frame of that size, reused when one is free; null when memory is short.
    std::shared_ptr<CapturedFrame> take(int width, int height);
    int allocations() const { return m_allocations; }

private:
    explicit FramePool(int keepFrames) : m_keepFrames(keepFrames) {}
    void giveBack(CapturedFrame *frame);

    const int m_keepFrames;
    QMutex m_mutex;
    std::vector<std::unique_ptr<CapturedFrame>> m_free;
    int m_allocations = 0; // frames made so far; for tests and benchmarks
};
