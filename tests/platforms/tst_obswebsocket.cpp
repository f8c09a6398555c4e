// The obs-websocket server against a real governor, monitor capture (not
// capturing), recorder, viewer server and phone camera: the peer filter, the
// login, the scene model and what each request does, the password store, and
// the socket limits. Clients are real QWebSocket connections on loopback, or
// raw ones that write the frames a test needs.
#include "../delivery/mediatestutil.h"
#include "../governance/governortestkit.h"
#include "core/secrets.h"
#include "host/dataprotection.h"
#include "host/keyfile.h"
#include "platforms/obspasswordstore.h"
#include "platforms/obswebsocket.h"
#include "tests/lanaddress.h"
#include "tests/localpeerrule.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketHandshakeOptions>
#include <QtEndian>
#include <QtTest>

#include <sys/stat.h>

namespace {

// One remote-control client: every message it received, and how it was closed.
class TestClient : public QObject
{
public:
    explicit TestClient(quint16 port, const QStringList &subprotocols = {QStringLiteral("obswebsocket.json")})
    {
        connect(&socket, &QWebSocket::textMessageReceived, this,
                [this](const QString &text) { messages << QJsonDocument::fromJson(text.toUtf8()).object(); });
        connect(&socket, &QWebSocket::disconnected, this, [this] {
            closed = true;
            closeCode = socket.closeCode();
            closeReason = socket.closeReason();
        });
        QWebSocketHandshakeOptions options;
        options.setSubprotocols(subprotocols);
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)), options);
    }

    bool waitForHello()
    {
        return QTest::qWaitFor([this] { return !messages.isEmpty() || closed; }, 5000) && !messages.isEmpty() &&
               messages[0].value(u"op").toInt() == 0;
    }
    QJsonObject hello() const { return messages.value(0).value(u"d").toObject(); }

    void send(int op, const QJsonObject &d)
    {
        socket.sendTextMessage(QString::fromUtf8(
            QJsonDocument(QJsonObject{{QStringLiteral("op"), op}, {QStringLiteral("d"), d}}).toJson()));
    }
    void identify(const QString &password)
    {
        const QJsonObject auth = hello().value(u"authentication").toObject();
        send(1, {{QStringLiteral("rpcVersion"), 1},
                 {QStringLiteral("authentication"), ObsWebSocket::authResponse(password, auth.value(u"salt").toString(),
                                                                               auth.value(u"challenge").toString())}});
    }
    bool connectAndIdentify(const QString &password)
    {
        if (!waitForHello())
            return false;
        identify(password);
        return waitForOp(2);
    }
    // The next message with that op code after the ones already seen.
    bool waitForOp(int op, int timeoutMs = 5000)
    {
        return QTest::qWaitFor([&] { return takeOp(op).has_value() || closed; }, timeoutMs) && !closed;
    }
    QJsonObject request(const QString &type, const QJsonObject &data = {})
    {
        send(6, {{QStringLiteral("requestType"), type},
                 {QStringLiteral("requestId"), QStringLiteral("r%1").arg(++m_requests)},
                 {QStringLiteral("requestData"), data}});
        std::optional<QJsonObject> answer;
        if (!QTest::qWaitFor([&] { return (answer = takeOp(7)).has_value() || closed; }, 5000))
            return {};
        return answer.value_or(QJsonObject());
    }
    // A request whose answer is awaited later, by its id (answerTo).
    QString sendRequest(const QString &type)
    {
        const QString id = QStringLiteral("r%1").arg(++m_requests);
        send(6, {{QStringLiteral("requestType"), type}, {QStringLiteral("requestId"), id}});
        return id;
    }
    // The answer to that request, however many came meanwhile; empty when
    // none came within the time.
    QJsonObject answerTo(const QString &id, int timeoutMs = 5000)
    {
        QJsonObject found;
        QTest::qWaitFor(
            [&] {
                for (const QJsonObject &message : std::as_const(messages)) {
                    const QJsonObject d = message.value(u"d").toObject();
                    if (message.value(u"op").toInt() == 7 && d.value(u"requestId").toString() == id)
                        found = d;
                }
                return !found.isEmpty() || closed;
            },
            timeoutMs);
        return found;
    }
    QStringList events(const QString &type = {}) const
    {
        QStringList result;
        for (const QJsonObject &message : messages) {
            const QJsonObject d = message.value(u"d").toObject();
            if (message.value(u"op").toInt() == 5 && (type.isEmpty() || d.value(u"eventType").toString() == type))
                result << QString::fromUtf8(
                    QJsonDocument(d.value(u"eventData").toObject()).toJson(QJsonDocument::Compact));
        }
        return result;
    }
    bool waitForClose(int timeoutMs = 5000)
    {
        return QTest::qWaitFor([this] { return closed; }, timeoutMs);
    }

    QWebSocket socket;
    QList<QJsonObject> messages;
    bool closed = false;
    QWebSocketProtocol::CloseCode closeCode = QWebSocketProtocol::CloseCodeNormal;
    QString closeReason;

private:
    std::optional<QJsonObject> takeOp(int op)
    {
        for (; m_seen < messages.size(); ++m_seen) {
            if (messages[m_seen].value(u"op").toInt() == op)
                return messages[m_seen++].value(u"d").toObject();
        }
        return std::nullopt;
    }
    int m_seen = 0;
    int m_requests = 0;
};

// A client from a chosen address: of 127.0.0.0/8 (all of it is loopback on
// Linux, and the server counts it as one machine), or of the test's own
// local network (tests/lanaddress.h), connecting to that network's first
// address unless told another. QWebSocket cannot choose its local address, nor write the frames
// a test needs: this one binds a QTcpSocket and speaks the WebSocket
// handshake and frames itself, with an Origin header when given one (as a
// browser does). It keeps the answer's status, the Hello, the messages and
// the close code.
class RawClient : public QObject
{
public:
    RawClient(const QHostAddress &from, quint16 port, const QByteArray &origin = {}, QHostAddress to = {})
    {
        if (to.isNull())
            to = from.isLoopback() ? QHostAddress(QHostAddress::LocalHost) : kLanServer;
        connect(&socket, &QTcpSocket::connected, this, [this, origin] {
            socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                         (origin.isEmpty() ? QByteArray() : "Origin: " + origin + "\r\n") +
                         "Sec-WebSocket-Protocol: obswebsocket.json\r\n\r\n");
        });
        connect(&socket, &QTcpSocket::readyRead, this, &RawClient::read);
        connect(&socket, &QTcpSocket::disconnected, this, [this] { closed = true; });
        connect(&socket, &QTcpSocket::errorOccurred, this, [this] { closed = true; });
        if (!socket.bind(from))
            closed = true;
        else
            socket.connectToHost(to, port);
    }
    static inline const QHostAddress kLanServer{QStringLiteral("10.77.0.1")};

    bool waitForHello(int timeoutMs = 10000)
    {
        return QTest::qWaitFor([this] { return hello || closed; }, timeoutMs) && hello;
    }
    bool waitForClose(int timeoutMs = 10000)
    {
        return QTest::qWaitFor([this] { return closed; }, timeoutMs);
    }
    bool waitForIdentified(int timeoutMs = 10000)
    {
        return QTest::qWaitFor([this] { return identified || closed; }, timeoutMs) && identified;
    }
    // The Identify's text for the password, padded with `padBytes` more.
    QByteArray identifyText(const QString &password, int padBytes = 0) const
    {
        const QJsonObject auth = hello.value_or(QJsonObject()).value(u"authentication").toObject();
        QJsonObject d{
            {QStringLiteral("rpcVersion"), 1},
            {QStringLiteral("authentication"), ObsWebSocket::authResponse(password, auth.value(u"salt").toString(),
                                                                          auth.value(u"challenge").toString())}};
        if (padBytes > 0)
            d.insert(QStringLiteral("pad"), QString(padBytes, QLatin1Char('a')));
        return QJsonDocument(QJsonObject{{QStringLiteral("op"), 1}, {QStringLiteral("d"), d}})
            .toJson(QJsonDocument::Compact);
    }
    void identify(const QString &password)
    {
        identifySent = true;
        sendText(identifyText(password));
    }
    void sendText(const QByteArray &payload) { sendFrame(0x1, payload, true); }
    // One masked frame (a zero mask leaves the payload as written);
    // `announcedBytes` other than -1 is the length written in its head.
    void sendFrame(int opcode, const QByteArray &payload, bool last, qint64 announcedBytes = -1)
    {
        const quint64 length = announcedBytes < 0 ? quint64(payload.size()) : quint64(announcedBytes);
        QByteArray frame(1, char((last ? 0x80 : 0x00) | opcode));
        if (length < 126) {
            frame += char(0x80 | length);
        } else if (length < 65536) {
            frame += char(0x80 | 126);
            frame += char(length >> 8);
            frame += char(length & 0xff);
        } else {
            frame += char(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8)
                frame += char((length >> shift) & 0xff);
        }
        frame += QByteArray(4, '\0') + payload;
        socket.write(frame);
    }

    int httpStatus = 0;               // of the answer to the upgrade
    std::optional<QJsonObject> hello; // `d` of the Hello
    QList<QJsonObject> messages;
    bool identifySent = false;
    bool identified = false;
    bool closed = false;
    int closeCode = -1;

private:
    void read()
    {
        m_buffer += socket.readAll();
        if (!m_upgraded) {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            httpStatus = m_buffer.mid(9, 3).toInt();
            m_upgraded = httpStatus == 101;
            m_buffer.remove(0, end + 4);
            if (!m_upgraded) {
                closed = true;
                socket.abort();
                return;
            }
        }
        // Server frames are not masked: opcode, length (7 bits, 16 or 64), payload.
        while (m_buffer.size() >= 2) {
            const int opcode = m_buffer[0] & 0x0f;
            qint64 length = m_buffer[1] & 0x7f;
            int offset = 2;
            if (length == 126 && m_buffer.size() >= 4) {
                length = qFromBigEndian<quint16>(m_buffer.constData() + 2);
                offset = 4;
            } else if (length == 127 && m_buffer.size() >= 10) {
                length = qint64(qFromBigEndian<quint64>(m_buffer.constData() + 2));
                offset = 10;
            } else if (length >= 126) {
                return;
            }
            if (m_buffer.size() < offset + length)
                return;
            const QByteArray payload = m_buffer.mid(offset, length);
            m_buffer.remove(0, offset + length);
            if (opcode == 0x8) {
                closeCode = payload.size() >= 2 ? qFromBigEndian<quint16>(payload.constData()) : 1005;
                closed = true;
                socket.abort();
                return;
            }
            if (opcode != 0x1)
                continue;
            const QJsonObject message = QJsonDocument::fromJson(payload).object();
            messages << message;
            if (message.value(u"op").toInt() == 0)
                hello = message.value(u"d").toObject();
            else if (message.value(u"op").toInt() == 2)
                identified = true;
        }
    }

    QTcpSocket socket;
    QByteArray m_buffer;
    bool m_upgraded = false;
};

// Every peer the server links to, as the main window wires them.
struct Rig
{
    explicit Rig(const std::shared_ptr<FakeClock> &clock) : governor(makeGovernor(clock))
    {
        server.setEncoder(&liveEncoder);
        server.setHttpPort(0);
        server.setWsPort(0);
        governor->setCapture(&capture);
        governor->setLiveEncoder(&liveEncoder);
        governor->setServer(&server);
        phone.setOverlayInStream(false);
        obs.setPort(0);
        obs.setGovernor(governor.get());
        obs.setCapture(&capture);
        obs.setRecorder(&recorder);
        obs.setServer(&server);
        obs.setPhone(&phone);
        governor->setObs(&obs);
    }
    ~Rig()
    {
        obs.stop();
        server.stop();
    }
    // The phone camera listens (on ports the system picks) or not.
    bool setPhoneListening(bool on)
    {
        if (!on) {
            phone.stop();
            return true;
        }
        phone.setHttpsPort(0);
        return phone.start();
    }

    DesktopDuplicator capture; // never active: only its mask and layout are used
    StreamEncoder recorder;
    StreamEncoder liveEncoder;
    StreamServer server;
    std::unique_ptr<Governor> governor;
    PhoneCamera phone;
    ObsWebSocket obs;
};

QJsonObject call(ObsWebSocket &obs, const QString &type, const QJsonObject &data = {})
{
    return obs.handleRequest({{QStringLiteral("requestType"), type},
                              {QStringLiteral("requestId"), 1},
                              {QStringLiteral("requestData"), data}});
}

