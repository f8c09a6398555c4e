// The viewer server against raw TCP clients and real WebSocket clients on
// loopback, and on addresses of a network of the test's own.
#include "core/constanttime.h"
#include "delivery/streamencoder.h"
#include "delivery/streamserver.h"
#include "mediatestutil.h"
#include "tests/localpeerrule.h"
#include "tests/reconnectingflood.h"
#include "viewertestclients.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QtEndian>
#include <QtTest>

using namespace viewertest;

namespace {
struct Viewer
{
    QWebSocket socket;
    QList<QString> texts;
    QList<QByteArray> videos; // binary messages but sound, which flows from the join on
    QWebSocketProtocol::CloseCode closeCode = QWebSocketProtocol::CloseCodeNormal;
    QString closeReason;
    bool closed = false;

    explicit Viewer(const QUrl &url)
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &t) { texts << t; });
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived, [this](const QByteArray &b) {
            if (!b.startsWith(char(2)))
                videos << b;
        });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] {
            closed = true;
            closeCode = socket.closeCode();
            closeReason = socket.closeReason();
        });
        socket.open(url);
    }
};

// Server-to-client WebSocket frames are unmasked: splits the bytes received
// so far into whole binary message payloads, keeping any partial tail.
QList<QByteArray> takeFrames(QByteArray &stream)
{
    QList<QByteArray> messages;
    for (;;) {
        if (stream.size() < 2)
            return messages;
        const auto b1 = quint8(stream[1]) & 0x7f;
        qsizetype header = 2;
        quint64 length = b1;
        if (b1 == 126) {
            if (stream.size() < 4)
                return messages;
            length = qFromBigEndian<quint16>(stream.constData() + 2);
            header = 4;
        } else if (b1 == 127) {
            if (stream.size() < 10)
                return messages;
            length = qFromBigEndian<quint64>(stream.constData() + 2);
            header = 10;
        }
        if (quint64(stream.size() - header) < length)
            return messages;
        if ((quint8(stream[0]) & 0x0f) == 0x2)
            messages << stream.mid(header, qsizetype(length));
        stream.remove(0, header + qsizetype(length));
    }
}

// Frames from a synthetic screen into the encoder, as the capture would.
void feedFrames(StreamEncoder &encoder, int count)
{
    mediatest::SyntheticScreen screen(160, 120);
    for (int i = 0; i < count; ++i) {
        encoder.onFrame(screen.render(i), screen.bytesPerLine(), screen.width(), screen.height(),
                        mediatest::frameTimeMs(i));
        QCoreApplication::processEvents();
    }
}
} // namespace

class TestStreamServer : public QObject, private viewertest::ServerCase
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void constantTime_data();
    void constantTime();
    void localPeerRule_data();
    void localPeerRule();
    void startNeedsAnEncoder();
    void listenFailureIsReported();
    void httpAnswers_data();
    void httpAnswers();
    void oversizedHeadIsAborted();
    void unfinishedHeadIsDroppedAfterItsDeadline_data();
    void unfinishedHeadIsDroppedAfterItsDeadline();
    void fullServerDropsTheSilentLongest();
    void reconnectingFloodKeepsFewSocketsAlive();
    void pageCarriesPortAndToken();
    void badTokenIsClosedWithPolicyCode();
    void joinSendsAudioConfigThenCaptionAndStartsTheRun();
    void secondViewerAsksForAKeyFrameButRequestsAreThrottled();
    void videoMessagesCarryKindAndWallClock();
    void pingLimit();
    void latencyReports();
    void latencyReportsAreRationed();
    void viewerMessagesAreCapped_data();
    void viewerMessagesAreCapped();
    void hugeFrameIsRefusedBeforeItArrives();
    void operatorStopLeavesNoStaleHold();
    void viewerLinkIsLoggedOncePerLink();
    void rotateTokenClosesViewersAndExpiresTheLink();
    void stoppingSaysGoingAway_data();
    void stoppingSaysGoingAway();
    void lastViewerLeavingReleasesTheRun();
    void slowViewerLosesVideoUntilAKeyFrame();
    void slowViewerGoesOnFromANewerKeyFrame_data();
    void slowViewerGoesOnFromANewerKeyFrame();
    void viewerThatStaysBehindIsDropped();
    void backlogOfAllViewersIsBounded();
    void viewersAreCapped();

private:
    // A viewer that completes the upgrade and then reads nothing more.
    std::unique_ptr<QTcpSocket> stalledViewer()
    {
        auto raw = std::make_unique<QTcpSocket>();
        // Small system buffers: the server's own queue grows soon.
        raw->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        raw->connectToHost(QHostAddress::LocalHost, m_server->listeningWsPort());
        if (!QTest::qWaitFor([&] { return raw->state() == QAbstractSocket::ConnectedState; }, 3000))
            return nullptr;
        raw->write("GET /?t=" + tokenOf(*m_server) +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        if (!QTest::qWaitFor([&] { return raw->bytesAvailable() > 0; }, 5000))
            return nullptr;
        raw->setReadBufferSize(1); // stop draining the kernel's buffer
        return raw;
    }
    // The bytes the viewers' sockets have waiting on the server.
    qint64 serverBacklogBytes() const
    {
        // The viewers' TCP sockets, which hold what waits, are the server's.
        qint64 bytes = 0;
        for (const QTcpSocket *socket : m_server->findChildren<QTcpSocket *>())
            bytes += socket->bytesToWrite();
        return bytes;
    }
    static QByteArray keyUnit() { return QByteArray("\x00\x00\x00\x01\x65", 5) + QByteArray(1 << 20, 'k'); }

    QUrl wsUrl(const QByteArray &token) const
    {
        return QUrl(
            QStringLiteral("ws://127.0.0.1:%1/?t=%2").arg(m_server->listeningWsPort()).arg(QString::fromLatin1(token)));
    }
};

void TestStreamServer::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
}

void TestStreamServer::init()
{
    QVERIFY(startServer());
}

void TestStreamServer::cleanup()
{
    stopServer();
}

void TestStreamServer::constantTime_data()
{
    QTest::addColumn<QByteArray>("presented");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<bool>("equal");
    QTest::addRow("same") << QByteArray("abcd") << QByteArray("abcd") << true;
    QTest::addRow("last byte differs") << QByteArray("abce") << QByteArray("abcd") << false;
    QTest::addRow("prefix") << QByteArray("abc") << QByteArray("abcd") << false;
    QTest::addRow("longer") << QByteArray("abcde") << QByteArray("abcd") << false;
    QTest::addRow("both empty") << QByteArray() << QByteArray() << false;
    QTest::addRow("empty expected") << QByteArray("x") << QByteArray() << false;
}

