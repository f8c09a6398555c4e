#pragma once

#include "core/httprequestparser.h"
#include "delivery/httpconnectiongate.h"
#include "delivery/vieweraacencoder.h"
#include "delivery/vieweraudiomixer.h"
#include "delivery/viewerqueue.h"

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
class StreamEncoder;
class WebSocketListener;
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
    // Only this computer and the local network (peeraddress::isLocalPeer)
    // are served; other peers are cut before anything is read.
    Q_PROPERTY(bool lanOnly READ lanOnly WRITE setLanOnly NOTIFY portsChanged FINAL)
    Q_PROPERTY(bool running READ running NOTIFY stateChanged FINAL)
    Q_PROPERTY(int viewers READ viewers NOTIFY stateChanged FINAL)
    Q_PROPERTY(QStringList urls READ urls NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString status READ status NOTIFY stateChanged FINAL)
    Q_PROPERTY(State state READ state NOTIFY stateChanged FINAL)
    Q_PROPERTY(int backlogDrops READ backlogDrops NOTIFY stateChanged FINAL)
    Q_PROPERTY(int latencyMs READ latencyMs NOTIFY latencyChanged FINAL)
    Q_PROPERTY(AudioCapture *desktopAudio READ desktopAudio WRITE setDesktopAudio NOTIFY audioWiringChanged FINAL)
    Q_PROPERTY(
        AudioCapture *microphoneAudio READ microphoneAudio WRITE setMicrophoneAudio NOTIFY audioWiringChanged FINAL)

