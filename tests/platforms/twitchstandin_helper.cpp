// The Twitch stand-in as a program, for trying the application's Twitch
// sign-in and channel without Twitch: serves Twitch's OAuth endpoints and
// the Helix API on 127.0.0.1 until it is stopped, grants every consent at
// once (unless told to deny it) and logs every request as a JSON line. Start
// the application with the variables of its first line, and
// TWITCH_ZODIDIV_CLIENT_ID set to the stand-in's client id (printed with
// --help).
//
//   twitchstandin_helper [common options] [--user-id ID] [--login NAME]
//                        [--live] [--https]
//
// --live: the channel is on air (a stream, markers accepted).
// --https: serve HTTPS with a test authority made by openssl; its
// certificate file is printed as "caFile" in the first line (plain HTTP
// otherwise, which the application accepts on loopback).
// The common options are described in tests/oauthstandinhelper.h.
#include "tests/oauthstandinhelper.h"
#include "tests/testpki.h"
#include "tests/twitchstandin.h"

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
    for (int i = 0; i < rest.size(); ++i) {
        if (rest[i] == u"--user-id" && i + 1 < rest.size()) {
            account.userId = rest[++i];
        } else if (rest[i] == u"--login" && i + 1 < rest.size()) {
            account.login = rest[++i];
        } else if (rest[i] == u"--live") {
            twitch.setLive(true);
        } else if (rest[i] == u"--https") {
            QString why;
            if (!pki.create(&why)) {
                std::fprintf(stderr, "twitchstandin_helper: %s\n", qPrintable(why));
                return 1;
            }
            twitch.http().useTls(pki.serverConfiguration());
        } else {
            std::fprintf(stderr,
                         "usage: twitchstandin_helper [--port N] [--client-id ID] [--client-secret S] "
                         "[--token ACCESS[:REFRESH]] [--scopes \"A B\"] [--expires-in S] [--deny ERROR[:TEXT]] "
                         "[--script FILE] [--user-id ID] [--login NAME] [--live] [--https]\n(client id %s)\n",
                         qPrintable(twitch.clientId()));
            return 2;
        }
    }
    twitch.setAccount(account);
    return standinhelper::run(
        app, twitch, port,
        [&twitch] {
            return QJsonObject{{"TAVREL_TEST_TWITCH_OAUTH_BASE", twitch.oauthBase()},
                               {"TAVREL_TEST_TWITCH_HELIX_BASE", twitch.helixBase()},
                               {"TWITCH_ZODIDIV_CLIENT_ID", twitch.clientId()},
                               {"TWITCH_ZODIDIV_CLIENT_SECRET", twitch.clientSecret()}};
        },
        twitch.http().isTls() ? QJsonObject{{"caFile", pki.caPath()}} : QJsonObject());
}
