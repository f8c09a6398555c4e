#pragma once

#include <QString>
#include <QStringList>

// Where the platform services send their requests. Each built-in base can be
// replaced for tests through an environment variable, read when a service is
// constructed; a replacement is taken only when it points at this machine
// (http or https, no user info, host "localhost" or a loopback address), so
// a stray variable can never send tokens or client secrets to another host.
namespace endpoints {

// https://id.twitch.tv/oauth2, or TAVREL_TEST_TWITCH_OAUTH_BASE.
QString twitchOAuthBase();
// https://api.twitch.tv/helix, or TAVREL_TEST_TWITCH_HELIX_BASE.
QString twitchHelixBase();
// https://ingest.twitch.tv/ingests, or TAVREL_TEST_TWITCH_INGESTS_URL.
QString twitchIngestListUrl();
// https://oauth2.googleapis.com, or TAVREL_TEST_GOOGLE_OAUTH_BASE.
QString googleOAuthBase();
// https://www.googleapis.com/youtube/v3, or TAVREL_TEST_YOUTUBE_API_BASE.
QString youTubeApiBase();
// wss://eventsub.wss.twitch.tv/ws, or TAVREL_TEST_TWITCH_EVENTSUB_URL (ws or wss).
QString twitchEventSubUrl();

inline const QString kTwitchOAuthBase = QStringLiteral("https://id.twitch.tv/oauth2");
inline const QString kTwitchHelixBase = QStringLiteral("https://api.twitch.tv/helix");
inline const QString kTwitchIngestListUrl = QStringLiteral("https://ingest.twitch.tv/ingests");
inline const QString kGoogleOAuthBase = QStringLiteral("https://oauth2.googleapis.com");
inline const QString kGoogleAuthorizeUrl = QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth");
inline const QString kYouTubeApiBase = QStringLiteral("https://www.googleapis.com/youtube/v3");
inline const QString kTwitchEventSubUrl = QStringLiteral("wss://eventsub.wss.twitch.tv/ws");

// The value of `variable` when it is set and a loopback base (trailing
// slashes removed), else `builtIn`. An ignored value is reported once per
// call as a warning that names the variable only.
QString testOverride(const char *variable, const QString &builtIn,
                     const QStringList &schemes = {QStringLiteral("http"), QStringLiteral("https")});

// One of `schemes`, no user info, no query or fragment, host "localhost" or
// a loopback address.
bool isLoopbackBase(const QString &url, const QStringList &schemes = {QStringLiteral("http"), QStringLiteral("https")});

} // namespace endpoints
