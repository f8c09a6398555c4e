#pragma once

#include "capture/avhandles.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QSize>
#include <QString>

#include <functional>

class PacedAudioMix;

// One live FLV output, over RTMP or RTMPS (or to a local file): H.264 as the
// encoder made it and AAC at 48000 Hz stereo encoded from a paced mix. Both
// publishers write through it and word its failures with the texts below,
// each naming the step and FFmpeg's reason for the code it returned.
//
// Every blocking FFmpeg call is bounded: the interrupt callback ends it once
// its deadline has passed (5 s to connect and write the header, 3 s for each
// write), or once the owner's `cancelled` says the output is no longer wanted
// and the call has been waiting `cancelAfterMs`; FFmpeg's own "rw_timeout"
// of 3 s bounds every network operation beneath that. A close after a clean
// run gets one more second for the trailer and the RTMP goodbye, whatever
// `cancelled` says; after a failed call, or when cut, it sends nothing more.
//
// Not thread-safe: one thread does everything, the interrupt callback
// included (FFmpeg calls it from inside the writer's own calls).
// `cancelled` may read flags that other threads set.
class RtmpFlvWriter
{
public:
    static constexpr qint64 kConnectDeadlineMs = 5000;
    static constexpr qint64 kWriteDeadlineMs = 3000;
    static constexpr qint64 kCloseDeadlineMs = 1000;
    static constexpr int kAacBitRate = 160000;

    // The step of open() that failed.
    enum class OpenStep { None, Allocate, VideoStream, AudioTrack, Connect };

    // "Cannot open RTMP/FLV target: Connection refused" and the like.
    static QString openFailureText(OpenStep step, int code);
    static QString headerFailureText(int code);
    static QString writeFailureText(int code);

    RtmpFlvWriter(std::function<bool()> cancelled, qint64 cancelAfterMs);
    ~RtmpFlvWriter();
    RtmpFlvWriter(const RtmpFlvWriter &) = delete;
    RtmpFlvWriter &operator=(const RtmpFlvWriter &) = delete;

    // Sets up a picture track of `videoSizePx` and the sound track, and
    // connects; `caFile` (PEM) replaces the system's authorities for RTMPS.
    // 0, or a negative FFmpeg error code with the step in *failed; nothing
    // stays open after a failure.
    int open(const QString &url, QSize videoSizePx, OpenStep *failed, const QString &caFile = {});
    // Writes the header, with `parameterSets` (Annex B SPS and PPS) as the
    // picture's decoder configuration, none when empty; within what is left
    // of the connect deadline. 0 or a negative FFmpeg error code.
    int writeHeader(const QByteArray &parameterSets);
    // Writes one access unit. Times count from the first unit written (0) and
    // always rise, also when the encoder repeats one.
    int writeVideo(const QByteArray &annexB, bool keyframe, qint64 ptsMs);
    // Mixes, encodes and writes `frames` AAC frames; nothing before the
    // header. *peak, when given, gets the last frame's largest magnitude.
    int writeAudio(PacedAudioMix &mix, int frames, float *peak = nullptr);
    // Ends the output (see above); nothing happens when it is closed.
    void close(bool cut = false);

    bool isOpen() const { return bool(m_format); }
    bool headerWritten() const { return m_headerWritten; }
    int audioFrameSamples() const { return m_audioFrame ? m_audioFrame->nb_samples : 0; }

    // Instead of connecting, every byte of the output goes to this function
    // (tests and benchmarks).
    std::function<void(QByteArrayView)> memoryOutput;

private:
    static int interrupt(void *opaque);
    static int writeToMemory(void *opaque, uint8_t *data, int size);
    int openTracks(QSize videoSizePx, OpenStep *failed);
    int connect(const QByteArray &url, const QString &caFile);
    int useMemoryOutput();
    int drainAac();
    int writeBounded(AVPacket *packet);
    void setDeadline(qint64 fromNowMs);

    const std::function<bool()> m_cancelled;
    const qint64 m_cancelAfterMs;
    qint64 m_deadlineMs = 0;    // wall clock; 0 = none
    qint64 m_callStartedMs = 0; // when the bounded call began
    bool m_closing = false;     // the final second of a clean close
    bool m_failed = false;      // a call failed: the connection is not to be trusted again

    av::FormatCtxPtr m_format;
    av::IoCtxPtr m_memoryIo;           // only when memoryOutput is used
    AVStream *m_videoStream = nullptr; // owned by m_format
    AVStream *m_audioStream = nullptr;
    av::CodecCtxPtr m_aac;
    av::FramePtr m_audioFrame;
    av::PacketPtr m_packet;
    bool m_headerWritten = false;
    qint64 m_firstPtsMs = -1;
    qint64 m_lastPtsMs = -1;
};
