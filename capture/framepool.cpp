/*
 * Recycles captured frames: take reuses a free frame of the requested size under the mutex, or
 * allocates and counts a new one. The returned pointer's deleter holds only a weak reference to
 * the pool, so a frame released after the pool is gone is simply deleted.
 */
#include "capture/framepool.h"

#include <QMutexLocker>

// The constructor is private, so make_shared cannot reach it; owning the pool by shared_ptr lets
// weak_from_this work in take.
std::shared_ptr<FramePool> FramePool::create(int keepFrames)
{
    return std::shared_ptr<FramePool>(new FramePool(keepFrames));
}

std::shared_ptr<CapturedFrame> FramePool::take(int width, int height)
{
    std::unique_ptr<CapturedFrame> frame;
    {
        QMutexLocker lock(&m_mutex);
        for (auto it = m_free.begin(); it != m_free.end(); ++it) {
            if ((*it)->width() == width && (*it)->height() == height) {
                frame = std::move(*it);
                m_free.erase(it);
                break;
            }
        }
        if (!frame)
            ++m_allocations;
    }
    // Allocation runs after the lock is released, so other threads' take and giveBack calls never
    // wait on it.
    if (!frame) {
        frame = std::make_unique<CapturedFrame>(width, height);
        if (!frame->isValid())
            return {};
    }
    std::weak_ptr<FramePool> pool = weak_from_this();
    return std::shared_ptr<CapturedFrame>(frame.release(), [pool](CapturedFrame *f) {
        if (auto p = pool.lock())
            p->giveBack(f);
        else
            delete f;
    });
}

void FramePool::giveBack(CapturedFrame *frame)
{
    std::unique_ptr<CapturedFrame> owned(frame);
    QMutexLocker lock(&m_mutex);
    // Frames of another size belong to a capture that has changed: drop them.
    std::erase_if(m_free, [frame](const std::unique_ptr<CapturedFrame> &f) {
        return f->width() != frame->width() || f->height() != frame->height();
    });
    // With keepFrames 4 and four frames already free, a fifth is deleted when owned leaves scope.
    if (int(m_free.size()) < m_keepFrames)
        m_free.push_back(std::move(owned));
}
