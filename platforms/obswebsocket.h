#pragma once

#include "actions/actiongate.h"
#include "capture/desktopduplicator.h"
#include "capture/phonecamera.h"
#include "delivery/streamencoder.h"
#include "delivery/streamserver.h"
#include "platforms/obsadmission.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

class QTimer;
class QWebSocket;
class WebSocketListener;

// The remote-control server for tools that speak obs-websocket 5 (stream
// decks, automation bots): plain WebSocket on the local network, peers of
// this machine and the local network only (peeraddress::isLocalPeer), the
// protocol's challenge-and-salt SHA-256 login
// against a generated password, and a request dispatcher that presents the
// application as a small OBS (see obswebsocketrequests.cpp). Every stream
// action a client asks for goes to the governor as the operator's, with the
// actor "obs-websocket"; recording acts on the recorder directly, except
// that a timed recording is never stopped from here (its end quits the
// program). A client's StopRecord is answered once the recording's file is
// finished, with its path, as obs-websocket answers it; RecordStateChanged
// follows each recording started or stopped here through its states.
//
// GUI thread only. The linked objects are never owned.
class ObsWebSocket : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(ActionGate *governor READ governor WRITE setGovernor NOTIFY wiringChanged FINAL)
    Q_PROPERTY(DesktopDuplicator *capture READ capture WRITE setCapture NOTIFY wiringChanged FINAL)
    Q_PROPERTY(StreamEncoder *recorder READ recorder WRITE setRecorder NOTIFY wiringChanged FINAL)
    Q_PROPERTY(StreamServer *server READ server WRITE setServer NOTIFY wiringChanged FINAL)
    // The phone camera: whether it listens and whether its picture is in the stream.
    Q_PROPERTY(PhoneCamera *phone READ phone WRITE setPhone NOTIFY wiringChanged FINAL)
    Q_PROPERTY(int port READ port WRITE setPort NOTIFY stateChanged FINAL)
    // Web pages that may connect, by origin ("https://deck.example.org"). A
    // browser names the page that opens a connection in its Origin header;
    // any other page is refused at the upgrade (403), so a site open in the
    // user's browser cannot try passwords against the local server. Tools
    // that are no browser send no Origin and are not affected.
    Q_PROPERTY(
        QStringList allowedOrigins READ allowedOrigins WRITE setAllowedOrigins NOTIFY allowedOriginsChanged FINAL)
    // True while the recorder runs a timed recording ("--record N"), whose
    // end ends the program: a client's StopRecord or ToggleRecord would end
    // the broadcast and quit, so they are refused (702) and audited.
    Q_PROPERTY(bool timedRecording READ timedRecording WRITE setTimedRecording NOTIFY timedRecordingChanged FINAL)
    Q_PROPERTY(bool running READ running NOTIFY stateChanged FINAL)
    Q_PROPERTY(int clients READ clients NOTIFY stateChanged FINAL)
    // Never shown as it stands: the window can be captured on X11 (see copyPassword).
    Q_PROPERTY(QString password READ password NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString status READ status NOTIFY stateChanged FINAL)
    Q_PROPERTY(State state READ state NOTIFY stateChanged FINAL)

