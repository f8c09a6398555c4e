#pragma once

#include "delivery/feedaudiocapture.h"
#include "delivery/openingsoundalignment.h"
#include "delivery/pacedaudiomix.h"
#include "delivery/rtmpflvwriter.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>

class QTimer;

// One encoder packet waiting for the media worker.
struct QueuedPacket
{
    QByteArray annexB; // an H.264 access unit with start codes (shared, not copied)
    bool keyframe = false;
    qint64 ptsMs = 0;
    int width = 0; // the encoder's output size when the packet was queued
    int height = 0;
    qint64 arrivalMs = 0; // the worker's arrivalMs() when the packet was queued
};

// Carries one YouTube feed from its first key frame to its end, on a thread of
// its own driven by a 10 ms timer: opens FLV over RTMPS at the first key
// packet, writes every queued packet with rising millisecond times, captures
// its own audio and encodes it as AAC at the pace of an audio clock, and ends
// the feed at the first failure of any kind, reporting it once.
//
// Every blocking FFmpeg call is bounded by the writer's deadlines (5 s to
// connect and write the header, 3 s a write), and abortRequested cuts it
// short at once.
//
// Threads: constructed on the GUI thread, then moved to its own; everything
// but the queue and the two atomic flags belongs to that thread. The
// publisher fills the queue under queueMutex and sets the flags.
class YouTubeMediaWorker : public QObject
{
public:
    static constexpr int kTickMs = 10;
    static constexpr qint64 kKeyframeWaitMs = 15000;

    YouTubeMediaWorker(const QString &targetUrl, bool microphoneEnabled, bool desktopAudioEnabled,
                       const QString &microphoneId);
    ~YouTubeMediaWorker() override;

    // How long the feed waits for its first key frame; before the thread starts.
    void setKeyframeWaitMs(qint64 ms) { m_keyframeWaitMs = ms; }

    void init();  // the thread's started: the tick timer and the key-frame clock
    void tick();  // the timer's slot
    void close(); // ends everything; idempotent

    // A clock started with the worker, read from any thread: the publisher
    // stamps each packet with it as it queues it.
    qint64 arrivalMs() const { return m_arrivalClock.elapsed(); }

    std::atomic<bool> abortRequested{false};
    std::function<void(const QString &text, bool ok)> statusCallback; // set before the thread starts
    std::function<void(int packets, qint64 bytes, double peak)> statsCallback;

    QMutex queueMutex; // guards queue and queuedBytes
    QList<QueuedPacket> queue;
    qint64 queuedBytes = 0;
    std::atomic<bool> overflowed{false};

private:
    void fail(const QString &text);
    bool openOutput(const QueuedPacket &key);
    bool writeVideo(const QueuedPacket &packet);

    const QString m_targetUrl;
    const QString m_microphoneId;
    const bool m_microphoneEnabled;
    const bool m_desktopAudioEnabled;

    bool m_ended = false;
    bool m_outputOpen = false;
    QTimer *m_tickTimer = nullptr;
    QElapsedTimer m_startClock;
    qint64 m_keyframeWaitMs = kKeyframeWaitMs;

    RtmpFlvWriter m_writer;
    int m_videoWidth = 0;
    int m_videoHeight = 0;

    qint64 m_bytesSent = 0;
    int m_packetsSent = 0;
    float m_audioPeak = 0;

    PacedAudioMix m_mix;
    FeedAudioCapture m_audio;

    // Started in the constructor, before any packet is queued: what the
    // packets' arrival times and the sound's alignment are read on.
    QElapsedTimer m_arrivalClock;
    OpeningSoundAlignment m_alignment;
};
