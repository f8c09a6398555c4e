/*
 * Builds the pieces of an OAuth authorization-code sign-in with PKCE. `newAttempt` draws a random
 * verifier and state and derives the S256 challenge from the verifier. `authorizeItems` puts the
 * state and challenge into the authorize query, which `withQuery` encodes onto the endpoint. After
 * the redirect, `exchangeRequestBody` sends the code together with the same attempt's verifier.
 * `refreshRequestBody` builds the later token requests, and both bodies are form-encoded.
 */
#include "platforms/oauthflow.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QUrl>

namespace oauthflow {

namespace {

QByteArray randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    // Fills count/4 32-bit words from the system generator. The counts used here, 32 and 16, are
    // multiples of four, so every byte is filled.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), count / 4);
    return bytes;
}

QByteArray base64Url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

} // namespace

Attempt newAttempt()
{
    Attempt attempt;
    // 32 random bytes become 43 base64url characters without padding.
    attempt.codeVerifier = base64Url(randomBytes(32));
    // 16 bytes become 32 hex characters. These pass through the query and back unchanged.
    attempt.state = randomBytes(16).toHex();
    attempt.codeChallenge = challengeFor(attempt.codeVerifier);
    return attempt;
}

QByteArray challengeFor(const QByteArray &codeVerifier)
{
    // The SHA-256 digest is 32 bytes, so the challenge is also 43 characters.
    return base64Url(QCryptographicHash::hash(codeVerifier, QCryptographicHash::Sha256));
}

QByteArray formValue(const QString &value)
{
    // Qt leaves exactly the unreserved set of RFC 3986 as it is.
    return QUrl::toPercentEncoding(value);
}

QUrl withQuery(const QString &endpoint, const QList<QPair<QString, QString>> &items)
{
    QByteArray query;
    // Items are joined with "&" only between them. For example, name "a" and value "x y" become
    // "a=x%20y".
    for (const auto &[name, value] : items)
        query += (query.isEmpty() ? "" : "&") + formValue(name) + '=' + formValue(value);
    return QUrl::fromEncoded(QUrl(endpoint).toEncoded() + '?' + query, QUrl::StrictMode);
}

QList<QPair<QString, QString>> authorizeItems(const QString &clientId, const QString &redirectUri, const QString &scope,
                                              const Attempt &attempt)
{
    return {{QStringLiteral("response_type"), QStringLiteral("code")},
            {QStringLiteral("client_id"), clientId},
            {QStringLiteral("redirect_uri"), redirectUri},
            {QStringLiteral("scope"), scope},
            {QStringLiteral("state"), QString::fromLatin1(attempt.state)},
            {QStringLiteral("code_challenge"), QString::fromLatin1(attempt.codeChallenge)},
            {QStringLiteral("code_challenge_method"), QStringLiteral("S256")}};
}

QByteArray exchangeRequestBody(const QString &clientId, const QString &clientSecret, const QString &code,
                               const QString &redirectUri, const QByteArray &codeVerifier)
{
    QByteArray body = "client_id=" + formValue(clientId);
    if (!clientSecret.isEmpty())
        body += "&client_secret=" + formValue(clientSecret);
    body += "&code=" + formValue(code) + "&grant_type=authorization_code&redirect_uri=" + formValue(redirectUri);
    if (!codeVerifier.isEmpty())
        body += "&code_verifier=" + codeVerifier;
    return body;
}

QByteArray refreshRequestBody(const QString &clientId, const QString &clientSecret, const QString &refreshToken)
{
    QByteArray body = "client_id=" + formValue(clientId);
    if (!clientSecret.isEmpty())
        body += "&client_secret=" + formValue(clientSecret);
    return body + "&grant_type=refresh_token&refresh_token=" + formValue(refreshToken);
}

} // namespace oauthflow