void TestStreamServer::constantTime()
{
    QFETCH(QByteArray, presented);
    QFETCH(QByteArray, expected);
    QFETCH(bool, equal);
    QCOMPARE(constantTimeEquals(presented, expected), equal);
}

// With lanOnly, the peer rule every local-network listener shares
// (tests/localpeerrule.h): a device of a network without DHCP gets the page,
// a public address is cut unanswered.
void TestStreamServer::localPeerRule_data()
{
    localpeerrule::addRows();
}

void TestStreamServer::localPeerRule()
{
    QString why;
    const std::optional<localpeerrule::Row> row = localpeerrule::currentRow(&why);
    if (!row)
        QSKIP(qPrintable(why));
    QVERIFY(m_server->lanOnly());
    QTcpSocket client;
    QVERIFY(client.bind(row->peer));
    client.connectToHost(row->server, m_server->listeningHttpPort());
    QVERIFY(client.waitForConnected(5000));
    client.write("GET /?t=" + tokenOf(*m_server) + " HTTP/1.1\r\n\r\n");
    QVERIFY(QTest::qWaitFor([&] { return client.state() == QAbstractSocket::UnconnectedState; }, 10000));
    const QByteArray answer = client.readAll();
    QVERIFY2(answer.startsWith("HTTP/1.1 200 OK\r\n") == row->served, answer.left(200).constData());
}

void TestStreamServer::startNeedsAnEncoder()
{
    StreamServer server;
    QVERIFY(!server.start());
    QCOMPARE(server.status(), QStringLiteral("No encoder attached"));
    QCOMPARE(server.state(), StreamServer::State::StartFailed);
    QVERIFY(!server.running());
}

void TestStreamServer::listenFailureIsReported()
{
    QTcpServer blocker;
    QVERIFY(blocker.listen(QHostAddress::Any, 0));
    StreamServer server;
    server.setEncoder(m_encoder.get());
    server.setHttpPort(0);
    server.setWsPort(blocker.serverPort()); // taken: the second listen fails
    QVERIFY(!server.start());
    QCOMPARE(server.state(), StreamServer::State::StartFailed);
    QCOMPARE(server.status(), QStringLiteral("Could not go live: port %1 is in use by another program. Close it, or "
                                             "free the port, then try again.")
                                  .arg(blocker.serverPort()));
    QVERIFY(!server.running());
    QVERIFY(server.urls().isEmpty());
}

void TestStreamServer::httpAnswers_data()
{
    QTest::addColumn<QString>("request"); // %1 is replaced by the token
    QTest::addColumn<QByteArray>("statusLine");
    QTest::addColumn<QByteArray>("body"); // empty: not checked

    const QByteArray expired = "This viewer link has expired. Open the current link from TavrelStream.";
    QTest::addRow("root with token") << "GET /?t=%1 HTTP/1.1\r\nHost: x\r\n\r\n"
                                     << QByteArray("HTTP/1.1 200 OK") << QByteArray();
    QTest::addRow("index with token") << "GET /index.html?t=%1 HTTP/1.1\r\n\r\n"
                                      << QByteArray("HTTP/1.1 200 OK") << QByteArray();
    QTest::addRow("wrong token") << "GET /?t=0000 HTTP/1.1\r\n\r\n" << QByteArray("HTTP/1.1 403 Forbidden") << expired;
    QTest::addRow("no query") << "GET / HTTP/1.1\r\n\r\n" << QByteArray("HTTP/1.1 403 Forbidden") << expired;
    QTest::addRow("other path") << "GET /favicon.ico?t=%1 HTTP/1.1\r\n\r\n"
                                << QByteArray("HTTP/1.1 404 Not Found") << QByteArray("not found");
    QTest::addRow("POST with token") << "POST /?t=%1 HTTP/1.1\r\n\r\n"
                                     << QByteArray("HTTP/1.1 404 Not Found") << QByteArray("not found");
    QTest::addRow("garbage") << "\r\n\r\n" << QByteArray("HTTP/1.1 404 Not Found") << QByteArray("not found");
}

void TestStreamServer::httpAnswers()
{
    QFETCH(QString, request);
    QFETCH(QByteArray, statusLine);
    QFETCH(QByteArray, body);
    const QByteArray raw = request.arg(QString::fromLatin1(tokenOf(*m_server))).toLatin1();
    const QByteArray answer = httpExchange(m_server->listeningHttpPort(), {raw});
    QVERIFY2(answer.startsWith(statusLine + "\r\n"), answer.left(200).constData());
    QVERIFY(answer.contains("Cache-Control: no-store\r\nConnection: close\r\nContent-Length: "));
    const qsizetype split = answer.indexOf("\r\n\r\n");
    const QByteArray content = answer.mid(split + 4);
    const QByteArray lengthField = answer.mid(answer.indexOf("Content-Length: ") + 16);
    QCOMPARE(lengthField.left(lengthField.indexOf("\r\n")).toInt(), content.size());
    if (!body.isEmpty())
        QCOMPARE(content, body);
}

void TestStreamServer::oversizedHeadIsAborted()
{
    // A head of exactly the limit is still waited for; one byte more cuts
    // the connection at once, without an answer.
    // The server's head deadline runs from its accept, which comes after
    // this clock starts: a cut seen before the deadline on this clock
    // followed the byte over the limit, however slow the machine.
    QElapsedTimer sinceConnect;
    sinceConnect.start();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_server->listeningHttpPort());
    QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::ConnectedState, 3000);
    QByteArray head = "GET /?t=x HTTP/1.1\r\nX-Fill: ";
    head += QByteArray(StreamServer::kMaxHttpHeadBytes - head.size(), 'a');
    socket.write(head);
    QTest::qWait(300); // a head at the limit is not cut: shown only by waiting
    QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
    socket.write("a");
    QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, StreamServer::kHttpHeadTimeoutMs);
    QVERIFY2(sinceConnect.elapsed() < StreamServer::kHttpHeadTimeoutMs,
             "the cut must follow the byte over the limit, not the head's time-out");
    QVERIFY(socket.readAll().isEmpty());

    // The longest head allowed, blank line included, is answered.
    const QByteArray token = tokenOf(*m_server);
    QByteArray longest = "GET /?t=" + token + " HTTP/1.1\r\nX-Fill: ";
    longest += QByteArray(StreamServer::kMaxHttpHeadBytes - longest.size() - 4, 'a') + "\r\n\r\n";
    QCOMPARE(longest.size(), StreamServer::kMaxHttpHeadBytes);
    const QByteArray answer = httpExchange(m_server->listeningHttpPort(), {longest});
    QVERIFY2(answer.startsWith("HTTP/1.1 200 OK\r\n"), answer.left(100).constData());

    // A request split across several segments is still answered once complete.
    const QByteArray split = httpExchange(
        m_server->listeningHttpPort(), {"GET /?t=", token.left(10), token.mid(10) + " HTTP/1.1\r\n", "\r", "\n"}, 30);
    QVERIFY2(split.startsWith("HTTP/1.1 200 OK\r\n"), split.left(100).constData());
}

