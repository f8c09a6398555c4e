/*
 * Fits the shared OAuth sign-in flow to Twitch and adds Twitch's token check. The constructor
 * hands twitchService() and the possibly overridden OAuth base to OAuthSignIn, and
 * buildAuthorizeUrl sends the scopes joined by spaces. validateNow sends the held access token to
 * /validate. onValidated acts only if that token is still the one held: on a 401 it ends or
 * refreshes the session, and on any other failure it keeps the tokens. Otherwise it records the
 * identity, scopes and expiry, saves them and signals the change.
 */
#include "platforms/twitchauth.h"

#include "core/platformendpoints.h"
#include "platforms/twitchchannel.h"

#include <QJsonArray>
#include <QNetworkRequest>
#include <QUrlQuery>

namespace {

OAuthSignIn::Service twitchService()
{
    OAuthSignIn::Service service;
    service.tokenFile = OAuthTokenFile::Service::Twitch;
    service.site = OAuthCallbackListener::twitch();
    service.clientIdName = QStringLiteral("TWITCH_ZODIDIV_CLIENT_ID");
    service.clientSecretName = QStringLiteral("TWITCH_ZODIDIV_CLIENT_SECRET");
    service.redirectHost = QStringLiteral("localhost");
    service.defaultPort = TwitchAuth::kDefaultPort;
    service.validateIntervalMs = TwitchAuth::kValidateIntervalMs;
    // "Less than 900 s left" in whole seconds.
    service.refreshMarginSeconds = TwitchAuth::kRefreshBelowSeconds - 1;
    service.repliesEndWithSignIn = false;
    service.scopeMayBeString = false;
    service.name = QStringLiteral("Twitch");
    return service;
}

const QString kTokenRejected = QStringLiteral("Twitch token expired or revoked");

} // namespace

TwitchAuth::TwitchAuth(QObject *parent) : OAuthSignIn(twitchService(), endpoints::twitchOAuthBase(), parent) {}

QStringList TwitchAuth::requiredScopes()
{
    return QStringList{QStringLiteral("channel:read:stream_key"), QStringLiteral("user:read:chat"),
                       QStringLiteral("user:write:chat"), QStringLiteral("user:bot")} +
           TwitchChannel::channelScopes();
}

QUrl TwitchAuth::buildAuthorizeUrl(const QString &redirectUri, const oauthflow::Attempt &attempt) const
{
    return oauthflow::withQuery(
        oauthBase() + QStringLiteral("/authorize"),
        oauthflow::authorizeItems(clientId(), redirectUri, requiredScopes().join(u' '), attempt));
}

void TwitchAuth::validateNow()
{
    // With no token there is nothing to check, so the busy flag is cleared and listeners are told
    // at once.
    if (m_tokens.accessToken.isEmpty()) {
        setBusy(false);
        emit authChanged();
        return;
    }
    QNetworkRequest request(QUrl(oauthBase() + QStringLiteral("/validate")));
    request.setRawHeader("Authorization", "OAuth " + m_tokens.accessToken.toUtf8());
    // The token is captured by value so that onValidated can tell whether the reply still concerns
    // the token held when it arrives.
    const QString token = m_tokens.accessToken;
    get(request, [this, token](const Reply &reply) { onValidated(reply, token); });
}

void TwitchAuth::onValidated(const Reply &reply, const QString &validatedToken)
{
    // An answer about a token that has been replaced since says nothing about
    // the one held now (its own validation follows the replacement).
    if (validatedToken != m_tokens.accessToken)
        return;

    if (reply.httpStatus == 401) {
        // The session ends when there is no refresh token or when the rejected token equals
        // m_tokenFromRefresh, so a token just obtained by refresh is not refreshed again;
        // otherwise a refresh is tried.
        if (m_tokens.refreshToken.isEmpty() || validatedToken == m_tokenFromRefresh)
            endSession(kTokenRejected);
        else
            refreshNow();
        return;
    }
    const QString userId = reply.json.value(QLatin1String("user_id")).toString();
    if (!reply.transferOk || reply.httpStatus != 200 || userId.isEmpty()) {
        // A page that is not Twitch's answer (a captive portal's, say) must
        // not wipe the identity: the tokens stay and the next check tries again.
        setBusy(false);
        setStatus(QStringLiteral("Token validation error: %1")
                      .arg(reply.transferOk ? QStringLiteral("unexpected reply") : reply.errorString));
        return;
    }

    adoptClientId(reply.json.value(QLatin1String("client_id")).toString());
    m_tokens.userId = userId;
    m_tokens.login = reply.json.value(QLatin1String("login")).toString();
    // The login stands in as the display name only when none is known.
    if (m_tokens.displayName.isEmpty())
        m_tokens.displayName = m_tokens.login;
    const QJsonValue scopes = reply.json.value(QLatin1String("scopes"));
    // The scope list is replaced only when the reply carries an array; otherwise the saved list
    // stays.
    if (scopes.isArray()) {
        m_tokens.scopes.clear();
        for (const QJsonValue &scope : scopes.toArray())
            m_tokens.scopes << scope.toString();
    }
    const std::optional<qint64> lifetime = wholeSeconds(reply.json.value(QLatin1String("expires_in")));
    // Expiry changes only for a positive lifetime. For example, expires_in 5000 at now 1000 gives
    // expiresAt 6000; any other value leaves the old expiry and schedules nothing.
    if (lifetime && *lifetime > 0) {
        m_tokens.expiresAt = nowSeconds() + *lifetime;
        scheduleRenewal();
    }
    // Accepted: a later rejection of this token may be answered by a refresh.
    m_tokenFromRefresh.clear();
    setBusy(false);
    saveToken();
    setStatus(QStringLiteral("Signed in as %1").arg(m_tokens.login));
    emit authChanged();
    emit tokenUpdated();
    // The refresh comes after saving and signalling, so the validated identity is stored even when
    // the token is already within the renewal margin.
    if (lifetime && *lifetime > 0 && renewalDue() && !m_tokens.refreshToken.isEmpty())
        refreshNow();
}
