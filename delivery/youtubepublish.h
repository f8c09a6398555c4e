#pragma once

#include "delivery/streamencoder.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class QThread;
class YouTubeMediaWorker;

// Sends the live encoder's H.264 packets, with AAC audio that it captures
// itself (a microphone, what the PC plays, or silence), to the RTMPS ingest of
// a prepared YouTube broadcast. Each feed runs in a YouTubeMediaWorker on a
// thread of its own; a failure there ends the feed (no reconnect) and leaves
// the worker's text as the status. Sending is not going public: the YouTube
// service moves the broadcast itself.
//
// The stream name is a secret: it and the full target are registered in
// setTarget, and every status and FFmpeg log line is redacted.
//
// Threads: everything here runs on the GUI thread; the worker reports back
// through queued calls.
class YouTubePublish : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(StreamEncoder *encoder READ encoder WRITE setEncoder NOTIFY changed FINAL)
    Q_PROPERTY(bool publishing READ publishing NOTIFY changed FINAL)
    Q_PROPERTY(QString status READ status NOTIFY changed FINAL)
    Q_PROPERTY(State state READ state NOTIFY changed FINAL)
    Q_PROPERTY(bool microphoneEnabled READ microphoneEnabled WRITE setMicrophoneEnabled NOTIFY changed FINAL)
    Q_PROPERTY(bool desktopAudioEnabled READ desktopAudioEnabled WRITE setDesktopAudioEnabled NOTIFY changed FINAL)
    Q_PROPERTY(QString microphoneId READ microphoneId WRITE setMicrophoneId NOTIFY changed FINAL)
    Q_PROPERTY(QVariantList microphones READ microphones NOTIFY changed FINAL)
    Q_PROPERTY(int packetsSent READ packetsSent NOTIFY changed FINAL)
    Q_PROPERTY(double megabytesSent READ megabytesSent NOTIFY changed FINAL)
    Q_PROPERTY(double audioPeak READ audioPeak NOTIFY changed FINAL)

public:
    // Where the feed stands, beside the status text that words it for the
    // operator: decisions read this, never the text.
    enum class State {
        Off,              // no feed yet
        Busy,             // refused: a feed is running or still stopping
        NoTarget,         // refused: no encoder, or no broadcast bound
        NeedsH264,        // refused: the shared encoder is in HEVC mode
        EncoderRecording, // refused: the shared encoder records a file
        Starting,         // waiting for the first H.264 key frame
        Sending,          // the output is open and sending
        QueueFull,        // a packet found the queue full; the feed ends at the worker's next tick
        FeedFailed,       // ended: the media worker failed (connection, audio, writes, time-outs)
        Stopped,          // stopped by the operator
    };
    Q_ENUM(State)

    static constexpr int kMaxQueuedPackets = 90;
    static constexpr qint64 kMaxQueuedBytes = 33554432; // 32 MiB

    explicit YouTubePublish(QObject *parent = nullptr);
    ~YouTubePublish() override;

    StreamEncoder *encoder() const { return m_encoder; }
    void setEncoder(StreamEncoder *encoder);
    bool publishing() const { return m_publishing; }
    QString status() const { return m_status; }
    State state() const { return m_state; }
    bool microphoneEnabled() const { return m_microphoneEnabled; }
    void setMicrophoneEnabled(bool on);
    bool desktopAudioEnabled() const { return m_desktopAudioEnabled; }
    void setDesktopAudioEnabled(bool on);
    QString microphoneId() const { return m_microphoneId; }
    void setMicrophoneId(const QString &id);
    // A new list at every read: "Default microphone" (id empty), then every
    // input Qt Multimedia lists ({"id", "name"}).
    QVariantList microphones() const;
    int packetsSent() const { return m_packetsSent; }
    double megabytesSent() const { return double(m_bytesSent) / 1048576.0; }
    double audioPeak() const { return m_audioPeak; }

    // The ingest of the bound broadcast: an RTMPS address of YouTube's ingest
    // and the stream name. False (nothing changes) while publishing or for
    // anything else. Emits nothing.
    bool setTarget(const QString &ingestAddress, const QString &streamName);
    void clearTarget(); // not while publishing; emits nothing

    // Starts a feed; false with the reason in status.
    bool start();
    // Ends the feed, if any. Neither ends the encoder's run for others nor
    // forgets the target.
    Q_INVOKABLE void stop();

signals:
    void changed();
    void stopped();

private:
    void onPacket(const QByteArray &annexB, bool keyframe, qlonglong ptsMs);
    void setStatus(State state, const QString &text);
    void onWorkerStatus(quint64 feed, const QString &text, bool ok);
    void onWorkerStats(quint64 feed, int packets, qint64 bytes, double peak);
    void onThreadFinished(QThread *thread);
    void releaseEncoder();

    QPointer<StreamEncoder> m_encoder;
    QThread *m_thread = nullptr; // child; exists from start until it has finished
    QPointer<YouTubeMediaWorker> m_worker;
    quint64 m_feed = 0; // counts feeds, so a late report of an old one changes nothing
    bool m_holdsLiveRun = false;
    QString m_targetUrl;
    QString m_microphoneId;
    QString m_status;
    State m_state = State::Off;
    bool m_publishing = false;
    bool m_microphoneEnabled = false;
    bool m_desktopAudioEnabled = false;
    int m_packetsSent = 0;
    qint64 m_bytesSent = 0;
    double m_audioPeak = 0;
};
