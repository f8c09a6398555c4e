// The two WebSocket listeners (the remote control and the viewer stream)
// before the upgrade: heads that never end or grow too long, and many
// connections from one address that send half a head, against a real
// WebSocket client that must still get through. On loopback, and from an
// address of a network of the test's own for peers of another machine.
#include "delivery/streamencoder.h"
#include "delivery/streamserver.h"
#include "delivery/websocketlistener.h"
#include "platforms/obswebsocket.h"
#include "tests/lanaddress.h"
#include "tests/pendingtimers.h"
#include "tests/pingflood.h"
#include "tests/reconnectingflood.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketHandshakeOptions>
#include <QtTest>

#include <memory>
#include <vector>

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace {
enum class Listener { Remote, Viewer };

// `count` connections from `from` that each send `bytes` and then nothing;
// one that is cut is opened again, until the object goes.
class HalfHeads : public QObject
{
public:
    HalfHeads(quint16 port, int count, const QByteArray &bytes, const QHostAddress &from)
        : m_port(port), m_bytes(bytes), m_from(from)
    {
        for (int i = 0; i < count; ++i)
            open();
    }
    int cut() const { return m_cut; }

private:
    void open()
    {
        auto *socket = new QTcpSocket(this);
        const auto reopen = [this, socket] {
            if (socket->property("gone").toBool())
                return;
            socket->setProperty("gone", true);
            ++m_cut;
            socket->deleteLater();
            QTimer::singleShot(10, this, [this] { open(); });
        };
        connect(socket, &QTcpSocket::connected, socket, [this, socket] { socket->write(m_bytes); });
        connect(socket, &QTcpSocket::disconnected, this, reopen);
        connect(socket, &QTcpSocket::errorOccurred, this, reopen);
        socket->bind(m_from);
        socket->connectToHost(QHostAddress::LocalHost, m_port);
    }

    quint16 m_port;
    QByteArray m_bytes;
    QHostAddress m_from;
    int m_cut = 0;
};
} // namespace

class TestWebSocketUpgrades : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void overlongHeadIsCutAtOnce_data();
    void overlongHeadIsCutAtOnce();
    void halfHeadsFromOneAddressAreCapped_data();
    void halfHeadsFromOneAddressAreCapped();
    void reconnectingFloodKeepsFewSocketsAlive_data();
    void reconnectingFloodKeepsFewSocketsAlive();
    void connectionsThatComeAndGoLeaveNoTimers_data();
    void connectionsThatComeAndGoLeaveNoTimers();
    void pingsNeverReadAreBounded_data();
    void pingsNeverReadAreBounded();
    void peerOverItsShareIsCut();
    void pingsAreAnsweredAtABoundedRate_data();
    void pingsAreAnsweredAtABoundedRate();

private:
    quint16 port(Listener listener) const
    {
        return listener == Listener::Remote ? m_remote->listeningPort() : m_viewer->listeningWsPort();
    }
    QUrl url(Listener listener) const;
    // Connections the listener holds open now, whether upgraded or not.
    int heldByServer(Listener listener) const
    {
        const QObject *server = listener == Listener::Remote ? static_cast<QObject *>(m_remote.get()) : m_viewer.get();
        int n = 0;
        for (const QTcpSocket *socket : server->findChildren<QTcpSocket *>())
            n += socket->state() == QAbstractSocket::ConnectedState;
        return n;
    }
    static void addListeners();
    // Bytes the listener's server has queued to its peers now.
    qint64 queuedByServer(Listener listener) const
    {
        const QObject *server = listener == Listener::Remote ? static_cast<QObject *>(m_remote.get()) : m_viewer.get();
        qint64 bytes = 0;
        for (const QTcpSocket *socket : server->findChildren<QTcpSocket *>())
            bytes += socket->bytesToWrite();
        return bytes;
    }
    // Bytes the system holds unsent for the listener's peers: what a peer
    // that never reads has been answered beyond its own receive window.
    qint64 unsentBySystem(Listener listener) const
    {
        const QObject *server = listener == Listener::Remote ? static_cast<QObject *>(m_remote.get()) : m_viewer.get();
        qint64 bytes = 0;
        for (const QTcpSocket *socket : server->findChildren<QTcpSocket *>()) {
            int unsent = 0;
            if (socket->socketDescriptor() >= 0 && ::ioctl(int(socket->socketDescriptor()), SIOCOUTQ, &unsent) == 0)
                bytes += unsent;
        }
        return bytes;
    }
    PingFlood::Options pingFlood(Listener listener) const;
    // A real client logs in (remote control) or joins (viewer) while the
    // event loop turns; true when it got in.
    bool rightfulClientGetsIn(Listener listener);

    std::unique_ptr<ObsWebSocket> m_remote;
    std::unique_ptr<StreamEncoder> m_encoder;
    std::unique_ptr<StreamServer> m_viewer;
    // Where ping floods come from: another machine than the real client's
    // when the test has a network of its own (every loopback address is
    // this machine, whose share the real client would hold a part of).
    QByteArray m_floodFrom = "127.0.0.2";
    bool m_floodFromAnotherMachine = false;
};