void TestStreamServer::unfinishedHeadIsDroppedAfterItsDeadline_data()
{
    QTest::addColumn<bool>("stream"); // the WebSocket port's handshake rather than the page
    QTest::addRow("page") << false;
    QTest::addRow("stream handshake") << true;
}

void TestStreamServer::unfinishedHeadIsDroppedAfterItsDeadline()
{
    QFETCH(bool, stream);
    // A byte every half second keeps the connection busy but never finishes
    // the head: the deadline is for the whole head, not for silence.
    // The deadline runs from the server's accept: a clock started before the
    // connection never reads less than the time since it, one started once
    // connected hardly more. The cut is noticed as it happens.
    QElapsedTimer beforeConnect;
    beforeConnect.start();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, stream ? m_server->listeningWsPort() : m_server->listeningHttpPort());
    QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::ConnectedState, 3000);
    QElapsedTimer sinceConnect;
    sinceConnect.start();
    socket.write("GET / HTTP/1.1\r\n");
    const auto cut = [&socket] { return socket.state() != QAbstractSocket::ConnectedState; };
    while (!cut() && sinceConnect.elapsed() < 8000) {
        if (!QTest::qWaitFor(cut, 500))
            socket.write("X");
    }
    QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);
    // A coarse timer of this length may fire a little early.
    QVERIFY2(beforeConnect.elapsed() >= StreamServer::kHttpHeadTimeoutMs - 200 &&
                 sinceConnect.elapsed() <= StreamServer::kHttpHeadTimeoutMs + 1500,
             qPrintable(QStringLiteral("%1 / %2 ms").arg(beforeConnect.elapsed()).arg(sinceConnect.elapsed())));
}

// Half-sent heads from peers on their own thread that come back the moment
// they are cut keep the system's queue full: the page's listener takes a
// bounded number at a time, so the sockets it has accepted and not yet
// deleted stay near its cap, and the page is still served.
void TestStreamServer::reconnectingFloodKeepsFewSocketsAlive()
{
    const quint16 port = m_server->listeningHttpPort();
    QTcpServer *tcpServer = nullptr;
    for (QTcpServer *candidate : m_server->findChildren<QTcpServer *>()) {
        if (candidate->isListening() && candidate->serverPort() == port)
            tcpServer = candidate;
    }
    QVERIFY(tcpServer);
    LiveSocketWatch watch(tcpServer);
    {
        ReconnectingFlood flood(port, 500, "GET /?t=", 3000);
        // The page is asked for half-way through the flood's run, not in its
        // first burst: the length of the flood so far is the case.
        QTest::qWait(1500);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(5000));
        client.write("GET /?t=" + tokenOf(*m_server) + " HTTP/1.1\r\n\r\n");
        QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::UnconnectedState || client.bytesAvailable() >= 17,
                                 5000);
        QVERIFY(client.readAll().startsWith("HTTP/1.1 200 OK\r\n"));
        QVERIFY2(flood.opened() > 1000, qPrintable(QString::number(flood.opened())));
    }
    // Held ones, those accepted in one turn, and those cut in the turn before.
    const int bound = StreamServer::kMaxHttpConnections + 4 * StreamServer::kHttpAcceptsPerTurn;
    QVERIFY2(watch.most() <= bound, qPrintable(QStringLiteral("%1 sockets alive at once").arg(watch.most())));
}

