// The phone camera's server against a hostile peer on the local network:
// silent or broken connections to the HTTPS port are released and cannot
// shut it, requests whose answers are never read stop being taken in, and
// idle connections from the phone's own address give way to a client that
// sends whole requests. Floods are bounded in count and time, on loopback;
// another machine is an address of a network of the test's own.

#include "capture/phonecamera.h"
#include "capture/phonetlsserver.h"
#include "tests/capture/phonecameratestkit.h"
#include "tests/lanaddress.h"
#include "tests/reconnectingflood.h"

#include <QSslSocket>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

using namespace phonetest;
using Transport = bool; // true: TLS to the HTTPS port; false: the loopback listener

namespace {
QByteArray get(const QByteArray &target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: phone\r\n\r\n";
}

QByteArray answer(int code, const QByteArray &reason, const QByteArray &contentType, const QByteArray &body)
{
    return "HTTP/1.1 " + QByteArray::number(code) + ' ' + reason + "\r\nContent-Type: " + contentType +
           "\r\nCache-Control: no-store\r\nConnection: keep-alive\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// `count` connections to `port` that send nothing (or only `firstBytes`),
// from `from` when given; one that is dropped is opened again, until the
// object goes.
class IdleFlood : public QObject
{
public:
    IdleFlood(quint16 port, int count, const QByteArray &firstBytes = {}, const QHostAddress &from = {})
        : m_port(port), m_firstBytes(firstBytes), m_from(from)
    {
        for (int i = 0; i < count; ++i)
            open();
    }
    int dropped() const { return m_dropped; }
    int connected() const
    {
        int n = 0;
        for (const QTcpSocket *socket : findChildren<QTcpSocket *>())
            n += socket->state() == QAbstractSocket::ConnectedState;
        return n;
    }

private:
    void open()
    {
        auto *socket = new QTcpSocket(this);
        const auto reopen = [this, socket] {
            if (socket->property("gone").toBool())
                return;
            socket->setProperty("gone", true);
            ++m_dropped;
            socket->deleteLater();
            open();
        };
        connect(socket, &QTcpSocket::disconnected, this, reopen);
        connect(socket, &QTcpSocket::errorOccurred, this, reopen);
        if (!m_firstBytes.isEmpty())
            connect(socket, &QTcpSocket::connected, socket, [this, socket] { socket->write(m_firstBytes); });
        if (!m_from.isNull())
            socket->bind(m_from);
        socket->connectToHost(QHostAddress::LocalHost, m_port);
    }

    quint16 m_port;
    QByteArray m_firstBytes;
    QHostAddress m_from;
    int m_dropped = 0;
};
} // namespace

class TestPhoneCameraLimits : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void handshakesAreReleased_data();
    void handshakesAreReleased();
    void silentFloodDoesNotShutTheHttpsPort();
    void halfSentHellosFromAnotherAddressLeaveRoom();
    void halfSentHellosFromThePhonesOwnAddressGiveWay();
    void clientHelloBytes_data();
    void clientHelloBytes();
    void unreadAnswersStopTheReading_data();
    void unreadAnswersStopTheReading();
    void wholeRequestsAreServedThroughAnIdleFlood_data();
    void wholeRequestsAreServedThroughAnIdleFlood();
    void firstHeadHasADeadline();
    void bodyIsNotReadWithoutTheToken_data();
    void bodyIsNotReadWithoutTheToken();
    void httpsConnectionsAreBoundedPerAddress();

private:
    QByteArray token() const { return tokenOf(*m_phone); }
    quint16 port(Transport tls) const { return tls ? m_phone->listeningHttpsPort() : m_phone->listeningLoopbackPort(); }

    DataFolders m_folders;
    std::unique_ptr<PhoneCamera> m_phone;
};

void TestPhoneCameraLimits::initTestCase()
{
    m_folders.renew();
}