void TestWebSocketUpgrades::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QString why;
    const QList<QHostAddress> lan = lanaddress::addresses(2, &why);
    if (lan.isEmpty()) {
        qInfo("ping floods from this machine: %s", qPrintable(why));
        return;
    }
    m_floodFrom = lan[1].toString().toLatin1();
    m_floodFromAnotherMachine = true;
}

void TestWebSocketUpgrades::init()
{
    m_remote = std::make_unique<ObsWebSocket>();
    m_remote->setPort(0);
    QVERIFY2(m_remote->start(), qPrintable(m_remote->status()));
    m_encoder = std::make_unique<StreamEncoder>();
    m_viewer = std::make_unique<StreamServer>();
    m_viewer->setHttpPort(0);
    m_viewer->setWsPort(0);
    m_viewer->setEncoder(m_encoder.get());
    QVERIFY2(m_viewer->start(), qPrintable(m_viewer->status()));
}

void TestWebSocketUpgrades::cleanup()
{
    m_remote.reset();
    m_viewer.reset();
    m_encoder.reset();
}

QUrl TestWebSocketUpgrades::url(Listener listener) const
{
    if (listener == Listener::Remote)
        return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port(listener)));
    const QString link = m_viewer->urls().value(0);
    return QUrl(QStringLiteral("ws://127.0.0.1:%1/?t=%2").arg(port(listener)).arg(link.mid(link.indexOf(u"t=") + 2)));
}

void TestWebSocketUpgrades::addListeners()
{
    QTest::addColumn<Listener>("listener");
    QTest::addColumn<int>("maxHeadBytes");
    QTest::addColumn<int>("perAddress");
    QTest::newRow("remote control") << Listener::Remote << ObsWebSocket::kMaxUpgradeHeadBytes
                                    << ObsWebSocket::kMaxPendingUpgradesPerAddress;
    QTest::newRow("viewer stream") << Listener::Viewer << StreamServer::kMaxUpgradeHeadBytes
                                   << StreamServer::kMaxPendingUpgradesPerAddress;
}

void TestWebSocketUpgrades::overlongHeadIsCutAtOnce_data()
{
    addListeners();
}

// One header line that grows past the head limit without ending: the peer
// is cut as soon as the limit is passed, long before any deadline.
void TestWebSocketUpgrades::overlongHeadIsCutAtOnce()
{
    QFETCH(Listener, listener);
    QFETCH(int, maxHeadBytes);
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, port(listener));
    QVERIFY(QTest::qWaitFor([&] { return peer.state() == QAbstractSocket::ConnectedState; }, 5000));
    QElapsedTimer clock;
    clock.start();
    peer.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + QByteArray(maxHeadBytes, 'a'));
    QTRY_COMPARE_WITH_TIMEOUT(peer.state(), QAbstractSocket::UnconnectedState, 5000);
    QVERIFY2(clock.elapsed() < 1000, "cut only at a deadline");

    // A real client is upgraded right after.
    QWebSocket client;
    QWebSocketHandshakeOptions options;
    options.setSubprotocols({QStringLiteral("obswebsocket.json")});
    client.open(url(listener), options);
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::ConnectedState, 5000);
}

void TestWebSocketUpgrades::halfHeadsFromOneAddressAreCapped_data()
{
    addListeners();
}

