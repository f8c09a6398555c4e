#pragma once

// What an OAuth 2 provider does, for the Twitch and Google stand-ins: the
// consent page (reduced to its redirect back to the application), the token
// endpoint with the authorization-code grant (PKCE S256) and the refresh
// grant, and token revocation. It keeps the codes and tokens it issued, and
// checks every request the way the provider does: the client id and secret,
// the redirect URI against the one of the authorization request, the code
// verifier against the code challenge, single use of codes, the form body's
// content type and encoding. A check that fails is answered as the provider
// answers it and noted in `violations()`, so a test can tell a client fault
// from a scripted failure.
//
// A subclass speaks one provider's dialect (paths, token and error bodies)
// and adds that provider's other endpoints to `m_http`.

#include "tests/httpstandin.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QSet>
#include <QStringList>

#include <cctype>
#include <optional>

struct OAuthStandInAccount
{
    QString userId;
    QString login;
    QString displayName;
};

class OAuthStandIn
{
public:
    struct Token
    {
        QString clientId;
        QStringList scopes;
        OAuthStandInAccount account;
        qint64 expiresAtMs = 0; // access tokens only
        bool active = true;
    };
    struct Issued
    {
        QString accessToken;
        QString refreshToken; // empty when none was issued
    };
    // The token endpoint's refusals, each answered in the provider's words.
    enum class Refusal {
        BadRequest,          // content type, missing members
        UnsupportedGrant,    // grant_type
        InvalidClient,       // unknown client id
        InvalidClientSecret, // wrong or missing secret
        InvalidCode,         // unknown, used or another client's code
        RedirectMismatch,    // redirect_uri differs from the authorization request's
        InvalidVerifier,     // code_verifier does not hash to the code_challenge
        InvalidRefreshToken, // unknown, revoked or rotated-out refresh token
    };

    virtual ~OAuthStandIn() = default;

    bool listen(quint16 port = 0) { return m_http.listen(port); }
    QString url() const { return m_http.url(); }
    QString errorString() const { return m_http.errorString(); }
    HttpStandIn &http() { return m_http; }

    // ---- Set-up -------------------------------------------------------------

    // The registered application. An empty secret makes it a public client
    // that sends none.
    void setClient(const QString &id, const QString &secret)
    {
        m_clientId = id;
        m_clientSecret = secret;
    }
    QString clientId() const { return m_clientId; }
    QString clientSecret() const { return m_clientSecret; }
    void setAccount(const OAuthStandInAccount &account) { m_account = account; }
    OAuthStandInAccount account() const { return m_account; }
    void setAccessLifetimeSeconds(int seconds) { m_accessLifetimeSeconds = seconds; }
    int accessLifetimeSeconds() const { return m_accessLifetimeSeconds; }
    // Whether a refresh also replaces the refresh token (the old one then
    // stops working, as with providers that rotate them).
    void setRotateRefreshTokens(bool rotate) { m_rotateRefreshTokens = rotate; }
    // The user refuses (or the provider fails) the next consent: the browser
    // comes back with "error" (and "error_description" when given).
    void denyNextConsent(const QString &error, const QString &description = {})
    {
        m_denial = qMakePair(error, description);
    }

    // Valid tokens as if the user had signed in in an earlier run.
    Issued issueTokens(const QStringList &scopes, bool withRefreshToken = true)
    {
        Issued issued;
        issued.accessToken = issueAccessToken(scopes);
        if (withRefreshToken)
            issued.refreshToken = issueRefreshToken(scopes);
        return issued;
    }
    // Takes given strings as valid tokens (for a program that cannot share
    // the stand-in's memory: the helper programs).
    void adoptTokens(const QString &accessToken, const QString &refreshToken, const QStringList &scopes)
    {
        m_accessTokens.insert(accessToken, newTokenRecord(scopes, true));
        m_secrets << accessToken;
        if (!refreshToken.isEmpty()) {
            m_refreshTokens.insert(refreshToken, newTokenRecord(scopes, false));
            m_secrets << refreshToken;
        }
    }
    // Every access token issued so far stops working (expired or revoked).
    void revokeAccessTokens()
    {
        for (Token &token : m_accessTokens)
            token.active = false;
    }
    void revokeRefreshTokens()
    {
        for (Token &token : m_refreshTokens)
            token.active = false;
    }

    // ---- Observation --------------------------------------------------------

