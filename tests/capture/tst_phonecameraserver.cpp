// The phone camera's server: its routes byte for byte over the loopback
// listener and over TLS, the framing limits, the peer rule, the cap on
// connections and their idle time-out, the pairing token and link, the QR
// image (read back by zbarimg) and the choice of the LAN address.

#include "capture/phonecamera.h"
#include "tests/capture/phonecameratestkit.h"
#include "tests/localpeerrule.h"

#include <QBuffer>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

#include <qrcodegen.hpp>

using namespace phonetest;
using Transport = bool; // true: TLS to the HTTPS port; false: the loopback listener

namespace {
// Builds the exact bytes a server answer is expected to have, since the tests compare byte for
// byte: status line, Content-Type, Cache-Control no-store, Connection keep-alive or close, then
// `extra` (whole header lines, each ending in CRLF), then Content-Length and the body. For
// example, answer(204, "No Content", "text/plain", {}) ends with "Content-Length: 0\r\n\r\n".
QByteArray answer(int code, const QByteArray &reason, const QByteArray &contentType, const QByteArray &body,
                  const QByteArray &extra = {}, bool close = false)
{
    // The header order here is part of what is compared. A server that sent the same headers in
    // another order would fail every row.
    return "HTTP/1.1 " + QByteArray::number(code) + ' ' + reason + "\r\nContent-Type: " + contentType +
           "\r\nCache-Control: no-store\r\nConnection: " + (close ? "close" : "keep-alive") + "\r\n" + extra +
           "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// A chunk body that begins with a start code's zero bytes, which a C string
// would cut: a slice without its parameter sets, which the decoder refuses.
const QByteArray kChunk("\x00\x00\x00\x01\x65\x88\x84", 7);
// Body of the 403 on the page route, written for a person reading it in the phone's browser. The
// other routes refuse a token with the shorter "bad token" body.
const QByteArray kExpired = "This pairing link has expired. Scan the QR code in TavrelStream again.";
// What the state route should return for remoteStateFixture(). It has the same four keys and
// values, in alphabetical key order, which is the order a QVariantMap keeps whatever order they
// were inserted in.
const QByteArray kStateJson = R"({"layout":"corner","masked":false,"recording":true,"viewers":3})";

// init() gives this state to every fresh phone, and remoteStateChangeIsNotified derives its
// changed state from it.
QVariantMap remoteStateFixture()
{
    return {{QStringLiteral("layout"), QStringLiteral("corner")},
            {QStringLiteral("recording"), true},
            {QStringLiteral("masked"), false},
            {QStringLiteral("viewers"), 3}};
}

QByteArray ok(const QByteArray &contentType, const QByteArray &body)
{
    return answer(200, "OK", contentType, body);
}
QByteArray stateAnswer()
{
    return ok("application/json", kStateJson);
}
// Answer to an accepted control action. Its body is empty, so Content-Length is 0.
QByteArray noContent()
{
    return answer(204, "No Content", "text/plain", {});
}
// What a chunk that does not decode gets (every chunk here: they are not H.264).
QByteArray noContentNeedKey()
{
    // Differs from noContent() only by the extra header line, which is given with its own CRLF as
    // answer() requires.
    return answer(204, "No Content", "text/plain", {}, "X-Need-Key: 1\r\n");
}
QByteArray forbidden(const QByteArray &body)
{
    return answer(403, "Forbidden", "text/plain", body);
}
// By default a framing error also closes the connection. Routing errors pass close=false, so the
// same connection can carry the next request.
QByteArray badRequest(const QByteArray &body = "bad request", bool close = true)
{
    return answer(400, "Bad Request", "text/plain", body, {}, close);
}
QByteArray notFound()
{
    // Unknown paths, wrong methods and lower-case methods all get this one answer.
    return answer(404, "Not Found", "text/plain", "not found");
}

// A request with `{T}` for the current token, `{W}` for it with one wrong
// character and `{O}` for the token before the last rotation.
QByteArray withTokens(QByteArray text, const QByteArray &token, const QByteArray &oldToken)
{
    // The copy differs from the token only at index 5, so the token must be at least 6 bytes long.
    // Tokens here are 32.
    QByteArray wrong = token;
    // Choosing 'b' when the character is already 'a' guarantees the copy really differs, whatever
    // the token holds.
    wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
    // `text` is taken by value, so the chained replacements change only the copy that is returned.
    return text.replace("{T}", token).replace("{W}", wrong).replace("{O}", oldToken);
}

// Always sends Content-Length, even 0. This lets "chunk, empty body" reach the server's
// empty-chunk check instead of failing on framing.
QByteArray post(const QByteArray &target, const QByteArray &body = {})
{
    return "POST " + target + " HTTP/1.1\r\nHost: phone\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\n\r\n" + body;
}
QByteArray get(const QByteArray &target)
{
    // No Content-Length at all, so the server must treat a missing length as no body.
    return "GET " + target + " HTTP/1.1\r\nHost: phone\r\n\r\n";
}
} // namespace

// Each test function gets its own started phone from init() and loses it in cleanup(). The data
// folders are shared by the whole file.
class TestPhoneCameraServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void routes_data();
    void routes();
    void headWithoutEndWaitsUntilOverTheLimit_data();
    void headWithoutEndWaitsUntilOverTheLimit();
    void largestBodyWaitsForItsLastByte_data();
    void largestBodyWaitsForItsLastByte();
    void stopInsideARemoteActionIsSafe();
    void remoteActionsAreLimited_data();
    void remoteActionsAreLimited();

