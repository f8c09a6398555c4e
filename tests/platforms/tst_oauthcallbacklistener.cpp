// The OAuth callback listener against raw requests on a real socket, and a
// real browser (headless Chromium) that follows a sign-in page's redirect to
// it. Like a sign-in service, each test deletes the listener the moment it
// reports an outcome: the answer must reach the peer all the same.

#include "delivery/streamserver.h"
#include "platforms/oauthcallbacklistener.h"
#include "tests/pendingtimers.h"
#include "tests/reconnectingflood.h"
#include "tests/slowclients.h"

#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

class TestOAuthCallbackListener : public QObject
{
    Q_OBJECT

private slots:
    void rawRequests_data();
    void rawRequests();
    void floodIsCutAndTheCallbackStillLands_data();
    void floodIsCutAndTheCallbackStillLands();
    void reconnectingFloodsDoNotEndTheWait_data();
    void reconnectingFloodsDoNotEndTheWait();
    void browserFollowsRedirectToThePage();

private:
    struct Exchange
    {
        bool closedByPeer = false;
        QByteArray bytes;
    };
    // Sends the chunks one by one, each read by the listener on its own, and
    // collects what comes back until the listener closes or `waitMs` passes.
    static Exchange exchange(quint16 port, const QList<QByteArray> &chunks, int waitMs);
};

