// The two WebSocket listeners (the remote control and the viewer stream)
// before the upgrade: heads that never end or grow too long, and many
// connections from one address that send half a head, against a real
// WebSocket client that must still get through. Loopback only.
#include "delivery/streamencoder.h"
#include "delivery/streamserver.h"
#include "delivery/websocketlistener.h"
#include "platforms/obswebsocket.h"
#include "tests/reconnectingflood.h"

#include <QStandardPaths>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketHandshakeOptions>
#include <QtTest>

#include <memory>
#include <vector>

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
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void init();
    void cleanup();

    void overlongHeadIsCutAtOnce_data();
    void overlongHeadIsCutAtOnce();
    void halfHeadsFromOneAddressAreCapped_data();
    void halfHeadsFromOneAddressAreCapped();
    void reconnectingFloodKeepsFewSocketsAlive_data();
    void reconnectingFloodKeepsFewSocketsAlive();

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

    std::unique_ptr<ObsWebSocket> m_remote;
    std::unique_ptr<StreamEncoder> m_encoder;
    std::unique_ptr<StreamServer> m_viewer;
};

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

QTEST_MAIN(TestWebSocketUpgrades)
#include "tst_websocketupgrades.moc"