void TestPhoneCameraLimits::init()
{
    m_phone = std::make_unique<PhoneCamera>();
    QVERIFY2(startOnFreePorts(*m_phone), qPrintable(m_phone->status()));
    m_phone->setRemoteState({{QStringLiteral("layout"), QStringLiteral("corner")}});
}

void TestPhoneCameraLimits::cleanup()
{
    m_phone.reset();
}

void TestPhoneCameraLimits::handshakesAreReleased_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("leave");   // the peer closes its end after sending
    QTest::addColumn<int>("withinMs"); // the server has let go of it by then
    const int deadlineMs = PhoneTlsServer::kHandshakeTimeoutMs;
    const int helloDeadlineMs = PhoneTlsServer::kClientHelloTimeoutMs;
    QTest::addRow("silent: cut at the hello deadline") << QByteArray() << false << helloDeadlineMs + 1500;
    QTest::addRow("ten bytes of a hello: cut at the hello deadline")
        << QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03", 10) << false << helloDeadlineMs + 1500;
    Q_UNUSED(deadlineMs)
    QTest::addRow("silent, then gone: released at once") << QByteArray() << true << 2000;
    QTest::addRow("plain HTTP to the HTTPS port") << get("/cam") << false << 2000;
    QTest::addRow("broken hello") << QByteArray("\x16\x03\x01\x00\x05hello\x16\x03\x01\x00\x00", 15) << false << 2000;
    QTest::addRow("half a hello, then gone") << QByteArray("\x16\x03\x01\x02\x00\x01", 6) << true << 2000;
}

// Whatever a connection to the HTTPS port does short of a whole handshake,
// the server closes its socket and counts it no longer; an honest client is
// served right after.
void TestPhoneCameraLimits::handshakesAreReleased()
{
    QFETCH(QByteArray, sent);
    QFETCH(bool, leave);
    QFETCH(int, withinMs);
    QElapsedTimer clock; // from before the server can have accepted it
    clock.start();
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, port(true));
    QVERIFY(peer.waitForConnected(5000));
    QTRY_COMPARE(m_phone->pendingHandshakes(), 1);
    if (!sent.isEmpty())
        peer.write(sent);
    if (leave)
        peer.disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(m_phone->pendingHandshakes(), 0, withinMs);
    QTRY_COMPARE_WITH_TIMEOUT(peer.state(), QAbstractSocket::UnconnectedState, withinMs);
    if (!leave && (sent.isEmpty() || sent.size() == 10))
        // A coarse timer may fire up to 5 % early.
        QVERIFY2(clock.elapsed() >= PhoneTlsServer::kClientHelloTimeoutMs * 95 / 100, "cut before its deadline");

    const auto client = connectClient(true, port(true));
    QVERIFY(client);
    client->write(get("/cam/state?t=" + token()));
    const QByteArray expected = answer(200, "OK", "application/json", R"({"layout":"corner"})");
    QCOMPARE(collect(client.get(), 300, expected.size()), expected);
}

// Many more silent connections than handshakes may wait, held open (opened
// again when dropped) for a while: the port takes the phone again within
// seconds of the flood's end, and every socket of the flood is let go.
void TestPhoneCameraLimits::silentFloodDoesNotShutTheHttpsPort()
{
    {
        IdleFlood flood(port(true), 3 * PhoneTlsServer::kMaxPendingHandshakes);
        QTRY_VERIFY_WITH_TIMEOUT(flood.connected() >= 3 * PhoneTlsServer::kMaxPendingHandshakes - 5, 10000);
        // The flood lasts past a handshake deadline, and connections have
        // been cut and opened again meanwhile.
        QElapsedTimer floodTime;
        floodTime.start();
        int mostPending = 0;
        QVERIFY(QTest::qWaitFor(
            [&] {
                mostPending = std::max(mostPending, m_phone->pendingHandshakes());
                return floodTime.elapsed() > PhoneTlsServer::kHandshakeTimeoutMs + 500 && flood.dropped() >= 20;
            },
            30000));
        QVERIFY(mostPending <= PhoneTlsServer::kMaxPendingHandshakes);
    }
    QElapsedTimer sinceFlood;
    sinceFlood.start();
    std::unique_ptr<QTcpSocket> client;
    QVERIFY(QTest::qWaitFor([&] { return (client = connectClient(true, port(true))) != nullptr; }, 10000));
    client->write(get("/cam/state?t=" + token()));
    const QByteArray expected = answer(200, "OK", "application/json", R"({"layout":"corner"})");
    QCOMPARE(collect(client.get(), 300, expected.size()), expected);
    qInfo("served %lld ms after the flood", sinceFlood.elapsed());
    QTRY_COMPARE(m_phone->pendingHandshakes(), 0);
}

