#pragma once

#include "capture/eventloopturns.h"
#include "capture/phonecameradecodeworker.h"
#include "capture/phonerequestreader.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QNetworkInterface>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

class DesktopDuplicator;
class PhoneTlsServer;
class QSslConfiguration;
class QTcpServer;
class QTcpSocket;
class QTimer;
class QVideoSink;

// The phone as a wireless camera. While started it serves the phone over
// HTTPS on every local address at httpsPort (a self-signed identity kept in
// the data folder) and the same routes over plain HTTP on 127.0.0.1 at
// httpsPort + 1 for tests on this computer. The phone opens the pairing link
// (shown as a QR code) that carries a random token; every route checks it.
// Peers outside this computer and the local network
// (peeraddress::isLocalPeer) are refused.
// The phone posts its picture as H.264 chunks, one access unit each; they are
// decoded on a thread of their own, in order, and each picture goes to the
// preview and, while overlayInStream is on, into the capture's camera layer.
// A chunk is answered once it is decoded (the answer says whether the phone
// must send a key frame), and its connection is read on only then. The rest
// runs on the GUI thread.
class PhoneCamera : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(DesktopDuplicator *composite READ composite WRITE setComposite NOTIFY settingsChanged FINAL)
    Q_PROPERTY(QVideoSink *videoSink READ videoSink WRITE setVideoSink NOTIFY settingsChanged FINAL)
    Q_PROPERTY(bool overlayInStream READ overlayInStream WRITE setOverlayInStream NOTIFY settingsChanged FINAL)
    Q_PROPERTY(int httpsPort READ httpsPort WRITE setHttpsPort NOTIFY settingsChanged FINAL)
    Q_PROPERTY(bool listening READ listening NOTIFY stateChanged FINAL)
    Q_PROPERTY(bool connected READ connected NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString pairUrl READ pairUrl NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString qrDataUrl READ qrDataUrl NOTIFY stateChanged FINAL)
    // Whether a phone can reach the link: false while there is none, and
    // when this computer has no network address and the link names
    // 127.0.0.1, which only this computer reaches.
    Q_PROPERTY(bool linkReachable READ linkReachable NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString status READ status NOTIFY stateChanged FINAL)
    Q_PROPERTY(State state READ state NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString resolution READ resolution NOTIFY statsChanged FINAL)
    Q_PROPERTY(double fps READ fps NOTIFY statsChanged FINAL)
    Q_PROPERTY(QVariantMap remoteState READ remoteState WRITE setRemoteState NOTIFY remoteStateChanged FINAL)