// Three times an address's share of connections that send half a head and
// stop, reopened when cut: the server holds no more than the share of them
// at once (the others are cut well before the head deadline), and a client
// on another address is upgraded meanwhile, every time.
void TestWebSocketUpgrades::halfHeadsFromOneAddressAreCapped()
{
    QFETCH(Listener, listener);
    QFETCH(int, perAddress);
    HalfHeads flood(port(listener), 3 * perAddress,
                    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: ", QHostAddress(QStringLiteral("127.0.0.2")));
    QTRY_VERIFY_WITH_TIMEOUT(flood.cut() >= 2 * perAddress, 2000);
    int mostHeld = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        QWebSocket client;
        QWebSocketHandshakeOptions options;
        options.setSubprotocols({QStringLiteral("obswebsocket.json")});
        client.open(url(listener), options);
        QVERIFY(QTest::qWaitFor(
            [&] {
                mostHeld = std::max(mostHeld, heldByServer(listener));
                return client.state() == QAbstractSocket::ConnectedState;
            },
            5000));
        client.abort();
    }
    // The flood's share, the client's connection and one being cut.
    QVERIFY2(mostHeld <= perAddress + 2, qPrintable(QStringLiteral("%1 held").arg(mostHeld)));
}

void TestWebSocketUpgrades::reconnectingFloodKeepsFewSocketsAlive_data()
{
    addListeners();
}

// Peers on their own thread that come back the moment they are cut keep the
// system's queue of connections full. The listener takes a bounded number
// from it at a time, so the sockets it has accepted and not yet deleted stay
// near its cap instead of piling up by the thousand while it accepts and cuts
// in one go; a real client is upgraded meanwhile.
void TestWebSocketUpgrades::reconnectingFloodKeepsFewSocketsAlive()
{
    QFETCH(Listener, listener);
    QTcpServer *tcpServer = nullptr;
    const QObject *owner = listener == Listener::Remote ? static_cast<QObject *>(m_remote.get()) : m_viewer.get();
    for (QTcpServer *candidate : owner->findChildren<QTcpServer *>()) {
        if (candidate->isListening() && candidate->serverPort() == port(listener))
            tcpServer = candidate;
    }
    QVERIFY(tcpServer);
    LiveSocketWatch watch(tcpServer);
    {
        ReconnectingFlood flood(port(listener), 500, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: ", 3000);
        // The client comes half-way through the flood's run, not in its
        // first burst: the length of the flood so far is the case.
        QTest::qWait(1500);
        QWebSocket client;
        QWebSocketHandshakeOptions options;
        options.setSubprotocols({QStringLiteral("obswebsocket.json")});
        client.open(url(listener), options);
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::ConnectedState, 5000);
        QVERIFY2(flood.opened() > 1000, qPrintable(QString::number(flood.opened())));
    }
    // Held ones, those accepted in one turn, and those cut in the turn before.
    const int bound = ObsWebSocket::kMaxPendingUpgrades + 4 * WebSocketListener::kAcceptsPerTurn;
    QVERIFY2(watch.most() <= bound, qPrintable(QStringLiteral("%1 sockets alive at once").arg(watch.most())));
}

void TestWebSocketUpgrades::connectionsThatComeAndGoLeaveNoTimers_data()
{
    QTest::addColumn<Listener>("listener");
    QTest::addColumn<bool>("wrongLink");
    // Its Identify deadline is armed on every connection.
    QTest::newRow("remote control, upgraded and gone") << Listener::Remote << false;
    // Refused with a close frame and a grace for it to leave.
    QTest::newRow("viewer stream, refused for a wrong link") << Listener::Viewer << true;
}

// Clients that upgrade and go, a few at a time, as a peer that reconnects at
// will does: what the server armed for each connection goes with it.
// Before, each left a timer that ran out its whole delay (seconds), and a
// peer could keep tens of thousands armed, each slowing every timer of the
// window's thread.
void TestWebSocketUpgrades::connectionsThatComeAndGoLeaveNoTimers()
{
    QFETCH(Listener, listener);
    QFETCH(bool, wrongLink);
    // Within an address's share of connections not yet identified, so that
    // none is closed to make room.
    const int atOnce = ObsAdmission::kMaxUnidentifiedPerAddress;
    const int rounds = 25;
    const int timersBefore = pendingSingleShotTimers();
    QUrl target = url(listener);
    if (wrongLink)
        target.setQuery(QStringLiteral("t=ffffffffffffffffffffffffffffffff"));
    QWebSocketHandshakeOptions options;
    options.setSubprotocols({QStringLiteral("obswebsocket.json")});
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<QWebSocket>> clients;
        int answered = 0;
        for (int i = 0; i < atOnce; ++i) {
            auto *client = clients.emplace_back(std::make_unique<QWebSocket>()).get();
            // Hello, or the refusal's close.
            connect(client, &QWebSocket::textMessageReceived, client, [&answered] { ++answered; });
            connect(client, &QWebSocket::disconnected, client, [&answered] { ++answered; });
            client->open(target, options);
        }
        QVERIFY(QTest::qWaitFor([&] { return answered >= atOnce; }, 5000));
        for (const auto &client : clients)
            client->abort();
    }
    QTRY_COMPARE(heldByServer(listener), 0);
    // Shorter than any of those delays: only timers that went with their
    // connections are gone by then.
    QTRY_VERIFY2_WITH_TIMEOUT(
        pendingSingleShotTimers() <= timersBefore + 8,
        qPrintable(QStringLiteral("%1 timers still armed").arg(pendingSingleShotTimers() - timersBefore)), 1000);
}

