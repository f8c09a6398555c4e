// Which connection gives way when a listener's caps are full, with real
// sockets on loopback and the gate's clock held still.
#include "delivery/httpconnectiongate.h"
#include "host/tcpsockets.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <memory>
#include <vector>

class TestHttpConnectionGate : public QObject
{
    Q_OBJECT

private slots:
    void whoGivesWay_data();
    void whoGivesWay();
    void headDeadlineSparesTheAnswered();
};

namespace {
// A client and the server's end of its connection, accepted in order.
struct Pair
{
    std::unique_ptr<QTcpSocket> client;
    QTcpSocket *server = nullptr; // child of the QTcpServer
};

// Blocking waits only: no event loop runs, so bytes a client sends wait
// unread on the server's side until the gate (or a test step) reads them.
Pair connectPair(QTcpServer &listener)
{
    Pair pair{std::make_unique<QTcpSocket>(), nullptr};
    pair.client->connectToHost(QHostAddress::LocalHost, listener.serverPort());
    if (pair.client->waitForConnected(3000) && listener.waitForNewConnection(3000))
        pair.server = listener.nextPendingConnection();
    return pair;
}

// Sends and waits until the bytes are in the server's kernel buffer.
bool sendAndLand(Pair &pair, const QByteArray &bytes)
{
    pair.client->write(bytes);
    if (!pair.client->waitForBytesWritten(3000))
        return false;
    return QTest::qWaitFor([&] { return unreadSocketBytes(pair.server->socketDescriptor()) >= bytes.size(); }, 5000);
}
} // namespace

void TestHttpConnectionGate::whoGivesWay_data()
{
    // Two connections fill the gate, then a newcomer arrives. One letter per
    // connection, oldest first: s silent since its accept; t sent a byte
    // after the other's accept, read at once; w a whole request and p an
    // unfinished head waiting unread; a answered.
    QTest::addColumn<QString>("held");
    QTest::addColumn<int>("cut");            // index of the one that goes; -1: the newcomer is refused
    QTest::addColumn<bool>("readOnTheSpot"); // no silent one: what waits is read first
    QTest::addRow("both silent: the oldest") << "ss" << 0 << false;
    QTest::addRow("the oldest spoke since: the other") << "ts" << 1 << false;
    QTest::addRow("the oldest's request waits unread") << "ws" << 1 << false;
    QTest::addRow("the oldest is answered") << "as" << 1 << false;
    QTest::addRow("unfinished heads waiting: read, then the oldest") << "pp" << 0 << true;
    QTest::addRow("a request and a head waiting: the head") << "wp" << 1 << true;
    QTest::addRow("two requests waiting: answered, no room") << "ww" << -1 << true;
    QTest::addRow("answered and a request waiting: no room") << "aw" << -1 << true;
}

void TestHttpConnectionGate::whoGivesWay()
{
    QFETCH(QString, held);
    QFETCH(int, cut);
    QFETCH(bool, readOnTheSpot);
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    qint64 nowMs = 1000;
    HttpConnectionGate gate({3000, 10000, 2, 2});
    gate.setClockForTesting([&nowMs] { return nowMs; });
    QList<QTcpSocket *> dropped;
    connect(&gate, &HttpConnectionGate::dropped, &gate, [&dropped](QTcpSocket *socket) { dropped << socket; });
    // The owner: reads what arrives and answers whole requests.
    QList<QTcpSocket *> answered;
    QHash<QTcpSocket *, QByteArray> heads;
    const auto own = [&](QTcpSocket *server) {
        connect(server, &QTcpSocket::readyRead, &gate, [&, server] {
            heads[server] += server->readAll();
            if (heads[server].contains("\r\n\r\n")) {
                answered << server;
                gate.markAnswered(server);
            }
        });
    };

    std::vector<Pair> pairs;
    for (int i = 0; i < held.size(); ++i) {
        pairs.push_back(connectPair(listener));
        QVERIFY(pairs.back().server);
        QVERIFY(gate.admit(pairs.back().server));
        own(pairs.back().server);
    }
    nowMs += 10;
    for (int i = 0; i < held.size(); ++i) {
        Pair &pair = pairs[size_t(i)];
        switch (held[i].toLatin1()) {
        case 't':
            QVERIFY(sendAndLand(pair, "G"));
            QVERIFY(pair.server->waitForReadyRead(0)); // read now: the gate sees progress
            break;
        case 'w':
            QVERIFY(sendAndLand(pair, "GET / HTTP/1.1\r\n\r\n"));
            break;
        case 'p':
            QVERIFY(sendAndLand(pair, "GET / HTTP/1.1\r\nHost: x"));
            break;
        case 'a':
            gate.markAnswered(pair.server);
            break;
        }
    }

    Pair newcomer = connectPair(listener);
    QVERIFY(newcomer.server);
    QCOMPARE(gate.admit(newcomer.server), cut >= 0);
    QCOMPARE(gate.connectionCount(), 2);
    // A whole request read on the spot was answered, not cut.
    for (int i = 0; i < held.size(); ++i)
        QCOMPARE(answered.contains(pairs[size_t(i)].server), readOnTheSpot && held[i] == u'w');
    if (cut < 0) {
        QVERIFY(dropped.isEmpty());
        QVERIFY(newcomer.client->waitForDisconnected(3000));
        return;
    }
    QCOMPARE(dropped, QList<QTcpSocket *>{pairs[size_t(cut)].server});
    QVERIFY(pairs[size_t(cut)].client->waitForDisconnected(3000));
    QCOMPARE(pairs[size_t(1 - cut)].client->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(newcomer.client->state(), QAbstractSocket::ConnectedState);
}

void TestHttpConnectionGate::headDeadlineSparesTheAnswered()
{
    // Past the head deadline only the unanswered go; past the exchange
    // deadline the answered one goes too.
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    qint64 nowMs = 1000;
    HttpConnectionGate gate({3000, 10000, 8, 8});
    gate.setClockForTesting([&nowMs] { return nowMs; });
    Pair unanswered = connectPair(listener);
    Pair answered = connectPair(listener);
    QVERIFY(gate.admit(unanswered.server) && gate.admit(answered.server));
    gate.markAnswered(answered.server);
    nowMs += 2999;
    QTest::qWait(250); // two sweeps: nothing is due yet
    QCOMPARE(gate.connectionCount(), 2);
    nowMs += 1;
    QTRY_COMPARE_WITH_TIMEOUT(unanswered.client->state(), QAbstractSocket::UnconnectedState, 3000);
    QCOMPARE(gate.connectionCount(), 1);
    QCOMPARE(answered.client->state(), QAbstractSocket::ConnectedState);
    nowMs += 7000;
    QTRY_COMPARE_WITH_TIMEOUT(answered.client->state(), QAbstractSocket::UnconnectedState, 3000);
    QCOMPARE(gate.connectionCount(), 0);
}

QTEST_GUILESS_MAIN(TestHttpConnectionGate)
#include "tst_httpconnectiongate.moc"
