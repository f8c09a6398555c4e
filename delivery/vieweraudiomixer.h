#pragma once

#include "capture/audiosink.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QtGlobal>

#include <vector>

// The browsers' one sound track before encoding: what the PC plays plus the
// microphone, summed through a soft knee into fixed blocks of 1024 stereo
// frames at 48000 Hz.
//
// The two captures push into their own FIFO on their capture threads; the
// viewer server pulls on the GUI thread, paced by the mixer's own audio clock
// rather than by either capture, so a capture that stops or stalls reads as
// silence and one that runs fast loses its oldest samples.
class ViewerAudioMixer
{
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kBlockFrames = 1024;
    static constexpr int kFifoCapacityFloats = 24000; // 12000 stereo frames, 250 ms
    static constexpr float kKneeThreshold = 0.9f;
    static constexpr float kKneeRange = 0.1f; // what is left above the threshold

    ViewerAudioMixer(); // starts the audio clock

    // Append interleaved stereo frames; a FIFO keeps only its newest 24000 floats.
    void pushDesktop(const float *samples, int frames);
    void pushMicrophone(const float *samples, int frames);

    // Sinks for AudioCapture::addSink: stereo 48000 Hz goes to the FIFO,
    // anything else is dropped. They hold a pointer to this mixer.
    AudioSink desktopSink();
    AudioSink microphoneSink();

    // The mixed interleaved samples of every whole block due by targetFrames
    // (counted from the first block), possibly none. mixBlocksInto reuses
    // `out` and so allocates nothing once it has grown.
    std::vector<float> mixBlocks(qint64 targetFrames);
    void mixBlocksInto(qint64 targetFrames, std::vector<float> &out);
    // Mixes what the audio clock has made due by now.
    void mixDueInto(std::vector<float> &out);
    static qint64 framesDueAfterMs(qint64 elapsedMs) { return elapsedMs * (kSampleRate / 1000); }

    qint64 framesProduced() const;

    // Passes |s| <= 0.9 unchanged and bends the rest towards, never onto, 1.0.
    static float softKnee(float sum);

private:
    void push(std::vector<float> &fifo, const float *samples, int frames);

    mutable QMutex m_mutex; // guards both FIFOs and m_framesProduced
    std::vector<float> m_desktop;
    std::vector<float> m_microphone;
    qint64 m_framesProduced = 0;
    QElapsedTimer m_clock;
};