public:
    // What the server is doing, beside the status text that words it for
    // the operator: decisions read this, never the text. A failed start
    // stays until the next start or stop.
    enum class State {
        Off,     // not started, or stopped
        Running, // listening, with or without viewers
        // The last start failed: no live encoder, or a port that could not
        // be opened (the status says which, and names the port).
        StartFailed,
    };
    Q_ENUM(State)

    // A viewer's send queue above this loses video until the next key frame.
    static constexpr qint64 kMaxBacklogBytes = 6291456;
    // All viewers' send queues together stay within about this: with many
    // viewers each may hold its share of it (less than kMaxBacklogBytes),
    // so viewers that never read cannot hold the machine's memory.
    static constexpr qint64 kMaxTotalBacklogBytes = 50331648;
    // A viewer whose queue went over its share and has not come back under
    // half of it this long, or whose connection has taken nothing of what
    // waits for it this long, is not reading: it is dropped (its queue freed
    // at once); the page connects again.
    static constexpr int kStalledViewerMs = 5000;
    // What is sent to a viewer waits in a queue of the server's own, and its
    // socket is handed at most about this much at a time (and one message
    // more), while the system's send buffer beneath it is held at
    // kSocketSendBufferBytes (where it would grow to megabytes): pictures
    // still in the queue can be dropped, bytes handed on cannot.
    static constexpr qint64 kSocketHandOverBytes = 128 * 1024;
    static constexpr int kSocketSendBufferBytes = 128 * 1024;
    // A viewer whose queue holds more than this much of the stream (its
    // oldest message has waited this long) takes it slower than it comes:
    // its queued pictures go, up to the newest key frame that is not that
    // late; without one it waits for the next key frame, which is asked for.
    // What it then shows stays near live instead of falling further behind.
    // Below the page's own limit (a second behind the server's clock), so
    // that what the server lets through is not dropped by the page again.
    static constexpr int kMaxQueuedMs = 750;
    // A viewer whose connection has taken nothing this long counts as behind
    // (one that makes room for a newcomer).
    static constexpr int kStuckViewerMs = 1000;
    // Viewers at once. A newcomer beyond them takes the place of a viewer
    // that is over its share (the longest over), otherwise it is refused
    // with close code kCloseTryAgainLater and the page tries again (the
    // registered 1013 is taken for a protocol error by some clients, Qt's
    // among them: a code of the private range instead).
    static constexpr int kMaxViewers = 32;
    static constexpr int kCloseTryAgainLater = 4013;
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
    // Connections taken from that queue in one turn of the event loop, so
    // that peers reconnecting as soon as they are cut cannot hold one turn.
    static constexpr int kHttpAcceptsPerTurn = 16;
    // Stream connections whose upgrade head is still arriving: at most this
    // many, in all and from one address (the silent longest gives way, as on
    // the page), and a head may not grow past this many bytes.
    static constexpr int kMaxPendingUpgrades = 32;
    static constexpr int kMaxPendingUpgradesPerAddress = 8;
    static constexpr int kMaxUpgradeHeadBytes = 8192;
    // Viewers send only short texts ("key", pings, latency reports); a
    // message or frame above this drops the viewer before it is buffered.
    static constexpr qint64 kMaxViewerMessageBytes = 64 * 1024;
    // Viewers may ask for key frames, but the encoder is shared with the
    // recording and the publishers: at most one request per interval.
    static constexpr int kKeyframeIntervalMs = 1000;
    static constexpr int kMaxPingsPerSecond = 20;
    // Pages report their latency once a second: more reports than this in a
    // second from one viewer are ignored, and latencyMs changes (and is
    // announced) at most once per interval, however many viewers report.
    static constexpr int kMaxLatencyReportsPerSecond = 4;
    static constexpr int kLatencyUpdateIntervalMs = 1000;
    // Besides its video: what one address's viewers may have queued together
    // before their reading stops (each viewer's own share is its backlog
    // share above), and what is read from one viewer in a second; reading
    // also stops while a viewer is over its share, so that pings it never
    // reads the answers to cannot pile up (see WebSocketQueueShare).
    static constexpr qint64 kMaxBacklogBytesPerAddress = 2 * kMaxBacklogBytes;
    static constexpr qint64 kMaxViewerReadBytesPerSecond = 64 * 1024;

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
    State state() const { return m_state; }
    int backlogDrops() const { return m_backlogDrops; }
    int latencyMs() const { return m_latencyMs; }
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
    // Times a viewer more than kMaxQueuedMs behind had its queued pictures
    // dropped (not backlog drops: those mean a queue over its byte share).
    int catchUps() const { return m_catchUps; }
    // Bytes held for the viewers now: their queues and their sockets'.
    qint64 heldBytes() const;

    // The ports actually listened on (differ from the settings when those are 0).
    quint16 listeningHttpPort() const;
    quint16 listeningWsPort() const;

    static QStringList viewerUrls(int port, const QByteArray &token);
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
        qint64 latencyWindowStartMs = 0;
        int latencyReportsInWindow = 0;
        qint64 pingWindowStartMs = 0;
        int pingsInWindow = 0;
        qint64 overBacklogSinceMs = -1; // on backlogClockMs(); -1 while it keeps up
        ViewerQueue queue;              // what waits for its socket, on backlogClockMs()
        qint64 socketBytes = 0;         // waiting in its socket after the last hand-over
        qint64 lastTakenMs = 0;         // on backlogClockMs(): its socket last took bytes (or held none)
        int catchUps = 0;
    };
    // One HTTP connection until it is answered and closed.
    struct HttpClient
    {
        QTcpSocket *socket = nullptr;
        HttpRequestParser parser;
        bool answered = false;
    };

    void acceptHttp(QTcpSocket *socket);
    void handleHttpRequest(QTcpSocket *socket);
    void dropHttpClient(QTcpSocket *socket, bool abort);
    void forgetHttpClient(QTcpSocket *socket);
    HttpClient *httpClient(QTcpSocket *socket);
    void acceptViewer();
    // The answer to one viewer text message (empty: none).
    QByteArray handleViewerText(QWebSocket *socket, const QString &text);
    // dropReason: cut by the server (aborted at once, its queue freed), else the viewer left.
    void removeViewer(QWebSocket *socket, const char *dropReason = nullptr);
    // The bytes one viewer may have waiting now, given how many there are.
    qint64 viewerBacklogShareBytes() const;
    // What waits for the viewer: its queue and its socket's bytes.
    static qint64 backlogBytes(const QWebSocket *socket, const Viewer &viewer);
    // Notes when the viewer went over its share, and drops it (true) once
    // it has stayed behind for kStalledViewerMs, or its connection has
    // taken nothing for that long.
    bool dropIfStalled(QWebSocket *socket, Viewer &viewer, qint64 shareBytes);
    // Since when the viewer has been behind (over its share, or taking
    // nothing for kStuckViewerMs); -1 while it keeps up.
    qint64 behindSinceMs(const Viewer &viewer, qint64 nowMs) const;
    bool makeRoomForViewer();
    // Drops what is too late in the viewer's queue (see kMaxQueuedMs).
    void catchUp(QWebSocket *socket, Viewer &viewer, qint64 nowMs);
    // Cuts the viewers that stopped reading, keeps the others near live and
    // hands their sockets what they have room for.
    void serviceViewers();
    void handOver(QWebSocket *socket);
    void updateLatency();
    qint64 backlogClockMs() const;
    void sendVideo(const QByteArray &annexB, bool keyframe, qlonglong ptsMs);
    void audioTick();
    void requestKeyframe();
    void acquireLiveRun();
    void releaseLiveRun();
    void followLiveRun();
    void closeAllViewers(QWebSocketProtocol::CloseCode code, const QString &reason);
    void setStatus(const QString &status);
    void setStatus(State state, const QString &status);
    void setUrls(const QStringList &urls);
    QByteArray newToken() const;
    void rewireAudio(QPointer<AudioCapture> &slot, int &sinkId, AudioCapture *capture, bool microphone);

    QPointer<StreamEncoder> m_encoder;
    int m_httpPort = 8080;
    int m_wsPort = 8765;
    bool m_lanOnly = true;
    QTcpServer *m_httpServer = nullptr;
    WebSocketListener *m_wsServer = nullptr; // child while running
    QHash<QWebSocket *, Viewer> m_viewers;
    std::vector<HttpClient> m_httpClients; // in the order they were accepted
    QStringList m_urls;
    int m_backlogDrops = 0;
    QString m_lastBroadcast;
    QByteArray m_token;
    QString m_status;
    State m_state = State::Off;
    bool m_holdsLiveRun = false;
    std::function<qint64()> m_clock;
    QElapsedTimer m_backlogClock;
    HttpConnectionGate *m_httpGate = nullptr; // child

    QElapsedTimer m_keyframeClock;     // since the last key-frame request we passed on
    QTimer *m_keyframeTimer = nullptr; // a request that arrived too soon waits here
    int m_keyframeRequestsSent = 0;
    int m_catchUps = 0;
    int m_latencyMs = -1;
    QTimer *m_latencyTimer = nullptr; // child; one announcement per interval

    QPointer<AudioCapture> m_desktopAudio;
    QPointer<AudioCapture> m_microphoneAudio;
    int m_desktopSinkId = 0;
    int m_microphoneSinkId = 0;
    ViewerAudioMixer m_mixer;
    ViewerAacEncoder m_aac;
    std::vector<float> m_mixBuffer;
    QTimer *m_audioTimer = nullptr;
};