    // The token a request's "Authorization: Bearer" header names, when it is
    // active and unexpired (for the provider's APIs).
    std::optional<Token> bearer(const HttpStandInRequest &request) const
    {
        const QByteArray authorization = request.header("authorization");
        if (!authorization.startsWith("Bearer "))
            return std::nullopt;
        return usableAccessToken(QString::fromUtf8(authorization.mid(7)));
    }
    std::optional<Token> usableAccessToken(const QString &accessToken) const
    {
        const auto it = m_accessTokens.constFind(accessToken);
        if (it == m_accessTokens.cend() || !it->active || it->expiresAtMs <= clockMs())
            return std::nullopt;
        return *it;
    }
    bool isActiveRefreshToken(const QString &refreshToken) const
    {
        const auto it = m_refreshTokens.constFind(refreshToken);
        return it != m_refreshTokens.cend() && it->active;
    }
    QString lastAccessToken() const { return m_lastAccessToken; }
    QString lastRefreshToken() const { return m_lastRefreshToken; }
    // Token requests seen with this grant_type, answered or not.
    int grantCount(const QString &grantType) const { return m_grantCounts.value(grantType); }
    // Faults of the client that the provider would refuse.
    QStringList violations() const { return m_violations; }
    // Everything that must never show in a log: every code and token issued
    // and the client secret.
    QStringList secrets() const { return m_secrets + QStringList{m_clientSecret}; }

    // Called with every violation as it is found (the helper programs log it).
    std::function<void(const QString &)> onViolation;
    // The wall clock in milliseconds since the Unix epoch that token lifetimes
    // are reckoned on; a test that moves the client's clock moves this one.
    std::function<qint64()> clockMs = [] { return QDateTime::currentMSecsSinceEpoch(); };

    static QByteArray s256(const QByteArray &verifier)
    {
        return QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    }

protected:
    struct Grant
    {
        QString clientId;
        QString redirectUri;
        QByteArray challenge;
        QStringList scopes;
        bool offline = true; // a refresh token comes with the exchange
        bool used = false;
    };

    // Registers the consent page, the token endpoint and revocation.
    void serveOAuth(const QList<QByteArray> &authorizePaths, const QByteArray &tokenPath, const QByteArray &revokePath)
    {
        for (const QByteArray &path : authorizePaths)
            m_http.route("GET", path, [this](const HttpStandInRequest &request) { return authorize(request); });
        m_http.route("POST", tokenPath, [this](const HttpStandInRequest &request) { return token(request); });
        m_http.route("POST", revokePath, [this](const HttpStandInRequest &request) { return revoke(request); });
    }

    // ---- The dialect ----------------------------------------------------------
    virtual HttpStandInReply refusal(Refusal refusal, const QString &detail) const = 0;
    virtual QJsonObject tokenReply(const Issued &issued, const QStringList &scopes) const = 0;
    virtual HttpStandInReply revoked(bool known) const = 0;
    // The query that the consent page appends to the redirect URI.
    virtual QList<QPair<QString, QString>> consentQuery(const QString &code, const QStringList &scopes,
                                                        const QString &state) const = 0;
    virtual QList<QPair<QString, QString>> denialQuery(const QString &error, const QString &description,
                                                       const QString &state) const = 0;
    virtual QString newCode() const = 0;
    virtual QString newAccessToken() const = 0;
    virtual QString newRefreshToken() const = 0;
    // Whether the authorization request asks for a refresh token.
    virtual bool wantsOffline(const HttpStandInRequest &) const { return true; }

    void violation(const QString &what)
    {
        m_violations << what;
        if (onViolation)
            onViolation(what);
    }

    static QString randomText(const QString &prefix, int length, const char *alphabet)
    {
        const int size = int(qstrlen(alphabet));
        QString text = prefix;
        for (int i = 0; i < length; ++i)
            text += QLatin1Char(alphabet[QRandomGenerator::global()->bounded(size)]);
        return text;
    }

    static QByteArray encodedQuery(const QList<QPair<QString, QString>> &items)
    {
        QByteArray query;
        for (const auto &[name, value] : items)
            query += (query.isEmpty() ? "" : "&") + name.toUtf8() + '=' + QUrl::toPercentEncoding(value, "/:");
        return query;
    }