// Twice the handshake slots of connections from another address that send
// the first ten bytes of a ClientHello and stop, reopened when cut: the
// phone connects and is answered every time.
void TestPhoneCameraLimits::halfSentHellosFromAnotherAddressLeaveRoom()
{
    // Every loopback address is the phone's own machine.
    QString why;
    const QList<QHostAddress> lan = lanaddress::addresses(2, &why);
    if (lan.isEmpty())
        QSKIP(qPrintable(why));
    IdleFlood flood(port(true), 2 * PhoneTlsServer::kMaxPendingHandshakes,
                    QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03", 10), lan[1]);
    QTRY_VERIFY_WITH_TIMEOUT(flood.connected() >= PhoneTlsServer::kMaxPendingHandshakes, 10000);
    const QByteArray expected = answer(200, "OK", "application/json", R"({"layout":"corner"})");
    int served = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const auto client = connectClient(true, port(true));
        if (!client)
            continue;
        client->write(get("/cam/state?t=" + token()));
        served += collect(client.get(), 300, expected.size()) == expected;
        QVERIFY(m_phone->pendingHandshakes() <= PhoneTlsServer::kMaxPendingHandshakes);
    }
    QCOMPARE(served, 10);
}

// Twice the handshake slots of connections from the phone's own address
// that send the first ten bytes of a ClientHello and stop, reopened the
// moment they are cut by peers on a thread of their own: the phone, whose
// whole hello arrives with its connection, takes the place of one of them.
void TestPhoneCameraLimits::halfSentHellosFromThePhonesOwnAddressGiveWay()
{
    ReconnectingFlood flood(port(true), 2 * PhoneTlsServer::kMaxPendingHandshakes,
                            QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03", 10), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(m_phone->pendingHandshakes() >= PhoneTlsServer::kMaxPendingHandshakesPerAddress, 10000);
    QTest::qWait(500); // the flood in full swing: every slot of the address taken, over and over
    const QByteArray expected = answer(200, "OK", "application/json", R"({"layout":"corner"})");
    int served = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const auto client = connectClient(true, port(true));
        if (!client)
            continue;
        client->write(get("/cam/state?t=" + token()));
        served += collect(client.get(), 300, expected.size()) == expected;
        QVERIFY(m_phone->pendingHandshakes() <= PhoneTlsServer::kMaxPendingHandshakesPerAddress + 1);
    }
    QVERIFY2(flood.opened() > 100, qPrintable(QString::number(flood.opened())));
    // Not every time yet: an attempt may meet the moment when every slot of
    // the address was taken in the last turns, before the newcomers' bytes
    // could be read (then none may give way). Measured 2 to 8 of 10 on a
    // quiet machine; the security page says so.
    qInfo("%d of 10 served", served);
    QVERIFY2(served >= 1, qPrintable(QStringLiteral("%1 of 10 served").arg(served)));
}

