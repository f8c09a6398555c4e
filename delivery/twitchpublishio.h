#pragma once

#include "delivery/openingsoundalignment.h"
#include "delivery/pacedaudiomix.h"
#include "delivery/rtmpflvwriter.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QTimer;
class TwitchPublish;

// What a Twitch publisher shares with its I/O thread and its two audio
// sinks. Each of them holds it, so it lives as long as the last of them.
struct TwitchPublishShared
{
    // The current run: a new number at every start and stop and at the
    // publisher's end. Work tagged with another number is stale: its
    // blocking FFmpeg calls are cut short and its reports are dropped.
    std::atomic<quint64> run{0};
    std::atomic<bool> publishing{false};
    std::atomic<bool> awaitingKeyFrame{false};
    std::atomic<int> packetsSent{0};
    std::atomic<qint64> bytesSent{0};
    // Taken to end a run and to count a packet of it before it is written,
    // so that a stop's count holds exactly the packets handed to the output
    // before it, also one whose write is still under way.
    QMutex countMutex;
    // width << 32 | height of the encoder's picture, noted on the encoder's
    // thread as each packet leaves it (the encoder may be gone by the time
    // the I/O thread looks).
    std::atomic<quint64> encoderSize{0};
    // Desktop and microphone, stereo 48000 Hz, filled by the sinks while publishing.
    PacedAudioMix mix;

    QMutex ownerMutex;
    TwitchPublish *owner = nullptr; // cleared by the publisher's destructor
};

// The media side of Twitch publishing, living on the publisher's I/O thread
// ("twitch-rtmp-io"): waits for a key frame once armed, opens the FLV output
// with it, writes every packet of the live encoder, and every 10 ms encodes
// the sound that is due by the audio clock. Audio time 0 is the arrival of
// the opening key packet. The first failure ends the run: the output is
// closed and the publisher is told, with the run's number.
//
// Threads: constructed on the GUI thread, moved to the I/O thread; every
// member function runs there (the publisher posts its calls).
class TwitchPublishIo : public QObject
{
public:
    static constexpr int kTickMs = 10;
    static constexpr int kStatsEveryPackets = 15;
    // A stopped or replaced run cuts short a call that has been waiting this
    // long; a write that goes through at once still goes out, so the output
    // stays whole and the close can end it cleanly.
    static constexpr qint64 kCancelAfterMs = 100;

    explicit TwitchPublishIo(std::shared_ptr<TwitchPublishShared> shared);
    ~TwitchPublishIo() override;

    // The run `run` sends to `url` from its next key packet on, and shows
    // `liveStatus` once the output is open.
    void arm(const QString &url, quint64 run, const QString &liveStatus);
    // Forgets the address and closes the output, if any.
    void disarm();
    // One packet of the live encoder (queued from its thread).
    void onPacket(const QByteArray &annexB, bool keyframe, qint64 ptsMs);

    // Tests and benchmarks: the output goes to this function, not to the network.
    void setMemoryOutput(std::function<void(QByteArrayView)> output) { m_writer.memoryOutput = std::move(output); }

private:
    bool isCurrent() const { return !m_url.isEmpty() && m_run == m_shared->run.load(); }
    bool openOutput(qint64 ptsMs, qint64 arrivalMs);
    bool writeVideo(const QByteArray &annexB, bool keyframe, qint64 ptsMs);
    void tick();
    void endRun(const QString &text);
    void report(const QString &text, bool ended, bool stats);

    std::shared_ptr<TwitchPublishShared> m_shared;
    RtmpFlvWriter m_writer;
    QTimer *m_tickTimer = nullptr;
    QString m_url; // ioUrl: empty while disarmed
    quint64 m_run = 0;
    QString m_liveStatus;
    // Packet arrival minus packet time: the smallest seen since the output
    // opened, the opening packet's time, and how far the sound was moved.
    QElapsedTimer m_arrivalClock;
    OpeningSoundAlignment m_alignment;
};
