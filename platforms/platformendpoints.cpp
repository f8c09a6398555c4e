/*
 * Supplies the base addresses of the Twitch and Google sign-in and API services. Each can be
 * replaced through an environment variable, but only by an http or https address on this machine;
 * any other value is logged and the built-in base is used.
 */
#include "platforms/platformendpoints.h"

#include "app/logcategories.h"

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

QString googleOAuthBase()
{
    return testOverride("TAVREL_TEST_GOOGLE_OAUTH_BASE", kGoogleOAuthBase);
}

QString youTubeApiBase()
{
    return testOverride("TAVREL_TEST_YOUTUBE_API_BASE", kYouTubeApiBase);
}

bool isLoopbackBase(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") || !url.userInfo().isEmpty() ||
        url.hasQuery() || url.hasFragment())
        return false;
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

QString testOverride(const char *variable, const QString &builtIn)
{
    QString value = qEnvironmentVariable(variable).trimmed();
    if (value.isEmpty())
        return builtIn;
    if (!isLoopbackBase(value)) {
        qCWarning(lcSignIn, "%s ignored: only an http(s) address on this machine is accepted", variable);
        return builtIn;
    }
    while (value.endsWith(u'/'))
        value.chop(1);
    return value;
}

} // namespace endpoints