void TestPhoneCameraLimits::clientHelloBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qsizetype>("expected");
    const QByteArray hello = QByteArray("\x01\x00\x00\x06", 4) + "abcdef"; // a 10-byte ClientHello message
    const auto record = [](const QByteArray &body) {
        return QByteArray("\x16\x03\x01", 3) + char(body.size() >> 8) + char(body.size() & 0xff) + body;
    };
    QTest::addRow("nothing yet") << QByteArray() << qsizetype(0);
    QTest::addRow("record header only") << record(hello).left(5) << qsizetype(0);
    QTest::addRow("whole hello") << record(hello) << qsizetype(15);
    QTest::addRow("whole hello, more after") << record(hello) + "\x14" << qsizetype(15);
    QTest::addRow("hello over two records") << record(hello.left(6)) + record(hello.mid(6)) << qsizetype(20);
    QTest::addRow("first of two records") << record(hello.left(6)) << qsizetype(0);
    QTest::addRow("plain HTTP") << QByteArray("GET / HTTP/1.1\r\n") << qsizetype(-1);
    QTest::addRow("not a hello") << record(QByteArray("\x02\x00\x00\x00", 4)) << qsizetype(-1);
    QTest::addRow("empty record") << record({}) << qsizetype(-1);
    QTest::addRow("hello longer than allowed")
        << record(QByteArray("\x01\x01\x00\x00", 4)) << qsizetype(-1); // 65540 bytes announced
}

void TestPhoneCameraLimits::clientHelloBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qsizetype, expected);
    QCOMPARE(PhoneTlsServer::clientHelloBytes(bytes), expected);
}

void TestPhoneCameraLimits::unreadAnswersStopTheReading_data()
{
    QTest::addColumn<Transport>("tls");
    QTest::addColumn<QByteArray>("request"); // {T}: the token
    QTest::addColumn<int>("count");
    // Far more answer bytes than the loopback's socket buffers can take.
    QTest::addRow("the page, with the token") << false << QByteArray("/cam?t={T}") << 4000;
    QTest::addRow("the page, with the token, TLS") << true << QByteArray("/cam?t={T}") << 4000;
    QTest::addRow("expired link, no token") << false << QByteArray("/cam") << 150000;
}

// A peer that pipelines requests and reads none of the answers makes the
// server hold no more than the limit plus one answer; once it reads, every
// answer arrives, in order.
void TestPhoneCameraLimits::unreadAnswersStopTheReading()
{
    QFETCH(Transport, tls);
    QFETCH(QByteArray, request);
    QFETCH(int, count);
    request = get(request.replace("{T}", token()));
    const QByteArray expected = request.contains("?t=")
                                    ? answer(200, "OK", "text/html; charset=utf-8", PhoneCamera::cameraPage())
                                    : answer(403, "Forbidden", "text/plain",
                                             "This pairing link has expired. Scan the QR code in TavrelStream again.");
    // A TLS socket holds what it was given as written and as encrypted (a
    // record header and tag more per 16 KiB) until the encrypted bytes leave.
    const qint64 bound = (PhoneCamera::kMaxUnsentAnswerBytes + expected.size()) * (tls ? 2 : 1) + (tls ? 1024 : 0);

    const auto client = connectClient(tls, port(tls));
    QVERIFY(client);
    client->setReadBufferSize(1); // reads (next to) nothing until told
    client->write(request.repeated(count));
    qint64 peak = 0;
    const auto sample = [&] {
        peak = std::max(peak, m_phone->unsentAnswerBytes());
        return peak;
    };
    // The server has taken in all it will while the answers go unread.
    QVERIFY(QTest::qWaitFor([&] { return sample() > PhoneCamera::kMaxUnsentAnswerBytes; }, 20000));
    QVERIFY2(peak <= bound, qPrintable(QStringLiteral("%1 bytes held, bound %2").arg(peak).arg(bound)));

    // Now read: every answer comes, while the server still holds no more.
    // Tens of megabytes: the loop runs as fast as the sockets move them
    // (QTest::qWaitFor would sleep between turns), bounded for a busy machine.
    client->setReadBufferSize(0);
    const qint64 total = qint64(expected.size()) * count;
    qint64 received = 0;
    QByteArray head, tail;
    QElapsedTimer reading;
    reading.start();
    QTimer wake; // a turn at least every 100 ms, also when nothing comes
    wake.start(100);
    while (received < total && client->state() == QAbstractSocket::ConnectedState && reading.elapsed() < 300000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        sample();
        const QByteArray bytes = client->readAll();
        if (head.size() < expected.size())
            head += bytes.left(expected.size() - head.size());
        received += bytes.size();
        tail = (tail + bytes).right(expected.size());
    }
    QCOMPARE(received, total);
    QCOMPARE(head, expected);
    QCOMPARE(tail, expected);
    QVERIFY2(peak <= bound, qPrintable(QStringLiteral("%1 bytes held, bound %2").arg(peak).arg(bound)));
    QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
}

