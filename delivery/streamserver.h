#pragma once

#include "core/httprequestparser.h"
#include "delivery/httpconnectiongate.h"
#include "delivery/vieweraacencoder.h"
#include "delivery/vieweraudiomixer.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <QtWebSockets/qwebsocketprotocol.h>

#include <functional>
#include <vector>

class AudioCapture;
class QTcpServer;
class QTcpSocket;
class QTimer;
class QWebSocket;
class QWebSocketServer;
class StreamEncoder;
// The meta-object of a pointer property needs its class complete, and the
// capture class lives in another library: moc includes it for its own file.
Q_MOC_INCLUDE("capture/audiocapture.h")

// The local-network viewer: an HTTP page behind the link token and a WebSocket
// stream carrying the live encoder's access units and the mixed desktop and
// microphone sound. Everything but the audio sinks runs on the GUI thread.
class StreamServer : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(StreamEncoder *encoder READ encoder WRITE setEncoder NOTIFY encoderChanged FINAL)
    Q_PROPERTY(int httpPort READ httpPort WRITE setHttpPort NOTIFY portsChanged FINAL)
    Q_PROPERTY(int wsPort READ wsPort WRITE setWsPort NOTIFY portsChanged FINAL)
    Q_PROPERTY(bool lanOnly READ lanOnly WRITE setLanOnly NOTIFY portsChanged FINAL)
    Q_PROPERTY(bool running READ running NOTIFY stateChanged FINAL)
    Q_PROPERTY(int viewers READ viewers NOTIFY stateChanged FINAL)
    Q_PROPERTY(QStringList urls READ urls NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString status READ status NOTIFY stateChanged FINAL)
    Q_PROPERTY(int backlogDrops READ backlogDrops NOTIFY stateChanged FINAL)
    Q_PROPERTY(int latencyMs READ latencyMs NOTIFY latencyChanged FINAL)
    Q_PROPERTY(AudioCapture *desktopAudio READ desktopAudio WRITE setDesktopAudio NOTIFY audioWiringChanged FINAL)
    Q_PROPERTY(
        AudioCapture *microphoneAudio READ microphoneAudio WRITE setMicrophoneAudio NOTIFY audioWiringChanged FINAL)

public:
    // A viewer's send queue above this loses video until the next key frame.
    static constexpr qint64 kMaxBacklogBytes = 6291456;
    static constexpr int kMaxHttpHeadBytes = 16384;
    // An HTTP client has this long for its whole request head, and this long
    // for the whole exchange (answer written included).
    static constexpr int kHttpHeadTimeoutMs = 3000;
    static constexpr int kHttpConnectionTimeoutMs = 10000;
    // Connections at once, in all and from one address. When either is full
    // the unanswered connection silent longest gives way to the newcomer
    // (never one whose request has arrived): clients that never finish
    // cannot shut out one that sends whole requests, even from its own
    // address (see HttpConnectionGate).
    static constexpr int kMaxHttpConnections = 64;
    static constexpr int kMaxHttpConnectionsPerAddress = 32;
    static constexpr int kHttpListenBacklog = 1024;
    // Viewers send only short texts ("key", pings, latency reports); a
    // message or frame above this drops the viewer before it is buffered.
    static constexpr qint64 kMaxViewerMessageBytes = 64 * 1024;
    // Viewers may ask for key frames, but the encoder is shared with the
    // recording and the publishers: at most one request per interval.
    static constexpr int kKeyframeIntervalMs = 1000;
    static constexpr int kMaxPingsPerSecond = 20;

    explicit StreamServer(QObject *parent = nullptr);
    ~StreamServer() override;

    StreamEncoder *encoder() const;
    void setEncoder(StreamEncoder *encoder);
    int httpPort() const { return m_httpPort; }
    void setHttpPort(int port);
    int wsPort() const { return m_wsPort; }
    void setWsPort(int port);
    bool lanOnly() const { return m_lanOnly; }
    void setLanOnly(bool lanOnly);
    bool running() const { return m_wsServer != nullptr; }
    int viewers() const { return int(m_viewers.size()); }
    QStringList urls() const { return m_urls; }
    QString status() const { return m_status; }
    int backlogDrops() const { return m_backlogDrops; }
    int latencyMs() const;
    AudioCapture *desktopAudio() const;
    void setDesktopAudio(AudioCapture *capture);
    AudioCapture *microphoneAudio() const;
    void setMicrophoneAudio(AudioCapture *capture);

    Q_INVOKABLE bool start();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void rotateToken();
    Q_INVOKABLE void broadcastText(const QString &json);

    // Key-frame requests passed on to the encoder so far (after throttling).
    int keyframeRequestsSent() const { return m_keyframeRequestsSent; }

    // The ports actually listened on (differ from the settings when those are 0).
    quint16 listeningHttpPort() const;
    quint16 listeningWsPort() const;

    static QStringList viewerUrls(int port, const QByteArray &token);
    static bool isPrivatePeer(const QHostAddress &address);
    static QByteArray playerPage(int wsPort, const QByteArray &token);

    // Test seam: the clock (ms) that ping windows and the ages and deadlines
    // of HTTP connections read. Without it pings read the wall clock (ms
    // since the epoch) and connections a steady clock.
    void setClockForTesting(std::function<qint64()> clock);
    // HTTP connections the server holds now, answered or not.
    int httpConnectionCount() const;