int codeOf(const QJsonObject &response)
{
    return response.value(u"requestStatus").toObject().value(u"code").toInt();
}

QString commentOf(const QJsonObject &response)
{
    return response.value(u"requestStatus").toObject().value(u"comment").toString();
}

QJsonObject dataOf(const QJsonObject &response)
{
    return response.value(u"responseData").toObject();
}

QJsonObject lastActionOf(const QString &auditPath)
{
    const QList<QJsonObject> lines = actionLines(auditPath);
    return lines.isEmpty() ? QJsonObject() : lines.last();
}

QString dataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString protectedPath()
{
    return QDir(dataFolder()).filePath(ObsPasswordStore::protectedFileName());
}

QString clearTextPath()
{
    return QDir(dataFolder()).filePath(ObsPasswordStore::clearTextFileName());
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QString passwordOnDisk()
{
    const std::optional<QByteArray> plain = DataProtection::unprotect(readFile(protectedPath()));
    return plain ? QString::fromUtf8(*plain) : QString();
}

} // namespace

class TestObsWebSocket : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Login and peers.
    void localPeerRule_data();
    void localPeerRule();
    void authResponseMatchesClients_data();
    void authResponseMatchesClients();
    void helloIdentifyAndRequests();
    void closeCodes_data();
    void closeCodes();
    void eventsReachOnlyIdentifiedClients();
    void silentClientsAreClosed();
    void loopbackIsOneMachine();
    void helloThatDoesNotComeInTimeIsRefused();
    void churnFromLoopbackLeavesControllersIn();
    void silentFloodFromLoopbackLeavesTheLanIn();
    void silentHoldersOnThisMachineLeaveTheControllerIn();
    void failedIdentifiesAreAnsweredLate();
    void wrongAnswersDoNotLockOutTheController();
    void browserPagesNeedAnAllowedOrigin_data();
    void browserPagesNeedAnAllowedOrigin();
    void unidentifiedMessagesStaySmall_data();
    void unidentifiedMessagesStaySmall();

    // Listening.
    void portHeldElsewhere();
    void portChangeWaitsForRestart();

    // The scene model and the requests.
    void currentScene_data();
    void currentScene();
    void sceneSwitch_data();
    void sceneSwitch();
    void requestStatus_data();
    void requestStatus();
    void requestIdIsEchoed_data();
    void requestIdIsEchoed();
    void readOnlyRequests();
    void requestBatches();
    void oversizedAnswersAreRefused();
    void nothingWired();
    void hotkeysGoThroughTheGovernor();
    void recording();
    void recordStopWaitsForTheFile_data();
    void recordStopWaitsForTheFile();
    void stopBeforeTheFirstPicture();
    void timedRecordingIsNotStopped_data();
    void timedRecordingIsNotStopped();
    void recordStatusCountsTheBytesWritten();
    void viewerStream();
    void viewerStreamThatCannotStart();

    // Password.
    void generatedPasswords();
    void storedPassword_data();
    void storedPassword();
    void unopenedPasswordIsKeptAndWaitedFor_data();
    void unopenedPasswordIsKeptAndWaitedFor();
    void clearTextMigration();
    void implausibleClearTextIsNotTakenOver_data();
    void implausibleClearTextIsNotTakenOver();
    void failedMigrationKeepsClearText();
    void regenerateClosesClients();

private:
    std::unique_ptr<TestHome> m_home;
    std::shared_ptr<FakeClock> m_clock;
    QTemporaryDir m_config;
};

void TestObsWebSocket::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    // No session bus: the data-protection key goes to its key file at once.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(m_config.path()) + "/no-bus");
}

void TestObsWebSocket::init()
{
    m_home = std::make_unique<TestHome>();
    m_clock = std::make_shared<FakeClock>();
}

void TestObsWebSocket::cleanup()
{
    m_home.reset();
}

// ---- Login and peers ----------------------------------------------------------

// The peer rule every local-network listener shares (tests/localpeerrule.h):
// a device of a network without DHCP is served, a public address is cut
// before any message.
void TestObsWebSocket::localPeerRule_data()
{
    localpeerrule::addRows();
}

void TestObsWebSocket::localPeerRule()
{
    QString why;
    const std::optional<localpeerrule::Row> row = localpeerrule::currentRow(&why);
    if (!row)
        QSKIP(qPrintable(why));
    Rig rig(m_clock);
    QVERIFY(rig.obs.start());
    RawClient client(row->peer, rig.obs.listeningPort(), {}, row->server);
    if (!row->served) {
        QVERIFY(client.waitForClose());
        QCOMPARE(client.httpStatus, 0); // cut before any answer
        return;
    }
    QVERIFY(client.waitForHello());
    client.identify(rig.obs.password());
    QVERIFY(client.waitForIdentified());
}

void TestObsWebSocket::authResponseMatchesClients_data()
{
    // Expected values computed with Node's crypto, as obs-websocket-js does.
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("salt");
    QTest::addColumn<QString>("challenge");
    QTest::addColumn<QString>("expected");
    QTest::addRow("protocol documentation example") << "supersecretpassword"
                                                    << "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI="
                                                    << "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="
                                                    << "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=";
    QTest::addRow("non-ASCII password, texts used undecoded") << QStringLiteral("Zoë ストリーマー 🎮") << "c2FsdA=="
                                                              << "Y2hhbGxlbmdl"
                                                              << "fpQXZsyafMCIfHC1PTtKzFh4ELIBYsQdfMc2DJL89yo=";
}

void TestObsWebSocket::authResponseMatchesClients()
{
    QFETCH(QString, password);
    QFETCH(QString, salt);
    QFETCH(QString, challenge);
    QFETCH(QString, expected);
    QCOMPARE(ObsWebSocket::authResponse(password, salt, challenge), expected);
}

void TestObsWebSocket::helloIdentifyAndRequests()
{
    Rig rig(m_clock);
    QVERIFY(rig.obs.start());
    QVERIFY(rig.obs.running());
    const quint16 port = rig.obs.listeningPort();
    QVERIFY(port > 0);
    QCOMPARE(rig.obs.status(), QStringLiteral("obs-websocket on :%1").arg(port));

    TestClient first(port);
    TestClient second(port, {});
    QVERIFY(first.waitForHello());
    QVERIFY(second.waitForHello());
    QCOMPARE(first.socket.subprotocol(), QStringLiteral("obswebsocket.json"));
    QCOMPARE(second.socket.subprotocol(), QString()); // offered none: still JSON
    QTRY_COMPARE(rig.obs.clients(), 2);
    const QJsonObject hello = first.hello();
    QCOMPARE(hello.value(u"obsWebSocketVersion").toString(), QStringLiteral("5.5.0"));
    QCOMPARE(hello.value(u"rpcVersion").toInt(), 1);
    const QJsonObject auth = hello.value(u"authentication").toObject();
    for (const QString key : {u"challenge"_qs, u"salt"_qs})
        QCOMPARE(QByteArray::fromBase64(auth.value(key).toString().toLatin1()).size(), 32);
    QVERIFY(auth != second.hello().value(u"authentication").toObject());

    first.identify(rig.obs.password());
    QVERIFY(first.waitForOp(2));
    QCOMPARE(first.messages.last().value(u"d").toObject().value(u"negotiatedRpcVersion").toInt(), 1);
    const QJsonObject version = first.request(QStringLiteral("GetVersion"));
    QCOMPARE(version.value(u"requestId").toString(), QStringLiteral("r1"));
    QCOMPARE(codeOf(version), 100);
    // Reidentify is answered, and a second Identify with the right answer too.
    first.send(3, {});
    QVERIFY(first.waitForOp(2));
    first.identify(rig.obs.password());
    QVERIFY(first.waitForOp(2));

    rig.obs.stop();
    QVERIFY(first.waitForClose());
    QVERIFY(second.waitForClose());
    QCOMPARE(rig.obs.clients(), 0);
    QCOMPARE(rig.obs.status(), QStringLiteral("obs-websocket off"));
}

void TestObsWebSocket::closeCodes_data()
{
    QTest::addColumn<QString>("first");  // what the client sends first: "request", "wrong", "missing", "garbage"
    QTest::addColumn<QString>("second"); // after that, when it is still open
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");
    QTest::addRow("request before Identify") << "request"
                                             << "" << 4007 << "Not identified.";
    QTest::addRow("invalid JSON before Identify") << "garbage"
                                                  << "" << 4007 << "Not identified.";
    QTest::addRow("wrong authentication") << "wrong"
                                          << "" << 4009 << "Authentication failed.";
    QTest::addRow("missing authentication") << "missing"
                                            << "" << 4009 << "Authentication failed.";
    QTest::addRow("wrong Identify after a right one") << "right"
                                                      << "wrong" << 4009 << "Authentication failed.";
}

void TestObsWebSocket::closeCodes()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(int, code);
    QFETCH(QString, reason);
    Rig rig(m_clock);
    QVERIFY(rig.obs.start());
    TestClient client(rig.obs.listeningPort());
    QVERIFY(client.waitForHello());
    const auto act = [&](const QString &what) {
        if (what == u"request")
            client.send(6, {{QStringLiteral("requestType"), QStringLiteral("GetVersion")}});
        else if (what == u"garbage")
            client.socket.sendTextMessage(QStringLiteral("{not json"));
        else if (what == u"wrong")
            client.identify(rig.obs.password() + QLatin1Char('x'));
        else if (what == u"missing")
            client.send(1, {{QStringLiteral("rpcVersion"), 1}});
        else if (what == u"right")
            client.identify(rig.obs.password());
    };
    act(first);
    if (!second.isEmpty()) {
        QVERIFY(client.waitForOp(2));
        act(second);
    }
    QVERIFY(client.waitForClose());
    QCOMPARE(int(client.closeCode), code);
    QCOMPARE(client.closeReason, reason);
    QTRY_COMPARE(rig.obs.clients(), 0);
}

void TestObsWebSocket::eventsReachOnlyIdentifiedClients()
{
    Rig rig(m_clock);
    QVERIFY(rig.obs.start());
    TestClient identified(rig.obs.listeningPort());
    TestClient waiting(rig.obs.listeningPort());
    QVERIFY(identified.connectAndIdentify(rig.obs.password()));
    QVERIFY(waiting.waitForHello());
    rig.obs.broadcastEvent(QStringLiteral("Probe"), {{QStringLiteral("n"), 1}});
    QTRY_COMPARE(identified.events(QStringLiteral("Probe")), QStringList{QStringLiteral("{\"n\":1}")});
    const QJsonObject event = identified.messages.last().value(u"d").toObject();
    QCOMPARE(event.value(u"eventIntent").toInt(), 1);
    // Absence can only be shown by waiting.
    QTest::qWait(100);
    QCOMPARE(waiting.messages.size(), 1); // the Hello only
}

void TestObsWebSocket::silentClientsAreClosed()
{
    Rig rig(m_clock);
    rig.obs.setIdentifyTimeoutMsForTesting(300);
    QVERIFY(rig.obs.start());
    TestClient silent(rig.obs.listeningPort());
    TestClient identified(rig.obs.listeningPort());
    QVERIFY(identified.connectAndIdentify(rig.obs.password()));
    QVERIFY(silent.waitForClose(3000));
    QCOMPARE(int(silent.closeCode), 4007);
    QCOMPARE(silent.closeReason, QStringLiteral("Not identified."));
    QTest::qWait(400); // the identified client stays open: shown only by waiting
    QVERIFY(!identified.closed);
    QTRY_COMPARE(rig.obs.clients(), 1);
}

// Every loopback address is this machine: four connections from four of
// them take its whole share of places, and a fifth waits for its Hello
// until one of the four has had its fair time to identify. A machine of the
// local network is served meanwhile.
void TestObsWebSocket::loopbackIsOneMachine()
{
    Rig rig(m_clock);
    QVERIFY(rig.obs.start());
    const quint16 port = rig.obs.listeningPort();
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    std::vector<std::unique_ptr<RawClient>> loopback;
    for (int i = 0; i < ObsAdmission::kMaxUnidentifiedPerAddress; ++i) {
        loopback.push_back(std::make_unique<RawClient>(QHostAddress(quint32(0x7f000002 + i)), port));
        QVERIFY(loopback.back()->waitForHello());
    }
    RawClient fifth(QHostAddress(QStringLiteral("127.0.0.6")), port);
    QString why;
    const QList<QHostAddress> lan = lanaddress::addresses(2, &why);
    if (!lan.isEmpty()) {
        RawClient other(lan[1], port);
        QVERIFY(other.waitForHello());
        other.identify(rig.obs.password());
        QVERIFY(other.waitForIdentified());
    } else {
        qInfo("no machine of the local network: %s", qPrintable(why));
    }
    QVERIFY(fifth.waitForHello(ObsAdmission::kFairIdentifyMs + 20000));
    // The oldest gave way, and not before it had its fair time.
    QVERIFY(loopback[0]->waitForClose());
    QCOMPARE(loopback[0]->closeCode, ObsWebSocket::kCloseNotIdentified);
    QVERIFY2(sinceFirst.elapsed() >= ObsAdmission::kFairIdentifyMs, qPrintable(QString::number(sinceFirst.elapsed())));
    for (int i = 1; i < ObsAdmission::kMaxUnidentifiedPerAddress; ++i)
        QVERIFY2(!loopback[i]->closed, qPrintable(QString::number(i)));
    fifth.identify(rig.obs.password());
    QVERIFY(fifth.waitForIdentified());
}