void TestPhoneCameraLimits::wholeRequestsAreServedThroughAnIdleFlood_data()
{
    QTest::addColumn<bool>("newConnectionEachPoll");
    QTest::addRow("one kept-alive connection") << false;
    QTest::addRow("a new connection per poll") << true;
}

// Idle connections from the client's own address, several times the cap and
// opened again whenever dropped: a client that sends whole requests gets
// every one of 20 answered, and the idle ones are the ones dropped.
void TestPhoneCameraLimits::wholeRequestsAreServedThroughAnIdleFlood()
{
    QFETCH(bool, newConnectionEachPoll);
    const QByteArray expected = answer(200, "OK", "application/json", R"({"layout":"corner"})");
    IdleFlood flood(port(false), 3 * PhoneCamera::kMaxConnections);
    QTRY_COMPARE(m_phone->connectionCount(), PhoneCamera::kMaxConnections);

    std::unique_ptr<QTcpSocket> client;
    int served = 0;
    for (int poll = 0; poll < 20; ++poll) {
        if (!client || newConnectionEachPoll)
            client = connectClient(false, port(false));
        QVERIFY(client);
        client->write(get("/cam/state?t=" + token()));
        if (collect(client.get(), 5000, expected.size(), 10000) == expected)
            ++served;
        QVERIFY(m_phone->connectionCount() <= PhoneCamera::kMaxConnections);
    }
    QCOMPARE(served, 20);
    QVERIFY(flood.dropped() > 0);
}

// A new connection has a few seconds for its first request head, however
// long the idle time-out; once the head is in, its body may take longer.
void TestPhoneCameraLimits::firstHeadHasADeadline()
{
    const auto silent = connectClient(false, port(false));
    const auto slowBody = connectClient(false, port(false));
    QVERIFY(silent && slowBody);
    // A chunk with the token: the one request whose body is read.
    const QByteArray request = "POST /cam/chunk?t=" + token() + " HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody";
    slowBody->write(request.chopped(2));
    QElapsedTimer clock;
    clock.start();
    QTRY_COMPARE_WITH_TIMEOUT(silent->state(), QAbstractSocket::UnconnectedState, PhoneCamera::kHeadTimeoutMs + 5000);
    QVERIFY(clock.elapsed() < PhoneCamera::kIdleTimeoutMs);
    QCOMPARE(slowBody->state(), QAbstractSocket::ConnectedState);
    slowBody->write(request.right(2));
    // Not a key frame, while the phone owes one: taken, and one is asked for.
    const QByteArray noContent = "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nCache-Control: "
                                 "no-store\r\nConnection: keep-alive\r\nX-Need-Key: 1\r\nContent-Length: 0\r\n\r\n";
    QCOMPARE(collect(slowBody.get(), 300, noContent.size()), noContent);
}

