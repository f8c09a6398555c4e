#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

// The pieces of the OAuth 2 authorization-code flow with PKCE (RFC 7636)
// that both sign-in services share: the one-time values of an attempt and
// the form bodies of the token endpoint.
namespace oauthflow {

struct Attempt
{
    QByteArray codeVerifier;  // 32 random bytes, base64url without "=" (43 characters)
    QByteArray state;         // 16 further random bytes in lower-case hex (32 characters)
    QByteArray codeChallenge; // SHA-256 of the verifier, base64url without "=" (S256)
};

// Fresh values from the system's cryptographic generator.
Attempt newAttempt();
QByteArray challengeFor(const QByteArray &codeVerifier);

// application/x-www-form-urlencoded: every value escaped byte by byte except
// A-Z a-z 0-9 - . _ ~, so "+", "/", "=", ":" and spaces can never be read
// back as something else by the provider.
QByteArray formValue(const QString &value);

// The endpoint with the items as its query, in order, each value escaped as
// formValue does.
QUrl withQuery(const QString &endpoint, const QList<QPair<QString, QString>> &items);

// The authorization request's items, in the order providers document them:
// response_type=code, client_id, redirect_uri, scope, state, code_challenge,
// code_challenge_method=S256. A provider's own items follow them.
QList<QPair<QString, QString>> authorizeItems(const QString &clientId, const QString &redirectUri, const QString &scope,
                                              const Attempt &attempt);

// client_id, client_secret (when non-empty), code, grant_type, redirect_uri,
// code_verifier (when non-empty).
QByteArray exchangeRequestBody(const QString &clientId, const QString &clientSecret, const QString &code,
                               const QString &redirectUri, const QByteArray &codeVerifier);
// client_id, client_secret (when non-empty), grant_type, refresh_token.
QByteArray refreshRequestBody(const QString &clientId, const QString &clientSecret, const QString &refreshToken);

} // namespace oauthflow
