#pragma once

#include "capture/audiosink.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QtGlobal>

#include <limits>
#include <vector>

// The publishers' sound track before AAC: desktop audio plus microphone, both
// interleaved stereo float at 48000 Hz, mixed into encoder frames at the pace
// of the mix's own audio clock rather than of either capture. A source that
// stops, stalls or was never opened reads as silence, so the track never
// pauses (an FLV muxer holds all video back while an audio track is silent
// on the wire); a source that runs ahead loses its oldest samples, so its
// delay never grows past the FIFO's 2 s. The FIFOs hold 2 s so that a
// mixing thread held up on a busy machine for less than that finds every
// sample still there when it catches up, instead of silence in their place.
//
// Threads: push (and the sinks) from any thread; the clock and the mixing
// from the one thread that encodes.
class PacedAudioMix
{
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr qsizetype kFifoCapacityFloats = 192000; // 96000 stereo frames, 2 s
    // More encoder frames than this due at one call means the encoding
    // thread was held up: the clock fell behind.
    static constexpr int kMaxFramesPerCall = 20;
    static constexpr int kFellBehind = -1;
    // A backlog that a FIFO kept through a whole second of mixing was never
    // needed to bridge a gap: it only delays the sound against the picture
    // (a late burst, or a capture that delivered ahead). Above 50 ms it is
    // cut back to 20 ms.
    static constexpr qint64 kTrimWindowFrames = kSampleRate;
    static constexpr qsizetype kTrimAboveFloats = 2400 * kChannels;
    static constexpr qsizetype kTrimToFloats = 960 * kChannels;
    // More than this much sound due at one call: the mixing thread was held
    // up, and the backlog is what arrived meanwhile, about to be mixed as it
    // catches up. The trim window starts again, so that backlog is not cut.
    static constexpr qint64 kHeldUpFrames = kSampleRate / 10; // 100 ms

    enum class Source { Desktop, Microphone };

    PacedAudioMix();

    // Appends interleaved stereo 48000 Hz frames; a full FIFO drops its oldest.
    void push(Source source, const float *interleaved, int frames);
    // A sink for AudioCapture::addSink that pushes stereo 48000 Hz blocks and
    // drops anything else. It holds a pointer to this mix.
    AudioSink sink(Source source);

    // Audio time 0 is now: both FIFOs are emptied (what came before belongs
    // to no picture of the output) and nothing has been mixed yet. The first
    // framesDue after this may catch up on any amount, so the time an output
    // takes to connect after its opening key frame is filled, not counted as
    // falling behind.
    void startClock();
    bool clockStarted() const { return m_clock.isValid(); }
    qint64 clockMs() const { return m_clock.isValid() ? m_clock.elapsed() + m_clockAdvanceMs : 0; }
    // Moves audio time 0 `ms` earlier: that much more sound is due at once
    // (the next framesDue may catch up on it), so what is heard from now on
    // comes that much later on the track's time line. For a picture whose
    // time 0 turns out to lie earlier than the moment the clock started.
    void advanceClock(qint64 ms);

    // Encoder frames of frameSamples each that are due once clockMs reaches
    // elapsedMs: enough that samplesMixed * 1000 / 48000 is no longer below
    // it. kFellBehind when more than kMaxFramesPerCall are due (except at the
    // catch-up call).
    int framesDueAt(qint64 elapsedMs, int frameSamples);
    int framesDue(int frameSamples) { return framesDueAt(clockMs(), frameSamples); }

    // Takes `frames` stereo frames from each FIFO (silence where one runs
    // short), mixes them into the two planes and returns the largest
    // magnitude written. samplesMixed grows by `frames`.
    float mixInto(float *left, float *right, int frames);
    // Sample frames mixed since startClock: the pts of the next frame.
    qint64 samplesMixed() const { return m_samplesMixed; }

    // a + b limited to -1..1; 0 when either is infinite or not a number.
    static float mixSample(float a, float b);

    // Floats waiting in a FIFO (tests, benchmarks).
    qsizetype queuedFloats(Source source) const;

private:
    // A fixed ring of interleaved floats: pushing and taking never allocate.
    struct Fifo
    {
        std::vector<float> ring = std::vector<float>(size_t(kFifoCapacityFloats));
        qsizetype head = 0; // oldest float
        qsizetype size = 0;
        // The smallest backlog left after a mix in this trim window.
        qsizetype lowest = std::numeric_limits<qsizetype>::max();
        void push(const float *samples, qsizetype count);
        float take(); // 0 when empty
        void drop(qsizetype count);
        void clear()
        {
            head = size = 0;
            lowest = std::numeric_limits<qsizetype>::max();
        }
    };
    Fifo &fifo(Source source) { return source == Source::Desktop ? m_desktop : m_microphone; }

    mutable QMutex m_mutex; // guards both FIFOs
    Fifo m_desktop;
    Fifo m_microphone;
    QElapsedTimer m_clock;
    qint64 m_clockAdvanceMs = 0;
    qint64 m_samplesMixed = 0;
    qint64 m_trimWindowEnd = kTrimWindowFrames;
    bool m_catchUpPending = false;
};