    void localPeerRule_data();
    void localPeerRule();
    void connectionsAreCappedOldestIdleFirst();
    void idleConnectionsAreClosed();

    void startTwiceKeepsTheToken();
    void testUrlFileHoldsTheLoopbackLink();
    void rotateTokenMakesANewLink();
    void stopClearsTheLink();
    void remoteStateChangeIsNotified();

    void qrCodeDecodesToTheLink();
    void lanAddress_data();
    void lanAddress();

private:
    // Sends one request over a new connection on the chosen listener and returns what comes back.
    QByteArray exchange(Transport tls, const QByteArray &request, qsizetype expectedBytes);

    DataFolders m_folders;
    // Held by pointer so cleanup() can destroy it between functions, and so a test can drop it
    // early when it needs a phone of its own.
    std::unique_ptr<PhoneCamera> m_phone;
};

void TestPhoneCameraServer::initTestCase()
{
    m_folders.renew(); // one identity for the whole file: its making is tested elsewhere
}

void TestPhoneCameraServer::init()
{
    m_phone = std::make_unique<PhoneCamera>();
    // On failure, the phone's status text is printed as the reason.
    QVERIFY2(startOnFreePorts(*m_phone), qPrintable(m_phone->status()));
    QVERIFY(m_phone->listeningLoopbackPort() > 0);
    // Sets a known state so the state route has a fixed JSON to compare against.
    m_phone->setRemoteState(remoteStateFixture());
}

void TestPhoneCameraServer::cleanup()
{
    m_phone.reset();
    // testUrlFileHoldsTheLoopbackLink sets this variable. Unsetting it keeps later test functions
    // from running with it set.
    qunsetenv("TAVREL_TEST");
}

QByteArray TestPhoneCameraServer::exchange(Transport tls, const QByteArray &request, qsizetype expectedBytes)
{
    // Each call opens a new connection, so no row in routes sees what an earlier row left on a
    // connection.
    const auto client = connectClient(tls, tls ? m_phone->listeningHttpsPort() : m_phone->listeningLoopbackPort());
    if (!client)
        return "no connection";
    client->write(request);
    // The expected byte count is passed along so collection can stop once the whole answer is in.
    return collect(client.get(), 300, expectedBytes);
}

