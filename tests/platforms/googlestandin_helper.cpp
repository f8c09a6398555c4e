// The Google stand-in as a program, for trying the application's YouTube
// sign-in without Google: serves Google's OAuth endpoints and the YouTube
// Data API's channel lookup on 127.0.0.1 until it is stopped, grants every
// consent at once (unless told to deny it) and logs every request as a JSON
// line. Start the application with the variables of its first line.
//
//   googlestandin_helper [common options] [--channel ID:TITLE]... [--no-channel]
//
// The common options are described in tests/oauthstandinhelper.h.
#include "tests/googlestandin.h"
#include "tests/oauthstandinhelper.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    GoogleStandIn google;
    quint16 port = 0;
    QStringList rest;
    QString why;
    if (!standinhelper::applyCommon(google, app.arguments(), {GoogleStandIn::kYouTubeScope}, &port, &rest, &why)) {
        std::fprintf(stderr, "googlestandin_helper: %s\n", qPrintable(why));
        return 2;
    }
    QList<OAuthStandInAccount> channels{google.account()};
    bool named = false;
    for (int i = 0; i < rest.size(); ++i) {
        if (rest[i] == u"--channel" && i + 1 < rest.size()) {
            const QString value = rest[++i];
            if (!named)
                channels.clear();
            named = true;
            channels.append({value.section(u':', 0, 0), value.section(u':', 1), {}});
        } else if (rest[i] == u"--no-channel") {
            channels.clear();
            named = true;
        } else {
            std::fprintf(stderr, "usage: googlestandin_helper [--port N] [--client-id ID] [--client-secret S] "
                                 "[--token ACCESS[:REFRESH]] [--scopes \"A B\"] [--expires-in S] [--deny ERROR[:TEXT]] "
                                 "[--script FILE] [--channel ID:TITLE]... [--no-channel]\n");
            return 2;
        }
    }
    google.setChannels(channels);
    return standinhelper::run(app, google, port, [&google] {
        return QJsonObject{{"TAVREL_TEST_GOOGLE_OAUTH_BASE", google.oauthBase()},
                           {"TAVREL_TEST_YOUTUBE_API_BASE", google.apiBase()},
                           {"YOUTUBE_TAVREL_CLIENT_ID", google.clientId()},
                           {"YOUTUBE_TAVREL_CLIENT_SECRET", google.clientSecret()}};
    });
}
