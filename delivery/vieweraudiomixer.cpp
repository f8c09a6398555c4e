/*
 * Mixes desktop and microphone audio into fixed blocks. Each capture's push appends interleaved
 * stereo floats to its own FIFO under the mutex and trims the FIFO to its newest
 * kFifoCapacityFloats. On the pulling side, mixBlocksInto finds how many whole blocks the target
 * lies beyond m_framesProduced, sums both FIFOs through softKnee, pads a short FIFO with silence
 * and consumes what it used. mixDueInto takes its target from the clock started in the
 * constructor, so output follows elapsed time, not input volume.
 */
#include "delivery/vieweraudiomixer.h"

#include <QMutexLocker>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
// 1024 frames × 2 channels = 2048 floats.
constexpr int kBlockFloats = ViewerAudioMixer::kBlockFrames * ViewerAudioMixer::kChannels;
} // namespace

ViewerAudioMixer::ViewerAudioMixer()
{
    // Room for a full FIFO plus a typical push, so trimming never reallocates.
    m_desktop.reserve(kFifoCapacityFloats + 2 * kBlockFloats);
    m_microphone.reserve(kFifoCapacityFloats + 2 * kBlockFloats);
    // Due frames count from here: 100 ms later the target is 4800 frames, which is four whole
    // blocks.
    m_clock.start();
}

void ViewerAudioMixer::pushDesktop(const float *samples, int frames)
{
    push(m_desktop, samples, frames);
}

void ViewerAudioMixer::pushMicrophone(const float *samples, int frames)
{
    push(m_microphone, samples, frames);
}

AudioSink ViewerAudioMixer::desktopSink()
{
    // The lambda keeps `this`, so the mixer must outlive every capture holding the sink. Other
    // formats are dropped, not converted.
    return [this](const float *samples, int frames, int channels, int sampleRate) {
        if (channels == kChannels && sampleRate == kSampleRate)
            pushDesktop(samples, frames);
    };
}

AudioSink ViewerAudioMixer::microphoneSink()
{
    return [this](const float *samples, int frames, int channels, int sampleRate) {
        if (channels == kChannels && sampleRate == kSampleRate)
            pushMicrophone(samples, frames);
    };
}

void ViewerAudioMixer::push(std::vector<float> &fifo, const float *samples, int frames)
{
    if (!samples || frames <= 0)
        return;
    const qsizetype floats = qsizetype(frames) * kChannels;
    // The capture threads and the GUI thread meet at this lock.
    QMutexLocker lock(&m_mutex);
    // A push of 15000 frames (30000 floats) keeps its last 24000 floats and also replaces
    // everything older in the FIFO.
    if (floats >= kFifoCapacityFloats) {
        // Only the newest 250 ms of this push survive anyway.
        fifo.assign(samples + (floats - kFifoCapacityFloats), samples + floats);
        return;
    }
    fifo.insert(fifo.end(), samples, samples + floats);
    // A FIFO at 23000 floats that takes 2048 more loses its oldest 1048.
    if (const qsizetype excess = qsizetype(fifo.size()) - kFifoCapacityFloats; excess > 0)
        fifo.erase(fifo.begin(), fifo.begin() + excess);
}

std::vector<float> ViewerAudioMixer::mixBlocks(qint64 targetFrames)
{
    std::vector<float> out;
    mixBlocksInto(targetFrames, out);
    return out;
}

void ViewerAudioMixer::mixDueInto(std::vector<float> &out)
{
    mixBlocksInto(framesDueAfterMs(m_clock.elapsed()), out);
}

void ViewerAudioMixer::mixBlocksInto(qint64 targetFrames, std::vector<float> &out)
{
    QMutexLocker lock(&m_mutex);
    // The division floors. With a target of 4800 and 3072 produced, 1728 / 1024 gives one block,
    // and the rest waits for a later call. A target at or behind production gives an empty `out`.
    const qint64 blocks = (targetFrames - m_framesProduced) / kBlockFrames;
    if (blocks <= 0) {
        out.clear();
        return;
    }
    out.resize(size_t(blocks) * kBlockFloats);
    float *o = out.data();
    for (qint64 b = 0; b < blocks; ++b, o += kBlockFloats) {
        // A FIFO that runs short contributes silence for the rest of the block.
        const int fromDesktop = int(std::min<size_t>(m_desktop.size(), kBlockFloats));
        const int fromMicrophone = int(std::min<size_t>(m_microphone.size(), kBlockFloats));
        const float *desk = m_desktop.data();
        const float *mic = m_microphone.data();
        int i = 0;
        for (const int both = std::min(fromDesktop, fromMicrophone); i < both; ++i)
            o[i] = softKnee(desk[i] + mic[i]);
        for (; i < fromDesktop; ++i)
            o[i] = softKnee(desk[i]);
        for (; i < fromMicrophone; ++i)
            o[i] = softKnee(mic[i]);
        std::fill(o + i, o + kBlockFloats, 0.0f);
        m_desktop.erase(m_desktop.begin(), m_desktop.begin() + fromDesktop);
        m_microphone.erase(m_microphone.begin(), m_microphone.begin() + fromMicrophone);
    }
    // Production advances by whole blocks however little input there was, which keeps output on
    // the clock's schedule.
    m_framesProduced += blocks * kBlockFrames;
}

qint64 ViewerAudioMixer::framesProduced() const
{
    QMutexLocker lock(&m_mutex);
    return m_framesProduced;
}

float ViewerAudioMixer::softKnee(float sum)
{
    const float magnitude = std::fabs(sum);
    if (magnitude <= kKneeThreshold)
        return sum;
    // For a sum of 1.2, t = 3 and the result is 0.9 + 0.1 × 3/4 = 0.975. Because t/(t+1) < 1, the
    // result stays below 1.0, and copysign restores the sign.
    const float t = (magnitude - kKneeThreshold) / kKneeRange;
    return std::copysign(kKneeThreshold + kKneeRange * t / (t + 1.0f), sum);
}
