#pragma once

// The one stand-in for Twitch, on 127.0.0.1, in Twitch's wire formats:
//   GET  /oauth2/authorize  the consent page, answered with its 302 back to
//                           the redirect URI (code, scope, state; or error)
//   POST /oauth2/token      authorization_code and refresh_token grants:
//                           {access_token, expires_in, refresh_token,
//                           scope: [...], token_type: "bearer"}, or
//                           {"status":400,"message":"Invalid refresh token"}
//   POST /oauth2/revoke     client_id and token
//   GET  /oauth2/validate   "Authorization: OAuth <token>": {client_id, login,
//                           scopes, user_id, expires_in}, or 401
//   GET  /helix/streams/key ?broadcaster_id=<the token's user>:
//                           {data: [{stream_key: "live_<user id>_<random>"}]}
//   GET  /ingests           {_links, ingests: [{_id, availability, default,
//                           id, name, priority, url_template,
//                           url_template_secure}]} (setIngests)
// Point the application at it with TAVREL_TEST_TWITCH_OAUTH_BASE=oauthBase()
// (and TAVREL_TEST_TWITCH_HELIX_BASE=helixBase() for the API,
// TAVREL_TEST_TWITCH_INGESTS_URL=ingestsUrl() for the ingest list).
//
// Adding an endpoint (Helix, say): a handler method here, registered in the
// constructor with m_http.route("GET", "/helix/...", ...). `helixCaller`
// checks the token and Client-Id the way Helix does; answer failures with
// `helixError`. Tests script failures with http().scriptNext(path, reply).
// The helper program (tests/platforms/twitchstandin_helper.cpp) serves
// whatever is registered here.

#include "tests/oauthstandin.h"

namespace twitchwire {

inline QJsonObject error(int status, const QString &message)
{
    return {{"status", status}, {"message", message}};
}

inline QJsonObject tokenReply(const QString &accessToken, const QString &refreshToken, const QJsonValue &expiresIn,
                              const QStringList &scopes)
{
    QJsonObject reply{
        {"access_token", accessToken}, {"scope", QJsonArray::fromStringList(scopes)}, {"token_type", "bearer"}};
    if (!refreshToken.isEmpty())
        reply.insert("refresh_token", refreshToken);
    if (!expiresIn.isUndefined())
        reply.insert("expires_in", expiresIn);
    return reply;
}

// The validation answer; an undefined `expiresIn` leaves the member out.
inline QJsonObject validateReply(const QString &clientId, const OAuthStandInAccount &account, const QStringList &scopes,
                                 const QJsonValue &expiresIn)
{
    QJsonObject reply{{"client_id", clientId},
                      {"login", account.login},
                      {"scopes", QJsonArray::fromStringList(scopes)},
                      {"user_id", account.userId}};
    if (!expiresIn.isUndefined())
        reply.insert("expires_in", expiresIn);
    return reply;
}

} // namespace twitchwire

class TwitchStandIn : public OAuthStandIn
{
public:
    TwitchStandIn()
    {
        m_clientId = QStringLiteral("gp762nuuoqcoxypju8c569th9wz7q5");
        m_clientSecret = QStringLiteral("41vpdji4e9gif29md0ouet6fktd2");
        m_account = {QStringLiteral("141981764"), QStringLiteral("tavrelcaster"), QStringLiteral("TavrelCaster")};
        // Twitch hands out a new refresh token with every refresh.
        m_rotateRefreshTokens = true;
        serveOAuth({"/oauth2/authorize"}, "/oauth2/token", "/oauth2/revoke");
        m_http.route("GET", "/oauth2/validate",
                     [this](const HttpStandInRequest &request) { return validate(request); });
        m_http.route("GET", "/helix/streams/key",
                     [this](const HttpStandInRequest &request) { return streamKey(request); });
        m_http.route("GET", "/ingests", [this](const HttpStandInRequest &) { return ingestList(); });
        setIngests({ingest(QStringLiteral("Stand-in: Loopback"),
                           QStringLiteral("rtmp://127.0.0.1:1935/app/{stream_key}"), 1.0, true, 0)});
    }

    QString oauthBase() const { return url() + QStringLiteral("/oauth2"); }
    QString helixBase() const { return url() + QStringLiteral("/helix"); }
    QString ingestsUrl() const { return url() + QStringLiteral("/ingests"); }

    // The stream key of a user, made at its first use.
    QString streamKeyOf(const QString &userId)
    {
        QString &key = m_streamKeys[userId];
        if (key.isEmpty())
            key = QStringLiteral("live_%1_%2").arg(userId, randomText({}, 30, kAlnum));
        return key;
    }
    QStringList streamKeys() const { return m_streamKeys.values(); }

    // The ingest list's entries, in the order served.
    void setIngests(const QJsonArray &ingests) { m_ingests = ingests; }
    static QJsonObject ingest(const QString &name, const QString &urlTemplate, double availability, bool isDefault,
                              int priority)
    {
        static int id = 0;
        ++id;
        QString secure = urlTemplate;
        secure.replace(QStringLiteral("rtmp://"), QStringLiteral("rtmps://"));
        return {{"_id", id},
                {"availability", availability},
                {"default", isDefault},
                {"id", id},
                {"name", name},
                {"priority", priority},
                {"url_template", urlTemplate},
                {"url_template_secure", secure}};
    }