// Newcomers wait for their Hello while loopback's places are held by silent
// connections that have not had their fair time; one that would wait longer
// than the identify limit is refused (1008) without a Hello, and not before
// that limit. Places come free every kFairIdentifyMs here, so of four
// newcomers for each place, the later ones wait too long.
void TestObsWebSocket::helloThatDoesNotComeInTimeIsRefused()
{
    Rig rig(m_clock);
    const int limitMs = ObsAdmission::kFairIdentifyMs + 1000;
    rig.obs.setIdentifyTimeoutMsForTesting(limitMs);
    QVERIFY(rig.obs.start());
    const quint16 port = rig.obs.listeningPort();
    const auto from = [](int i) { return QHostAddress(quint32(0x7f000002 + i % 16)); };
    std::vector<std::unique_ptr<RawClient>> holders;
    for (int i = 0; i < ObsAdmission::kMaxUnidentifiedPerAddress; ++i) {
        holders.push_back(std::make_unique<RawClient>(from(i), port));
        QVERIFY(holders.back()->waitForHello());
    }
    QElapsedTimer sinceOpened;
    sinceOpened.start();
    std::vector<std::unique_ptr<RawClient>> newcomers;
    for (int i = 0; i < 4 * ObsAdmission::kMaxUnidentifiedPerAddress; ++i)
        newcomers.push_back(std::make_unique<RawClient>(from(i), port));
    const auto refused = [](const auto &client) { return client->closeCode == ObsWebSocket::kCloseTooManyWaiting; };
    QVERIFY(QTest::qWaitFor([&] { return std::any_of(newcomers.cbegin(), newcomers.cend(), refused); }, 60000));
    QVERIFY2(sinceOpened.elapsed() >= limitMs, qPrintable(QString::number(sinceOpened.elapsed())));
    QVERIFY(QTest::qWaitFor(
        [&] {
            return std::all_of(newcomers.cbegin(), newcomers.cend(),
                               [](const auto &client) { return client->closed || client->hello; });
        },
        60000));
    int refusedCount = 0;
    for (const auto &client : newcomers) {
        if (refused(client)) {
            QVERIFY(!client->hello);
            ++refusedCount;
        }
    }
    QVERIFY2(refusedCount >= ObsAdmission::kMaxUnidentifiedPerAddress, qPrintable(QString::number(refusedCount)));
}

// A local program opens connections from loopback addresses without end and
// drops each as soon as its Hello comes. The controller on loopback takes
// its turn among their addresses and logs in at its first try; one on the
// local network is not held up at all. The program gets its Hellos no
// faster than the pace.
void TestObsWebSocket::churnFromLoopbackLeavesControllersIn()
{
    Rig rig(m_clock);
    QVERIFY(rig.obs.start());
    const quint16 port = rig.obs.listeningPort();
    constexpr int kLoops = 16;
    std::vector<std::unique_ptr<RawClient>> churn;
    for (int i = 0; i < kLoops; ++i)
        churn.push_back(std::make_unique<RawClient>(QHostAddress(quint32(0x7f000002 + i)), port));
    int hellos = 0, opened = kLoops;
    QElapsedTimer churning;
    churning.start();
    QTimer recycle;
    recycle.callOnTimeout([&] {
        for (int i = 0; i < kLoops; ++i) {
            if (churn[i]->hello)
                ++hellos;
            if (churn[i]->hello || churn[i]->closed) {
                churn[i] = std::make_unique<RawClient>(QHostAddress(quint32(0x7f000002 + i)), port);
                ++opened;
            }
        }
    });
    recycle.start(1);
    QVERIFY(QTest::qWaitFor([&] { return hellos >= 2 * kLoops; }, 30000));

    QString why;
    const QList<QHostAddress> lan = lanaddress::addresses(2, &why);
    if (lan.isEmpty())
        qInfo("no machine of the local network: %s", qPrintable(why));
    for (int login = 0; login < 10; ++login) {
        TestClient local(port);
        QVERIFY2(local.connectAndIdentify(rig.obs.password()),
                 qPrintable(QStringLiteral("local login %1: closed with %2").arg(login).arg(int(local.closeCode))));
        if (lan.isEmpty())
            continue;
        RawClient other(lan[1], port);
        QVERIFY2(other.waitForHello(), qPrintable(QStringLiteral("local network login %1").arg(login)));
        other.identify(rig.obs.password());
        QVERIFY(other.waitForIdentified());
    }
    recycle.stop();
    // The pace held: a first burst, then kGreetingsPerSecond (a second
    // more for the moment a Hello is sent and seen).
    const qint64 elapsedMs = churning.elapsed();
    const qint64 paced =
        ObsAdmission::kGreetingBurst + (elapsedMs / 1000 + 1) * ObsAdmission::kGreetingsPerSecond + kLoops;
    QVERIFY2(
        hellos <= paced,
        qPrintable(QStringLiteral("%1 Hellos for %2 connections in %3 ms").arg(hellos).arg(opened).arg(elapsedMs)));
}

// Hundreds of loopback connections that never identify, each reopened when
// the server puts it out: loopback keeps at most its share of places and
// waiting connections, what it is refused is logged, and a controller on the
// local network logs in every time.
void TestObsWebSocket::silentFloodFromLoopbackLeavesTheLanIn()
{
    QString why;
    const QList<QHostAddress> lan = lanaddress::addresses(2, &why);
    if (lan.isEmpty())
        QSKIP(qPrintable(why));
    Rig rig(m_clock);
    QVERIFY(rig.obs.start());
    const quint16 port = rig.obs.listeningPort();
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^obs-websocket: refused a connection from 127\\.0\\.0\\.1: "
                                                           "256 connections from there wait for their Hello")));
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 300; ++i)
        flood.push_back(std::make_unique<RawClient>(QHostAddress(quint32(0x7f000002 + i % 64)), port));
    QTimer reopen;
    int refused = 0;
    reopen.callOnTimeout([&] {
        for (int i = 0; i < int(flood.size()); ++i) {
            if (flood[i]->closed) {
                refused += flood[i]->httpStatus == 0;
                flood[i] = std::make_unique<RawClient>(QHostAddress(quint32(0x7f000002 + i % 64)), port);
            }
        }
    });
    reopen.start(5);
    QVERIFY(QTest::qWaitFor([&] { return refused >= 100; }, 60000));
    for (int login = 0; login < 10; ++login) {
        RawClient controller(lan[1], port);
        QVERIFY2(controller.waitForHello(), qPrintable(QStringLiteral("login %1").arg(login)));
        // Slower than the flood: it is never put out for it.
        QTest::qWait(500);
        controller.identify(rig.obs.password());
        QVERIFY2(controller.waitForIdentified(),
                 qPrintable(QStringLiteral("login %1: closed with %2").arg(login).arg(controller.closeCode)));
    }
    reopen.stop();
    // Loopback holds its share of places and of waiting connections, no more.
    QTRY_VERIFY(rig.obs.clients() <= ObsAdmission::kMaxUnidentifiedPerAddress + ObsAdmission::kMaxWaitingPerAddress);
    // What was refused after the first line is counted when the server stops.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral(
                             "^obs-websocket: refused \\d+ more connections from 127\\.0\\.0\\.1 in 10 s")));
    rig.obs.stop();
}

// One program on this machine holds 300 connections from 127.0.0.2 that
// never identify, each reopened as soon as the server puts it out: this
// machine's places and waiting places are full of them. The controller on
// 127.0.0.1 still logs in every time, within its fair time, and nothing of
// the flood is put out before its own fair time.
void TestObsWebSocket::silentHoldersOnThisMachineLeaveTheControllerIn()
{
    Rig rig(m_clock);
    QVERIFY(rig.obs.start());
    const quint16 port = rig.obs.listeningPort();
    QTest::ignoreMessage(
        QtWarningMsg, QRegularExpression(QStringLiteral("^obs-websocket: refused a connection from 127\\.0\\.0\\.1")));
    const QHostAddress holder(QStringLiteral("127.0.0.2"));
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 300; ++i)
        flood.push_back(std::make_unique<RawClient>(holder, port));
    QTimer reopen;
    int opened = 300;
    reopen.callOnTimeout([&] {
        for (auto &client : flood) {
            if (client->closed) {
                client = std::make_unique<RawClient>(holder, port);
                ++opened;
            }
        }
    });
    reopen.start(5);
    // Full: some of the flood have been refused or put out.
    QVERIFY(QTest::qWaitFor([&] { return opened >= 400; }, 120000));
    for (int login = 0; login < 5; ++login) {
        TestClient controller(port);
        QVERIFY2(controller.waitForHello(),
                 qPrintable(QStringLiteral("login %1: closed with %2").arg(login).arg(int(controller.closeCode))));
        // Slower than the flood, within its fair time: it is not put out.
        QTest::qWait(ObsAdmission::kFairIdentifyMs / 4);
        controller.identify(rig.obs.password());
        QVERIFY2(controller.waitForOp(2),
                 qPrintable(QStringLiteral("login %1: closed with %2").arg(login).arg(int(controller.closeCode))));
        QCOMPARE(codeOf(controller.request(QStringLiteral("GetVersion"))), 100);
    }
    reopen.stop();
    // This machine holds its share of places and of waiting connections, no
    // more, once the controllers' last connection has gone.
    QTRY_VERIFY(rig.obs.clients() <= ObsAdmission::kMaxUnidentifiedPerAddress + ObsAdmission::kMaxWaitingPerAddress);
}

// Wrong passwords are answered (4009) late, later with every further one from
// the address; the right one is let in at once, from that address too.
void TestObsWebSocket::failedIdentifiesAreAnsweredLate()
{
    Rig rig(m_clock);
    QVERIFY(rig.obs.start());
    const quint16 port = rig.obs.listeningPort();
    const QHostAddress guesser(QStringLiteral("127.0.0.2"));
    // Wrong passwords from one address, one connection after the other, as
    // fast as they are answered, for a few seconds.
    constexpr int kWindowMs = 5000;
    QElapsedTimer window;
    window.start();
    int answered = 0;
    while (window.elapsed() < kWindowMs && answered < 200) {
        RawClient guess(guesser, port);
        QVERIFY(guess.waitForHello());
        guess.identify(QStringLiteral("not the password"));
        if (!guess.waitForClose(int(std::max<qint64>(1, kWindowMs - window.elapsed()))))
            break;
        QCOMPARE(guess.closeCode, 4009);
        ++answered;
    }
    // Answers come 250 ms, 500 ms, 1 s and 2 s after their guesses: four
    // (five at the edge) in the window, fewer on a slow machine, where a
    // server that does not slow them answers hundreds.
    QVERIFY2(answered >= 2 && answered <= 5, qPrintable(QStringLiteral("%1 answered").arg(answered)));

    // The next wrong one waits seconds; meanwhile the right password from the
    // same address is let in at once, and a wrong one from another machine
    // waits only that machine's first delay.
    RawClient next(guesser, port);
    QVERIFY(next.waitForHello());
    next.identify(QStringLiteral("still not it"));
    RawClient controller(guesser, port);
    QVERIFY(controller.waitForHello());
    controller.identify(rig.obs.password());
    QVERIFY(controller.waitForIdentified());
    QVERIFY(!next.closed);
    int clients = 1;
    QString why;
    if (const QList<QHostAddress> lan = lanaddress::addresses(2, &why); !lan.isEmpty()) {
        RawClient typo(lan[1], port);
        QVERIFY(typo.waitForHello());
        typo.identify(rig.obs.password() + QLatin1Char('x'));
        QVERIFY(typo.waitForClose());
        QCOMPARE(typo.closeCode, 4009);
        // A client of its own on that machine beside it.
        RawClient other(lan[1], port);
        QVERIFY(other.waitForHello());
        other.identify(rig.obs.password());
        QVERIFY(other.waitForIdentified());
        ++clients;
    } else {
        qInfo("no machine of the local network: %s", qPrintable(why));
    }
    // Waiting for its answer, a failed connection is no client.
    QCOMPARE(rig.obs.clients(), clients);
    // It is answered in the end, with the protocol's code.
    QVERIFY(next.waitForClose(ObsWebSocket::kMaxFailedIdentifyDelayMs + 10000));
    QCOMPARE(next.closeCode, 4009);
    QVERIFY(!controller.closed);
}