void TestStreamServer::fullServerDropsTheSilentLongest()
{
    // Connections age by this clock only, however long the machine takes to
    // open them; the deadlines read it too, so nobody leaves by time-out.
    qint64 nowMs = 1'000'000;
    m_server->setClockForTesting([&nowMs] { return nowMs; });
    const quint16 port = m_server->listeningHttpPort();
    const auto connectedCount = [](const std::vector<std::unique_ptr<QTcpSocket>> &sockets) {
        return int(std::count_if(sockets.begin(), sockets.end(),
                                 [](const auto &s) { return s->state() == QAbstractSocket::ConnectedState; }));
    };
    const auto servedFrom = [port](const QString &address) {
        auto client = connectFrom(address, port);
        if (!QTest::qWaitFor([&] { return client->state() == QAbstractSocket::ConnectedState; }, 1000))
            return QByteArray("no connection");
        client->write("GET /nothing HTTP/1.1\r\n\r\n");
        (void)QTest::qWaitFor([&] { return client->state() == QAbstractSocket::UnconnectedState; }, 1000);
        return client->readAll();
    };
    // Two addresses fill the server, the first up to its own limit, with
    // heads begun and never finished (a silent connection would not even
    // reach the server); each connection is taken in before the next, so the
    // server's list holds them oldest first.
    std::vector<std::unique_ptr<QTcpSocket>> first, second, burst;
    const auto cutCount = [&] {
        int cut = 0;
        for (const auto *sockets : {&first, &second, &burst})
            cut += int(sockets->size()) - connectedCount(*sockets);
        return cut;
    };
    const auto fill = [&](std::vector<std::unique_ptr<QTcpSocket>> &sockets, const QString &address, int count) {
        for (int i = 0; i < count; ++i) {
            sockets.push_back(connectFrom(address, port));
            QTcpSocket *socket = sockets.back().get();
            QVERIFY(QTest::qWaitFor([socket] { return socket->state() == QAbstractSocket::ConnectedState; }, 1000));
            // Taken in: the server holds one more, or (when full) cut another.
            const int held = m_server->httpConnectionCount();
            const int cut = cutCount();
            socket->write("G");
            QVERIFY(QTest::qWaitFor([&] { return m_server->httpConnectionCount() > held || cutCount() > cut; }, 1000));
        }
    };
    fill(first, QStringLiteral("127.0.0.2"), StreamServer::kMaxHttpConnectionsPerAddress);
    fill(second, QStringLiteral("127.0.0.3"),
         StreamServer::kMaxHttpConnections - StreamServer::kMaxHttpConnectionsPerAddress);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->httpConnectionCount(), StreamServer::kMaxHttpConnections, 1000);
    QCOMPARE(connectedCount(first) + connectedCount(second), StreamServer::kMaxHttpConnections);

    // The oldest has just sent a byte of its head: the next oldest, silent
    // since its accept, makes room for a newcomer, whose request is served.
    nowMs += 10;
    first.front()->write("E");
    QVERIFY(QTest::qWaitFor([&] { return first.front()->bytesToWrite() == 0; }, 1000));
    QVERIFY(servedFrom(QStringLiteral("127.0.0.4")).startsWith("HTTP/1.1 404 Not Found\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(first[1]->state(), QAbstractSocket::UnconnectedState, 1000);
    QCOMPARE(first.front()->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(connectedCount(first), StreamServer::kMaxHttpConnectionsPerAddress - 1);
    QCOMPARE(connectedCount(second), StreamServer::kMaxHttpConnections - StreamServer::kMaxHttpConnectionsPerAddress);

    // An address at its own limit gives way within itself: its silent
    // longest goes, nobody else's.
    fill(first, QStringLiteral("127.0.0.2"), 1); // back at its limit
    QVERIFY(servedFrom(QStringLiteral("127.0.0.2")).startsWith("HTTP/1.1 404 Not Found\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(first[2]->state(), QAbstractSocket::UnconnectedState, 1000);
    QCOMPARE(connectedCount(first), StreamServer::kMaxHttpConnectionsPerAddress - 1);
    QCOMPARE(connectedCount(second), StreamServer::kMaxHttpConnections - StreamServer::kMaxHttpConnectionsPerAddress);

    // A burst from one address, however young, never takes the server past
    // its caps: the silent longest keep giving way, and a whole request from
    // the same address is still served.
    fill(burst, QStringLiteral("127.0.0.5"), 2 * StreamServer::kMaxHttpConnectionsPerAddress);
    QTRY_COMPARE_WITH_TIMEOUT(connectedCount(burst), StreamServer::kMaxHttpConnectionsPerAddress, 1000);
    QCOMPARE(m_server->httpConnectionCount(), StreamServer::kMaxHttpConnections);
    QVERIFY(servedFrom(QStringLiteral("127.0.0.5")).startsWith("HTTP/1.1 404 Not Found\r\n"));
    QVERIFY(burst.back()->state() == QAbstractSocket::ConnectedState);
}

void TestStreamServer::pageCarriesPortAndToken()
{
    const QByteArray token = tokenOf(*m_server);
    QCOMPARE(token.size(), 32);
    const QByteArray page = StreamServer::playerPage(4321, token);
    QVERIFY(page.contains("const WS_PORT = 4321;"));
    QVERIFY(page.contains("const WS_TOKEN = \"" + token + "\";"));
    QVERIFY(!page.contains("__WS_"));
    QVERIFY(page.contains("<title>Tavrel Live</title>"));
}

void TestStreamServer::badTokenIsClosedWithPolicyCode()
{
    Viewer viewer(wsUrl("ffffffffffffffffffffffffffffffff"));
    QTRY_VERIFY_WITH_TIMEOUT(viewer.closed, 5000);
    QCOMPARE(viewer.closeCode, QWebSocketProtocol::CloseCodePolicyViolated);
    QCOMPARE(viewer.closeReason, QStringLiteral("bad token"));
    QCOMPARE(m_server->viewers(), 0);
}

void TestStreamServer::joinSendsAudioConfigThenCaptionAndStartsTheRun()
{
    m_server->broadcastText(QStringLiteral(R"({"caption":"<b>hi</b>"})"));
    Viewer viewer(wsUrl(tokenOf(*m_server)));
    QTRY_COMPARE_WITH_TIMEOUT(viewer.texts.size(), 2, 5000);
    ViewerAacEncoder aac;
    QVERIFY(aac.open());
    QCOMPARE(viewer.texts[0], QString::fromUtf8(aac.configurationMessage()));
    QVERIFY(viewer.texts[0].startsWith(
        QStringLiteral("{\"audio\":{\"codec\":\"mp4a.40.2\",\"sampleRate\":48000,\"channels\":2,\"asc\":\"1190")));
    QCOMPARE(viewer.texts[1], QStringLiteral(R"({"caption":"<b>hi</b>"})"));
    QCOMPARE(m_server->viewers(), 1);
    QCOMPARE(m_server->status(), QStringLiteral("1 viewer(s)"));
    QCOMPARE(m_encoder->liveConsumerCount(), 1);
}

void TestStreamServer::secondViewerAsksForAKeyFrameButRequestsAreThrottled()
{
    Viewer first(wsUrl(tokenOf(*m_server)));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->viewers(), 1, 5000);
    // Started before the newcomer's request: never shorter than the time
    // since it, so a busy machine cannot make the throttle look broken.
    QElapsedTimer sinceRequest;
    sinceRequest.start();
    Viewer second(wsUrl(tokenOf(*m_server)));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->viewers(), 2, 5000);
    QCOMPARE(m_server->keyframeRequestsSent(), 1); // the newcomer's
    QTRY_COMPARE_WITH_TIMEOUT(first.socket.state(), QAbstractSocket::ConnectedState, 5000);
    // A burst of "key" messages reaches the shared encoder once more, after
    // the throttle window, instead of fifty times.
    for (int i = 0; i < 50; ++i)
        first.socket.sendTextMessage(QStringLiteral("key"));
    QTest::qWait(300); // within the throttle window: no more requests may follow
    const int sentWithinWindow = m_server->keyframeRequestsSent();
    const qint64 windowMs = sinceRequest.elapsed();
    QVERIFY2(sentWithinWindow == 1 || (sentWithinWindow == 2 && windowMs >= StreamServer::kKeyframeIntervalMs),
             qPrintable(QStringLiteral("%1 requests after %2 ms").arg(sentWithinWindow).arg(windowMs)));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->keyframeRequestsSent(), 2, 3000);
    QTest::qWait(StreamServer::kKeyframeIntervalMs + 200); // past a whole window: still no third
    QCOMPARE(m_server->keyframeRequestsSent(), 2);
    QCOMPARE(m_encoder->liveConsumerCount(), 1); // one server, one consumer
}

void TestStreamServer::videoMessagesCarryKindAndWallClock()
{
    Viewer viewer(wsUrl(tokenOf(*m_server)));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->viewers(), 1, 5000);
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    emit m_encoder->packetReady(QByteArray("\x00\x00\x00\x01\x41\x9a", 6), false, 5); // waiting: skipped
    emit m_encoder->packetReady(QByteArray("\x00\x00\x00\x01\x65\x88", 6), true, 7);
    emit m_encoder->packetReady(QByteArray("\x00\x00\x00\x01\x41\x9b", 6), false, 9);
    QTRY_COMPARE_WITH_TIMEOUT(viewer.videos.size(), 2, 5000);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    QCOMPARE(viewer.videos[0].at(0), char(1));
    QCOMPARE(viewer.videos[1].at(0), char(0));
    for (const QByteArray &m : viewer.videos) {
        const qint64 t = qFromLittleEndian<qint64>(m.constData() + 1);
        QVERIFY(t >= before && t <= after); // wall clock, not the encoder's pts
    }
    QCOMPARE(viewer.videos[0].mid(9), QByteArray("\x00\x00\x00\x01\x65\x88", 6));
}