public:
    // What the server is doing, beside the status text that words it for
    // the operator: decisions read this, never the text. A failed start
    // stays until the next start or stop.
    enum class State {
        Off,                // not started, or stopped
        WaitingForPassword, // started, but the stored password does not open yet (see `status`)
        Running,            // listening
        StartFailed,        // the last start failed: the port could not be opened (the status names it)
    };
    Q_ENUM(State)

    static constexpr int kDefaultPort = 4455;
    // The protocol allows text frames of 1048576 characters; longer ones are
    // dropped. Qt buffers a whole message before handing it over, so the
    // socket itself refuses (close 1009) anything that no such frame can be
    // in UTF-8, instead of holding gigabytes for an unknown peer.
    static constexpr int kMaxMessageChars = 1048576;
    static constexpr quint64 kMaxIncomingBytes = 3 * 1024 * 1024;
    // Before it has identified a client is taken at its word only for an
    // Identify, a few hundred bytes: a larger message is refused (close
    // 1009) as it arrives, and nothing larger is parsed. Every frame costs
    // the window's thread, whatever its size, so frames are counted too:
    // this many before the client has identified, this many for any one
    // message after (a 1 MiB message in 1 KiB pieces).
    static constexpr quint64 kMaxUnidentifiedMessageBytes = 4096;
    static constexpr int kMaxFramesBeforeIdentify = 16;
    static constexpr int kMaxFramesPerMessage = 1024;
    // A client that has not identified this long after its Hello is closed
    // (4007), as is one put out for room after its fair time (see
    // ObsAdmission, which decides who waits for a Hello, who is greeted and
    // who makes room). A connection refused before its Hello (cut before its
    // upgrade is read when it can be, else closed with
    // kCloseTooManyWaiting) is one that found the waiting places full, gave
    // way there to a newcomer, or waited this long.
    static constexpr int kIdentifyTimeoutMs = ObsAdmission::kDefaultWaitLimitMs;
    static constexpr int kCloseTooManyWaiting = 1008; // PolicyViolated
    // Before that, while the upgrade head arrives: at most this many
    // connections in all and from one address (the silent longest gives way
    // to a newcomer), a head of at most this many bytes, complete within
    // this long. Real clients send a few hundred bytes at once.
    static constexpr int kMaxPendingUpgrades = 32;
    static constexpr int kMaxPendingUpgradesPerAddress = 8;
    static constexpr int kMaxUpgradeHeadBytes = 8192;
    static constexpr int kUpgradeHeadTimeoutMs = 3000;
    // Every Identify is checked as it arrives, so a right password is let
    // in at once whatever others on the same address have tried. A wrong
    // one is answered (4009) only after a delay: 250 ms after the address's
    // first failure, doubling with each further one up to 8 s. Meanwhile
    // the connection waits apart, taking no slot of those that have yet to
    // identify, and nothing it sends is answered (more frames than an
    // unidentified client may send end its wait); an address keeps at most
    // this many waiting (the server this many in all), beyond that the
    // longest waiting is answered at once. A right answer clears the address's record;
    // records of this many addresses are kept (the longest quiet goes
    // first), each forgotten after 10 minutes without a failure.
    static constexpr int kFailedIdentifyDelayMs = 250;
    static constexpr int kMaxFailedIdentifyDelayMs = 8000;
    static constexpr int kMaxFailedWaitingPerAddress = 8;
    static constexpr int kMaxFailedWaiting = 32;
    static constexpr int kMaxRememberedAddresses = 256;
    static constexpr qint64 kForgetFailuresAfterMs = 10 * 60 * 1000;
    static constexpr int kMaxAllowedOrigins = 64;

    // What the server holds for its peers (see WebSocketQueueShare): bytes
    // queued to one connection, to all of one address and to all; what it
    // reads from one connection in a second; how long a connection may stay
    // over its share before it is cut. Answers and events are small (a
    // batch's answer some tens of KiB): a client that reads never comes near.
    static constexpr qint64 kMaxQueuedBytes = 1024 * 1024;
    static constexpr qint64 kMaxQueuedBytesPerAddress = 4 * 1024 * 1024;
    static constexpr qint64 kMaxQueuedBytesTotal = 16 * 1024 * 1024;
    static constexpr qint64 kMaxReadBytesPerSecond = 256 * 1024;
    static constexpr int kStalledClientMs = 5000;
    // How long a client's StopRecord waits for the recording's file to be
    // finished (a loaded machine can take many seconds to encode what it
    // still holds); then it is answered that the file is not finished yet.
    static constexpr int kRecordStopAnswerMs = 120000;
    // Requests of one RequestBatch run at most; a larger batch is refused
    // whole, at once, so that no message can hold the window's thread for
    // long however many requests it carries.
    static constexpr int kMaxBatchRequests = 64;
    // One answer (a RequestResponse or a whole RequestBatchResponse) is at
    // most this large. What makes an answer large is what it echoes (the
    // request's type and id); a request whose answer could not fit is not
    // run and is answered with code 205 (GenericError) instead, and a batch
    // stops there. Half a connection's queue: the answer always fits.
    static constexpr qint64 kMaxAnswerBytes = kMaxQueuedBytes / 2;

    // Close codes of the protocol (WebSocketCloseCode).
    static constexpr int kCloseNotIdentified = 4007;
    static constexpr int kCloseAuthenticationFailed = 4009;

    explicit ObsWebSocket(QObject *parent = nullptr);
    ~ObsWebSocket() override;

    ActionGate *governor() const { return m_governor; }
    void setGovernor(ActionGate *governor);
    DesktopDuplicator *capture() const { return m_capture; }
    void setCapture(DesktopDuplicator *capture);
    StreamEncoder *recorder() const { return m_recorder; }
    void setRecorder(StreamEncoder *recorder);
    StreamServer *server() const { return m_server; }
    void setServer(StreamServer *server);
    PhoneCamera *phone() const { return m_phone; }
    void setPhone(PhoneCamera *phone);
    int port() const { return m_port; }
    void setPort(int port);
    QStringList allowedOrigins() const { return m_allowedOrigins; }
    // Kept in the form browsers send (lower case, no trailing "/"); blank
    // entries and repeats are dropped, at most kMaxAllowedOrigins kept.
    void setAllowedOrigins(const QStringList &origins);
    // No Origin (not a browser), or one of allowedOrigins.
    bool isAllowedOrigin(const QString &origin) const;
    bool timedRecording() const { return m_timedRecording; }
    void setTimedRecording(bool timed);
    bool running() const { return m_listener != nullptr; }
    int clients() const { return int(m_clients.size()); }
    QString password() const { return m_password; }
    QString status() const { return m_status; }
    State state() const { return m_state; }

    // The port actually listened on (differs from `port` when that is 0); 0 when stopped.
    quint16 listeningPort() const;

    Q_INVOKABLE bool start();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void regeneratePassword();
    // Puts the password on the clipboard, marked as a secret for clipboard
    // managers, so the operator can paste it into the remote tool without
    // it ever being on screen.
    Q_INVOKABLE void copyPassword() const;

    // On whose behalf a request acts. A remote client is the operator's
    // remote control. The governor's AI tool names its run instead, so that
    // every stream action the request causes is decided with that run's
    // rights and audited under its name, and a recording it asks for waits
    // for the run's key frame to be allowed.
    struct Requester
    {
        qint32 origin = ActionOrigin::Operator;
        QString actor = QStringLiteral("obs-websocket");
        QString reason = QStringLiteral("obs-websocket request");
        bool remoteClient = true;

        static Requester run(qint32 origin, const QString &actor, const QString &reason)
        {
            return {origin, actor, reason, false};
        }
    };

    // The dispatcher: one Request's `d` in, the RequestResponse's `d` out.
    // Also called in process by the governor's AI tool.
    QJsonObject handleRequest(const QJsonObject &request, const Requester &requester);
    QJsonObject handleRequest(const QJsonObject &request) { return handleRequest(request, Requester()); }
    QString currentScene() const;
    // True when the governor allowed (and so has run) the action.
    bool submitAction(const QString &name, int value, const QString &target, const Requester &requester);
    bool submitAction(const QString &name, int value, const QString &target)
    {
        return submitAction(name, value, target, Requester());
    }
    static QStringList sceneNames();
    // The action type name a hotkey submits; empty for a name that is none.
    static QString hotkeyAction(const QString &hotkeyName);

    // Sends one Event to every identified client.
    void broadcastEvent(const QString &type, const QJsonObject &data);
    void sendOp(QWebSocket *socket, int op, const QJsonObject &d);

    static QString authResponse(const QString &password, const QString &salt, const QString &challenge);

    // While the stored password's sealed file does not open (a locked
    // keyring, say), a start waits: it tries the file again this often and
    // listens once it opens. A new password (regeneratePassword) ends the wait.
    static constexpr int kPasswordRetryMs = 10000;
    // Whether a start waits for the stored password (see `status`).
    bool waitingForPassword() const;

    // Test seams: a shorter identify limit and password retry.
    void setIdentifyTimeoutMsForTesting(int ms)
    {
        m_identifyTimeoutMs = ms;
        m_admission.setWaitLimitMs(ms);
    }
    void setPasswordRetryMsForTesting(int ms);

