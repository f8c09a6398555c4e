/*
 * Routes the frames of one desktop source to many encoders. forSource keeps one fanout per source
 * in a process-wide registry of weak pointers, so the encoders of a source share it and it dies
 * with its last owner. The first add attaches this object as the source's shared frame sink, and
 * the last remove detaches it, both outside m_mutex. deliver hands each frame, with a new
 * ConversionCache, to every encoder that wants frames.
 */
#include "delivery/encoderfanout.h"

#include "capture/desktopduplicator.h"
#include "capture/framepool.h"
#include "delivery/conversioncache.h"
#include "delivery/streamencoder.h"

#include <QHash>
#include <QMutexLocker>

#include <utility>

namespace {
struct Registry
{
    QMutex mutex;
    // Keyed by the source's address; the entry's own guarded pointer tells a
    // live source from a new object that reuses a dead one's address.
    QHash<DesktopDuplicator *, std::pair<QPointer<DesktopDuplicator>, std::weak_ptr<EncoderFanout>>> fanouts;
};
Registry &registry()
{
    static Registry r;
    return r;
}
} // namespace

std::shared_ptr<EncoderFanout> EncoderFanout::forSource(DesktopDuplicator *source)
{
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    auto it = r.fanouts.find(source);
    // The stored guarded pointer becomes null once the old source is destroyed, so a new object at
    // the same address gets a new fanout.
    if (it != r.fanouts.end() && it->first == source) {
        if (auto existing = it->second.lock())
            return existing;
    }
    std::shared_ptr<EncoderFanout> fanout(new EncoderFanout(source));
    r.fanouts.insert(source, {QPointer<DesktopDuplicator>(source), fanout});
    return fanout;
}

EncoderFanout::EncoderFanout() : m_pool(FramePool::create()) {}

EncoderFanout::EncoderFanout(DesktopDuplicator *source) : m_source(source), m_pool(FramePool::create()) {}

EncoderFanout::~EncoderFanout()
{
    attach(false);
    if (!m_source)
        return;
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    auto it = r.fanouts.find(m_source.data());
    // Erased only when expired: if forSource has already put a live fanout under this address,
    // that entry stays.
    if (it != r.fanouts.end() && it->second.expired())
        r.fanouts.erase(it);
}

void EncoderFanout::attach(bool on)
{
    // Never under m_mutex: the source takes its sink mutex first (lock order).
    if (!m_source)
        return;
    if (!on) {
        m_source->setFrameSink(this, {});
        return;
    }
    // Captures this; the destructor detaches before the members go.
    m_source->setSharedFrameSink(this, [this](const SharedFrame &frame) { deliver(frame); });
}

void EncoderFanout::add(StreamEncoder *encoder)
{
    bool first = false;
    {
        QMutexLocker lock(&m_mutex);
        if (m_encoders.contains(encoder))
            return;
        first = m_encoders.isEmpty();
        m_encoders.append(encoder);
    }
    // Attaches after m_mutex is released, to keep the lock order.
    if (first)
        attach(true);
}

void EncoderFanout::remove(StreamEncoder *encoder)
{
    bool last = false;
    {
        QMutexLocker lock(&m_mutex);
        // An encoder that was never added returns here without detaching.
        if (!m_encoders.removeOne(encoder))
            return;
        last = m_encoders.isEmpty();
    }
    if (last)
        attach(false);
}

void EncoderFanout::deliver(const SharedFrame &frame)
{
    std::shared_ptr<ConversionCache> conversions;
    // Held while frames are posted, so remove() waits for a delivery in progress. This is why no
    // later frame reaches a removed encoder.
    QMutexLocker lock(&m_mutex);
    for (StreamEncoder *encoder : std::as_const(m_encoders)) {
        if (!encoder->wantsFrames())
            continue;
        // Made lazily, so nothing is allocated when no encoder runs; every cache raises the shared
        // m_conversions counter.
        if (!conversions)
            conversions = std::make_shared<ConversionCache>(m_conversions);
        encoder->postFrame(frame, conversions);
    }
}

void EncoderFanout::deliver(const uchar *bits, int bytesPerLine, int width, int height, qint64 timestampMs)
{
    std::shared_ptr<CapturedFrame> frame = m_pool->take(width, height);
    // When the pool gives no frame, this frame is dropped.
    if (!frame)
        return;
    frame->copyFrom(bits, bytesPerLine);
    frame->setTimestampMs(timestampMs);
    deliver(SharedFrame(frame));
}