// Eight connections from the controller's own address answer every Hello
// with a wrong password and come back as soon as they are answered; the
// controller still logs in, every time.
void TestObsWebSocket::wrongAnswersDoNotLockOutTheController()
{
    Rig rig(m_clock);
    QVERIFY(rig.obs.start());
    const quint16 port = rig.obs.listeningPort();
    const QHostAddress local(QHostAddress::LocalHost);
    std::vector<std::unique_ptr<RawClient>> guessers;
    for (int i = 0; i < 8; ++i)
        guessers.push_back(std::make_unique<RawClient>(local, port));
    int refused = 0;
    QTimer guessing;
    guessing.callOnTimeout([&] {
        for (auto &guesser : guessers) {
            if (guesser->closed) {
                refused += guesser->closeCode == 4009;
                guesser = std::make_unique<RawClient>(local, port);
            } else if (guesser->hello && !guesser->identifySent) {
                guesser->identify(QStringLiteral("not the password"));
            }
        }
    });
    guessing.start(5);
    // Under way: the address has failed often enough to be slowed.
    QVERIFY(QTest::qWaitFor([&] { return refused >= 4; }, 30000));
    for (int login = 0; login < 5; ++login) {
        TestClient controller(port);
        QVERIFY2(controller.connectAndIdentify(rig.obs.password()),
                 qPrintable(QStringLiteral("login %1: closed with %2").arg(login).arg(int(controller.closeCode))));
        QCOMPARE(codeOf(controller.request(QStringLiteral("GetVersion"))), 100);
    }
    guessing.stop();
}

void TestObsWebSocket::browserPagesNeedAnAllowedOrigin_data()
{
    QTest::addColumn<QStringList>("allowed"); // the setting
    QTest::addColumn<QByteArray>("origin");   // what the client sends; empty: no Origin (no browser)
    QTest::addColumn<bool>("served");
    QTest::addRow("a tool, no Origin") << QStringList() << QByteArray() << true;
    QTest::addRow("a page of another site") << QStringList() << QByteArray("http://evil.example") << false;
    QTest::addRow("a page served by this machine") << QStringList() << QByteArray("http://127.0.0.1:8080") << false;
    QTest::addRow("a local file's page") << QStringList() << QByteArray("null") << false;
    QTest::addRow("a listed page") << QStringList{"https://deck.example.org"} << QByteArray("https://deck.example.org")
                                   << true;
    QTest::addRow("listed in capitals, with a slash")
        << QStringList{" HTTPS://Deck.Example.org/ "} << QByteArray("https://deck.example.org") << true;
    QTest::addRow("the listed host on another port")
        << QStringList{"https://deck.example.org"} << QByteArray("https://deck.example.org:8443") << false;
    QTest::addRow("the listed host over plain http")
        << QStringList{"https://deck.example.org"} << QByteArray("http://deck.example.org") << false;
    QTest::addRow("another page beside a listed one")
        << QStringList{"https://deck.example.org", ""} << QByteArray("https://evil.example") << false;
}

// A browser names the page that opens a connection; a page that is not
// allowed is refused at the upgrade, before it can send anything.
void TestObsWebSocket::browserPagesNeedAnAllowedOrigin()
{
    QFETCH(QStringList, allowed);
    QFETCH(QByteArray, origin);
    QFETCH(bool, served);
    Rig rig(m_clock);
    rig.obs.setAllowedOrigins(allowed);
    QVERIFY(rig.obs.start());
    RawClient client(QHostAddress::LocalHost, rig.obs.listeningPort(), origin);
    QVERIFY(QTest::qWaitFor([&] { return client.hello || client.closed; }, 10000));
    QCOMPARE(client.httpStatus, served ? 101 : 403);
    if (served) {
        client.identify(rig.obs.password());
        QVERIFY(client.waitForIdentified());
    } else {
        QVERIFY(!client.hello);
        QCOMPARE(rig.obs.clients(), 0);
    }
}

void TestObsWebSocket::unidentifiedMessagesStaySmall_data()
{
    QTest::addColumn<QString>("sent");  // before the client has identified
    QTest::addColumn<int>("closeCode"); // 0: it identifies
    QTest::addRow("Identify in one frame") << "identify" << 0;
    QTest::addRow("Identify in three frames") << "identify in pieces" << 0;
    QTest::addRow("Identify padded past 4 KiB, in two frames") << "padded identify" << 1009;
    QTest::addRow("a 1 MiB JSON array announced in one frame") << "announced array" << 1009;
    QTest::addRow("a 1 MiB array in 16-byte frames") << "array in pieces" << 1009;
    QTest::addRow("empty frames without end") << "empty frames" << 1009;
    QTest::addRow("small binary messages") << "binary" << 1009;
}

// Before Identify a client is taken at its word only for an Identify's
// worth: a larger message, or one in many frames, is refused as it arrives
// (1009) and never parsed. Once identified, large requests are answered.
void TestObsWebSocket::unidentifiedMessagesStaySmall()
{
    QFETCH(QString, sent);
    QFETCH(int, closeCode);
    Rig rig(m_clock);
    QVERIFY(rig.obs.start());
    RawClient client(QHostAddress::LocalHost, rig.obs.listeningPort());
    QVERIFY(client.waitForHello());
    // Only as many frames as it takes: frames the server never reads would
    // reset the connection, and the close frame could be lost with them.
    const int overFrames = ObsWebSocket::kMaxFramesBeforeIdentify + 1;
    const QByteArray piece("0,0,0,0,0,0,0,0,"); // 16 bytes
    if (sent == u"identify") {
        client.identify(rig.obs.password());
    } else if (sent == u"identify in pieces" || sent == u"padded identify") {
        const QByteArray text = client.identifyText(rig.obs.password(), sent == u"padded identify" ? 5000 : 0);
        const qsizetype third = text.size() / 3;
        const QList<QByteArray> parts =
            sent == u"padded identify"
                ? QList<QByteArray>{text.left(third), text.mid(third)}
                : QList<QByteArray>{text.left(third), text.mid(third, third), text.mid(2 * third)};
        for (qsizetype i = 0; i < parts.size(); ++i)
            client.sendFrame(i == 0 ? 0x1 : 0x0, parts[i], i == parts.size() - 1);
    } else if (sent == u"announced array") {
        client.sendFrame(0x1, {}, true, 1024 * 1024);
    } else if (sent == u"array in pieces") {
        client.sendFrame(0x1, "[" + piece.mid(1), false);
        for (int i = 1; i < overFrames; ++i)
            client.sendFrame(0x0, piece, false);
    } else if (sent == u"empty frames") {
        client.sendFrame(0x1, {}, false);
        for (int i = 1; i < overFrames; ++i)
            client.sendFrame(0x0, {}, false);
    } else if (sent == u"binary") {
        for (int i = 0; i < overFrames; ++i)
            client.sendFrame(0x2, piece, true);
    }
    if (closeCode != 0) {
        QVERIFY(client.waitForClose());
        QCOMPARE(client.closeCode, closeCode);
        QTRY_COMPARE(rig.obs.clients(), 0);
        return;
    }
    QVERIFY(client.waitForIdentified());
    const QByteArray request =
        QJsonDocument(QJsonObject{{QStringLiteral("op"), 6},
                                  {QStringLiteral("d"),
                                   QJsonObject{{QStringLiteral("requestType"), QStringLiteral("GetVersion")},
                                               {QStringLiteral("requestId"), QStringLiteral("large")},
                                               {QStringLiteral("requestData"),
                                                QJsonObject{{QStringLiteral("pad"), QString(100000, u'a')}}}}}})
            .toJson(QJsonDocument::Compact);
    client.sendText(request);
    QVERIFY(QTest::qWaitFor([&] { return client.messages.last().value(u"op").toInt() == 7 || client.closed; }, 10000));
    QCOMPARE(codeOf(client.messages.last().value(u"d").toObject()), 100);
}

// ---- Listening ------------------------------------------------------------------

void TestObsWebSocket::portHeldElsewhere()
{
    QTcpServer other;
    QVERIFY(other.listen(QHostAddress::Any, 0));
    Rig rig(m_clock);
    rig.obs.setPort(other.serverPort());
    QSignalSpy changed(&rig.obs, &ObsWebSocket::stateChanged);
    QVERIFY(!rig.obs.start());
    QVERIFY(!rig.obs.running());
    QCOMPARE(changed.size(), 1);
    QCOMPARE(rig.obs.state(), ObsWebSocket::State::StartFailed);
    QCOMPARE(rig.obs.status(), QStringLiteral("Could not start obs-websocket: port %1 is in use by another program "
                                              "(is OBS running?). Close it, or free the port, then try again.")
                                   .arg(other.serverPort()));
    other.close();
    QVERIFY(rig.obs.start());
    QCOMPARE(rig.obs.state(), ObsWebSocket::State::Running);
}

void TestObsWebSocket::portChangeWaitsForRestart()
{
    Rig rig(m_clock);
    QVERIFY(rig.obs.start());
    const quint16 first = rig.obs.listeningPort();
    QTcpServer probe; // a free port for the second run
    QVERIFY(probe.listen(QHostAddress::Any, 0));
    const quint16 second = probe.serverPort();
    probe.close();
    rig.obs.setPort(second);
    QCOMPARE(rig.obs.port(), int(second));
    QCOMPARE(rig.obs.listeningPort(), first);
    QVERIFY(rig.obs.start()); // idempotent while listening
    QCOMPARE(rig.obs.listeningPort(), first);
    rig.obs.stop();
    QVERIFY(rig.obs.start());
    QCOMPARE(rig.obs.listeningPort(), second);
}

// ---- Scenes and requests ------------------------------------------------------

void TestObsWebSocket::currentScene_data()
{
    QTest::addColumn<bool>("masked");
    QTest::addColumn<QString>("overlay");
    QTest::addColumn<bool>("inStream");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<int>("layout");
    QTest::addColumn<QString>("scene");
    QTest::addRow("nothing on") << false << "none" << false << false << 0 << "Desktop";
    QTest::addRow("phone in stream, corner") << false << "none" << true << true << 0 << "Desktop + Phone";
    QTest::addRow("phone in stream, another corner") << false << "none" << true << true << 5 << "Desktop + Phone";
    QTest::addRow("phone in stream, full frame") << false << "none" << true << true << 1 << "Phone";
    QTest::addRow("phone wanted but not listening") << false << "none" << true << false << 1 << "Desktop";
    QTest::addRow("phone listening but left out") << false << "none" << false << true << 1 << "Desktop";
    QTest::addRow("starting soon over the phone") << false << "starting-soon" << true << true << 1 << "Starting Soon";
    QTest::addRow("be right back") << false << "be-right-back" << false << false << 0 << "Be Right Back";
    QTest::addRow("stream ending") << false << "stream-ending" << false << false << 0 << "Stream Ending";
    QTest::addRow("mask over everything") << true << "be-right-back" << true << true << 1 << "Privacy";
    QTest::addRow("mask alone") << true << "none" << false << false << 0 << "Privacy";
}

void TestObsWebSocket::currentScene()
{
    QFETCH(bool, masked);
    QFETCH(QString, overlay);
    QFETCH(bool, inStream);
    QFETCH(bool, listening);
    QFETCH(int, layout);
    QFETCH(QString, scene);
    Rig rig(m_clock);
    rig.capture.setPrivacyMask(masked);
    rig.governor->operatorAction(QStringLiteral("SetSceneOverlay"), 0, overlay);
    QCOMPARE(rig.governor->sceneOverlay(), overlay);
    rig.phone.setOverlayInStream(inStream);
    QVERIFY2(rig.setPhoneListening(listening), qPrintable(rig.phone.status()));
    rig.capture.setOverlayLayout(layout);
    QCOMPARE(rig.obs.currentScene(), scene);
    const QJsonObject answer = dataOf(call(rig.obs, QStringLiteral("GetCurrentProgramScene")));
    QCOMPARE(answer.value(u"currentProgramSceneName").toString(), scene);
    QCOMPARE(answer.value(u"sceneName").toString(), scene);
}

