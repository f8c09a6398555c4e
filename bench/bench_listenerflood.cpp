// The listeners of bench/listener_flood.mjs and bench/upgrade_flood.mjs, in
// a process of their own: the viewer server (page and stream, fed by an idle
// encoder), the obs-websocket server and a Twitch sign-in callback listener,
// on loopback ports the system picks. Prints one JSON line with the ports,
// the viewer token, the sign-in state and the obs-websocket password, then
// serves until it is ended; each callback that carries a code is written on
// standard output as "code <code>" (the listener is then made again, so a
// script can sign in as often as it likes).
//
// TAVREL_BENCH_FEED=1: the encoder's output is stood in for by a moving
// desktop's packets at 30 per second (a 120 KB key frame every 2 s, 20 KB
// deltas between), so viewers receive what a live screen would send.
// TAVREL_BENCH_LAG=1: every second, "lag <ms>" gives the longest the event
// loop (the GUI thread in the application) was late in that second.
#include "delivery/streamencoder.h"
#include "delivery/streamserver.h"
#include "platforms/oauthcallbacklistener.h"
#include "platforms/obswebsocket.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {
const QByteArray kState = QByteArrayLiteral("benchstate0123456789abcdef012345");

// A listener on `port` (0: any) that reports its code and makes way for the next.
OAuthCallbackListener *openListener(quint16 port)
{
    auto *listener = new OAuthCallbackListener(OAuthCallbackListener::twitch(), kState, qApp);
    if (!listener->listen(port)) {
        std::fprintf(stderr, "cannot listen: %s\n", qPrintable(listener->errorString()));
        std::exit(1);
    }
    QObject::connect(listener, &OAuthCallbackListener::codeReceived, listener, [listener](const QString &code) {
        const quint16 again = listener->port();
        listener->close();
        listener->deleteLater();
        std::printf("code %s\n", qPrintable(code));
        std::fflush(stdout);
        // The next sign-in on the same port, as YouTube's service does.
        QMetaObject::invokeMethod(
            qApp, [again] { openListener(again); }, Qt::QueuedConnection);
    });
    return listener;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    StreamEncoder encoder;
    StreamServer server;
    server.setHttpPort(0);
    server.setWsPort(0);
    server.setEncoder(&encoder);
    if (!server.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(server.status()));
        return 1;
    }
    ObsWebSocket remote;
    remote.setPort(0);
    if (!remote.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(remote.status()));
        return 1;
    }
    QTimer feed;
    int frame = 0;
    QObject::connect(&feed, &QTimer::timeout, &encoder, [&encoder, &frame] {
        const bool key = frame % 60 == 0;
        QByteArray unit = QByteArray("\x00\x00\x00\x01", 4) + char(key ? 0x65 : 0x41);
        unit += QByteArray(key ? 120000 : 20000, char('a' + frame % 26));
        emit encoder.packetReady(unit, key, qlonglong(frame) * 33);
        ++frame;
    });
    if (qEnvironmentVariableIntValue("TAVREL_BENCH_FEED") == 1)
        feed.start(33);
    QTimer lagProbe;
    QElapsedTimer sinceTick;
    QElapsedTimer sinceReport;
    qint64 worstLagMs = 0;
    QObject::connect(&lagProbe, &QTimer::timeout, &app, [&] {
        worstLagMs = std::max(worstLagMs, sinceTick.restart() - 10);
        if (sinceReport.elapsed() >= 1000) {
            std::printf("lag %lld\n", static_cast<long long>(worstLagMs));
            std::fflush(stdout);
            worstLagMs = 0;
            sinceReport.restart();
        }
    });
    if (qEnvironmentVariableIntValue("TAVREL_BENCH_LAG") == 1) {
        lagProbe.setTimerType(Qt::PreciseTimer);
        sinceTick.start();
        sinceReport.start();
        lagProbe.start(10);
    }
    const QString url = server.urls().constLast();
    const OAuthCallbackListener *listener = openListener(0);
    const QJsonObject ready{
        {QStringLiteral("httpPort"), server.listeningHttpPort()},
        {QStringLiteral("wsPort"), server.listeningWsPort()},
        {QStringLiteral("token"), url.mid(url.indexOf(QStringLiteral("t=")) + 2)},
        {QStringLiteral("callbackPort"), listener->port()},
        {QStringLiteral("state"), QString::fromLatin1(kState)},
        {QStringLiteral("obsPort"), remote.listeningPort()},
        {QStringLiteral("obsPassword"), remote.password()},
    };
    std::printf("%s\n", QJsonDocument(ready).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    return app.exec();
}
