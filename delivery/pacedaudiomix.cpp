/*
 * Two ring buffers, desktop and microphone, are filled from audio callbacks under a mutex and
 * drained at a wall-clock pace. startClock resets both, framesDueAt turns elapsed time into
 * encoder frames owed, and mixInto sums the sources into them. The lowest fill each buffer reaches
 * over a window decides whether standing backlog is trimmed.
 */
#include "delivery/pacedaudiomix.h"

#include <QMutexLocker>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

void PacedAudioMix::Fifo::push(const float *samples, qsizetype count)
{
    const qsizetype capacity = qsizetype(ring.size());
    if (count >= capacity) {
        // Only the newest capacity floats of this push survive anyway.
        std::memcpy(ring.data(), samples + (count - capacity), size_t(capacity) * sizeof(float));
        head = 0;
        size = capacity;
        return;
    }
    // Room is made by dropping the oldest floats. Example: capacity 10, size 8, count 5: three are
    // dropped, head moves by 3, and the size ends at 10.
    const qsizetype drop = std::max<qsizetype>(0, size + count - capacity);
    head = (head + drop) % capacity;
    size -= drop;
    qsizetype tail = (head + size) % capacity;
    const qsizetype first = std::min(count, capacity - tail);
    std::memcpy(ring.data() + tail, samples, size_t(first) * sizeof(float));
    // This second copy wraps the remainder to the ring's start; when everything fitted, count -
    // first is 0 and nothing is copied.
    std::memcpy(ring.data(), samples + first, size_t(count - first) * sizeof(float));
    size += count;
}

float PacedAudioMix::Fifo::take()
{
    // An empty buffer yields silence, so a source that has stopped just adds zeros to the mix.
    if (size == 0)
        return 0.0f;
    const float v = ring[size_t(head)];
    head = (head + 1) % qsizetype(ring.size());
    --size;
    return v;
}

void PacedAudioMix::Fifo::drop(qsizetype count)
{
    count = std::min(count, size);
    head = (head + count) % qsizetype(ring.size());
    size -= count;
}

PacedAudioMix::PacedAudioMix() = default;

void PacedAudioMix::push(Source source, const float *interleaved, int frames)
{
    if (!interleaved || frames <= 0)
        return;
    QMutexLocker lock(&m_mutex);
    // Frames are interleaved stereo, so N frames are N * kChannels floats.
    fifo(source).push(interleaved, qsizetype(frames) * kChannels);
}

AudioSink PacedAudioMix::sink(Source source)
{
    return [this, source](const float *interleaved, int frames, int channels, int sampleRate) {
        // Blocks in any other channel count or rate are dropped, not converted.
        if (channels == kChannels && sampleRate == kSampleRate)
            push(source, interleaved, frames);
    };
}

void PacedAudioMix::startClock()
{
    {
        QMutexLocker lock(&m_mutex);
        m_desktop.clear();
        m_microphone.clear();
    }
    // Counting restarts at zero, and the pending catch-up lets the first framesDueAt return all it
    // owes instead of kFellBehind.
    m_samplesMixed = 0;
    m_trimWindowEnd = kTrimWindowFrames;
    m_catchUpPending = true;
    m_clockAdvanceMs = 0;
    m_clock.start();
}

void PacedAudioMix::advanceClock(qint64 ms)
{
    if (ms <= 0 || !m_clock.isValid())
        return;
    m_clockAdvanceMs += ms;
    m_catchUpPending = true; // the jump is not the clock falling behind
}

int PacedAudioMix::framesDueAt(qint64 elapsedMs, int frameSamples)
{
    if (frameSamples <= 0)
        return 0;
    // samplesMixed * 1000 / 48000 < elapsedMs exactly when samplesMixed < elapsedMs * 48.
    const qint64 missing = elapsedMs * (kSampleRate / 1000) - m_samplesMixed;
    const qint64 due = missing > 0 ? (missing + frameSamples - 1) / frameSamples : 0;
    // After a stall, the trim measurement restarts beyond the frames now due, so the fill seen
    // during the stall does not cause a trim.
    if (missing > kHeldUpFrames) {
        QMutexLocker lock(&m_mutex);
        m_trimWindowEnd = m_samplesMixed + due * frameSamples + kTrimWindowFrames;
        m_desktop.lowest = m_microphone.lowest = std::numeric_limits<qsizetype>::max();
    }
    // std::exchange reads and clears the flag: only the first call after startClock or
    // advanceClock may exceed kMaxFramesPerCall without reporting kFellBehind.
    const bool catchUp = std::exchange(m_catchUpPending, false);
    if (due > kMaxFramesPerCall && !catchUp)
        return kFellBehind;
    return int(std::min<qint64>(due, std::numeric_limits<int>::max()));
}

float PacedAudioMix::mixInto(float *left, float *right, int frames)
{
    float peak = 0.0f;
    QMutexLocker lock(&m_mutex);
    for (int i = 0; i < frames; ++i) {
        // Each buffer holds interleaved pairs, so two takes give left then right.
        const float micLeft = m_microphone.take();
        const float micRight = m_microphone.take();
        const float deskLeft = m_desktop.take();
        const float deskRight = m_desktop.take();
        left[i] = mixSample(micLeft, deskLeft);
        right[i] = mixSample(micRight, deskRight);
        peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
    }
    m_samplesMixed += frames;
    for (Fifo *f : {&m_desktop, &m_microphone}) {
        // lowest is the smallest fill since the window began. At the window's end, a buffer that
        // never fell to kTrimAboveFloats is cut so that low point becomes kTrimToFloats, removing
        // delay that stood the whole window.
        f->lowest = std::min(f->lowest, f->size);
        if (m_samplesMixed >= m_trimWindowEnd) {
            if (f->lowest > kTrimAboveFloats)
                f->drop(f->lowest - kTrimToFloats);
            f->lowest = f->size;
        }
    }
    if (m_samplesMixed >= m_trimWindowEnd)
        m_trimWindowEnd = m_samplesMixed + kTrimWindowFrames;
    return peak;
}

float PacedAudioMix::mixSample(float a, float b)
{
    // A non-finite input mutes the sample, and clamping keeps the sum of two loud sources within
    // [-1, 1].
    if (!std::isfinite(a) || !std::isfinite(b))
        return 0.0f;
    return std::clamp(a + b, -1.0f, 1.0f);
}

qsizetype PacedAudioMix::queuedFloats(Source source) const
{
    QMutexLocker lock(&m_mutex);
    return source == Source::Desktop ? m_desktop.size : m_microphone.size;
}
