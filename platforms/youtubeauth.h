#pragma once

#include "platforms/oauthsignin.h"

// Signs the broadcaster in to YouTube with a Google account (offline access,
// so a refresh token is issued) and keeps the access token usable for the
// YouTube broadcast service: browser sign-in on 127.0.0.1 at a free port, the
// token checked by looking up the user's own channel at once and then every
// minute, and refreshed before any request, and by a timer in between, when
// less than two minutes of its life remain (a token issued with less life
// than ten minutes: a fifth of its lifetime). The client id and secret come from YOUTUBE_TAVREL_CLIENT_ID
// and YOUTUBE_TAVREL_CLIENT_SECRET (see OAuthSignIn::lookupCredential).
//
// `userId` is the channel id; `login` and `displayName` are the channel title.
class YouTubeAuth : public OAuthSignIn
{
    Q_OBJECT
    QML_ELEMENT

public:
    static constexpr int kValidateIntervalMs = 60000;
    // A token with less life than this is refreshed before it is used.
    static constexpr qint64 kRefreshMarginSeconds = 120;
    static inline const QString kScope = QStringLiteral("https://www.googleapis.com/auth/youtube.force-ssl");

    explicit YouTubeAuth(QObject *parent = nullptr);

    QString apiBase() const { return m_apiBase; }

    // Whether a YouTube request may be sent now. False while a refresh is
    // outstanding; a token close to its end starts one.
    Q_INVOKABLE bool readyForRequest();
    Q_INVOKABLE void validateNow() override;

protected:
    QUrl buildAuthorizeUrl(const QString &redirectUri, const oauthflow::Attempt &attempt) const override;

private:
    // The margin reached (for a short-lived token, a fifth of its lifetime).
    bool refreshDue() const;
    void onChannelLookup(const Reply &reply, const QString &usedToken);

    QString m_apiBase;
};