void TestObsWebSocket::sceneSwitch_data()
{
    QTest::addColumn<bool>("governorWired");
    QTest::addColumn<bool>("startMasked");
    QTest::addColumn<QString>("startOverlay");
    QTest::addColumn<int>("startLayout");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QString>("scene");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("comment");
    QTest::addColumn<bool>("masked");
    QTest::addColumn<QString>("overlay");
    QTest::addColumn<bool>("inStream");
    QTest::addColumn<int>("layout");
    QTest::addColumn<QString>("event"); // the scene announced; empty: none
    QTest::addColumn<int>("actions");   // audit lines the request wrote, all by "obs-websocket"

    // governor, masked, overlay, layout, listening | scene | code, comment | masked, overlay, inStream, layout | event,
    // actions
    QTest::addRow("Privacy masks") << true << false << "none" << 3 << true << "Privacy" << 100 << "" << true << "none"
                                   << false << 3 << "Privacy" << 1;
    QTest::addRow("Be Right Back sets the overlay")
        << true << false << "none" << 0 << true << "Be Right Back" << 100 << "" << false << "be-right-back" << false
        << 0 << "Be Right Back" << 1;
    QTest::addRow("Phone goes full frame")
        << true << false << "none" << 3 << true << "Phone" << 100 << "" << false << "none" << true << 1 << "Phone" << 0;
    QTest::addRow("Desktop + Phone after the operator's corner")
        << true << false << "none" << 5 << true << "Desktop + Phone" << 100 << "" << false << "none" << true << 0
        << "Desktop + Phone" << 0;
    QTest::addRow("Desktop + Phone from full frame") << true << false << "none" << 1 << true << "Desktop + Phone" << 100
                                                     << "" << false << "none" << true << 0 << "Desktop + Phone" << 0;
    QTest::addRow("Desktop unmasks first") << true << true << "none" << 0 << true << "Desktop" << 100 << "" << false
                                           << "none" << false << 0 << "Desktop" << 1;
    QTest::addRow("Desktop clears the overlay") << true << false << "stream-ending" << 0 << true << "Desktop" << 100
                                                << "" << false << "none" << false << 0 << "Desktop" << 1;
    QTest::addRow("Phone while the phone does not listen") << true << false << "none" << 0 << false << "Phone" << 100
                                                           << "" << false << "none" << true << 1 << "Desktop" << 0;
    QTest::addRow("unknown scene") << true << false << "none" << 0 << true << "Scene 2" << 400 << "unknown scene"
                                   << false << "none" << false << 0 << "" << 0;
    QTest::addRow("scene name in other letter case") << true << false << "none" << 0 << true << "privacy" << 400
                                                     << "unknown scene" << false << "none" << false << 0 << "" << 0;
    QTest::addRow("Privacy without a governor") << false << false << "none" << 0 << true << "Privacy" << 702
                                                << "denied by policy" << false << "none" << false << 0 << "" << 0;
    QTest::addRow("Starting Soon without a governor") << false << false << "none" << 0 << true << "Starting Soon" << 702
                                                      << "denied by policy" << false << "none" << false << 0 << "" << 0;
    // Under the mask every scene but a desktop one leaves it on: only
    // "Privacy" itself is then what was asked for.
    const QString maskStays = QStringLiteral("the privacy mask is on: the scene stays Privacy until it is lifted");
    QTest::addRow("masked: Privacy again") << true << true << "none" << 0 << true << "Privacy" << 100 << "" << true
                                           << "none" << false << 0 << "Privacy" << 1;
    QTest::addRow("masked: Starting Soon is not shown") << true << true << "none" << 0 << true << "Starting Soon" << 702
                                                        << maskStays << true << "none" << false << 0 << "" << 0;
    QTest::addRow("masked: Be Right Back is not shown") << true << true << "none" << 0 << true << "Be Right Back" << 702
                                                        << maskStays << true << "none" << false << 0 << "" << 0;
    QTest::addRow("masked: Stream Ending over another overlay")
        << true << true << "starting-soon" << 0 << true << "Stream Ending" << 702 << maskStays << true
        << "starting-soon" << false << 0 << "" << 0;
    QTest::addRow("masked: Desktop + Phone unmasks") << true << true << "none" << 3 << true << "Desktop + Phone" << 100
                                                     << "" << false << "none" << true << 0 << "Desktop + Phone" << 1;
    QTest::addRow("masked: Phone unmasks")
        << true << true << "none" << 0 << true << "Phone" << 100 << "" << false << "none" << true << 1 << "Phone" << 1;
    QTest::addRow("masked, unmasking not allowed")
        << false << true << "none" << 0 << true << "Phone" << 702 << "privacy mask is on and policy denied unmasking"
        << true << "none" << false << 0 << "" << 0;
}

void TestObsWebSocket::sceneSwitch()
{
    QFETCH(bool, governorWired);
    QFETCH(bool, startMasked);
    QFETCH(QString, startOverlay);
    QFETCH(int, startLayout);
    QFETCH(bool, listening);
    QFETCH(QString, scene);
    QFETCH(int, code);
    QFETCH(QString, comment);
    QFETCH(bool, masked);
    QFETCH(QString, overlay);
    QFETCH(bool, inStream);
    QFETCH(int, layout);
    QFETCH(QString, event);
    QFETCH(int, actions);

    Rig rig(m_clock);
    rig.capture.setPrivacyMask(startMasked);
    rig.governor->operatorAction(QStringLiteral("SetSceneOverlay"), 0, startOverlay);
    rig.capture.setOverlayLayout(startLayout);
    QVERIFY2(rig.setPhoneListening(listening), qPrintable(rig.phone.status()));
    if (!governorWired)
        rig.obs.setGovernor(nullptr);
    QVERIFY(rig.obs.start());
    TestClient client(rig.obs.listeningPort());
    QVERIFY(client.connectAndIdentify(rig.obs.password()));
    QSignalSpy layoutChanged(&rig.capture, &DesktopDuplicator::overlayLayoutChanged);
    const qsizetype linesBefore = actionLines(rig.governor->auditPath()).size();

    const QJsonObject answer =
        client.request(QStringLiteral("SetCurrentProgramScene"), {{QStringLiteral("sceneName"), scene}});
    QCOMPARE(codeOf(answer), code);
    QCOMPARE(commentOf(answer), comment);
    QCOMPARE(answer.value(u"requestStatus").toObject().value(u"result").toBool(), code == 100);
    QCOMPARE(rig.capture.privacyMask(), masked);
    QCOMPARE(rig.governor->sceneOverlay(), overlay);
    QCOMPARE(rig.phone.overlayInStream(), inStream);
    QCOMPARE(rig.capture.overlayLayout(), layout);
    QCOMPARE(layoutChanged.size(), layout == startLayout ? 0 : 1);
    // An event, when there is one, comes before the response.
    const QStringList expected =
        event.isEmpty() ? QStringList() : QStringList{QStringLiteral("{\"sceneName\":\"%1\"}").arg(event)};
    QCOMPARE(client.events(QStringLiteral("CurrentProgramSceneChanged")), expected);
    const QList<QJsonObject> written = actionLines(rig.governor->auditPath()).mid(linesBefore);
    QCOMPARE(written.size(), actions);
    for (const QJsonObject &line : written)
        QCOMPARE(line.value(u"origin").toString(), QStringLiteral("obs-websocket"));
}

void TestObsWebSocket::requestStatus_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("comment");
    QTest::addRow("no requestType") << QByteArray(R"({"requestId":"a"})") << 203 << "";
    QTest::addRow("empty requestType") << QByteArray(R"({"requestType":"","requestId":"a"})") << 203 << "";
    QTest::addRow("requestType not a text") << QByteArray(R"({"requestType":5,"requestId":"a"})") << 203 << "";
    QTest::addRow("a request OBS has but this does not")
        << QByteArray(R"({"requestType":"GetSceneItemList","requestId":"a","requestData":{"sceneName":"Desktop"}})")
        << 204 << "TavrelStream does not implement GetSceneItemList";
    QTest::addRow("request type in other letter case")
        << QByteArray(R"({"requestType":"getversion"})") << 204 << "TavrelStream does not implement getversion";
    QTest::addRow("hotkey in other letter case")
        << QByteArray(R"({"requestType":"TriggerHotkeyByName","requestData":{"hotkeyName":"tvs.privacymask"}})") << 400
        << "unknown hotkey";
    QTest::addRow("hotkey without a name")
        << QByteArray(R"({"requestType":"TriggerHotkeyByName"})") << 400 << "unknown hotkey";
    QTest::addRow("scene name not a text")
        << QByteArray(R"({"requestType":"SetCurrentProgramScene","requestData":{"sceneName":3}})") << 400
        << "unknown scene";
    QTest::addRow("requestData not an object")
        << QByteArray(R"({"requestType":"SetCurrentProgramScene","requestData":"Privacy"})") << 400 << "unknown scene";
    QTest::addRow("StopStream while stopped") << QByteArray(R"({"requestType":"StopStream"})") << 501 << "";
    QTest::addRow("StopRecord while idle") << QByteArray(R"({"requestType":"StopRecord"})") << 501 << "";
}

void TestObsWebSocket::requestStatus()
{
    QFETCH(QByteArray, request);
    QFETCH(int, code);
    QFETCH(QString, comment);
    Rig rig(m_clock);
    const int auditLines = int(actionLines(rig.governor->auditPath()).size());
    const QJsonObject answer = rig.obs.handleRequest(QJsonDocument::fromJson(request).object());
    QCOMPARE(codeOf(answer), code);
    QCOMPARE(commentOf(answer), comment);
    QCOMPARE(answer.value(u"requestStatus").toObject().contains(u"comment"), !comment.isEmpty());
    QCOMPARE(answer.value(u"requestStatus").toObject().value(u"result").toBool(), false);
    QVERIFY(!answer.contains(u"responseData"));
    // None of these reaches the governor.
    QCOMPARE(int(actionLines(rig.governor->auditPath()).size()), auditLines);
}

void TestObsWebSocket::requestIdIsEchoed_data()
{
    QTest::addColumn<QByteArray>("id");
    QTest::addRow("number") << QByteArray("7");
    QTest::addRow("text") << QByteArray(R"("7")");
    QTest::addRow("object") << QByteArray(R"({"n":[1,2]})");
    QTest::addRow("null") << QByteArray("null");
}

void TestObsWebSocket::requestIdIsEchoed()
{
    QFETCH(QByteArray, id);
    Rig rig(m_clock);
    const QJsonObject request =
        QJsonDocument::fromJson(R"({"requestType":"GetVersion","requestId":)" + id + "}").object();
    const QJsonObject answer = rig.obs.handleRequest(request);
    QCOMPARE(answer.value(u"requestId"), request.value(u"requestId"));
    QCOMPARE(answer.value(u"requestType").toString(), QStringLiteral("GetVersion"));
}