void TestPhoneCameraServer::routes_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QString>("action"); // remoteControl emitted with these, or none when empty
    QTest::addColumn<QString>("value");

    const QByteArray page = PhoneCamera::cameraPage();
    QVERIFY(!page.isEmpty());
    const QByteArray html = "text/html; charset=utf-8";
    // The page needs GET and the current token. Any refusal on this route answers 403 with
    // kExpired.
    QTest::addRow("page") << get("/cam?t={T}") << ok(html, page) << QString() << QString();
    QTest::addRow("page, one wrong character") << get("/cam?t={W}") << forbidden(kExpired) << QString() << QString();
    QTest::addRow("page, no token") << get("/cam") << forbidden(kExpired) << QString() << QString();
    QTest::addRow("page, empty token") << get("/cam?t=") << forbidden(kExpired) << QString() << QString();
    QTest::addRow("page, token before rotateToken")
        << get("/cam?t={O}") << forbidden(kExpired) << QString() << QString();
    // When `t` is repeated, the last one counts: the wrong one comes first here and the page is
    // still served.
    QTest::addRow("page, later t replaces earlier")
        << get("/cam?t={W}&t={T}") << ok(html, page) << QString() << QString();
    // withTokens replaces only the literal "{T}", so this target decodes to the text "{T}" itself,
    // which is not a token and is refused.
    QTest::addRow("page, token percent-encoded")
        << get("/cam?t=%7BT%7D") << forbidden(kExpired) << QString() << QString();
    QTest::addRow("page, POST") << post("/cam?t={T}") << notFound() << QString() << QString();
    // Methods are matched case-sensitively. "get" is routed as an unknown method (404), not
    // treated as malformed (400).
    QTest::addRow("page, lower-case method")
        << get("/cam?t={T}").replace("GET", "get") << notFound() << QString() << QString();
    QTest::addRow("chunk, token before rotateToken")
        << post("/cam/chunk?t={O}&k=1", kChunk) << forbidden("bad token") << QString() << QString();
    // The empty-chunk refusal keeps the connection open, unlike the framing errors further down.
    QTest::addRow("chunk, empty body") << post("/cam/chunk?t={T}&k=1") << badRequest("empty chunk", false) << QString()
                                       << QString();
    QTest::addRow("chunk, GET") << get("/cam/chunk?t={T}") << notFound() << QString() << QString();
    QTest::addRow("state, GET") << get("/cam/state?t={T}") << ok("application/json", kStateJson) << QString()
                                << QString();
    // The state route answers POST as well and ignores its body.
    QTest::addRow("state, POST") << post("/cam/state?t={T}", "x") << ok("application/json", kStateJson) << QString()
                                 << QString();
    QTest::addRow("state, bad token") << get("/cam/state?t={W}") << forbidden("bad token") << QString() << QString();
    QTest::addRow("control, GET") << get("/cam/control?t={T}&a=mask") << notFound() << QString() << QString();
    QTest::addRow("control, bad token") << post("/cam/control?t={W}&a=mask") << forbidden("bad token") << QString()
                                        << QString();
    QTest::addRow("control, layout full") << post("/cam/control?t={T}&a=layout&v=full") << noContent()
                                          << QStringLiteral("layout") << QStringLiteral("full");
    QTest::addRow("control, record without v")
        << post("/cam/control?t={T}&a=record") << noContent() << QStringLiteral("record") << QString();
    QTest::addRow("control, keyframe") << post("/cam/control?t={T}&a=keyframe&v=") << noContent()
                                       << QStringLiteral("keyframe") << QString();
    // The value is cut to its first 64 characters before remoteControl is emitted.
    QTest::addRow("control, v of 100 cut to 64") << post("/cam/control?t={T}&a=mask&v=" + QByteArray(100, 'v'))
                                                 << noContent() << QStringLiteral("mask") << QString(64, u'v');
    // The value is percent-decoded and read as UTF-8 into the expected string, not kept as Latin-1
    // bytes.
    QTest::addRow("control, v percent-decoded UTF-8")
        << post("/cam/control?t={T}&a=layout&v=%C3%A9t%C3%A9") << noContent() << QStringLiteral("layout")
        << QStringLiteral("\u00e9t\u00e9");
    // Actions are checked case-sensitively against an allowed set. "layout" passes, "LAYOUT" does
    // not, and neither do "quit" nor a missing action.
    QTest::addRow("control, action in capitals")
        << post("/cam/control?t={T}&a=LAYOUT&v=full") << badRequest("action not allowed from the phone", false)
        << QString() << QString();
    QTest::addRow("control, action not listed")
        << post("/cam/control?t={T}&a=quit") << badRequest("action not allowed from the phone", false) << QString()
        << QString();
    QTest::addRow("control, no action") << post("/cam/control?t={T}")
                                        << badRequest("action not allowed from the phone", false) << QString()
                                        << QString();
    QTest::addRow("other path") << get("/cam/other?t={T}") << notFound() << QString() << QString();
    QTest::addRow("root") << get("/") << notFound() << QString() << QString();
    // A request line without the version is malformed: the answer is 400 and the connection is
    // closed.
    QTest::addRow("request line of two parts")
        << QByteArray("GET /cam?t={T}\r\n\r\n") << badRequest() << QString() << QString();
    QTest::addRow("Content-Length -1") << QByteArray("POST /cam/chunk?t={T} HTTP/1.1\r\nContent-Length: -1\r\n\r\n")
                                       << badRequest() << QString() << QString();
    // One byte over 4194304, the largest body accepted (see largestBodyWaitsForItsLastByte). It is
    // refused from the header alone, before any body is sent.
    QTest::addRow("Content-Length 4194305")
        << QByteArray("POST /cam/chunk?t={T} HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n") << badRequest() << QString()
        << QString();
    // A length with trailing junk is refused whole rather than read as 12.
    QTest::addRow("Content-Length not a number")
        << QByteArray("POST /cam/chunk?t={T} HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n") << badRequest() << QString()
        << QString();
    // Three requests in one write get three answers in request order on the same connection.
    QTest::addRow("pipelined, answered in order")
        << get("/cam/state?t={T}") + post("/cam/chunk?t={T}&k=1", kChunk) + get("/nothing")
        << ok("application/json", kStateJson) + noContentNeedKey() + notFound() << QString() << QString();
    // The first request is answered 403, then "BROKEN" gets a 400 and the close. The third request
    // is never answered, so the expected bytes stop there.
    QTest::addRow("pipelined, then malformed: answered, then 400 and closed")
        << get("/cam/state?t={W}") + "BROKEN\r\n\r\n" + get("/cam?t={T}") << forbidden("bad token") + badRequest()
        << QString() << QString();
}

// Every row over both listeners: the answers are the same bytes.
void TestPhoneCameraServer::routes()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, expected);
    QFETCH(QString, action);
    QFETCH(QString, value);
    // Rotating before every row makes {O} a token that really was valid once. A new token may not
    // equal it.
    const QByteArray oldToken = tokenOf(*m_phone);
    m_phone->rotateToken();
    const QByteArray token = tokenOf(*m_phone);
    QCOMPARE(token.size(), 32);
    QVERIFY(token != oldToken);
    request = withTokens(request, token, oldToken);

    // The same request bytes go over plain loopback and over TLS, and both must give identical
    // answers and signals.
    for (const Transport tls : {false, true}) {
        // A new spy per transport, so the count checks only this transport's exchange.
        QSignalSpy remote(m_phone.get(), &PhoneCamera::remoteControl);
        QCOMPARE(exchange(tls, request, expected.size()), expected);
        // At most one emission per row; rows with an empty action must emit nothing.
        QCOMPARE(remote.size(), action.isEmpty() ? 0 : 1);
        if (!action.isEmpty()) {
            QCOMPARE(remote.first().at(0).toString(), action);
            QCOMPARE(remote.first().at(1).toString(), value);
        }
    }
}