PingFlood::Options TestWebSocketUpgrades::pingFlood(Listener listener) const
{
    PingFlood::Options options;
    options.port = port(listener);
    options.from = m_floodFrom;
    if (listener == Listener::Remote) {
        options.subprotocol = "obswebsocket.json";
    } else {
        const QUrl link = url(listener);
        options.target = "/?" + link.query(QUrl::FullyEncoded).toLatin1();
    }
    return options;
}

namespace {
// The Identify that answers an obs-websocket Hello, for `password`.
QByteArray identifyFor(const QByteArray &hello, const QString &password)
{
    const QJsonObject auth =
        QJsonDocument::fromJson(hello).object().value(u"d").toObject().value(u"authentication").toObject();
    const QString answer =
        ObsWebSocket::authResponse(password, auth.value(u"salt").toString(), auth.value(u"challenge").toString());
    return QJsonDocument(QJsonObject{{QStringLiteral("op"), 1},
                                     {QStringLiteral("d"), QJsonObject{{QStringLiteral("rpcVersion"), 1},
                                                                       {QStringLiteral("authentication"), answer}}}})
        .toJson(QJsonDocument::Compact);
}

// The shares the servers document: queued to one connection, to one address.
constexpr qint64 kMiB = 1024 * 1024;
// What one read of a peer's pings adds before its reading stops.
constexpr qint64 kOneReadOfPongs = 16 * 1024;
} // namespace

bool TestWebSocketUpgrades::rightfulClientGetsIn(Listener listener)
{
    QWebSocket client;
    bool in = false;
    const QString password = m_remote->password();
    connect(&client, &QWebSocket::textMessageReceived, &client, [&](const QString &text) {
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        if (listener == Listener::Viewer || message.value(u"op").toInt() == 2)
            in = true;
        else if (message.value(u"op").toInt() == 0)
            client.sendTextMessage(QString::fromUtf8(identifyFor(text.toUtf8(), password)));
    });
    QWebSocketHandshakeOptions options;
    options.setSubprotocols({QStringLiteral("obswebsocket.json")});
    client.open(url(listener), options);
    const bool gotIn = QTest::qWaitFor([&] { return in; }, 5000);
    client.abort();
    return gotIn;
}

void TestWebSocketUpgrades::pingsNeverReadAreBounded_data()
{
    QTest::addColumn<Listener>("listener");
    QTest::addColumn<int>("connections"); // all from one address
    QTest::addColumn<bool>("identified");
    QTest::addColumn<qint64>("mostQueued"); // what the server may hold for them
    QTest::newRow("remote control, one that never identifies") << Listener::Remote << 1 << false << kMiB;
    QTest::newRow("remote control, one identified") << Listener::Remote << 1 << true << kMiB;
    // Six connections' shares would be 6 MiB: the address's share is 4 MiB.
    QTest::newRow("remote control, six identified from one address") << Listener::Remote << 6 << true << 4 * kMiB;
    // Four viewers' shares would be 24 MiB: the address's share is 12 MiB.
    QTest::newRow("viewer stream, four with the link from one address")
        << Listener::Viewer << 4 << false << 2 * StreamServer::kMaxBacklogBytes;
}

