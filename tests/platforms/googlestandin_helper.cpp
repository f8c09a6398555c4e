// The Google stand-in as a program, for trying the application's YouTube
// sign-in and broadcast service without Google: serves Google's OAuth
// endpoints and the YouTube Data API (channel lookup, broadcasts, streams,
// live chat) on 127.0.0.1 until it is stopped, grants every consent at once
// (unless told to deny it) and logs every request as a JSON line. Start the
// application with the variables of its first line.
//
//   googlestandin_helper [common options] [--channel ID:TITLE]... [--no-channel]
//                        [--ingest RTMPS_ADDRESS] [--polling-ms N|none]
//
// --ingest names the RTMPS address that new streams report (for a local
// ingest such as rtmps://localhost:PORT/live2), --polling-ms the
// pollingIntervalMillis of every chat page ("none" leaves it out).
//
// Lines on standard input act as YouTube would:
//   active [STREAM_ID]     the ingest receives media: streamStatus "active"
//   inactive [STREAM_ID]   ... and stops: "ready"
//   chat AUTHOR: TEXT      a viewer writes in the newest broadcast's chat
// Each is answered with {"command": line, "ok": bool}.
//
// The common options are described in tests/oauthstandinhelper.h.
#include "tests/googlestandin.h"
#include "tests/oauthstandinhelper.h"

#include <QSocketNotifier>

#include <unistd.h>

namespace {

bool runCommand(GoogleStandIn &google, const QString &line)
{
    const QString verb = line.section(u' ', 0, 0);
    const QString rest = line.section(u' ', 1).trimmed();
    if (verb == u"active" || verb == u"inactive") {
        google.live().setStreamActive(verb == u"active", rest);
        return true;
    }
    if (verb == u"chat" && rest.contains(u':')) {
        const QList<QJsonObject> broadcasts = google.live().broadcasts();
        if (broadcasts.isEmpty())
            return false;
        const QString chatId = broadcasts.first().value("snippet").toObject().value("liveChatId").toString();
        google.live().addChatMessage(chatId, rest.section(u':', 0, 0).trimmed(), rest.section(u':', 1).trimmed());
        return true;
    }
    return false;
}

} // namespace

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
        } else if (rest[i] == u"--ingest" && i + 1 < rest.size()) {
            google.live().rtmpsIngestionAddress = rest[++i];
        } else if (rest[i] == u"--polling-ms" && i + 1 < rest.size()) {
            const QString value = rest[++i];
            google.live().pollingIntervalMillis = value == u"none" ? std::nullopt : std::optional<int>(value.toInt());
        } else {
            std::fprintf(stderr, "usage: googlestandin_helper [--port N] [--client-id ID] [--client-secret S] "
                                 "[--token ACCESS[:REFRESH]] [--scopes \"A B\"] [--expires-in S] [--deny ERROR[:TEXT]] "
                                 "[--script FILE] [--channel ID:TITLE]... [--no-channel] [--ingest RTMPS_ADDRESS] "
                                 "[--polling-ms N|none]\n");
            return 2;
        }
    }
    google.setChannels(channels);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &input, [&] {
        char chunk[4096];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) {
            input.setEnabled(false); // standard input closed: serve on
            return;
        }
        pending.append(chunk, got);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(end)).trimmed();
            pending.remove(0, end + 1);
            if (!line.isEmpty())
                standinhelper::printLine({{"command", line}, {"ok", runCommand(google, line)}});
        }
    });
    return standinhelper::run(app, google, port, [&google] {
        return QJsonObject{{"TAVREL_TEST_GOOGLE_OAUTH_BASE", google.oauthBase()},
                           {"TAVREL_TEST_YOUTUBE_API_BASE", google.apiBase()},
                           {"YOUTUBE_TAVREL_CLIENT_ID", google.clientId()},
                           {"YOUTUBE_TAVREL_CLIENT_SECRET", google.clientSecret()}};
    });
}