void TestPhoneCameraServer::headWithoutEndWaitsUntilOverTheLimit_data()
{
    QTest::addColumn<Transport>("tls");
    QTest::addRow("loopback") << false;
    QTest::addRow("TLS") << true;
}

// The head limit is 16384 bytes. A head of exactly that size without its blank line is still
// waited on, and one byte more is refused.
void TestPhoneCameraServer::headWithoutEndWaitsUntilOverTheLimit()
{
    QFETCH(Transport, tls);
    const auto client = connectClient(tls, tls ? m_phone->listeningHttpsPort() : m_phone->listeningLoopbackPort());
    QVERIFY(client);
    QByteArray head = "GET /cam?t=" + tokenOf(*m_phone) + " HTTP/1.1\r\nX-Pad: ";
    // X-Pad fills the head to exactly 16384 bytes whatever the token length, still with no
    // terminating blank line.
    head += QByteArray(16384 - head.size(), 'p');
    QCOMPARE(head.size(), 16384);
    client->write(head);
    // Silence and an open connection show the server is still waiting for the head's end.
    QCOMPARE(collect(client.get(), 500), QByteArray());
    QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
    // Byte 16385 crosses the limit, so the head is refused even though it never ended.
    client->write("p");
    QCOMPARE(collect(client.get(), 300, badRequest().size()), badRequest());
    QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
}

void TestPhoneCameraServer::largestBodyWaitsForItsLastByte_data()
{
    // Runs over the same two transports as the head-limit test.
    headWithoutEndWaitsUntilOverTheLimit_data();
}

void TestPhoneCameraServer::largestBodyWaitsForItsLastByte()
{
    QFETCH(Transport, tls);
    const auto client = connectClient(tls, tls ? m_phone->listeningHttpsPort() : m_phone->listeningLoopbackPort());
    QVERIFY(client);
    // Exactly 4194304 bytes, the largest body accepted. Those bytes are not H.264, so the chunk
    // does not decode.
    const QByteArray body(4194304, '\x07');
    const QByteArray request = post("/cam/chunk?t=" + tokenOf(*m_phone) + "&k=1", body);
    // Everything but the last byte is sent. The wait makes sure it has all left the client before
    // silence is checked.
    client->write(request.left(request.size() - 1));
    QVERIFY(QTest::qWaitFor([&] { return client->bytesToWrite() == 0; }, 10000));
    QCOMPARE(collect(client.get(), 500), QByteArray());
    client->write(request.right(1));
    // The final byte completes the request. It gets the not-decodable answer rather than a size
    // refusal, with a longer budget for a body this large.
    QCOMPARE(collect(client.get(), 3000, noContentNeedKey().size()), noContentNeedKey());
    QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
    // The connection is still good for the next request.
    client->write(get("/cam/state?t=" + tokenOf(*m_phone)));
    QCOMPARE(collect(client.get(), 300, stateAnswer().size()), stateAnswer());
}

// The user interface may stop the server from its remote-action handler;
// that happens inside the request's own handling.
void TestPhoneCameraServer::stopInsideARemoteActionIsSafe()
{
    // Calls stop() from inside the handler of the request that emitted remoteControl.
    connect(m_phone.get(), &PhoneCamera::remoteControl, m_phone.get(), [this] { m_phone->stop(); });
    for (const Transport tls : {false, true}) {
        // On the first pass the phone is already running, and start() still returns true, as
        // startTwiceKeepsTheToken shows. On the second pass it restarts after the stop.
        QVERIFY(m_phone->start());
        const auto client = connectClient(tls, tls ? m_phone->listeningHttpsPort() : m_phone->listeningLoopbackPort());
        QVERIFY(client);
        // Two requests in one write: the second is never handled.
        client->write(post("/cam/control?t=" + tokenOf(*m_phone) + "&a=mask") + get("/cam?t=" + tokenOf(*m_phone)));
        QTRY_VERIFY(!m_phone->listening());
        QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(m_phone->status(), QStringLiteral("Phone camera off"));
        QCOMPARE(m_phone->state(), PhoneCamera::State::Off);
        // Stopping drops every connection, including the one whose request caused the stop.
        QCOMPARE(m_phone->connectionCount(), 0);
    }
}

QByteArray tooMany()
{
    // Answer to a control action over the limit. It does not close the connection.
    return answer(429, "Too Many Requests", "text/plain", "too many actions; try again in a second");
}

// A page that posts actions as fast as it can reaches the user interface
// (and so the governor and its audit file) only kRemoteActionBurst times at
// once, then two a second: the rest is answered 429 and goes no further.
void TestPhoneCameraServer::remoteActionsAreLimited_data()
{
    QTest::addColumn<QList<int>>("stepsMs"); // clock advance before each batch
    QTest::addColumn<QList<int>>("batches"); // actions posted in each batch
    QTest::addColumn<QList<int>>("passing"); // of those, how many pass
    // The burst is 10: of 13 actions at one instant, 10 pass and 3 get 429.
    QTest::addRow("a burst, then refused") << QList<int>{0} << QList<int>{13} << QList<int>{10};
    // Worked case: 10 pass at once. After 1000 ms two are refilled, so 2 of 3 pass. After 500 ms
    // one more, so 1 of 2. After another 500 ms, 1 of 1.
    QTest::addRow("two more a second") << QList<int>{0, 1000, 500, 500} << QList<int>{10, 3, 2, 1}
                                       << QList<int>{10, 2, 1, 1};
    // Even 60 s of refill stops at the burst size, so only 10 of 12 pass.
    QTest::addRow("a long pause refills the burst only")
        << QList<int>{0, 60000} << QList<int>{10, 12} << QList<int>{10, 10};
}