signals:
    void wiringChanged();
    void stateChanged();
    void timedRecordingChanged();
    void allowedOriginsChanged();

private:
    struct ObsClient
    {
        QString challenge;
        QString salt;
        bool greeted = false; // its Hello was sent
        bool identified = false;
        ObsAdmission::Id id = 0; // order of acceptance; its name in m_admission
        QHostAddress address;    // peeraddress::machineKey of the peer
        int framesBeforeIdentify = 0;
        int framesOfMessage = 0; // of the message under way, once identified
    };
    // Wrong Identify answers from one address.
    struct FailedIdentifies
    {
        int failures = 0;
        qint64 lastFailureAtMs = 0; // on m_clock
    };
    // A connection whose Identify was wrong, waiting for its 4009.
    struct FailedWaiting
    {
        QHostAddress address;
        qint64 serial = 0; // order of failure, for the longest-waiting rule
        int frames = 0;    // sent while it waits
    };
    // One request being answered; the request types and their handlers
    // (obswebsocketrequests.cpp).
    struct Call;
    using RequestHandler = QJsonObject (*)(ObsWebSocket &server, const Call &call);
    static const QList<std::pair<QString, RequestHandler>> &requestTable();

    template <typename T> void relink(QPointer<T> &link, T *object);
    void accept();
    void handleMessage(QWebSocket *socket, const QString &text);
    void countFrame(QWebSocket *socket, bool lastOfMessage);
    void removeClient(QWebSocket *socket);
    void closeClient(QWebSocket *socket, int code, const QString &reason);
    // A client that does not read what it is sent: cut at once, its queue freed.
    void cutClient(QWebSocket *socket, const char *why);
    // The password on the terminal's standard output, when there is one.
    void announcePassword() const;
    // Does what m_admission's turn says: refuses the connections that
    // waited too long for their Hello, closes those put out for room, and
    // sends the Hellos that are due.
    void greetWaiting();
    void greet(QWebSocket *socket);
    void refuseWaiting(QWebSocket *socket);
    // The turns run while connections wait, the refusal log while refusals
    // are counted.
    void syncAdmissionTimers();
    // Out of the client table (and of m_admission); false when it was not
    // there.
    bool takeClient(QWebSocket *socket);
    void identify(QWebSocket *socket, const QString &presented);
    // The delay before the 4009 of this failure.
    qint64 noteFailedIdentify(const QHostAddress &address);
    void waitOutFailure(QWebSocket *socket, const QHostAddress &address, qint64 delayMs);
    // Logs the change, but a failure, which is logged where it happens.
    void setStatus(State state, const QString &status);
    void loadPassword();
    bool listen();
    void retryPassword();

    // The dispatcher for a client: a request whose answer waits for
    // something (a StopRecord, for the recording's file) gives an empty
    // object, and the answer goes to the client later, unless it has left.
    // Without a client (a batch, the governor's tool) every request is
    // answered at once.
    QJsonObject handleRequest(const QJsonObject &request, const Requester &requester, QWebSocket *client);
    // handleRequest, unless its answer could be larger than maxAnswerBytes:
    // then 205 (GenericError), and the request is not run.
    QJsonObject answerWithin(const QJsonObject &request, const Requester &requester, qint64 maxAnswerBytes,
                             QWebSocket *client);
    // The RequestBatchResponse's `d` for a RequestBatch's `d`.
    QJsonObject handleBatch(const QJsonObject &batch);
    QJsonObject recordRequest(const Call &call);
    // The recorder's state changed: the events of a recording started or
    // stopped here, and the answers that wait for its end.
    void followRecorderState();
    void sendRecordState(const QString &outputState);
    void answerRecordStops();
    void answerRecordStopLate(qint64 serial);
    // An answer given after its request (see handleRequest): sent unless
    // the client has left meanwhile.
    void sendLaterAnswer(QWebSocket *client, const QJsonObject &answer);
    QJsonObject streamRequest(const Call &call);
    QJsonObject setScene(const Call &call);

    QPointer<ActionGate> m_governor;
    QPointer<DesktopDuplicator> m_capture;
    QPointer<StreamEncoder> m_recorder;
    QPointer<StreamServer> m_server;
    QPointer<PhoneCamera> m_phone;
    // A client's StopRecord (or ToggleRecord that stops) waiting for the
    // recording's end.
    struct RecordStopAnswer
    {
        QPointer<QWebSocket> client;
        QString type;
        QJsonValue id;
        qint64 serial = 0; // for its time limit
    };
    QList<RecordStopAnswer> m_recordStopAnswers;
    qint64 m_recordStopSerial = 0;
    // RecordStateChanged follows a recording started or stopped here until
    // it ends; outputState as last sent.
    bool m_followingRecording = false;
    QString m_recordOutputState;
    int m_port = kDefaultPort;
    QStringList m_allowedOrigins;
    bool m_timedRecording = false;
    WebSocketListener *m_listener = nullptr; // child while listening
    QHash<QWebSocket *, ObsClient> m_clients;
    QHash<ObsAdmission::Id, QWebSocket *> m_byId; // the same clients
    qint64 m_acceptedCount = 0;
    QElapsedTimer m_clock;
    ObsAdmission m_admission;
    QTimer *m_greetTimer = nullptr;      // child; runs while connections wait
    QTimer *m_refusalLogTimer = nullptr; // child; runs while refusals are counted
    // Not clients any more: at most kMaxFailedWaiting.
    QHash<QWebSocket *, FailedWaiting> m_failedWaiting;
    qint64 m_failedCount = 0;
    QHash<QHostAddress, FailedIdentifies> m_failedIdentifies; // at most kMaxRememberedAddresses
    int m_identifyTimeoutMs = kIdentifyTimeoutMs;
    QString m_password;
    // Why the stored password is not at hand; non-empty exactly while the
    // password is empty and the sealed file is kept for when it opens.
    QString m_passwordUnopened;
    QTimer *m_passwordRetry = nullptr; // child; runs while a start waits
    QString m_status;
    State m_state = State::Off;
};