    HttpStandIn m_http;
    QString m_clientId = QStringLiteral("standinclientid0123456789abcd");
    QString m_clientSecret = QStringLiteral("standinclientsecret0123456789");
    OAuthStandInAccount m_account;
    int m_accessLifetimeSeconds = 14400;
    bool m_rotateRefreshTokens = false;

private:
    Token newTokenRecord(const QStringList &scopes, bool access) const
    {
        Token token;
        token.clientId = m_clientId;
        token.scopes = scopes;
        token.account = m_account;
        if (access)
            token.expiresAtMs = clockMs() + qint64(m_accessLifetimeSeconds) * 1000;
        return token;
    }
    QString issueAccessToken(const QStringList &scopes)
    {
        const QString token = newAccessToken();
        m_accessTokens.insert(token, newTokenRecord(scopes, true));
        m_secrets << token;
        m_lastAccessToken = token;
        return token;
    }
    QString issueRefreshToken(const QStringList &scopes)
    {
        const QString token = newRefreshToken();
        m_refreshTokens.insert(token, newTokenRecord(scopes, false));
        m_secrets << token;
        m_lastRefreshToken = token;
        return token;
    }

    HttpStandInReply pageError(const QString &what)
    {
        violation(QStringLiteral("authorize: ") + what);
        return HttpStandInReply::raw("<!doctype html><title>Error</title><p>" + what.toHtmlEscaped().toUtf8() + "</p>",
                                     400, "text/html; charset=utf-8");
    }

    static bool isLoopbackRedirect(const QUrl &url)
    {
        if (url.scheme() != u"http" || !url.isValid())
            return false;
        const QString host = url.host();
        return host == u"localhost" || host == u"127.0.0.1" || host == u"::1";
    }

    HttpStandInReply authorize(const HttpStandInRequest &request)
    {
        if (request.queryValue(QStringLiteral("response_type")) != u"code")
            return pageError(QStringLiteral("response_type must be code"));
        if (request.queryValue(QStringLiteral("client_id")) != m_clientId)
            return pageError(QStringLiteral("unknown client_id"));
        const QString redirectUri = request.queryValue(QStringLiteral("redirect_uri"));
        if (!isLoopbackRedirect(QUrl(redirectUri, QUrl::StrictMode)))
            return pageError(QStringLiteral("redirect_uri is not a loopback http address"));
        const QString state = request.queryValue(QStringLiteral("state"));
        if (state.isEmpty())
            return pageError(QStringLiteral("no state"));
        const QByteArray challenge = request.queryValue(QStringLiteral("code_challenge")).toLatin1();
        if (request.queryValue(QStringLiteral("code_challenge_method")) != u"S256" || challenge.size() != 43)
            return pageError(QStringLiteral("PKCE needs code_challenge_method S256 and a 43-character challenge"));

        QUrl back(redirectUri);
        const QByteArray separator = back.hasQuery() ? "&" : "?";
        if (m_denial) {
            const auto [error, description] = *m_denial;
            m_denial.reset();
            return HttpStandInReply::redirect(redirectUri.toUtf8() + separator +
                                              encodedQuery(denialQuery(error, description, state)));
        }
        Grant grant;
        grant.clientId = m_clientId;
        grant.redirectUri = redirectUri;
        grant.challenge = challenge;
        grant.scopes = request.queryValue(QStringLiteral("scope")).split(u' ', Qt::SkipEmptyParts);
        grant.offline = wantsOffline(request);
        const QString code = newCode();
        m_grants.insert(code, grant);
        m_secrets << code;
        return HttpStandInReply::redirect(redirectUri.toUtf8() + separator +
                                          encodedQuery(consentQuery(code, grant.scopes, state)));
    }

    // A form body as a strict client writes it: every byte outside
    // A-Z a-z 0-9 - . _ ~ escaped, so the provider reads back exactly what
    // was meant ("+" would otherwise turn into a space).
    void checkFormEncoding(const HttpStandInRequest &request)
    {
        static const QByteArray unreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
        for (const QByteArray &pair : request.body.split('&')) {
            const qsizetype equals = pair.indexOf('=');
            const QByteArray value = pair.mid(equals + 1);
            for (qsizetype i = 0; i < value.size(); ++i) {
                if (value[i] == '%' && i + 2 < value.size() && std::isxdigit(uchar(value[i + 1])) &&
                    std::isxdigit(uchar(value[i + 2]))) {
                    i += 2;
                    continue;
                }
                if (!unreserved.contains(value[i])) {
                    violation(QStringLiteral("token: the value of %1 is not strictly percent-encoded")
                                  .arg(QString::fromLatin1(pair.left(equals))));
                    break;
                }
            }
        }
    }