void TestPhoneCameraServer::remoteActionsAreLimited()
{
    QFETCH(QList<int>, stepsMs);
    QFETCH(QList<int>, batches);
    QFETCH(QList<int>, passing);
    // Shared: the phone's stats timer may read it after this function.
    const auto clockMs = std::make_shared<qint64>(1000000);
    // The limiter reads only this clock, so refill depends on the steps in the row and not on real
    // time.
    m_phone->setClockForTesting([clockMs] { return *clockMs; });
    QSignalSpy remote(m_phone.get(), &PhoneCamera::remoteControl);
    // All batches go over one connection, which also checks that 429 answers keep it open.
    const auto client = connectClient(false, m_phone->listeningLoopbackPort());
    QVERIFY(client);
    int passed = 0;
    for (qsizetype b = 0; b < batches.size(); ++b) {
        *clockMs += stepsMs[b];
        QByteArray requests;
        QByteArray expected;
        for (int i = 0; i < batches[b]; ++i) {
            requests += post("/cam/control?t=" + tokenOf(*m_phone) + "&a=keyframe&v=1");
            // Within a batch the first passing[b] actions pass and the rest are refused, in
            // request order.
            expected += i < passing[b] ? noContent() : tooMany();
        }
        client->write(requests);
        QCOMPARE(collect(client.get(), 300, expected.size()), expected);
        passed += passing[b];
        // remoteControl counts only the actions that passed. Refused ones never reach the signal.
        QCOMPARE(remote.size(), passed);
    }
    QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
}

// The peer rule every local-network listener shares (tests/localpeerrule.h):
// a phone on a network without DHCP is served over TLS, a public address is
// cut before any TLS work.
void TestPhoneCameraServer::localPeerRule_data()
{
    // The rows come from the shared peer-rule helper, so every local-network listener is tested
    // against the same table.
    localpeerrule::addRows();
}

void TestPhoneCameraServer::localPeerRule()
{
    QString why;
    const std::optional<localpeerrule::Row> row = localpeerrule::currentRow(&why);
    // With no row for this machine, `why` holds the reason, which becomes the skip message.
    if (!row)
        QSKIP(qPrintable(why));
    QSslSocket client;
    client.setPeerVerifyMode(QSslSocket::VerifyNone); // self-signed by design
    // Binding to the row's peer address makes the server see that address as the connection's
    // source.
    QVERIFY(client.bind(row->peer));
    client.connectToHostEncrypted(row->server.toString(), m_phone->listeningHttpsPort());
    // Waits for either outcome: a finished handshake, or the server cutting the connection.
    QVERIFY(QTest::qWaitFor([&] { return client.isEncrypted() || client.state() == QAbstractSocket::UnconnectedState; },
                            20000));
    // Served rows must complete TLS. Refused rows must be cut without it.
    QCOMPARE(client.isEncrypted(), row->served);
    if (!row->served)
        return;
    client.write(get("/cam/state?t=" + tokenOf(*m_phone)));
    QCOMPARE(collect(&client, 300, stateAnswer().size()), stateAnswer());
}

void TestPhoneCameraServer::connectionsAreCappedOldestIdleFirst()
{
    const quint16 port = m_phone->listeningLoopbackPort();
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    // Fills every slot. QTRY waits until the server has counted each connection before the next
    // one is opened.
    for (int i = 0; i < PhoneCamera::kMaxConnections; ++i) {
        clients.push_back(connectClient(false, port));
        QVERIFY(clients.back());
        QTRY_COMPARE(m_phone->connectionCount(), i + 1);
    }
    // The first one is in use (as the phone's would be): it is no longer the
    // longest idle when a newcomer needs a slot.
    clients[0]->write(get("/cam/state?t=" + tokenOf(*m_phone)));
    QCOMPARE(collect(clients[0].get(), 300, stateAnswer().size()), stateAnswer());

    // One over the cap. clients[1] is now the longest idle, so it is the one closed.
    auto newcomer = connectClient(false, port);
    QVERIFY(newcomer);
    QTRY_COMPARE(clients[1]->state(), QAbstractSocket::UnconnectedState);
    // A connection was evicted, not refused, so the count stays at the cap.
    QCOMPARE(m_phone->connectionCount(), PhoneCamera::kMaxConnections);
    newcomer->write(get("/cam?t=" + tokenOf(*m_phone)));
    const QByteArray served = "HTTP/1.1 200 OK\r\n";
    QVERIFY(collect(newcomer.get(), 300, served.size()).startsWith(served));
    for (size_t i = 0; i < clients.size(); ++i) {
        if (i != 1)
            QCOMPARE(clients[i]->state(), QAbstractSocket::ConnectedState);
    }

    // Over TLS too: a newcomer makes room for itself.
    auto secure = connectClient(true, m_phone->listeningHttpsPort());
    QVERIFY(secure);
    QTRY_COMPARE(clients[2]->state(), QAbstractSocket::UnconnectedState);
    secure->write(get("/cam/state?t=" + tokenOf(*m_phone)));
    QCOMPARE(collect(secure.get(), 300, stateAnswer().size()), stateAnswer());
    QCOMPARE(m_phone->connectionCount(), PhoneCamera::kMaxConnections);
}