void TestStreamServer::pingLimit()
{
    qint64 nowMs = 1'000'000;
    m_server->setClockForTesting([&nowMs] { return nowMs; });
    Viewer viewer(wsUrl(tokenOf(*m_server)));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->viewers(), 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(viewer.texts.size(), 1, 5000); // the audio configuration
    viewer.texts.clear();
    for (int i = 1; i <= 21; ++i)
        viewer.socket.sendTextMessage(QStringLiteral(R"({"ping":%1})").arg(i));
    viewer.socket.sendTextMessage(QStringLiteral("not json"));
    QTRY_COMPARE_WITH_TIMEOUT(viewer.texts.size(), 20, 5000);
    // Absence can only be shown by waiting.
    QTest::qWait(300);
    QCOMPARE(viewer.texts.size(), 20); // the 21st within the second gets no pong
    for (int i = 1; i <= 20; ++i)
        QCOMPARE(viewer.texts[i - 1], QStringLiteral(R"({"pong":%1,"server":1000000})").arg(i));
    // The next window answers again, whatever the ping holds.
    nowMs += 1000;
    viewer.socket.sendTextMessage(QStringLiteral(R"({"ping":"x"})"));
    QTRY_COMPARE_WITH_TIMEOUT(viewer.texts.size(), 21, 5000);
    QCOMPARE(viewer.texts.last(), QStringLiteral(R"({"pong":"x","server":1001000})"));
}

void TestStreamServer::latencyReports()
{
    qint64 nowMs = 1'000'000; // the viewers' clock, which rations their reports
    m_server->setClockForTesting([&nowMs] { return nowMs; });
    QSignalSpy changed(m_server.get(), &StreamServer::latencyChanged);
    auto a = std::make_unique<Viewer>(wsUrl(tokenOf(*m_server)));
    Viewer b(wsUrl(tokenOf(*m_server)));
    // Joined on both ends: a client sends nothing before its handshake is done.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->viewers(), 2, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(a->socket.state(), QAbstractSocket::ConnectedState, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(b.socket.state(), QAbstractSocket::ConnectedState, 5000);
    for (const char *text : {R"({"latency":60000})", R"({"latency":-5})", R"({"latency":"80"})", R"({"latency":1.5})"})
        a->socket.sendTextMessage(QString::fromLatin1(text));
    b.socket.sendTextMessage(QStringLiteral(R"({"latency":51})"));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->latencyMs(), 51, 5000);
    QCOMPARE(changed.count(), 1); // the refused reports changed nothing
    nowMs += 1000;                // a's next second: it sent four reports in this one
    a->socket.sendTextMessage(QStringLiteral(R"({"latency":100})"));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->latencyMs(), 75, 5000); // integer mean
    // A viewer that leaves takes its figure with it.
    a.reset();
    QTRY_COMPARE_WITH_TIMEOUT(m_server->latencyMs(), 51, 5000);
    m_server->stop();
    QCOMPARE(m_server->latencyMs(), -1); // no stale figures after stop
}

// A page reports once a second; a flood of reports from one viewer is
// mostly ignored, and the figure (which the toolbar shows) is announced once
// per update, not once per report.
void TestStreamServer::latencyReportsAreRationed()
{
    qint64 nowMs = 1'000'000; // the viewers' clock: one second of it lasts the whole flood
    m_server->setClockForTesting([&nowMs] { return nowMs; });
    QSignalSpy changed(m_server.get(), &StreamServer::latencyChanged);
    Viewer flooder(wsUrl(tokenOf(*m_server)));
    Viewer other(wsUrl(tokenOf(*m_server)));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->viewers(), 2, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(flooder.socket.state(), QAbstractSocket::ConnectedState, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(other.socket.state(), QAbstractSocket::ConnectedState, 5000);
    QElapsedTimer flood;
    flood.start();
    for (int i = 1; i <= 200; ++i)
        flooder.socket.sendTextMessage(QStringLiteral(R"({"latency":%1})").arg(i));
    other.socket.sendTextMessage(QStringLiteral(R"({"latency":9})"));
    // Each viewer's messages are read in order: once its ping is answered,
    // every report before it has been read.
    for (Viewer *viewer : {&flooder, &other}) {
        viewer->socket.sendTextMessage(QStringLiteral(R"({"ping":"after"})"));
        QTRY_VERIFY_WITH_TIMEOUT(viewer->texts.last().startsWith(QStringLiteral(R"({"pong":"after")")), 10000);
    }
    // The flooder's first four reports were taken: its figure is the fourth.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->latencyMs(), (4 + 9) / 2, 5000);
    const int updates = int(flood.elapsed() / StreamServer::kLatencyUpdateIntervalMs) + 1;
    QVERIFY2(changed.count() <= updates,
             qPrintable(QStringLiteral("%1 announcements in %2 ms").arg(changed.count()).arg(flood.elapsed())));
    // The next second takes reports again.
    nowMs += 1000;
    flooder.socket.sendTextMessage(QStringLiteral(R"({"latency":501})"));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->latencyMs(), (501 + 9) / 2, 5000);
}

void TestStreamServer::viewerMessagesAreCapped_data()
{
    QTest::addColumn<bool>("binary");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<bool>("dropped");
    const int cap = int(StreamServer::kMaxViewerMessageBytes);
    QTest::addRow("text ping of 1 MiB") << false << (1 << 20) << true;
    QTest::addRow("binary message of 1 MiB") << true << (1 << 20) << true;
    QTest::addRow("text ping just over the cap") << false << cap + 1 << true;
    QTest::addRow("text ping just under the cap") << false << cap - 64 << false;
}

