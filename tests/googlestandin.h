#pragma once

// The one stand-in for Google (OAuth and the YouTube Data API v3), on
// 127.0.0.1, in Google's wire formats:
//   GET  /authorize, /o/oauth2/v2/auth  the consent page, answered with its
//                           302 back to the redirect URI (state, code, scope;
//                           or error). A refresh token is issued only for
//                           access_type=offline.
//   POST /token             authorization_code and refresh_token grants:
//                           {access_token, expires_in, refresh_token (code
//                           exchange only), scope: "a b", token_type:
//                           "Bearer"}, or 400 {"error":"invalid_grant", ...}
//   POST /revoke            token
//   GET  /youtube/v3/channels?part=id,snippet&mine=true  with "Authorization:
//                           Bearer <token>": the user's channels, or Google's
//                           error object (401, 403)
// Point the application at it with TAVREL_TEST_GOOGLE_OAUTH_BASE=oauthBase()
// and TAVREL_TEST_YOUTUBE_API_BASE=apiBase().
//
// Adding a Data API endpoint: a handler method here, registered in the
// constructor with m_http.route(method, "/youtube/v3/...", ...); check the
// caller with `bearer(request)` and answer failures with googlewire::apiError.
// Tests script failures with http().scriptNext(path, reply). The helper
// program (tests/platforms/googlestandin_helper.cpp) serves whatever is
// registered here.

#include "tests/oauthstandin.h"

namespace googlewire {

inline QJsonObject oauthError(const QString &error, const QString &description)
{
    return {{"error", error}, {"error_description", description}};
}

// The API's error object: {"error": {"code", "message", "errors": [...], "status"}}.
inline QJsonObject apiError(int code, const QString &reason, const QString &message, const QString &status)
{
    return {{"error", QJsonObject{{"code", code},
                                  {"message", message},
                                  {"errors", QJsonArray{QJsonObject{
                                                 {"message", message}, {"domain", "global"}, {"reason", reason}}}},
                                  {"status", status}}}};
}

inline HttpStandInReply unauthenticated()
{
    return HttpStandInReply::json(
        apiError(401, QStringLiteral("authError"),
                 QStringLiteral("Request had invalid authentication credentials. Expected OAuth 2 access token, "
                                "login cookie or other valid authentication credential."),
                 QStringLiteral("UNAUTHENTICATED")),
        401);
}

inline HttpStandInReply forbidden()
{
    return HttpStandInReply::json(apiError(403, QStringLiteral("insufficientPermissions"),
                                           QStringLiteral("Request had insufficient authentication scopes."),
                                           QStringLiteral("PERMISSION_DENIED")),
                                  403);
}

inline QJsonObject channel(const OAuthStandInAccount &account)
{
    return {{"kind", "youtube#channel"},
            {"etag", "standin-etag"},
            {"id", account.userId},
            {"snippet", QJsonObject{{"title", account.login},
                                    {"description", ""},
                                    {"publishedAt", "2020-01-01T00:00:00Z"},
                                    {"localized", QJsonObject{{"title", account.login}, {"description", ""}}}}}};
}

// A channel list; the API leaves "items" out when there is none.
inline QJsonObject channelList(const QJsonArray &items)
{
    QJsonObject list{{"kind", "youtube#channelListResponse"},
                     {"etag", "standin-etag"},
                     {"pageInfo", QJsonObject{{"totalResults", items.size()}, {"resultsPerPage", 5}}}};
    if (!items.isEmpty())
        list.insert("items", items);
    return list;
}

} // namespace googlewire

class GoogleStandIn : public OAuthStandIn
{
public:
    static inline const QString kYouTubeScope = QStringLiteral("https://www.googleapis.com/auth/youtube.force-ssl");

    GoogleStandIn()
    {
        m_clientId = QStringLiteral("123456789012-standin0a1b2c3d4e5f.apps.googleusercontent.com");
        m_clientSecret = QStringLiteral("GOCSPX-standin_Secret-0123456789");
        m_account = {QStringLiteral("UCstandin0123456789abcdE"), QStringLiteral("Tavrel Test Channel"), {}};
        m_channels = {m_account};
        m_accessLifetimeSeconds = 3599;
        serveOAuth({"/authorize", "/o/oauth2/v2/auth"}, "/token", "/revoke");
        m_http.route("GET", "/youtube/v3/channels",
                     [this](const HttpStandInRequest &request) { return channels(request); });
    }