void TestPhoneCameraServer::idleConnectionsAreClosed()
{
    // A new start takes the shorter idle time for its connections.
    m_phone->stop();
    // The idle time-out is taken when the server starts, hence the stop, the setting, then a
    // start.
    m_phone->setIdleTimeoutForTesting(600);
    QVERIFY(m_phone->start());
    const quint16 port = m_phone->listeningLoopbackPort();
    // Three clients: one says nothing, one drips single bytes that never finish a head, and one
    // sends whole requests.
    const auto silent = connectClient(false, port);
    const auto dribbling = connectClient(false, port);
    const auto busy = connectClient(false, port);
    QVERIFY(silent && dribbling && busy);
    QElapsedTimer clock;
    clock.start();
    // One byte of a head every 100 ms is no request: it does not keep the slot.
    // A whole request every 200 ms does (counted from the last one sent, so a
    // slow round cannot skip several).
    QElapsedTimer sinceRequest;
    while (clock.elapsed() < 1500) {
        dribbling->write("G");
        // A request at most every 200 ms, timed from the last one sent, stays well inside the 600
        // ms limit even if a round runs slow.
        if (!sinceRequest.isValid() || sinceRequest.elapsed() >= 200) {
            busy->write(get("/cam/state?t=" + tokenOf(*m_phone)));
            sinceRequest.start();
        }
        QTest::qWait(100); // the pace is the case: one byte every 100 ms
        // Drains the answers so they do not build up unread.
        busy->readAll();
    }
    // Silence closes a connection, and so do partial bytes: only a complete request resets the
    // idle clock.
    QCOMPARE(silent->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(dribbling->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(busy->state(), QAbstractSocket::ConnectedState);
    // Only the busy client is left in the server's count.
    QTRY_COMPARE(m_phone->connectionCount(), 1);
}

void TestPhoneCameraServer::startTwiceKeepsTheToken()
{
    const QString link = m_phone->pairUrl();
    QSignalSpy state(m_phone.get(), &PhoneCamera::stateChanged);
    // start() on a running phone succeeds without restarting: no stateChanged is emitted and the
    // link is unchanged.
    QVERIFY(m_phone->start());
    QVERIFY(m_phone->start());
    QCOMPARE(m_phone->pairUrl(), link);
    QCOMPARE(state.size(), 0);
    QVERIFY(m_phone->listening());
}

void TestPhoneCameraServer::testUrlFileHoldsTheLoopbackLink()
{
    // Drops the free-port phone so only this one, on the default ports, is running.
    m_phone.reset();
    // With TAVREL_TEST present, the started phone is expected to write its link to
    // phonecam-test-url.txt.
    qputenv("TAVREL_TEST", "");
    PhoneCamera phone; // the default ports
    QVERIFY2(phone.start(), qPrintable(phone.status()));
    const QByteArray token = tokenOf(phone);
    // The token is 32 lower-case hex characters.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(QString::fromLatin1(token)).hasMatch());
    const QString path = m_folders.appData() + QStringLiteral("/phonecam-test-url.txt");
    QCOMPARE(readFile(path), "http://127.0.0.1:8444/cam?t=" + token + "&src=canvas");

    // curl fetches that link as an outside client and must get the camera page byte for byte.
    const ToolResult page =
        runTool(QStringLiteral("curl"), {QStringLiteral("-s"), QString::fromLatin1(readFile(path))});
    QCOMPARE(page.exitCode, 0);
    QCOMPARE(page.out, PhoneCamera::cameraPage());
}

void TestPhoneCameraServer::rotateTokenMakesANewLink()
{
    QSignalSpy state(m_phone.get(), &PhoneCamera::stateChanged);
    const QString before = m_phone->pairUrl();
    // Rotating emits stateChanged once, because the link and QR code change.
    m_phone->rotateToken();
    QCOMPARE(state.size(), 1);
    const QString after = m_phone->pairUrl();
    QVERIFY(after != before);
    // The link is https on the LAN address and the HTTPS port, with a 32-character hex token and
    // nothing after it.
    const QRegularExpression shape(QStringLiteral("^https://([0-9.]+):(\\d+)/cam\\?t=([0-9a-f]{32})$"));
    const QRegularExpressionMatch match = shape.match(after);
    QVERIFY2(match.hasMatch(), qPrintable(after));
    QCOMPARE(match.captured(1), PhoneCamera::lanAddress());
    QCOMPARE(match.captured(2).toInt(), m_phone->httpsPort());
    // The QR image is the one makeQrDataUrl gives for the new link at the standard module size.
    QCOMPARE(m_phone->qrDataUrl(), PhoneCamera::makeQrDataUrl(after, PhoneCamera::kQrModulePx));

    // A stopped camera still makes a link (no listener serves it).
    PhoneCamera stopped;
    // A phone that was never started still makes a link of the same shape.
    stopped.rotateToken();
    QVERIFY(shape.match(stopped.pairUrl()).hasMatch());
    QVERIFY(!stopped.listening());
}

void TestPhoneCameraServer::stopClearsTheLink()
{
    const quint16 port = m_phone->listeningLoopbackPort();
    const auto client = connectClient(false, port);
    QVERIFY(client);
    QTRY_COMPARE(m_phone->connectionCount(), 1);
    QSignalSpy state(m_phone.get(), &PhoneCamera::stateChanged);
    // stop() emits stateChanged and clears the link, the QR image, the status and every
    // connection.
    m_phone->stop();
    QCOMPARE(state.size(), 1);
    QVERIFY(!m_phone->listening());
    QVERIFY(m_phone->pairUrl().isEmpty());
    QVERIFY(m_phone->qrDataUrl().isEmpty());
    QCOMPARE(m_phone->status(), QStringLiteral("Phone camera off"));
    QCOMPARE(m_phone->connectionCount(), 0);
    QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
    // A second stop on a stopped phone emits stateChanged again, bringing the count to 2.
    m_phone->stop();
    QCOMPARE(state.size(), 2);
    // The ports are free again at once.
    QTcpServer again;
    // Listening on the same loopback port succeeds at once, so the stopped server holds no socket.
    QVERIFY(again.listen(QHostAddress::LocalHost, port));
}

// The phone's buttons show what QML binds to the property: a new state must
// reach those bindings, the same state again must not re-run them.
void TestPhoneCameraServer::remoteStateChangeIsNotified()
{
    const QMetaObject *meta = m_phone->metaObject();
    // The property is found through the meta-object, the same way QML finds it, so this checks the
    // notify signal QML bindings actually use.
    const QMetaProperty property = meta->property(meta->indexOfProperty("remoteState"));
    QVERIFY(property.hasNotifySignal());
    QSignalSpy notified(m_phone.get(), property.notifySignal());
    QVariantMap masked = remoteStateFixture();
    masked.insert(QStringLiteral("masked"), true);
    // A changed map notifies once. Setting the same map again must not notify, which the last
    // check confirms.
    m_phone->setRemoteState(masked);
    QCOMPARE(notified.size(), 1);
    QCOMPARE(property.read(m_phone.get()).toMap(), masked);
    m_phone->setRemoteState(masked);
    QCOMPARE(notified.size(), 1);
}

void TestPhoneCameraServer::qrCodeDecodesToTheLink()
{
    const QString link = m_phone->pairUrl();
    const QString dataUrl = m_phone->qrDataUrl();
    const QString prefix = QStringLiteral("data:image/png;base64,");
    QVERIFY(dataUrl.startsWith(prefix));
    // Aborts on any non-base64 character instead of skipping it, so a damaged data URL fails here.
    const QByteArray png =
        QByteArray::fromBase64(dataUrl.mid(prefix.size()).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    QVERIFY(png.startsWith("\x89PNG"));
    const QImage image = QImage::fromData(png, "PNG");
    // Counts the modules that qrcodegen gives for the link's UTF-8 at MEDIUM error correction.
    const int modules =
        qrcodegen::QrCode::encodeText(link.toUtf8().constData(), qrcodegen::QrCode::Ecc::MEDIUM).getSize();
    // 8 pixels per module plus a 3-module quiet zone on each side. For example, 29 modules give 8
    // × 35 = 280 pixels a side.
    QCOMPARE(image.size(), QSize(8 * (modules + 6), 8 * (modules + 6)));
    // Quiet zone: the outer 3 modules are white all round.
    for (int i = 0; i < image.width(); ++i) {
        // Row and column 23 are the last pixels of the 3-module border (3 × 8 − 1). The row at
        // height − 24 is the first pixel row of the bottom border, and the last column is the
        // right edge.
        for (const QPoint p : {QPoint(i, 0), QPoint(i, 23), QPoint(0, i), QPoint(23, i), QPoint(i, image.height() - 24),
                               QPoint(image.width() - 1, i)})
            QCOMPARE(image.pixel(p), qRgb(255, 255, 255));
    }
    // The finder pattern's corner module is dark, in its whole 8 x 8 block.
    for (int y = 24; y < 32; ++y) {
        // Pixels 24 to 31 are the first module inside the quiet zone. Its dark colour is 0x0B0712
        // rather than pure black.
        for (int x = 24; x < 32; ++x)
            QCOMPARE(image.pixel(x, y), qRgb(0x0B, 0x07, 0x12));
    }

    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("qr.png"));
    {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(png);
    }
    // zbarimg decodes the written PNG independently of this code and must read back exactly the
    // link.
    const ToolResult decoded =
        runTool(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), file});
    QCOMPARE(decoded.exitCode, 0);
    QCOMPARE(QString::fromUtf8(decoded.out).trimmed(), link);
}