// A RequestBatch (op 8) is answered with a RequestBatchResponse (op 9): each
// request's answer in order, up to the first failure when the batch asks
// to halt there. One that holds more requests than the server runs in one
// batch is refused at once and whole, with the protocol's status for a
// field out of range, however large (20,000 requests, just under the
// message size limit); the connection goes on.
void TestObsWebSocket::requestBatches()
{
    Rig rig(m_clock);
    QVERIFY(rig.obs.start());
    TestClient client(rig.obs.listeningPort());
    QVERIFY(client.connectAndIdentify(rig.obs.password()));
    const auto batch = [&](const QStringList &types, const QJsonObject &options = {}) {
        QJsonArray requests;
        for (qsizetype i = 0; i < types.size(); ++i)
            requests.append(QJsonObject{{QStringLiteral("requestType"), types[i]},
                                        {QStringLiteral("requestId"), QStringLiteral("b%1").arg(i)}});
        QJsonObject d = options;
        d.insert(QStringLiteral("requestId"), QStringLiteral("batch"));
        d.insert(QStringLiteral("requests"), requests);
        const QByteArray text = QJsonDocument(QJsonObject{{QStringLiteral("op"), 8}, {QStringLiteral("d"), d}})
                                    .toJson(QJsonDocument::Compact);
        client.socket.sendTextMessage(QString::fromUtf8(text));
        QElapsedTimer answered;
        answered.start();
        if (!client.waitForOp(9, 8000))
            return std::pair{QList<int>{-1}, QJsonArray()};
        const QJsonObject response = client.messages.last().value(u"d").toObject();
        QList<int> codes;
        for (const QJsonValue &result : response.value(u"results").toArray())
            codes << codeOf(result.toObject());
        qInfo("%lld requests answered in %lld ms", qint64(types.size()), answered.elapsed());
        return std::pair{codes, response.value(u"results").toArray()};
    };
    const QString version = QStringLiteral("GetVersion");
    const QStringList mixed{version, QStringLiteral("NoSuchRequest"), QStringLiteral("GetSceneList")};
    QCOMPARE(batch(mixed).first, (QList<int>{100, 204, 100}));
    QCOMPARE(batch(mixed, {{QStringLiteral("haltOnFailure"), true}}).first, (QList<int>{100, 204}));
    QCOMPARE(batch(mixed, {{QStringLiteral("executionType"), 2}}).first, (QList<int>{100, 204, 100}));
    QCOMPARE(batch(mixed, {{QStringLiteral("executionType"), 7}}).first, QList<int>{206});
    const auto [atLimit, results] = batch(QStringList(64, version));
    QCOMPARE(atLimit, QList<int>(64, 100));
    QCOMPARE(results.last().toObject().value(u"requestId").toString(), QStringLiteral("b63"));

    // One answer for the whole batch: none of its requests ran.
    const auto [refused, refusal] = batch(QStringList(20000, version));
    QCOMPARE(refused, QList<int>{402});
    const QJsonObject first = refusal.first().toObject();
    QCOMPARE(first.value(u"requestId").toString(), QStringLiteral("b0"));
    QVERIFY(first.value(u"requestStatus").toObject().value(u"comment").toString().contains(u"at most 64"));
    QCOMPARE(codeOf(client.request(version)), 100);
}

// What makes an answer large is what it echoes: a request whose answer
// could be larger than a client may be sent at once is not run and gets an
// error (205), and a batch stops there; the client stays connected.
void TestObsWebSocket::oversizedAnswersAreRefused()
{
    Rig rig(m_clock);
    QVERIFY(rig.obs.start());
    TestClient client(rig.obs.listeningPort());
    QVERIFY(client.connectAndIdentify(rig.obs.password()));
    const auto lastAnswer = [&] { return client.messages.last().value(u"d").toObject(); };

    // A type of 600,000 characters would come back twice (type and comment).
    client.send(6, {{QStringLiteral("requestType"), QString(600000, u'X')}, {QStringLiteral("requestId"), "long"}});
    QVERIFY(client.waitForOp(7, 10000));
    QCOMPARE(codeOf(lastAnswer()), 205);
    QCOMPARE(lastAnswer().value(u"requestId").toString(), QStringLiteral("long"));
    QVERIFY(lastAnswer().value(u"requestType").toString().size() <= 256);

    // 64 requests whose answers echo 18 KB each: more than 1 MiB together.
    QJsonArray requests{QJsonObject{{QStringLiteral("requestType"), QStringLiteral("GetVersion")},
                                    {QStringLiteral("requestId"), QStringLiteral("b0")}}};
    for (int i = 1; i < ObsWebSocket::kMaxBatchRequests; ++i)
        requests.append(QJsonObject{{QStringLiteral("requestType"), QString(9000, u'Y')},
                                    {QStringLiteral("requestId"), QStringLiteral("b%1").arg(i)}});
    client.send(8, {{QStringLiteral("requestId"), QStringLiteral("batch")}, {QStringLiteral("requests"), requests}});
    QVERIFY(client.waitForOp(9, 10000));
    QCOMPARE(lastAnswer().value(u"requestId").toString(), QStringLiteral("batch"));
    const QJsonArray results = lastAnswer().value(u"results").toArray();
    QVERIFY2(results.size() > 2 && results.size() < ObsWebSocket::kMaxBatchRequests,
             qPrintable(QString::number(results.size())));
    QCOMPARE(codeOf(results.first().toObject()), 100);
    for (qsizetype i = 1; i + 1 < results.size(); ++i)
        QCOMPARE(codeOf(results[i].toObject()), 204);
    const QJsonObject stop = results.last().toObject();
    QCOMPARE(codeOf(stop), 205);
    QCOMPARE(stop.value(u"requestId").toString(), QStringLiteral("b%1").arg(results.size() - 1));
    QVERIFY(commentOf(stop).contains(u"not run"));

    QCOMPARE(codeOf(client.request(QStringLiteral("GetVersion"))), 100);
    QVERIFY(!client.closed);
}

void TestObsWebSocket::readOnlyRequests()
{
    Rig rig(m_clock);
    const QJsonObject stream = dataOf(call(rig.obs, QStringLiteral("GetStreamStatus")));
    QCOMPARE(stream.value(u"outputActive").toBool(), false);
    QCOMPARE(stream.value(u"outputTimecode").toString(), QStringLiteral("00:00:00.000"));

    const QJsonObject version = dataOf(call(rig.obs, QStringLiteral("GetVersion")));
    QCOMPARE(version.value(u"platform").toString(), QSysInfo::productType());
    QCOMPARE(version.value(u"obsWebSocketVersion").toString(), QStringLiteral("5.5.0"));
    QCOMPARE(version.value(u"rpcVersion").toInt(), 1);
    const QJsonArray requests = version.value(u"availableRequests").toArray();
    QCOMPARE(requests.size(), 16);
    for (const QJsonValue &type : requests) // every request listed is answered
        QVERIFY2(codeOf(rig.obs.handleRequest({{QStringLiteral("requestType"), type}})) != 204,
                 qPrintable(type.toString()));

    const QJsonObject list = dataOf(call(rig.obs, QStringLiteral("GetSceneList")));
    QCOMPARE(list.value(u"currentPreviewSceneName"), QJsonValue(QJsonValue::Null));
    const QJsonArray scenes = list.value(u"scenes").toArray();
    QCOMPARE(scenes.size(), 7);
    const QStringList uuids{"tvs-desktop",       "tvs-desktop-+-phone", "tvs-phone",        "tvs-privacy",
                            "tvs-starting-soon", "tvs-be-right-back",   "tvs-stream-ending"};
    for (int i = 0; i < scenes.size(); ++i) {
        const QJsonObject scene = scenes[i].toObject();
        QCOMPARE(scene.value(u"sceneIndex").toInt(), i);
        QCOMPARE(scene.value(u"sceneName").toString(), ObsWebSocket::sceneNames()[i]);
        QCOMPARE(scene.value(u"sceneUuid").toString(), uuids[i]);
    }

    const auto inputNames = [&] {
        QStringList names;
        for (const QJsonValue &input : dataOf(call(rig.obs, QStringLiteral("GetInputList"))).value(u"inputs").toArray())
            names << input.toObject().value(u"inputName").toString() + QLatin1Char('/') +
                         input.toObject().value(u"inputKind").toString();
        return names;
    };
    QCOMPARE(inputNames(), QStringList{"Desktop/monitor_capture"});
    QVERIFY2(rig.setPhoneListening(true), qPrintable(rig.phone.status()));
    QCOMPARE(inputNames(), (QStringList{"Desktop/monitor_capture", "Phone camera/tvs_phone_camera"}));

    QCOMPARE(dataOf(call(rig.obs, QStringLiteral("GetHotkeyList"))).value(u"hotkeys").toArray(),
             (QJsonArray{"TVS.PrivacyMask", "TVS.Keyframe", "TVS.RestartCapture"}));
}

void TestObsWebSocket::nothingWired()
{
    ObsWebSocket obs;
    QCOMPARE(obs.currentScene(), QStringLiteral("Desktop"));
    const QJsonObject stats = call(obs, QStringLiteral("GetStats"));
    QCOMPARE(codeOf(stats), 100);
    for (const QString key :
         {u"cpuUsage"_qs, u"memoryUsage"_qs, u"activeFps"_qs, u"renderSkippedFrames"_qs, u"outputSkippedFrames"_qs})
        QCOMPARE(dataOf(stats).value(key).toDouble(), 0.0);
    QCOMPARE(dataOf(call(obs, QStringLiteral("GetRecordStatus"))).value(u"outputBytes").toInteger(), 0);
    const QList<std::pair<QString, int>> changes{{QStringLiteral("StartRecord"), 207},
                                                 {QStringLiteral("ToggleRecord"), 207},
                                                 {QStringLiteral("StopRecord"), 501},
                                                 {QStringLiteral("StartStream"), 702},
                                                 {QStringLiteral("StopStream"), 501}};
    for (const auto &[type, code] : changes)
        QVERIFY2(codeOf(call(obs, type)) == code, qPrintable(type));
    QCOMPARE(codeOf(call(obs, QStringLiteral("SetCurrentProgramScene"), {{QStringLiteral("sceneName"), "Privacy"}})),
             702);
    // Without a phone camera a camera scene changes nothing, and succeeds.
    QCOMPARE(codeOf(call(obs, QStringLiteral("SetCurrentProgramScene"), {{QStringLiteral("sceneName"), "Phone"}})),
             100);
    QCOMPARE(codeOf(call(obs, QStringLiteral("TriggerHotkeyByName"), {{QStringLiteral("hotkeyName"), "TVS.Keyframe"}})),
             702);
    QVERIFY(!obs.submitAction(QStringLiteral("MaskScreen"), 0, {}));
}

void TestObsWebSocket::hotkeysGoThroughTheGovernor()
{
    Rig rig(m_clock);
    QCOMPARE(codeOf(call(rig.obs, QStringLiteral("TriggerHotkeyByName"),
                         {{QStringLiteral("hotkeyName"), "TVS.PrivacyMask"}})),
             100);
    QVERIFY(rig.capture.privacyMask());
    const QJsonObject line = lastActionOf(rig.governor->auditPath());
    QCOMPARE(line.value(u"type").toString(), QStringLiteral("MaskScreen"));
    QCOMPARE(line.value(u"origin").toString(), QStringLiteral("obs-websocket"));
    QCOMPARE(line.value(u"why").toString(), QStringLiteral("obs-websocket request"));

    // Action names are looked up without regard to case; what the policy
    // refuses is reported as not allowed and does not run.
    QVERIFY(rig.obs.submitAction(QStringLiteral("unmaskscreen"), 0, {}));
    QVERIFY(!rig.capture.privacyMask());
    QVERIFY(!rig.obs.submitAction(QStringLiteral("UnmaskScreen"), 0, {})); // "screen is not masked"
    QCOMPARE(lastActionOf(rig.governor->auditPath()).value(u"verdict").toString(), QStringLiteral("deny"));
    QVERIFY(!rig.obs.submitAction(QStringLiteral("NoSuchAction"), 0, {}));
}

void TestObsWebSocket::recording()
{
    Rig rig(m_clock);
    QVERIFY(rig.obs.start());
    TestClient client(rig.obs.listeningPort());
    QVERIFY(client.connectAndIdentify(rig.obs.password()));
    const QString starting =
        QStringLiteral(R"({"outputActive":false,"outputPath":null,"outputState":"OBS_WEBSOCKET_OUTPUT_STARTING"})");
    const QString started =
        QStringLiteral(R"({"outputActive":true,"outputPath":null,"outputState":"OBS_WEBSOCKET_OUTPUT_STARTED"})");

    QCOMPARE(codeOf(client.request(QStringLiteral("StartRecord"))), 100);
    QTRY_VERIFY(rig.recorder.recording());
    QCOMPARE(client.events(QStringLiteral("RecordStateChanged")), QStringList{starting});
    // The operator's audit shows the key frame asked for the change.
    const QJsonObject keyframe = lastActionOf(rig.governor->auditPath());
    QCOMPARE(keyframe.value(u"type").toString(), QStringLiteral("RequestKeyframe"));
    QCOMPARE(keyframe.value(u"origin").toString(), QStringLiteral("operator"));
    // Started once its first picture is in the file.
    mediatest::SyntheticScreen screen(320, 240);
    for (int i = 0; i < 30; ++i)
        rig.recorder.onFrame(screen.render(i), screen.bytesPerLine(), 320, 240, mediatest::frameTimeMs(i));
    QTRY_COMPARE(client.events(QStringLiteral("RecordStateChanged")), (QStringList{starting, started}));

    QCOMPARE(codeOf(client.request(QStringLiteral("StartRecord"))), 500);
    QCOMPARE(client.events(QStringLiteral("RecordStateChanged")).size(), 2);
    QCOMPARE(dataOf(client.request(QStringLiteral("GetRecordStatus"))).value(u"outputActive").toBool(), true);

    // A toggle that stops is answered once the file is finished.
    const QJsonObject toggled = client.request(QStringLiteral("ToggleRecord"));
    QCOMPARE(codeOf(toggled), 100);
    QCOMPARE(dataOf(toggled).value(u"outputActive").toBool(), false);
    QCOMPARE(rig.recorder.state(), StreamEncoder::State::Saved);
    const QString path = rig.recorder.outputPath();
    QVERIFY(QFileInfo(path).size() > 0);
    QTRY_COMPARE(client.events(QStringLiteral("RecordStateChanged")).size(), 4);
    const QStringList events = client.events(QStringLiteral("RecordStateChanged"));
    QCOMPARE(
        events[2],
        QStringLiteral(R"({"outputActive":false,"outputPath":null,"outputState":"OBS_WEBSOCKET_OUTPUT_STOPPING"})"));
    QCOMPARE(QJsonDocument::fromJson(events[3].toUtf8()).object(),
             (QJsonObject{{QStringLiteral("outputActive"), false},
                          {QStringLiteral("outputPath"), path},
                          {QStringLiteral("outputState"), QStringLiteral("OBS_WEBSOCKET_OUTPUT_STOPPED")}}));
    QCOMPARE(codeOf(client.request(QStringLiteral("StopRecord"))), 501);
}