    QString oauthBase() const { return url(); }
    QString apiBase() const { return url() + QStringLiteral("/youtube/v3"); }

    // The channels of the signed-in user; none gives a list without items.
    void setChannels(const QList<OAuthStandInAccount> &channels) { m_channels = channels; }

protected:
    HttpStandInReply refusal(Refusal refusal, const QString &detail) const override
    {
        using googlewire::oauthError;
        switch (refusal) {
        case Refusal::InvalidClient:
        case Refusal::InvalidClientSecret:
            return HttpStandInReply::json(oauthError("invalid_client", "Unauthorized"), 401);
        case Refusal::InvalidCode:
            return HttpStandInReply::json(oauthError("invalid_grant", "Malformed auth code."), 400);
        case Refusal::RedirectMismatch:
            return HttpStandInReply::json(oauthError("redirect_uri_mismatch", "Bad Request"), 400);
        case Refusal::InvalidVerifier:
            return HttpStandInReply::json(oauthError("invalid_grant", "Invalid code verifier."), 400);
        case Refusal::InvalidRefreshToken:
            return HttpStandInReply::json(oauthError("invalid_grant", "Token has been expired or revoked."), 400);
        case Refusal::UnsupportedGrant:
            return HttpStandInReply::json(oauthError("unsupported_grant_type", "Invalid grant_type: " + detail), 400);
        case Refusal::BadRequest:
            break;
        }
        return HttpStandInReply::json(oauthError("invalid_request", "Bad Request"), 400);
    }
    QJsonObject tokenReply(const Issued &issued, const QStringList &scopes) const override
    {
        QJsonObject reply{{"access_token", issued.accessToken},
                          {"expires_in", m_accessLifetimeSeconds},
                          {"scope", scopes.join(u' ')},
                          {"token_type", "Bearer"}};
        if (!issued.refreshToken.isEmpty())
            reply.insert("refresh_token", issued.refreshToken);
        return reply;
    }
    HttpStandInReply revoked(bool known) const override
    {
        return known ? HttpStandInReply::json({})
                     : HttpStandInReply::json(googlewire::oauthError("invalid_token", "Token expired or revoked"), 400);
    }
    QList<QPair<QString, QString>> consentQuery(const QString &code, const QStringList &scopes,
                                                const QString &state) const override
    {
        return {{"state", state}, {"code", code}, {"scope", scopes.join(u' ')}};
    }
    QList<QPair<QString, QString>> denialQuery(const QString &error, const QString &description,
                                               const QString &state) const override
    {
        QList<QPair<QString, QString>> query{{"error", error}};
        if (!description.isEmpty())
            query.append({"error_description", description});
        query.append({"state", state});
        return query;
    }
    // Google's codes and refresh tokens hold "/": they must be escaped in a
    // form body.
    QString newCode() const override { return randomText(QStringLiteral("4/0A"), 70, kTokenAlphabet); }
    QString newAccessToken() const override { return randomText(QStringLiteral("ya29."), 120, kTokenAlphabet); }
    QString newRefreshToken() const override { return randomText(QStringLiteral("1//0g"), 90, kTokenAlphabet); }
    bool wantsOffline(const HttpStandInRequest &request) const override
    {
        return request.queryValue(QStringLiteral("access_type")) == u"offline";
    }

private:
    static constexpr const char *kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

    HttpStandInReply channels(const HttpStandInRequest &request)
    {
        const std::optional<Token> token = bearer(request);
        if (!token)
            return googlewire::unauthenticated();
        if (!token->scopes.contains(kYouTubeScope))
            return googlewire::forbidden();
        const QStringList parts = request.queryValue(QStringLiteral("part")).split(u',');
        if (request.queryValue(QStringLiteral("mine")) != u"true" || !parts.contains(u"id") ||
            !parts.contains(u"snippet")) {
            violation(QStringLiteral("channels: expected part=id,snippet and mine=true"));
            return HttpStandInReply::json(googlewire::apiError(400, QStringLiteral("invalidParameter"),
                                                               QStringLiteral("Invalid parameters"),
                                                               QStringLiteral("INVALID_ARGUMENT")),
                                          400);
        }
        QJsonArray items;
        for (const OAuthStandInAccount &channel : std::as_const(m_channels))
            items.append(googlewire::channel(channel));
        return HttpStandInReply::json(googlewire::channelList(items));
    }

    QList<OAuthStandInAccount> m_channels;
};
