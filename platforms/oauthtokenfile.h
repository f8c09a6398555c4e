#pragma once

#include <QString>
#include <QStringList>

// What a sign-in keeps across runs: its tokens and the user's identity.
struct OAuthTokens
{
    QString accessToken;
    QString displayName;
    qint64 expiresAt = 0; // seconds since the Unix epoch; 0 when none is recorded
    QString login;        // YouTube: the channel title
    QString refreshToken; // may be empty
    QStringList scopes;
    QString userId; // YouTube: the channel id
};

// The sign-in's token file in the application-data folder ("twitch-auth.dpapi",
// "youtube-auth.dpapi"): exactly one blob of the data-protection layer, whose
// plaintext is the seven members as one compact JSON object. The file is
// replaced whole or not at all, and is readable by its owner only.
//
// Neither call logs or shows anything: the sign-in services own the status
// texts and the log lines; both calls say why they failed when asked.
class OAuthTokenFile
{
public:
    enum class Service { Twitch, YouTube };

    static QString fileName(Service service);
    // Stored inside the blob, never checked on reading.
    static QString description(Service service);

    // True when the new file is in place. With an empty path, when the tokens
    // cannot be sealed, or when any byte cannot be written, the previous file
    // stays as it was and `why` (when given) says which.
    static bool save(const QString &tokenPath, Service service, const OAuthTokens &tokens, QString *why = nullptr);

    // Why a load failed; nothing to say when there is no file.
    struct LoadFailure
    {
        QString why;                 // empty when the file is missing
        bool keyUnavailable = false; // the seal's key may come back: try again later
    };

    // False, with `tokens` untouched, when the file is missing, empty, too
    // large or does not open for this user. Otherwise every member is assigned
    // from the file (a missing one as empty or 0), and the result is whether
    // an access token was read. On false, `failure` (when given) says why.
    static bool load(const QString &tokenPath, OAuthTokens &tokens, LoadFailure *failure = nullptr);

    static QByteArray toJson(const OAuthTokens &tokens);
    static void assignFromJson(const QByteArray &json, OAuthTokens &tokens);

    static constexpr qint64 kMaxFileBytes = 1024 * 1024;
};
