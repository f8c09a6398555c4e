// The Twitch stand-in as a program, for trying the application's Twitch
// sign-in and channel without Twitch: serves Twitch's OAuth endpoints and
// the Helix API on 127.0.0.1 until it is stopped, grants every consent at
// once (unless told to deny it) and logs every request as a JSON line. Start
// the application with the variables of its first line, and
// TWITCH_ZODIDIV_CLIENT_ID set to the stand-in's client id (printed with
// --help).
//
//   twitchstandin_helper [common options] [--user-id ID] [--login NAME]
//                        [--live] [--https] [--ingest URL_TEMPLATE]...
//
// --live: the channel is on air (a stream, markers accepted).
// --ingest: an entry of the ingest list (the first is the default), for
// Twitch publishing into a local RTMP server; the stream key goes where the
// template says "{stream_key}".
// --https: serve HTTPS and WSS with a test authority made by openssl; its
// certificate file is printed as "caFile" in the first line (plain HTTP and
// WS otherwise, which the application accepts on loopback).
//
// Chat is served over EventSub on a WebSocket of its own (its address is in
// the first line). Lines on standard input push EventSub messages to the
// latest session:
//   chat LOGIN TEXT...   a chat message from LOGIN
//   reconnect            "session_reconnect" to the second listener
//   revoke               "revocation" of the chat subscription
//   close CODE           close the connection (4001, 4003, ...)
//   keepalive on|off     send keepalives, or go quiet
// The common options are described in tests/oauthstandinhelper.h.
#include "tests/oauthstandinhelper.h"
#include "tests/testpki.h"
#include "tests/twitchstandin.h"

#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

namespace {
const QStringList kScopes{"channel:read:stream_key",
                          "user:read:chat",
                          "user:write:chat",
                          "user:bot",
                          "channel:manage:broadcast",
                          "clips:edit",
                          "channel:manage:raids",
                          "moderator:manage:chat_settings",
                          "moderator:manage:announcements",
                          "channel:manage:polls",
                          "channel:manage:predictions"};
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    TwitchStandIn twitch;
    quint16 port = 0;
    QStringList rest;
    QString why;
    if (!standinhelper::applyCommon(twitch, app.arguments(), kScopes, &port, &rest, &why)) {
        std::fprintf(stderr, "twitchstandin_helper: %s\n", qPrintable(why));
        return 2;
    }
    OAuthStandInAccount account = twitch.account();
    TestPki pki;
    QJsonArray ingests;
    bool https = false;
    for (int i = 0; i < rest.size(); ++i) {
        if (rest[i] == u"--ingest" && i + 1 < rest.size()) {
            ingests.append(TwitchStandIn::ingest(QStringLiteral("Stand-in ingest %1").arg(ingests.size() + 1),
                                                 rest[++i], 1.0, ingests.isEmpty(), 0));
        } else if (rest[i] == u"--user-id" && i + 1 < rest.size()) {
            account.userId = rest[++i];
        } else if (rest[i] == u"--login" && i + 1 < rest.size()) {
            account.login = rest[++i];
        } else if (rest[i] == u"--live") {
            twitch.setLive(true);
        } else if (rest[i] == u"--https") {
            https = true;
            QString why;
            if (!pki.create(&why)) {
                std::fprintf(stderr, "twitchstandin_helper: %s\n", qPrintable(why));
                return 1;
            }
            twitch.useTls(pki.serverConfiguration());
        } else {
            std::fprintf(stderr,
                         "usage: twitchstandin_helper [--port N] [--client-id ID] [--client-secret S] "
                         "[--token ACCESS[:REFRESH]] [--scopes \"A B\"] [--expires-in S] [--deny ERROR[:TEXT]] "
                         "[--script FILE] [--user-id ID] [--login NAME] [--live] [--https] [--ingest URL_TEMPLATE]...\n"
                         "(client id %s)\n",
                         qPrintable(twitch.clientId()));
            return 2;
        }
    }
    twitch.setAccount(account);
    if (!ingests.isEmpty())
        twitch.setIngests(ingests);
    if (!twitch.listenEventSub()) {
        std::fprintf(stderr, "twitchstandin_helper: cannot listen for EventSub\n");
        return 1;
    }
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &input, [&twitch, &input] {
        char line[4096];
        if (!std::fgets(line, sizeof line, stdin)) {
            input.setEnabled(false); // end of input: serve on
            return;
        }
        const QStringList words = QString::fromUtf8(line).trimmed().split(u' ', Qt::SkipEmptyParts);
        TwitchEventSub &eventSub = twitch.eventSub();
        const QString session = eventSub.liveSessionId();
        const QString command = words.value(0);
        if (command == u"chat" && words.size() >= 3) {
            const QString text = words.mid(2).join(u' ');
            eventSub.pushChat({{"chatter_user_login", words[1]},
                               {"chatter_user_name", words[1]},
                               {"chatter_user_id", QString::number(qHash(words[1]) % 100000000)},
                               {"message_id", TwitchEventSub::newId()},
                               {"message", QJsonObject{{"text", text}}}});
        } else if (command == u"reconnect") {
            eventSub.pushReconnect(session);
        } else if (command == u"revoke") {
            eventSub.pushRevocation(session);
        } else if (command == u"close" && words.size() == 2) {
            eventSub.closeSession(session, QWebSocketProtocol::CloseCode(words[1].toInt()), QStringLiteral("closed"));
        } else if (command == u"keepalive" && words.size() == 2) {
            eventSub.pauseKeepalives(words[1] == u"off");
        } else {
            standinhelper::printLine({{"error", QStringLiteral("unknown command: %1").arg(command)}});
        }
    });
    return standinhelper::run(
        app, twitch, port,
        [&twitch] {
            return QJsonObject{{"TAVREL_TEST_TWITCH_OAUTH_BASE", twitch.oauthBase()},
                               {"TAVREL_TEST_TWITCH_HELIX_BASE", twitch.helixBase()},
                               {"TAVREL_TEST_TWITCH_INGESTS_URL", twitch.ingestsUrl()},
                               {"TAVREL_TEST_TWITCH_EVENTSUB_URL", twitch.eventSub().url()},
                               {"TWITCH_ZODIDIV_CLIENT_ID", twitch.clientId()},
                               {"TWITCH_ZODIDIV_CLIENT_SECRET", twitch.clientSecret()}};
        },
        https ? QJsonObject{{"caFile", pki.caPath()}} : QJsonObject());
}
