#pragma once

#include "capture/audiocapture.h"
#include "delivery/streamencoder.h"
#include "delivery/usertokensource.h"

#include <QByteArrayView>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QThread;
class TwitchPublishIo;
struct TwitchPublishShared;

// Sends the live encoder's H.264 stream, with AAC mixed from the desktop
// audio and the microphone, to a Twitch ingest over RTMP in FLV. One run:
// `start` checks the wiring and the sign-in, caps the live encoder to
// 1920 x 1080 and 6000 kbit/s, asks Twitch for the stream key, picks an
// ingest from Twitch's list and arms the I/O thread, which opens the output
// at the next key frame. There is no reconnect: a run ends with `stop`, with
// the publisher, or at its first failure, whose text stays as the status.
//
// The stream key is a registered secret; every status and log line is
// redacted, and `ingestEndpoint` shows "[REDACTED]" where the key goes.
//
// Threads: properties, `start`, `stop` and the HTTP replies on the GUI
// thread; the output on the I/O thread "twitch-rtmp-io" (TwitchPublishIo),
// which runs for the object's whole life; the sinks on the capture threads.
class TwitchPublish : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(UserTokenSource *auth READ auth WRITE setAuth NOTIFY wiringChanged FINAL)
    Q_PROPERTY(StreamEncoder *encoder READ encoder WRITE setEncoder NOTIFY wiringChanged FINAL)
    Q_PROPERTY(bool publishing READ publishing NOTIFY stateChanged FINAL)
    Q_PROPERTY(AudioCapture *audio READ audio WRITE setAudio NOTIFY wiringChanged FINAL)
    Q_PROPERTY(AudioCapture *mic READ mic WRITE setMic NOTIFY wiringChanged FINAL)
    Q_PROPERTY(QString status READ status NOTIFY stateChanged FINAL)
    Q_PROPERTY(State state READ state NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString ingestName READ ingestName NOTIFY stateChanged FINAL)
    Q_PROPERTY(bool testMode READ testMode WRITE setTestMode NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString ingestEndpoint READ ingestEndpoint NOTIFY stateChanged FINAL)
    Q_PROPERTY(int packetsSent READ packetsSent NOTIFY statsChanged FINAL)
    Q_PROPERTY(double megabytesSent READ megabytesSent NOTIFY statsChanged FINAL)

public:
    // Where the run stands, beside the status text that words it for the
    // operator: decisions read this, never the text.
    enum class State {
        Off,                // no run yet
        NoEncoder,          // refused: no live encoder attached
        NotSignedIn,        // refused: not signed in to Twitch
        EncoderRecording,   // refused or ended: the live encoder records a file
        FetchingKey,        // asking Twitch for the stream key
        KeyFailed,          // ended: the stream key could not be fetched
        SelectingIngest,    // fetching the ingest list
        IngestsFailed,      // ended: the ingest list could not be fetched
        BadTarget,          // ended: the ingest's address is no RTMP(S) target
        WaitingForKeyFrame, // the output opens with the encoder's next key frame
        Live,               // the output is open and sending
        ConnectionFailed,   // ended: opening or writing the output failed
        Stopped,            // stopped by the operator
    };
    Q_ENUM(State)

    static constexpr int kTransferTimeoutMs = 15000;
    static constexpr int kIoThreadWaitMs = 5000;
    static constexpr int kMaxWidth = 1920;
    static constexpr int kMaxHeight = 1080;
    static constexpr int kMaxBitrateKbps = 6000;

    explicit TwitchPublish(QObject *parent = nullptr);
    ~TwitchPublish() override;

    UserTokenSource *auth() const { return m_auth; }
    void setAuth(UserTokenSource *auth);
    StreamEncoder *encoder() const { return m_encoder; }
    void setEncoder(StreamEncoder *encoder);
    AudioCapture *audio() const { return m_audio; }
    void setAudio(AudioCapture *capture);
    AudioCapture *mic() const { return m_mic; }
    void setMic(AudioCapture *capture);
    bool publishing() const;
    QString status() const { return m_status; }
    State state() const { return m_state; }
    QString ingestName() const { return m_ingestName; }
    bool testMode() const { return m_testMode; }
    void setTestMode(bool on);
    QString ingestEndpoint() const { return m_ingestEndpoint; }
    int packetsSent() const;
    double megabytesSent() const;

    // Starts a run; false (with the reason as the status) when it cannot.
    // True without doing anything while a run is under way. Invokable for
    // the interface's panel.
    Q_INVOKABLE bool start();
    // Ends the run, if any. The live encoder's run and the caps stay.
    Q_INVOKABLE void stop();

    // Tests and benchmarks: from the next run on, the FLV output goes to
    // this function instead of the network. Blocks until the I/O thread
    // has taken it.
    void setMemoryOutputForTesting(std::function<void(QByteArrayView)> output);
    // Tests: the I/O thread (to see that it stays responsive).
    QThread *ioThreadForTesting() const { return m_ioThread; }

signals:
    void wiringChanged();
    void stateChanged();
    void statsChanged();

private:
    friend class TwitchPublishIo;

    void requestStreamKey(quint64 run);
    void onStreamKeyReply(QNetworkReply *reply, quint64 run);
    void onIngestsReply(QNetworkReply *reply, quint64 run);
    void beginStreaming(quint64 run);
    // Ends the run with `text` as the status: not publishing, nothing
    // pending, the hold on the live run dropped (the run itself goes on).
    void failRun(State state, const QString &text);
    bool endRun();
    void setStatus(State state, const QString &text);
    void leaveLiveRun();
    int addSampleSink(AudioCapture *capture, bool microphone);
    // From the I/O thread, queued; only the current run counts.
    void onIoReport(quint64 run, const QString &text, bool ended);
    void onIoStats(quint64 run);

    QNetworkAccessManager *m_network = nullptr;
    QPointer<UserTokenSource> m_auth;
    QPointer<StreamEncoder> m_encoder;
    QPointer<AudioCapture> m_audio;
    QPointer<AudioCapture> m_mic;
    int m_audioSinkId = 0;
    int m_micSinkId = 0;
    QMetaObject::Connection m_sizeConnection;
    QMetaObject::Connection m_packetConnection;
    std::shared_ptr<TwitchPublishShared> m_shared;
    const QString m_helixBase;
    const QString m_ingestListUrl;
    bool m_testMode = false;
    QString m_streamKey;
    QString m_publishUrl;
    QString m_ingestName;
    QString m_ingestEndpoint;
    QString m_status;
    State m_state = State::Off;
    QPointer<QNetworkReply> m_reply; // the run's request in flight
    bool m_holdsLiveRun = false;
    QThread *m_ioThread = nullptr;   // no parent: never destroyed while it runs
    TwitchPublishIo *m_io = nullptr; // lives on m_ioThread, deleted as it finishes
};