signals:
    void encoderChanged();
    void portsChanged();
    void stateChanged();
    void latencyChanged();
    void audioWiringChanged();

private:
    // Everything the server keeps about one joined viewer.
    struct Viewer
    {
        bool waitingForKeyFrame = true;
        int latencyMs = -1; // last accepted report, -1 before one
        qint64 pingWindowStartMs = 0;
        int pingsInWindow = 0;
    };
    // One HTTP connection until it is answered and closed.
    struct HttpClient
    {
        QTcpSocket *socket = nullptr;
        HttpRequestParser parser;
        bool answered = false;
    };

    void acceptHttp();
    void handleHttpRequest(QTcpSocket *socket);
    void dropHttpClient(QTcpSocket *socket, bool abort);
    void forgetHttpClient(QTcpSocket *socket);
    HttpClient *httpClient(QTcpSocket *socket);
    void acceptViewer();
    // The answer to one viewer text message (empty: none).
    QByteArray handleViewerText(QWebSocket *socket, const QString &text);
    void removeViewer(QWebSocket *socket);
    void sendVideo(const QByteArray &annexB, bool keyframe, qlonglong ptsMs);
    void audioTick();
    void requestKeyframe();
    void acquireLiveRun();
    void releaseLiveRun();
    void followLiveRun();
    void closeAllViewers(QWebSocketProtocol::CloseCode code, const QString &reason);
    void setStatus(const QString &status);
    void setUrls(const QStringList &urls);
    QByteArray newToken() const;
    void rewireAudio(QPointer<AudioCapture> &slot, int &sinkId, AudioCapture *capture, bool microphone);

    QPointer<StreamEncoder> m_encoder;
    int m_httpPort = 8080;
    int m_wsPort = 8765;
    bool m_lanOnly = true;
    QTcpServer *m_httpServer = nullptr;
    QWebSocketServer *m_wsServer = nullptr;
    QHash<QWebSocket *, Viewer> m_viewers;
    std::vector<HttpClient> m_httpClients; // in the order they were accepted
    QStringList m_urls;
    int m_backlogDrops = 0;
    QString m_lastBroadcast;
    QByteArray m_token;
    QString m_status;
    bool m_holdsLiveRun = false;
    std::function<qint64()> m_clock;
    HttpConnectionGate *m_httpGate = nullptr; // child

    QElapsedTimer m_keyframeClock;     // since the last key-frame request we passed on
    QTimer *m_keyframeTimer = nullptr; // a request that arrived too soon waits here
    int m_keyframeRequestsSent = 0;

    QPointer<AudioCapture> m_desktopAudio;
    QPointer<AudioCapture> m_microphoneAudio;
    int m_desktopSinkId = 0;
    int m_microphoneSinkId = 0;
    ViewerAudioMixer m_mixer;
    ViewerAacEncoder m_aac;
    std::vector<float> m_mixBuffer;
    QTimer *m_audioTimer = nullptr;
};
