#pragma once

#include "core/avhandles.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <atomic>
#include <functional>

class PacedAudioMix;

// The FLV output of one Twitch run: H.264 as the encoder made it and AAC
// (48000 Hz stereo) encoded from the paced mix, over RTMP or RTMPS.
//
// Every blocking FFmpeg call is bounded: the interrupt callback ends it when
// the run was cancelled (`cancelled` returns true: a stop, a newer run, the
// publisher's end) and it has waited 100 ms, or when its deadline passed (5 s
// to connect, 3 s for the header and for each write), on top of FFmpeg's own
// "rw_timeout" of 3 s.
// A close after a clean run gets one more second for the trailer and the
// RTMP goodbye; after a failure it sends nothing more.
//
// Not thread-safe: one thread (the publisher's I/O thread) does everything.
class TwitchMuxer
{
public:
    static constexpr qint64 kConnectDeadlineMs = 5000;
    static constexpr qint64 kWriteDeadlineMs = 3000;
    static constexpr qint64 kCloseDeadlineMs = 1000;
    // A cancelled run cuts short a call that has been waiting this long; a
    // write that goes through at once still goes out, so the output stays
    // whole and the close can end it cleanly.
    static constexpr qint64 kCancelAfterMs = 100;
    static constexpr int kAacBitRate = 160000;

    enum class Written { Yes, Dropped, Failed };

    explicit TwitchMuxer(std::function<bool()> cancelled);
    ~TwitchMuxer();
    TwitchMuxer(const TwitchMuxer &) = delete;
    TwitchMuxer &operator=(const TwitchMuxer &) = delete;

    // Connects and sets up both tracks; the header waits for the first key
    // packet. An even size is used (1281 x 721 opens 1280 x 720). False with
    // the status text in *error.
    bool open(const QString &url, int width, int height, QString *error);
    bool isOpen() const { return bool(m_format); }
    bool headerWritten() const { return m_headerWritten; }

    // Writes one access unit; the first one written must be a key packet,
    // which also gives the header its parameter sets. Times start at 0 with
    // that packet and always rise. Failed sets *error.
    Written writeVideo(const QByteArray &annexB, bool keyframe, qint64 ptsMs, QString *error);
    // Mixes and writes `frames` AAC frames; nothing before the header. False
    // with *error when a frame could not be encoded or written.
    bool writeAudio(PacedAudioMix &mix, int frames, QString *error);
    int audioFrameSamples() const;

    // Ends the output; a run whose writes all went through gets its
    // trailer. Nothing happens when closed.
    void close();

    qint64 lastPtsMs() const { return m_lastPtsMs; }

    // Instead of connecting, every byte of the output goes to this function
    // (tests and benchmarks).
    std::function<void(QByteArrayView)> memoryOutput;

private:
    static int interrupt(void *opaque);
    static int writeToMemory(void *opaque, uint8_t *data, int size);
    bool openAudio(QString *error);
    bool writeInterleaved(AVPacket *packet, QString *error);
    void setDeadline(qint64 fromNowMs);

    std::function<bool()> m_cancelled;
    qint64 m_deadlineMs = 0;    // wall clock; 0 = none; read by the callback on this thread
    qint64 m_callStartedMs = 0; // when the bounded call began
    bool m_closing = false;     // the final second of a clean close
    bool m_failed = false;      // a write failed: the connection is not to be trusted again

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