    std::optional<HttpStandInReply> checkClient(const HttpStandInRequest &request)
    {
        if (request.formValue(QStringLiteral("client_id")) != m_clientId) {
            violation(QStringLiteral("token: unknown client_id"));
            return refusal(Refusal::InvalidClient, {});
        }
        if (!m_clientSecret.isEmpty() && request.formValue(QStringLiteral("client_secret")) != m_clientSecret) {
            violation(QStringLiteral("token: wrong client_secret"));
            return refusal(Refusal::InvalidClientSecret, {});
        }
        return std::nullopt;
    }

    HttpStandInReply token(const HttpStandInRequest &request)
    {
        const QString grantType = request.formValue(QStringLiteral("grant_type"));
        m_grantCounts[grantType] += 1;
        if (!request.header("content-type").startsWith("application/x-www-form-urlencoded")) {
            violation(QStringLiteral("token: content type is not application/x-www-form-urlencoded"));
            return refusal(Refusal::BadRequest, QStringLiteral("content type"));
        }
        checkFormEncoding(request);
        if (const auto refused = checkClient(request))
            return *refused;
        if (grantType == u"authorization_code")
            return exchange(request);
        if (grantType == u"refresh_token")
            return refresh(request);
        violation(QStringLiteral("token: unsupported grant_type"));
        return refusal(Refusal::UnsupportedGrant, grantType);
    }

    HttpStandInReply exchange(const HttpStandInRequest &request)
    {
        const QString code = request.formValue(QStringLiteral("code"));
        const auto grant = m_grants.find(code);
        if (grant == m_grants.end() || grant->used || grant->clientId != m_clientId) {
            violation(QStringLiteral("token: unknown or used code"));
            return refusal(Refusal::InvalidCode, {});
        }
        grant->used = true; // whatever happens next, a code serves once
        if (request.formValue(QStringLiteral("redirect_uri")) != grant->redirectUri) {
            violation(QStringLiteral("token: redirect_uri differs from the authorization request"));
            return refusal(Refusal::RedirectMismatch, {});
        }
        if (s256(request.formValue(QStringLiteral("code_verifier")).toLatin1()) != grant->challenge) {
            violation(QStringLiteral("token: code_verifier does not match the code_challenge"));
            return refusal(Refusal::InvalidVerifier, {});
        }
        Issued issued;
        issued.accessToken = issueAccessToken(grant->scopes);
        if (grant->offline)
            issued.refreshToken = issueRefreshToken(grant->scopes);
        return HttpStandInReply::json(tokenReply(issued, grant->scopes));
    }

    HttpStandInReply refresh(const HttpStandInRequest &request)
    {
        const QString refreshToken = request.formValue(QStringLiteral("refresh_token"));
        if (m_rotatedOut.contains(refreshToken))
            violation(QStringLiteral("token: a refresh token was used again after it had been replaced"));
        const auto record = m_refreshTokens.find(refreshToken);
        if (record == m_refreshTokens.end() || !record->active || record->clientId != m_clientId)
            return refusal(Refusal::InvalidRefreshToken, {});
        const QStringList scopes = record->scopes;
        Issued issued;
        issued.accessToken = issueAccessToken(scopes);
        if (m_rotateRefreshTokens) {
            record->active = false;
            m_rotatedOut.insert(refreshToken);
            issued.refreshToken = issueRefreshToken(scopes);
        }
        return HttpStandInReply::json(tokenReply(issued, scopes));
    }

    HttpStandInReply revoke(const HttpStandInRequest &request)
    {
        checkFormEncoding(request);
        const QString token = request.formValue(QStringLiteral("token"));
        bool known = false;
        for (auto *table : {&m_accessTokens, &m_refreshTokens}) {
            const auto it = table->find(token);
            if (it != table->end() && it->active) {
                it->active = false;
                known = true;
            }
        }
        return revoked(known);
    }

    std::optional<QPair<QString, QString>> m_denial;
    QHash<QString, Grant> m_grants;
    QHash<QString, Token> m_accessTokens;
    QHash<QString, Token> m_refreshTokens;
    QSet<QString> m_rotatedOut;
    QString m_lastAccessToken;
    QString m_lastRefreshToken;
    QHash<QString, int> m_grantCounts;
    QStringList m_violations;
    QStringList m_secrets;
};
