/*
 * Shares colour conversions of one frame among encoder threads. The first caller for a given
 * sizes-and-format key adds a pending entry and converts outside the lock. Later callers for that
 * key wait on m_converted until the entry is done, and each gets its own clone.
 */
#include "delivery/conversioncache.h"

#include <QMutexLocker>

av::FramePtr ConversionCache::obtain(QSize sourceSizePx, QSize outputSizePx, AVPixelFormat format,
                                     const std::function<const AVFrame *()> &convert)
{
    std::shared_ptr<Entry> entry;
    {
        QMutexLocker lock(&m_mutex);
        for (const auto &e : m_entries) {
            if (e->sourceSizePx == sourceSizePx && e->outputSizePx == outputSizePx && e->format == format) {
                entry = e;
                break;
            }
        }
        if (entry) {
            // The loop re-checks after every wake, because wakeAll also wakes the waiters of other
            // entries.
            while (!entry->done)
                m_converted.wait(&m_mutex);
            return av::FramePtr(entry->picture ? av_frame_clone(entry->picture.get()) : nullptr);
        }
        entry = std::make_shared<Entry>();
        entry->sourceSizePx = sourceSizePx;
        entry->outputSizePx = outputSizePx;
        entry->format = format;
        m_entries.push_back(entry);
    }
    // Converted outside the lock: other pictures of this frame go on meanwhile.
    const AVFrame *made = convert();
    // av_frame_clone only adds references to the buffers: no pixel copy.
    av::FramePtr kept(made ? av_frame_clone(made) : nullptr);
    // Two clones: one stays in the entry for later callers, and one is returned for this caller to
    // release.
    av::FramePtr result(kept ? av_frame_clone(kept.get()) : nullptr);
    {
        QMutexLocker lock(&m_mutex);
        entry->picture = std::move(kept);
        entry->done = true;
    }
    m_converted.wakeAll();
    // A failed conversion still marks the entry done with a null picture, so waiters get null
    // instead of retrying, and the counter does not rise.
    if (made && m_counter)
        m_counter->fetch_add(1);
    return result;
}

int ConversionCache::conversions() const
{
    QMutexLocker lock(&m_mutex);
    int n = 0;
    for (const auto &e : m_entries)
        n += e->picture ? 1 : 0;
    return n;
}