void TestStreamServer::viewerMessagesAreCapped()
{
    QFETCH(bool, binary);
    QFETCH(int, bytes);
    QFETCH(bool, dropped);
    Viewer other(wsUrl(tokenOf(*m_server)));
    Viewer sender(wsUrl(tokenOf(*m_server)));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->viewers(), 2, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(sender.texts.size(), 1, 5000); // the audio configuration
    // A ping whose value is echoed back: the answer would be as large as the message.
    const QByteArray prefix = "{\"ping\":\"";
    const QByteArray message = prefix + QByteArray(bytes - prefix.size() - 2, 'p') + "\"}";
    QCOMPARE(message.size(), bytes);
    if (binary)
        sender.socket.sendBinaryMessage(message);
    else
        sender.socket.sendTextMessage(QString::fromLatin1(message));
    if (dropped) {
        QTRY_VERIFY_WITH_TIMEOUT(sender.closed, 5000);
        QCOMPARE(sender.closeCode, QWebSocketProtocol::CloseCodeTooMuchData);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->viewers(), 1, 5000);
        QCOMPARE(sender.texts.size(), 1); // no pong
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(sender.texts.size(), 2, 5000);
        QVERIFY(sender.texts.last().startsWith(QStringLiteral("{\"pong\":\"ppp")));
        QCOMPARE(m_server->viewers(), 2);
    }
    // The other viewer goes on receiving.
    emit m_encoder->packetReady(QByteArray("\x00\x00\x00\x01\x65\x88", 6), true, 1);
    QTRY_COMPARE_WITH_TIMEOUT(other.videos.size(), 1, 5000);
    QVERIFY(!other.closed);
}

void TestStreamServer::hugeFrameIsRefusedBeforeItArrives()
{
    // A frame header announcing 600 MiB: the viewer is cut at once instead of
    // the server waiting for (and buffering) the payload.
    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, m_server->listeningWsPort());
    QTRY_COMPARE_WITH_TIMEOUT(raw.state(), QAbstractSocket::ConnectedState, 3000);
    raw.write("GET /?t=" + tokenOf(*m_server) +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(m_server->viewers(), 1, 5000);
    QByteArray frame(2 + 8 + 4, '\0');
    frame[0] = char(0x82);       // final binary frame
    frame[1] = char(0x80 | 127); // masked, 64-bit length follows
    qToBigEndian<quint64>(600ull << 20, frame.data() + 2);
    raw.write(frame + QByteArray(64 * 1024, 'z'));
    QElapsedTimer sinceFrame;
    sinceFrame.start();
    QTRY_COMPARE_WITH_TIMEOUT(m_server->viewers(), 0, 3000);
    QVERIFY(sinceFrame.elapsed() < 3000);
    QTRY_COMPARE_WITH_TIMEOUT(raw.state(), QAbstractSocket::UnconnectedState, 5000);
}

void TestStreamServer::operatorStopLeavesNoStaleHold()
{
    Viewer first(wsUrl(tokenOf(*m_server)));
    QTRY_COMPARE_WITH_TIMEOUT(m_encoder->liveConsumerCount(), 1, 5000);
    // The operator ends the live run while a viewer watches: every hold goes.
    m_encoder->stopStreaming();
    QCOMPARE(m_encoder->liveConsumerCount(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!m_encoder->recording(), 5000);
    // The next viewer starts the run again, and packets flow.
    Viewer second(wsUrl(tokenOf(*m_server)));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->viewers(), 2, 5000);
    QCOMPARE(m_encoder->liveConsumerCount(), 1);
    QSignalSpy packets(m_encoder.get(), &StreamEncoder::packetReady);
    feedFrames(*m_encoder, 30);
    QVERIFY2(packets.count() > 0, "the second viewer's join must start the live run again");
    QTRY_VERIFY_WITH_TIMEOUT(!second.videos.isEmpty(), 5000);
    // And the last one to leave ends it: the hold is the server's again.
    m_server->stop();
    QCOMPARE(m_encoder->liveConsumerCount(), 0);
}

namespace {
QStringList g_messages;
void collectMessages(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_messages << message;
}
} // namespace

void TestStreamServer::viewerLinkIsLoggedOncePerLink()
{
    g_messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectMessages);
    const auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });
    m_server->stop();
    QVERIFY(m_server->start());
    for (int i = 0; i < 3; ++i) {
        Viewer viewer(wsUrl(tokenOf(*m_server)));
        QTRY_COMPARE_WITH_TIMEOUT(m_server->viewers(), 1, 5000);
        viewer.socket.close();
        QTRY_COMPARE_WITH_TIMEOUT(m_server->viewers(), 0, 5000);
    }
    m_server->rotateToken();
    const QStringList links = g_messages.filter(QStringLiteral("Viewer link: "));
    QCOMPARE(links.size(), 2); // the first link, then the rotated one; joins and leaves add none
    QCOMPARE(links[1], QStringLiteral("Viewer link: ") + m_server->urls().first());
    QVERIFY(links[0] != links[1]);
}

void TestStreamServer::rotateTokenClosesViewersAndExpiresTheLink()
{
    StreamServer stopped;
    stopped.rotateToken(); // while stopped: nothing
    QCOMPARE(stopped.status(), QStringLiteral("Server off"));

    const QByteArray oldToken = tokenOf(*m_server);
    Viewer viewer(wsUrl(oldToken));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->viewers(), 1, 5000);
    m_server->rotateToken();
    QTRY_VERIFY_WITH_TIMEOUT(viewer.closed, 5000);
    QCOMPARE(viewer.closeCode, QWebSocketProtocol::CloseCodePolicyViolated);
    QCOMPARE(viewer.closeReason, QStringLiteral("link rotated"));
    QVERIFY(m_server->status().startsWith(QStringLiteral("New viewer link: ")));
    QVERIFY(tokenOf(*m_server) != oldToken);
    const QByteArray answer =
        httpExchange(m_server->listeningHttpPort(), {"GET /?t=" + oldToken + " HTTP/1.1\r\n\r\n"});
    QVERIFY(answer.startsWith("HTTP/1.1 403 Forbidden\r\n"));
    QCOMPARE(m_encoder->liveConsumerCount(), 0);
}

void TestStreamServer::stoppingSaysGoingAway_data()
{
    QTest::addColumn<bool>("deleteServer"); // the program's end, rather than the operator's stop
    QTest::addRow("stop") << false;
    QTest::addRow("server deleted") << true;
}

void TestStreamServer::stoppingSaysGoingAway()
{
    QFETCH(bool, deleteServer);
    Viewer first(wsUrl(tokenOf(*m_server)));
    Viewer second(wsUrl(tokenOf(*m_server)));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->viewers(), 2, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(second.socket.state(), QAbstractSocket::ConnectedState, 5000);
    if (deleteServer)
        m_server.reset();
    else
        m_server->stop();
    for (Viewer *viewer : {&first, &second}) {
        QTRY_VERIFY_WITH_TIMEOUT(viewer->closed, 5000);
        QCOMPARE(viewer->closeCode, QWebSocketProtocol::CloseCodeGoingAway);
    }
    QCOMPARE(m_encoder->liveConsumerCount(), 0);
}