void TestObsWebSocket::recordStopWaitsForTheFile_data()
{
    QTest::addColumn<bool>("clientLeaves"); // before the file is finished
    QTest::addRow("answered with the file") << false;
    QTest::addRow("the client leaves before it is finished") << true;
}

// StopRecord is answered when the file is finished, with its path, as
// obs-websocket answers it. Meanwhile (the encoder is held busy here, as a
// loaded machine holds it) the recorder says it is finishing, and another
// stop, a toggle or a start is refused, never answered as a success. A
// client that leaves meanwhile is not answered, and nothing else is hurt.
void TestObsWebSocket::recordStopWaitsForTheFile()
{
    QFETCH(bool, clientLeaves);
    Rig rig(m_clock);
    QSemaphore release;
    std::atomic<bool> hold{false}, held{false};
    rig.recorder.setEncodeHookForTesting([&](const char *stage) {
        if (qstrcmp(stage, "encode") == 0 && hold.load()) {
            held.store(true);
            release.acquire();
        }
    });
    const auto unhold = qScopeGuard([&] {
        hold.store(false);
        release.release(4);
    });
    QVERIFY(rig.obs.start());
    auto client = std::make_unique<TestClient>(rig.obs.listeningPort());
    QVERIFY(client->connectAndIdentify(rig.obs.password()));
    QCOMPARE(codeOf(client->request(QStringLiteral("StartRecord"))), 100);

    // Frames reach the encoder's own thread, as the capture's do.
    mediatest::SyntheticScreen screen(320, 240);
    int index = 0;
    const auto post = [&] {
        auto frame = std::make_shared<CapturedFrame>(320, 240);
        frame->copyFrom(screen.render(index), screen.bytesPerLine());
        frame->setTimestampMs(mediatest::frameTimeMs(index++));
        rig.recorder.postFrame(frame, nullptr);
    };
    QTRY_COMPARE(rig.recorder.state(), StreamEncoder::State::Waiting);
    for (int i = 0; i < 10 || (rig.recorder.framesEncoded() < 5 && i < 1000); ++i) {
        post();
        QTest::qWait(20);
    }
    QTRY_COMPARE(rig.recorder.state(), StreamEncoder::State::Recording);
    hold.store(true);
    post();
    QTRY_VERIFY(held.load());

    const QString stop = client->sendRequest(QStringLiteral("StopRecord"));
    QTRY_COMPARE(rig.recorder.state(), StreamEncoder::State::Finishing);
    const QString stopping = QStringLiteral("the recording is stopping: its file is being finished");
    for (const auto &[type, code, comment] :
         {std::tuple{u"StopRecord"_qs, 501, stopping}, std::tuple{u"ToggleRecord"_qs, 501, stopping},
          std::tuple{u"StartRecord"_qs, 500,
                     u"the last recording's file is still being finished; start again once it is saved"_qs}}) {
        const QJsonObject answer = client->request(type);
        QVERIFY2(codeOf(answer) == code, qPrintable(type));
        QCOMPARE(commentOf(answer), comment);
    }
    QVERIFY(client->answerTo(stop, 0).isEmpty());
    QCOMPARE(dataOf(client->request(QStringLiteral("GetRecordStatus"))).value(u"outputActive").toBool(), true);
    if (clientLeaves) {
        client->socket.close();
        QTRY_COMPARE(rig.obs.clients(), 0);
    }

    hold.store(false);
    release.release();
    QTRY_COMPARE(rig.recorder.state(), StreamEncoder::State::Saved);
    const QString path = rig.recorder.outputPath();
    QVERIFY(mediatest::probe(path).frames > 0);
    if (!clientLeaves) {
        const QJsonObject answer = client->answerTo(stop);
        QCOMPARE(codeOf(answer), 100);
        QCOMPARE(dataOf(answer), (QJsonObject{{QStringLiteral("outputPath"), path}}));
        QCOMPARE(client->events(QStringLiteral("RecordStateChanged")).size(), 4);
        return;
    }
    // Whoever comes next finds the recorder free.
    TestClient next(rig.obs.listeningPort());
    QVERIFY(next.connectAndIdentify(rig.obs.password()));
    QCOMPARE(codeOf(next.request(QStringLiteral("StartRecord"))), 100);
}

// A recording stopped before its first picture has no file: the stop is
// answered as a failure, whoever asks, and nothing is left in the folder.
void TestObsWebSocket::stopBeforeTheFirstPicture()
{
    Rig rig(m_clock);
    QVERIFY(rig.obs.start());
    TestClient client(rig.obs.listeningPort());
    QVERIFY(client.connectAndIdentify(rig.obs.password()));
    const QString noFile = QStringLiteral("the recording was stopped before its first picture; no file was written");

    QCOMPARE(codeOf(client.request(QStringLiteral("StartRecord"))), 100);
    QTRY_COMPARE(rig.recorder.state(), StreamEncoder::State::Waiting);
    const QJsonObject answer = client.request(QStringLiteral("StopRecord"));
    QCOMPARE(codeOf(answer), 702);
    QCOMPARE(commentOf(answer), noFile);
    QCOMPARE(rig.recorder.state(), StreamEncoder::State::Stopped);
    QTRY_COMPARE(client.events(QStringLiteral("RecordStateChanged")).size(), 3);
    QCOMPARE(
        client.events(QStringLiteral("RecordStateChanged")).last(),
        QStringLiteral(R"({"outputActive":false,"outputPath":null,"outputState":"OBS_WEBSOCKET_OUTPUT_STOPPED"})"));

    // In process (the governor's tool, a batch) the answer cannot wait:
    // the same failure, known at once.
    QCOMPARE(codeOf(call(rig.obs, QStringLiteral("StartRecord"))), 100);
    QTRY_COMPARE(rig.recorder.state(), StreamEncoder::State::Waiting);
    const QJsonObject inProcess = call(rig.obs, QStringLiteral("StopRecord"));
    QCOMPARE(codeOf(inProcess), 702);
    QCOMPARE(commentOf(inProcess), noFile);
    QTRY_COMPARE(rig.recorder.state(), StreamEncoder::State::Stopped);
}

void TestObsWebSocket::timedRecordingIsNotStopped_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("audited");
    QTest::addRow("StopRecord") << "StopRecord" << 702 << true;
    QTest::addRow("ToggleRecord") << "ToggleRecord" << 702 << true;
    QTest::addRow("StartRecord while it runs") << "StartRecord" << 500 << false;
}

// The end of a timed recording ("--record N") ends the program: a client
// may not stop it. The refusal is the governor's audit's, like any other.
void TestObsWebSocket::timedRecordingIsNotStopped()
{
    QFETCH(QString, request);
    QFETCH(int, code);
    QFETCH(bool, audited);
    Rig rig(m_clock);
    rig.recorder.startRecording(QString(), 60);
    QTRY_VERIFY(rig.recorder.recording());
    rig.obs.setTimedRecording(true);
    QVERIFY(rig.obs.start());
    TestClient client(rig.obs.listeningPort());
    QVERIFY(client.connectAndIdentify(rig.obs.password()));
    const qsizetype linesBefore = actionLines(rig.governor->auditPath()).size();

    if (audited)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"obs-websocket: %1 refused"_qs.arg(request)));
    const QJsonObject answer = client.request(request);
    QCOMPARE(codeOf(answer), code);
    QTest::qWait(200); // a stop would have been asked for by now
    QVERIFY(rig.recorder.recording());
    QVERIFY(client.events(QStringLiteral("RecordStateChanged")).isEmpty());

    const QList<QJsonObject> lines = actionLines(rig.governor->auditPath()).mid(linesBefore);
    if (!audited) {
        QVERIFY(lines.isEmpty());
        return;
    }
    QCOMPARE(commentOf(answer), QStringLiteral("a timed recording (--record) runs and ends by itself"));
    QCOMPARE(lines.size(), 1);
    const QJsonObject line = lines.first();
    QCOMPARE(line.value(u"verdict").toString(), QStringLiteral("deny"));
    QCOMPARE(line.value(u"applied").toBool(true), false);
    QCOMPARE(line.value(u"origin").toString(), QStringLiteral("obs-websocket"));
    QCOMPARE(line.value(u"target").toString(), request);
    QCOMPARE(line.value(u"why").toString(), QStringLiteral("obs-websocket request"));
    QCOMPARE(line.value(u"policy").toString(), QStringLiteral("a timed recording (--record) runs and ends by itself"));
    QCOMPARE(rig.governor->audit().value(0).toMap().value(u"verdict"_qs).toString(), QStringLiteral("deny"));
}

void TestObsWebSocket::recordStatusCountsTheBytesWritten()
{
    // What a client reads as a recording goes on is what its file holds at
    // that moment (the muxer writes a fragment at every key frame, every 60
    // frames here), and at the end the whole file.
    ObsWebSocket obs;
    StreamEncoder recorder;
    obs.setRecorder(&recorder);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("status.mp4"));
    const auto bytesReported = [&] {
        return dataOf(call(obs, QStringLiteral("GetRecordStatus"))).value(u"outputBytes").toInteger(-1);
    };
    recorder.startRecording(path);
    QTRY_VERIFY(recorder.recording());
    QCOMPARE(bytesReported(), 0); // nothing written before the first frame

    mediatest::SyntheticScreen screen(320, 240);
    for (int i = 0; i < 150; ++i) {
        recorder.onFrame(screen.render(i), screen.bytesPerLine(), 320, 240, i * 33);
        if (i % 25 == 0) {
            QTRY_COMPARE(recorder.outputPath(), path);
            QVERIFY(QFileInfo(path).size() > 0);
            QCOMPARE(bytesReported(), QFileInfo(path).size());
        }
    }
    recorder.stopRecording();
    QTRY_VERIFY(!recorder.recording());
    QVERIFY(QFileInfo(path).size() > 100000);
    QCOMPARE(bytesReported(), QFileInfo(path).size());
    QCOMPARE(dataOf(call(obs, QStringLiteral("GetRecordStatus"))).value(u"outputActive").toBool(), false);
}

void TestObsWebSocket::viewerStream()
{
    Rig rig(m_clock);
    QVERIFY(rig.obs.start());
    TestClient client(rig.obs.listeningPort());
    QVERIFY(client.connectAndIdentify(rig.obs.password()));

    QCOMPARE(codeOf(client.request(QStringLiteral("StartStream"))), 100);
    QVERIFY(rig.server.running());
    QCOMPARE(client.events(QStringLiteral("StreamStateChanged")),
             QStringList{R"({"outputActive":true,"outputState":"OBS_WEBSOCKET_OUTPUT_STARTED"})"});
    QCOMPARE(lastActionOf(rig.governor->auditPath()).value(u"origin").toString(), QStringLiteral("obs-websocket"));
    QCOMPARE(dataOf(client.request(QStringLiteral("GetStreamStatus"))).value(u"outputActive").toBool(), true);
    QCOMPARE(codeOf(client.request(QStringLiteral("StartStream"))), 500);

    const QJsonObject toggled = client.request(QStringLiteral("ToggleStream"));
    QCOMPARE(codeOf(toggled), 100);
    QCOMPARE(dataOf(toggled).value(u"outputActive").toBool(), false);
    QVERIFY(!rig.server.running());
    const int lines = int(actionLines(rig.governor->auditPath()).size());
    QCOMPARE(codeOf(client.request(QStringLiteral("StopStream"))), 501);
    QCOMPARE(int(actionLines(rig.governor->auditPath()).size()), lines); // the governor was not asked
    QCOMPARE(client.events(QStringLiteral("StreamStateChanged")).size(), 2);
}