void TestPhoneCameraServer::lanAddress_data()
{
    using Info = PhoneCamera::InterfaceInfo;
    // Builds an interface that is up and can broadcast, and is running unless `running` is false.
    const auto iface = [](const QString &name, QNetworkInterface::InterfaceType type, QStringList addresses,
                          bool running = true) {
        Info info;
        info.humanReadableName = name;
        info.type = type;
        info.flags = QNetworkInterface::IsUp | QNetworkInterface::CanBroadcast;
        if (running)
            info.flags |= QNetworkInterface::IsRunning;
        for (const QString &address : addresses)
            info.addresses << QHostAddress(address);
        return info;
    };
    Info loopback = iface(QStringLiteral("lo"), QNetworkInterface::Loopback, {QStringLiteral("127.0.0.1")});
    loopback.flags |= QNetworkInterface::IsLoopBack;
    Info down = iface(QStringLiteral("eth9"), QNetworkInterface::Ethernet, {QStringLiteral("192.168.9.9")});
    // Clearing all flags marks the interface as down.
    down.flags = {};
    const Info tun = iface(QStringLiteral("tun0"), QNetworkInterface::Virtual, {QStringLiteral("10.8.0.2")});
    const Info vpn = iface(QStringLiteral("MyVPN"), QNetworkInterface::Ethernet, {QStringLiteral("10.9.0.2")});
    const Info wifi = iface(QStringLiteral("wlan0"), QNetworkInterface::Wifi,
                            {QStringLiteral("fe80::1"), QStringLiteral("192.168.1.20")});
    const Info ethernet = iface(QStringLiteral("eth0"), QNetworkInterface::Ethernet, {QStringLiteral("10.0.0.5")});
    const Info bridgeNoCarrier =
        iface(QStringLiteral("docker0"), QNetworkInterface::Ethernet, {QStringLiteral("172.17.0.1")}, false);
    const Info publicOnly = iface(QStringLiteral("eth1"), QNetworkInterface::Ethernet,
                                  {QStringLiteral("172.32.0.9"), QStringLiteral("203.0.113.4")});
    const Info cgnat = iface(QStringLiteral("eth2"), QNetworkInterface::Ethernet, {QStringLiteral("100.64.3.4")});
    const Info private172 = iface(QStringLiteral("eth3"), QNetworkInterface::Ethernet, {QStringLiteral("172.31.7.7")});
    // A network without DHCP: the link gives itself an address of 169.254/16.
    const Info wifiNoDhcp = iface(QStringLiteral("wlan1"), QNetworkInterface::Wifi, {QStringLiteral("169.254.7.8")});
    const Info wifiBoth = iface(QStringLiteral("wlan2"), QNetworkInterface::Wifi,
                                {QStringLiteral("169.254.7.9"), QStringLiteral("192.168.1.21")});

    QTest::addColumn<QList<Info>>("interfaces");
    QTest::addColumn<QString>("expected");
    // A Virtual-type interface such as tun0 is passed over for a later Wi-Fi link.
    QTest::addRow("Wi-Fi after a VPN link") << QList<Info>{loopback, tun, wifi} << "192.168.1.20";
    // An interface named like a VPN is passed over too, even though its type is Ethernet.
    QTest::addRow("Ethernet after a VPN by name") << QList<Info>{vpn, ethernet} << "10.0.0.5";
    QTest::addRow("first LAN link wins") << QList<Info>{ethernet, wifi} << "10.0.0.5";
    QTest::addRow("VPN only") << QList<Info>{loopback, tun} << "10.8.0.2";
    // With only VPN-like links, the first one met is chosen.
    QTest::addRow("VPN by name only, first met") << QList<Info>{vpn, tun} << "10.9.0.2";
    QTest::addRow("none") << QList<Info>{loopback} << "127.0.0.1";
    QTest::addRow("nothing at all") << QList<Info>{} << "127.0.0.1";
    QTest::addRow("down link skipped") << QList<Info>{down, tun} << "10.8.0.2";
    // An interface that is up but not running, with no carrier, is skipped.
    QTest::addRow("bridge without carrier skipped") << QList<Info>{bridgeNoCarrier, wifi} << "192.168.1.20";
    QTest::addRow("172.32 and public never chosen") << QList<Info>{publicOnly, cgnat} << "127.0.0.1";
    QTest::addRow("172.32 skipped for 172.31") << QList<Info>{publicOnly, private172} << "172.31.7.7";
    QTest::addRow("Wi-Fi without DHCP") << QList<Info>{loopback, wifiNoDhcp} << "169.254.7.8";
    // A link-local address on a real link is chosen before a VPN.
    QTest::addRow("Wi-Fi without DHCP before a VPN") << QList<Info>{tun, wifiNoDhcp} << "169.254.7.8";
    // On one link the private address wins over the link-local one, whatever their order. IPv6
    // entries such as fe80::1 are passed over.
    QTest::addRow("a private address before a link-local one of the same link")
        << QList<Info>{wifiBoth} << "192.168.1.21";
    // A link with a private address is preferred to an earlier link that has only a link-local
    // one.
    QTest::addRow("a link with DHCP before one without") << QList<Info>{wifiNoDhcp, ethernet} << "10.0.0.5";
}

void TestPhoneCameraServer::lanAddress()
{
    QFETCH(QList<PhoneCamera::InterfaceInfo>, interfaces);
    QFETCH(QString, expected);
    // lanAddressFrom takes the interface list as its argument, so the choice is tested without
    // touching the machine's real interfaces.
    QCOMPARE(PhoneCamera::lanAddressFrom(interfaces), expected);
}

QTEST_MAIN(TestPhoneCameraServer)
#include "tst_phonecameraserver.moc"