public:
    // What the bridge is doing, beside the status text that words it for
    // the operator: decisions read this, never the text.
    enum class State {
        Off,            // not listening
        Waiting,        // listening; no phone sends pictures
        Live,           // a phone sends pictures
        NoTls,          // could not start: this Qt has no TLS
        IdentityFailed, // could not start: the TLS identity could not be made or loaded
        ListenFailed,   // could not start: the port could not be opened
    };
    Q_ENUM(State)

    // Served connections at once. When full, a newcomer takes the slot of the
    // connection that has gone longest without a whole request, one that has
    // never sent one with the pairing token before one that has (and, of
    // those, one that has sent nothing before one whose requests were
    // refused). A connection younger than kEvictionGraceMs, or not yet read
    // once, is never the one: the phone's request may be on its way or
    // waiting in it. While such connections could still turn out idle the
    // newcomer waits for them (queued by the listener and the kernel) rather
    // than push out a client that holds the token. A flood of idle or
    // refused connections from any address thus cannot shut out the phone.
    static constexpr int kMaxConnections = 64;
    // The HTTPS port, where the phone and the rest of the local network come
    // in, holds at most this many connections from one address (one machine:
    // every loopback address is this one, see peeraddress::machineKey): a
    // newcomer from an address at its share takes the place of that
    // address's own connection chosen as above, and is refused when none can
    // go. The loopback test listener counts in the total only.
    static constexpr int kMaxConnectionsPerAddress = 16;
    static constexpr int kEvictionGraceMs = 250;
    static constexpr int kListenBacklog = 1024;
    // A new connection has this long for its first request head, and a
    // connection that completes no request for kIdleTimeoutMs is closed.
    static constexpr int kHeadTimeoutMs = 3000;
    static constexpr int kIdleTimeoutMs = 30000;
    // A connection whose answers wait unsent above this (its peer sends
    // requests without reading the answers) is no longer read until they
    // drain; Qt holds at most kReadBufferBytes of its requests meanwhile.
    static constexpr qint64 kMaxUnsentAnswerBytes = 65536;
    static constexpr qint64 kReadBufferBytes = 262144;
    static constexpr int kQrModulePx = 8;
    // The phone counts as gone (and leaves the broadcast) once no chunk came
    // for this long.
    static constexpr qint64 kSilentAfterMs = 2500;
    static constexpr int kStatsIntervalMs = 1000;
    // Remote actions from the phone: this many at once, then one more every
    // kRemoteActionRefillMs. Buttons are pressed by a hand (every button of
    // the page in a row fits the burst); a page that posts hundreds a
    // second would otherwise reach the governor (and its audit file) as
    // often. Over the limit the answer is 429.
    static constexpr int kRemoteActionBurst = 10;
    static constexpr qint64 kRemoteActionRefillMs = 500;

    explicit PhoneCamera(QObject *parent = nullptr);
    ~PhoneCamera() override;

    DesktopDuplicator *composite() const;
    void setComposite(DesktopDuplicator *composite);
    QVideoSink *videoSink() const;
    void setVideoSink(QVideoSink *sink);
    bool overlayInStream() const { return m_overlayInStream; }
    void setOverlayInStream(bool on);
    int httpsPort() const { return m_httpsPort; }
    void setHttpsPort(int port); // taken by the next start()
    bool listening() const { return m_tlsServer != nullptr; }
    bool connected() const { return m_connected; }
    QString pairUrl() const { return m_pairUrl; }
    QString qrDataUrl() const { return m_qrDataUrl; }
    bool linkReachable() const { return m_linkReachable; }
    QString status() const { return m_status; }
    State state() const { return m_state; }
    QString resolution() const { return m_resolution; }
    double fps() const { return m_fps; }
    QVariantMap remoteState() const { return m_remoteState; }
    void setRemoteState(const QVariantMap &state); // stored and served as is

    // True when the server runs afterwards; false with `status` saying why.
    Q_INVOKABLE bool start();
    Q_INVOKABLE void stop();
    // A new token, link and QR code; the previous link stops working at once.
    Q_INVOKABLE void rotateToken();

    // The TLS configuration from the identity in the data folder, made there
    // first when missing, unreadable for this user or expired. False with
    // one of the documented error texts otherwise.
    static bool loadTlsIdentity(QSslConfiguration *configuration, QString *error);
    static QString identityArchiveFileName() { return QStringLiteral("tavrelstream-tls.pfx"); }
    static QString testUrlFileName() { return QStringLiteral("phonecam-test-url.txt"); }

    static qsizetype parseRequest(const QByteArray &buffer, PhoneRequest *request)
    {
        return PhoneRequestReader::parse(buffer, request);
    }
    // What lanAddress() weighs of one network interface.
    struct InterfaceInfo
    {
        QString humanReadableName;
        QNetworkInterface::InterfaceType type = QNetworkInterface::Unknown;
        QNetworkInterface::InterfaceFlags flags;
        QList<QHostAddress> addresses;
    };
    // The address the phone should reach: the first IPv4 address of the
    // local network (peeraddress::isLocalPeer, loopback aside) of a Wi-Fi or
    // Ethernet link that is not a VPN, else the first such anywhere, else
    // 127.0.0.1; on each, an address of the private ranges before a
    // link-local one (169.254/16).
    static QString lanAddress();
    static QString lanAddressFrom(const QList<InterfaceInfo> &interfaces);
    static QList<InterfaceInfo> systemInterfaces();
    // Test seam: the interfaces lanAddress() weighs from now on in place of
    // the system's; an empty function gives the system's back.
    static void setInterfacesForTesting(std::function<QList<InterfaceInfo>()> interfaces);
    // "data:image/png;base64,…": the QR code of `text` with `modulePx` pixels
    // per module and a white quiet zone of 3 modules.
    static QString makeQrDataUrl(const QString &text, int modulePx);
    static QByteArray cameraPage();

    // The ports listened on now (0 when not), for tests with httpsPort 0.
    quint16 listeningHttpsPort() const;
    quint16 listeningLoopbackPort() const;
    int connectionCount() const { return int(m_connectionBuffers.size()); }
    // Connections of the HTTPS port from that peer address (IPv4-mapped or not).
    int httpsConnectionsFrom(const QHostAddress &address) const;
    // Connections of the HTTPS port still in their TLS handshake.
    int pendingHandshakes() const;
    // Answer bytes written but not yet sent, over every connection (for TLS
    // connections, encrypted or not).
    qint64 unsentAnswerBytes() const;
    void setIdleTimeoutForTesting(int ms) { m_idleTimeoutMs = ms; }

    // The video path. decodeChunk: pictures decoded from one chunk (0 when the
    // decoder waits for more), -1 when it cannot be decoded; each picture
    // goes through deliverImage. It waits for the decoding thread (for
    // benches and tests; the phone's chunks do not wait).
    int decodeChunk(const QByteArray &bytes, qint64 ptsUs);
    void deliverImage(const QImage &image);
    // Once a second: `connected` and `status` from the last chunk's age, and
    // `fps` from the pictures since the previous tick.
    void statsTick();

    // Test seams: the monotonic clock (milliseconds, never 0) that chunk
    // ages and the frame rate read, and the stats timer, which a test that
    // ticks by hand stops.
    void setClockForTesting(std::function<qint64()> monotonicMs) { m_clock = std::move(monotonicMs); }
    void stopStatsTimerForTesting();

