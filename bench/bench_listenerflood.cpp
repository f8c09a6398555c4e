// The listeners of bench/listener_flood.mjs, in a process of their own: the
// viewer server (page and stream, fed by an idle encoder) and a Twitch
// sign-in callback listener, on loopback ports the system picks. Prints one
// JSON line with the ports, the viewer token and the sign-in state, then
// serves until it is ended; each callback that carries a code is written on
// standard output as "code <code>" (the listener is then made again, so a
// script can sign in as often as it likes).
#include "delivery/streamencoder.h"
#include "delivery/streamserver.h"
#include "platforms/oauthcallbacklistener.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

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
    const QString url = server.urls().constLast();
    const OAuthCallbackListener *listener = openListener(0);
    const QJsonObject ready{
        {QStringLiteral("httpPort"), server.listeningHttpPort()},
        {QStringLiteral("wsPort"), server.listeningWsPort()},
        {QStringLiteral("token"), url.mid(url.indexOf(QStringLiteral("t=")) + 2)},
        {QStringLiteral("callbackPort"), listener->port()},
        {QStringLiteral("state"), QString::fromLatin1(kState)},
    };
    std::printf("%s\n", QJsonDocument(ready).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    return app.exec();
}
