#include "platforms/youtubeauth.h"

#include "core/platformendpoints.h"

#include <QJsonArray>
#include <QNetworkRequest>
#include <QUrlQuery>

namespace {

OAuthSignIn::Service youTubeService()
{
    OAuthSignIn::Service service;
    service.tokenFile = OAuthTokenFile::Service::YouTube;
    service.site = OAuthCallbackListener::youTube();
    service.clientIdName = QStringLiteral("YOUTUBE_TAVREL_CLIENT_ID");
    service.clientSecretName = QStringLiteral("YOUTUBE_TAVREL_CLIENT_SECRET");
    service.redirectHost = QStringLiteral("127.0.0.1");
    service.defaultPort = 0;
    service.validateIntervalMs = YouTubeAuth::kValidateIntervalMs;
    service.refreshMarginSeconds = YouTubeAuth::kRefreshMarginSeconds;
    service.repliesEndWithSignIn = true;
    service.scopeMayBeString = true;
    service.name = QStringLiteral("YouTube");
    return service;
}

const QString kLookupRejected = QStringLiteral("Google session expired; connect again");

} // namespace

YouTubeAuth::YouTubeAuth(QObject *parent)
    : OAuthSignIn(youTubeService(), endpoints::googleOAuthBase(), parent), m_apiBase(endpoints::youTubeApiBase())
{
}

QUrl YouTubeAuth::buildAuthorizeUrl(const QString &redirectUri, const oauthflow::Attempt &attempt) const
{
    // Google's consent page lives on another host than its token endpoint;
    // a stand-in for tests serves both.
    const QString endpoint = oauthBase() == endpoints::kGoogleOAuthBase ? endpoints::kGoogleAuthorizeUrl
                                                                        : oauthBase() + QStringLiteral("/authorize");
    return oauthflow::withQuery(
        endpoint, oauthflow::authorizeItems(clientId(), redirectUri, kScope, attempt) +
                      QList<QPair<QString, QString>>{{QStringLiteral("access_type"), QStringLiteral("offline")},
                                                     {QStringLiteral("prompt"), QStringLiteral("consent")}});
}

bool YouTubeAuth::refreshDue() const
{
    return renewalDue();
}

bool YouTubeAuth::readyForRequest()
{
    if (m_tokens.accessToken.isEmpty() || m_tokens.userId.isEmpty())
        return false;
    if (refreshDue()) {
        refreshNow();
        return false;
    }
    return !m_refreshing;
}

void YouTubeAuth::validateNow()
{
    if (m_tokens.accessToken.isEmpty()) {
        setBusy(false);
        emit authChanged();
        return;
    }
    if (refreshDue()) {
        refreshNow();
        return;
    }
    QUrl url(m_apiBase + QStringLiteral("/channels"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("part"), QStringLiteral("id,snippet"));
    query.addQueryItem(QStringLiteral("mine"), QStringLiteral("true"));
    url.setQuery(query);
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + m_tokens.accessToken.toUtf8());
    const QString token = m_tokens.accessToken;
    get(request, [this, token](const Reply &reply) { onChannelLookup(reply, token); });
}

void YouTubeAuth::onChannelLookup(const Reply &reply, const QString &usedToken)
{
    // An answer about a token that has been replaced since says nothing about
    // the one held now (its own lookup follows the replacement).
    if (usedToken != m_tokens.accessToken)
        return;
    setBusy(false);

    if (reply.httpStatus == 401) {
        // The token itself is refused: the sign-in ends and the user
        // connects again. No refresh is tried from here; a 401 from the
        // broadcast service's own requests is what asks for one.
        endSession(kLookupRejected);
        return;
    }
    // Anything but a channel list (an error status, a redirect, a captive
    // portal's page) leaves the sign-in as it is.
    if (!reply.transferOk || reply.httpStatus != 200 || !reply.isObject) {
        setStatus(QStringLiteral("YouTube channel lookup failed; check API access and account eligibility"));
        return;
    }
    const QJsonArray items = reply.json.value(QLatin1String("items")).toArray();
    if (items.isEmpty()) {
        signOut();
        setStatus(QStringLiteral("This Google account has no accessible YouTube channel"));
        return;
    }
    const QJsonObject channel = items.first().toObject();
    const QString channelId = channel.value(QLatin1String("id")).toString();
    if (channelId.isEmpty()) {
        setStatus(QStringLiteral("YouTube channel lookup failed; check API access and account eligibility"));
        return;
    }
    const QString title = channel.value(QLatin1String("snippet")).toObject().value(QLatin1String("title")).toString();
    m_tokens.userId = channelId;
    m_tokens.displayName = title;
    m_tokens.login = title;
    m_tokenFromRefresh.clear();
    saveToken();
    setStatus(QStringLiteral("Connected to %1").arg(title));
    emit authChanged();
    emit tokenUpdated();
}
