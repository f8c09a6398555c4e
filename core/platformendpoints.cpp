/*
 * Gives each service's base URL. An environment variable replaces it only when it names an address
 * on this machine, so tests can use a local server. Each accessor names its variable and its
 * built-in value; testOverride reads the variable, checks it, and falls back with a warning.
 */
#include "core/platformendpoints.h"

#include "core/logcategories.h"

#include <QHostAddress>
#include <QUrl>

namespace endpoints {

QString twitchOAuthBase()
{
    return testOverride("TAVREL_TEST_TWITCH_OAUTH_BASE", kTwitchOAuthBase);
}

QString twitchHelixBase()
{
    return testOverride("TAVREL_TEST_TWITCH_HELIX_BASE", kTwitchHelixBase);
}

QString twitchIngestListUrl()
{
    return testOverride("TAVREL_TEST_TWITCH_INGESTS_URL", kTwitchIngestListUrl);
}

QString googleOAuthBase()
{
    return testOverride("TAVREL_TEST_GOOGLE_OAUTH_BASE", kGoogleOAuthBase);
}

QString youTubeApiBase()
{
    return testOverride("TAVREL_TEST_YOUTUBE_API_BASE", kYouTubeApiBase);
}

QString twitchEventSubUrl()
{
    // The event connection is a WebSocket, so its override passes ws and wss as the accepted
    // schemes.
    return testOverride("TAVREL_TEST_TWITCH_EVENTSUB_URL", kTwitchEventSubUrl,
                        {QStringLiteral("ws"), QStringLiteral("wss")});
}

bool isLoopbackBase(const QString &text, const QStringList &schemes)
{
    // StrictMode makes malformed text invalid rather than corrected. A base with user info, a
    // query or a fragment is refused.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || !schemes.contains(url.scheme()) || !url.userInfo().isEmpty() || url.hasQuery() ||
        url.hasFragment())
        return false;
    const QString host = url.host();
    // "localhost" is accepted in any case. Any other host must be a literal loopback address, so a
    // name that only resolves to loopback is refused.
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

QString testOverride(const char *variable, const QString &builtIn, const QStringList &schemes)
{
    QString value = qEnvironmentVariable(variable).trimmed();
    if (value.isEmpty())
        return builtIn;
    if (!isLoopbackBase(value, schemes)) {
        qCWarning(lcSignIn, "%s ignored: only an %s address on this machine is accepted", variable,
                  qPrintable(schemes.join(u'/')));
        return builtIn;
    }
    while (value.endsWith(u'/'))
        value.chop(1);
    return value;
}

} // namespace endpoints