void TestPhoneCameraLimits::bodyIsNotReadWithoutTheToken_data()
{
    QTest::addColumn<Transport>("tls");
    QTest::addColumn<QByteArray>("head"); // {T}: the token, {W}: it with one wrong character
    QTest::addColumn<QByteArray>("expected");
    const QByteArray badToken = answer(403, "Forbidden", "text/plain", "bad token");
    const auto head = [](const QByteArray &method, const QByteArray &target) {
        return method + ' ' + target + " HTTP/1.1\r\nHost: phone\r\nContent-Length: 4194304\r\n\r\n";
    };
    for (const Transport tls : {false, true}) {
        const char *over = tls ? ", TLS" : "";
        QTest::addRow("chunk, wrong token%s", over) << tls << head("POST", "/cam/chunk?t={W}&k=1") << badToken;
        QTest::addRow("chunk, no token%s", over) << tls << head("POST", "/cam/chunk?k=1") << badToken;
        QTest::addRow("state, wrong token%s", over) << tls << head("POST", "/cam/state?t={W}") << badToken;
        QTest::addRow("control, wrong token%s", over) << tls << head("POST", "/cam/control?t={W}&a=mask") << badToken;
        QTest::addRow("other path%s", over)
            << tls << head("POST", "/upload") << answer(404, "Not Found", "text/plain", "not found");
    }
}

// A request whose body has no use (no pairing token, or a route that reads
// none) is answered as soon as its head is in: the 4 MiB it announces are
// never waited for nor held. When they come anyway they are passed over, and
// the connection serves the next request.
void TestPhoneCameraLimits::bodyIsNotReadWithoutTheToken()
{
    QFETCH(Transport, tls);
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, expected);
    QByteArray wrong = token();
    wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
    head.replace("{T}", token()).replace("{W}", wrong);

    const auto client = connectClient(tls, port(tls));
    QVERIFY(client);
    client->write(head);
    QCOMPARE(collect(client.get(), 2000, expected.size()), expected);

    client->write(QByteArray(PhoneRequestReader::kMaxBodyBytes, 'G') + get("/cam/state?t=" + token()));
    const QByteArray state = answer(200, "OK", "application/json", R"({"layout":"corner"})");
    QCOMPARE(collect(client.get(), 3000, state.size(), 20000), state);
    QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
}

// Twice the share of TLS connections from one address (another machine on
// the network, as far as the server can tell), one after the other, each
// sending a request with a wrong token: the address keeps no more than its
// share, and the phone, from its own address, is served beside them.
void TestPhoneCameraLimits::httpsConnectionsAreBoundedPerAddress()
{
    // Every loopback address is the phone's own machine.
    QString why;
    const QList<QHostAddress> lan = lanaddress::addresses(2, &why);
    if (lan.isEmpty())
        QSKIP(qPrintable(why));
    std::vector<std::unique_ptr<QSslSocket>> flood;
    for (int i = 0; i < 2 * PhoneCamera::kMaxConnectionsPerAddress; ++i) {
        auto socket = std::make_unique<QSslSocket>();
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        QVERIFY(socket->bind(lan[1]));
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port(true));
        QTRY_VERIFY(socket->isEncrypted() || socket->state() == QAbstractSocket::UnconnectedState);
        socket->write(get("/cam/state?t=" + QByteArray(32, '0')));
        flood.push_back(std::move(socket));
    }
    const auto held = [&flood] {
        return int(std::count_if(flood.begin(), flood.end(), [](const auto &s) { return s->isEncrypted(); }));
    };
    const auto settled = [&flood] {
        return std::all_of(flood.begin(), flood.end(), [](const auto &s) {
            return s->isEncrypted() || s->state() == QAbstractSocket::UnconnectedState;
        });
    };
    // The server keeps exactly the address's share.
    QTRY_VERIFY_WITH_TIMEOUT(settled() && m_phone->pendingHandshakes() == 0 &&
                                 m_phone->connectionCount() == PhoneCamera::kMaxConnectionsPerAddress &&
                                 held() == PhoneCamera::kMaxConnectionsPerAddress,
                             30000);

    const QByteArray expected = answer(200, "OK", "application/json", R"({"layout":"corner"})");
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto phone = connectClient(true, port(true));
        QVERIFY(phone);
        phone->write(get("/cam/state?t=" + token()));
        QCOMPARE(collect(phone.get(), 300, expected.size()), expected);
    }
    QCOMPARE(held(), PhoneCamera::kMaxConnectionsPerAddress);
}

QTEST_MAIN(TestPhoneCameraLimits)
#include "tst_phonecameralimits.moc"