// Peers that upgrade, never read, and send pings as fast as the system
// takes them (the toolkit queues a pong for each): the server holds no more
// for them than their shares, and a real client gets in meanwhile.
void TestWebSocketUpgrades::pingsNeverReadAreBounded()
{
    QFETCH(Listener, listener);
    QFETCH(int, connections);
    QFETCH(bool, identified);
    QFETCH(qint64, mostQueued);
    std::vector<std::unique_ptr<PingFlood>> floods;
    for (int i = 0; i < connections; ++i) {
        PingFlood::Options options = pingFlood(listener);
        options.forMs = 5000;
        const QString password = m_remote->password();
        if (identified)
            options.login = [password](const QByteArray &hello) { return identifyFor(hello, password); };
        floods.push_back(std::make_unique<PingFlood>(options));
        // One at a time: an address's unidentified connections are capped.
        const PingFlood &flood = *floods.back();
        QVERIFY(QTest::qWaitFor([&] { return flood.upgraded() && (!identified || flood.loggedIn()); }, 5000));
    }
    QElapsedTimer during;
    during.start();
    qint64 most = 0;
    qint64 mostAnswered = 0;
    while (during.elapsed() < 2500) {
        most = std::max(most, queuedByServer(listener));
        mostAnswered = std::max(mostAnswered, queuedByServer(listener) + unsentBySystem(listener));
        QTest::qWait(20); // the queues are sampled over a span of the pings' run
    }
    // A client of the same machine shares its address's queue.
    if (m_floodFromAnotherMachine)
        QVERIFY(rightfulClientGetsIn(listener));
    most = std::max(most, queuedByServer(listener));
    const qint64 bound = mostQueued + connections * kOneReadOfPongs;
    QVERIFY2(most <= bound, qPrintable(QStringLiteral("%1 bytes queued, at most %2").arg(most).arg(bound)));
    // The pings were answered. The system's send buffers may well take all
    // the answers that a slow read rate lets through (the viewers'), so that
    // the server itself holds none: those count too.
    QVERIFY(mostAnswered > 0);
}

// A peer that stays over its share is cut and its queue freed (the shares
// made small here, so that it gets there at once).
void TestWebSocketUpgrades::peerOverItsShareIsCut()
{
    auto *share = m_remote->findChild<WebSocketQueueShare *>();
    QVERIFY(share);
    share->setLimits({64 * 1024, 256 * 1024, 1024 * 1024, 16 * 1024 * 1024, 1000, 16 * 1024 * 1024});
    PingFlood::Options options = pingFlood(Listener::Remote);
    options.forMs = 8000;
    const PingFlood flood(options);
    QVERIFY(QTest::qWaitFor([&] { return flood.upgraded(); }, 5000));
    QTRY_VERIFY_WITH_TIMEOUT(queuedByServer(Listener::Remote) > 64 * 1024, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(m_remote->clients(), 0, 4000);
    QTRY_COMPARE_WITH_TIMEOUT(queuedByServer(Listener::Remote), 0, 2000);
}

void TestWebSocketUpgrades::pingsAreAnsweredAtABoundedRate_data()
{
    QTest::addColumn<Listener>("listener");
    QTest::addColumn<bool>("smallShares"); // the remote control's made small, to tell within seconds
    QTest::addColumn<qint64>("readBytesPerSecond");
    QTest::addColumn<qint64>("burstBytes");
    QTest::newRow("remote control") << Listener::Remote << true << qint64(32 * 1024) << qint64(32 * 1024);
    QTest::newRow("viewer stream") << Listener::Viewer << false << qint64(64 * 1024) << qint64(128 * 1024);
}

// A peer that reads every answer and sends pings without pause is read at a
// bounded rate: the pongs it gets stay within what that rate lets in (plus
// a burst and one read), not the thousands a second the machine could answer.
void TestWebSocketUpgrades::pingsAreAnsweredAtABoundedRate()
{
    QFETCH(Listener, listener);
    QFETCH(bool, smallShares);
    QFETCH(qint64, readBytesPerSecond);
    QFETCH(qint64, burstBytes);
    if (smallShares) {
        auto *share = m_remote->findChild<WebSocketQueueShare *>();
        QVERIFY(share);
        WebSocketQueueShare::Limits limits = share->limits();
        limits.readBytesPerSecond = readBytesPerSecond;
        limits.readBurstBytes = burstBytes;
        share->setLimits(limits);
    }
    PingFlood::Options options = pingFlood(listener);
    options.reads = true;
    options.forMs = 3000;
    const PingFlood flood(options);
    QVERIFY(QTest::qWaitFor([&] { return flood.done(); }, 10000));
    QVERIFY(flood.upgraded());
    const qint64 pingBytes = PingFlood::frame(0x9, QByteArray(125, 'p')).size();
    const qint64 bound = (4 * readBytesPerSecond + burstBytes + 16 * 1024) / pingBytes;
    QVERIFY2(flood.pongsReceived() <= bound, qPrintable(QStringLiteral("%1 pongs for %2 pings, at most %3")
                                                            .arg(flood.pongsReceived())
                                                            .arg(flood.pingsSent())
                                                            .arg(bound)));
    QVERIFY(flood.pongsReceived() > 0);
    QVERIFY(rightfulClientGetsIn(listener));
}

QTEST_MAIN(TestWebSocketUpgrades)
#include "tst_websocketupgrades.moc"