void TestStreamServer::lastViewerLeavingReleasesTheRun()
{
    auto first = std::make_unique<Viewer>(wsUrl(tokenOf(*m_server)));
    auto second = std::make_unique<Viewer>(wsUrl(tokenOf(*m_server)));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->viewers(), 2, 5000);
    QCOMPARE(m_encoder->liveConsumerCount(), 1);
    first.reset();
    QTRY_COMPARE_WITH_TIMEOUT(m_server->viewers(), 1, 5000);
    QCOMPARE(m_encoder->liveConsumerCount(), 1);
    second.reset();
    QTRY_COMPARE_WITH_TIMEOUT(m_server->viewers(), 0, 5000);
    QCOMPARE(m_encoder->liveConsumerCount(), 0);
    QCOMPARE(m_server->status(), QStringLiteral("0 viewer(s)"));
}

void TestStreamServer::slowViewerLosesVideoUntilAKeyFrame()
{
    // A raw client that completes the WebSocket handshake and then stops
    // reading: its queue grows on the server until video is dropped.
    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, m_server->listeningWsPort());
    QTRY_COMPARE_WITH_TIMEOUT(raw.state(), QAbstractSocket::ConnectedState, 3000);
    raw.write("GET /?t=" + tokenOf(*m_server) +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(m_server->viewers(), 1, 5000);
    raw.setReadBufferSize(1); // stop draining the kernel's buffer
    const QByteArray unit = QByteArray("\x00\x00\x00\x01\x65", 5) + QByteArray(1 << 20, 'k');
    for (int i = 0; i < 64 && m_server->backlogDrops() == 0; ++i) {
        emit m_encoder->packetReady(unit, true, i);
        QTest::qWait(5); // lets the server write, so the backlog builds as a live feed's would
    }
    QVERIFY2(m_server->backlogDrops() > 0, "a viewer that does not read must lose video");

    // The viewer catches up: the next delta frame is still withheld (it
    // would not decode), the next key frame goes through.
    raw.setReadBufferSize(0);
    QByteArray stream = raw.readAll();
    // Past the handshake's answer, the bytes are WebSocket frames.
    QTRY_VERIFY_WITH_TIMEOUT((stream += raw.readAll()).contains("\r\n\r\n"), 5000);
    stream.remove(0, stream.indexOf("\r\n\r\n") + 4);
    QElapsedTimer drain, quiet;
    drain.start();
    quiet.start();
    int drained = 0;
    while (drain.elapsed() < 20000 && quiet.elapsed() < 1000) {
        QTest::qWait(20); // drained once a whole second passes without a byte: a span of time
        const QByteArray more = raw.readAll();
        if (!more.isEmpty())
            quiet.restart();
        stream += more;
        drained += int(takeFrames(stream).size());
    }
    QVERIFY(drained > 0);
    QCOMPARE(stream.size(), 0); // nothing half-read: the parser is in step
    emit m_encoder->packetReady(QByteArray("\x00\x00\x00\x01\x41"
                                           "delta-after",
                                           16),
                                false, 1000);
    emit m_encoder->packetReady(QByteArray("\x00\x00\x00\x01\x65"
                                           "key-after",
                                           14),
                                true, 1001);
    QList<QByteArray> received;
    (void)QTest::qWaitFor(
        [&] {
            stream += raw.readAll();
            for (const QByteArray &m : takeFrames(stream)) {
                if (m.at(0) != char(2)) // audio flows on regardless
                    received << m;
            }
            return !received.isEmpty();
        },
        10000);
    QTest::qWait(300); // nothing but the key frame follows: absence can only be shown by waiting
    stream += raw.readAll();
    for (const QByteArray &m : takeFrames(stream)) {
        if (m.at(0) != char(2))
            received << m;
    }
    QVERIFY2(received.size() == 1, qPrintable(QStringLiteral("%1 messages, first ends %2, drops %3")
                                                  .arg(received.size())
                                                  .arg(QString::fromLatin1(received.value(0).right(12)))
                                                  .arg(m_server->backlogDrops())));
    QVERIFY2(received.first().endsWith("key-after"), received.first().right(16).toHex().constData());
    QCOMPARE(received.first().at(0), char(1));
}

void TestStreamServer::slowViewerGoesOnFromANewerKeyFrame_data()
{
    QTest::addColumn<bool>("freshKeyFrame"); // a key frame is queued after the late ones
    QTest::addRow("on from the newest key frame") << true;
    QTest::addRow("no fresh key frame: waits for the next") << false;
}

// A viewer that takes its stream slower than it comes: once what waits for
// it is more than a second old, it goes on from a newer key frame instead
// of receiving everything late (what its socket already holds still goes).
void TestStreamServer::slowViewerGoesOnFromANewerKeyFrame()
{
    QFETCH(bool, freshKeyFrame);
    qint64 nowMs = 1000;
    m_server->setClockForTesting([&nowMs] { return nowMs; });
    const auto raw = stalledViewer();
    QVERIFY(raw);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->viewers(), 1, 5000);
    const auto unit = [](char nal, const QByteArray &name) {
        return QByteArray("\x00\x00\x00\x01", 4) + nal + QByteArray(64 * 1024, 'x') + name;
    };
    // Far more than the socket is handed, all queued at one time.
    constexpr int kDeltas = 30;
    emit m_encoder->packetReady(unit('\x65', "first-key"), true, 0);
    for (int i = 1; i <= kDeltas; ++i)
        emit m_encoder->packetReady(unit('\x41', "first-" + QByteArray::number(i)), false, i);
    QCoreApplication::sendPostedEvents(m_server.get(), QEvent::MetaCall); // queued now, not later
    QVERIFY(m_server->heldBytes() > StreamServer::kSocketHandOverBytes * 2);
    nowMs += 1500;
    const int requestsBefore = m_server->keyframeRequestsSent();
    if (freshKeyFrame) {
        emit m_encoder->packetReady(unit('\x65', "second-key"), true, 100);
    } else {
        emit m_encoder->packetReady(unit('\x41', "fresh-delta"), false, 100);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->catchUps() == 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->keyframeRequestsSent() > requestsBefore, 5000);
        // Until the key frame comes, no picture goes: it could not be decoded.
        emit m_encoder->packetReady(unit('\x41', "skipped-delta"), false, 101);
        emit m_encoder->packetReady(unit('\x65', "second-key"), true, 102);
    }
    emit m_encoder->packetReady(unit('\x41', "second-1"), false, 103);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->catchUps(), 1, 5000);
    QCOMPARE(m_server->backlogDrops(), 0); // no queue went over its share

    // The viewer reads again: what its socket held, then the newer key frame.
    raw->setReadBufferSize(0);
    QByteArray stream;
    QTRY_VERIFY_WITH_TIMEOUT((stream += raw->readAll()).contains("\r\n\r\n"), 5000);
    stream.remove(0, stream.indexOf("\r\n\r\n") + 4);
    QStringList names;
    (void)QTest::qWaitFor(
        [&] {
            stream += raw->readAll();
            for (const QByteArray &m : takeFrames(stream)) {
                if (m.at(0) != char(2)) // sound flows on regardless
                    names << QString::fromLatin1(m.mid(9 + 5 + 64 * 1024));
            }
            return names.contains(QStringLiteral("second-1"));
        },
        10000);
    const qsizetype firstGroup = names.indexOf(QStringLiteral("second-key"));
    QVERIFY2(firstGroup >= 1, qPrintable(names.join(u' ')));
    QStringList expected{QStringLiteral("first-key")};
    for (int i = 1; i < firstGroup; ++i)
        expected << QStringLiteral("first-%1").arg(i);
    expected << QStringLiteral("second-key") << QStringLiteral("second-1");
    QCOMPARE(names, expected);
    QVERIFY2(firstGroup <= kDeltas / 2, qPrintable(names.join(u' '))); // the late pictures did not go
}

