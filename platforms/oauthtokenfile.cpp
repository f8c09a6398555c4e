/*
 * Seals OAuthTokens into a per-user token file and reads them back. save turns the tokens into
 * compact JSON with toJson and seals it with DataProtection::protect under the service's
 * description. It then wipes the plaintext, creates the folder and hands the blob to
 * writePrivateFileAtomically. load reads the file through StoredFile with a size cap, unseals it,
 * fills the tokens with assignFromJson and wipes the plaintext. Both report why they failed
 * through an optional out-parameter.
 */
#include "platforms/oauthtokenfile.h"

#include "core/privatefilewrite.h"
#include "host/datakey.h"
#include "host/dataprotection.h"
#include "host/storedfile.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

QString OAuthTokenFile::fileName(Service service)
{
    // Any service other than Twitch gets the YouTube name.
    return service == Service::Twitch ? QStringLiteral("twitch-auth.dpapi") : QStringLiteral("youtube-auth.dpapi");
}

QString OAuthTokenFile::description(Service service)
{
    return service == Service::Twitch ? QStringLiteral("ZodidiVtApp-TwitchAuth")
                                      : QStringLiteral("ZodidiVtApp-YouTubeAuth");
}

QByteArray OAuthTokenFile::toJson(const OAuthTokens &tokens)
{
    // QJsonObject keeps its keys sorted, which is the file's member order.
    QJsonObject object;
    object.insert(QStringLiteral("access_token"), tokens.accessToken);
    object.insert(QStringLiteral("display_name"), tokens.displayName);
    object.insert(QStringLiteral("expires_at"), tokens.expiresAt);
    object.insert(QStringLiteral("login"), tokens.login);
    object.insert(QStringLiteral("refresh_token"), tokens.refreshToken);
    object.insert(QStringLiteral("scopes"), QJsonArray::fromStringList(tokens.scopes));
    object.insert(QStringLiteral("user_id"), tokens.userId);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void OAuthTokenFile::assignFromJson(const QByteArray &json, OAuthTokens &tokens)
{
    const QJsonDocument document = QJsonDocument::fromJson(json);
    // Invalid JSON or a top-level array gives an empty object, so every member below is reset to
    // empty or 0 instead of keeping its old value.
    const QJsonObject object = document.isObject() ? document.object() : QJsonObject();
    tokens.accessToken = object.value(QLatin1String("access_token")).toString();
    tokens.refreshToken = object.value(QLatin1String("refresh_token")).toString();
    tokens.userId = object.value(QLatin1String("user_id")).toString();
    tokens.login = object.value(QLatin1String("login")).toString();
    tokens.displayName = object.value(QLatin1String("display_name")).toString();
    // Whole seconds, truncated toward zero; a value no 64-bit number can hold
    // (1e300, say) counts as none recorded rather than as garbage.
    const double expires = object.value(QLatin1String("expires_at")).toDouble();
    // 9.2e18 stays just under 2^63, so the cast cannot overflow, and NaN or infinity gives 0. For
    // example, 1700000000.9 becomes 1700000000 and -3.7 becomes -3.
    tokens.expiresAt = std::isfinite(expires) && std::fabs(expires) < 9.2e18 ? qint64(std::trunc(expires)) : 0;
    // Cleared first so the list is replaced, not appended to. An element that is not a string is
    // read as an empty string.
    tokens.scopes.clear();
    const QJsonArray scopes = object.value(QLatin1String("scopes")).toArray();
    for (const QJsonValue &scope : scopes)
        tokens.scopes << scope.toString();
}

bool OAuthTokenFile::save(const QString &tokenPath, Service service, const OAuthTokens &tokens, QString *why)
{
    // Returns false so that each check can end with return fail(...). On success `why` is left as
    // it was.
    const auto fail = [why](const QString &text) {
        if (why)
            *why = text;
        return false;
    };
    if (tokenPath.isEmpty())
        return fail(QStringLiteral("no file name"));
    QByteArray json = toJson(tokens);
    const std::optional<QByteArray> blob = DataProtection::protect(json, description(service));
    // The plaintext is wiped before any of the failure returns below, whether sealing worked or
    // not.
    DataKey::wipe(json);
    // An empty blob is treated as a failed seal too.
    if (!blob || blob->isEmpty())
        return fail(QStringLiteral("the tokens cannot be sealed (no key for this user)"));
    if (!QDir().mkpath(QFileInfo(tokenPath).absolutePath()))
        return fail(QStringLiteral("its folder cannot be created"));

    // From here, the result and any reason come from writePrivateFileAtomically.
    return writePrivateFileAtomically(tokenPath, *blob, why);
}

bool OAuthTokenFile::load(const QString &tokenPath, OAuthTokens &tokens, LoadFailure *failure)
{
    const auto fail = [failure](const QString &why, bool keyUnavailable = false) {
        if (failure)
            *failure = LoadFailure{why, keyUnavailable};
        return false;
    };
    // A FIFO or a device in its place is never waited on nor read without
    // end, and a link is not followed: each is refused and kept.
    const StoredFile::Content file = StoredFile::read(tokenPath, kMaxFileBytes);
    if (file.outcome == StoredFile::Outcome::Missing)
        return fail(QString());
    if (file.outcome == StoredFile::Outcome::TooLarge)
        return fail(
            QStringLiteral("it is %1 bytes, more than a token file holds (%2)").arg(file.sizeBytes).arg(kMaxFileBytes));
    if (!file.isRead())
        return fail(QStringLiteral("it cannot be read (%1)").arg(file.why));
    const QByteArray &blob = file.bytes;
    DataProtection::OpenFailure openFailure;
    std::optional<QByteArray> plaintext = DataProtection::unprotect(blob, &openFailure);
    if (!plaintext)
        return fail(openFailure.why, openFailure.keyUnavailable);
    if (plaintext->isEmpty())
        return fail(QStringLiteral("it holds nothing"));
    const QJsonDocument document = QJsonDocument::fromJson(*plaintext);
    const bool isObject = document.isObject();
    // The tokens are assigned before the two checks below. So when the content is not an object,
    // or has no access token, `tokens` is already reset to what the file held.
    assignFromJson(*plaintext, tokens);
    DataKey::wipe(*plaintext);
    if (!isObject)
        return fail(QStringLiteral("it holds no sign-in (not a JSON object)"));
    if (tokens.accessToken.isEmpty())
        return fail(QStringLiteral("it holds no access token"));
    return true;
}