    // The token of a Helix request ("Authorization: Bearer" and a matching
    // "Client-Id"), or the 401 Helix answers.
    std::optional<Token> helixCaller(const HttpStandInRequest &request, HttpStandInReply *refusedWith) const
    {
        const std::optional<Token> token = bearer(request);
        if (!token || QString::fromUtf8(request.header("client-id")) != token->clientId) {
            *refusedWith = helixError(401, QStringLiteral("Unauthorized"), QStringLiteral("Invalid OAuth token"));
            return std::nullopt;
        }
        return token;
    }
    static HttpStandInReply helixError(int status, const QString &error, const QString &message)
    {
        return HttpStandInReply::json({{"error", error}, {"status", status}, {"message", message}}, status);
    }

protected:
    HttpStandInReply refusal(Refusal refusal, const QString &) const override
    {
        switch (refusal) {
        case Refusal::InvalidClient:
            return HttpStandInReply::json(twitchwire::error(400, QStringLiteral("invalid client")), 400);
        case Refusal::InvalidClientSecret:
            return HttpStandInReply::json(twitchwire::error(403, QStringLiteral("invalid client secret")), 403);
        case Refusal::InvalidRefreshToken:
            return HttpStandInReply::json(twitchwire::error(400, QStringLiteral("Invalid refresh token")), 400);
        case Refusal::InvalidCode:
        case Refusal::RedirectMismatch:
        case Refusal::InvalidVerifier:
            return HttpStandInReply::json(twitchwire::error(400, QStringLiteral("Invalid authorization code")), 400);
        case Refusal::UnsupportedGrant:
            return HttpStandInReply::json(twitchwire::error(400, QStringLiteral("Invalid grant type")), 400);
        case Refusal::BadRequest:
            break;
        }
        return HttpStandInReply::json(twitchwire::error(400, QStringLiteral("Bad Request")), 400);
    }
    QJsonObject tokenReply(const Issued &issued, const QStringList &scopes) const override
    {
        return twitchwire::tokenReply(issued.accessToken, issued.refreshToken, m_accessLifetimeSeconds, scopes);
    }
    HttpStandInReply revoked(bool known) const override
    {
        return known ? HttpStandInReply::raw({}, 200)
                     : HttpStandInReply::json(twitchwire::error(400, QStringLiteral("Invalid token")), 400);
    }
    QList<QPair<QString, QString>> consentQuery(const QString &code, const QStringList &scopes,
                                                const QString &state) const override
    {
        return {{"code", code}, {"scope", scopes.join(u' ')}, {"state", state}};
    }
    QList<QPair<QString, QString>> denialQuery(const QString &error, const QString &description,
                                               const QString &state) const override
    {
        return {{"error", error}, {"error_description", description}, {"state", state}};
    }
    QString newCode() const override { return randomText({}, 30, kLowerAlnum); }
    QString newAccessToken() const override { return randomText({}, 30, kLowerAlnum); }
    QString newRefreshToken() const override { return randomText({}, 50, kLowerAlnum); }

private:
    static constexpr const char *kLowerAlnum = "abcdefghijklmnopqrstuvwxyz0123456789";
    static constexpr const char *kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

    HttpStandInReply streamKey(const HttpStandInRequest &request)
    {
        HttpStandInReply refused;
        const std::optional<Token> token = helixCaller(request, &refused);
        if (!token)
            return refused;
        const QString broadcaster = request.queryValue(QStringLiteral("broadcaster_id"));
        if (broadcaster.isEmpty())
            return helixError(400, QStringLiteral("Bad Request"),
                              QStringLiteral("Missing required parameter \"broadcaster_id\""));
        if (!token->scopes.contains(QStringLiteral("channel:read:stream_key")))
            return helixError(401, QStringLiteral("Unauthorized"),
                              QStringLiteral("Missing scope: channel:read:stream_key"));
        if (broadcaster != token->account.userId)
            return helixError(
                403, QStringLiteral("Forbidden"),
                QStringLiteral("The ID in broadcaster_id must match the user ID found in the request's OAuth token."));
        return HttpStandInReply::json(
            {{"data", QJsonArray{QJsonObject{{"stream_key", streamKeyOf(token->account.userId)}}}}});
    }

    HttpStandInReply ingestList() const
    {
        return HttpStandInReply::json(
            {{"_links", QJsonObject{{"self", url() + QStringLiteral("/ingests")}}}, {"ingests", m_ingests}});
    }

    QHash<QString, QString> m_streamKeys;
    QJsonArray m_ingests;

    HttpStandInReply validate(const HttpStandInRequest &request)
    {
        const QByteArray authorization = request.header("authorization");
        if (authorization.isEmpty())
            return HttpStandInReply::json(twitchwire::error(401, QStringLiteral("missing authorization token")), 401);
        if (!authorization.startsWith("OAuth ")) {
            violation(QStringLiteral("validate: the header must read \"Authorization: OAuth <token>\""));
            return HttpStandInReply::json(twitchwire::error(401, QStringLiteral("invalid access token")), 401);
        }
        const std::optional<Token> token = usableAccessToken(QString::fromUtf8(authorization.mid(6)));
        if (!token)
            return HttpStandInReply::json(twitchwire::error(401, QStringLiteral("invalid access token")), 401);
        const qint64 leftSeconds = (token->expiresAtMs - QDateTime::currentMSecsSinceEpoch()) / 1000;
        return HttpStandInReply::json(
            twitchwire::validateReply(token->clientId, token->account, token->scopes, leftSeconds));
    }
};