// A viewer whose queue stays over its share for the stall time is cut, and
// what the server held for it goes; one that was behind only for a moment
// is not.
void TestStreamServer::viewerThatStaysBehindIsDropped()
{
    qint64 nowMs = 1000;
    m_server->setClockForTesting([&nowMs] { return nowMs; });
    const auto raw = stalledViewer();
    QVERIFY(raw);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->viewers(), 1, 5000);
    for (int i = 0; i < 64 && m_server->backlogDrops() == 0; ++i) {
        emit m_encoder->packetReady(keyUnit(), true, i);
        QTest::qWait(5); // paces the packets as a live feed would, so the backlog builds
    }
    QVERIFY(m_server->backlogDrops() > 0);
    // Packets reach the server queued, as from the encoder's thread.
    nowMs += StreamServer::kStalledViewerMs - 1;
    emit m_encoder->packetReady(keyUnit(), true, 100);
    QCoreApplication::sendPostedEvents(m_server.get(), QEvent::MetaCall); // handled now, not later
    QCOMPARE(m_server->viewers(), 1);
    nowMs += 1;
    emit m_encoder->packetReady(keyUnit(), true, 101);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->viewers(), 0, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(serverBacklogBytes(), 0, 5000);
    raw->setReadBufferSize(0); // reading again, it learns it was cut
    QTRY_COMPARE_WITH_TIMEOUT(raw->state(), QAbstractSocket::UnconnectedState, 5000);
}

// Many viewers that never read: together they hold about the total limit,
// not each its own.
void TestStreamServer::backlogOfAllViewersIsBounded()
{
    constexpr int kViewers = 12;
    std::vector<std::unique_ptr<QTcpSocket>> viewers;
    for (int i = 0; i < kViewers; ++i) {
        viewers.push_back(stalledViewer());
        QVERIFY(viewers.back());
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_server->viewers(), kViewers, 5000);
    qint64 most = 0;
    for (int i = 0; i < 24; ++i) {
        emit m_encoder->packetReady(keyUnit(), true, i);
        QTest::qWait(5);                              // paces the packets as a live feed would, so the queues fill
        most = std::max(most, m_server->heldBytes()); // the viewers' queues and sockets
    }
    QVERIFY(m_server->backlogDrops() > 0);
    QVERIFY(most > 0); // the queues are seen
    QVERIFY2(most <= StreamServer::kMaxTotalBacklogBytes + kViewers * keyUnit().size(),
             qPrintable(QStringLiteral("%1 bytes held").arg(most)));
}

// Beyond the viewer limit a newcomer is turned away with "try again later",
// unless a viewer is behind its stream: that one makes room.
void TestStreamServer::viewersAreCapped()
{
    const auto raw = stalledViewer();
    QVERIFY(raw);
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 1; i < StreamServer::kMaxViewers; ++i)
        viewers.push_back(std::make_unique<Viewer>(wsUrl(tokenOf(*m_server))));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->viewers(), StreamServer::kMaxViewers, 10000);

    Viewer refused(wsUrl(tokenOf(*m_server)));
    QTRY_VERIFY_WITH_TIMEOUT(refused.closed, 5000);
    QCOMPARE(int(refused.closeCode), StreamServer::kCloseTryAgainLater);
    QCOMPARE(refused.closeReason,
             QStringLiteral("viewer limit %1").arg(StreamServer::kMaxViewers)); // the page shows it
    QCOMPARE(m_server->viewers(), StreamServer::kMaxViewers);

    // The raw viewer falls behind: its connection takes nothing of what is
    // sent, while the others read and keep up with units this small. Once
    // the server counts it as behind, a newcomer takes its place; until then
    // newcomers are turned away and come again, as their pages would.
    const QByteArray unit = QByteArray("\x00\x00\x00\x01\x65", 5) + QByteArray(1 << 16, 'k');
    std::unique_ptr<Viewer> admitted;
    for (int round = 0; round < 100 && !admitted; ++round) {
        for (int i = 0; i < 8; ++i) {
            emit m_encoder->packetReady(unit, true, round * 8 + i);
            QTest::qWait(5); // paces the packets as a live feed would
        }
        QTest::qWait(100); // the readers' turn to read what was sent, as a page's would come
        auto newcomer = std::make_unique<Viewer>(wsUrl(tokenOf(*m_server)));
        QTRY_VERIFY_WITH_TIMEOUT(newcomer->closed || !newcomer->texts.isEmpty(), 5000);
        if (!newcomer->closed)
            admitted = std::move(newcomer);
        else
            QCOMPARE(int(newcomer->closeCode), StreamServer::kCloseTryAgainLater);
    }
    QVERIFY(admitted);
    raw->setReadBufferSize(0); // reading again, it learns it was cut
    QTRY_COMPARE_WITH_TIMEOUT(raw->state(), QAbstractSocket::UnconnectedState, 5000);
    for (const auto &viewer : viewers)
        QVERIFY(!viewer->closed); // the reading viewers all stay
    QTest::qWait(200);            // the admitted viewer stays: absence is shown only by waiting
    QVERIFY(!admitted->closed);
    QCOMPARE(m_server->viewers(), StreamServer::kMaxViewers);
}

QTEST_MAIN(TestStreamServer)
#include "tst_streamserver.moc"