namespace {

const QByteArray kState = QByteArrayLiteral("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
const QByteArray kEcho = QByteArrayLiteral("EchoMarker7Q");

// Everything the service would react to, in the order it happened.
struct Outcome
{
    QStringList events;
};

// Wires the listener the way a sign-in service does: note the outcome, then
// stop and delete the listener at once.
void actLikeAService(OAuthCallbackListener *listener, Outcome *outcome)
{
    auto stop = [listener] {
        listener->close();
        listener->deleteLater();
    };
    QObject::connect(listener, &OAuthCallbackListener::codeReceived, listener, [=](const QString &code) {
        outcome->events << QStringLiteral("code:") + code;
        stop();
    });
    QObject::connect(listener, &OAuthCallbackListener::authorizationFailed, listener, [=](const QString &reason) {
        outcome->events << QStringLiteral("failed:") + reason;
        stop();
    });
}

QByteArray get(const QByteArray &target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Probe: " + kEcho + "\r\n\r\n";
}

QByteArray twitchCallback(const QByteArray &query)
{
    return "/zodidiv/auth/twitch/callback?" + query;
}

} // namespace

TestOAuthCallbackListener::Exchange TestOAuthCallbackListener::exchange(quint16 port, const QList<QByteArray> &chunks,
                                                                        int waitMs)
{
    Exchange result;
    QTcpSocket client;
    QObject::connect(&client, &QTcpSocket::readyRead, &client, [&] { result.bytes += client.readAll(); });
    QObject::connect(&client, &QTcpSocket::disconnected, &client, [&] { result.closedByPeer = true; });
    client.connectToHost(QHostAddress::LocalHost, port);
    if (!QTest::qWaitFor([&] { return client.state() == QAbstractSocket::ConnectedState; }, 5000))
        return result;
    for (const QByteArray &chunk : chunks) {
        client.write(chunk);
        if (!QTest::qWaitFor([&] { return client.bytesToWrite() == 0; }, 5000))
            return result;
        QTest::qWait(60); // lets the listener read this chunk by itself
    }
    // A listener that keeps the connection open is waited for in full.
    (void)QTest::qWaitFor([&] { return result.closedByPeer; }, waitMs);
    result.bytes += client.readAll();
    // Our own close below must not count as the listener's.
    client.disconnect();
    return Exchange(result);
}

void TestOAuthCallbackListener::rawRequests_data()
{
    QTest::addColumn<bool>("youTube");
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<int>("status"); // 0: no answer, still open; -1: dropped without an answer
    QTest::addColumn<QString>("pageText");
    QTest::addColumn<QString>("event");

    const QString notFound = QStringLiteral("Not found.");
    const QString mismatch = QStringLiteral("State mismatch. Sign-in rejected for CSRF protection.");
    const QString twitchDenied = OAuthCallbackListener::twitch().failureText;
    const QString twitchOk = OAuthCallbackListener::twitch().successText;
    const QByteArray state = "&state=" + kState;
    QByteArray wrongState = kState;
    wrongState[31] = 'e';

    QTest::addRow("code and state") << false << QList<QByteArray>{get(twitchCallback("code=abc" + state))} << 200
                                    << twitchOk << QStringLiteral("code:abc");
    QTest::addRow("YouTube's own path") << true
                                        << QList<QByteArray>{get("/zodidiv/auth/youtube/callback?code=4%2F0Ab" + state)}
                                        << 200 << OAuthCallbackListener::youTube().successText
                                        << QStringLiteral("code:4/0Ab");
    QTest::addRow("Twitch's path on the YouTube listener")
        << true << QList<QByteArray>{get(twitchCallback("code=abc" + state))} << 404 << notFound << QString();
    QTest::addRow("POST") << false
                          << QList<QByteArray>{"POST " + twitchCallback("code=abc" + state) + " HTTP/1.1\r\n\r\n"}
                          << 404 << notFound << QString();
    QTest::addRow("lower-case method") << false
                                       << QList<QByteArray>{"get " + twitchCallback("code=abc" + state) +
                                                            " HTTP/1.1\r\n\r\n"}
                                       << 404 << notFound << QString();
    QTest::addRow("trailing slash") << false
                                    << QList<QByteArray>{get("/zodidiv/auth/twitch/callback/?code=abc" + state)} << 404
                                    << notFound << QString();
    QTest::addRow("escaped path") << false
                                  << QList<QByteArray>{get("/zodidiv/auth/%74witch%2Fcallback?code=abc" + state)} << 200
                                  << twitchOk << QStringLiteral("code:abc");
    // A wrong state is refused and ends nothing: the real callback still lands.
    QTest::addRow("state missing") << false << QList<QByteArray>{get(twitchCallback("code=abc"))} << 400 << mismatch
                                   << QString();
    QTest::addRow("state one character off")
        << false << QList<QByteArray>{get(twitchCallback("code=abc&state=" + wrongState))} << 400 << mismatch
        << QString();
    QTest::addRow("error without description")
        << false << QList<QByteArray>{get(twitchCallback("error=access_denied" + state))} << 400 << twitchDenied
        << QStringLiteral("failed:access_denied");
    QTest::addRow("error with description")
        << false
        << QList<QByteArray>{get(twitchCallback("error=access_denied&error_description=The%20user%20denied" + state))}
        << 400 << twitchDenied << QStringLiteral("failed:The user denied");
    QTest::addRow("no code") << false << QList<QByteArray>{get(twitchCallback(state.mid(1)))} << 400 << twitchDenied
                             << QStringLiteral("failed:");
    QTest::addRow("echo attempt in the path")
        << false << QList<QByteArray>{get("/<script>" + kEcho + "</script>?state=" + kEcho)} << 404 << notFound
        << QString();
    QTest::addRow("empty request line") << false << QList<QByteArray>{"\r\n\r\n"} << 404 << notFound << QString();
    QTest::addRow("request line without target")
        << false << QList<QByteArray>{"GET\r\n\r\n"} << 404 << notFound << QString();

    const QByteArray start = "GET " + twitchCallback("code=abc" + state) + " HTTP/1.1\r\nX-Pad: ";
    const QByteArray head16384 = start + QByteArray(16384 - start.size(), 'a');
    QTest::addRow("16384 bytes, header not ended")
        << false << QList<QByteArray>{head16384} << 0 << QString() << QString();
    QTest::addRow("16385 bytes, header not ended")
        << false << QList<QByteArray>{head16384 + 'a'} << -1 << QString() << QString();
    QTest::addRow("header completed past 16384 bytes")
        << false << QList<QByteArray>{start + QByteArray(16000 - start.size(), 'a'), QByteArray(396, 'b') + "\r\n\r\n"}
        << 200 << twitchOk << QStringLiteral("code:abc");
    QTest::addRow("bytes after the header end")
        << false << QList<QByteArray>{get(twitchCallback("code=abc" + state)) + "GET /second HTTP/1.1\r\n\r\n"} << 200
        << twitchOk << QStringLiteral("code:abc");
}

void TestOAuthCallbackListener::rawRequests()
{
    QFETCH(bool, youTube);
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(int, status);
    QFETCH(QString, pageText);
    QFETCH(QString, event);
    const OAuthCallbackListener::Site site =
        youTube ? OAuthCallbackListener::youTube() : OAuthCallbackListener::twitch();
    QPointer<OAuthCallbackListener> listener = new OAuthCallbackListener(site, kState);
    QVERIFY2(listener->listen(0), qPrintable(listener->errorString()));
    const quint16 port = listener->port();
    Outcome outcome;
    actLikeAService(listener, &outcome);

    const Exchange answer = exchange(port, chunks, status == 0 ? 400 : 5000);
    if (status <= 0) {
        QVERIFY(answer.bytes.isEmpty());
        QCOMPARE(answer.closedByPeer, status < 0);
        QVERIFY(outcome.events.isEmpty());
        QVERIFY(listener);
        delete listener.data();
        return;
    }
    QVERIFY2(answer.closedByPeer, answer.bytes.constData());
    const qsizetype headEnd = answer.bytes.indexOf("\r\n\r\n");
    QVERIFY(headEnd > 0);
    const QByteArray head = answer.bytes.left(headEnd);
    const QByteArray body = answer.bytes.mid(headEnd + 4);
    const QByteArray reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : "Not Found";
    QCOMPARE(head.split('\r').constFirst(), "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason);
    QVERIFY(head.contains("\r\nContent-Type: text/html; charset=utf-8\r\n"));
    QVERIFY(head.contains("\r\nCache-Control: no-store\r\n"));
    QVERIFY(head.contains("\r\nConnection: close\r\n"));
    QVERIFY(head.contains("\r\nContent-Length: " + QByteArray::number(body.size())));
    QVERIFY(body.startsWith("<!doctype html><html><head><meta charset='utf-8'><title>" + site.pageTitle.toUtf8() +
                            "</title>"));
    QVERIFY(body.endsWith("<div class='card'>" + pageText.toUtf8() + "</div></body></html>"));
    QVERIFY(!answer.bytes.contains(kEcho));
    QVERIFY(!answer.bytes.contains("zodidiv/auth"));
    QCOMPARE(outcome.events, event.isEmpty() ? QStringList() : QStringList{event});

    if (event.isEmpty()) {
        // Other paths and wrong states do not end the sign-in: the real callback still works.
        QVERIFY(listener);
        const QByteArray path =
            youTube ? "/zodidiv/auth/youtube/callback?code=later" : "/zodidiv/auth/twitch/callback?code=later";
        const Exchange later = exchange(port, {get(path + "&state=" + kState)}, 5000);
        QVERIFY(later.bytes.startsWith("HTTP/1.1 200 OK\r\n"));
        QCOMPARE(outcome.events, QStringList{QStringLiteral("code:later")});
    }
    // Deleted by its outcome, like a service's stopListener does.
    QTRY_VERIFY(listener.isNull());
}

void TestOAuthCallbackListener::floodIsCutAndTheCallbackStillLands_data()
{
    QTest::addColumn<bool>("trickle");
    QTest::addRow("connections that send nothing") << false;
    QTest::addRow("partial heads, a byte a second") << true;
}

// Local programs holding connections open, from the browser's own address:
// the listener keeps the viewer page's head deadline and caps, and the
// browser's callback still gets through.
void TestOAuthCallbackListener::floodIsCutAndTheCallbackStillLands()
{
    QFETCH(bool, trickle);
    QPointer<OAuthCallbackListener> listener = new OAuthCallbackListener(OAuthCallbackListener::twitch(), kState);
    QVERIFY2(listener->listen(0), qPrintable(listener->errorString()));
    const quint16 port = listener->port();
    Outcome outcome;
    actLikeAService(listener, &outcome);
    const int flood = 300;
    const int cap = StreamServer::kMaxHttpConnectionsPerAddress; // all come from 127.0.0.1
    const int headDeadlineMs = StreamServer::kHttpHeadTimeoutMs;
    {
        // Opened once and held. A silent connection waits in the system for
        // about a head deadline before the listener even sees it; then, like
        // a partial head at once, it is held at most that long again, and
        // never more than `cap` of them at a time.
        SlowClients held(port, flood, 1, trickle, QStringLiteral("127.0.0."), false);
        QElapsedTimer sinceFlood;
        sinceFlood.start();
        int mostHeld = 0;
        while (held.connected() + held.cuts() < flood && sinceFlood.elapsed() < 5000)
            QTest::qWait(10);
        while (held.connected() > 0 && sinceFlood.elapsed() < 3 * headDeadlineMs + 5000) {
            mostHeld = std::max(mostHeld, listener->connectionCount());
            QTest::qWait(10);
        }
        QCOMPARE(held.connected(), 0);
        QCOMPARE(held.cuts(), flood);
        QVERIFY2(mostHeld <= cap, qPrintable(QString::number(mostHeld)));
        QTRY_COMPARE_WITH_TIMEOUT(listener->connectionCount(), 0, 3000);
    }

    // Reopened as soon as cut: other requests are answered for longer than a
    // head deadline, then the real callback ends the sign-in.
    SlowClients renewed(port, flood, 1, trickle, QStringLiteral("127.0.0."));
    QTRY_VERIFY_WITH_TIMEOUT(renewed.cuts() > 0, 2 * headDeadlineMs + 3000);
    QElapsedTimer during;
    during.start();
    int requests = 0;
    int answered = 0;
    while (during.elapsed() < headDeadlineMs + 1000) {
        ++requests;
        const Exchange other = exchange(port, {get("/favicon.ico")}, 5000);
        if (other.bytes.startsWith("HTTP/1.1 404 Not Found\r\n"))
            ++answered;
        QVERIFY(listener->connectionCount() <= cap);
    }
    QCOMPARE(answered, requests);
    const Exchange callback = exchange(port, {get(twitchCallback("code=during-flood&state=" + kState))}, 5000);
    QVERIFY2(callback.bytes.startsWith("HTTP/1.1 200 OK\r\n"), callback.bytes.left(100).constData());
    QCOMPARE(outcome.events, QStringList{QStringLiteral("code:during-flood")});
    QTRY_VERIFY(listener.isNull());
}

void TestOAuthCallbackListener::reconnectingFloodsDoNotEndTheWait_data()
{
    QTest::addColumn<int>("peers");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("leastOpened"); // connections the flood must have made
    QTest::addRow("half-sent heads") << 500 << QByteArray("GET /?t=") << 1000;
    QTest::addRow("callbacks with a wrong state") << 64 << get(twitchCallback("code=forged&state=wrong")) << 100;
}

// Peers on their own thread that come back the moment they are cut or
// answered keep the system's queue full: half-sent heads, or callbacks with
// a wrong state as fast as they are answered (any local program can send
// them; each is refused and none ends the wait). The listener takes a
// bounded number from the queue at a time, so the sockets it has accepted
// and not yet deleted stay near its cap (before, one turn accepted and cut
// them by the thousand and kept every one until it ended), and the
// browser's real callback lands in the middle of them. Nothing armed for a
// connection outlives it: a timer left for each answered one (the page's
// linger) piled up by the ten thousand under such a flood, and the event
// loop slowed with every one.
void TestOAuthCallbackListener::reconnectingFloodsDoNotEndTheWait()
{
    QFETCH(int, peers);
    QFETCH(QByteArray, request);
    QFETCH(int, leastOpened);
    QPointer<OAuthCallbackListener> listener = new OAuthCallbackListener(OAuthCallbackListener::twitch(), kState);
    QVERIFY2(listener->listen(0), qPrintable(listener->errorString()));
    const quint16 port = listener->port();
    Outcome outcome;
    actLikeAService(listener, &outcome);
    auto *tcpServer = listener->findChild<QTcpServer *>();
    QVERIFY(tcpServer);
    LiveSocketWatch watch(tcpServer);
    const int timersBefore = pendingSingleShotTimers();
    {
        ReconnectingFlood flood(port, peers, request, 3000);
        QTest::qWait(1500);
        const Exchange callback = exchange(port, {get(twitchCallback("code=in-flood&state=" + kState))}, 5000);
        QVERIFY2(callback.bytes.startsWith("HTTP/1.1 200 OK\r\n"), callback.bytes.left(100).constData());
        QVERIFY2(flood.opened() > leastOpened, qPrintable(QString::number(flood.opened())));
    }
    QCOMPARE(outcome.events, QStringList{QStringLiteral("code:in-flood")});
    // Held ones, those accepted in one turn, and those cut in the turn before.
    const int bound = StreamServer::kMaxHttpConnections + 4 * OAuthCallbackListener::kAcceptsPerTurn;
    QVERIFY2(watch.most() <= bound, qPrintable(QStringLiteral("%1 sockets alive at once").arg(watch.most())));
    QTRY_VERIFY(listener.isNull());
    // Each answered connection may linger kAnsweredLingerMs, far longer than
    // this waits: only timers that went with their closed sockets are gone.
    QTRY_VERIFY2(pendingSingleShotTimers() <= timersBefore + 8,
                 qPrintable(QStringLiteral("%1 timers still armed").arg(pendingSingleShotTimers() - timersBefore)));
}

// A browser ends up on the callback through the provider's 302 and shows
// the whole page, although the listener is gone as soon as it has answered.
void TestOAuthCallbackListener::browserFollowsRedirectToThePage()
{
    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    QVERIFY2(!chromium.isEmpty(), "chromium is not installed");
    QPointer<OAuthCallbackListener> listener = new OAuthCallbackListener(OAuthCallbackListener::twitch(), kState);
    QVERIFY(listener->listen(0));
    Outcome outcome;
    actLikeAService(listener, &outcome);

    // The provider's consent page, reduced to its redirect.
    QTcpServer provider;
    QVERIFY(provider.listen(QHostAddress::LocalHost, 0));
    const QByteArray location = "http://127.0.0.1:" + QByteArray::number(listener->port()) +
                                twitchCallback("code=browser-code&scope=chat%3Aread&state=" + kState);
    connect(&provider, &QTcpServer::newConnection, &provider, [&] {
        while (QTcpSocket *peer = provider.nextPendingConnection()) {
            connect(peer, &QTcpSocket::readyRead, peer, [peer, location] {
                if (!peer->readAll().contains("\r\n\r\n"))
                    return;
                peer->write("HTTP/1.1 302 Found\r\nLocation: " + location +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                peer->disconnectFromHost();
            });
            connect(peer, &QTcpSocket::disconnected, peer, &QObject::deleteLater);
        }
    });

    QTemporaryDir profile;
    QProcess browser;
    browser.setProgram(chromium);
    browser.setArguments({QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
                          QStringLiteral("--no-first-run"), QStringLiteral("--user-data-dir=") + profile.path(),
                          // Chromium would otherwise wait on the desktop keyring for its own passwords.
                          QStringLiteral("--password-store=basic"), QStringLiteral("--dump-dom"),
                          QStringLiteral("http://127.0.0.1:%1/authorize").arg(provider.serverPort())});
    QByteArray dom;
    connect(&browser, &QProcess::readyReadStandardOutput, &browser, [&] { dom += browser.readAllStandardOutput(); });
    QSignalSpy finished(&browser, &QProcess::finished);
    browser.start();
    // The listener answers from this test's event loop, so wait on signals.
    QVERIFY(finished.wait(60000));
    dom += browser.readAllStandardOutput();
    QCOMPARE(outcome.events, QStringList{QStringLiteral("code:browser-code")});
    QVERIFY2(dom.contains("<title>TavrelStream Twitch Sign-In</title>"), dom.constData());
    QVERIFY2(dom.contains(OAuthCallbackListener::twitch().successText.toUtf8()), dom.constData());
    QTRY_VERIFY(listener.isNull());
}

QTEST_GUILESS_MAIN(TestOAuthCallbackListener)
#include "tst_oauthcallbacklistener.moc"