signals:
    void settingsChanged();
    void stateChanged();
    void statsChanged();
    void remoteStateChanged();
    void remoteControl(const QString &action, const QString &value);

private:
    // One served connection: its unanswered bytes and when it last completed a request.
    struct Connection
    {
        PhoneRequestReader reader;
        QTimer *idleTimer = nullptr; // child of the socket
        QHostAddress address;        // peeraddress::machineKey of the peer
        quint64 lastActivity = 0;    // m_activityClock at acceptance or the last whole request
        quint64 acceptedTurn = 0;    // m_turns at acceptance
        qint64 acceptedAtMs = 0;     // m_ageClock at acceptance
        bool https = false;
        bool completedRequest = false;
        bool holdsToken = false;     // a whole request with the current pairing token came on it
        bool heldBack = false;       // not read until its unsent answers drain
        bool awaitingDecode = false; // not read until its chunk is decoded and answered
    };

    void acceptPending(QTcpServer *server);
    void admit(QTcpSocket *socket, const QHostAddress &address, bool https);
    // The connection to drop for a newcomer, among those `eligible` accepts;
    // null when the newcomer must wait (or, at an address's share, go).
    QTcpSocket *victimFor(const std::function<bool(const Connection &)> &eligible) const;
    void dropForRoom(QTcpSocket *victim);
    // Whether the body of the request with this head is read at all: only a
    // chunk that carries the pairing token has a use for its body.
    bool bodyWanted(const PhoneRequest &head) const;

    void dropConnection(QTcpSocket *socket);
    void onReadyRead(QTcpSocket *socket);
    void onAnswerBytesSent(QTcpSocket *socket);
    static qint64 unsentBytes(const QTcpSocket *socket);
    void handleRequest(QTcpSocket *socket, const PhoneRequest &request);
    // Answers the chunk at once when it is not decoded, else once it is.
    void takeChunk(QTcpSocket *socket, const PhoneRequest &request);
    void finishChunk(const QPointer<QTcpSocket> &socket, quint64 run, const PhoneCameraDecodeWorker::Result &result);
    void answerWaitingForRoom();
    // Hands a decoded chunk's pictures on; its pictures, or -1.
    int applyDecoded(const PhoneCameraDecodeWorker::Result &result);
    void deliverPicture(const QImage &image, const QVideoFrame &previewFrame);
    PhoneCameraDecodeWorker *decodeWorker();
    bool takeRemoteActionAllowance();
    void writeResponse(QTcpSocket *socket, int code, const QByteArray &contentType, const QByteArray &body,
                       const QByteArray &extraHeaderLines = {});
    void writeTestUrlFile() const;
    void clearCameraLayer();
    void setStatus(State state, const QString &status);
    qint64 nowMs() const;

    QPointer<DesktopDuplicator> m_composite;
    QPointer<QVideoSink> m_videoSink;
    bool m_overlayInStream = true;
    int m_httpsPort = 8443;
    PhoneTlsServer *m_tlsServer = nullptr;
    QTcpServer *m_loopbackServer = nullptr;
    QHash<QTcpSocket *, Connection> m_connectionBuffers;
    quint64 m_activityClock = 0;
    EventLoopTurns m_turns;
    QElapsedTimer m_ageClock;
    bool m_acceptRetryScheduled = false;
    int m_idleTimeoutMs = kIdleTimeoutMs;
    QByteArray m_token;
    QString m_pairUrl;
    QString m_qrDataUrl;
    bool m_linkReachable = false;
    QString m_status;
    State m_state = State::Off;
    QString m_resolution;
    bool m_connected = false;
    bool m_needKey = true;
    double m_fps = 0;
    int m_framesSinceTick = 0;
    // Monotonic: a wall-clock step must neither keep a silent phone on air
    // nor make the frame rate absurd. 0 = no chunk yet / no tick yet.
    qint64 m_lastChunkMs = 0;
    qint64 m_lastStatsMs = 0;
    std::unique_ptr<PhoneCameraDecodeWorker> m_decodeWorker;
    // Connections whose chunk did not fit the decoding queue: skipped, but
    // answered only as decoding makes room, one a picture, so that a phone
    // posting faster than its pictures decode is slowed to their pace
    // instead of having ever more bytes read only to be dropped.
    QList<QPointer<QTcpSocket>> m_waitingForRoom;
    quint64 m_run = 0;                  // counts start() and stop(): pictures of an earlier run are not delivered
    bool m_decodeFailureLogged = false; // until the next good picture
    QVariantMap m_remoteState;
    double m_remoteActionAllowance = kRemoteActionBurst;
    qint64 m_remoteActionRefilledMs = 0; // 0 = not yet
    QTimer *m_statsTimer = nullptr;
    std::function<qint64()> m_clock;
};