void TestObsWebSocket::viewerStreamThatCannotStart()
{
    // The policy allows the start, but the viewer server has no encoder and
    // does not listen: the client must not hear that the stream runs.
    Rig rig(m_clock);
    rig.server.setEncoder(nullptr);
    QVERIFY(rig.obs.start());
    TestClient client(rig.obs.listeningPort());
    QVERIFY(client.connectAndIdentify(rig.obs.password()));
    const QJsonObject answer = client.request(QStringLiteral("StartStream"));
    QCOMPARE(codeOf(answer), 702);
    QCOMPARE(commentOf(answer), QStringLiteral("the viewer server did not start: No encoder attached"));
    QVERIFY(client.events(QStringLiteral("StreamStateChanged")).isEmpty());
}

// ---- Password -------------------------------------------------------------------

void TestObsWebSocket::generatedPasswords()
{
    const QString alphabet = ObsPasswordStore::alphabet();
    QCOMPARE(alphabet.size(), 56);
    for (const QChar c : u"IOlo01")
        QVERIFY(!alphabet.contains(c));
    QSet<QChar> seen;
    QSet<QString> passwords;
    for (int i = 0; i < 400; ++i) {
        const QString password = ObsPasswordStore::generate();
        QCOMPARE(password.size(), 16);
        for (const QChar c : password) {
            QVERIFY(alphabet.contains(c));
            seen.insert(c);
        }
        passwords.insert(password);
    }
    QCOMPARE(passwords.size(), 400);
    QCOMPARE(seen.size(), 56); // 6400 draws miss a character with odds below 1e-47

    // A first start makes one, stores it sealed and owner-only, and
    // registers it: no log line or status can carry it.
    ObsWebSocket obs;
    QCOMPARE(obs.password().size(), 16);
    QCOMPARE(passwordOnDisk(), obs.password());
    QVERIFY(!readFile(protectedPath()).contains(obs.password().toUtf8()));
    struct stat info
    {
    };
    QCOMPARE(::stat(QFile::encodeName(protectedPath()).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
    QCOMPARE(redactSecrets(QStringLiteral("pw ") + obs.password()), QStringLiteral("pw [REDACTED]"));
    ObsWebSocket again;
    QCOMPARE(again.password(), obs.password());
}

void TestObsWebSocket::storedPassword_data()
{
    QTest::addColumn<QByteArray>("sealed"); // sealed into the protected file; "RAW:" writes the rest as it stands
    QTest::addColumn<bool>("kept");
    QTest::addRow("12 characters kept") << QByteArray("abcdefghijkm") << true;
    QTest::addRow("11 characters replaced") << QByteArray("abcdefghijk") << false;
    QTest::addRow("empty replaced") << QByteArray("") << false;
}

void TestObsWebSocket::storedPassword()
{
    QFETCH(QByteArray, sealed);
    QFETCH(bool, kept);
    QByteArray bytes;
    if (sealed.startsWith("RAW:")) {
        bytes = sealed.mid(4);
    } else {
        const QByteArray plain = sealed.startsWith("CUT:") ? sealed.mid(4) : sealed;
        bytes = DataProtection::protect(plain, ObsPasswordStore::description()).value();
        if (sealed.startsWith("CUT:"))
            bytes.chop(5);
    }
    QVERIFY(writeFile(protectedPath(), bytes));
    ObsWebSocket obs;
    if (kept) {
        QCOMPARE(obs.password(), QString::fromUtf8(sealed));
    } else {
        QCOMPARE(obs.password().size(), 16);
        QCOMPARE(passwordOnDisk(), obs.password());
    }
}

void TestObsWebSocket::unopenedPasswordIsKeptAndWaitedFor_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("reason"); // a part of the status
    QTest::addRow("not a sealed blob") << "raw"
                                       << "not a sealed file";
    QTest::addRow("cut blob") << "cut"
                              << "not a sealed file";
    QTest::addRow("bytes flipped") << "flipped"
                                   << "it is damaged";
    QTest::addRow("key file gone (comes back)") << "no key file"
                                                << "key file is not available";
    // This process has no session bus: like a keyring that is locked or not running.
    QTest::addRow("sealed in an unreachable keyring") << "keyring"
                                                      << "desktop keyring is not available";
}

// A new password would overwrite the stored one and lock every remote tool
// out for good: the file stays, a start waits and says why, and it listens
// once the key is back or the user asks for a new password.
void TestObsWebSocket::unopenedPasswordIsKeptAndWaitedFor()
{
    QFETCH(QString, damage);
    QFETCH(QString, reason);
    const QString stored = QStringLiteral("Stream-Deck-Pass-2024");
    QByteArray bytes = DataProtection::protect(stored.toUtf8(), ObsPasswordStore::description()).value();
    const QByteArray key = readFile(KeyFile::path());
    QVERIFY(!key.isEmpty());
    if (damage == u"raw")
        bytes = stored.toUtf8();
    else if (damage == u"cut")
        bytes.chop(bytes.size() - 20);
    else if (damage == u"flipped")
        bytes[bytes.size() - 20] = char(bytes[bytes.size() - 20] ^ 0x5A);
    else if (damage == u"keyring")
        bytes[5] = char(DataProtection::KeySource::Keyring);
    else if (damage == u"no key file")
        QVERIFY(QFile::remove(KeyFile::path()));
    QVERIFY(writeFile(protectedPath(), bytes));

    Rig rig(m_clock);
    QVERIFY(rig.obs.password().isEmpty());
    QVERIFY(rig.obs.waitingForPassword());
    QCOMPARE(readFile(protectedPath()), bytes);
    rig.obs.setPasswordRetryMsForTesting(50);
    QVERIFY(!rig.obs.start());
    QVERIFY(!rig.obs.running());
    QVERIFY2(rig.obs.status().startsWith(u"obs-websocket waits for its stored password"), qPrintable(rig.obs.status()));
    QVERIFY2(rig.obs.status().contains(reason), qPrintable(rig.obs.status()));
    QTest::qWait(200); // several retries: none of them may replace the file
    QVERIFY(!rig.obs.running());
    QCOMPARE(readFile(protectedPath()), bytes);

    if (damage == u"no key file") {
        QFile file(KeyFile::path());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::NewOnly));
        QCOMPARE(file.write(key), key.size());
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        file.close();
        QTRY_VERIFY_WITH_TIMEOUT(rig.obs.running(), 5000);
        QCOMPARE(rig.obs.password(), stored);
    } else {
        // The user's choice: a new password replaces the one that did not open.
        rig.obs.regeneratePassword();
        QVERIFY(rig.obs.running());
        QVERIFY(!rig.obs.waitingForPassword());
        QCOMPARE(rig.obs.password().size(), 16);
        QCOMPARE(passwordOnDisk(), rig.obs.password());
    }
    TestClient client(rig.obs.listeningPort());
    QVERIFY(client.connectAndIdentify(rig.obs.password()));
}

void TestObsWebSocket::clearTextMigration()
{
    const QByteArray old = "  Stream-Deck-Pass-2024 \n";
    QVERIFY(writeFile(clearTextPath(), old));
    ObsWebSocket obs;
    QCOMPARE(obs.password(), QStringLiteral("Stream-Deck-Pass-2024"));
    QVERIFY(!QFile::exists(clearTextPath()));
    QVERIFY(!readFile(protectedPath()).contains("Stream-Deck-Pass-2024"));
    QCOMPARE(passwordOnDisk(), obs.password());
    QCOMPARE(redactSecrets(QStringLiteral("Stream-Deck-Pass-2024")), QStringLiteral("[REDACTED]"));
    ObsWebSocket again;
    QCOMPARE(again.password(), obs.password());

    // A short clear-text password is migrated, then replaced.
    QVERIFY(QFile::remove(protectedPath()));
    QVERIFY(writeFile(clearTextPath(), "short1"));
    ObsWebSocket shortOne;
    QCOMPARE(shortOne.password().size(), 16);
    QVERIFY(!QFile::exists(clearTextPath()));
    QCOMPARE(passwordOnDisk(), shortOne.password());
}

void TestObsWebSocket::implausibleClearTextIsNotTakenOver_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("taken");
    QByteArray random(60 * 1024, Qt::Uninitialized);
    for (char &c : random)
        c = char(QRandomGenerator::global()->bounded(256));
    QTest::addRow("60 KB of random bytes") << random << false;
    QTest::addRow("a control character") << QByteArray("Stream-Deck\x01Pass-2024") << false;
    QTest::addRow("not UTF-8") << QByteArray("Stream-Deck-\xff\xfePass") << false;
    QTest::addRow("257 characters") << QByteArray(257, 'x') << false;
    QTest::addRow("256 characters") << QByteArray(256, 'x') << true;
    QTest::addRow("spaces and accents inside") << QByteArray("Mot de passe \xc3\xa9t\xc3\xa9 2024") << true;
}

void TestObsWebSocket::implausibleClearTextIsNotTakenOver()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, taken);
    QVERIFY(writeFile(clearTextPath(), content));
    ObsWebSocket obs;
    QVERIFY(!obs.waitingForPassword());
    if (taken) {
        QCOMPARE(obs.password(), QString::fromUtf8(content));
        QVERIFY(!QFile::exists(clearTextPath()));
    } else {
        // A new password; the file is left for the user to look at.
        QCOMPARE(obs.password().size(), 16);
        QVERIFY(obs.password() != QString::fromUtf8(content));
        QCOMPARE(readFile(clearTextPath()), content);
    }
    QCOMPARE(passwordOnDisk(), obs.password());
}

void TestObsWebSocket::failedMigrationKeepsClearText()
{
    // A directory where the protected file belongs: it cannot be written.
    QVERIFY(QDir().mkpath(protectedPath()));
    QVERIFY(writeFile(clearTextPath(), "Stream-Deck-Pass-2024\n"));
    ObsWebSocket obs;
    QCOMPARE(obs.password(), QStringLiteral("Stream-Deck-Pass-2024"));
    QCOMPARE(readFile(clearTextPath()), QByteArray("Stream-Deck-Pass-2024\n"));
    QVERIFY(QFileInfo(protectedPath()).isDir());

    // Once the way is clear, the next start finishes the move.
    QVERIFY(QDir(protectedPath()).removeRecursively());
    ObsWebSocket later;
    QCOMPARE(later.password(), QStringLiteral("Stream-Deck-Pass-2024"));
    QVERIFY(!QFile::exists(clearTextPath()));
    QCOMPARE(passwordOnDisk(), later.password());
}

void TestObsWebSocket::regenerateClosesClients()
{
    Rig rig(m_clock);
    QVERIFY(rig.obs.start());
    TestClient first(rig.obs.listeningPort());
    TestClient second(rig.obs.listeningPort());
    QVERIFY(first.connectAndIdentify(rig.obs.password()));
    QVERIFY(second.connectAndIdentify(rig.obs.password()));
    const QString old = rig.obs.password();
    QSignalSpy changed(&rig.obs, &ObsWebSocket::stateChanged);

    rig.obs.regeneratePassword();
    QVERIFY(rig.obs.password() != old);
    QCOMPARE(rig.obs.password().size(), 16);
    QCOMPARE(passwordOnDisk(), rig.obs.password());
    QCOMPARE(redactSecrets(rig.obs.password()), QStringLiteral("[REDACTED]"));
    QVERIFY(!changed.isEmpty());
    for (TestClient *client : {&first, &second}) {
        QVERIFY(client->waitForClose());
        QCOMPARE(client->closeCode, QWebSocketProtocol::CloseCodePolicyViolated);
        QCOMPARE(client->closeReason, QStringLiteral("password changed"));
    }
    QCOMPARE(rig.obs.clients(), 0);
    QVERIFY(rig.obs.running());

    // The old password no longer opens; the new one does.
    TestClient stale(rig.obs.listeningPort());
    QVERIFY(stale.waitForHello());
    stale.identify(old);
    QVERIFY(stale.waitForClose());
    QCOMPARE(int(stale.closeCode), 4009);
    TestClient fresh(rig.obs.listeningPort());
    QVERIFY(fresh.connectAndIdentify(rig.obs.password()));
}

QTEST_MAIN(TestObsWebSocket)
#include "tst_obswebsocket.moc"
